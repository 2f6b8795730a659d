// SPDX-License-Identifier: MIT
#include "SdBusEventFloor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench_support {

namespace {

constexpr const char* kPath = "/floor";
constexpr const char* kSinkPath = "/sink";
constexpr const char* kInterface = "org.telvra.Bench.Floor";
constexpr const char* kSinkInterface = "org.telvra.Bench.Floor.Sink";
constexpr const char* kSender = "+15550100123";
// As the gateway numbers an incoming message.
constexpr std::int32_t kMessageReceived = 3;
constexpr std::uint64_t kCallTimeoutUs = 30'000'000;

using Clock = std::chrono::steady_clock;

// The parties do as little as they can beside the bus daemon, whose floor this is: the receiver
// looks at the signature only, and strings go in without sd-bus checking their UTF-8 once more
// (the bus daemon checks every message it routes anyway).
bool carriesTexts(sd_bus_message* m) { return sd_bus_message_has_signature(m, "ss") > 0; }

// Appends `size` bytes at `text` as a string.
int appendString(sd_bus_message* m, const char* text, std::size_t size) {
  char* space = nullptr;
  const int r = sd_bus_message_append_string_space(m, size, &space);
  if (r >= 0) std::memcpy(space, text, size);
  return r;
}

// Appends (ss): the sender and `size` bytes at `text`.
int appendTexts(sd_bus_message* m, const char* sender, const char* text, std::size_t size) {
  const int r = sd_bus_message_append_basic(m, 's', sender);
  return r < 0 ? r : appendString(m, text, size);
}

// Closes its descriptor when it goes.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends (sh): the sender and a sealed memfd holding `text`.
int appendTextInMemfd(sd_bus_message* m, const char* sender, const std::string& text) {
  const OwnedFd memfd{::memfd_create("text", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (memfd.fd < 0) return -errno;
  if (::write(memfd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -EIO;
  if (::fcntl(memfd.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) return -errno;
  // sd-bus keeps a duplicate of the descriptor.
  return sd_bus_message_append(m, "sh", sender, memfd.fd);
}

// Appends (iav) as the gateway's event call has it: the event number, then sender and text.
int appendEvent(sd_bus_message* m, const char* sender, const char* text, std::size_t size) {
  int r = sd_bus_message_append_basic(m, 'i', &kMessageReceived);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (r >= 0) r = sd_bus_message_append(m, "v", "s", sender);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "s");
  if (r >= 0) r = appendString(m, text, size);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The receiver's end of the signal shapes.
int onText(sd_bus_message* m, void* arrivals, sd_bus_error*) {
  auto* a = static_cast<Arrivals*>(arrivals);
  if (carriesTexts(m))
    a->add();
  else
    a->fail();
  return 1;
}

// The receiver's end of the unicast signal, seen by the connection before any dispatch.
int onAddressedText(sd_bus_message* m, void* arrivals, sd_bus_error* error) {
  if (!sd_bus_message_is_signal(m, kInterface, "Text")) return 0;
  return onText(m, arrivals, error);
}

// The receiver's end of the text in a memfd: (sh), the text read from the descriptor.
int onTextInMemfd(sd_bus_message* m, void* arrivals, sd_bus_error*) {
  if (!sd_bus_message_is_signal(m, kInterface, "TextInMemfd")) return 0;
  auto* a = static_cast<Arrivals*>(arrivals);
  const char* sender = nullptr;
  int fd = -1;
  struct stat st {};
  bool read = sd_bus_message_read(m, "sh", &sender, &fd) >= 0 && ::fstat(fd, &st) == 0;
  if (read && st.st_size > 0) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    read = ::pread(fd, text.data(), text.size(), 0) == st.st_size;
  }
  if (read)
    a->add();
  else
    a->fail();
  return 1;
}

// The receiver's end of the call that expects no reply.
int onTextCall(sd_bus_message* m, void* arrivals, sd_bus_error* error) {
  if (!sd_bus_message_is_method_call(m, kInterface, "Text")) return 0;
  return onText(m, arrivals, error);
}

// The receiver as the gateway's subscriber: Invoke(i dispId, av args) -> i status.
int onInvoke(sd_bus_message* m, void* arrivals, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, kSinkInterface, "Invoke")) return 0;
  auto* a = static_cast<Arrivals*>(arrivals);
  std::int32_t dispId = 0;
  const bool read = sd_bus_message_has_signature(m, "iav") > 0 && sd_bus_message_read_basic(m, 'i', &dispId) > 0;
  if (!read || dispId != kMessageReceived) {
    a->fail();
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "not an incoming message");
  }
  const int r = sd_bus_reply_method_return(m, "i", 0);
  a->add();
  return r;
}

// The relay's answer to its subscriber's status; nothing to do but take it.
int onInvokeAnswer(sd_bus_message*, void*, sd_bus_error*) { return 1; }

// The relay, standing where the gateway daemon does: DeliverIncoming(ss) is answered, followed
// by the typed broadcast signal and the call to the one subscriber, each with the text.
int onDeliverIncoming(sd_bus_message* m, void* subscriber, sd_bus_error*) {
  const std::string& subscriberName = static_cast<const ServedConnection*>(subscriber)->uniqueName();
  if (!sd_bus_message_is_method_call(m, kInterface, "DeliverIncoming")) return 0;
  const char* sender = nullptr;
  const char* text = nullptr;
  int r = sd_bus_message_read(m, "ss", &sender, &text);
  if (r < 0) return r;
  const std::size_t size = std::strlen(text);
  sd_bus* bus = sd_bus_message_get_bus(m);
  if ((r = sd_bus_reply_method_return(m, nullptr)) < 0) return r;
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_signal(bus, &raw, kPath, kInterface, "MessageReceived");
  const SdBusMessagePtr signal(raw);
  if (r >= 0) r = appendTexts(raw, sender, text, size);
  if (r >= 0) r = sd_bus_send(bus, raw, nullptr);
  if (r < 0) return r;
  raw = nullptr;
  r = sd_bus_message_new_method_call(bus, &raw, subscriberName.c_str(), kSinkPath, kSinkInterface, "Invoke");
  const SdBusMessagePtr call(raw);
  if (r >= 0) r = appendEvent(raw, sender, text, size);
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, raw, onInvokeAnswer, nullptr, kCallTimeoutUs);
  return r < 0 ? r : 1;
}

// The emitter's end of DeliverIncoming: only an error reply matters.
int onDeliverReply(sd_bus_message* reply, void* floor, sd_bus_error*) {
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    static_cast<SdBusEventFloor*>(floor)->replyFailed(error ? error->name : nullptr);
  }
  return 1;
}

