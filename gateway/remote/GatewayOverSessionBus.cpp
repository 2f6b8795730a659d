// SPDX-License-Identifier: MIT
#include "GatewayOverSessionBus.h"

#include "BusLocalServer.h"
#include "ClientBus.h"
#include "Sendsms_TLB.h"

namespace remote {

// Joins a bus connection to the registration of the gateway's class; the two convenience
// constructors only choose the ClientBus and delegate to the third.
GatewayOverSessionBus::GatewayOverSessionBus() : GatewayOverSessionBus(ClientBus::session(), BusOptions{}) {}

GatewayOverSessionBus::GatewayOverSessionBus(const QString& address, BusOptions options)
    : GatewayOverSessionBus(ClientBus::at(address), options) {}

// `bus_` copies the pointer before `bus` is moved into the server, which relies on `bus_` being
// declared ahead of `registration_`.
GatewayOverSessionBus::GatewayOverSessionBus(std::shared_ptr<ClientBus> bus, BusOptions options)
    : bus_(bus),
      registration_(automation::registerLocalServer(
          PelnaxGatewayIdentity.ClassID, std::make_shared<detail::BusLocalServer>(std::move(bus), options))) {}

GatewayOverSessionBus::~GatewayOverSessionBus() = default;

QString GatewayOverSessionBus::uniqueName() const { return bus_->uniqueName(); }

}  // namespace remote
