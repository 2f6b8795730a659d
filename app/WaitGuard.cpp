// SPDX-License-Identifier: MIT
#include "WaitGuard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QWidget>
#include <QWindow>

namespace app {
namespace {

// What a person does with mouse, keyboard, touch, pen or drag and drop.
bool isInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
  }
}

}  // namespace

WaitGuard::WaitGuard(QWidget* window) : window_(window), watch_([this](bool waiting) { waitChanged(waiting); }) {}

WaitGuard::~WaitGuard() {
  if (!waiting_) return;
  if (qApp) qApp->removeEventFilter(this);
  QGuiApplication::restoreOverrideCursor();
}

void WaitGuard::waitChanged(bool waiting) {
  if (waiting == waiting_ || !qApp) return;
  waiting_ = waiting;
  if (waiting) {
    // Input and close requests are taken before any widget sees them; painting goes on.
    qApp->installEventFilter(this);
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    return;
  }
  qApp->removeEventFilter(this);
  QGuiApplication::restoreOverrideCursor();
  // A call outside any command (none in the window today) still ends in the close asked for.
  if (closePending_ && commands_ == 0)
    QMetaObject::invokeMethod(
        this, [this] { closeIfAsked(); }, Qt::QueuedConnection);
}

void WaitGuard::closeIfAsked() {
  if (!closePending_ || waiting_ || commands_ > 0 || !window_) return;
  closePending_ = false;
  window_->close();
}

bool WaitGuard::insideWindow(QObject* target) const {
  if (!window_ || !target) return false;
  if (target->isWidgetType()) return static_cast<QWidget*>(target)->window() == window_;
  if (target->isWindowType()) return target == window_->windowHandle();
  return false;
}

bool WaitGuard::eventFilter(QObject* watched, QEvent* event) {
  if (!waiting_) return false;
  if (event->type() == QEvent::Close && watched == window_) {
    closePending_ = true;
    event->ignore();
    return true;
  }
  return isInput(event->type()) && insideWindow(watched);
}

}  // namespace app
