// SPDX-License-Identifier: MIT
#include "settings/SettingsFile.h"

#include "settings/CallbackToken.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringDecoder>
#include <QUrl>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>

namespace pelnax {

namespace {

// One setting as given: its name as the person wrote it ("[kannel] sendsms-url" or
// "--kannel-url") and its value.
struct Given {
  QString name;
  QString value;
};

// A value shown inside an error message: on one line, and not endless.
QString shown(const QString& value) {
  // Only the first 200 UTF-16 units are looked at, and each control character among them grows to
  // four characters: a line feed becomes \x0a. The result can therefore be longer than 200, but it
  // stays on one line.
  QString text;
  for (QChar c : value.left(200)) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      text += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    else
      text += c;
  }
  if (value.size() > 200) text += QStringLiteral("...");
  return QLatin1Char('"') + text + QLatin1Char('"');
}

// Quotes the value in the message, so a setting whose value is a secret must not be reported
// through here; checkPassword and checkAsWritten throw their own messages for that. As it never
// returns, the callers need no else after it.
[[noreturn]] void bad(const Given& setting, const QString& problem) {
  throw SettingsError(
      (setting.name + QLatin1Char(' ') + shown(setting.value) + QLatin1Char(' ') + problem).toStdString());
}

// For a setting that the chosen backend needs and nobody gave: there is no value to quote, so
// `why` says what it is needed for.
[[noreturn]] void missing(const QString& name, const QString& why) {
  throw SettingsError((name + QStringLiteral(" is missing: ") + why).toStdString());
}

// Covers the codes below 0x20 and 0x7f, so tabs and line breaks count. An empty value has none and
// passes: callers that need text must test for emptiness themselves.
bool hasControlCharacter(const QString& value) {
  return std::any_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The file's settings we know, as "section/key" (QSettings' spelling).
const QStringList& knownKeys() {
  // This list only decides which keys loadSettings warns about. A new setting needs an entry here
  // as well as its pick() call, or it would be used and reported as ignored at the same time. The
  // comparison is exact, including case.
  static const QStringList keys{
      QStringLiteral("gateway/backend"),
      QStringLiteral("modemmanager/modem"),
      QStringLiteral("modemmanager/bus"),
      QStringLiteral("modemmanager/delivery-reports"),
      QStringLiteral("kannel/sendsms-url"),
      QStringLiteral("kannel/username"),
      QStringLiteral("kannel/password"),
      QStringLiteral("kannel/callback-listen"),
      QStringLiteral("kannel/callback-url"),
      QStringLiteral("kannel/password-file"),
      QStringLiteral("kdeconnect/device"),
      QStringLiteral("gateway/validity"),
      QStringLiteral("gateway/report-deadline"),
      QStringLiteral("gateway/first-retry"),
      QStringLiteral("gateway/max-parts"),
      QStringLiteral("store/folder"),
      QStringLiteral("store/sync"),
      QStringLiteral("store/keep"),
      QStringLiteral("store/keep-messages"),
  };
  return keys;
}

// Turns "kannel/sendsms-url" into "[kannel] sendsms-url", the form a person finds in the file.
// Only the first slash splits, and a key without one is returned as it is.
QString fileName(const QString& key) {
  const auto slash = key.indexOf(QLatin1Char('/'));
  if (slash < 0) return key;
  return QLatin1Char('[') + key.left(slash) + QStringLiteral("] ") + key.mid(slash + 1);
}

// Reads pelnaxd.conf into plain strings. A value with commas comes back from QSettings as a
// list; `secretKeys` must not be taken apart like that (their spaces would be lost).
class FileValues {
 public:
  // The path is kept beside the QSettings object because written() reads the same file again as
  // raw text, past QSettings' own parsing.
  explicit FileValues(const QString& path) : path_(path), settings_(path, QSettings::IniFormat) {}

  QSettings::Status status() const { return settings_.status(); }
  QStringList keys() const { return settings_.allKeys(); }

