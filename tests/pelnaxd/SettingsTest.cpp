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

// Gives each case its own temporary folder, removed again when the object goes out of scope, so no
// case sees another's pelnaxd.conf. write() puts the file there, load() and error() read it back
// through pelnax::loadSettings, and warnings keeps what the latest of those calls reported. A
// folder nobody has written to stands for a missing settings file.
class SettingsFolder {
 public:
  // EXPECT, not ASSERT: googletest's fatal assertions return from the function, which a
  // constructor does not allow.
  SettingsFolder() { EXPECT_TRUE(dir_.isValid()); }
  QString path() const { return dir_.path(); }
  QString file() const { return dir_.filePath(QStringLiteral("pelnaxd.conf")); }

  // Replaces the whole file, so a test may call it twice to try a second configuration in the same
  // folder. The default mode 0600 keeps the password warning out of cases that are about something
  // else. A failed ASSERT here leaves only this helper; the calling test goes on with its failure
  // recorded.
  void write(const std::string& content, mode_t mode = 0600) {
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content.data(), static_cast<qint64>(content.size()));
    f.close();
    // Sets the mode explicitly because the mode a new file gets depends on the umask of whoever
    // runs the tests, and several cases need exact permission bits.
    ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), mode), 0);
  }
  // The overrides come by value, so configDir can be pointed at the temporary folder without
  // changing the caller's object; a configDir the caller had set is replaced. Without this line
  // the tests would depend on the settings of the user running them.
  LoadedSettings load(SettingsOverrides overrides = {}) {
    overrides.configDir = path();
    // Clearing first makes the warnings those of this call alone; a test that loads twice would
    // otherwise count the first load's again.
    warnings.clear();
    // The warnings are filled through a reference rather than returned with the settings, so those
    // added before loadSettings throws are still here afterwards.
    return pelnax::loadSettings(overrides, warnings);
  }
  // The error loading raises, or "" when it loads.
  std::string error(SettingsOverrides overrides = {}) {
    // Goes through load(), so the warnings are refreshed here too. Only SettingsError becomes
    // text; an exception of another type passes through and fails the test, which keeps a crash
    // from looking like a refused setting.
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

// A complete configuration for the kannel backend that loads without an error. It ends with a line
// break inside [kannel], so a test can append "callback-listen=...\n" as one more key of that
// section, or start another section. Keep [kannel] last, or the appended keys land in the wrong
// place.
const std::string kKannel =
    "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://127.0.0.1:13013/cgi-bin/sendsms\n"
    "username=pelnax\npassword=" +
    std::string(kPassword) + "\n";

}  // namespace

// A missing file is no error and not worth a warning: the backend falls back to the simulator,
// fileFound tells the caller why, and configDir still reports the folder that was looked in.
TEST(Settings, NoFileMeansTheSimulator) {
  SettingsFolder folder;
  const LoadedSettings loaded = folder.load();
  EXPECT_EQ(loaded.settings.backend, BackendKind::Simulator);
  EXPECT_FALSE(loaded.fileFound);
  EXPECT_TRUE(folder.warnings.isEmpty());
  EXPECT_EQ(loaded.configDir, folder.path());
}

