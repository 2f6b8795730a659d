// SPDX-License-Identifier: MIT
#include "AppTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPlainTextEdit>
#include <QTest>

#include "MemoText.h"
#include "SinglePanelStatusBar.h"

namespace apptest {

// Runs the event loop by hand for the window tests, diverts error boxes into a list and builds the
// form around each test. The waiting helpers send deferred deletes themselves, since
// processEvents() alone can leave deleteLater() objects alive. waitFor() tests the condition
// before each round and once more at the deadline.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

void drainEvents() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

ErrorBoxRecorder::ErrorBoxRecorder() {
  // The presenter captures `this`, so the destructor must put the previous one back.
  previous_ = app::setErrorPresenter([this](const QString& title, const QString& text) {
    boxes.push_back({title, text});
    if (onBox) onBox(boxes.back());
  });
}

ErrorBoxRecorder::~ErrorBoxRecorder() { app::setErrorPresenter(std::move(previous_)); }

void FormTest::SetUp() {
  apartment = std::make_unique<automation::ApartmentScope>();
  eventErrors = std::make_unique<app::QueuedEventErrorBox>(qApp);
  form = std::make_unique<TForm1>();
  form->show();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
}

// Undoes SetUp() in reverse; events left by the form run while the error box handler and the
// apartment still exist.
void FormTest::TearDown() {
  form.reset();
  drainEvents();
  eventErrors.reset();
  apartment.reset();
}

QString FormTest::status() const { return form->StatusBar1->panelText(); }

QString FormTest::received() const { return app::memoText(*form->Memo2); }

}  // namespace apptest
