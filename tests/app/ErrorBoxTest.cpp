// SPDX-License-Identifier: MIT
// The error box: its title and text rules, the real box it shows, commands whose errors end in
// it, and event errors that reach it only after the gateway's call has returned.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ErrorBox.h"
#include "automation/Errors.h"
#include "automation/EventErrorReporter.h"
#include "automation/OutgoingCalls.h"

namespace apptest {
namespace {

// Pairs the path of an executable with the title expected from it. Both are UTF-8, because one row
// holds an umlaut.
struct TitleCase {
  const char* path;
  const char* title;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the path in its reports;
// without it the row would show as raw bytes.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.path; }

class ErrorBoxTitle : public ::testing::TestWithParam<TitleCase> {};

// The directory is dropped first, then the name is cut and its tail lowered. So
// "/opt/x/PROJECT1.EXE" becomes PROJECT1 and then Project1, while "project1" keeps its small first
// letter, as that letter is not raised.
TEST_P(ErrorBoxTitle, IsTheExecutableNameCutAtItsFirstFullStopWithTheRestInLowerCase) {
  EXPECT_EQ(app::applicationTitleFor(QString::fromUtf8(GetParam().path)), QString::fromUtf8(GetParam().title));
}

// The full stop in the directory of "/a.b/My.App.Bin" does not count, only the first one in the
// name. In "/tmp/.hidden" that is the first character, so nothing is left for the title.
INSTANTIATE_TEST_SUITE_P(Paths, ErrorBoxTitle,
                         ::testing::Values(TitleCase{"/usr/bin/Project1", "Project1"},
                                           TitleCase{"Project1", "Project1"},
                                           TitleCase{"/opt/x/PROJECT1.EXE", "Project1"},
                                           TitleCase{"/opt/x/project1", "project1"}, TitleCase{"/a.b/My.App.Bin", "My"},
                                           TitleCase{"/tmp/ÄRGER.bin", "Ärger"}, TitleCase{"/tmp/X", "X"},
                                           TitleCase{"/tmp/.hidden", ""}));

TEST(ErrorBoxTitleOfThisProgram, FollowsTheRunningExecutable) {
  // This test program is telvra_app_tests.
  EXPECT_EQ(app::applicationTitle(), QStringLiteral("telvra_app_tests"));
}

struct TextCase {
  const char* message;
  const char* text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << "'" << c.message << "'"; }

class ErrorBoxTextRule : public ::testing::TestWithParam<TextCase> {};

// The last character is compared with the full stop by its code. A slash (0x2F) lies just above
// the full stop (0x2E) and gets one, while a closing bracket, comma, hyphen, blank or line feed
// lies below and gets none. An empty message stays empty.
TEST_P(ErrorBoxTextRule, AddsAFullStopOnlyAfterACharacterAboveIt) {
  EXPECT_EQ(app::errorBoxText(QString::fromUtf8(GetParam().message)), QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Messages, ErrorBoxTextRule,
                         ::testing::Values(TextCase{"", ""}, TextCase{"Failed", "Failed."},
                                           TextCase{"Failed.", "Failed."}, TextCase{"Done (2)", "Done (2)"},
                                           TextCase{"Trailing ", "Trailing "}, TextCase{"dash-", "dash-"},
                                           TextCase{"comma,", "comma,"}, TextCase{"slash/", "slash/."},
                                           TextCase{"code 7", "code 7."}, TextCase{"Ende ä", "Ende ä."},
                                           TextCase{"smile 😀", "smile 😀."}, TextCase{"line\n", "line\n"}));

TEST(ErrorBoxDefault, IsAModalStopBoxWithOneOkButtonAndPlainText) {
  QString title, text;
  // This and the other starting values differ from the expected ones, so the test fails if the
  // inspection below does not run.
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  Qt::TextFormat format = Qt::AutoText;
  QList<QAbstractButton*> buttons;
  bool modal = false;
  // Inspect the box once it is up, then close it as a person would.
  QTimer::singleShot(0, [&] {
    // The box is created inside showErrorBox, so it can only be reached as the active modal
    // widget. A failed ASSERT here leaves just the lambda, not the test.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    format = box->textFormat();
    // The buttons belong to the box, so once it is gone only the size of this list may be used.
    buttons = box->buttons();
    modal = box->isModal();
    box->button(QMessageBox::Ok)->click();
  });
  // This call blocks in the box's own event loop until OK is clicked, so the timer has to be set
  // before it. The markup in the message shows that tags stay visible as text.
  app::showErrorBox(QStringLiteral("<b>Modem</b> offline"));
  EXPECT_EQ(title, app::applicationTitle());
  EXPECT_EQ(text, QStringLiteral("<b>Modem</b> offline."));
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(buttons.size(), 1);
  EXPECT_TRUE(modal);
}

TEST(ErrorBoxDefault, ReportsThatComeWhileItIsOpenGoIntoItInsteadOfStackingBoxes) {
  // While this object lives, reported event errors lead to the error box.
  app::QueuedEventErrorBox queued(qApp);
  std::vector<int> open;  // the boxes on screen after each report
  std::vector<std::string> texts;
  const auto boxesOnScreen = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++n;
    return n;
  };
  // Should a second box open on top, it is closed again (and counted), so that the test fails
  // rather than waits for a person.
  QPointer<QMessageBox> first;
  int stacked = 0;
  QTimer closer;
  // The guarded pointer turns null when the first box is destroyed, so the comparison does not
  // meet a dangling address. Before the first box is known, nothing is closed.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && first && box != first) {
        ++stacked;
        box->button(QMessageBox::Ok)->click();
      }
  });
  // A timer also fires in nested event loops, so it reaches a second box even while that box
  // blocks the drainEvents call below.
  closer.start(20);
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    first = box;
    // As a stream of failing events reports them, from the box's own event loop.
    for (const char* what : {"Bad id 2", "Bad id 3", "Bad id 4"}) {
      // Reporting only queues the error. The events must be drained before the boxes are counted
      // and the text is read.
      automation::reportEventError(std::make_exception_ptr(std::runtime_error(what)));
      drainEvents();
      open.push_back(boxesOnScreen());
      texts.push_back(box->text().toStdString());
    }
    box->button(QMessageBox::Ok)->click();
  });
  app::showErrorBox(QStringLiteral("Bad id 1"));
  closer.stop();
  EXPECT_EQ(stacked, 0);
  EXPECT_EQ(open, (std::vector<int>{1, 1, 1}));
  // The first message stays at the top, the count grows with each report, and only the newest
  // further message is kept. With a count of one the wording is singular.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Bad id 1.\n\n1 more error came while this box was open:\nBad id 2.",
                       "Bad id 1.\n\n2 more errors came while this box was open; the newest:\nBad id 3.",
                       "Bad id 1.\n\n3 more errors came while this box was open; the newest:\nBad id 4."}));
  // Closed, the next report has a box of its own again.
  QString next;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    next = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  // The count and the added lines must not carry over from the closed box, so the text is just
  // this message with its full stop.
  app::showErrorBox(QStringLiteral("Later"));
  EXPECT_EQ(next, QStringLiteral("Later."));
}