// Milliseconds until sd-bus wants attention on `bus`, at most `cap`.
int pollTimeout(sd_bus* bus, int cap) {
  std::uint64_t due = 0;
  if (sd_bus_get_timeout(bus, &due) <= 0 || due == UINT64_MAX) return cap;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (due <= nowUs) return 0;
  return static_cast<int>(std::min<std::uint64_t>((due - nowUs + 999) / 1000, static_cast<std::uint64_t>(cap)));
}

// Runs sd_bus_process() on `bus` until nothing is left to do; false when the connection failed.
bool processAll(sd_bus* bus) {
  int r;
  while ((r = sd_bus_process(bus, nullptr)) > 0) {
  }
  return r >= 0;
}

}  // namespace

void SdBusCloser::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

void SdBusMessageUnref::operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }

SdBusPtr connectSdBus(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  SdBusPtr bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
    return nullptr;
  return bus;
}

SdBusPtr connectPeer(int fd, bool server) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) {
    ::close(fd);
    return nullptr;
  }
  SdBusPtr bus(raw);
  if (sd_bus_set_fd(raw, fd, fd) < 0) {
    ::close(fd);
    return nullptr;
  }
  sd_id128_t id{};
  if (server && (sd_id128_randomize(&id) < 0 || sd_bus_set_server(raw, 1, id) < 0)) return nullptr;
  if (sd_bus_start(raw) < 0) return nullptr;
  return bus;
}

