// SPDX-License-Identifier: MIT
// The memos' text as the rest of the system sees it: lines joined by CR LF, with a CR LF at the
// end whenever the content ends with a line break. The widget itself holds plain line breaks.
#pragma once

#include <QString>

class QPlainTextEdit;

namespace app {

// The memo's whole content with CR LF between lines (and at the end after a final line break).
QString memoText(const QPlainTextEdit& memo);

// Whether the CR LF view of the memo is empty or ends with CR LF. Looks only at the end of the
// document, so it costs the same however long the memo is.
bool memoEndsWithLineBreak(const QPlainTextEdit& memo);

// Adds `line` at the very end, wherever the caret is: `line` + CR LF when the memo is empty or
// ends with a line break, otherwise CR LF + `line`. CR LF pairs in `line` start new lines. The
// caret ends after the added text and is scrolled into view; a selection is dropped. The
// addition cannot be undone, and it ends the undo history of earlier edits.
void memoAppendLine(QPlainTextEdit& memo, const QString& line);

}  // namespace app
