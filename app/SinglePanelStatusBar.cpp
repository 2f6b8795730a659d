// SPDX-License-Identifier: MIT
#include "SinglePanelStatusBar.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>

#include <algorithm>

SinglePanelStatusBar::SinglePanelStatusBar(QWidget* parent) : QStatusBar(parent), panel_(new QLabel(this)) {
  // Our own font, fully specified, so the window's font does not reach the bar.
  QFont font = QApplication::font(this);
  font.setResolveMask(QFont::AllPropertiesResolved);
  setFont(font);

  panel_->setObjectName(QStringLiteral("StatusBar1Panel0"));
  panel_->setTextFormat(Qt::PlainText);
  panel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  panel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel_->setForegroundRole(QPalette::ButtonText);
  // The panel takes the bar's size, not its text's: a long text must not widen the window, and
  // the sunken frame must fit the bar's fixed height.
  panel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  panel_->setMinimumSize(0, 0);
  addWidget(panel_, 1);
  setSizeGripEnabled(true);
}

void SinglePanelStatusBar::setBarHeight(int preferred) {
  // The panel's least height holds one whole line inside its frame; the bar's layout adds its
  // own spacing above and below.
  panel_->setMinimumHeight(panel_->fontMetrics().height() + 2 * panel_->frameWidth());
  layout()->invalidate();
  setFixedHeight(std::max(preferred, layout()->totalMinimumSize().height()));
}

QString SinglePanelStatusBar::panelText() const { return panel_->text(); }

namespace {

bool isLineBreak(QChar c) {
  const char16_t u = c.unicode();
  return u == u'\n' || u == u'\r' || u == u'\v' || u == u'\f' || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// Between what were lines: visible, so that the two halves do not read as one sentence.
constexpr QStringView kLineSeparator = u" | ";

}  // namespace

QString SinglePanelStatusBar::oneLine(const QString& text) {
  if (std::none_of(text.begin(), text.end(), isLineBreak)) return text;
  QString line;
  line.reserve(text.size());
  qsizetype at = 0;
  while (at < text.size()) {
    if (!isLineBreak(text[at]) && !isBlank(text[at])) {
      line += text[at++];
      continue;
    }
    // A run of blanks and line breaks: a separator if it held a break, else kept as it is.
    const qsizetype from = at;
    bool broke = false;
    while (at < text.size() && (isLineBreak(text[at]) || isBlank(text[at]))) broke = isLineBreak(text[at++]) || broke;
    if (!broke)
      line += QStringView(text).sliced(from, at - from);
    else if (from > 0 && at < text.size())
      line += kLineSeparator;
  }
  return line;
}

void SinglePanelStatusBar::setPanelText(const QString& text) {
  const QString line = oneLine(text);
  if (panel_->text() != line) panel_->setText(line);
}