TEST(ErrorBoxCommand, ShowsWhatEscapesACommandAndStopsIt) {
  ErrorBoxRecorder boxes;
  bool after = false;
  // The exception ends the command at the throw but does not leave runCommand, which is why the
  // next commands can still run.
  app::runCommand([&] {
    throw automation::EOleSysError("Server unavailable", automation::RPC_E_SERVER_UNAVAILABLE);
    after = true;
  });
  // A thrown int carries no message, so a fixed text stands in for it. The empty command that
  // follows adds no box, which keeps the total at two.
  app::runCommand([] { throw 42; });
  app::runCommand([] {});
  EXPECT_FALSE(after);
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Server unavailable."));
  EXPECT_EQ(boxes.boxes[1].text, QStringLiteral("Unknown error."));
}

TEST(ErrorBoxEvents, AreQueuedUntilTheEventLoopRunsAndTheReporterIsRestoredAfterwards) {
  ErrorBoxRecorder boxes;
  {
    // The inner block limits the lifetime of this object; its destruction takes the reporter away
    // again before the second report.
    app::QueuedEventErrorBox queued(qApp);
    automation::reportEventError(std::make_exception_ptr(std::runtime_error("Bad id")));
    EXPECT_TRUE(boxes.boxes.empty());
    ASSERT_TRUE(waitFor([&] { return boxes.boxes.size() == 1; }));
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Bad id."));
  }
  // Without the window's reporter, event errors no longer reach the box.
  automation::reportEventError(std::make_exception_ptr(std::runtime_error("later")));
  drainEvents();
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

// The scopes nest, and leaving the inner one is not enough. The events are drained once after the
// report with both scopes open and once with only the outer one left, and the error has to stay
// queued both times.
TEST(ErrorBoxEvents, WaitUntilNoGatewayCallIsWaitingAnyMore) {
  ErrorBoxRecorder boxes;
  app::QueuedEventErrorBox queued(qApp);
  {
    // As inside a call to the gateway daemon, whose wait serves the event loop.
    automation::OutgoingCallScope outer;
    {
      automation::OutgoingCallScope inner;
      automation::reportEventError(std::make_exception_ptr(std::runtime_error("During a call")));
      drainEvents();
    }
    drainEvents();
    EXPECT_TRUE(boxes.boxes.empty()) << "a box opened while a gateway call was waiting";
  }
  ASSERT_TRUE(waitFor([&] { return boxes.boxes.size() == 1; }));
  EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("During a call."));
  // A further pass through the event loop shows that the held error is delivered once and not
  // repeated.
  drainEvents();
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

}  // namespace
}  // namespace apptest
