// SPDX-License-Identifier: MIT
// While a gateway call waits, the window paints and shows a busy cursor but takes no command:
// clicks, keys and commands started any other way are refused, and a close asked for meanwhile
// happens once the call, and its error box, are over.
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <functional>

#include "AppTestSupport.h"
#include "MemoText.h"
#include "ScriptedGateway.h"
#include "SinglePanelStatusBar.h"
#include "automation/HResult.h"

namespace apptest {
namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  // Returning false passes the event on, so the watched widget still paints itself and is only
  // counted.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Qt gives a null pointer when no override cursor is set; that becomes nullopt, so a test can tell
// a missing cursor from a plain arrow.
std::optional<Qt::CursorShape> overrideShape() {
  const QCursor* cursor = QGuiApplication::overrideCursor();
  if (!cursor) return std::nullopt;
  return cursor->shape();
}

// Closes the window as the window system asks it to (a title bar's close button).
void askToClose(QWidget* window) {
  QCloseEvent close;
  // The event goes to the QWindow behind the widget, not to the widget, so it takes the way a real
  // title bar click takes. The window must have been shown before, or there is no window handle.
  QApplication::sendEvent(window->windowHandle(), &close);
}

class WaitingCall : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    // Key and focus tests need an active window. The assertion sits in SetUp so that a window that
    // does not become active fails here and the test body does not run.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }
  ScriptedGateway gateway;
};

struct InputCase {
  const char* name;
  std::function<void(TForm1&)> give;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputDuringAWait : public WaitingCall, public ::testing::WithParamInterface<InputCase> {};

// The click on Button2 sends one message, and the input under test is given from inside that send.
// The counts afterwards must show that one send and nothing else, so input that was merely
// postponed until after the call would also be caught if it had acted by then.
TEST_P(InputDuringAWait, ReachesNoCommandAndChangesNothing) {
  std::optional<Qt::CursorShape> cursorWhileWaiting;
  // The lambda runs inside the click below, while the locals it captures by reference are still
  // alive.
  gateway->whileWaiting = [&] {
    cursorWhileWaiting = overrideShape();
    GetParam().give(*form);
    // Handles what the input left in the event queue while the call is still waiting, so that
    // queued input is tried against the wait as well.
    drainEvents();
  };
  QTest::mouseClick(form->Button2, Qt::LeftButton);

  EXPECT_EQ(gateway->sends, 1) << "a second message was sent";
  EXPECT_EQ(gateway->starts, 0);
  EXPECT_EQ(gateway->stops, 0);
  EXPECT_EQ(app::memoText(*form->Memo1), QStringLiteral("Memo1\r\n"));
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("+15550100123"));
  EXPECT_EQ(cursorWhileWaiting, Qt::WaitCursor);
  EXPECT_EQ(overrideShape(), std::nullopt) << "the busy cursor stayed";
  EXPECT_TRUE(boxes.boxes.empty());
  // Once the wait is over the window takes its commands again.
  QTest::mouseClick(form->Button2, Qt::LeftButton);
  // The callback was used up by the first send, so this one returns without a wait and brings the
  // count from 1 to 2.
  EXPECT_EQ(gateway->sends, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InputDuringAWait,
    ::testing::Values(InputCase{"ClicksOnEveryButton",
                                [](TForm1& f) {
                                  // Button2 comes twice: once among the others and once more after
                                  // them, in case an earlier click opened the way for a later one.
                                  for (QPushButton* b : {f.Button1, f.Button2, f.Button3, f.Button2})
                                    QTest::mouseClick(b, Qt::LeftButton);
                                }},
                      InputCase{"SpaceAndEnterOnTheFocusedButton",
                                [](TForm1& f) {
                                  QTest::keyClick(f.Button2, Qt::Key_Space);
                                  QTest::keyClick(f.Button2, Qt::Key_Return);
                                  QTest::keyClick(f.Button1, Qt::Key_Enter, Qt::KeypadModifier);
                                }},
                      InputCase{"TypingIntoTheFields",
                                [](TForm1& f) {
                                  QTest::keyClicks(f.Memo1, QStringLiteral("typed"));
                                  QTest::keyClicks(f.Edit1, QStringLiteral("99"));
                                }},
                      // Assistive technology presses buttons without any input event.
                      InputCase{"ButtonsPressedWithoutInputEvents",
                                [](TForm1& f) {
                                  f.Button1->click();
                                  f.Button2->animateClick();
                                  QTest::qWait(0);
                                  f.Button3->click();
                                }}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

TEST_F(WaitingCall, WindowKeepsPaintingWhileTheCallWaits) {
  PaintCounter counter(form->StatusBar1->panel());
  int paintsWhileWaiting = 0;
  gateway->whileWaiting = [&] {
    // Paints caused by the click itself or by earlier events are left out by counting from here.
    const int before = counter.paints;
    form->StatusBar1->setPanelText(QStringLiteral("changed while waiting"));
    // Ends at the first new paint or after 2000 ms; in the second case the difference stays 0 and
    // the test fails.
    waitFor([&] { return counter.paints > before; }, 2000);
    paintsWhileWaiting = counter.paints - before;
  };
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  EXPECT_GT(paintsWhileWaiting, 0);
}

TEST_F(WaitingCall, CloseAskedForDuringTheWaitHappensWhenTheCallHasEnded) {
  bool shownWhileWaiting = false;
  gateway->whileWaiting = [&] {
    askToClose(form.get());
    // The close is asked for in both ways, by the window system and by the program, and neither
    // may hide the window yet.
    form->close();
    drainEvents();
    shownWhileWaiting = form->isVisible();
  };
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  EXPECT_TRUE(shownWhileWaiting) << "closed in the middle of the call";
  EXPECT_EQ(gateway->starts, 1);
  // The close may come from the event loop after the click has returned, so it is waited for and
  // not checked at once.
  EXPECT_TRUE(waitFor([&] { return !form->isVisible(); }, 2000)) << "the close was lost";
  EXPECT_FALSE(form->waitGuard().closePending());
}

TEST_F(WaitingCall, CloseAskedForDuringACallThatTimesOutHappensAfterItsErrorBox) {
  gateway->failSend = CallFailure{automation::RPC_E_TIMEOUT, std::nullopt};
  gateway->whileWaiting = [&] { askToClose(form.get()); };
  // Empty until a box appears, so a missing box is not mistaken for a box shown over a hidden
  // window.
  std::optional<bool> shownWithTheBox;
  boxes.onBox = [&](const RecordedBox&) { shownWithTheBox = form->isVisible(); };
  QTest::mouseClick(form->Button2, Qt::LeftButton);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(shownWithTheBox, true) << "the box must belong to a window still shown";
  EXPECT_TRUE(waitFor([&] { return !form->isVisible(); }, 2000)) << "the close was lost to the box";
}

// The counterpart of the tests above: with no call waiting, the window must already be hidden when
// the close event returns, so nothing is waited for here.
TEST_F(WaitingCall, CloseWithoutAWaitIsImmediate) {
  askToClose(form.get());
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->waitGuard().closePending());
}

}  // namespace
}  // namespace apptest