TEST(Settings, TheFolderIsUnderXdgConfigHomeOrTheHomeConfigFolder) {
  // qgetenv returns a null array for an unset variable and an empty one for a variable set to
  // nothing, which is how the last line knows whether there is a value to put back.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/somewhere/config");
  EXPECT_EQ(pelnax::defaultConfigDir(), QStringLiteral("/somewhere/config/pelnaxd"));
  // A relative path has to give the same folder as no variable at all, so this expectation and the
  // one after qunsetenv are identical. Each call must read the environment afresh; a cached first
  // answer would fail here.
  qputenv("XDG_CONFIG_HOME", "relative/is/ignored");
  EXPECT_EQ(pelnax::defaultConfigDir(), QDir::homePath() + QStringLiteral("/.config/pelnaxd"));
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(pelnax::defaultConfigDir(), QDir::homePath() + QStringLiteral("/.config/pelnaxd"));
  // Nothing to do when the variable was unset at the start, since the qunsetenv above has already
  // left it that way.
  if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

TEST(Settings, TheAgreedExampleFileReadsAsWritten) {
  SettingsFolder folder;
  // Checks the characters that the INI format treats as syntax. An unquoted ";" ends the value and
  // the blanks before it go too, so the backend line reads as just "modemmanager". Inside double
  // quotes ";" and "," are ordinary characters, as in the password.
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
      "password=\"" +
      std::string(kPassword) +
      ", with; specials\"\n"
      "callback-listen=[::1]:13081 ; loopback\n");
  const LoadedSettings loaded = folder.load();
  const auto& s = loaded.settings;
  // The [kannel] values below are expected although the backend is modemmanager: each section is
  // read whatever backend is chosen.
  EXPECT_EQ(s.backend, BackendKind::ModemManager);
  EXPECT_EQ(s.modemManager.modem, QStringLiteral("/org/freedesktop/ModemManager1/Modem/0"));
  // QSettings splits an unquoted value at its commas into a list. A D-Bus address uses commas
  // itself, so the loader has to hand back the whole text, with ",guid=..." still attached and no
  // quotes asked of the user.
  EXPECT_EQ(s.modemManager.busAddress, QStringLiteral("unix:path=/run/mm/bus,guid=0123456789abcdef"));
  EXPECT_EQ(s.kannel.sendsmsUrl, QUrl(QStringLiteral("http://127.0.0.1:13013/cgi-bin/sendsms")));
  EXPECT_EQ(s.kannel.username, QStringLiteral("pelnax"));
  EXPECT_EQ(s.kannel.password, QString::fromLatin1(kPassword) + QStringLiteral(", with; specials"));
  // The brackets only separate the IPv6 address from the port in HOST:PORT; "[::1]:13081" becomes
  // the host "::1" and the port 13081.
  EXPECT_EQ(s.kannel.callbackHost, QStringLiteral("::1"));
  EXPECT_EQ(s.kannel.callbackPort, 13081);
  EXPECT_TRUE(folder.warnings.isEmpty()) << folder.warnings.join(QLatin1Char('\n')).toStdString();
}

TEST(Settings, CommandLineOptionsWinOverTheFile) {
  SettingsFolder folder;
  // The file gives a different value, or none, for each option set below, so an expectation can
  // only pass if the option was taken. For example, the file says port 14000 and the option says
  // 15000.
  folder.write(kKannel + "callback-listen=127.0.0.1:14000\n[modemmanager]\nmodem=0123456789\n");
  // The fields set here are optionals: one that holds a value replaces the file's setting, and one
  // left unset leaves it alone.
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
  // kKannel has no callback-listen line, so both values checked below are defaults.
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
  // No device is a valid configuration, not an error; the empty string is how the settings say
  // that none was chosen.
  EXPECT_TRUE(s.kdeConnect.device.isEmpty());
  // The blanks inside the name need no quotes; only those around an unquoted value are dropped.
  folder.write("[gateway]\nbackend=kdeconnect\n[kdeconnect]\ndevice=Pixel 7 of Anna\n");
  s = folder.load().settings;
  EXPECT_EQ(s.kdeConnect.device, QStringLiteral("Pixel 7 of Anna"));
}

// One row of the table below: the text of pelnaxd.conf, the command line's options and the exact
// message that must come out. A row for a bad option leaves the file text empty, which writes an
// empty file instead of leaving it out.
struct BadSetting {
  const char* name;
  std::string file;
  SettingsOverrides overrides;
  std::string error;
  // googletest finds this function by argument-dependent lookup and uses it to describe the
  // parameter. Without it the struct would be printed as raw bytes.
  friend void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name; }
};

class BadSettingTest : public ::testing::TestWithParam<BadSetting> {};

// The whole message is compared, so changing a message in the daemon means changing its row here.
// The second check looks redundant beside the first, but it also fails when somebody adds a row
// whose expected text itself contains the password.
TEST_P(BadSettingTest, StopsWithAMessageNamingTheSettingAndNeverThePassword) {
  SettingsFolder folder;
  folder.write(GetParam().file);
  const std::string error = folder.error(GetParam().overrides);
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(error.find(kPassword), std::string::npos);
}

// Builds overrides with a single field set, chosen by pointer to member, so a table row can name
// the option in place: option(&SettingsOverrides::maxParts, "256") is what --max-parts 256 amounts
// to. The text is stored unchecked; judging it is left to loadSettings.
SettingsOverrides option(std::optional<QString> SettingsOverrides::*which, const char* value) {
  SettingsOverrides o;
  o.*which = QString::fromUtf8(value);
  return o;
}

