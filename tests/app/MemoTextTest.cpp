// SPDX-License-Identifier: MIT
// The memo helpers on their own: the CR LF view and the rule for appending a line.
#include <QPlainTextEdit>
#include <QTextCursor>

#include <gtest/gtest.h>

#include "MemoText.h"

namespace apptest {
namespace {

// Runs the memo helpers on a bare QPlainTextEdit, without a form. One table sets a text and checks
// its CR LF view and whether it ends with a break; the other appends a line and reads the result
// back through memoText, so its results rely on the view being right. Two single tests then cover
// what the tables do not set up: an existing selection and the undo history.
struct ViewCase {
  const char* name;
  QString held;  // as the widget holds it
  QString crlf;  // as the system reads it
  bool endsWithBreak;
};
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class MemoView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(MemoView, JoinsLinesWithCrLfAndKeepsEveryOtherCharacter) {
  QPlainTextEdit memo;
  memo.setPlainText(GetParam().held);
  EXPECT_EQ(app::memoText(memo), GetParam().crlf);
  EXPECT_EQ(app::memoEndsWithLineBreak(memo), GetParam().endsWithBreak);
}

// An empty memo counts as ending with a break, which lets a first line go in without a blank one
// above it. The no-break space has its own row because QTextDocument::toPlainText() turns it into
// an ordinary space, so a view built on that would fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, MemoView,
    ::testing::Values(ViewCase{"Empty", QString(), QString(), true},
                      ViewCase{"OneLine", QStringLiteral("abc"), QStringLiteral("abc"), false},
                      ViewCase{"LineAndBreak", QStringLiteral("abc\n"), QStringLiteral("abc\r\n"), true},
                      ViewCase{"OnlyABreak", QStringLiteral("\n"), QStringLiteral("\r\n"), true},
                      ViewCase{"TwoLines", QStringLiteral("a\nb"), QStringLiteral("a\r\nb"), false},
                      ViewCase{"EmptyLinesBetween", QStringLiteral("a\n\n\nb\n"), QStringLiteral("a\r\n\r\n\r\nb\r\n"),
                               true},
                      ViewCase{"NoBreakSpaceKept", QStringLiteral("a\u00a0b"), QStringLiteral("a\u00a0b"), false},
                      ViewCase{"TabsKept", QStringLiteral("a\tb"), QStringLiteral("a\tb"), false}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

struct AppendCase {
  const char* name;
  QString before;  // held text
  QString line;
  QString after;  // CR LF view
};
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class MemoAppend : public ::testing::TestWithParam<AppendCase> {};

// The rows follow one rule: after a break, or in an empty memo, the line is added with a break
// behind it; after other text the break goes in front and none follows. So "Memo2\n" plus "x" ends
// in CR LF, but "abc" plus "x" gives "abc\r\nx".
TEST_P(MemoAppend, AddsTheLineAtTheVeryEnd) {
  QPlainTextEdit memo;
  memo.setPlainText(GetParam().before);
  // Puts the caret away from the end, so that inserting at the current caret would fail.
  memo.moveCursor(QTextCursor::Start);
  app::memoAppendLine(memo, GetParam().line);
  EXPECT_EQ(app::memoText(memo), GetParam().after);
  EXPECT_TRUE(memo.textCursor().atEnd());
  EXPECT_FALSE(memo.textCursor().hasSelection());
}

// A CR LF inside the line counts as one break, not two. One at its end is kept and the usual break
// still follows, so "a\r\n" after "m\n" leaves an empty line.
INSTANTIATE_TEST_SUITE_P(
    Lines, MemoAppend,
    ::testing::Values(
        AppendCase{"IntoEmpty", QString(), QStringLiteral("x"), QStringLiteral("x\r\n")},
        AppendCase{"AfterABreak", QStringLiteral("Memo2\n"), QStringLiteral("x"), QStringLiteral("Memo2\r\nx\r\n")},
        AppendCase{"AfterTextWithoutBreak", QStringLiteral("abc"), QStringLiteral("x"), QStringLiteral("abc\r\nx")},
        AppendCase{"EmptyLineIntoEmpty", QString(), QString(), QStringLiteral("\r\n")},
        AppendCase{"EmptyLineAfterText", QStringLiteral("abc"), QString(), QStringLiteral("abc\r\n")},
        AppendCase{"LineWithCrLf", QStringLiteral("m\n"), QStringLiteral("a\r\nb"), QStringLiteral("m\r\na\r\nb\r\n")},
        AppendCase{"LineEndingInCrLf", QStringLiteral("m\n"), QStringLiteral("a\r\n"),
                   QStringLiteral("m\r\na\r\n\r\n")},
        AppendCase{"LineWithCrLfAfterText", QStringLiteral("m"), QStringLiteral("a\r\nb"),
                   QStringLiteral("m\r\na\r\nb")}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

TEST(MemoAppendSelection, DropsTheSelectionAndLeavesTheCaretAfterTheAddedText) {
  QPlainTextEdit memo;
  memo.setPlainText(QStringLiteral("first\nsecond\n"));
  QTextCursor selection(memo.document());
  selection.setPosition(2);
  // Selects "rst", the break and "se". Inserting through this cursor would replace them.
  selection.setPosition(8, QTextCursor::KeepAnchor);
  memo.setTextCursor(selection);
  app::memoAppendLine(memo, QStringLiteral("third"));
  EXPECT_EQ(app::memoText(memo), QStringLiteral("first\r\nsecond\r\nthird\r\n"));
  EXPECT_FALSE(memo.textCursor().hasSelection());
  // The three lines with their breaks take 6 + 7 + 6 = 19 characters, so the count is 20 and the
  // caret stands at 19.
  EXPECT_EQ(memo.textCursor().position(), memo.document()->characterCount() - 1);
}

TEST(MemoAppendUndo, UndoNeverTakesAnAddedLineAwayAndKeepsNoRecordOfIt) {
  QPlainTextEdit memo;
  // setPlainText() clears the undo history, so the insertion below is the only recorded edit.
  memo.setPlainText(QStringLiteral("typed"));
  memo.moveCursor(QTextCursor::End);
  memo.insertPlainText(QStringLiteral(" more"));  // the person's own edit
  ASSERT_TRUE(memo.document()->isUndoAvailable());
  app::memoAppendLine(memo, QStringLiteral("line"));
  app::memoAppendLine(memo, QStringLiteral("next"));
  // The earlier typing can no longer be undone either: an addition empties the whole history.
  EXPECT_EQ(memo.document()->availableUndoSteps(), 0);
  // Has nothing to undo, so the typed text and both lines must remain.
  memo.undo();
  EXPECT_EQ(app::memoText(memo), QStringLiteral("typed more\r\nline\r\nnext"));
  // The history is emptied, but recording has to be on again for later edits.
  EXPECT_TRUE(memo.document()->isUndoRedoEnabled());
  // Edits after the addition are undoable again.
  memo.moveCursor(QTextCursor::End);
  memo.insertPlainText(QStringLiteral("!"));
  // Takes back only the "!", as the added lines left no step behind.
  memo.undo();
  EXPECT_EQ(app::memoText(memo), QStringLiteral("typed more\r\nline\r\nnext"));
}

}  // namespace
}  // namespace apptest
