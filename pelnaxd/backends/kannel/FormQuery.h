// SPDX-License-Identifier: MIT
// Query strings as Kannel writes and reads them: every value fully percent-encoded on the way
// out (Kannel would take a bare "+" for a space and a bare "&" or "%" for syntax), and "+" read
// as a space on the way in (Kannel's %a, %p, ... escapes encode spaces so).
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace pelnax::kannel {

// Name and value pairs of a query, in order.
using QueryItems = std::vector<std::pair<QString, QString>>;

// "name=value&..." with each name and value UTF-8 and percent-encoded except A-Z a-z 0-9 - . _ ~
QByteArray encodeQuery(const QueryItems& items);

// `base` with `items` added to its query (replacing items of the same names it has).
QUrl withQuery(const QUrl& base, const QueryItems& items);

// The decoded bytes of each value of an encoded query. Empty when the query is malformed: a
// bad percent escape or a name given twice (which of the two would count is ambiguous).
std::optional<std::map<QString, QByteArray>> decodeQuery(const QByteArray& encoded);

// `url` as it may be shown: scheme, host, port and path only. The query of a sendsms URL holds
// the password, and user information may hold another.
QString withoutCredentials(const QUrl& url);

}  // namespace pelnax::kannel