  std::optional<Given> get(const QString& key) const {
    // An absent key gives nullopt, but a key with nothing after its "=" gives a Given with an
    // empty value. The checks rely on that difference: absent keeps the default, empty is judged
    // by each check.
    if (!settings_.contains(key)) return std::nullopt;
    const QVariant value = settings_.value(key);
    Given given{fileName(key), {}};
    if (value.metaType().id() == QMetaType::QStringList) {
      if (key == QLatin1String("kannel/password") || key == QLatin1String("kannel/username"))
        throw SettingsError((given.name + QStringLiteral(" holds a \",\": put the value in double "
                                                         "quotes"))
                                .toStdString());
      // Puts back together what QSettings split: unix:path=/run/bus,guid=ab12 arrives as two
      // strings and leaves as one again, so checkBusAddress sees the whole address.
      given.value = value.toStringList().join(QLatin1Char(','));
    } else {
      given.value = value.toString();
    }
    return given;
  }

  // The values of `key` ("section/key") as the file has them: after "=", without the blanks
  // around them, once for each line that sets it.
  QStringList written(const QString& key) const {
    // Reads the lines without knowing quotes, escapes or continuations, so that checkAsWritten has
    // something to hold against QSettings' reading. A file that cannot be opened gives an empty
    // list, the same as a key that is not set.
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList values;
    QString section;
    for (QString line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
      line = line.trimmed();
      if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']'))) {
        // "[ kannel ]" gives "kannel", and whatever follows the bracket is dropped. Before the
        // first header the section is empty, so a key up there becomes "/name" and matches no
        // "section/key".
        section = line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed();
        continue;
      }
      const qsizetype equals = line.indexOf(QLatin1Char('='));
      // The test for <= 0 skips lines without "=" (-1) and lines with no name before it (0). Only
      // comments that fill a whole line are skipped: a ";" inside a value must stay, since it is
      // one of the differences checkAsWritten looks for.
      if (equals <= 0 || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) continue;
      // The first "=" ends the name, so "password = a=b" yields "a=b".
      if (section + QLatin1Char('/') + line.left(equals).trimmed() == key) values << line.mid(equals + 1).trimmed();
    }
    return values;
  }

 private:
  QString path_;
  QSettings settings_;
};

// A value that must reach Kannel exactly as written: refused when the file's format would read
// it as something else (QSettings takes "\\" as an escape, an unquoted ";" as a comment, "\""
// as quoting, a leading "@" as a typed value, and does so without a word).
void checkAsWritten(const FileValues& file, const QString& key, const QString& remedy) {
  // Compares the raw line with what QSettings made of it. With "password = ab;cd" the line holds
  // ab;cd but QSettings stops at ab, so the setting is refused instead of a shortened password
  // being sent. A key the file does not set passes.
  const QStringList written = file.written(key);
  if (written.isEmpty()) return;
  const QString name = fileName(key);
  const std::optional<Given> read = file.get(key);
  // Set more than once, the last one counts.
  QString intended = written.last();
  // One outer pair of quotes is taken off because QSettings drops it too: "ab;cd" in quotes
  // becomes ab;cd on both sides and is accepted. The size test keeps a single quote character from
  // counting as both ends.
  if (intended.size() >= 2 && intended.startsWith(QLatin1Char('"')) && intended.endsWith(QLatin1Char('"')))
    intended = intended.mid(1, intended.size() - 2);
  // When the file has the line but QSettings knows no such key, `read` is empty and the setting is
  // refused as well.
  if (read && read->value == intended) return;
  // Only one reason is given, the first that fits in this order: a value with both a backslash and
  // a ";" is blamed on the backslash. The order affects the message, not whether the value is
  // refused.
  const QString why = intended.contains(QLatin1Char('\\'))
                          ? QStringLiteral("\"\\\" starts an escape sequence in pelnaxd.conf")
                      : intended.contains(QLatin1Char('"'))
                          ? QStringLiteral("a double quote inside it starts or ends a quoted part in pelnaxd.conf")
                      : intended.contains(QLatin1Char(';'))
                          ? QStringLiteral(
                                "\";\" starts a comment in pelnaxd.conf unless the value is in double "
                                "quotes")
                      : intended.startsWith(QLatin1Char('@'))
                          ? QStringLiteral("a value that starts with \"@\" is read as a typed value in pelnaxd.conf")
                          : QStringLiteral("pelnaxd.conf's format reads it as something else");
  // The value is never shown: it may be the password.
  throw SettingsError(
      (name + QStringLiteral(" would not be used as written: ") + why + QStringLiteral("; ") + remedy).toStdString());
}

