// SPDX-License-Identifier: MIT
// The five handlers as the gateway's events reach them: the status texts, the received-message
// list and its append rule, and errors raised while an event is handled.
#include <QAccessible>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>

#include <QLocale>

#include "AppTestSupport.h"
#include "CommaLocale.h"
#include "MemoText.h"
#include "ScriptedGateway.h"
#include "SinglePanelStatusBar.h"
#include "automation/Errors.h"

namespace apptest {
namespace {

using automation::HRESULT;
namespace ev = pelnax_events;

// Takes a UTF-16 literal, so umlauts, emoji and special line breaks reach the variant unchanged.
OleVariant txt(const char16_t* text) { return OleVariant(text); }
// The fixed 32-bit type makes the variant hold an integer, which matters where the handlers treat
// numbers and texts differently.
OleVariant num(std::int32_t value) { return OleVariant(value); }

// Connects a form to a scripted gateway, so that a test can raise an event by its dispatch id and
// look at the status, the memo and the recorded boxes.
class EventDisplay : public FormTest {
 protected:
  // The base fixture has to run first, because the form used here comes from it.
  void SetUp() override {
    FormTest::SetUp();
    // The first command connects and subscribes; the scripted gateway fires nothing by itself.
    form->Pelnax1->StartServer();
    // fire() expects exactly one status per event, so a test without this one subscription could
    // prove nothing and is stopped here.
    ASSERT_EQ(gateway->subscriberCount(), 1u);
  }
  // Passes the event to the gateway's subscribers and returns the status of the single one. With
  // no subscriber it records a failure and returns E_FAIL, as front() on an empty vector would be
  // undefined.
  HRESULT fire(std::int32_t dispId, std::vector<OleVariant> args) {
    const std::vector<HRESULT> statuses = gateway->fire(dispId, args);
    EXPECT_EQ(statuses.size(), 1u);
    return statuses.empty() ? automation::E_FAIL : statuses.front();
  }
  ScriptedGateway gateway;
};

// The name becomes part of the test's name, so it has to be unique within the table and made of
// letters, digits or underscores.
struct StatusCase {
  const char* name;
  std::int32_t dispId;
  std::vector<OleVariant> args;
  const char16_t* status;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through WithParamInterface, because TestWithParam would bring a second
// Test base beside the one EventDisplay already has.
class StatusText : public EventDisplay, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusText, ReplacesTheStatusWithTheHandlersText) {
  // A text set beforehand makes the rows that expect an empty status meaningful: they pass only if
  // the handler really cleared it.
  form->StatusBar1->setPanelText(QStringLiteral("previous"));
  EXPECT_EQ(fire(GetParam().dispId, GetParam().args), automation::S_OK);
  EXPECT_EQ(status(), QString::fromUtf16(GetParam().status));
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n"));
  // Error boxes arrive through the event loop, so it has to run before their absence means
  // anything.
  drainEvents();
  EXPECT_TRUE(boxes.boxes.empty());
}

// Ids are converted to integers: the text "42" gives 42, an empty variant 0, and 2.5 goes to the
// even neighbour 2. In error texts a run of breaks with the blanks around it becomes one
// separator, so "a \r b" shows as "a | b". Breaks at either end vanish without one, and blanks
// that touch no break are kept.
INSTANTIATE_TEST_SUITE_P(
    Events, StatusText,
    ::testing::Values(
        StatusCase{"Started", ev::ServerStarted, {}, u"Server started"},
        StatusCase{"Stopped", ev::ServerStopped, {}, u"Server stopped"},
        StatusCase{"SentInteger", ev::MessageSent, {num(17)}, u"Message sent (id:17)"},
        StatusCase{"SentNegative", ev::MessageSent, {num(-5)}, u"Message sent (id:-5)"},
        StatusCase{"SentLargest", ev::MessageSent, {num(2147483647)}, u"Message sent (id:2147483647)"},
        StatusCase{"SentTextNumber", ev::MessageSent, {txt(u"42")}, u"Message sent (id:42)"},
        StatusCase{"SentEmpty", ev::MessageSent, {OleVariant()}, u"Message sent (id:0)"},
        StatusCase{"SentFractionToEven", ev::MessageSent, {OleVariant(2.5)}, u"Message sent (id:2)"},
        StatusCase{"ErrorTextUnchanged", ev::Error, {num(7), txt(u"Modem offline"), num(0)}, u"Modem offline"},
        StatusCase{"ErrorTextKeepsItsFullStop", ev::Error, {num(1), txt(u"No credit."), num(3)}, u"No credit."},
        StatusCase{"ErrorTextEmpty", ev::Error, {num(7), txt(u""), num(0)}, u""},
        StatusCase{"ErrorMarkupShownAsIs", ev::Error, {num(7), txt(u"<b>bold</b>"), num(0)}, u"<b>bold</b>"},
        // The bar has room for one line: a break would show two half lines.
        StatusCase{"ErrorLinesJoinedWithASeparator",
                   ev::Error,
                   {num(2), txt(u"+CMS ERROR: 500\r\nunknown error\r\n"), num(0)},
                   u"+CMS ERROR: 500 | unknown error"},
        StatusCase{"ErrorEveryKindOfBreakAndTheBlanksAroundIt",
                   ev::Error,
                   {num(2), txt(u"\n a \r b\n\n\nc\vd\fe\u0085f\u2028g\u2029h  \t\r\n"), num(0)},
                   u"a | b | c | d | e | f | g | h"},
        StatusCase{"ErrorBlanksWithoutABreakKept", ev::Error, {num(2), txt(u" a  b\tc "), num(0)}, u" a  b\tc "},
        StatusCase{"ErrorOnlyBreaks", ev::Error, {num(2), txt(u"\r\n \n"), num(0)}, u""}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// Under a German desktop (decimal comma, in the C library and in Qt) numbers still show with ".".
class NumbersUnderACommaLocale : public EventDisplay {
 protected:
  // The default QLocale is shared by the whole process, so it is saved before it is replaced, and
  // TearDown puts it back for the tests that follow.
  void SetUp() override {
    EventDisplay::SetUp();
    previousLocale = QLocale();
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  void TearDown() override {
    QLocale::setDefault(previousLocale);
    EventDisplay::TearDown();
  }
  // As a member, this is in place before SetUp connects the form and stays until after TearDown.
  testlocale::CommaLocale locale;
  QLocale previousLocale;
};

// The text "41.5" must be read with a point as well as written with one. It lies halfway between
// 41 and 42 and rounds to the even 42.
TEST_F(NumbersUnderACommaLocale, ShowWithAPointInTheStatusAndInReceivedMessages) {
  EXPECT_EQ(fire(ev::Error, {num(7), OleVariant(1.5), num(0)}), automation::S_OK);
  EXPECT_EQ(status(), QStringLiteral("1.5"));
  EXPECT_EQ(fire(ev::MessageSent, {txt(u"41.5")}), automation::S_OK);
  EXPECT_EQ(status(), QStringLiteral("Message sent (id:42)"));
  // A number beside a text adds as numbers: "+1555 " and 0.25.
  EXPECT_EQ(fire(ev::MessageReceived, {txt(u"+1555"), OleVariant(0.25)}), automation::S_OK);
  // The sender and the blank are joined first, giving the text "+1555 ". Adding the number 0.25 to
  // it is then arithmetic, 1555 + 0.25, so the line holds the sum and no blank.
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n1555.25\r\n"));
  drainEvents();
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(EventDisplay, EachStatusReplacesThePreviousOne) {
  fire(ev::MessageSent, {num(3)});
  EXPECT_EQ(status(), QStringLiteral("Message sent (id:3)"));
  fire(ev::Error, {num(9), txt(u"Network lost"), num(0)});
  EXPECT_EQ(status(), QStringLiteral("Network lost"));
  fire(ev::ServerStarted, {});
  EXPECT_EQ(status(), QStringLiteral("Server started"));
  // Repeating the same event must leave the same text, neither doubled nor cleared.
  fire(ev::ServerStarted, {});
  EXPECT_EQ(status(), QStringLiteral("Server started"));
  fire(ev::ServerStopped, {});
  EXPECT_EQ(status(), QStringLiteral("Server stopped"));
  // A screen reader reads the status as shown.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->StatusBar1->panel())->text(QAccessible::Name),
            QStringLiteral("Server stopped"));
}

// Sender and text are variants rather than strings, so that a row can also pass an empty one.
struct ReceivedCase {
  const char* name;
  OleVariant sender;
  OleVariant text;
  const char* memo;  // Memo2 afterwards, CR LF view
};
void PrintTo(const ReceivedCase& c, std::ostream* os) { *os << c.name; }

class ReceivedMessage : public EventDisplay, public ::testing::WithParamInterface<ReceivedCase> {};

// The blank is added even when the text is empty, so "+49" with no text leaves "+49 " with a
// trailing blank.
TEST_P(ReceivedMessage, IsAppendedAsSenderSpaceText) {
  EXPECT_EQ(fire(ev::MessageReceived, {GetParam().sender, GetParam().text}), automation::S_OK);
  EXPECT_EQ(received(), QString::fromUtf8(GetParam().memo));
  // A received message goes to the memo alone and leaves the status bar untouched.
  EXPECT_TRUE(status().isEmpty());
}

// Breaks inside a text are kept. "end\r\n" is therefore followed by an empty line, one break being
// its own and one coming from the append. An empty variant counts as empty text here, unlike a
// null one, which is an error.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReceivedMessage,
    ::testing::Values(ReceivedCase{"Plain", txt(u"+4915112345678"), txt(u"Hello"), "Memo2\r\n+4915112345678 Hello\r\n"},
                      ReceivedCase{"EmptyText", txt(u"+4915112345678"), txt(u""), "Memo2\r\n+4915112345678 \r\n"},
                      ReceivedCase{"EmptyVariantText", txt(u"+49"), OleVariant(), "Memo2\r\n+49 \r\n"},
                      ReceivedCase{"TextWithCrLfShowsAsLines", txt(u"+49"), txt(u"one\r\ntwo"),
                                   "Memo2\r\n+49 one\r\ntwo\r\n"},
                      ReceivedCase{"TextEndingInCrLf", txt(u"+49"), txt(u"end\r\n"), "Memo2\r\n+49 end\r\n\r\n"},
                      ReceivedCase{"Unicode", txt(u"+49"), txt(u"Grüße ☺ 😀"), "Memo2\r\n+49 Grüße ☺ 😀\r\n"},
                      ReceivedCase{"Markup", txt(u"+49"), txt(u"<i>x</i> &amp;"), "Memo2\r\n+49 <i>x</i> &amp;\r\n"}),
    [](const ::testing::TestParamInfo<ReceivedCase>& info) { return std::string(info.param.name); });

TEST_F(EventDisplay, ReceivedMessagesAccumulateInArrivalOrder) {
  fire(ev::MessageReceived, {txt(u"+1"), txt(u"first")});
  fire(ev::MessageReceived, {txt(u"+2"), txt(u"second")});
  fire(ev::MessageReceived, {txt(u"+3"), txt(u"third")});
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n+1 first\r\n+2 second\r\n+3 third\r\n"));
  // A screen reader reads the received messages too.
  QAccessibleInterface* memo = QAccessible::queryAccessibleInterface(form->Memo2);
  // Each pointer is checked before it is followed, so a missing accessibility interface fails the
  // test instead of crashing it.
  ASSERT_NE(memo, nullptr);
  ASSERT_NE(memo->textInterface(), nullptr);
  EXPECT_TRUE(
      memo->textInterface()->text(0, memo->textInterface()->characterCount()).contains(QStringLiteral("+3 third")));
}

// An append at the caret would land inside "Memo2", and one that replaced the selection would
// delete "emo". Afterwards the selection is gone and the caret stands at the end.
TEST_F(EventDisplay, AppendGoesToTheEndWhateverTheCaretOrSelection) {
  QTextCursor cursor(form->Memo2->document());
  cursor.setPosition(1);
  cursor.setPosition(4, QTextCursor::KeepAnchor);  // "emo" selected
  form->Memo2->setTextCursor(cursor);
  fire(ev::MessageReceived, {txt(u"+1"), txt(u"hi")});
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n+1 hi\r\n"));
  const QTextCursor after = form->Memo2->textCursor();
  EXPECT_FALSE(after.hasSelection());
  EXPECT_TRUE(after.atEnd());
}

// The append keeps the way the memo ends. If the last line is closed by a break, the new line gets
// one after it; if not, the break goes in front and none follows. So "Memo2 note" becomes "Memo2
// note", break, "+1 hi", and the second message finds the same open end again.
TEST_F(EventDisplay, AppendAfterAnEditThatRemovedTheFinalLineBreakStartsANewLine) {
  form->Memo2->setFocus();
  form->Memo2->moveCursor(QTextCursor::End);
  // The caret stands on the empty line after the final break, so Backspace removes that break and
  // the typed note continues the "Memo2" line.
  QTest::keyClick(form->Memo2, Qt::Key_Backspace);
  QTest::keyClicks(form->Memo2, QStringLiteral(" note"));
  ASSERT_EQ(received(), QStringLiteral("Memo2 note"));
  fire(ev::MessageReceived, {txt(u"+1"), txt(u"hi")});
  EXPECT_EQ(received(), QStringLiteral("Memo2 note\r\n+1 hi"));
  fire(ev::MessageReceived, {txt(u"+2"), txt(u"again")});
  EXPECT_EQ(received(), QStringLiteral("Memo2 note\r\n+1 hi\r\n+2 again"));
}

// There is no column for the expected message, since the shared test only asks that the box text
// is not empty.
struct HandlerErrorCase {
  const char* name;
  std::int32_t dispId;
  std::vector<OleVariant> args;
};
void PrintTo(const HandlerErrorCase& c, std::ostream* os) { *os << c.name; }

class HandlerError : public EventDisplay, public ::testing::WithParamInterface<HandlerErrorCase> {};

// The flag is true only while the gateway's call runs, and the hook notes whether a box came up in
// that time. An empty list right after the call and one box after waiting show that the error was
// queued.
TEST_P(HandlerError, ShowsTheBoxAfterTheGatewaysCallReturnedAndChangesNothing) {
  form->StatusBar1->setPanelText(QStringLiteral("before"));
  bool boxWhileFiring = false;
  bool firing = true;
  boxes.onBox = [&](const RecordedBox&) { boxWhileFiring = boxWhileFiring || firing; };
  // The handler's exception does not travel into the gateway; it comes back as a status code.
  EXPECT_EQ(fire(GetParam().dispId, GetParam().args), automation::DISP_E_EXCEPTION);
  firing = false;
  EXPECT_TRUE(boxes.boxes.empty());
  ASSERT_TRUE(waitFor([&] { return boxes.boxes.size() == 1; }));
  EXPECT_FALSE(boxWhileFiring);
  EXPECT_EQ(boxes.boxes[0].title, app::applicationTitle());
  EXPECT_FALSE(boxes.boxes[0].text.isEmpty());
  // The value has to be converted or joined before anything is displayed, so a failure leaves both
  // the status and the memo as they were.
  EXPECT_EQ(status(), QStringLiteral("before"));
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n"));
  // The window goes on: the next event shows as usual.
  fire(ev::ServerStarted, {});
  EXPECT_EQ(status(), QStringLiteral("Server started"));
}

// "abc" is no number, 5e9 is above the 32-bit limit of 2147483647, and a null variant can be
// neither converted nor joined. In the last row the number 5 meets the blank, which makes it
// arithmetic, and a blank is no number.
INSTANTIATE_TEST_SUITE_P(
    Values, HandlerError,
    ::testing::Values(HandlerErrorCase{"MessageIdNoNumber", ev::MessageSent, {txt(u"abc")}},
                      HandlerErrorCase{"MessageIdOutOfRange", ev::MessageSent, {OleVariant(5e9)}},
                      HandlerErrorCase{"MessageIdNull", ev::MessageSent, {OleVariant::null()}},
                      HandlerErrorCase{"ErrorMessageNull", ev::Error, {num(1), OleVariant::null(), num(0)}},
                      HandlerErrorCase{"SenderNull", ev::MessageReceived, {OleVariant::null(), txt(u"hi")}},
                      HandlerErrorCase{"TextNull", ev::MessageReceived, {txt(u"+1"), OleVariant::null()}},
                      HandlerErrorCase{"NumberBesideText", ev::MessageReceived, {num(5), txt(u"hi")}}),
    [](const ::testing::TestParamInfo<HandlerErrorCase>& info) { return std::string(info.param.name); });

// Uses the same input as the SenderNull row, but pins the exact wording that the person sees.
TEST_F(EventDisplay, InvalidVariantOperationIsTheBoxText) {
  fire(ev::MessageReceived, {OleVariant::null(), txt(u"hi")});
  ASSERT_TRUE(waitFor([&] { return boxes.boxes.size() == 1; }));
  EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("Invalid variant operation."));
}

// The result is "12 34" and not the sum 46.
TEST_F(EventDisplay, NumericLookingTextsStillConcatenate) {
  // Texts concatenate even when they hold numbers; only a number operand makes it arithmetic.
  fire(ev::MessageReceived, {txt(u"12"), txt(u"34")});
  EXPECT_EQ(received(), QStringLiteral("Memo2\r\n12 34\r\n"));
}

}  // namespace
}  // namespace apptest