Arrivals::Arrivals() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Arrivals::~Arrivals() {
  if (fd_ >= 0) ::close(fd_);
}

void Arrivals::add() {
  // The count is published before the waiter is looked at; the waiter asks before it looks at
  // the count: one of the two sees the other, so no wake-up is lost.
  count_.fetch_add(1);
  if (waiting_.exchange(false)) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

void Arrivals::fail() {
  failed_.store(true);
  add();  // wakes the waiter, which then sees the failure
}

void Arrivals::drain() {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}

ServedConnection::ServedConnection(SdBusPtr bus)
    : bus_(std::move(bus)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (stopFd_ < 0) bus_.reset();
  const char* unique = nullptr;
  if (bus_ && sd_bus_is_bus_client(bus_.get()) > 0) {
    if (sd_bus_get_unique_name(bus_.get(), &unique) >= 0)
      unique_ = unique;
    else
      bus_.reset();
  }
}

ServedConnection::~ServedConnection() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0) ::close(stopFd_);
}

void ServedConnection::serve() {
  if (bus_) thread_ = std::thread([this] { run(); });
}

void ServedConnection::run() {
  sd_bus* bus = bus_.get();
  while (processAll(bus)) {
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, pollTimeout(bus, 1000)) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

SdBusEventFloor::SdBusEventFloor(const std::string& address, FloorShape shape, std::size_t bytes)
    : shape_(shape), text_(bytes, 'x') {
  if (shape_ == FloorShape::DirectSignal) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return;
    emitter_ = connectPeer(fds[0], false);
    receiver_ = std::make_unique<ServedConnection>(connectPeer(fds[1], true));
  } else {
    emitter_ = connectSdBus(address);
    receiver_ = std::make_unique<ServedConnection>(connectSdBus(address));
  }
  sd_bus* receiver = receiver_->bus();
  if (!emitter_ || !receiver || arrivals_.fd() < 0) return;
  const char* emitterName = "";
  if (shape_ != FloorShape::DirectSignal && sd_bus_get_unique_name(emitter_.get(), &emitterName) < 0) return;
  int r = 0;
  switch (shape_) {
    case FloorShape::DirectSignal:
      // The two ends finish their handshake once both are served; sd-bus queues what is sent
      // before that.
    case FloorShape::UnicastSignal:
      // Routed by its destination: no match rule in the bus daemon.
      r = sd_bus_add_filter(receiver, nullptr, onAddressedText, &arrivals_);
      break;
    case FloorShape::UnicastSignalWithMemfd:
      r = sd_bus_add_filter(receiver, nullptr, onTextInMemfd, &arrivals_);
      break;
    case FloorShape::BroadcastSignal: {
      // Routed by this rule; added synchronously, so it is in place before the first signal.
      const std::string rule =
          std::string("type='signal',sender='") + emitterName + "',interface='" + kInterface + "',member='Text'";
      r = sd_bus_add_match(receiver, nullptr, rule.c_str(), onText, &arrivals_);
      break;
    }
    case FloorShape::CallNoReply:
      r = sd_bus_add_object(receiver, nullptr, kPath, onTextCall, &arrivals_);
      break;
    case FloorShape::GatewayIncoming: {
      relay_ = std::make_unique<ServedConnection>(connectSdBus(address));
      if (!relay_->bus()) return;
      r = sd_bus_add_object(receiver, nullptr, kSinkPath, onInvoke, &arrivals_);
      // Like the gateway's client, the receiver follows the relay's numbered events, which this
      // shape never sends: the bus daemon still weighs the rule against every broadcast.
      if (r >= 0) {
        const std::string rule =
            "type='signal',sender='" + relay_->uniqueName() + "',interface='" + kInterface + "',member='Event'";
        r = sd_bus_add_match(receiver, nullptr, rule.c_str(), onText, &arrivals_);
      }
      if (r >= 0) r = sd_bus_add_object(relay_->bus(), nullptr, kPath, onDeliverIncoming, receiver_.get());
      if (r >= 0) relay_->serve();
      break;
    }
  }
  if (r < 0) return;
  receiver_->serve();
  ok_ = true;
}

