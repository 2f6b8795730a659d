// SPDX-License-Identifier: MIT
// The daemon's settings: pelnaxd.conf and the command line's overrides, every check, the warning
// for a password others can read, and the callback token file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "settings/CallbackToken.h"
#include "settings/SettingsFile.h"

using pelnax::BackendKind;
using pelnax::LoadedSettings;
using pelnax::SettingsError;
using pelnax::SettingsOverrides;

namespace {

// The password every case that has one uses; it must never appear in what pelnaxd says.
constexpr char kPassword[] = "Pa55-w0rd_marker";

class SettingsFolder {
 public:
  SettingsFolder() { EXPECT_TRUE(dir_.isValid()); }
  QString path() const { return dir_.path(); }
  QString file() const { return dir_.filePath(QStringLiteral("pelnaxd.conf")); }

  void write(const std::string& content, mode_t mode = 0600) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content.data(), static_cast<qint64>(content.size()));
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), mode), 0);
  }
  LoadedSettings load(SettingsOverrides overrides = {}) {
    overrides.configDir = path();
    warnings.clear();
    return pelnax::loadSettings(overrides, warnings);
  }
  // The error loading raises, or "" when it loads.
  std::string error(SettingsOverrides overrides = {}) {
    try {
      load(std::move(overrides));
    } catch (const SettingsError& e) {
      return e.what();
    }
    return "";
  }

  // What the last load() warned about.
  QStringList warnings;

 private:
  QTemporaryDir dir_;
};

const std::string kKannel =
    "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://127.0.0.1:13013/cgi-bin/sendsms\n"
    "username=pelnax\npassword=" + std::string(kPassword) + "\n";

}  // namespace

TEST(Settings, NoFileMeansTheSimulator) {
  SettingsFolder folder;
  const LoadedSettings loaded = folder.load();
  EXPECT_EQ(loaded.settings.backend, BackendKind::Simulator);
  EXPECT_FALSE(loaded.fileFound);
  EXPECT_TRUE(folder.warnings.isEmpty());
  EXPECT_EQ(loaded.configDir, folder.path());
}

TEST(Settings, TheFolderIsUnderXdgConfigHomeOrTheHomeConfigFolder) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/somewhere/config");
  EXPECT_EQ(pelnax::defaultConfigDir(), QStringLiteral("/somewhere/config/pelnaxd"));
  qputenv("XDG_CONFIG_HOME", "relative/is/ignored");
  EXPECT_EQ(pelnax::defaultConfigDir(), QDir::homePath() + QStringLiteral("/.config/pelnaxd"));
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(pelnax::defaultConfigDir(), QDir::homePath() + QStringLiteral("/.config/pelnaxd"));
  if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

TEST(Settings, TheAgreedExampleFileReadsAsWritten) {
  SettingsFolder folder;
  folder.write(
      "[gateway]\n"
      "backend=modemmanager            ; simulator (default) | modemmanager | kannel\n"
      "\n"
      "[modemmanager]\n"
      "modem=/org/freedesktop/ModemManager1/Modem/0   ; or the IMEI\n"
      "bus=unix:path=/run/mm/bus,guid=0123456789abcdef\n"
      "\n"
      "[kannel]\n"
      "sendsms-url=http://127.0.0.1:13013/cgi-bin/sendsms\n"
      "username=pelnax\n"
      "password=\"" + std::string(kPassword) + ", with; specials\"\n"
      "callback-listen=[::1]:13081 ; loopback\n");
  const LoadedSettings loaded = folder.load();
  const auto& s = loaded.settings;
  EXPECT_EQ(s.backend, BackendKind::ModemManager);
  EXPECT_EQ(s.modemManager.modem, QStringLiteral("/org/freedesktop/ModemManager1/Modem/0"));
  EXPECT_EQ(s.modemManager.busAddress, QStringLiteral("unix:path=/run/mm/bus,guid=0123456789abcdef"));
  EXPECT_EQ(s.kannel.sendsmsUrl, QUrl(QStringLiteral("http://127.0.0.1:13013/cgi-bin/sendsms")));
  EXPECT_EQ(s.kannel.username, QStringLiteral("pelnax"));
  EXPECT_EQ(s.kannel.password, QString::fromLatin1(kPassword) + QStringLiteral(", with; specials"));
  EXPECT_EQ(s.kannel.callbackHost, QStringLiteral("::1"));
  EXPECT_EQ(s.kannel.callbackPort, 13081);
  EXPECT_TRUE(folder.warnings.isEmpty()) << folder.warnings.join(QLatin1Char('\n')).toStdString();
}

