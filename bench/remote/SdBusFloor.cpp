// SPDX-License-Identifier: MIT
#include "SdBusFloor.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <cstdint>

namespace bench_support {

namespace {

// Runs the two ends of a bus round trip, plus idle subscribers that share its path, interface and
// match rule. A call goes from sendSms to echoSendSms, which answers 1 and, when announcing, emits
// Event for onEvent to count. follow must come before sendSmsAndAwaitEvent, or nothing is counted
// and the wait fails.
constexpr const char* kPath = "/echo";
constexpr const char* kInterface = "org.telvra.Bench.Echo";

// A negative return makes sd-bus answer the caller with an error. The reply is sent before the
// signal, so the caller gets its answer first.
int echoSendSms(sd_bus_message* call, void* announce, sd_bus_error*) {
  const char* recipient = nullptr;
  const char* text = nullptr;
  // Both strings point into the message and are not freed here; a variant holding anything but a
  // string fails the read.
  int r = sd_bus_message_read(call, "vv", "s", &recipient, "s", &text);
  if (r < 0) return r;
  r = sd_bus_reply_method_return(call, "v", "i", 1);
  if (r < 0 || !*static_cast<const bool*>(announce)) return r;
  return sd_bus_emit_signal(sd_bus_message_get_bus(call), kPath, kInterface, "Event", "i", 1);
}

// The match rule for `server`'s Event signal.
std::string eventRule(const std::string& server) {
  return "type='signal',sender='" + server + "',path='" + kPath + "',interface='" + kInterface + "',member='Event'";
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SendSms", "vv", "v", echoSendSms, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

SdBusEchoServer::SdBusEchoServer(const std::string& address, bool announce)
    : announce_(announce), connection_(connectSdBus(address)) {
  // Registered before serve(), so the first call already finds its handler; &announce_ comes back
  // as the handler's second argument.
  if (!connection_.bus() ||
      sd_bus_add_object_vtable(connection_.bus(), nullptr, kPath, kInterface, kEchoVtable, &announce_) < 0)
    return;
  ok_ = true;
  connection_.serve();
}

SdBusEchoClient::SdBusEchoClient(const std::string& address) : bus_(connectSdBus(address)) {}

bool SdBusEchoClient::sendSms(const std::string& server, const char* recipient, const char* text) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_.get(), server.c_str(), kPath, kInterface, "SendSms", &error, &reply, "vv", "s",
                             recipient, "s", text);
  int id = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "v", "i", &id);
  // Reached on failure too, where reply may still be null, which unref accepts.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0 && id == 1;
}

// The null slot ties the match to the connection's lifetime. The callback keeps `this`, so the
// client must not move afterwards.
bool SdBusEchoClient::follow(const std::string& server) {
  return bus_ && sd_bus_add_match(bus_.get(), nullptr, eventRule(server).c_str(), onEvent, this) >= 0;
}

int SdBusEchoClient::onEvent(sd_bus_message*, void* self, sd_bus_error*) {
  ++static_cast<SdBusEchoClient*>(self)->events_;
  return 0;
}

bool SdBusEchoClient::sendSmsAndAwaitEvent(const std::string& server, const char* recipient, const char* text) {
  // Taken before the call: with 4 events counted, the loop waits for the fifth.
  const std::uint64_t target = events_ + 1;
  if (!sendSms(server, recipient, text)) return false;
  while (events_ < target) {
    const int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return false;
    // Zero from process means nothing is pending; the 5 s limit applies to each wait, and a
    // timeout returns 0.
    if (r == 0 && sd_bus_wait(bus_.get(), 5'000'000) <= 0) return false;
  }
  return true;
}

SdBusIdleFollowers::SdBusIdleFollowers(const std::string& address, const std::string& server, int count) {
  const std::string rule = eventRule(server);
  for (int i = 0; i < count; ++i) {
    buses_.push_back(connectSdBus(address));
    // Synchronous: the rule is in place at the bus before the first event.
    if (!buses_.back() || sd_bus_add_match(buses_.back().get(), nullptr, rule.c_str(), nullptr, nullptr) < 0) return;
  }
  ok_ = true;
  thread_ = std::thread([this] {
    std::vector<pollfd> fds(buses_.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < buses_.size(); ++i) {
        // Drained before polling, since messages sd-bus has already buffered would not wake poll.
        while (sd_bus_process(buses_[i].get(), nullptr) > 0) {
        }
        fds[i] = {sd_bus_get_fd(buses_[i].get()), static_cast<short>(sd_bus_get_events(buses_[i].get())), 0};
      }
      ::poll(fds.data(), fds.size(), 100);  // wakes to look at stop_
    }
  });
}

SdBusIdleFollowers::~SdBusIdleFollowers() {
  stop_ = true;
  // No thread exists if the constructor returned early; joining first keeps buses_ alive while the
  // loop uses it.
  if (thread_.joinable()) thread_.join();
}

}  // namespace bench_support
