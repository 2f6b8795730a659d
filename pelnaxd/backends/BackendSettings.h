// SPDX-License-Identifier: MIT
// What each backend is configured with, as read from the settings folder
// ($XDG_CONFIG_HOME/pelnaxd/) and the daemon's command line. Plain data: reading and checking the
// settings happens in one place, before any backend is made.
#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>

namespace pelnax {

// [modemmanager] in pelnaxd.conf.
struct ModemManagerSettings {
  // The modem to use: its equipment identifier (IMEI) or its object path
  // (/org/freedesktop/ModemManager1/Modem/N). Empty: the first modem with messaging.
  QString modem;
  // Where ModemManager's bus is: empty for the system bus; otherwise a D-Bus address (tests run
  // ModemManager on a private bus).
  QString busAddress;
  // Where the backend notes the SMS objects it made in ModemManager, so that those a crash left
  // behind are deleted at the next start. Empty: nowhere (only this run's are cleaned up).
  QString recordFile;
  // Whether each message asks the network for a delivery report ([modemmanager]
  // delivery-reports=yes|no). Some operators charge for them.
  bool deliveryReports = true;
};

// [kannel] in pelnaxd.conf.
struct KannelSettings {
  // smsbox's sendsms interface, e.g. http://127.0.0.1:13013/cgi-bin/sendsms
  QUrl sendsmsUrl;
  // The sendsms user's name and password. The password goes to Kannel and nowhere else.
  QString username;
  QString password;
  // Where the daemon listens for incoming messages and delivery reports (loopback by default).
  QString callbackHost = QStringLiteral("127.0.0.1");
  std::uint16_t callbackPort = 13080;
  // Where Kannel reaches that endpoint, http://HOST:PORT (it goes into each dlr-url). Empty: the
  // address listened on, which must then be a concrete one (not 0.0.0.0 or ::).
  QUrl callbackUrl;
  // The secret every callback must carry; made at first start and kept in the settings folder
  // with mode 0600.
  QString callbackToken;
};

// [kdeconnect] in pelnaxd.conf.
struct KdeConnectSettings {
  // The phone: its KDE Connect device id or the name it announces. Empty: the one paired,
  // reachable phone with the SMS plugin.
  QString device;
  // Where kdeconnectd's bus is: empty for the session bus; otherwise a D-Bus address (tests).
  QString busAddress;
};

}  // namespace pelnax
