// SPDX-License-Identifier: MIT
// The Pelnax gateway's contract on the session bus, shared by the gateway daemon and the
// runtime's proxies: names, how automation values and failures travel, and argument checks.
// The interface itself is described in dbus/org.telvra.Pelnax1.xml.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/ErrorInfo.h"
#include "automation/HResult.h"
#include "automation/OleVariant.h"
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
// The gateway's failures, one D-Bus error name per kind (org.telvra.Pelnax1.Error.InvalidArgument,
// ...); a status of no kind of its own travels as ...Error.Failed.
QString errorNameFor(automation::HRESULT status);
// The status a name of ours stands for; nothing for other names.
std::optional<automation::HRESULT> statusForErrorName(const QString& name);
// The source of the error information the gateway gives (what a short failure reply implies).
std::u16string_view gatewayErrorSource();
// The local answer to a call this process stopped waiting for (it is quitting); never on the bus.
QString abandonedErrorName();

// The longest sink path a gateway takes in Advise.
inline constexpr qsizetype kMaxSinkPathLength = 1024;

// The <interface> elements of dbus/org.telvra.Pelnax1.xml, for introspection.
QString gatewayIntrospection();
// The sink's <interface> element alone.
QString sinkIntrospection();
// Whether `call` asks for introspection data.
bool isIntrospect(const QDBusMessage& call);
// The full introspection document of an object offering `interfaces` (<interface> elements)
// besides the standard Introspectable and Peer interfaces.
QString introspectionDocument(const QString& interfaces);

QString toQString(std::u16string_view text);
std::u16string toU16(const QString& text);

// Whether the bus carries `text` unchanged (no U+0000, no lone surrogate).
bool busCarries(std::u16string_view text);
// Whether every text in `values` can cross the bus.
bool busCarries(const std::vector<automation::OleVariant>& values);

// An automation value as the plain value inside a D-Bus variant.
QVariant toWire(const automation::OleVariant& value);
// The automation value in a D-Bus variant's content; nothing for any other D-Bus type.
std::optional<automation::OleVariant> fromWire(const QVariant& content);
// The value of a "v" argument as received; nothing when it is no variant of ours.
std::optional<automation::OleVariant> variantArgument(const QVariant& argument);

// An event argument as received: every automation kind as toWire sends it, and the values of
// other D-Bus types as the automation kind that holds them (integers of every width as an
// integer, or a double outside 32 bits; object paths and signatures as text; a variant as its
// content). A value no kind holds (arrays, structures, file descriptors) arrives as null, so
// that a handler reading it fails as a conversion and one that does not is not held up.
automation::OleVariant eventValue(const QVariant& content);
// The values of a received "av" event argument list; nothing when it is no "av".
std::optional<std::vector<automation::OleVariant>> eventArguments(const QVariant& argument);

// An argument list ("av").
QVariant toWireList(const std::vector<automation::OleVariant>& values);
// The values of a received "av" argument; nothing when malformed.
std::optional<std::vector<automation::OleVariant>> listArgument(const QVariant& argument);

// The error reply for `call` carrying `failure`. Its first argument is always the text for a
// person (the description, or else the status's text). When the name and that text say
// everything (the name's own status, the gateway's source, no help file) the text is all
// there is, which is what generic D-Bus tools show; otherwise the status and the whole error
// information follow it: (s text, i status, s source, s description, s helpFile,
// u helpContext, b hasErrorInfo).
QDBusMessage failureReply(const QDBusMessage& call, const Failure& failure);
// The failure in an error reply of ours (either form); nothing for any other message.
std::optional<Failure> readFailure(const QDBusMessage& reply);

// Sends `call` and waits for its answer while this thread's event loop runs (user input
// excluded), so that calls into this process are served meanwhile. Gives up after `timeoutMs`
// with an org.freedesktop.DBus.Error.NoReply error even if the bus never reports back.
QDBusMessage callAndWait(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs);

// What a person is told when operation `member` got no answer within `timeout`: that it may
// still be carried out.
QString timeoutText(const QString& member, std::chrono::milliseconds timeout);

// The error reply for a call whose arguments do not match `expectedSignature`.
QDBusMessage invalidArgsReply(const QDBusMessage& call, const QString& expectedSignature);

}  // namespace remote::wire
