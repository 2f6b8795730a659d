// SPDX-License-Identifier: MIT
#include "Protocol.h"

#include <limits>
#include <utility>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QMetaType>
#include <QTimer>

#include "automation/OutgoingCalls.h"

#include "PelnaxBusXml.h"
#include "automation/SystemMessages.h"
#include "automation/Text.h"

namespace remote::wire {

using automation::ErrorInfo;
using automation::OleVariant;
using automation::VarType;

namespace {

// Bytes on the wire that stand for the two kinds D-Bus has no type for.
constexpr uchar kEmptyMarker = 0;
constexpr uchar kNullMarker = 1;

// One <interface> element of an introspection document.
QString interfaceElement(const QString& xml, const QString& name) {
  const QString open = QStringLiteral("<interface name=\"%1\">").arg(name);
  const qsizetype start = xml.indexOf(open);
  if (start < 0) return {};
  const QString close = QStringLiteral("</interface>");
  const qsizetype end = xml.indexOf(close, start);
  if (end < 0) return {};
  return xml.mid(start, end + close.size() - start) + QLatin1Char('\n');
}

QString busXml() { return QString::fromUtf8(kPelnaxBusXml); }

}  // namespace

QString busName() { return QStringLiteral("org.telvra.Pelnax"); }
QString objectPath() { return QStringLiteral("/org/telvra/Pelnax"); }
QString gatewayInterface() { return QStringLiteral("org.telvra.Pelnax1"); }
QString sinkInterface() { return QStringLiteral("org.telvra.Pelnax1.EventSink"); }
QString errorNameFor(automation::HRESULT status) {
  return QString::fromLatin1(sdbus::errorNameFor(status));
}

std::optional<automation::HRESULT> statusForErrorName(const QString& name) {
  return sdbus::statusForErrorName(name.toStdString());
}

std::u16string_view gatewayErrorSource() { return sdbus::kGatewayErrorSource; }
QString abandonedErrorName() { return QStringLiteral("org.telvra.Pelnax1.Error.Abandoned"); }

QString gatewayIntrospection() { return interfaceElement(busXml(), gatewayInterface()); }
QString sinkIntrospection() { return interfaceElement(busXml(), sinkInterface()); }

bool isIntrospect(const QDBusMessage& call) {
  return call.member() == QLatin1String("Introspect") &&
         (call.interface().isEmpty() ||
          call.interface() == QLatin1String("org.freedesktop.DBus.Introspectable"));
}

QString introspectionDocument(const QString& interfaces) {
  return QStringLiteral(
             "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
             "<node>\n"
             "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
             "    <method name=\"Introspect\">\n"
             "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
             "    </method>\n"
             "  </interface>\n"
             "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
             "    <method name=\"Ping\"/>\n"
             "    <method name=\"GetMachineId\">\n"
             "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
             "    </method>\n"
             "  </interface>\n") +
         interfaces + QStringLiteral("</node>\n");
}

QString toQString(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::u16string toU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                        static_cast<std::size_t>(text.size()));
}

