// SPDX-License-Identifier: MIT
// Arbitrary event numbers and argument arrays of any kinds and lengths into the event sink, with
// every handler assigned. The sink must answer a status for all of them and never throw.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Sendsms_TLB.h"
#include "automation/EventErrorReporter.h"
#include "automation/HResult.h"

using namespace automation;

namespace {

// The input, with the texts this target needs.
class Reader : public FuzzInput {
 public:
  using FuzzInput::FuzzInput;
  std::u16string text() {
    std::u16string t(byte() % 24, u'\0');
    for (auto& c : t) c = value<char16_t>();
    return t;
  }
};

OleVariant anyVariant(Reader& in) {
  switch (in.byte() % 6) {
    case 0:
      return OleVariant();
    case 1:
      return OleVariant::null();
    case 2:
      return OleVariant(in.byte() % 2 == 0);
    case 3:
      return OleVariant(in.value<std::int32_t>());
    case 4:
      return OleVariant(in.value<double>());
    default:
      return OleVariant(in.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    setEventErrorReporter([](std::exception_ptr) {});
    return true;
  }();
  static_cast<void>(quiet);

  auto client = framework::TComponent::createUnowned<TPelnax>();
  std::size_t sink = 0;
  client->OnMessageReceived = [&](TObject*, OleVariant& from, OleVariant& text) {
    sink += (from + OleVariant(u" ") + text).toText().size();
  };
  client->OnError = [&](TObject*, std::int32_t code, OleVariant& message, std::int32_t param) {
    sink += static_cast<std::size_t>(code) + message.toText().size() + static_cast<std::size_t>(param);
  };
  client->OnServerStarted = [&](TObject*) { ++sink; };
  client->OnServerStopped = [&](TObject*) { ++sink; };
  client->OnMessageSent = [&](TObject*, OleVariant& id) { sink += static_cast<std::size_t>(id.toInt32()); };

  Reader in(data, size);
  while (!in.done()) {
    const std::int32_t dispId = static_cast<std::int8_t>(in.byte()) % 12;
    std::vector<OleVariant> args(in.byte() % 10);  // also past the inline capacity
    for (auto& arg : args) arg = anyVariant(in);
    const std::uint32_t named = in.byte() % 3;
    DispParams params{args.data(), nullptr, static_cast<std::uint32_t>(args.size()), named};
    const HRESULT hr =
        client->EventDispatch().Invoke(dispId, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    if (hr != S_OK && hr != DISP_E_EXCEPTION && hr != DISP_E_BADPARAMCOUNT) __builtin_trap();
  }
  return 0;
}
