// SPDX-License-Identifier: MIT
// The three commands through the real buttons: what reaches the gateway, what the window shows
// afterwards, and the error box when a command fails.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "AppTestSupport.h"
#include "InProcessGatewayHost.h"
#include "MemoText.h"
#include "ScriptedGateway.h"
#include "SinglePanelStatusBar.h"
#include "automation/Errors.h"
#include "automation/Text.h"

namespace apptest {
namespace {

// Drives the form through mouse and key events, then compares what the gateway got with what the
// controls and the recorded error boxes show. With the simulated gateway, status texts and
// messages arrive through the event loop, so those tests wait for them with waitFor(). With the
// scripted gateway, calls are counted and stored and failures are set beforehand, so results are
// checked straight after the click. The last tests run with no gateway registered, or with no
// apartment, and expect the system's error text.
QString q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

// --- against the simulated gateway, with its events coming from the event loop ------------------

class CommandsWithSimulatedGateway : public FormTest {
 protected:
  // A member of the fixture, so it is there before SetUp() builds the form and outlives the form
  // that TearDown() destroys.
  pelnax::InProcessGatewayHost gateway;
};

// The call reaches the gateway within the click, but the status text follows later through the
// event loop; hence one plain check and one wait.
TEST_F(CommandsWithSimulatedGateway, StartShowsServerStartedOnceTheGatewayReports) {
  click(form->Button1);
  EXPECT_TRUE(gateway.started());
  EXPECT_TRUE(waitFor([&] { return status() == QStringLiteral("Server started"); }));
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CommandsWithSimulatedGateway, SendWithUntouchedFieldsSendsTheSampleAndMemo1WithItsLineBreak) {
  click(form->Button1);
  click(form->Button2);
  // Waiting for the sent status comes first because the outbox is read right after it. The test
  // does not wait for "Server started" between the two clicks.
  ASSERT_TRUE(waitFor([&] { return status() == QStringLiteral("Message sent (id:1)"); }));
  const auto outbox = gateway.outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].recipient, pelnax::kLoopbackNumber);
  EXPECT_EQ(outbox[0].text, u"Memo1\r\n");
  // The loopback number's message comes straight back and lands in Memo2.
  ASSERT_TRUE(waitFor([&] { return received() != QStringLiteral("Memo2\r\n"); }));
  // The initial "Memo2\r\n" stays. The new entry is the sender, a space and the text "Memo1\r\n"
  // with its own break, then one more break that ends the entry.
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n+15550100123 Memo1\r\n\r\n"));
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CommandsWithSimulatedGateway, StopShowsServerStopped) {
  click(form->Button1);
  // Waits for the start to be shown first, so that a late "Server started" cannot overwrite the
  // text expected after the stop.
  ASSERT_TRUE(waitFor([&] { return status() == QStringLiteral("Server started"); }));
  click(form->Button3);
  EXPECT_FALSE(gateway.started());
  EXPECT_TRUE(waitFor([&] { return status() == QStringLiteral("Server stopped"); }));
}

// The window does not hold back a send before a start. The refusal comes back as a status text,
// not as a failed call, so no box appears and the outbox stays empty.
TEST_F(CommandsWithSimulatedGateway, SendingBeforeStartingIsTheGatewaysToJudge) {
  click(form->Button2);
  EXPECT_TRUE(waitFor([&] { return status() == q(pelnax::kServiceNotStartedText); }));
  EXPECT_TRUE(boxes.boxes.empty());
  EXPECT_TRUE(gateway.outbox().empty());
}

TEST_F(CommandsWithSimulatedGateway, ClosingTheWindowReleasesTheGatewayWithoutStoppingIt) {
  click(form->Button1);
  ASSERT_TRUE(waitFor([&] { return status() == QStringLiteral("Server started"); }));
  EXPECT_EQ(gateway.subscriberCount(), 1u);
  form->close();
  // close() only hides the window here; destroying the form is what lets go of the gateway.
  // TearDown() copes with the form being gone already, as resetting an empty pointer does nothing.
  form.reset();
  drainEvents();
  EXPECT_TRUE(gateway.started());
  EXPECT_EQ(gateway.subscriberCount(), 0u);
}

