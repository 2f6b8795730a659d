// SPDX-License-Identifier: MIT
#include "EventSignalListener.h"

#include "Contract.h"
#include "Protocol.h"

namespace testing_support {

namespace {
QString eventSignal() { return QString::fromLatin1(remote::sdbus::kEventSignal); }
}  // namespace

// The bus, gateway name and handler are kept because the destructor needs the same match and
// onEvent needs the handler.
EventSignalListener::EventSignalListener(QDBusConnection bus, const QString& gateway,
                                         std::function<void(const QDBusMessage&)> handler)
    : bus_(std::move(bus)), gateway_(gateway), handler_(std::move(handler)) {
  listening_ = bus_.connect(gateway_, remote::wire::objectPath(), remote::wire::gatewayInterface(), eventSignal(), this,
                            SLOT(onEvent(QDBusMessage)));
}

EventSignalListener::~EventSignalListener() {
  // Repeats the arguments given to connect, since Qt removes only a matching connection. Skipped
  // if connecting failed.
  if (listening_)
    bus_.disconnect(gateway_, remote::wire::objectPath(), remote::wire::gatewayInterface(), eventSignal(), this,
                    SLOT(onEvent(QDBusMessage)));
}

// The handler must not be empty: calling an empty std::function throws.
void EventSignalListener::onEvent(const QDBusMessage& signal) { handler_(signal); }

}  // namespace testing_support
