// SPDX-License-Identifier: MIT
#include "Sendsms_TLB.h"

#include <string>

#include "automation/ErrorInfo.h"
#include "automation/Errors.h"

using namespace automation;

const TGatewayIdentity PelnaxGatewayIdentity{
    // class identifier
    Guid{0x5B1E2C71, 0x3D4A, 0x4F6B, {0x9A, 0x21, 0x7C, 0x55, 0x0E, 0x13, 0xB8, 0x42}},
    // default interface (IPelnax)
    IPelnax::iid,
    // outgoing event interface
    Guid{0x5B1E2C72, 0x3D4A, 0x4F6B, {0x9A, 0x21, 0x7C, 0x55, 0x0E, 0x13, 0xB8, 0x42}},
};

namespace {

// This file's name without its directory, as assertion messages show it.
constexpr const char* sourceFileName() {
  const char* name = __FILE__;
  for (const char* p = __FILE__; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// Ensures an event brought the arguments its handler reads.
void requireArguments(const TVariantArray& params, std::size_t needed) {
  if (params.size() < needed) throw framework::EEventArgumentCount();
}

}  // namespace

TPelnax::~TPelnax() { CloseConnection(); }

void TPelnax::InitServerData() { FServerData = &PelnaxGatewayIdentity; }

void TPelnax::Connect() {
  if (FIntf) return;
  ComPtr<IUnknown> punk = GetServer();
  ConnectEvents(punk.get());
  ComPtr<IPelnax> intf = punk.query<IPelnax>();
  if (!intf) {
    // Leaving the sink subscribed would add one more delivery of every event per retry.
    DisconnectEvents(punk.get());
    throw EIntfCastError("Interface not supported");
  }
  FIntf = std::move(intf);
}

void TPelnax::CloseConnection() {
  if (!FIntf) return;
  DisconnectEvents(FIntf.get());
  FIntf.reset();
}

ComPtr<IPelnax> TPelnax::DefaultInterface() {
  if (!FIntf) Connect();
  // The message names the line of the check itself.
  if (const int checkLine = __LINE__; !FIntf) {
    throw EAssertionFailed(std::string("DefaultInterface is NULL. Component is not connected to Server. You must call "
                                       "'Connect' or 'ConnectTo' before this operation (") +
                           sourceFileName() + ", line " + std::to_string(checkLine) + ")");
  }
  return FIntf;
}

void TPelnax::StartServer() {
  ComPtr<IPelnax> intf = DefaultInterface();
  // A failure must never be described by what an earlier, unrelated one left pending.
  clearErrorInfo();
  checkObjectResult(intf->StartServer());
}

void TPelnax::StopServer() {
  ComPtr<IPelnax> intf = DefaultInterface();
  clearErrorInfo();
  checkObjectResult(intf->StopServer());
}

OleVariant TPelnax::SendSms(OleVariant& recipient, OleVariant& messagetext) {
  OleVariant result;
  result.clear();
  ComPtr<IPelnax> intf = DefaultInterface();
  clearErrorInfo();
  checkObjectResult(intf->SendSms(&recipient, &messagetext, &result));
  return result;
}

void TPelnax::DispatchGatewayEvent(std::int32_t dispId, OleVariant* args, std::size_t count) {
  using namespace pelnax_events;
  // The handlers see the arguments in reverse: P[i] is element count-1-i.
  TVariantArray params(args, count);
  // Tested one by one, the frequent events first: cheaper than a jump table for so few.
  if (dispId == MessageReceived) {
    if (OnMessageReceived) {
      requireArguments(params, 2);
      OnMessageReceived(this, params[1], params[0]);
    }
  } else if (dispId == MessageSent) {
    if (OnMessageSent) {
      requireArguments(params, 1);
      OnMessageSent(this, params[0]);
    }
  } else if (dispId == Error) {
    if (OnError) DispatchError(args, count);
  } else if (dispId == ServerStarted) {
    if (OnServerStarted) OnServerStarted(this);
  } else if (dispId == ServerStopped) {
    if (OnServerStopped) OnServerStopped(this);
  }
}

// Out of line: its two conversions need registers the other events' dispatch would otherwise
// have to save and restore on every event.
[[gnu::noinline]] void TPelnax::DispatchError(OleVariant* args, std::size_t count) {
  TVariantArray params(args, count);
  requireArguments(params, 3);
  const std::int32_t errorparam = params[0].toInt32();  // converted first
  const std::int32_t errorCode = params[2].toInt32();
  OnError(this, errorCode, params[1], errorparam);
}
