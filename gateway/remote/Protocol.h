// SPDX-License-Identifier: MIT
// The Pelnax gateway's contract on the session bus in Qt's terms, for the gateway daemon and
// the runtime's proxies: names, introspection data and text conversions. How values and
// failures travel is the codec's alone (sdbus/Codec.h); the names come from sdbus/Contract.h.
// The interface itself is described in dbus/org.telvra.Pelnax1.xml.
#pragma once

#include <QString>

#include <chrono>
#include <string>
#include <string_view>

#include "sdbus/Contract.h"

namespace remote::wire {

// The gateway's well-known bus name.
QString busName();
// The gateway object's path.
QString objectPath();
// The gateway's operations and subscription.
QString gatewayInterface();
// The event sink that subscribers export.
QString sinkInterface();

// The longest sink path a gateway takes in Advise.
inline constexpr qsizetype kMaxSinkPathLength = 1024;

// The sink's <interface> element of dbus/org.telvra.Pelnax1.xml, for its introspection.
QString sinkIntrospection();
// The full introspection document of an object offering `interfaces` (<interface> elements)
// besides the standard Introspectable and Peer interfaces.
QString introspectionDocument(const QString& interfaces);

QString toQString(std::u16string_view text);
std::u16string toU16(const QString& text);

// What a person is told when operation `member` got no answer within `timeout`: that it may
// still be carried out.
QString timeoutText(const QString& member, std::chrono::milliseconds timeout);

}  // namespace remote::wire