// The refusal is a failed call, so the box is already recorded when click() returns and no wait is
// needed. The later send gets id 1, which shows that the refused message used up no id.
TEST_F(CommandsWithSimulatedGateway, GatewayRejectionShowsTheErrorBoxAndTheWindowStaysUsable) {
  click(form->Button1);
  form->Edit1->setText(QStringLiteral("not a number"));
  click(form->Button2);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, app::applicationTitle());
  EXPECT_FALSE(boxes.boxes[0].text.isEmpty());
  EXPECT_TRUE(gateway.outbox().empty());
  // Nothing the person typed is lost, and the next command works.
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("not a number"));
  EXPECT_EQ(app::memoText(*form->Memo1), QStringLiteral("Memo1\r\n"));
  form->Edit1->setText(QStringLiteral("+15550100999"));
  click(form->Button2);
  EXPECT_TRUE(waitFor([&] { return status() == QStringLiteral("Message sent (id:1)"); }));
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

// --- against the scripted gateway: exact data, failures, no events ------------------------------

class CommandsWithScriptedGateway : public FormTest {
 protected:
  ScriptedGateway gateway;
};

// One way of filling in the form: `edit` changes the controls before the click, and `recipient`
// and `text` are what the gateway must then receive, with line breaks as CR LF.
struct SendCase {
  const char* name;
  std::function<void(TForm1&)> edit;
  std::u16string recipient;
  std::u16string text;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam, because FormTest already derives from
// ::testing::Test and a second such base would be ambiguous.
class SendData : public CommandsWithScriptedGateway, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendData, ReachesTheGatewayAsTheControlsHoldIt) {
  GetParam().edit(*form);
  // Taken after the edit and before the click, so that the comparisons below show the effect of
  // the command alone.
  const QString editBefore = form->Edit1->text();
  const QString memoBefore = app::memoText(*form->Memo1);
  click(form->Button2);
  ASSERT_EQ(gateway->sent.size(), 1u);
  const auto& [recipient, text] = gateway->sent[0];
  // An ASSERT, since the pointers are dereferenced below.
  ASSERT_NE(recipient.textIf(), nullptr);  // a text variant, also when empty
  ASSERT_NE(text.textIf(), nullptr);
  EXPECT_EQ(*recipient.textIf(), GetParam().recipient);
  EXPECT_EQ(*text.textIf(), GetParam().text);
  // The command changes no control.
  EXPECT_EQ(form->Edit1->text(), editBefore);
  EXPECT_EQ(app::memoText(*form->Memo1), memoBefore);
  EXPECT_EQ(app::memoText(*form->Memo2), QStringLiteral("Memo2\r\n"));
  // No gateway event arrives here, so an empty status shows that the window does not announce a
  // sent message by itself.
  EXPECT_TRUE(status().isEmpty());
  EXPECT_TRUE(boxes.boxes.empty());
}

