// SPDX-License-Identifier: MIT
// Makes the Pelnax gateway daemon on the session bus the provider of the gateway's class, so
// that TPelnax finds a running daemon or starts one by D-Bus activation, unchanged.
//
//   int main(int argc, char* argv[]) {
//     QApplication application(argc, argv);
//     automation::ApartmentScope apartment;
//     remote::GatewayOverSessionBus gateway;   // before the window, gone after it
//     TForm1 Form1; ...
//   }
#pragma once

#include <QString>

#include <chrono>
#include <memory>

#include "automation/ObjectRegistry.h"

namespace remote {

class ClientBus;

struct BusOptions {
  // How long one gateway operation may wait for its answer before failing with RPC_E_TIMEOUT.
  std::chrono::milliseconds callTimeout{std::chrono::seconds(25)};
  // How long starting the daemon by activation may take.
  std::chrono::milliseconds startTimeout{std::chrono::seconds(30)};
};

// While it lives, PelnaxGatewayIdentity.ClassID is served by the daemon that owns
// org.telvra.Pelnax on `bus`. Needs the Qt event loop of the thread that uses the gateway:
// event calls are taken from it, also while a gateway operation waits for its answer.
class GatewayOverSessionBus {
 public:
  // On the user's session bus. Without one, creating the gateway fails with
  // PELNAX_E_NOSESSIONBUS and its text.
  GatewayOverSessionBus();
  // On the bus at `address` (a private bus, in tests), connected on first use.
  explicit GatewayOverSessionBus(const QString& address, BusOptions options = {});
  // On `bus`, which may be shared with other users of the same thread and outlive this.
  explicit GatewayOverSessionBus(std::shared_ptr<ClientBus> bus, BusOptions options = {});
  ~GatewayOverSessionBus();
  GatewayOverSessionBus(const GatewayOverSessionBus&) = delete;
  GatewayOverSessionBus& operator=(const GatewayOverSessionBus&) = delete;

  // This process's unique name on the bus; empty until the gateway was first used.
  QString uniqueName() const;

 private:
  std::shared_ptr<ClientBus> bus_;
  automation::Registration registration_;
};

}  // namespace remote