SdBusEventFloor::~SdBusEventFloor() = default;

bool SdBusEventFloor::sendOne() {
  sd_bus* bus = emitter_.get();
  sd_bus_message* raw = nullptr;
  int r = 0;
  switch (shape_) {
    case FloorShape::UnicastSignal:
    case FloorShape::BroadcastSignal:
    case FloorShape::DirectSignal:
      r = sd_bus_message_new_signal(bus, &raw, kPath, kInterface, "Text");
      break;
    case FloorShape::UnicastSignalWithMemfd:
      r = sd_bus_message_new_signal(bus, &raw, kPath, kInterface, "TextInMemfd");
      break;
    case FloorShape::CallNoReply:
      r = sd_bus_message_new_method_call(bus, &raw, receiver_->uniqueName().c_str(), kPath, kInterface, "Text");
      break;
    case FloorShape::GatewayIncoming:
      r = sd_bus_message_new_method_call(bus, &raw, relay_->uniqueName().c_str(), kPath, kInterface, "DeliverIncoming");
      break;
  }
  const SdBusMessagePtr m(raw);
  if (r >= 0 && (shape_ == FloorShape::UnicastSignal || shape_ == FloorShape::UnicastSignalWithMemfd))
    r = sd_bus_message_set_destination(raw, receiver_->uniqueName().c_str());
  if (r >= 0 && shape_ == FloorShape::CallNoReply) r = sd_bus_message_set_expect_reply(raw, 0);
  if (r >= 0) {
    r = shape_ == FloorShape::UnicastSignalWithMemfd ? appendTextInMemfd(raw, kSender, text_)
                                                     : appendTexts(raw, kSender, text_.data(), text_.size());
  }
  if (r >= 0) {
    r = shape_ == FloorShape::GatewayIncoming
            ? sd_bus_call_async(bus, nullptr, raw, onDeliverReply, this, kCallTimeoutUs)
            : sd_bus_send(bus, raw, nullptr);
  }
  if (r < 0) error_ = std::string("sending failed: ") + std::strerror(-r);
  return r >= 0;
}

bool SdBusEventFloor::move(std::uint64_t count, std::uint64_t window, std::chrono::milliseconds timeout) {
  sd_bus* bus = emitter_.get();
  const std::uint64_t start = arrivals_.count();
  const auto deadline = Clock::now() + timeout;
  std::uint64_t sent = 0;
  for (;;) {
    const std::uint64_t arrived = arrivals_.count() - start;
    if (arrivals_.failed()) {
      error_ = "the receiving end was handed something it could not read";
      return false;
    }
    if (!replyError_.empty()) {
      error_ = "DeliverIncoming was answered with " + replyError_;
      return false;
    }
    if (arrived >= count) return true;
    for (; sent < count && sent - arrived < window; ++sent)
      if (!sendOne()) return false;
    // Writes what the socket did not take at once, and takes the relay's replies.
    if (!processAll(bus)) {
      error_ = "the emitter's connection failed";
      return false;
    }
    if (Clock::now() > deadline) {
      error_ = "only " + std::to_string(arrived) + " of " + std::to_string(count) + " arrived in time";
      return false;
    }
    arrivals_.wantWake();
    if (arrivals_.count() - start != arrived) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {arrivals_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, pollTimeout(bus, 100)) < 0 && errno != EINTR) {
      error_ = std::string("poll failed: ") + std::strerror(errno);
      return false;
    }
    if (fds[1].revents != 0) arrivals_.drain();
  }
}

}  // namespace bench_support
