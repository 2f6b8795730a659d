// SPDX-License-Identifier: MIT
#include "SdBusFloor.h"

#include <systemd/sd-bus.h>

namespace bench_support {

namespace {

constexpr const char* kPath = "/echo";
constexpr const char* kInterface = "org.telvra.Bench.Echo";

int echoSendSms(sd_bus_message* call, void*, sd_bus_error*) {
  const char* recipient = nullptr;
  const char* text = nullptr;
  const int r = sd_bus_message_read(call, "vv", "s", &recipient, "s", &text);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "v", "i", 1);
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SendSms", "vv", "v", echoSendSms, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

SdBusEchoServer::SdBusEchoServer(const std::string& address) : bus_(connectSdBus(address)) {
  if (!bus_) return;
  const char* unique = nullptr;
  if (sd_bus_add_object_vtable(bus_.get(), nullptr, kPath, kInterface, kEchoVtable, nullptr) < 0 ||
      sd_bus_get_unique_name(bus_.get(), &unique) < 0) {
    bus_.reset();
    return;
  }
  unique_ = unique;
  // From here on only the thread touches the connection.
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      const int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus_.get(), 100000);  // wakes to look at stop_
    }
  });
}

SdBusEchoServer::~SdBusEchoServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

SdBusEchoClient::SdBusEchoClient(const std::string& address) : bus_(connectSdBus(address)) {}

bool SdBusEchoClient::sendSms(const std::string& server, const char* recipient, const char* text) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_.get(), server.c_str(), kPath, kInterface, "SendSms", &error, &reply,
                             "vv", "s", recipient, "s", text);
  int id = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "v", "i", &id);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0 && id == 1;
}

}  // namespace bench_support
