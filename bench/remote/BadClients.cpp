// SPDX-License-Identifier: MIT
// pelnax_bad_clients: clients that misbehave beside one that behaves, against a daemon of this
// build on a private bus. For each case the daemon's resident memory (at its peak and once the
// case is over) against its documented cap, the bus daemon's, and the well-behaved client's
// calls: their latencies, and how many were refused as busy.
//   pelnax_bad_clients [--daemon PATH] [CASE...]   (default: every case; --list names them)
//   (--daemon: another build of pelnaxd, such as an older one to compare with; --trace: both
//   daemons' resident memory every half second)
//
// The well-behaved client calls SendSms (to a number that is no loopback) one call at a time
// for as long as the bad clients run. Every client here is a bare sd-bus connection on a thread
// of its own; the answering ones take each event call with status 0, as a window does.
#include <QCoreApplication>
#include <QFile>

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "sdbus/Contract.h"
#include "sdbus/Handles.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sdbus = remote::sdbus;

constexpr const char* kName = sdbus::kBusName;
constexpr const char* kPath = sdbus::kObjectPath;
constexpr const char* kGateway = sdbus::kGatewayInterface;
constexpr const char* kSimulation = "org.telvra.Pelnax1.Simulation";
constexpr const char* kDaemon = "org.telvra.Pelnax1.Daemon";
// The cap the README promises for the daemon's resident memory with its default limits.
constexpr double kCapMiB = 128;
bool trace = false;

