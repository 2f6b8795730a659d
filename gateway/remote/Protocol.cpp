// SPDX-License-Identifier: MIT
#include "Protocol.h"

#include "PelnaxBusXml.h"

namespace remote::wire {

namespace {

// One <interface> element of an introspection document.
QString interfaceElement(const QString& xml, const QString& name) {
  // The match is literal: the tag must be spelled with double quotes, one space and no further
  // attribute, or the element is not found and the result is empty.
  const QString open = QStringLiteral("<interface name=\"%1\">").arg(name);
  const qsizetype start = xml.indexOf(open);
  if (start < 0) return {};
  const QString close = QStringLiteral("</interface>");
  // Searching from `start` skips the closing tags of interfaces that come earlier in the document.
  const qsizetype end = xml.indexOf(close, start);
  if (end < 0) return {};
  // The closing tag is 12 characters, so with start 100 and end 400 this takes 312 characters,
  // closing tag included.
  return xml.mid(start, end + close.size() - start) + QLatin1Char('\n');
}

QString busXml() { return QString::fromUtf8(kPelnaxBusXml); }

}  // namespace

QString busName() { return QString::fromLatin1(sdbus::kBusName); }
QString objectPath() { return QString::fromLatin1(sdbus::kObjectPath); }
QString gatewayInterface() { return QString::fromLatin1(sdbus::kGatewayInterface); }
QString sinkInterface() { return QString::fromLatin1(sdbus::kSinkInterface); }

QString sinkIntrospection() { return interfaceElement(busXml(), sinkInterface()); }

// `interfaces` goes in as it is, without escaping, so it must already be well-formed XML; an empty
// string leaves just the two standard interfaces.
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
  // The length is passed along, so a U+0000 inside the text does not cut it short; the characters
  // are copied, and the view may end afterwards.
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::u16string toU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

QString timeoutText(const QString& member, std::chrono::milliseconds timeout) {
  const double seconds = static_cast<double>(timeout.count()) / 1000.0;
  // Exactly 1000 ms gives the singular; 1500 ms gives "1.5 seconds".
  const QString within =
      seconds == 1.0 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(QString::number(seconds, 'g', 6));
  // Each text brings its own leading space, so for other operations the empty string leaves no gap
  // before the comma.
  const QString what = member == QLatin1String("SendSms")       ? QStringLiteral(" (the message may still be sent)")
                       : member == QLatin1String("StartServer") ? QStringLiteral(" (the service may still start)")
                       : member == QLatin1String("StopServer")  ? QStringLiteral(" (the service may still stop)")
                                                                : QString();
  return QStringLiteral(
             "The gateway did not answer within %1; it may still carry out the request%2, "
             "so check before you try again")
      .arg(within, what);
}

}  // namespace remote::wire
