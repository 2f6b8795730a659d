// SPDX-License-Identifier: MIT
#include "FormQuery.h"

#include <QStringList>
#include <QUrlQuery>
#include <algorithm>

namespace pelnax::kannel {

namespace {

// Builds and parses query strings, and strips URLs down to what may be shown. Going out, items are
// percent-encoded and appended after whatever the base URL's query keeps. Coming in, a query is
// split at its separators first and decoded piece by piece after, so an escaped "&" or "=" stays
// data.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-decodes one name or value, "+" as a space. Empty on a broken escape.
std::optional<QByteArray> decodeComponent(const QByteArray& part) {
  QByteArray plain;
  plain.reserve(part.size());
  for (qsizetype i = 0; i < part.size(); ++i) {
    const char c = part.at(i);
    if (c == '+') {
      plain.append(' ');
    } else if (c == '%') {
      // Both digits must be there: "%4" at the end has i + 2 equal to the size and is refused. The
      // digits are checked here because fromHex skips invalid characters instead of failing.
      if (i + 2 >= part.size() || !isHex(part.at(i + 1)) || !isHex(part.at(i + 2))) return std::nullopt;
      plain.append(QByteArray::fromHex(part.mid(i + 1, 2)));
      i += 2;
    } else {
      plain.append(c);
    }
  }
  return plain;
}

}  // namespace

QByteArray encodeQuery(const QueryItems& items) {
  QByteArray query;
  for (const auto& [name, value] : items) {
    if (!query.isEmpty()) query.append('&');
    query.append(QUrl::toPercentEncoding(name));
    query.append('=');
    query.append(QUrl::toPercentEncoding(value));
  }
  return query;
}

QUrl withQuery(const QUrl& base, const QueryItems& items) {
  // Items the base URL has already (e.g. smsc=...) stay, unless `items` sets them.
  QStringList kept;
  for (const auto& existing : QUrlQuery(base).queryItems(QUrl::FullyEncoded)) {
    const bool replaced = std::any_of(items.begin(), items.end(), [&](const auto& item) {
      // Both sides are compared encoded, so an item named "a b" replaces an existing "a%20b".
      return QString::fromLatin1(QUrl::toPercentEncoding(item.first)) == existing.first;
    });
    // A null value means the item had no "=", so "flag" and "flag=" each stay as written.
    if (!replaced) kept << (existing.second.isNull() ? existing.first : existing.first + u'=' + existing.second);
  }
  kept << QString::fromLatin1(encodeQuery(items));
  QUrl url = base;
  // Already fully encoded: strict mode keeps every escape as it is.
  url.setQuery(kept.join(u'&'), QUrl::StrictMode);
  return url;
}

std::optional<std::map<QString, QByteArray>> decodeQuery(const QByteArray& encoded) {
  std::map<QString, QByteArray> values;
  if (encoded.isEmpty()) return values;
  for (const QByteArray& pair : encoded.split('&')) {
    if (pair.isEmpty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" the value "b=c".
    const qsizetype equals = pair.indexOf('=');
    const QByteArray rawName = equals < 0 ? pair : pair.left(equals);
    const QByteArray rawValue = equals < 0 ? QByteArray() : pair.mid(equals + 1);
    const auto name = decodeComponent(rawName);
    const auto value = decodeComponent(rawValue);
    if (!name || !value) return std::nullopt;
    // Names are compared decoded, so "a=1&%61=2" counts as a duplicate.
    if (!values.emplace(QString::fromUtf8(*name), *value).second) return std::nullopt;
  }
  return values;
}

QString withoutCredentials(const QUrl& url) {
  return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

}  // namespace pelnax::kannel
