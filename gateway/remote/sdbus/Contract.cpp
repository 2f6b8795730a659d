// SPDX-License-Identifier: MIT
#include "Contract.h"

#include "automation/SystemMessages.h"

namespace remote::sdbus {

namespace {

// Translates automation statuses to D-Bus error names and back through one table, and makes the
// text a person reads for a failure. Both lookups scan the table from the top, and textSaysAll
// runs one after the other to learn whether a status survives the trip as a name alone.
struct ErrorKind {
  automation::HRESULT status;
  const char* name;
};

constexpr const char* kFailedName = "org.telvra.Pelnax1.Error.Failed";

constexpr ErrorKind kErrorKinds[] = {
    {automation::E_INVALIDARG, "org.telvra.Pelnax1.Error.InvalidArgument"},
    {automation::CONNECT_E_NOCONNECTION, "org.telvra.Pelnax1.Error.NoSubscription"},
    {automation::E_ACCESSDENIED, "org.telvra.Pelnax1.Error.AccessDenied"},
    {automation::E_NOTIMPL, "org.telvra.Pelnax1.Error.NotSupported"},
    {automation::E_OUTOFMEMORY, "org.telvra.Pelnax1.Error.OutOfMemory"},
    {automation::RPC_E_SERVER_UNAVAILABLE, "org.telvra.Pelnax1.Error.Unavailable"},
    {automation::DISP_E_EXCEPTION, "org.telvra.Pelnax1.Error.Exception"},
    {automation::E_FAIL, kFailedName},
};

QString qstringOf(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

}  // namespace

const char* errorNameFor(automation::HRESULT status) {
  for (const auto& kind : kErrorKinds)
    if (kind.status == status) return kind.name;
  return kFailedName;
}

std::optional<automation::HRESULT> statusForErrorName(std::string_view name) {
  for (const auto& kind : kErrorKinds)
    if (name == kind.name) return kind.status;
  return std::nullopt;
}

QString failureText(const wire::Failure& failure) {
  if (failure.info) {
    QString text = qstringOf(failure.info->description).trimmed();
    if (!text.isEmpty()) return text;
  }
  if (const auto statusText = automation::systemMessageText(failure.status))
    return QString::fromUtf8(*statusText).trimmed();
  // Eight hex digits padded with zeros; the unsigned cast keeps a negative status from printing a
  // minus sign, so -1 gives 0xffffffff.
  return QStringLiteral("Automation status 0x%1")
      .arg(static_cast<std::uint32_t>(failure.status), 8, 16, QLatin1Char('0'));
}

bool textSaysAll(const wire::Failure& failure, const QString& text) {
  if (!failure.info) return false;
  const automation::ErrorInfo& info = *failure.info;
  // An unlisted status is named Failed, which reads back as E_FAIL and so differs from it: the
  // long form then has to carry the status. A description with outer spaces also differs from its
  // trimmed text.
  return statusForErrorName(errorNameFor(failure.status)) == failure.status && info.source == kGatewayErrorSource &&
         info.helpFile.empty() && info.helpContext == 0 && qstringOf(info.description) == text;
}

}  // namespace remote::sdbus
