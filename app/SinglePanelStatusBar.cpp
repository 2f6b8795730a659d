// SPDX-License-Identifier: MIT
#include "SinglePanelStatusBar.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>

#include <algorithm>

SinglePanelStatusBar::SinglePanelStatusBar(QWidget* parent)
    : QStatusBar(parent), panel_(new QLabel(this)) {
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

void SinglePanelStatusBar::setPanelText(const QString& text) {
  if (panel_->text() != text) panel_->setText(text);
}