TEST(Settings, CommandLineOptionsWinOverTheFile) {
  SettingsFolder folder;
  folder.write(kKannel + "callback-listen=127.0.0.1:14000\n[modemmanager]\nmodem=0123456789\n");
  SettingsOverrides overrides;
  overrides.backend = QStringLiteral("modemmanager");
  overrides.modem = QStringLiteral("/org/freedesktop/ModemManager1/Modem/3");
  overrides.modemBus = QStringLiteral("unix:path=/tmp/mm");
  overrides.kannelUrl = QStringLiteral("https://sms.example.org/cgi-bin/sendsms");
  overrides.kannelUser = QStringLiteral("other");
  overrides.callbackListen = QStringLiteral("localhost:15000");
  const auto s = folder.load(overrides).settings;
  EXPECT_EQ(s.backend, BackendKind::ModemManager);
  EXPECT_EQ(s.modemManager.modem, QStringLiteral("/org/freedesktop/ModemManager1/Modem/3"));
  EXPECT_EQ(s.modemManager.busAddress, QStringLiteral("unix:path=/tmp/mm"));
  EXPECT_EQ(s.kannel.sendsmsUrl.toString(), QStringLiteral("https://sms.example.org/cgi-bin/sendsms"));
  EXPECT_EQ(s.kannel.username, QStringLiteral("other"));
  EXPECT_EQ(s.kannel.password, QString::fromLatin1(kPassword)) << "the password comes from the file";
  EXPECT_EQ(s.kannel.callbackHost, QStringLiteral("127.0.0.1")) << "localhost is loopback";
  EXPECT_EQ(s.kannel.callbackPort, 15000);
}

TEST(Settings, KannelDefaultsToListeningOnLoopbackPort13080) {
  SettingsFolder folder;
  folder.write(kKannel);
  const auto s = folder.load().settings;
  EXPECT_EQ(s.backend, BackendKind::Kannel);
  EXPECT_EQ(s.kannel.callbackHost, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(s.kannel.callbackPort, 13080);
}

TEST(Settings, KdeConnectTakesTheDeviceByIdOrNameAndDefaultsToNone) {
  SettingsFolder folder;
  folder.write("[gateway]\nbackend=kdeconnect\n");
  auto s = folder.load().settings;
  EXPECT_EQ(s.backend, BackendKind::KdeConnect);
  EXPECT_TRUE(s.kdeConnect.device.isEmpty());
  folder.write("[gateway]\nbackend=kdeconnect\n[kdeconnect]\ndevice=Pixel 7 of Anna\n");
  s = folder.load().settings;
  EXPECT_EQ(s.kdeConnect.device, QStringLiteral("Pixel 7 of Anna"));
}

struct BadSetting {
  const char* name;
  std::string file;
  SettingsOverrides overrides;
  std::string error;
  friend void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name; }
};

class BadSettingTest : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadSettingTest, StopsWithAMessageNamingTheSettingAndNeverThePassword) {
  SettingsFolder folder;
  folder.write(GetParam().file);
  const std::string error = folder.error(GetParam().overrides);
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(error.find(kPassword), std::string::npos);
}

SettingsOverrides option(std::optional<QString> SettingsOverrides::*which, const char* value) {
  SettingsOverrides o;
  o.*which = QString::fromUtf8(value);
  return o;
}

