// SPDX-License-Identifier: MIT
// A text's way into and out of a bus message through the codec (UTF-16 to UTF-8 and back), at
// the lengths and scripts an SMS takes and at the gateway's longest text. No bus: the messages
// belong to a connection that is never read.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Codec.h"

namespace {

namespace sdbus = remote::sdbus;

// A connection that makes messages; nothing is ever sent on it.
class MessageMaker {
 public:
  MessageMaker() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return;
    peer_ = fds[1];
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bus_ = sdbus::Bus::adopt(bus);
    if (sd_bus_set_fd(bus, fds[0], fds[0]) < 0 || sd_bus_start(bus) < 0) bus_ = sdbus::Bus();
  }
  // The other end goes first: the connection's flush on closing then ends at once.
  ~MessageMaker() {
    if (peer_ >= 0) close(peer_);
  }
  MessageMaker(const MessageMaker&) = delete;
  MessageMaker& operator=(const MessageMaker&) = delete;

  explicit operator bool() const { return static_cast<bool>(bus_); }
  sdbus::Message make() const {
    sdbus::Message m;
    sdbus::check(sd_bus_message_new_signal(bus_.get(), m.out(), "/bench", "org.example.Bench", "Text"),
                 "making a message");
    return m;
  }

 private:
  sdbus::Bus bus_;
  int peer_ = -1;
};

// range(0) code units of one script: 0 ASCII, 1 Latin with accents (two UTF-8 bytes in three
// characters), 2 CJK (three bytes), 3 emoji (surrogate pairs, four bytes).
std::u16string sample(std::int64_t script, std::int64_t units) {
  const std::u16string pattern = script == 0   ? u"Meet at 7, ok?"
                                 : script == 1 ? u"Gr\u00FC\u00DFe \u00E0 demain"
                                 : script == 2 ? u"\u660E\u5929\u89C1\u77ED\u4FE1"
                                               : u"\U0001F600\U0001F44D";
  std::u16string text;
  while (static_cast<std::int64_t>(text.size()) < units) text += pattern;
  text.resize(static_cast<std::size_t>(units));
  // Never a lone high surrogate at the end.
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.back() = u'x';
  return text;
}

void setBytes(benchmark::State& state, std::size_t units) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * units * sizeof(char16_t)));
}

void BM_AppendText(benchmark::State& state) {
  MessageMaker maker;
  if (!maker) return state.SkipWithError("no sd-bus connection for the messages");
  const std::u16string text = sample(state.range(1), state.range(0));
  for (auto _ : state) {
    sdbus::Message m = maker.make();
    sdbus::appendText(m.get(), text);
    benchmark::DoNotOptimize(m.get());
  }
  setBytes(state, text.size());
}

// Reads the text back from a sealed message, as a receiver does (readText; readQString when
// range(2) is 1).
void BM_ReadText(benchmark::State& state) {
  MessageMaker maker;
  if (!maker) return state.SkipWithError("no sd-bus connection for the messages");
  const std::u16string text = sample(state.range(1), state.range(0));
  sdbus::Message m = maker.make();
  sdbus::appendText(m.get(), text);
  if (sd_bus_message_seal(m.get(), 1, 0) < 0) return state.SkipWithError("the message could not be sealed");
  const bool asQString = state.range(2) == 1;
  for (auto _ : state) {
    sd_bus_message_rewind(m.get(), 1);
    if (asQString) {
      auto read = sdbus::readQString(m.get());
      benchmark::DoNotOptimize(read);
    } else {
      auto read = sdbus::readText(m.get());
      benchmark::DoNotOptimize(read);
    }
  }
  setBytes(state, text.size());
}

void shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t script = 0; script < 4; ++script)
    for (std::int64_t units : {16, 160, 10000}) b->Args({units, script});
}

void readShapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t script = 0; script < 4; ++script)
    for (std::int64_t units : {16, 160, 10000})
      for (std::int64_t asQString : {0, 1}) b->Args({units, script, asQString});
}

BENCHMARK(BM_AppendText)->Apply(shapes);
BENCHMARK(BM_ReadText)->Apply(readShapes);

}  // namespace

BENCHMARK_MAIN();
