// SPDX-License-Identifier: MIT
#include "ErrorBox.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include <utility>

namespace app {
namespace {

void showModalBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, QApplication::activeWindow());
  // Messages come from the gateway and from people: never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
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

QueuedEventErrorBox::QueuedEventErrorBox(QObject* context) {
  QPointer<QObject> target(context);
  previous_ = automation::setEventErrorReporter([target](std::exception_ptr error) {
    if (!target) return;
    // The gateway is still inside its call: show the box once control is back in the loop.
    QMetaObject::invokeMethod(
        target.data(), [error = std::move(error)]() mutable { showError(std::move(error)); },
        Qt::QueuedConnection);
  });
}

QueuedEventErrorBox::~QueuedEventErrorBox() { automation::setEventErrorReporter(std::move(previous_)); }

}  // namespace app
