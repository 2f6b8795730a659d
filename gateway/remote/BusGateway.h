// SPDX-License-Identifier: MIT
// The proxies for a gateway in another process: the peer (one daemon, by its unique bus name),
// the gateway and connection-point proxies over it, the exported event sinks, and the local
// server that finds or starts the daemon.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "GatewayOverSessionBus.h"
#include "Sendsms_TLB.h"
#include "automation/ComObject.h"
#include "automation/NoTypeInformation.h"
#include "automation/ObjectRegistry.h"

namespace remote::detail {

class Peer;

// The object under which this process's event sinks are exported: one path per subscription,
// /org/telvra/PelnaxClient/gatewayG/peerP/sinkS. It outlives the peers whose sinks it carried,
// so that event calls still on their way to a closed or destroyed client are acknowledged (and
// dropped) rather than refused, as they are in-process.
class SinkRouter final : public QDBusVirtualObject {
  Q_OBJECT

 public:
  explicit SinkRouter(QDBusConnection bus);
  ~SinkRouter() override;
  SinkRouter(const SinkRouter&) = delete;
  SinkRouter& operator=(const SinkRouter&) = delete;

  // A number for a new peer, unique under this router.
  std::uint32_t newPeerNumber() { return nextPeer_++; }
  // The path under which peer `number` exports its sinks.
  QString peerPath(std::uint32_t number) const;
  // Routes calls for peer `number` to `peer`, whose gateway is `gateway`; exports the tree on
  // first use. False when the bus refuses the object.
  bool attach(std::uint32_t number, std::weak_ptr<Peer> peer, const QString& gateway);
  // Peer `number` has gone: its gateway's event calls to it are acknowledged from now on.
  void retire(std::uint32_t number);

  QString introspect(const QString& path) const override;
  // Takes the gateway's event calls (and answers everything else with an error).
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  // Why a call to a sink of `gateway` is not an event call it takes; nothing when it is one.
  static std::optional<QDBusMessage> refusal(const QDBusMessage& message, const QString& gateway);

 private:
  void forget(const QString& gateway);

  QDBusConnection bus_;
  QString basePath_;
  bool exported_ = false;
  std::uint32_t nextPeer_ = 1;
  std::map<std::uint32_t, std::weak_ptr<Peer>> live_;
  // Peer number -> its gateway's unique name, for live and retired peers.
  std::map<std::uint32_t, QString> gatewayOf_;
  // A gateway that has left the bus sends nothing more: its retired peers are forgotten.
  QDBusServiceWatcher gatewaysGone_;
};

// One gateway daemon, spoken to by its unique name only: once that name is gone, the peer
// stays gone (a daemon started later is another peer).
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(QDBusConnection bus, QString uniqueName, BusOptions options,
       std::shared_ptr<SinkRouter> router);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Calls a gateway operation and waits for its answer (taking event calls meanwhile). On
  // success `answer` is the reply; failures become status codes and error information.
  automation::HRESULT call(const QString& member, const QVariantList& args, QDBusMessage* answer,
                           std::chrono::milliseconds timeout);
  automation::HRESULT call(const QString& member, const QVariantList& args, QDBusMessage* answer) {
    return call(member, args, answer, options_.callTimeout);
  }
  // Exports `sink` and subscribes it at the daemon.
  automation::HRESULT advise(automation::IUnknown* sink, std::uint32_t* cookie);
  // Ends a subscription made through this peer; the sink is released in any case.
  automation::HRESULT unadvise(std::uint32_t cookie);
  // Handles a call to this peer's sink `localId` (from SinkRouter).
  void deliver(const QDBusMessage& message, std::uint32_t localId);

  const QString& uniqueName() const { return uniqueName_; }

 private:
  automation::HRESULT failureOf(const QDBusMessage& reply, const QString& member,
                                std::chrono::milliseconds timeout);
  bool stillThere();
  bool ensureExported();
  QString sinkPath(std::uint32_t localId) const;

  QDBusConnection bus_;
  QString uniqueName_;
  BusOptions options_;
  bool gone_ = false;
  QDBusServiceWatcher watcher_;
  std::shared_ptr<SinkRouter> router_;
  std::uint32_t number_;
  QString basePath_;
  bool exported_ = false;
  std::uint32_t nextLocalId_ = 1;
  std::map<std::uint32_t, automation::ComPtr<automation::IDispatch>> sinks_;  // by local id
  std::map<std::uint32_t, std::uint32_t> cookies_;                            // cookie -> id
};

class GatewayProxy final
    : public automation::ComObject<GatewayProxy, automation::NoTypeInformation<IPelnax>,
                                   automation::IConnectionPointContainer> {
 public:
  explicit GatewayProxy(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}

  // Late-bound calls are not offered over the bus: clients use the method table.
  automation::HRESULT Invoke(std::int32_t dispId, const automation::Guid& id,
                             std::uint32_t locale, std::uint16_t flags,
                             automation::DispParams* params, OleVariant* result,
                             automation::ExcepInfo* excepInfo, std::uint32_t* argErr) override;
  automation::HRESULT StartServer() override;
  automation::HRESULT StopServer() override;
  automation::HRESULT SendSms(OleVariant* recipient, OleVariant* messagetext,
                              OleVariant* result) override;
  automation::HRESULT FindConnectionPoint(const automation::Guid& id,
                                          automation::IConnectionPoint** point) override;

  const std::shared_ptr<Peer>& peer() const { return peer_; }

 private:
  std::shared_ptr<Peer> peer_;
};

class ConnectionPointProxy final
    : public automation::ComObject<ConnectionPointProxy, automation::IConnectionPoint> {
 public:
  explicit ConnectionPointProxy(automation::ComPtr<GatewayProxy> container)
      : container_(std::move(container)) {}

  automation::HRESULT GetConnectionInterface(automation::Guid* id) override;
  automation::HRESULT GetConnectionPointContainer(
      automation::IConnectionPointContainer** container) override;
  automation::HRESULT Advise(automation::IUnknown* sink, std::uint32_t* cookie) override;
  automation::HRESULT Unadvise(std::uint32_t cookie) override;

 private:
  automation::ComPtr<GatewayProxy> container_;
};

// Finds the daemon by its well-known name, or starts it by D-Bus activation.
class BusLocalServer final : public automation::LocalServer {
 public:
  // `connect` is asked for the bus once, on first use: a window that never reaches the gateway
  // never connects, and start-up does not wait for the bus.
  BusLocalServer(std::function<QDBusConnection()> connect, BusOptions options)
      : connect_(std::move(connect)), options_(options) {}
  automation::HRESULT findRunning(automation::ComPtr<automation::IUnknown>& out) override;
  automation::HRESULT launch(automation::ComPtr<automation::IUnknown>& out) override;

 private:
  // The current owner of the well-known name, or empty.
  QString owner();
  automation::HRESULT proxyFor(const QString& uniqueName,
                               automation::ComPtr<automation::IUnknown>& out);

  QDBusConnection& bus();

  std::function<QDBusConnection()> connect_;
  std::optional<QDBusConnection> bus_;
  std::shared_ptr<SinkRouter> router_;
  BusOptions options_;
};

}  // namespace remote::detail
