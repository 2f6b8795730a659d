// SPDX-License-Identifier: MIT
#include "MemoText.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace app {

QString memoText(const QPlainTextEdit& memo) {
  // The raw text keeps every character the person typed (no space for no-break spaces); only the
  // document's own line and paragraph separators become CR LF.
  const QString raw = memo.document()->toRawText();
  QString text;
  text.reserve(raw.size() + raw.size() / 8);
  for (const QChar c : raw) {
    if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == u'\n')
      text += QStringLiteral("\r\n");
    else
      text += c;
  }
  return text;
}

bool memoEndsWithLineBreak(const QPlainTextEdit& memo) {
  const QTextDocument& doc = *memo.document();
  // characterCount() counts the closing separator of the last block, which is no text.
  const int count = doc.characterCount();
  if (count <= 1) return true;
  const QChar last = doc.characterAt(count - 2);
  return last == QChar::ParagraphSeparator || last == QChar::LineSeparator;
}

void memoAppendLine(QPlainTextEdit& memo, const QString& line) {
  const bool atLineStart = memoEndsWithLineBreak(memo);
  QTextDocument& doc = *memo.document();
  // Added lines are not the person's edits: Undo must not take them away, and a list that grows
  // without limit must not keep an undo record of every line. Switching undo off also clears
  // the history, so the person's own edits in the list can no longer be undone past an arrival.
  const bool undo = doc.isUndoRedoEnabled();
  doc.setUndoRedoEnabled(false);
  QTextCursor cursor(&doc);
  cursor.movePosition(QTextCursor::End);
  // insertText turns CR LF (and a lone CR or LF) into a new block, as the memo shows lines.
  if (atLineStart)
    cursor.insertText(line + QStringLiteral("\r\n"));
  else
    cursor.insertText(QStringLiteral("\r\n") + line);
  doc.setUndoRedoEnabled(undo);
  memo.setTextCursor(cursor);
  memo.ensureCursorVisible();
}

}  // namespace app