bool busCarries(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

bool busCarries(const std::vector<OleVariant>& values) {
  for (const auto& v : values)
    if (const auto* text = v.textIf(); text && !busCarries(*text)) return false;
  return true;
}

QVariant toWire(const OleVariant& value) {
  switch (value.type()) {
    case VarType::Empty: return QVariant::fromValue(kEmptyMarker);
    case VarType::Null: return QVariant::fromValue(kNullMarker);
    case VarType::Bool: return QVariant(*value.boolIf());
    case VarType::Int32: return QVariant(static_cast<int>(*value.int32If()));
    case VarType::Double: return QVariant(*value.doubleIf());
    case VarType::Text: return QVariant(toQString(*value.textIf()));
  }
  return QVariant::fromValue(kEmptyMarker);
}

std::optional<OleVariant> fromWire(const QVariant& content) {
  switch (content.metaType().id()) {
    case QMetaType::UChar: {
      const uchar marker = content.value<uchar>();
      if (marker == kEmptyMarker) return OleVariant();
      if (marker == kNullMarker) return OleVariant::null();
      return std::nullopt;
    }
    case QMetaType::Bool: return OleVariant(content.toBool());
    case QMetaType::Int: return OleVariant(static_cast<std::int32_t>(content.toInt()));
    case QMetaType::Double: return OleVariant(content.toDouble());
    case QMetaType::QString: return OleVariant(toU16(content.toString()));
    default: return std::nullopt;
  }
}

std::optional<OleVariant> variantArgument(const QVariant& argument) {
  if (argument.metaType() != QMetaType::fromType<QDBusVariant>()) return std::nullopt;
  return fromWire(argument.value<QDBusVariant>().variant());
}

namespace {

template <class Integer>
OleVariant integerValue(Integer value) {
  if (std::in_range<std::int32_t>(value)) return OleVariant(static_cast<std::int32_t>(value));
  return OleVariant(static_cast<double>(value));
}

}  // namespace

OleVariant eventValue(const QVariant& content) {
  if (auto exact = fromWire(content)) return std::move(*exact);
  switch (content.metaType().id()) {
    case QMetaType::UChar: return integerValue(content.value<uchar>());
    case QMetaType::Short: return integerValue(content.value<short>());
    case QMetaType::UShort: return integerValue(content.value<ushort>());
    case QMetaType::UInt: return integerValue(content.value<uint>());
    case QMetaType::LongLong: return integerValue(content.value<qlonglong>());
    case QMetaType::ULongLong: return integerValue(content.value<qulonglong>());
    default: break;
  }
  if (content.metaType() == QMetaType::fromType<QDBusObjectPath>())
    return OleVariant(toU16(content.value<QDBusObjectPath>().path()));
  if (content.metaType() == QMetaType::fromType<QDBusSignature>())
    return OleVariant(toU16(content.value<QDBusSignature>().signature()));
  if (content.metaType() == QMetaType::fromType<QDBusVariant>()) {
    // Nesting is bounded by the bus (at most 64 levels of variants).
    return eventValue(content.value<QDBusVariant>().variant());
  }
  return OleVariant::null();
}

namespace {

// Reads an "av" argument, converting each element with `convert`; nothing when the argument is
// no "av" or an element does not convert.
template <typename Convert>
std::optional<std::vector<OleVariant>> variantArray(const QVariant& argument, Convert convert) {
  if (argument.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const QDBusArgument arg = argument.value<QDBusArgument>();
  if (arg.currentSignature() != QLatin1String("av")) return std::nullopt;
  std::vector<OleVariant> values;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant item;
    arg >> item;
    std::optional<OleVariant> value = convert(item.variant());
    if (!value) {
      arg.endArray();
      return std::nullopt;
    }
    values.push_back(std::move(*value));
  }
  arg.endArray();
  return values;
}

}  // namespace

std::optional<std::vector<OleVariant>> eventArguments(const QVariant& argument) {
  return variantArray(argument, [](const QVariant& v) { return std::optional(eventValue(v)); });
}

QVariant toWireList(const std::vector<OleVariant>& values) {
  QVariantList list;
  list.reserve(static_cast<qsizetype>(values.size()));
  for (const auto& v : values) list.push_back(toWire(v));
  return QVariant(list);
}

std::optional<std::vector<OleVariant>> listArgument(const QVariant& argument) {
  return variantArray(argument, [](const QVariant& v) { return fromWire(v); });
}

QDBusMessage failureReply(const QDBusMessage& call, const Failure& failure) {
  const ErrorInfo info = failure.info.value_or(ErrorInfo{});
  // The text is what D-Bus tools show: the description, or else the status text.
  const QString text = sdbus::failureText(failure);
  QDBusMessage reply = call.createErrorReply(errorNameFor(failure.status), text);
  if (sdbus::textSaysAll(failure, text)) return reply;
  reply << static_cast<int>(failure.status) << toQString(info.source)
        << toQString(info.description) << toQString(info.helpFile)
        << static_cast<uint>(info.helpContext);
  // The error information travels only when the gateway gave some.
  reply << failure.info.has_value();
  return reply;
}

std::optional<Failure> readFailure(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ErrorMessage) return std::nullopt;
  const std::optional<automation::HRESULT> named = statusForErrorName(reply.errorName());
  if (!named) return std::nullopt;
  const QVariantList args = reply.arguments();
  if (reply.signature() == QLatin1String("s")) {
    return Failure{*named, ErrorInfo{std::u16string(gatewayErrorSource()),
                                     toU16(args.at(0).toString()), u"", 0}};
  }
  if (reply.signature() != QLatin1String("sisssub")) return std::nullopt;
  Failure failure;
  failure.status = static_cast<automation::HRESULT>(args.at(1).toInt());
  if (args.at(6).toBool()) {
    failure.info = ErrorInfo{toU16(args.at(2).toString()), toU16(args.at(3).toString()),
                             toU16(args.at(4).toString()),
                             static_cast<std::uint32_t>(args.at(5).toUInt())};
  }
  return failure;
}

QDBusMessage callAndWait(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs) {
  // Not QDBusConnection::call with BlockWithGui: in Qt 6.4 an answer that arrives just as it
  // starts waiting can be missed, and it then waits for ever.
  QDBusPendingCall pending = bus.asyncCall(call, timeoutMs);
  QDBusPendingCallWatcher watcher(pending);
  if (!watcher.isFinished()) {
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // The bus reports a timeout itself; this only guards against never hearing from it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(timeoutMs > std::numeric_limits<int>::max() - 1000 ? std::numeric_limits<int>::max()
                                                                   : timeoutMs + 1000);
    if (!watcher.isFinished()) {
      // Input is delivered too: a window watching the wait refuses it, rather than receiving
      // it all once the wait is over.
      const automation::OutgoingCallScope waiting;
      loop.exec();
    }
    // The loop also ends when the application quits: that is no timeout.
    if (!watcher.isFinished() && guard.isActive())
      return call.createErrorReply(abandonedErrorName(),
                                   QStringLiteral("The application stopped waiting for the answer"));
  }
  if (!watcher.isFinished())
    return call.createErrorReply(QDBusError::NoReply,
                                 QStringLiteral("No answer within %1 ms").arg(timeoutMs));
  return watcher.reply();
}

QString timeoutText(const QString& member, std::chrono::milliseconds timeout) {
  const double seconds = static_cast<double>(timeout.count()) / 1000.0;
  const QString within = seconds == 1.0 ? QStringLiteral("1 second")
                                        : QStringLiteral("%1 seconds").arg(QString::number(seconds, 'g', 6));
  const QString what = member == QLatin1String("SendSms") ? QStringLiteral(" (the message may still be sent)")
                       : member == QLatin1String("StartServer") ? QStringLiteral(" (the service may still start)")
                       : member == QLatin1String("StopServer") ? QStringLiteral(" (the service may still stop)")
                                                                : QString();
  return QStringLiteral("The gateway did not answer within %1; it may still carry out the request%2, "
                        "so check before you try again")
      .arg(within, what);
}

QDBusMessage invalidArgsReply(const QDBusMessage& call, const QString& expectedSignature) {
  return call.createErrorReply(
      QDBusError::InvalidArgs,
      QStringLiteral("%1.%2 takes arguments of type \"%3\", not \"%4\"")
          .arg(call.interface(), call.member(), expectedSignature, call.signature()));
}

}  // namespace remote::wire