// The command line's value when given, else the file's.
std::optional<Given> pick(const FileValues* file, const char* key, const std::optional<QString>& override,
                          const char* option) {
  // An override counts as given even when it is empty, and the file's value is then not fetched.
  // The name stored with the value is the option or the file's key, so an error points at the
  // place the person has to change. Settings without an option pass nullopt and "".
  if (override) return Given{QString::fromLatin1(option), *override};
  if (!file) return std::nullopt;
  return file->get(QString::fromLatin1(key));
}

BackendKind backendKind(const Given& given) {
  // The comparison is exact, so "Kannel" is refused. A new kind must be added to this list and to
  // the message below, or its name is never recognised.
  for (BackendKind kind :
       {BackendKind::Simulator, BackendKind::ModemManager, BackendKind::Kannel, BackendKind::KdeConnect})
    if (given.value == backendName(kind)) return kind;
  bad(given, QStringLiteral("is not one of simulator, modemmanager, kannel, kdeconnect"));
}

void checkModem(const Given& given) {
  // Empty is accepted and stored as empty, so an empty --modem undoes a modem named in the file.
  if (given.value.isEmpty()) return;
  static const QRegularExpression path(QStringLiteral("^/org/freedesktop/ModemManager1/Modem/[0-9]{1,9}$"));
  static const QRegularExpression identifier(QStringLiteral("^[A-Za-z0-9._:-]{1,64}$"));
  // The leading slash picks the form the value is held to, and so the error shown. No value could
  // fit both, as an identifier may not contain a slash.
  if (given.value.startsWith(QLatin1Char('/'))) {
    if (!path.match(given.value).hasMatch())
      bad(given, QStringLiteral("is not a modem's object path "
                                "(/org/freedesktop/ModemManager1/Modem/N)"));
    return;
  }
  if (!identifier.match(given.value).hasMatch())
    bad(given, QStringLiteral("is neither a modem's object path nor an equipment identifier "
                              "(such as its IMEI)"));
}

void checkBusAddress(const Given& given) {
  if (given.value.isEmpty()) return;
  // transport:key=value,key=value;transport:...
  static const QRegularExpression address(
      QStringLiteral("^[a-z][a-z0-9-]*:([A-Za-z0-9_-]+=[^,;=]*(,[A-Za-z0-9_-]+=[^,;=]*)*)?"
                     "(;[a-z][a-z0-9-]*:([A-Za-z0-9_-]+=[^,;=]*(,[A-Za-z0-9_-]+=[^,;=]*)*)?)*;?$"));
  // "unix:path=/a;tcp:host=b,port=1" passes as two addresses, while "unix:path" fails because each
  // key needs its "=". Only the form is checked; nothing is opened here.
  if (!address.match(given.value).hasMatch())
    bad(given, QStringLiteral("is not a D-Bus address (such as unix:path=/run/dbus/system_bus_socket)"));
}

QUrl checkSendsmsUrl(const Given& given) {
  const QUrl url(given.value, QUrl::StrictMode);
  // Has to stand before the checks below, since bad() would print the whole URL with the password
  // in it.
  if (!url.password().isEmpty())
    // Not shown: it holds a password.
    throw SettingsError((given.name + QStringLiteral(" holds a password: put it in [kannel] "
                                                     "password instead"))
                            .toStdString());
  if (!url.isValid() || url.isRelative()) bad(given, QStringLiteral("is not a URL"));
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
    bad(given, QStringLiteral("is not an http:// or https:// URL"));
  if (url.host().isEmpty()) bad(given, QStringLiteral("names no host"));
  if (!url.userName().isEmpty()) bad(given, QStringLiteral("holds a user name: put it in [kannel] username instead"));
  if (url.hasFragment()) bad(given, QStringLiteral("has a #fragment, which Kannel never sees"));
  return url;
}