// Opens its own [kannel] section and leaves it open, so a row can add further keys straight after
// it.
const std::string kPasswordLine = "[kannel]\npassword=" + std::string(kPassword) + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingTest,
    ::testing::Values(
        BadSetting{"UnknownBackend",
                   "[gateway]\nbackend=fax\n",
                   {},
                   "[gateway] backend \"fax\" is not one of simulator, modemmanager, kannel, kdeconnect"},
        BadSetting{"UnknownBackendOption", "", option(&SettingsOverrides::backend, "Kannel"),
                   "--backend \"Kannel\" is not one of simulator, modemmanager, kannel, kdeconnect"},
        BadSetting{"ModemPathOfAnotherKind",
                   "[modemmanager]\nmodem=/org/freedesktop/ModemManager1/SMS/0\n",
                   {},
                   "[modemmanager] modem \"/org/freedesktop/ModemManager1/SMS/0\" is not a modem's "
                   "object path (/org/freedesktop/ModemManager1/Modem/N)"},
        BadSetting{"ModemWithBlanks", "", option(&SettingsOverrides::modem, "my modem"),
                   "--modem \"my modem\" is neither a modem's object path nor an equipment "
                   "identifier (such as its IMEI)"},
        BadSetting{"BusThatIsNoAddress",
                   "[modemmanager]\nbus=/run/dbus/system_bus_socket\n",
                   {},
                   "[modemmanager] bus \"/run/dbus/system_bus_socket\" is not a D-Bus address "
                   "(such as unix:path=/run/dbus/system_bus_socket)"},
        BadSetting{"FtpUrl",
                   "[kannel]\nsendsms-url=ftp://x\n",
                   {},
                   "[kannel] sendsms-url \"ftp://x\" is not an http:// or https:// URL"},
        BadSetting{"RelativeUrl", "", option(&SettingsOverrides::kannelUrl, "cgi-bin/sendsms"),
                   "--kannel-url \"cgi-bin/sendsms\" is not a URL"},
        BadSetting{"UrlWithoutHost",
                   "[kannel]\nsendsms-url=http:///cgi-bin/sendsms\n",
                   {},
                   "[kannel] sendsms-url \"http:///cgi-bin/sendsms\" names no host"},
        BadSetting{"UrlWithThePassword",
                   "[kannel]\nsendsms-url=http://pelnax:" + std::string(kPassword) + "@127.0.0.1:13013/\n",
                   {},
                   "[kannel] sendsms-url holds a password: put it in [kannel] password instead"},
        BadSetting{"UrlWithAUserName",
                   "[kannel]\nsendsms-url=http://pelnax@127.0.0.1/\n",
                   {},
                   "[kannel] sendsms-url \"http://pelnax@127.0.0.1/\" holds a user name: put it in "
                   "[kannel] username instead"},
        BadSetting{"KannelWithoutUrl",
                   "[gateway]\nbackend=kannel\n" + kPasswordLine,
                   {},
                   "[kannel] sendsms-url is missing: the kannel backend needs smsbox's sendsms URL "
                   "(or --kannel-url)"},
        BadSetting{"KannelWithoutUser",
                   "[gateway]\nbackend=kannel\n" + kPasswordLine + "sendsms-url=http://h/\n",
                   {},
                   "[kannel] username is missing: the kannel backend needs the sendsms user's name "
                   "(or --kannel-user)"},
        BadSetting{"EmptyUser", kKannel + "username=\n", {}, "[kannel] username \"\" is empty"},
        BadSetting{"PasswordWithAnEscapedControlCharacter",
                   "[kannel]\npassword=\"" + std::string(kPassword) + "\\t\"\n",
                   {},
                   "[kannel] password would not be used as written: \"\\\" starts an escape "
                   "sequence in pelnaxd.conf; put the password alone in a file of its own and "
                   "name that file in [kannel] password-file instead"},
        BadSetting{"PasswordWithAnUnquotedComma",
                   "[kannel]\npassword=" + std::string(kPassword) + ",more\n",
                   {},
                   "[kannel] password holds a \",\": put the value in double quotes"},
        BadSetting{"ListenWithoutPort",
                   kKannel + "callback-listen=127.0.0.1\n",
                   {},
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
        BadSetting{"KdeConnectDeviceWithAControlCharacter",
                   "[kdeconnect]\ndevice=Pixel\x01 7\n",
                   {},
                   "[kdeconnect] device \"Pixel\\x01 7\" is not a KDE Connect device id or name"},
        BadSetting{"DeliveryReportsNeitherYesNorNo",
                   "[modemmanager]\ndelivery-reports=true\n",
                   {},
                   "[modemmanager] delivery-reports \"true\" is not yes or no"},
        BadSetting{
            "RelativeStoreFolder", "[store]\nfolder=state\n", {}, "[store] folder \"state\" is not an absolute folder"},
        BadSetting{"SyncOfAnotherKind", "", option(&SettingsOverrides::sync, "always"),
                   "--sync \"always\" is not normal or full"},
        BadSetting{"SpanWithoutUnit",
                   "[gateway]\nvalidity=24\n",
                   {},
                   "[gateway] validity \"24\" is not a positive span with its unit, such as 90s, 10m, 24h or 30d"},
        BadSetting{"ZeroSpan", "", option(&SettingsOverrides::reportDeadline, "0m"),
                   "--report-deadline \"0m\" is not a positive span with its unit, such as 90s, 10m, 24h or 30d"},
        BadSetting{"PartsBeyondWhatAnSmsHeaderCounts", "", option(&SettingsOverrides::maxParts, "256"),
                   "--max-parts \"256\" is not a whole number from 1 to 255"},
        BadSetting{"NoMessagesKept",
                   "[store]\nkeep-messages=0\n",
                   {},
                   "[store] keep-messages \"0\" is not a whole number from 1 to 100000000"},
        BadSetting{"ListenOnEveryAddressWithoutCallbackUrl",
                   kKannel + "callback-listen=0.0.0.0:13080\n",
                   {},
                   "[kannel] callback-listen \"0.0.0.0:13080\" listens on every address, so it "
                   "does not say where Kannel reaches the daemon: set [kannel] callback-url (such "
                   "as http://192.0.2.10:13080)"},
        BadSetting{"ListenOnEveryIpv6AddressWithoutCallbackUrl", kKannel,
                   option(&SettingsOverrides::callbackListen, "[::]:13090"),
                   "--callback-listen \"[::]:13090\" listens on every address, so it does not say "
                   "where Kannel reaches the daemon: set [kannel] callback-url (such as "
                   "http://192.0.2.10:13090)"},
        BadSetting{"CallbackUrlThatIsNoHttpUrl",
                   kKannel + "callback-url=192.0.2.10:13080\n",
                   {},
                   "[kannel] callback-url \"192.0.2.10:13080\" is not an http:// or https:// URL "
                   "(such as http://192.0.2.10:13080)"},
        BadSetting{"CallbackUrlWithAPath",
                   kKannel + "callback-url=http://192.0.2.10:13080/incoming\n",
                   {},
                   "[kannel] callback-url \"http://192.0.2.10:13080/incoming\" has more than a "
                   "scheme, host and port: the daemon adds the path and query of each callback "
                   "itself"},
        BadSetting{"PasswordAndPasswordFile",
                   kKannel + "password-file=secret\n",
                   {},
                   "[kannel] password and [kannel] password-file are both set; keep one"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, TheStoreAndSendingSettingsReadAsWrittenAndTheFolderFollowsXdgStateHome) {
  SettingsFolder folder;
  // Spans are a number and a unit: 2d is 48 hours and 7d is 168. The values are compared as
  // durations, so the unit in which the settings store them does not matter. "sync=full" turns
  // into the flag syncEveryCommit.
  folder.write(
      "[gateway]\nvalidity=2d\nreport-deadline=90s\nfirst-retry=1m\nmax-parts=4\n"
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
  // The option beats the file's /var/tmp/pelnax and is used exactly as given. Only the folder
  // derived from XDG_STATE_HOME, below, gets "/pelnaxd" added.
  EXPECT_EQ(folder.load(option(&SettingsOverrides::stateDir, "/elsewhere")).settings.store.folder,
            QStringLiteral("/elsewhere"));

  // A second folder without a pelnaxd.conf, because the first one's "folder=" line would hide the
  // default that depends on the environment.
  SettingsFolder none;
  const QByteArray saved = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", "/somewhere/state");
  EXPECT_EQ(none.load().settings.store.folder, QStringLiteral("/somewhere/state/pelnaxd"));
  // As with the settings folder, a relative path counts as unset, and the default below the home
  // folder takes over.
  qputenv("XDG_STATE_HOME", "relative/is/ignored");
  EXPECT_EQ(none.load().settings.store.folder, QDir::homePath() + QStringLiteral("/.local/state/pelnaxd"));
  // Other tests in this process share the environment. Here the variable is still set, so it has
  // to be removed when it did not exist before; putting back a null value would leave it set but
  // empty.
  if (saved.isNull())
    qunsetenv("XDG_STATE_HOME");
  else
    qputenv("XDG_STATE_HOME", saved);
}

TEST(Settings, ModemManagerDeliveryReportsAreAskedForUnlessTurnedOff) {
  SettingsFolder none;
  // With no file at all the reports are on, so "no" is the only value that changes anything.
  EXPECT_TRUE(none.load().settings.modemManager.deliveryReports);
  // Each value gets a fresh folder. Only the words yes and no are accepted; the table of bad
  // settings shows "true" being refused.
  for (const auto& [line, wanted] :
       {std::pair{"delivery-reports=yes\n", true}, std::pair{"delivery-reports=no\n", false}}) {
    SettingsFolder folder;
    folder.write(std::string("[modemmanager]\n") + line);
    EXPECT_EQ(folder.load().settings.modemManager.deliveryReports, wanted) << line;
    EXPECT_TRUE(folder.warnings.isEmpty()) << folder.warnings.join(u'\n').toStdString();
  }
}

TEST(Settings, KannelWithoutAPasswordSaysItIsReadOnlyFromTheFile) {
  SettingsFolder folder;
  folder.write("[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://h/\nusername=u\n");
  // The message includes the full path of pelnaxd.conf, which is known only once the temporary
  // folder exists, so this case cannot be a row of the table above.
  EXPECT_EQ(folder.error(),
            "[kannel] password is missing: the kannel backend needs the sendsms "
            "user's password, which is read only from " +
                folder.file().toStdString() + " (or the file named by [kannel] password-file)");
}

TEST(Settings, APasswordOthersCanReadGetsAWarningThatNamesTheFileButNotThePassword) {
  // 0644 lets group and others read, 0640 only the group, 0604 only the others. One such bit is
  // enough for the warning, so a check that looks at just one of the two classes fails here.
  for (mode_t mode : {0644, 0640, 0604}) {
    SettingsFolder folder;
    folder.write(kKannel, mode);
    const LoadedSettings loaded = folder.load();
    // Must stop the test when it fails, because the next line takes element 0 of the list.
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
  // "nowhere" has no port, so loading throws. The warning must therefore be added before
  // callback-listen is checked; otherwise a user with a second mistake in the file would not hear
  // about the exposed password until that one was corrected.
  folder.write(kKannel + "callback-listen=nowhere\n", 0644);
  EXPECT_NE(folder.error(), "");
  ASSERT_EQ(folder.warnings.size(), 1);
  EXPECT_TRUE(folder.warnings[0].contains(QStringLiteral("chmod 600")));
}

TEST(Settings, NoWarningForAPrivateFileOrAReadableOneWithoutPassword) {
  // The warning needs both conditions, a password in the file and a mode that lets others read it.
  // Each folder meets just one of them.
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
  folder.write(kKannel +
               "callback-listen=0.0.0.0:13080\ncallback-url=http://192.0.2.10:13080\n"
               "sendsms-uri=typo\n");
  const LoadedSettings loaded = folder.load();
  // The order is part of what is tested: the unknown setting comes first, the listening address
  // second.
  ASSERT_EQ(folder.warnings.size(), 2) << folder.warnings.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(folder.warnings[0].toStdString(),
            folder.file().toStdString() + ": unknown setting [kannel] sendsms-uri ignored");
  EXPECT_EQ(folder.warnings[1].toStdString(),
            "[kannel] callback-listen \"0.0.0.0:13080\" listens beyond this computer: anybody who "
            "can reach it and learns the callback token can deliver messages");
}

TEST(Settings, KannelCallsBackAtTheCallbackUrlWhenGivenElseWhereTheDaemonListens) {
  SettingsFolder given, derived;
  // The URL may differ from the listening address in scheme, host and port, as it would behind a
  // proxy: 13080 is listened on and 8443 is called. The final "/" is accepted but dropped from the
  // stored URL, while the table above refuses a longer path.
  given.write(kKannel + "callback-listen=[::]:13080\ncallback-url=https://[2001:db8::1]:8443/\n");
  EXPECT_EQ(given.load().settings.kannel.callbackUrl, QUrl(QStringLiteral("https://[2001:db8::1]:8443")));
  derived.write(kKannel + "callback-listen=192.0.2.7:13080\n");
  EXPECT_TRUE(derived.load().settings.kannel.callbackUrl.isEmpty())
      << "the backend derives it from the address listened on";
}

// pelnaxd.conf's format (QSettings' INI) reads some characters as syntax, silently: a password
// is used exactly as written or refused, never changed.
TEST(Settings, APasswordIsUsedAsWrittenOrRefusedWithTheReason) {
  struct Case {
    std::string line;      // after "password="
    std::string password;  // as used; empty: refused
    std::string why;       // the reason given when refused
  };
  // The strings carry C++ escapes, so "pa\\ss" is pa\ss in the file. Quotes do not help against a
  // backslash, which starts an escape inside them too, but they do protect ";", "," and blanks at
  // the ends. Unquoted "a;b" would arrive as "a", so it is refused. "#" is an ordinary character
  // inside a value. Unquoted outer blanks are trimmed without complaint, the one difference from
  // the written line that is accepted.
  const std::vector<Case> cases{
      {"pa\\ss", "", "\"\\\" starts an escape sequence"},
      {"\"pa\\ss\"", "", "\"\\\" starts an escape sequence"},
      {"line\\", "", "\"\\\" starts an escape sequence"},  // would take in the next line
      {"a;b", "", "\";\" starts a comment in pelnaxd.conf unless the value is in double quotes"},
      {"a\"b", "", "a double quote inside it starts or ends a quoted part"},
      {"\"a\"b", "", "a double quote inside it starts or ends a quoted part"},
      {"@Invalid()", "", "a value that starts with \"@\" is read as a typed value"},
      {"@@x", "", "a value that starts with \"@\" is read as a typed value"},
      {"\"a;b\"", "a;b", ""},
      {"\"a,b\"", "a,b", ""},
      {"a#b", "a#b", ""},
      {"\" padded \"", " padded ", ""},
      {"  trimmed  ", "trimmed", ""},
      {"Grüße€", "Grüße€", ""},
  };
  for (const Case& c : cases) {
    SettingsFolder folder;
    // The password comes before the URL and the user name on purpose: in the row "line\" the
    // backslash joins the next line to the value. The message must still be about the password,
    // not about a sendsms-url that seems to be missing.
    folder.write("[gateway]\nbackend=kannel\n[kannel]\npassword=" + c.line +
                 "\nsendsms-url=http://127.0.0.1:13013/cgi-bin/sendsms\nusername=pelnax\n");
    const std::string error = folder.error();
    if (c.password.empty()) {
      // Only the reason differs from row to row, so the start and the end of the message are
      // checked apart from each other and the advice in the last part need not be repeated in the
      // table.
      EXPECT_TRUE(error.starts_with("[kannel] password would not be used as written: " + c.why))
          << c.line << ": " << error;
      EXPECT_TRUE(error.ends_with("name that file in [kannel] password-file instead")) << error;
    } else {
      // Stops here if the password was refused, because the load() on the next line would then
      // throw instead of returning settings.
      ASSERT_EQ(error, "") << c.line;
      EXPECT_EQ(folder.load().settings.kannel.password.toStdString(), c.password) << c.line;
    }
  }
}

TEST(Settings, AUserNameIsUsedAsWrittenOrRefused) {
  SettingsFolder folder;
  folder.write(
      "[gateway]\nbackend=kannel\n[kannel]\nusername=dom\\user\npassword=x\n"
      "sendsms-url=http://h/\n");
  EXPECT_EQ(folder.error(),
            "[kannel] username would not be used as written: \"\\\" starts an "
            "escape sequence in pelnaxd.conf; give the user name with "
            "--kannel-user instead");
}

namespace {

// pelnaxd.conf naming `name` as the password file, and that file with `contents` and `mode`.
void writePasswordFile(SettingsFolder& folder, const QString& name, const QByteArray& contents, mode_t mode) {
  // pelnaxd.conf itself gets the default mode 0600, so whatever a test sees about permissions
  // comes from the password file.
  folder.write(
      "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://h/\nusername=u\n"
      "password-file=" +
      name.toStdString() + "\n");
  // A relative name is resolved against the folder of pelnaxd.conf, as the daemon is expected to
  // do; an absolute one is returned unchanged, so the same helper can place the file in another
  // folder.
  const QString path = QDir(folder.path()).absoluteFilePath(name);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(contents);
  f.close();
  // The mode is set last, so one without write permission, such as 0400, does not get in the way
  // of filling the file.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

}  // namespace

TEST(Settings, APasswordFileGivesItsContentsAsTheyAreButForOneFinalLineBreak) {
  // Holds the characters that pelnaxd.conf would treat as syntax (backslash, semicolon, quote,
  // comma) besides inner blanks and letters beyond ASCII. Here they all come through untouched,
  // because the password file is not parsed as INI.
  const QByteArray password = "p\\a;s\"s,w =@rd Grüße";
  // Many editors end a file with a line break, so the file with one and the file without must give
  // the same password.
  for (const QByteArray& contents : {password, password + '\n'}) {
    SettingsFolder folder;
    writePasswordFile(folder, QStringLiteral("kannel-password"), contents, 0600);
    EXPECT_EQ(folder.load().settings.kannel.password, QString::fromUtf8(password));
    EXPECT_TRUE(folder.warnings.isEmpty()) << folder.warnings.join(u'\n').toStdString();
  }
  QTemporaryDir elsewhere;
  SettingsFolder folder;
  // An absolute path outside the settings folder works as well. Mode 0400 passes because the rule
  // concerns the rights of group and others; the owner need not be able to write.
  writePasswordFile(folder, elsewhere.filePath(QStringLiteral("pw")), password, 0400);
  EXPECT_EQ(folder.load().settings.kannel.password, QString::fromUtf8(password));
}

TEST(Settings, APasswordFileThatOthersCanReadOrIsNoPlainPrivateFileIsRefused) {
  struct Case {
    const char* name;
    QByteArray contents;
    mode_t mode;
    std::string error;  // after "[kannel] password-file <path>"
  };
  // A pelnaxd.conf that others can read is only warned about, but a password file is refused, and
  // 0620 shows that write permission alone is enough. One final line break is removed before the
  // contents are judged: "\n" is then empty, while "first\nsecond\n" keeps its inner break, which
  // counts as a control character. The Latin-1 row has bytes that are not valid UTF-8, and 5000
  // bytes exceed the limit of 4096.
  const std::vector<Case> cases{
      {"readable", "secret", 0644, " can be read or changed by other users; make it private: chmod 600 "},
      {"writable", "secret", 0620, " can be read or changed by other users; make it private: chmod 600 "},
      {"empty", "\n", 0600, " is empty"},
      {"two lines", "first\nsecond\n", 0600, " holds control characters"},
      {"tab", "a\tb", 0600, " holds control characters"},
      {"latin-1", "gr\xfc\xdf", 0600, " is not UTF-8 text, which Kannel's password is sent as"},
      {"huge", QByteArray(5000, 'x'), 0600, " is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SettingsFolder folder;
    writePasswordFile(folder, QStringLiteral("pw"), c.contents, c.mode);
    const std::string path = folder.path().toStdString() + "/pw";
    const std::string error = folder.error();
    // Compares only the beginning, since the two messages about permissions go on with the path
    // after "chmod 600 ".
    EXPECT_TRUE(error.starts_with("[kannel] password-file " + path + c.error)) << c.name << ": " << error;
    // Matters for the rows whose contents are "secret": a refusal must name the file without
    // quoting what is in it.
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.name;
  }

  SettingsFolder linked;
  // The target is a private file with good contents, so the symbolic link is the only reason left
  // for refusing it.
  writePasswordFile(linked, QStringLiteral("real"), "secret", 0600);
  ASSERT_TRUE(QFile::link(linked.path() + QStringLiteral("/real"), linked.path() + QStringLiteral("/pw")));
  // Replaces the pelnaxd.conf that writePasswordFile made, which named "real"; from here on the
  // setting names the link.
  linked.write(
      "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://h/\nusername=u\n"
      "password-file=pw\n");
  EXPECT_EQ(linked.error(),
            "[kannel] password-file " + linked.path().toStdString() + "/pw is a symbolic link; name the file itself");

  SettingsFolder absent;
  // The named file does not exist. Unlike a missing pelnaxd.conf, which just means defaults, this
  // stops the start, and the system's own reason is passed on.
  absent.write(
      "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://h/\nusername=u\n"
      "password-file=nowhere\n");
  EXPECT_EQ(absent.error(), "[kannel] password-file " + absent.path().toStdString() +
                                "/nowhere cannot be read: No such file or directory");
}

TEST(Settings, ASettingsPathThatIsNoFileIsABadSetting) {
  SettingsFolder folder;
  // A folder stands where the file belongs. That must not be taken for "no file", or the daemon
  // would quietly run the simulator.
  ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("pelnaxd.conf")));
  EXPECT_EQ(folder.error(), folder.file().toStdString() + " is not a file");
}

// --- the callback token ------------------------------------------------------------------------

namespace {

// lstat looks at the path itself, so a symbolic link would show its own mode and not its target's.
// The mask removes the file type bits: a plain private file has st_mode 0100600 and gives 0600.
// The struct starts zeroed, so a failed call returns 0.
mode_t modeOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
  return info.st_mode & 07777;
}

// The counterpart of SettingsFolder::error() for the token: the message of the SettingsError, or
// "" when a token was read or made.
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
  // Neither "new" nor "new/pelnaxd" exists yet, so the call has to create the whole path and not
  // just the last folder.
  const QString dir = home.filePath(QStringLiteral("new/pelnaxd"));
  const QString token = pelnax::ensureCallbackToken(dir);
  EXPECT_EQ(token.size(), 64);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(token).hasMatch());
  const QString file = dir + QStringLiteral("/callback-token");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // Hidden files are listed as well, so a temporary file with a leading dot that was left behind
  // would be counted beside callback-token.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no scratch file left";
  // The second call must read the file back. A new token at each start would not match callback
  // URLs handed out with the old one.
  EXPECT_EQ(pelnax::ensureCallbackToken(dir), token) << "the token is made at first start only";
  QTemporaryDir other;
  // Another folder gives another token, which a fixed or path-independent constant would fail.
  EXPECT_NE(pelnax::ensureCallbackToken(other.path()), token);
}

TEST(CallbackToken, IsMadePrivateEvenUnderAPermissiveUmask) {
  QTemporaryDir home;
  // With a umask of 0 the system takes away no permission bits, so the file ends up 0600 only if
  // the code asks for that itself. The umask belongs to the whole process and is put back on the
  // next line, before later tests create files.
  const mode_t saved = ::umask(0);
  pelnax::ensureCallbackToken(home.path());
  ::umask(saved);
  EXPECT_EQ(modeOf(home.filePath(QStringLiteral("callback-token"))), 0600u);
}

TEST(CallbackToken, ATokenFileOthersCanReadOrThatIsNoPlainFileIsRefused) {
  QTemporaryDir readable, linked, garbage;
  const QString readableFile = readable.filePath(QStringLiteral("callback-token"));
  pelnax::ensureCallbackToken(readable.path());
  // The token was made properly and only its mode is changed, so the refusal below can come from
  // nothing else. An existing token is neither repaired nor replaced; the user is told to remove
  // it.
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
    // The inner block destroys the QFile, which flushes and closes it, before the token is read
    // below.
    QFile f(garbageFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("short\n");
  }
  // Private permissions, so the complaint has to be about the contents: "short" has 5 characters
  // where at least 32 are needed.
  ASSERT_EQ(::chmod(QFile::encodeName(garbageFile).constData(), 0600), 0);
  EXPECT_EQ(tokenError(garbage.path()),
            garbageFile.toStdString() +
                " does not hold a callback token (32 to 256 letters, digits, \"-\" or \"_\"); "
                "remove it to make a new one");
}
