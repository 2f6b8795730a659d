// SPDX-License-Identifier: MIT
#include "EnterClicksButton.h"

#include <QKeyEvent>
#include <QPushButton>

namespace app {

EnterClicksButton::EnterClicksButton(QPushButton* button) : QObject(button) { button->installEventFilter(this); }

bool EnterClicksButton::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
  // Enter with Ctrl, Alt or Shift means something else to someone.
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  auto* button = static_cast<QPushButton*>(watched);
  // A held key repeats: one press is one click, never a burst of them.
  if (!key->isAutoRepeat() && button->isEnabled()) button->click();
  return true;
}

}  // namespace app
