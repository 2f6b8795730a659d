// SPDX-License-Identifier: MIT
#include "SinglePanelStatusBar.h"

#include <QApplication>
#include <QLabel>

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
  // A long text must not widen the window: the panel takes the bar's width, not the text's.
  panel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  panel_->setMinimumWidth(0);
  addWidget(panel_, 1);
  setSizeGripEnabled(true);
}

QString SinglePanelStatusBar::panelText() const { return panel_->text(); }

void SinglePanelStatusBar::setPanelText(const QString& text) {
  if (panel_->text() != text) panel_->setText(text);
}
