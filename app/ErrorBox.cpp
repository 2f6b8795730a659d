// SPDX-License-Identifier: MIT
#include "ErrorBox.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include <cstdio>
#include <utility>

#include "automation/OutgoingCalls.h"

namespace app {
namespace {

// The box on screen, if any, with what it was opened for and the reports that came since.
struct OpenBox {
  QPointer<QMessageBox> box;
  QString text;
  int more = 0;
};

OpenBox& openBox() {
  static OpenBox open;
  return open;
}

void showModalBox(const QString& title, const QString& text) {
  OpenBox& open = openBox();
  if (open.box) {
    // A stream of failing events must not stack boxes (each one modal, on top of the last):
    // the open box counts the reports that came since and shows the newest; every one is also
    // written to standard error.
    ++open.more;
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(title), qUtf8Printable(text));
    open.box->setText(open.text + QStringLiteral("\n\n") +
                      (open.more == 1 ? QStringLiteral("1 more error came while this box was open:\n")
                                      : QStringLiteral("%1 more errors came while this box was open; the "
                                                       "newest:\n")
                                            .arg(open.more)) +
                      text);
    return;
  }
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, QApplication::activeWindow());
  // Messages come from the gateway and from people: never read as markup.
  box.setTextFormat(Qt::PlainText);
  open = OpenBox{&box, text, 0};
  box.exec();
  open = OpenBox{};
}

ErrorPresenter& presenter() {
  static ErrorPresenter installed = showModalBox;
  return installed;
}

}  // namespace

QString applicationTitleFor(const QString& path) {
  QString name = QFileInfo(path).fileName();
  const qsizetype stop = name.indexOf(u'.');
  if (stop >= 0) name.truncate(stop);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString applicationTitle() { return applicationTitleFor(QCoreApplication::applicationFilePath()); }

QString errorBoxText(const QString& message) {
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
  return message;
}

QString errorMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

ErrorPresenter setErrorPresenter(ErrorPresenter replacement) {
  if (!replacement) replacement = showModalBox;
  return std::exchange(presenter(), std::move(replacement));
}

void showErrorBox(const QString& message) {
  // A copy: the presenter may be replaced while its box is open.
  const ErrorPresenter present = presenter();
  present(applicationTitle(), errorBoxText(message));
}

void showError(std::exception_ptr error) {
  try {
    showErrorBox(errorMessage(std::move(error)));
  } catch (...) {
    // Showing the box failed too (no memory left); there is nowhere else to report it.
  }
}

namespace {

// Shows `error` from `target`'s event loop, but never inside a wait for a gateway call: a modal
// box there would let the person start another command in the middle of the waiting one.
void showWhenIdle(QPointer<QObject> target, std::exception_ptr error) {
  if (!target) return;
  QMetaObject::invokeMethod(
      target.data(),
      [target, error = std::move(error)]() mutable {
        if (automation::outgoingCallInProgress()) {
          automation::whenNoOutgoingCall([target, error] { showWhenIdle(target, error); });
          return;
        }
        showError(std::move(error));
      },
      Qt::QueuedConnection);
}

}  // namespace

QueuedEventErrorBox::QueuedEventErrorBox(QObject* context) {
  QPointer<QObject> target(context);
  // The gateway is still inside its call: show the box once control is back in the loop.
  previous_ =
      automation::setEventErrorReporter([target](std::exception_ptr error) { showWhenIdle(target, std::move(error)); });
}

QueuedEventErrorBox::~QueuedEventErrorBox() { automation::setEventErrorReporter(std::move(previous_)); }

}  // namespace app