QString checkUserName(const Given& given) {
  if (given.value.isEmpty()) bad(given, QStringLiteral("is empty"));
  if (hasControlCharacter(given.value) || given.value.size() > 256)
    bad(given, QStringLiteral("is not a user name (control characters, or over 256 characters)"));
  return given.value;
}

// `reject` throws whenever it is called, so the return is reached only with 1 to 256 characters,
// none of them a control character. readPasswordFile ends here too, which holds both sources of
// the password to the same limits.
QString checkPassword(const Given& given) {
  // The value is never shown.
  const auto reject = [&](const char* problem) {
    throw SettingsError((given.name + QLatin1Char(' ') + QString::fromLatin1(problem)).toStdString());
  };
  if (given.value.isEmpty()) reject("is empty");
  if (hasControlCharacter(given.value)) reject("holds control characters");
  if (given.value.size() > 256) reject("is longer than 256 characters");
  return given.value;
}

// http://HOST:PORT (or https://), nothing else: Kannel's callbacks add their own path and query.
QUrl checkCallbackUrl(const Given& given) {
  const QUrl url(given.value, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() ||
      (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
    bad(given, QStringLiteral("is not an http:// or https:// URL (such as http://192.0.2.10:13080)"));
  if (url.host().isEmpty()) bad(given, QStringLiteral("names no host"));
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
      (!url.path().isEmpty() && url.path() != QLatin1String("/")))
    bad(given, QStringLiteral("has more than a scheme, host and port: the daemon adds the path "
                              "and query of each callback itself"));
  return url.adjusted(QUrl::RemovePath);
}

// The password in the file `given` names (relative to the settings folder): its bytes as they
// are, but for one line break at the end.
QString readPasswordFile(const Given& given, const QString& configDir) {
  if (given.value.isEmpty()) bad(given, QStringLiteral("is empty"));
  // A relative name is taken from the settings folder, not from the directory the daemon was
  // started in; an absolute name stays as it is.
  const QString path = QDir(configDir).absoluteFilePath(given.value);
  QByteArray bytes = readPrivateFile(path, 4096, given.name);
  // "abc" with one line feed gives "abc". A second line feed, or the carriage return of a Windows
  // line ending, stays in and is then refused by checkPassword as a control character.
  if (bytes.endsWith('\n')) bytes.chop(1);
  // Stateless makes a character cut off at the end of the bytes an error instead of something held
  // back for a next call. hasError() has to be asked after the QString exists, because the
  // decoding happens when that is built.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString password = decoder.decode(bytes);
  const QString named = given.name + QLatin1Char(' ') + path;
  if (decoder.hasError())
    throw SettingsError((named + QStringLiteral(" is not UTF-8 text, which Kannel's password is "
                                                "sent as"))
                            .toStdString());
  return checkPassword(Given{named, password});
}

// HOST:PORT, with an IPv6 host in brackets. Whether it is every address (0.0.0.0 or ::).
bool checkListen(const Given& given, KannelSettings& kannel, QStringList* warnings) {
  static const QRegularExpression form(QStringLiteral("^(\\[([^\\]]+)\\]|([^:\\[\\]]+)):([0-9]{1,5})$"));
  const auto match = form.match(given.value);
  if (!match.hasMatch()) bad(given, QStringLiteral("is not HOST:PORT (such as 127.0.0.1:13080)"));
  const QString host = match.captured(2).isEmpty() ? match.captured(3) : match.captured(2);
  const int port = match.captured(4).toInt();
  // Five digits at most fit an int, so 99999 arrives here as a number and is refused, as is 0. The
  // narrowing to 16 bits below depends on this range.
  if (port < 1 || port > 65535) bad(given, QStringLiteral("has a port outside 1-65535"));
  const QByteArray ascii = host.toLatin1();
  in_addr v4{};
  in6_addr v6{};
  // inet_pton takes numeric addresses only and looks up no names, so a host name other than
  // localhost fails both tests.
  const bool isV4 = ::inet_pton(AF_INET, ascii.constData(), &v4) == 1;
  const bool isV6 = ::inet_pton(AF_INET6, ascii.constData(), &v6) == 1;
  const bool bracketed = !match.captured(2).isEmpty();
  if (bracketed && !isV6) bad(given, QStringLiteral("has brackets around something that is no IPv6 address"));
  if (!isV4 && !isV6 && host != QLatin1String("localhost"))
    bad(given, QStringLiteral("does not name an IP address (or localhost) to listen on"));
  const bool loopback = (isV4 && (ntohl(v4.s_addr) >> 24) == 127) || (isV6 && IN6_IS_ADDR_LOOPBACK(&v6)) ||
                        host == QLatin1String("localhost");
  // loadSettings passes null when another backend runs: the value is still checked, but nobody is
  // warned about a listener that backend does not need.
  if (warnings && !loopback)
    *warnings << given.name + QStringLiteral(" ") + shown(given.value) +
                     QStringLiteral(
                         " listens beyond this computer: anybody who can reach it and "
                         "learns the callback token can deliver messages");
  // Listening takes an address: "localhost" is loopback's.
  kannel.callbackHost = host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : host;
  kannel.callbackPort = static_cast<std::uint16_t>(port);
  return (isV4 && v4.s_addr == htonl(INADDR_ANY)) || (isV6 && IN6_IS_ADDR_UNSPECIFIED(&v6));
}

// "90s", "10m", "24h", "30d": a positive span with its unit.
std::chrono::milliseconds checkDuration(const Given& given) {
  static const QRegularExpression form(QStringLiteral("^([0-9]{1,9})(s|m|h|d)$"));
  const auto match = form.match(given.value);
  // The zero test refuses "0s" and "000d", which the pattern lets through.
  if (!match.hasMatch() || match.captured(1).toLongLong() == 0)
    bad(given, QStringLiteral("is not a positive span with its unit, such as 90s, 10m, 24h or 30d"));
  const long long n = match.captured(1).toLongLong();
  const QChar unit = match.captured(2).at(0);
  // "10m" is 600 seconds and "30d" is 2592000. Nine digits of days come to about 8.6e13 seconds,
  // so neither this product nor the conversion to milliseconds overflows 64 bits.
  const long long seconds = unit == u's' ? n : unit == u'm' ? n * 60 : unit == u'h' ? n * 3600 : n * 86400;
  return std::chrono::seconds(seconds);
}

std::size_t checkCount(const Given& given, std::size_t most) {
  bool ok = false;
  const qulonglong n = given.value.toULongLong(&ok);
  // `ok` is false for empty text, for trailing letters and for numbers beyond 64 bits. Zero is
  // refused separately, because it parses well.
  if (!ok || n == 0 || n > most)
    bad(given, QStringLiteral("is not a whole number from 1 to %1").arg(static_cast<qulonglong>(most)));
  return static_cast<std::size_t>(n);
}

bool readableByOthers(const QString& path) {
  struct stat info {};
  // A failed stat counts as not readable by others: the result only decides on a warning, never on
  // whether the file is used. stat follows a symbolic link, so the mode is that of the file
  // itself.
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return false;
  return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace

QString defaultConfigDir() {
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over as if unset, so the folder does not depend on where
  // the daemon is started.
  const QString base =
      !xdg.isEmpty() && QDir::isAbsolutePath(xdg) ? xdg : QDir::homePath() + QStringLiteral("/.config");
  return QDir::cleanPath(base + QStringLiteral("/pelnaxd"));
}

QString defaultStateDir() {
  const QString xdg = qEnvironmentVariable("XDG_STATE_HOME");
  const QString base =
      !xdg.isEmpty() && QDir::isAbsolutePath(xdg) ? xdg : QDir::homePath() + QStringLiteral("/.local/state");
  return QDir::cleanPath(base + QStringLiteral("/pelnaxd"));
}

QString configDirFor(const SettingsOverrides& overrides) {
  if (!overrides.configDir) return defaultConfigDir();
  // Without this, QDir would take the empty text as the current directory and the mistake would go
  // unnoticed.
  if (overrides.configDir->isEmpty()) return {};
  return QDir::cleanPath(QDir(*overrides.configDir).absolutePath());
}

LoadedSettings loadSettings(const SettingsOverrides& overrides, QStringList& warnings) {
  LoadedSettings loaded;
  // Must come before the path is built: an empty folder would make it "/pelnaxd.conf".
  if (overrides.configDir && overrides.configDir->isEmpty()) throw SettingsError("--config-dir is empty");
  loaded.configDir = configDirFor(overrides);
  const QString path = loaded.configDir + QLatin1Char('/') + QLatin1String(kSettingsFileName);
  const QFileInfo info(path);

  std::optional<FileValues> file;
  // A missing file is no error: `file` stays empty, and the defaults and the command line decide
  // everything.
  if (info.exists()) {
    if (!info.isFile()) throw SettingsError((path + QStringLiteral(" is not a file")).toStdString());
    if (!info.isReadable()) throw SettingsError((path + QStringLiteral(" cannot be read (permissions)")).toStdString());
    file.emplace(path);
    if (file->status() != QSettings::NoError)
      throw SettingsError((path + QStringLiteral(" is not a settings file in INI format")).toStdString());
    loaded.fileFound = true;
    const QStringList keys = file->keys();
    if (keys.contains(QStringLiteral("kannel/password")) && readableByOthers(path))
      warnings << path +
                      QStringLiteral(
                          " holds the Kannel password and other users can read it; "
                          "make it private: chmod 600 ") +
                      path;
    for (const QString& key : keys)
      if (!knownKeys().contains(key))
        warnings << path + QStringLiteral(": unknown setting ") + fileName(key) + QStringLiteral(" ignored");
    // Before anything else: a quote or a line continuation in one of them changes what the
    // lines after it say.
    checkAsWritten(*file, QStringLiteral("kannel/password"),
                   QStringLiteral("put the password alone in a file of its own and name that "
                                  "file in [kannel] password-file instead"));
    // With --kannel-user the file's name is not used, so its spelling does not matter. The
    // password has no option and is checked whenever the file sets it.
    if (!overrides.kannelUser)
      checkAsWritten(*file, QStringLiteral("kannel/username"),
                     QStringLiteral("give the user name with --kannel-user instead"));
  }
  const FileValues* values = file ? &*file : nullptr;
  DaemonSettings& s = loaded.settings;

  // Comes first because `kannel` below is derived from it, and that decides which settings are
  // required. Here and below, a setting nobody gave leaves the default from DaemonSettings
  // untouched.
  if (auto given = pick(values, "gateway/backend", overrides.backend, "--backend")) {
    s.backend = backendKind(*given);
    loaded.backendSource = given->name;
  }

  if (auto given = pick(values, "modemmanager/modem", overrides.modem, "--modem")) {
    checkModem(*given);
    s.modemManager.modem = given->value;
  }
  if (auto given = pick(values, "modemmanager/bus", overrides.modemBus, "--modem-bus")) {
    checkBusAddress(*given);
    s.modemManager.busAddress = given->value;
  }
  if (auto given = pick(values, "modemmanager/delivery-reports", std::nullopt, "")) {
    if (given->value != QLatin1String("yes") && given->value != QLatin1String("no"))
      bad(*given, QStringLiteral("is not yes or no"));
    s.modemManager.deliveryReports = given->value == QLatin1String("yes");
  }

  if (auto given = pick(values, "kdeconnect/device", std::nullopt, "")) {
    // A device id or the name the phone announces: any text without control characters.
    if (hasControlCharacter(given->value) || given->value.size() > 256)
      bad(*given, QStringLiteral("is not a KDE Connect device id or name"));
    // Blanks are trimmed after the check, so they count towards the 256 characters, and a value of
    // blanks alone becomes empty.
    s.kdeConnect.device = given->value.trimmed();
  }

  // Only absence depends on this: a [kannel] value that is present gets checked under any backend,
  // so a bad one stops the start even when the simulator runs.
  const bool kannel = s.backend == BackendKind::Kannel;
  if (auto given = pick(values, "kannel/sendsms-url", overrides.kannelUrl, "--kannel-url"))
    s.kannel.sendsmsUrl = checkSendsmsUrl(*given);
  else if (kannel)
    missing(QStringLiteral("[kannel] sendsms-url"),
            QStringLiteral("the kannel backend needs smsbox's sendsms URL (or --kannel-url)"));
  if (auto given = pick(values, "kannel/username", overrides.kannelUser, "--kannel-user"))
    s.kannel.username = checkUserName(*given);
  else if (kannel)
    missing(QStringLiteral("[kannel] username"),
            QStringLiteral("the kannel backend needs the sendsms user's name (or --kannel-user)"));
  // Fetched before the password so that having both is refused rather than one silently winning.
  const auto passwordFile = pick(values, "kannel/password-file", std::nullopt, "");
  if (auto given = pick(values, "kannel/password", std::nullopt, "")) {
    if (passwordFile) throw SettingsError("[kannel] password and [kannel] password-file are both set; keep one");
    s.kannel.password = checkPassword(*given);
  } else if (passwordFile) {
    s.kannel.password = readPasswordFile(*passwordFile, loaded.configDir);
  } else if (kannel) {
    missing(QStringLiteral("[kannel] password"),
            QStringLiteral("the kannel backend needs the sendsms user's password, which is read "
                           "only from ") +
                path + QStringLiteral(" (or the file named by [kannel] password-file)"));
  }
  std::optional<Given> listen = pick(values, "kannel/callback-listen", overrides.callbackListen, "--callback-listen");
  // Without a callback-listen the && stops before checkListen, which leaves the default host and
  // port in place and `everyAddress` false.
  const bool everyAddress = listen && checkListen(*listen, s.kannel, kannel ? &warnings : nullptr);
  if (auto given = pick(values, "kannel/callback-url", std::nullopt, "")) {
    s.kannel.callbackUrl = checkCallbackUrl(*given);
  } else if (kannel && everyAddress) {
    bad(*listen, QStringLiteral("listens on every address, so it does not say where Kannel "
                                "reaches the daemon: set [kannel] callback-url (such as "
                                "http://192.0.2.10:%1)")
                     .arg(s.kannel.callbackPort));
  }
  s.store.folder = defaultStateDir();
  if (auto given = pick(values, "store/folder", overrides.stateDir, "--state-dir")) {
    // Unlike --config-dir, a relative folder is refused rather than resolved against the current
    // directory.
    if (given->value.isEmpty() || !QDir::isAbsolutePath(given->value))
      bad(*given, QStringLiteral("is not an absolute folder"));
    s.store.folder = QDir::cleanPath(given->value);
  }
  if (auto given = pick(values, "store/sync", overrides.sync, "--sync")) {
    if (given->value != QLatin1String("normal") && given->value != QLatin1String("full"))
      bad(*given, QStringLiteral("is not normal or full"));
    s.store.syncEveryCommit = given->value == QLatin1String("full");
  }
  // The store counts in whole hours, and the cast drops the rest: "90m" is kept as 1 hour.
  if (auto given = pick(values, "store/keep", std::nullopt, ""))
    s.store.keep = std::chrono::duration_cast<std::chrono::hours>(checkDuration(*given));
  if (auto given = pick(values, "store/keep-messages", std::nullopt, ""))
    s.store.keepMessages = checkCount(*given, 100000000);
  if (auto given = pick(values, "gateway/validity", overrides.validity, "--validity"))
    s.send.validity = checkDuration(*given);
  if (auto given = pick(values, "gateway/report-deadline", overrides.reportDeadline, "--report-deadline"))
    s.send.reportDeadline = checkDuration(*given);
  if (auto given = pick(values, "gateway/first-retry", overrides.firstRetry, "--first-retry"))
    s.send.firstRetry = checkDuration(*given);
  if (auto given = pick(values, "gateway/max-parts", overrides.maxParts, "--max-parts"))
    s.send.maxParts = checkCount(*given, 255);
  return loaded;
}

}  // namespace pelnax