const std::string kPasswordLine = "[kannel]\npassword=" + std::string(kPassword) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingTest,
    ::testing::Values(
        BadSetting{"UnknownBackend", "[gateway]\nbackend=fax\n", {},
                   "[gateway] backend \"fax\" is not one of simulator, modemmanager, kannel, kdeconnect"},
        BadSetting{"UnknownBackendOption", "", option(&SettingsOverrides::backend, "Kannel"),
                   "--backend \"Kannel\" is not one of simulator, modemmanager, kannel, kdeconnect"},
        BadSetting{"ModemPathOfAnotherKind", "[modemmanager]\nmodem=/org/freedesktop/ModemManager1/SMS/0\n", {},
                   "[modemmanager] modem \"/org/freedesktop/ModemManager1/SMS/0\" is not a modem's "
                   "object path (/org/freedesktop/ModemManager1/Modem/N)"},
        BadSetting{"ModemWithBlanks", "", option(&SettingsOverrides::modem, "my modem"),
                   "--modem \"my modem\" is neither a modem's object path nor an equipment "
                   "identifier (such as its IMEI)"},
        BadSetting{"BusThatIsNoAddress", "[modemmanager]\nbus=/run/dbus/system_bus_socket\n", {},
                   "[modemmanager] bus \"/run/dbus/system_bus_socket\" is not a D-Bus address "
                   "(such as unix:path=/run/dbus/system_bus_socket)"},
        BadSetting{"FtpUrl", "[kannel]\nsendsms-url=ftp://x\n", {},
                   "[kannel] sendsms-url \"ftp://x\" is not an http:// or https:// URL"},
        BadSetting{"RelativeUrl", "", option(&SettingsOverrides::kannelUrl, "cgi-bin/sendsms"),
                   "--kannel-url \"cgi-bin/sendsms\" is not a URL"},
        BadSetting{"UrlWithoutHost", "[kannel]\nsendsms-url=http:///cgi-bin/sendsms\n", {},
                   "[kannel] sendsms-url \"http:///cgi-bin/sendsms\" names no host"},
        BadSetting{"UrlWithThePassword",
                   "[kannel]\nsendsms-url=http://pelnax:" + std::string(kPassword) + "@127.0.0.1:13013/\n",
                   {},
                   "[kannel] sendsms-url holds a password: put it in [kannel] password instead"},
        BadSetting{"UrlWithAUserName", "[kannel]\nsendsms-url=http://pelnax@127.0.0.1/\n", {},
                   "[kannel] sendsms-url \"http://pelnax@127.0.0.1/\" holds a user name: put it in "
                   "[kannel] username instead"},
        BadSetting{"KannelWithoutUrl", "[gateway]\nbackend=kannel\n" + kPasswordLine, {},
                   "[kannel] sendsms-url is missing: the kannel backend needs smsbox's sendsms URL "
                   "(or --kannel-url)"},
        BadSetting{"KannelWithoutUser",
                   "[gateway]\nbackend=kannel\n" + kPasswordLine + "sendsms-url=http://h/\n", {},
                   "[kannel] username is missing: the kannel backend needs the sendsms user's name "
                   "(or --kannel-user)"},
        BadSetting{"EmptyUser", kKannel + "username=\n", {}, "[kannel] username \"\" is empty"},
        BadSetting{"PasswordWithAControlCharacter",
                   "[kannel]\npassword=\"" + std::string(kPassword) + "\\t\"\n", {},
                   "[kannel] password holds control characters"},
        BadSetting{"PasswordWithAnUnquotedComma",
                   "[kannel]\npassword=" + std::string(kPassword) + ",more\n", {},
                   "[kannel] password holds a \",\": put the value in double quotes"},
        BadSetting{"ListenWithoutPort", kKannel + "callback-listen=127.0.0.1\n", {},
                   "[kannel] callback-listen \"127.0.0.1\" is not HOST:PORT (such as "
                   "127.0.0.1:13080)"},
        BadSetting{"ListenOnPortZero", "", option(&SettingsOverrides::callbackListen, "127.0.0.1:0"),
                   "--callback-listen \"127.0.0.1:0\" has a port outside 1-65535"},
        BadSetting{"ListenOnAPortTooHigh", "", option(&SettingsOverrides::callbackListen, "[::1]:65536"),
                   "--callback-listen \"[::1]:65536\" has a port outside 1-65535"},
        BadSetting{"ListenOnAHostName", "", option(&SettingsOverrides::callbackListen, "example.org:80"),
                   "--callback-listen \"example.org:80\" does not name an IP address (or "
                   "localhost) to listen on"},
        BadSetting{"ListenOnBracketedIpv4", "", option(&SettingsOverrides::callbackListen, "[127.0.0.1]:80"),
                   "--callback-listen \"[127.0.0.1]:80\" has brackets around something that is no "
                   "IPv6 address"},
        BadSetting{"ControlCharactersAreShownEscaped", "", option(&SettingsOverrides::backend, "a\x1b[31m"),
                   "--backend \"a\\x1b[31m\" is not one of simulator, modemmanager, kannel, kdeconnect"},
        BadSetting{"KdeConnectDeviceWithAControlCharacter", "[kdeconnect]\ndevice=Pixel\x01 7\n", {},
                   "[kdeconnect] device \"Pixel\\x01 7\" is not a KDE Connect device id or name"},
        BadSetting{"RelativeStoreFolder", "[store]\nfolder=state\n", {},
                   "[store] folder \"state\" is not an absolute folder"},
        BadSetting{"SyncOfAnotherKind", "", option(&SettingsOverrides::sync, "always"),
                   "--sync \"always\" is not normal or full"},
        BadSetting{"SpanWithoutUnit", "[gateway]\nvalidity=24\n", {},
                   "[gateway] validity \"24\" is not a positive span with its unit, such as 90s, 10m, 24h or 30d"},
        BadSetting{"ZeroSpan", "", option(&SettingsOverrides::reportDeadline, "0m"),
                   "--report-deadline \"0m\" is not a positive span with its unit, such as 90s, 10m, 24h or 30d"},
        BadSetting{"PartsBeyondWhatAnSmsHeaderCounts", "", option(&SettingsOverrides::maxParts, "256"),
                   "--max-parts \"256\" is not a whole number from 1 to 255"},
        BadSetting{"NoMessagesKept", "[store]\nkeep-messages=0\n", {},
                   "[store] keep-messages \"0\" is not a whole number from 1 to 100000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, TheStoreAndSendingSettingsReadAsWrittenAndTheFolderFollowsXdgStateHome) {
  SettingsFolder folder;
  folder.write("[gateway]\nvalidity=2d\nreport-deadline=90s\nfirst-retry=1m\nmax-parts=4\n"
               "[store]\nfolder=/var/tmp/pelnax\nsync=full\nkeep=7d\nkeep-messages=500\n");
  const pelnax::DaemonSettings s = folder.load().settings;
  EXPECT_EQ(s.send.validity, std::chrono::hours(48));
  EXPECT_EQ(s.send.reportDeadline, std::chrono::seconds(90));
  EXPECT_EQ(s.send.firstRetry, std::chrono::minutes(1));
  EXPECT_EQ(s.send.maxParts, 4u);
  EXPECT_EQ(s.store.folder, QStringLiteral("/var/tmp/pelnax"));
  EXPECT_TRUE(s.store.syncEveryCommit);
  EXPECT_EQ(s.store.keep, std::chrono::hours(7 * 24));
  EXPECT_EQ(s.store.keepMessages, 500u);
  EXPECT_TRUE(folder.warnings.isEmpty()) << folder.warnings.join(u'\n').toStdString();
  EXPECT_EQ(folder.load(option(&SettingsOverrides::stateDir, "/elsewhere")).settings.store.folder,
            QStringLiteral("/elsewhere"));

  SettingsFolder none;
  const QByteArray saved = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", "/somewhere/state");
  EXPECT_EQ(none.load().settings.store.folder, QStringLiteral("/somewhere/state/pelnaxd"));
  qputenv("XDG_STATE_HOME", "relative/is/ignored");
  EXPECT_EQ(none.load().settings.store.folder, QDir::homePath() + QStringLiteral("/.local/state/pelnaxd"));
  if (saved.isNull())
    qunsetenv("XDG_STATE_HOME");
  else
    qputenv("XDG_STATE_HOME", saved);
}

TEST(Settings, KannelWithoutAPasswordSaysItIsReadOnlyFromTheFile) {
  SettingsFolder folder;
  folder.write("[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://h/\nusername=u\n");
  EXPECT_EQ(folder.error(), "[kannel] password is missing: the kannel backend needs the sendsms "
                            "user's password, which is read only from " +
                                folder.file().toStdString());
}

TEST(Settings, APasswordOthersCanReadGetsAWarningThatNamesTheFileButNotThePassword) {
  for (mode_t mode : {0644, 0640, 0604}) {
    SettingsFolder folder;
    folder.write(kKannel, mode);
    const LoadedSettings loaded = folder.load();
    ASSERT_EQ(folder.warnings.size(), 1) << std::oct << mode;
    const std::string warning = folder.warnings[0].toStdString();
    EXPECT_EQ(warning, folder.file().toStdString() +
                           " holds the Kannel password and other users can read it; make it "
                           "private: chmod 600 " +
                           folder.file().toStdString());
    EXPECT_EQ(warning.find(kPassword), std::string::npos);
  }
}

TEST(Settings, ThePasswordWarningIsGivenAlsoWhenALaterSettingIsBad) {
  SettingsFolder folder;
  folder.write(kKannel + "callback-listen=nowhere\n", 0644);
  EXPECT_NE(folder.error(), "");
  ASSERT_EQ(folder.warnings.size(), 1);
  EXPECT_TRUE(folder.warnings[0].contains(QStringLiteral("chmod 600")));
}

TEST(Settings, NoWarningForAPrivateFileOrAReadableOneWithoutPassword) {
  SettingsFolder privateFile, publicFile;
  privateFile.write(kKannel, 0600);
  publicFile.write("[gateway]\nbackend=simulator\n", 0644);
  privateFile.load();
  publicFile.load();
  EXPECT_TRUE(privateFile.warnings.isEmpty());
  EXPECT_TRUE(publicFile.warnings.isEmpty());
}

TEST(Settings, UnknownSettingsAndListeningBeyondLoopbackAreWarnedAbout) {
  SettingsFolder folder;
  folder.write(kKannel + "callback-listen=0.0.0.0:13080\nsendsms-uri=typo\n");
  const LoadedSettings loaded = folder.load();
  ASSERT_EQ(folder.warnings.size(), 2) << folder.warnings.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(folder.warnings[0].toStdString(),
            folder.file().toStdString() + ": unknown setting [kannel] sendsms-uri ignored");
  EXPECT_EQ(folder.warnings[1].toStdString(),
            "[kannel] callback-listen \"0.0.0.0:13080\" listens beyond this computer: anybody who "
            "can reach it and learns the callback token can deliver messages");
}

TEST(Settings, ASettingsPathThatIsNoFileIsABadSetting) {
  SettingsFolder folder;
  ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("pelnaxd.conf")));
  EXPECT_EQ(folder.error(), folder.file().toStdString() + " is not a file");
}

