// SPDX-License-Identifier: MIT
// The Pelnax gateway as this client sees it: its identity, its default interface, the event
// handler types, and TPelnax, the component that connects to it and dispatches its events.
#pragma once

#include <cstdint>
#include <functional>

#include "OleServer.h"
#include "automation/Interfaces.h"
#include "automation/OleVariant.h"

using automation::OleVariant;
using framework::TComponent;
using framework::TObject;
using framework::TVariantArray;

// The gateway's three identifiers. Any gateway standing in for Pelnax answers to these.
using TGatewayIdentity = framework::TServerData;
extern const TGatewayIdentity PelnaxGatewayIdentity;

// Dispatch numbers of the gateway's events.
namespace pelnax_events {
constexpr std::int32_t MessageReceived = 3;
constexpr std::int32_t Error = 4;
constexpr std::int32_t ServerStarted = 6;
constexpr std::int32_t ServerStopped = 7;
constexpr std::int32_t MessageSent = 8;
}  // namespace pelnax_events

// The gateway's default interface, called through its method table.
struct IPelnax : automation::IDispatch {
  static constexpr automation::Guid iid{0x5B1E2C70, 0x3D4A, 0x4F6B, {0x9A, 0x21, 0x7C, 0x55, 0x0E, 0x13, 0xB8, 0x42}};
  virtual automation::HRESULT StartServer() = 0;
  virtual automation::HRESULT StopServer() = 0;
  // `result` is cleared by the caller before the call.
  virtual automation::HRESULT SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) = 0;

 protected:
  ~IPelnax() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TPelnaxMessageReceived =
    std::function<void(TObject* Sender, OleVariant& senderPhoneNum, OleVariant& messagetext)>;
using TPelnaxError =
    std::function<void(TObject* Sender, std::int32_t errorCode, OleVariant& errorMessage, std::int32_t errorparam)>;
using TPelnaxMessageSent = std::function<void(TObject* Sender, OleVariant& messageId)>;

class TPelnax : public framework::TOleServer {
 public:
  using TOleServer::TOleServer;
  ~TPelnax() override;

  // Connects unless connected: finds or creates the gateway, subscribes to its events, and asks
  // it for IPelnax ("Interface not supported" when it has none; the subscription is undone then).
  // A refused or unanswered subscription fails the connection; the next operation tries again.
  void Connect() override;
  // Unsubscribes and releases the gateway; does not stop its service.
  void CloseConnection() override;
  // The connected gateway's interface, connecting first if needed.
  automation::ComPtr<IPelnax> DefaultInterface();

  void StartServer();
  void StopServer();
  OleVariant SendSms(OleVariant& recipient, OleVariant& messagetext);

  bool Connected() const { return static_cast<bool>(FIntf); }

  TPelnaxMessageReceived OnMessageReceived;
  TPelnaxError OnError;
  TNotifyEvent OnServerStarted;
  TNotifyEvent OnServerStopped;
  TPelnaxMessageSent OnMessageSent;

 protected:
  void InitServerData() override;
  void DispatchGatewayEvent(std::int32_t dispId, OleVariant* args, std::size_t count) override;

 private:
  // Hands an error event (arguments as DispatchGatewayEvent gets them) to OnError, which is set.
  void DispatchError(OleVariant* args, std::size_t count);

  automation::ComPtr<IPelnax> FIntf;
};
