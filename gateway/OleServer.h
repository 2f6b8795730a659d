// SPDX-License-Identifier: MIT
// Base component for clients of an automation server, and the event sink the server calls back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Component.h"
#include "automation/ComPtr.h"
#include "automation/Guid.h"
#include "automation/Interfaces.h"
#include "automation/NoTypeInformation.h"
#include "automation/OleVariant.h"

namespace framework {

using automation::ComPtr;
using automation::Guid;
using automation::OleVariant;

// Event parameters as the client sees them: element 0 is the gateway's last argument. P[i] is
// the gateway's element n-1-i itself, not a copy of it: what a handler writes by reference is in
// the gateway's array once dispatch returns, as the copy back would leave it, and an event costs
// neither a copy nor an allocation whatever its arguments. (A handler that writes and then raises
// an error leaves its write in place: there is no copy to drop.)
class TVariantArray {
 public:
  // The client's view of the `size` arguments at `args`.
  TVariantArray(OleVariant* args, std::size_t size) : args_(args), size_(size) {}
  TVariantArray(const TVariantArray&) = delete;
  TVariantArray& operator=(const TVariantArray&) = delete;

  std::size_t size() const { return size_; }
  OleVariant& operator[](std::size_t i) { return args_[size_ - 1 - i]; }
  const OleVariant& operator[](std::size_t i) const { return args_[size_ - 1 - i]; }

 private:
  OleVariant* args_;
  std::size_t size_;
};

enum class TConnectKind { ckRunningInstance, ckNewInstance, ckRunningOrNew, ckRemote, ckAttachToInterface };

// Identity of the server a client talks to.
struct TServerData {
  Guid ClassID;   // the server's class
  Guid IntfIID;   // its default interface
  Guid EventIID;  // its outgoing event interface
};

// An event arrived with fewer arguments than its handler needs; nothing was dispatched.
class EEventArgumentCount : public std::exception {
 public:
  const char* what() const noexcept override { return "too few event arguments"; }
};

class TOleServer;

// The sink a server calls back. One per client; lives while the server holds it, and stops
// dispatching once its client is gone.
class TServerEventDispatch final : public automation::NoTypeInformation<automation::IDispatch> {
 public:
  explicit TServerEventDispatch(TOleServer* client) : client_(client) {}
  TServerEventDispatch(const TServerEventDispatch&) = delete;
  TServerEventDispatch& operator=(const TServerEventDispatch&) = delete;

  automation::HRESULT QueryInterface(const Guid& id, void** out) override;
  std::uint32_t AddRef() override;
  // Counts down; destroys the sink only when unbound and no reference remains.
  std::uint32_t Release() override;
  // Hands the event to the client (the arguments seen reversed as P; writes land in them).
  // Errors raised while handling never cross back: DISP_E_EXCEPTION, and the error goes to the
  // application's event error reporter; too few arguments answer DISP_E_BADPARAMCOUNT.
  automation::HRESULT Invoke(std::int32_t dispId, const Guid& id, std::uint32_t locale, std::uint16_t flags,
                             automation::DispParams* params, OleVariant* result, automation::ExcepInfo* excepInfo,
                             std::uint32_t* argErr) override;

  // Detaches from the client: later events are dropped and answered CONNECT_E_NOCONNECTION,
  // so that the server does not count them as taken.
  void Unbind() { client_ = nullptr; }
  bool Bound() const { return client_ != nullptr; }
  std::int32_t RefCount() const { return refCount_; }

 private:
  ~TServerEventDispatch() = default;
  TOleServer* client_;
  std::int32_t refCount_ = 1;
};

class TOleServer : public TComponent {
 public:
  explicit TOleServer(TComponent* owner);
  ~TOleServer() override;

  void AfterConstruction() override;

  virtual void Connect() = 0;
  virtual void CloseConnection() = 0;

  // Whether the client connects once its owner has been loaded. Reads false while ConnectKind
  // is ckAttachToInterface: such a client is handed its interface and never looks for a server.
  class TAutoConnect {
   public:
    explicit TAutoConnect(const TConnectKind& kind) : kind_(kind) {}
    TAutoConnect(const TAutoConnect&) = delete;
    TAutoConnect& operator=(const TAutoConnect&) = delete;
    // The setting as it reads.
    operator bool() const { return value_ && kind_ != TConnectKind::ckAttachToInterface; }
    // Sets it; with ckAttachToInterface it still reads false.
    TAutoConnect& operator=(bool value) {
      value_ = value;
      return *this;
    }

   private:
    const TConnectKind& kind_;
    bool value_ = false;
  };

  TAutoConnect AutoConnect{ConnectKind};
  TConnectKind ConnectKind = TConnectKind::ckRunningOrNew;
  std::u16string RemoteMachineName;

  // The client's own reference count, on which the sink counts too.
  std::int32_t RefCount() const { return refCount_; }
  // The sink the server calls back (for inspection; owned by the client).
  TServerEventDispatch& EventDispatch() const { return *eventDispatch_; }
  std::uint32_t EventsConnectionCookie() const { return eventsConnection_; }

 protected:
  friend class TServerEventDispatch;

  virtual void InitServerData() = 0;
  // Finds a running server or creates one (by ConnectKind); throws EOleSysError on failure.
  virtual ComPtr<automation::IUnknown> GetServer();
  // Dispatches event `dispId` whose `count` arguments are at `args` in the gateway's order (the
  // last argument first): a descendant sees them through a TVariantArray. The sink makes this
  // one call per event, so the arguments travel in registers and nothing is built on the way.
  virtual void DispatchGatewayEvent(std::int32_t dispId, OleVariant* args, std::size_t count) = 0;

  // Subscribes the sink to `server`'s events. A server without events (no connection point
  // for them) is no failure; a subscription the server refuses or does not answer in time
  // raises EOleException with its status.
  void ConnectEvents(automation::IUnknown* server);
  // Ends the subscription through `server`; silent on every failure.
  void DisconnectEvents(automation::IUnknown* server);

  void Loaded() override;

  // The server's identity, set up by InitServerData on first need however the client was made
  // (the construction helpers set it up at once).
  const TServerData& ServerData();

  const TServerData* FServerData = nullptr;

 private:
  std::int32_t refCount_ = 0;
  ComPtr<TServerEventDispatch> eventDispatch_;
  std::uint32_t eventsConnection_ = 0;
};

}  // namespace framework