// Types like a person, with Return between the lines and, if `finalEnter` is set, after the last.
// The lines "one", "" and "three" with a final Enter give "one\r\n\r\nthree\r\n": the empty line
// types nothing, but still gets its own Return.
void typeInto(QWidget* w, std::initializer_list<QString> lines, bool finalEnter) {
  w->setFocus();
  bool first = true;
  for (const QString& line : lines) {
    if (!first) QTest::keyClick(w, Qt::Key_Return);
    QTest::keyClicks(w, line);
    first = false;
  }
  if (finalEnter) QTest::keyClick(w, Qt::Key_Return);
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// hold only characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Fields, SendData,
    ::testing::Values(SendCase{"Untouched", [](TForm1&) {}, u"+15550100123", u"Memo1\r\n"},
                      SendCase{"BothEmptied",
                               [](TForm1& f) {
                                 // Empty fields are still sent: the gateway must get two empty
                                 // texts, not a missing value or the sample.
                                 f.Edit1->clear();
                                 f.Memo1->clear();
                               },
                               u"", u""},
                      SendCase{"TypedLinesWithoutFinalBreak",
                               [](TForm1& f) {
                                 f.Memo1->clear();
                                 // With no final Enter, the text must end at "World"; no break may
                                 // be added to it.
                                 typeInto(f.Memo1, {QStringLiteral("Hello"), QStringLiteral("World")}, false);
                               },
                               u"+15550100123", u"Hello\r\nWorld"},
                      SendCase{"TypedLinesWithFinalBreak",
                               [](TForm1& f) {
                                 f.Memo1->clear();
                                 typeInto(f.Memo1, {QStringLiteral("one"), QString(), QStringLiteral("three")}, true);
                               },
                               u"+15550100123", u"one\r\n\r\nthree\r\n"},
                      SendCase{"AppendedToTheInitialText",
                               [](TForm1& f) { typeInto(f.Memo1, {QStringLiteral("more")}, false); }, u"+15550100123",
                               u"Memo1\r\nmore"},
                      SendCase{"EditedRecipientAndNonAsciiText",
                               [](TForm1& f) {
                                 // Selecting everything first makes the typed number replace the
                                 // sample instead of being added to it.
                                 f.Edit1->selectAll();
                                 QTest::keyClicks(f.Edit1, QStringLiteral("+4930123456"));
                                 // The no-break space must reach the gateway unchanged, although
                                 // QPlainTextEdit's toPlainText() would return it as an ordinary
                                 // space.
                                 f.Memo1->setPlainText(QString::fromUtf8("Grüße\u00a0aus Köln ☺"));
                               },
                               u"+4930123456", u"Grüße\u00a0aus Köln ☺"},
                      SendCase{"PastedCrLfText",
                               [](TForm1& f) {
                                 f.Memo1->clear();
                                 // A pasted CR LF must count as one line break; the expected text
                                 // has neither doubled nor lost breaks.
                                 f.Memo1->insertPlainText(QStringLiteral("a\r\nb\r\n"));
                               },
                               u"+15550100123", u"a\r\nb\r\n"}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST_F(CommandsWithScriptedGateway, StartAndStopCallTheGatewayAndChangeNothing) {
  click(form->Button1);
  click(form->Button3);
  // The second stop must reach the gateway too: the window keeps no record of its own that would
  // swallow a repeated command.
  click(form->Button3);
  EXPECT_EQ(gateway->starts, 1);
  EXPECT_EQ(gateway->stops, 2);
  EXPECT_TRUE(status().isEmpty());
  EXPECT_TRUE(boxes.boxes.empty());
  // Stopping the service does not drop the connection to the gateway object.
  EXPECT_TRUE(form->Pelnax1->Connected());
}

// One failure and the box it must produce. `info` is the error information that comes with the
// failing call; without it only the result code is known.
struct FailureCase {
  const char* name;
  std::optional<automation::ErrorInfo> info;
  const char* boxText;  // nullptr: the system's text for the code
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailingCall : public CommandsWithScriptedGateway, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingCall, ShowsOneBoxWithTheGatewaysMessageAndTheFullStopRule) {
  // The result code is the same in each case, so differences between the boxes come from `info`
  // alone.
  gateway->failStart = CallFailure{automation::E_INVALIDARG, GetParam().info};
  click(form->Button1);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, app::applicationTitle());
  // The system's text goes through errorBoxText() as well, so the full stop rule covers it too.
  const QString expected =
      GetParam().boxText
          ? QString::fromUtf8(GetParam().boxText)
          : app::errorBoxText(QString::fromStdString(automation::statusMessage(automation::E_INVALIDARG)));
  EXPECT_EQ(boxes.boxes[0].text, expected);
  EXPECT_TRUE(status().isEmpty());
  // The window stays usable: the same command succeeds once the gateway does.
  gateway->failStart.reset();
  click(form->Button1);
  // The failed call was counted too, so the second click makes two. The box count staying at 1
  // shows that the retry raised no new error.
  EXPECT_EQ(gateway->starts, 2);
  EXPECT_EQ(boxes.boxes.size(), 1u);
}

// The second case, traced: "No SIM card... \r\n" loses the line break, the blank and the three
// stops, then gets a single stop and becomes "No SIM card.". A text that ends in a closing
// parenthesis is left as it is.
INSTANTIATE_TEST_SUITE_P(
    Messages, FailingCall,
    ::testing::Values(FailureCase{"DescriptionGetsAFullStop",
                                  automation::ErrorInfo{u"Pelnax", u"Modem offline", u"", 0}, "Modem offline."},
                      FailureCase{"TrailingStopsAndBlanksAreTrimmedThenOneAdded",
                                  automation::ErrorInfo{u"Pelnax", u"No SIM card... \r\n", u"", 0}, "No SIM card."},
                      FailureCase{"ClosingParenthesisGetsNone",
                                  automation::ErrorInfo{u"Pelnax", u"Busy (try later)", u"", 0}, "Busy (try later)"},
                      FailureCase{"NoInformationGivesTheSystemText", std::nullopt, nullptr}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The description "Queue full" shows up with its full stop added, and both fields keep their
// contents, so the person can simply send again.
TEST_F(CommandsWithScriptedGateway, FailedSendLosesNothingTyped) {
  gateway->failSend = CallFailure{automation::E_FAIL, automation::ErrorInfo{u"Pelnax", u"Queue full", u"", 0}};
  form->Memo1->setPlainText(QStringLiteral("keep me"));
  click(form->Button2);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Queue full."));
  EXPECT_EQ(app::memoText(*form->Memo1), QStringLiteral("keep me"));
  EXPECT_EQ(form->Edit1->text(), QStringLiteral("+15550100123"));
}

// A key that must work a focused button, with the modifiers it is sent with.
struct KeyCase {
  const char* name;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyOnAFocusedButton : public CommandsWithScriptedGateway, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyOnAFocusedButton, ClicksItOnceFollowingTheTabOrder) {
  // Without an active window, QApplication::focusWidget() is null and the key would have nowhere
  // to go.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  // Button1 has the focus from the start; Tab goes on to Button2, then via Memo1 to Button3.
  const KeyCase& c = GetParam();
  // Sent to whatever has the focus, not to Button1 by name, so the count below also proves where
  // the focus starts.
  QTest::keyClick(QApplication::focusWidget(), c.key, c.modifiers);
  // Exactly 1: a press and release that clicked on both would count 2.
  EXPECT_EQ(gateway->starts, 1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form->Button2);
  QTest::keyClick(form->Button2, c.key, c.modifiers);
  EXPECT_EQ(gateway->sends, 1);
  // Focus is set directly, so this test does not tab through Memo1.
  form->Button3->setFocus();
  QTest::keyClick(form->Button3, c.key, c.modifiers);
  EXPECT_EQ(gateway->stops, 1);
  EXPECT_TRUE(boxes.boxes.empty());
}

// The keypad's Enter is a different key code from Return and carries KeypadModifier, so a check
// for "no modifiers at all" would wrongly turn it away.
INSTANTIATE_TEST_SUITE_P(Keys, KeyOnAFocusedButton,
                         ::testing::Values(KeyCase{"Space", Qt::Key_Space, Qt::NoModifier},
                                           KeyCase{"Return", Qt::Key_Return, Qt::NoModifier},
                                           KeyCase{"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The events are sent one by one because QTest::keyClick() adds a release after each press, which
// a held key does not have.
TEST_F(CommandsWithScriptedGateway, HeldOrModifiedEnterClicksNoMoreThanOnce) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  form->Button2->setFocus();
  // A held key: one press, then repeats.
  QKeyEvent first(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(form->Button2, &first);
  for (int i = 0; i < 5; ++i) {
    // The final `true` marks the event as an auto-repeat, the only thing that sets it apart from a
    // fresh press.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(form->Button2, &repeat);
  }
  EXPECT_EQ(gateway->sends, 1);
  // Enter with Ctrl or Shift must not click, so the count stays at the 1 from the first press.
  QTest::keyClick(form->Button2, Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClick(form->Button2, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(gateway->sends, 1);
}

// --- without any gateway, or without an apartment ------------------------------------------------

using CommandsWithoutGateway = FormTest;

// This fixture registers no gateway, so each command fails when the object is looked up, with the
// "class not registered" code.
TEST_F(CommandsWithoutGateway, EachClickShowsOneBoxWithTheSystemsTextAndNothingElseChanges) {
  const QString expected =
      app::errorBoxText(QString::fromStdString(automation::statusMessage(automation::REGDB_E_CLASSNOTREG)));
  // Button1 is clicked twice to show that a failed lookup is reported again the next time; four
  // clicks must give four boxes.
  for (QPushButton* button : {form->Button1, form->Button1, form->Button2, form->Button3}) click(button);
  ASSERT_EQ(boxes.boxes.size(), 4u);
  for (const RecordedBox& box : boxes.boxes) {
    EXPECT_EQ(box.title, app::applicationTitle());
    EXPECT_EQ(box.text, expected);
  }
  EXPECT_FALSE(form->Pelnax1->Connected());
  EXPECT_TRUE(status().isEmpty());
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n"));
}

// A plain TEST, because FormTest would start an apartment in SetUp(). The form is declared last
// and so is destroyed first, while the gateway and the recorder still exist.
TEST(CommandsWithoutApartment, FirstCommandShowsTheRuntimesError) {
  ErrorBoxRecorder boxes;
  ScriptedGateway gateway;  // registered, but lookups need an apartment
  // Checks the precondition: an apartment left open by an earlier test would let the lookup go
  // through and make this test meaningless.
  ASSERT_FALSE(automation::apartmentStarted());
  TForm1 form;
  form.show();
  click(form.Button1);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text,
            app::errorBoxText(QString::fromStdString(automation::statusMessage(automation::CO_E_NOTINITIALIZED))));
  // The command fails before it gets to the gateway, although one is registered.
  EXPECT_EQ(gateway->starts, 0);
}

}  // namespace
}  // namespace apptest