// --- the callback token ------------------------------------------------------------------------

namespace {

mode_t modeOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
  return info.st_mode & 07777;
}

std::string tokenError(const QString& dir) {
  try {
    pelnax::ensureCallbackToken(dir);
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(CallbackToken, IsMadeOnceWithMode0600InAPrivateFolderAndKept) {
  QTemporaryDir home;
  const QString dir = home.filePath(QStringLiteral("new/pelnaxd"));
  const QString token = pelnax::ensureCallbackToken(dir);
  EXPECT_EQ(token.size(), 64);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(token).hasMatch());
  const QString file = dir + QStringLiteral("/callback-token");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no scratch file left";
  EXPECT_EQ(pelnax::ensureCallbackToken(dir), token) << "the token is made at first start only";
  QTemporaryDir other;
  EXPECT_NE(pelnax::ensureCallbackToken(other.path()), token);
}

TEST(CallbackToken, IsMadePrivateEvenUnderAPermissiveUmask) {
  QTemporaryDir home;
  const mode_t saved = ::umask(0);
  pelnax::ensureCallbackToken(home.path());
  ::umask(saved);
  EXPECT_EQ(modeOf(home.filePath(QStringLiteral("callback-token"))), 0600u);
}

TEST(CallbackToken, ATokenFileOthersCanReadOrThatIsNoPlainFileIsRefused) {
  QTemporaryDir readable, linked, garbage;
  const QString readableFile = readable.filePath(QStringLiteral("callback-token"));
  pelnax::ensureCallbackToken(readable.path());
  ASSERT_EQ(::chmod(QFile::encodeName(readableFile).constData(), 0644), 0);
  EXPECT_EQ(tokenError(readable.path()),
            readableFile.toStdString() +
                " can be read by other users, who could then deliver messages to the daemon; "
                "remove it to make a new token");

  const QString linkFile = linked.filePath(QStringLiteral("callback-token"));
  ASSERT_TRUE(QFile::link(readableFile, linkFile));
  EXPECT_NE(tokenError(linked.path()), "") << "a symbolic link is not followed";

  const QString garbageFile = garbage.filePath(QStringLiteral("callback-token"));
  {
    QFile f(garbageFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("short\n");
  }
  ASSERT_EQ(::chmod(QFile::encodeName(garbageFile).constData(), 0600), 0);
  EXPECT_EQ(tokenError(garbage.path()),
            garbageFile.toStdString() +
                " does not hold a callback token (32 to 256 letters, digits, \"-\" or \"_\"); "
                "remove it to make a new one");
}