long rssKiB(long pid) {
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

sdbus::Bus connectTo(const std::string& address) {
  sdbus::Bus bus = sdbus::Bus::connect(address);
  bus.uniqueName();  // waits for the bus's Hello answer
  return bus;
}

sdbus::Message newCall(sd_bus* bus, const char* interface, const char* member) {
  sdbus::Message m;
  sdbus::check(sd_bus_message_new_method_call(bus, m.out(), kName, kPath, interface, member), "a call");
  return m;
}

// Calls and waits; whether the answer was no error (its name in `error` otherwise).
bool callAndWait(sd_bus* bus, const sdbus::Message& call, std::string* error = nullptr, std::uint64_t timeoutUs = 0) {
  sdbus::BusError e;
  sdbus::Message reply;
  const int r = sd_bus_call(bus, call.get(), timeoutUs, e.get(), reply.out());
  if (r < 0 && error) *error = e.get()->name ? e.get()->name : std::strerror(-r);
  return r >= 0;
}

void appendVariantText(sd_bus_message* m, const std::string& text) {
  sdbus::check(sd_bus_message_append(m, "v", "s", text.c_str()), "a variant");
}

sdbus::Message sendSms(sd_bus* bus, const std::string& to, const std::string& text) {
  sdbus::Message m = newCall(bus, kGateway, "SendSms");
  appendVariantText(m.get(), to);
  appendVariantText(m.get(), text);
  return m;
}

// Runs `bus` on this thread until `stop`, answering what its handlers answer.
void serve(std::vector<sdbus::Bus*> buses, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds(buses.size());
  while (!stop) {
    for (std::size_t i = 0; i < buses.size(); ++i) {
      while (sd_bus_process(buses[i]->get(), nullptr) > 0) {
      }
      fds[i] = pollfd{sd_bus_get_fd(buses[i]->get()), static_cast<short>(sd_bus_get_events(buses[i]->get())), 0};
    }
    ::poll(fds.data(), fds.size(), 20);
  }
}

int takeEvent(sd_bus_message* call, void* calls, sd_bus_error*) {
  ++*static_cast<std::atomic<long>*>(calls);
  return sd_bus_reply_method_return(call, "i", 0);
}
int ignoreEvent(sd_bus_message*, void* calls, sd_bus_error*) {
  ++*static_cast<std::atomic<long>*>(calls);
  return 1;
}

// Connections with `each` subscriptions apiece, served on a thread of their own.
class Subscribers {
 public:
  Subscribers(const std::string& address, int connections, int each, bool answer) {
    for (int c = 0; c < connections; ++c) {
      auto& bus = buses_.emplace_back(std::make_unique<sdbus::Bus>(connectTo(address)));
      sdbus::check(sd_bus_add_fallback(bus->get(), slots_.emplace_back().out(), "/", answer ? &takeEvent : &ignoreEvent,
                                       &calls_),
                   "a sink");
      for (int s = 0; s < each; ++s) {
        sdbus::Message advise = newCall(bus->get(), kGateway, "Advise");
        const std::string path = "/sink" + std::to_string(s);
        sdbus::check(sd_bus_message_append(advise.get(), "o", path.c_str()), "a path");
        std::string error;
        if (!callAndWait(bus->get(), advise, &error)) std::fprintf(stderr, "Advise failed: %s\n", error.c_str());
      }
    }
    std::vector<sdbus::Bus*> all;
    for (auto& b : buses_) all.push_back(b.get());
    thread_ = std::thread([this, all] { serve(all, stop_); });
  }
  ~Subscribers() {
    stop_ = true;
    thread_.join();
  }
  // Waits until no event call came for a second (at most a minute); the calls they got.
  long quiet() {
    long before = -1;
    for (int i = 0; i < 60 && calls_ != before; ++i) {
      before = calls_;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return calls_;
  }

 private:
  std::atomic<long> calls_{0};
  std::vector<std::unique_ptr<sdbus::Bus>> buses_;
  std::vector<sdbus::Slot> slots_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The well-behaved client: one SendSms at a time until stopped.
class GoodClient {
 public:
  explicit GoodClient(const std::string& address) : bus_(connectTo(address)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const sdbus::Message call = sendSms(bus_.get(), "+4930123456", "hello");
        const auto began = Clock::now();
        std::string error;
        const bool ok = callAndWait(bus_.get(), call, &error);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        latencies_.push_back(ms);
        if (!ok) (error == "org.telvra.Pelnax1.Error.Busy" ? busy_ : failed_)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~GoodClient() { stop(); }
  void report(double seconds) {
    std::vector<double> l = latencies_;
    std::sort(l.begin(), l.end());
    auto at = [&](double q) {
      return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(q * static_cast<double>(l.size())))];
    };
    std::printf(
        "  good client: %zu SendSms in %.1f s (%.0f/s), latency median %.2f ms, 99%% %.2f ms, max %.2f ms; "
        "%d busy, %d failed\n",
        l.size(), seconds, static_cast<double>(l.size()) / seconds, at(0.5), at(0.99), l.empty() ? 0 : l.back(), busy_,
        failed_);
  }

 private:
  sdbus::Bus bus_;
  std::vector<double> latencies_;
  int busy_ = 0, failed_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fires `count` calls made by `make` without waiting for each answer (at most `window` at a
// time), then waits for every answer; how many were refused as busy.
int fire(sd_bus* bus, int count, int window, const std::function<sdbus::Message()>& make) {
  struct State {
    int inFlight = 0, busy = 0;
  } state;
  auto onAnswer = [](sd_bus_message* m, void* data, sd_bus_error*) {
    auto* s = static_cast<State*>(data);
    --s->inFlight;
    if (sd_bus_message_is_method_error(m, "org.telvra.Pelnax1.Error.Busy")) ++s->busy;
    return 0;
  };
  for (int i = 0; i < count; ++i) {
    while (state.inFlight >= window) {
      if (sd_bus_process(bus, nullptr) == 0) sd_bus_wait(bus, 100000);
    }
    const sdbus::Message call = make();
    if (sd_bus_call_async(bus, nullptr, call.get(), onAnswer, &state, 120 * 1000 * 1000) >= 0) ++state.inFlight;
  }
  while (state.inFlight > 0)
    if (sd_bus_process(bus, nullptr) == 0) sd_bus_wait(bus, 100000);
  return state.busy;
}

// Sends `count` messages of `text` to `to`, waiting for each answer.
void sendEach(sd_bus* bus, int count, const std::string& to, const std::string& text) {
  for (int i = 0; i < count; ++i) callAndWait(bus, sendSms(bus, to, text));
}

sdbus::Message deliver(sd_bus* bus, const std::string& text) {
  sdbus::Message m = newCall(bus, kSimulation, "DeliverIncoming");
  sdbus::check(sd_bus_message_append(m.get(), "ss", "+15550100999", text.c_str()), "arguments");
  return m;
}

std::string repeated(const char* piece, std::size_t times) {
  std::string s;
  s.reserve(std::strlen(piece) * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Sends `count` Outbox calls and never reads its socket; the connection stays until the case
// ends.
void neverReads(const std::string& address, int count, std::vector<std::unique_ptr<sdbus::Bus>>& keep) {
  auto& bus = keep.emplace_back(std::make_unique<sdbus::Bus>(connectTo(address)));
  for (int i = 0; i < count; ++i) {
    sdbus::Message m = newCall(bus->get(), kDaemon, "Outbox");
    sdbus::check(sd_bus_message_append(m.get(), "uu", 1u, 0u), "arguments");
    // With a cookie asked for, the call expects its answer (without, sd-bus marks it as
    // expecting none, and the daemon sends nothing back).
    std::uint64_t cookie = 0;
    sd_bus_send(bus->get(), m.get(), &cookie);
  }
  // Written out in full; nothing is ever read.
  while (sd_bus_flush(bus->get()) == -EAGAIN) {
  }
}

struct Case {
  const char* name;
  const char* what;
  // Before the well-behaved client starts (on the control connection).
  std::function<void(sd_bus* control)> setup;
  // The bad clients, run to their end beside it.
  std::function<void(const std::string& address, sd_bus* control)> bad;
};

std::vector<Case> cases() {
  return {
      {"answering-16",
       "one connection with 16 subscriptions answering every event, 2,000 DeliverIncoming of 10,000 \"€\"",
       {},
       [](const std::string& address, sd_bus* control) {
         Subscribers subscribers(address, 1, 16, true);
         const std::string text = repeated("€", 10000);
         const int busy = fire(control, 2000, 2000, [&] { return deliver(control, text); });
         std::printf("  DeliverIncoming refused as busy: %d of 2000; event calls taken: %ld\n", busy,
                     subscribers.quiet());
       }},
      {"answering-100",
       "100 answering subscribers, 200 DeliverIncoming of 10,000 characters",
       {},
       [](const std::string& address, sd_bus* control) {
         Subscribers subscribers(address, 100, 1, true);
         const std::string text(10000, 'x');
         const int busy = fire(control, 200, 200, [&] { return deliver(control, text); });
         std::printf("  DeliverIncoming refused as busy: %d of 200; event calls taken: %ld\n", busy,
                     subscribers.quiet());
       }},
      {"silent-16",
       "16 subscriptions that never answer, 1,024 SendSms to the loopback number",
       {},
       [](const std::string& address, sd_bus* control) {
         Subscribers subscribers(address, 1, 16, false);
         const int busy = fire(control, 1024, 1024, [&] { return sendSms(control, "+15550100123", "loop"); });
         std::printf("  loopback SendSms refused as busy: %d of 1024\n", busy);
         std::this_thread::sleep_for(std::chrono::seconds(3));
       }},
      {"unread-outbox", "a client that never reads: 3,000 Outbox calls over 100 records of 10,000 characters",
       [](sd_bus* control) { sendEach(control, 100, "+4930999", std::string(10000, 'o')); },
       [](const std::string& address, sd_bus*) {
         std::vector<std::unique_ptr<sdbus::Bus>> keep;
         neverReads(address, 3000, keep);
         std::this_thread::sleep_for(std::chrono::seconds(4));
       }},
      {"unread-short", "a client that never reads: 3,000 Outbox calls over 100,000 short records",
       [](sd_bus* control) {
         fire(control, 100000, 200, [&] { return sendSms(control, "+4930999", "a short record"); });
       },
       [](const std::string& address, sd_bus*) {
         std::vector<std::unique_ptr<sdbus::Bus>> keep;
         neverReads(address, 3000, keep);
         std::this_thread::sleep_for(std::chrono::seconds(4));
       }},
      {"huge-calls",
       "a 127 MiB SendSms and a Properties.Get with a 127 MiB name, 3 of each",
       {},
       [](const std::string& address, sd_bus*) {
         sdbus::Bus bus = connectTo(address);
         const std::string huge((std::size_t{127} << 20), 'h');
         for (int i = 0; i < 3; ++i) {
           const auto began = Clock::now();
           std::string error;
           callAndWait(bus.get(), sendSms(bus.get(), "+4930", huge), &error, 120 * 1000 * 1000);
           sdbus::Message get;
           sdbus::check(sd_bus_message_new_method_call(bus.get(), get.out(), kName, kPath,
                                                       "org.freedesktop.DBus.Properties", "Get"),
                        "a call");
           sdbus::check(sd_bus_message_append(get.get(), "ss", kDaemon, huge.c_str()), "arguments");
           std::string getError;
           callAndWait(bus.get(), get, &getError, 120 * 1000 * 1000);
           std::printf("  round %d: %s, %s in %.0f ms\n", i + 1, error.c_str(), getError.c_str(),
                       std::chrono::duration<double, std::milli>(Clock::now() - began).count());
         }
       }},
      {"status-loop", "two clients calling Status in a loop over 100,000 records, for 5 s",
       [](sd_bus* control) {
         fire(control, 100000, 200, [&] { return sendSms(control, "+4930999", "a short record"); });
       },
       [](const std::string& address, sd_bus*) {
         std::atomic<bool> stop{false};
         std::atomic<long> calls{0};
         std::vector<std::thread> loops;
         for (int i = 0; i < 2; ++i)
           loops.emplace_back([&] {
             sdbus::Bus bus = connectTo(address);
             while (!stop) {
               callAndWait(bus.get(), newCall(bus.get(), kDaemon, "Status"));
               ++calls;
             }
           });
         std::this_thread::sleep_for(std::chrono::seconds(5));
         stop = true;
         for (auto& t : loops) t.join();
         std::printf("  Status calls: %.0f/s\n", static_cast<double>(calls) / 5.0);
       }},
  };
}

// The pid of the bus daemon itself.
long busDaemonPid(sd_bus* bus) {
  sdbus::BusError error;
  sdbus::Message reply;
  std::uint32_t pid = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", error.get(), reply.out(), "s", "org.freedesktop.DBus") >= 0)
    sd_bus_message_read_basic(reply.get(), 'u', &pid);
  return pid;
}

// The daemon's limits that refused or dropped something, from its Status answer.
void printHits(sd_bus* bus) {
  sdbus::Message reply;
  sdbus::BusError error;
  if (sd_bus_call_method(bus, kName, kPath, kDaemon, "Status", error.get(), reply.out(), "") < 0) return;
  sd_bus_message* m = reply.get();
  std::uint64_t heap = 0;
  if (sd_bus_message_skip(m, "biua(usou)") < 0 || sd_bus_message_read_basic(m, 't', &heap) <= 0 ||
      sd_bus_message_skip(m, "sssu") < 0 || sd_bus_message_enter_container(m, 'a', "(sttt)") <= 0)
    return;
  std::printf("  daemon heap in use: %.1f MiB\n", static_cast<double>(heap) / 1048576.0);
  const char* name = nullptr;
  std::uint64_t inUse = 0, limit = 0, hits = 0;
  while (sd_bus_message_read(m, "(sttt)", &name, &inUse, &limit, &hits) > 0)
    if (hits > 0 || std::strncmp(name, "call handling", 13) == 0)
      std::printf("  daemon: %s: %llu now, limit %llu, %llu times over it\n", name,
                  static_cast<unsigned long long>(inUse), static_cast<unsigned long long>(limit),
                  static_cast<unsigned long long>(hits));
}

// Starts `program` on `bus` and waits until it owns the gateway's name; its pid, or 0.
qint64 startDaemon(testing_support::PrivateBus& bus, const QString& program) {
  if (program.isEmpty()) return bus.startDaemon();
  if (!bus.startProcess(program, {})) return 0;
  for (int i = 0; i < 1000; ++i) {
    if (const qint64 pid = bus.daemonPid()) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

void run(const Case& c, const QString& program) {
  std::printf("== %s: %s\n", c.name, c.what);
  std::fflush(stdout);
  testing_support::PrivateBus bus;
  const qint64 pid = startDaemon(bus, program);
  if (pid == 0) {
    std::printf("  the daemon did not start\n");
    return;
  }
  const std::string address = bus.address().toStdString();
  if (trace) std::printf("  bus %s\n", address.c_str());
  std::fflush(stdout);
  sdbus::Bus control = connectTo(address);
  const long busPid = busDaemonPid(control.get());
  callAndWait(control.get(), newCall(control.get(), kGateway, "StartServer"));
  if (c.setup) c.setup(control.get());
  const long startKiB = rssKiB(pid), busStartKiB = rssKiB(busPid);
  std::atomic<bool> sampling{true};
  long peakKiB = startKiB, busPeakKiB = busStartKiB;
  std::thread sampler([&] {
    for (int n = 0; sampling; ++n) {
      const long now = rssKiB(pid), busNow = rssKiB(busPid);
      peakKiB = std::max(peakKiB, now);
      busPeakKiB = std::max(busPeakKiB, busNow);
      if (trace && n % 100 == 0)
        std::printf("    %.1f s: daemon %.1f MiB, bus daemon %.1f MiB\n", n * 0.005, mib(now), mib(busNow));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto began = Clock::now();
  {
    GoodClient good(address);
    c.bad(address, control.get());
    good.stop();
    good.report(std::chrono::duration<double>(Clock::now() - began).count());
  }
  // Once the burst is over the daemon gives its memory back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sampling = false;
  sampler.join();
  const long afterKiB = rssKiB(pid);
  printHits(control.get());
  std::printf("  daemon RSS: %.1f MiB before, peak %.1f MiB, %.1f MiB 1.5 s after (cap %.0f MiB)%s\n", mib(startKiB),
              mib(peakKiB), mib(afterKiB), kCapMiB, mib(peakKiB) > kCapMiB ? "  OVER THE CAP" : "");
  std::printf("  bus daemon RSS: %.1f MiB before, peak %.1f MiB, %.1f MiB after\n", mib(busStartKiB), mib(busPeakKiB),
              mib(rssKiB(busPid)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments().mid(1);
  QString program;
  trace = args.removeAll(QStringLiteral("--trace")) > 0;
  if (const qsizetype at = args.indexOf(QStringLiteral("--daemon")); at >= 0 && at + 1 < args.size()) {
    program = args.at(at + 1);
    args.remove(at, 2);
  }
  const std::vector<Case> all = cases();
  if (args.contains(QStringLiteral("--list"))) {
    for (const Case& c : all) std::printf("%s: %s\n", c.name, c.what);
    return 0;
  }
  for (const Case& c : all)
    if (args.isEmpty() || args.contains(QString::fromLatin1(c.name))) run(c, program);
  return 0;
}
