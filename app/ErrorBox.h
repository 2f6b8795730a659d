// SPDX-License-Identifier: MIT
// The application's one error box: errors escaping a command, and errors raised while a gateway
// event was handled, are shown in it; the window stays usable afterwards.
#pragma once

#include <QString>

#include <exception>
#include <functional>

#include "automation/EventErrorReporter.h"

class QObject;

namespace app {

// The title the box shows for an executable at `path`: the file name without its directory, cut
// at its first full stop, every character after the first in lower case.
QString applicationTitleFor(const QString& path);
// applicationTitleFor() of the running program.
QString applicationTitle();

// The box's text for an error message: a full stop is added when the message is not empty and
// its last character's code is greater than that of ".".
QString errorBoxText(const QString& message);

// The message a person sees for an error in flight.
QString errorMessage(std::exception_ptr error);

// Shows a prepared title and text. The default shows a modal box with the stop icon and one OK
// button, one at a time: what comes while it is open goes into the open box (the count and the
// newest text) and to standard error. Tests put in one that records the box instead.
using ErrorPresenter = std::function<void(const QString& title, const QString& text)>;
// Installs `presenter` (empty: the default box) and returns the one it replaces.
ErrorPresenter setErrorPresenter(ErrorPresenter presenter);

// Shows the box for `message` through the installed presenter.
void showErrorBox(const QString& message);
// Shows the box for an error in flight.
void showError(std::exception_ptr error);

// Runs a command; an error escaping it is shown in the box and goes no further.
template <class Command>
void runCommand(Command&& command) noexcept {
  try {
    command();
  } catch (...) {
    showError(std::current_exception());
  }
}

// While alive, errors raised inside gateway event handlers are queued on `context`'s event loop
// and shown in the box once the gateway's call has returned and no other call is waiting.
class QueuedEventErrorBox {
 public:
  explicit QueuedEventErrorBox(QObject* context);
  ~QueuedEventErrorBox();
  QueuedEventErrorBox(const QueuedEventErrorBox&) = delete;
  QueuedEventErrorBox& operator=(const QueuedEventErrorBox&) = delete;

 private:
  automation::EventErrorReporter previous_;
};

}  // namespace app
