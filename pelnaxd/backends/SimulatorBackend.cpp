// SPDX-License-Identifier: MIT
#include "SimulatorBackend.h"

#include <QMetaObject>

#include "GatewayService.h"

namespace pelnax {

// Plays an SMS network inside the process and tracks incoming messages by token. Outcomes pass
// through report(), which runs them inside the call or queues them on context_. A message enters
// offered_ through offer(); acknowledge() forgets it, while release() moves it to released_, from
// where offerPending() brings it back. A token is thus in at most one of the two maps.
SimulatorBackend::SimulatorBackend(Reporting reporting)
    : reporting_(reporting), context_(std::make_unique<QObject>()) {}

SimulatorBackend::~SimulatorBackend() = default;

void SimulatorBackend::report(std::function<void()> what) {
  if (reporting_ == Reporting::AtOnce) {
    what();
    return;
  }
  // One queued call per report keeps them in the order they were caused.
  QMetaObject::invokeMethod(context_.get(), std::move(what), Qt::QueuedConnection);
}

void SimulatorBackend::start() {
  running_ = true;
  report([this] {
    // A stop() in between abandons the start.
    if (running_ && listener()) listener()->backendReady();
  });
}

void SimulatorBackend::stop() { running_ = false; }

void SimulatorBackend::send(std::int32_t id, std::u16string recipient, std::u16string text) {
  report([this, id] {
    if (listener()) listener()->messageSent(id);
  });
  // Comes after the sent report, so the listener hears of the send before the echoed reply.
  if (recipient == kLoopbackNumber) deliver(std::move(recipient), std::move(text));
}

void SimulatorBackend::deliver(std::u16string sender, std::u16string text) {
  offer(IncomingSms{nextToken_++, std::move(sender), std::move(text)});
}

void SimulatorBackend::offer(IncomingSms sms) {
  if (offered_.size() + released_.size() >= kMaxKept && !released_.empty()) {
    qWarning(
        "pelnaxd: the simulator keeps at most %zu incoming messages; dropping the oldest "
        "one nobody has taken",
        kMaxKept);
    // Tokens only grow, so the first key is the oldest message: of 3, 7 and 9, token 3 goes.
    released_.erase(released_.begin());
  }
  // Stored before it is reported: with AtOnce the listener may acknowledge or release the token
  // inside messageReceived(), and must find it here.
  offered_.emplace(sms.token, sms);
  report([this, sms = std::move(sms)] {
    if (listener()) listener()->messageReceived(sms);
  });
}

void SimulatorBackend::raiseError(std::int32_t code, std::u16string text, std::int32_t param) {
  report([this, code, text = std::move(text), param] {
    if (errorSink_) errorSink_(code, text, param);
  });
}

void SimulatorBackend::acknowledge(std::uint64_t token) { offered_.erase(token); }

void SimulatorBackend::release(std::uint64_t token) {
  auto it = offered_.find(token);
  // A token that is unknown, already acknowledged or already released is ignored.
  if (it == offered_.end()) return;
  released_.insert(offered_.extract(it));
}

void SimulatorBackend::offerPending() {
  // Taken out first: with AtOnce, a release() made inside messageReceived() lands in the emptied
  // released_ and waits for the next call, leaving this loop undisturbed.
  auto waiting = std::move(released_);
  released_.clear();
  for (auto& [token, sms] : waiting) {
    offered_.emplace(token, sms);
    report([this, sms = std::move(sms)] {
      if (listener()) listener()->messageReceived(sms);
    });
  }
}

std::u16string SimulatorBackend::describeState() const {
  std::u16string state = running_ ? u"simulated SMS network: forwarding (messages never leave this computer)"
                                  : u"simulated SMS network: not forwarding (messages never leave this computer)";
  // Appended piece by piece: "text" + std::u16string(...) makes GCC 12 at -O3 warn of an
  // overlapping copy (-Wrestrict) inside the library's insert, which cannot happen.
  state += u"\nloopback number ";
  state += kLoopbackNumber;
  state += u" answers every message with the same text\n";
  const std::string waiting = std::to_string(released_.size());
  state.append(waiting.begin(), waiting.end());
  state += u" incoming message(s) waiting for a subscriber";
  return state;
}

}  // namespace pelnax
