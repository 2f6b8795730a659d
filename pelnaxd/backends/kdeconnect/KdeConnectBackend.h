// SPDX-License-Identifier: MIT
// The SMS backend that sends and receives through the user's Android phone, by way of the local
// kdeconnectd over its session-bus API (org.kde.kdeconnect). kdeconnectd gives no id and no
// report for a send: the phone's own copy of the message, coming back with its box (sent,
// failed, outbox), is the report, matched to the send by recipient, text and time. Every call is
// asynchronous and has a time limit; nothing here waits on the bus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "Backend.h"
#include "BackendSettings.h"
#include "PhoneMessage.h"

class QDBusServiceWatcher;
class QTimer;

namespace pelnax {

// Makes the KDE Connect backend. The returned pointer owns it; `parent` is not made its QObject
// parent (that would own it twice).
std::unique_ptr<Backend> makeKdeConnectBackend(const KdeConnectSettings& settings, QObject* parent);

// How far the phone's clock may be behind this computer's: a report dated this much before its
// send still counts as that send's.
inline constexpr std::int64_t kPhoneClockSlackMs = 5 * 60 * 1000;

// Fetching a thread's messages since its newest taken: the messages asked for per page, and
// at most per thread and connection (older ones beyond are not reported).
inline constexpr int kFetchPage = 25;
inline constexpr int kMostFetched = 200;
// A page is over when kdeconnectd has been quiet about the thread this long; after the phone's
// answer that ends it, when quiet this long.
inline constexpr int kFetchQuietMs = 1000;
inline constexpr int kFetchSettleMs = 200;
// When a conversation's fetch asks for its newest message once more (see closeFetch()).
inline constexpr int kFinalReleaseDelayMs = 500;

class KdeConnectBackend : public QObject, public Backend {
  Q_OBJECT

 public:
  explicit KdeConnectBackend(KdeConnectSettings settings);
  ~KdeConnectBackend() override;

  // "kdeconnect".
  std::u16string name() const override;
  // Finds the phone, checks it is paired, reachable and has the SMS plugin, and asks it for its
  // messages.
  void start() override;
  void stop() override;
  // Hands the message to the phone with sms.sendSms.
  void send(std::int32_t id, std::u16string recipient, std::u16string text) override;
  // The incoming message is taken: it is remembered as the newest taken from its thread.
  void acknowledge(std::uint64_t token) override;
  void release(std::uint64_t token) override;
  void offerPending() override;
  // kdeconnectd, the phone, whether it is paired and reachable, and the SMS plugin.
  std::u16string describeState() const override;

 private Q_SLOTS:
  // Every kdeconnectd signal this backend follows (QtDBus delivers raw signals only to slots).
  void onSignal(const QDBusMessage& message);

 private:
  enum class Phase { Stopped, Starting, Started };
  struct Device {
    QString id;
    QString name;
    QString type;
    bool trusted = false;
    bool reachable = false;
    bool smsLoaded = false;
    bool smsEnabled = false;
  };
  // A send handed to the phone whose report has not come yet.
  struct Send {
    std::int32_t id = 0;
    QString recipient;  // plainNumber()
    QString text;
    std::int64_t calledAtMs = 0;
  };
  // An incoming message offered to the service and not yet acknowledged.
  struct Offered {
    kdeconnect::PhoneMessage message;
    bool released = false;
  };
  using Reply = std::function<void(const QDBusMessage&)>;
  using Mark = std::pair<std::int64_t, std::set<std::int64_t>>;  // a date and the uids of that date
  // One thread's messages since its mark, fetched page by page from kdeconnectd's copy.
  struct Fetch {
    std::int64_t thread = 0;
    int end = 0;                      // this page asks for the newest `end`
    std::set<std::int64_t> pageSeen;  // uids of the thread kdeconnectd gave for this page
    std::size_t lastPageSeen = 0;     // and for the page before
    bool replied = false;             // kdeconnectd answered this page's call
    bool releasing = false;           // the page is over: see releaseWorker()
    std::int64_t loaded = -1;         // the thread's count kdeconnectd told since then
    bool reached = false;             // a message at or before the mark came: none is missing
    bool closing = false;             // no more pages, its messages reported: see closeFetch()
    bool finalAsked = false;          // closeFetch() asked for the newest message
    bool releaseAnswered = false;     // the phone answered this page's release
    bool complete = false;            // every message since the mark was seen
    std::int64_t floor = 0;           // seenThrough() of the thread
    std::int64_t newestSeen = std::numeric_limits<std::int64_t>::min();
    std::map<std::int64_t, kdeconnect::PhoneMessage> inbox;  // by uid
  };

  void call(const QString& path, const QString& interface, const QString& member, const QVariantList& args, Reply done);
  void devicesArrived(std::uint64_t generation, const QDBusMessage& reply);
  void chooseDevice(std::uint64_t generation);
  void becomeReady();
  void failStart(const QString& reason);
  void lose(const QString& reason);
  void requestMessages();
  void refreshDevice(std::function<void()> then = {});
  void phoneArrived(const kdeconnect::PhoneMessage& message);
  // Whether the message is the report of a send waiting for one.
  bool reportArrived(const kdeconnect::PhoneMessage& message);
  // Whether it is new and was offered.
  bool incomingArrived(const kdeconnect::PhoneMessage& message);
  void routeIncoming(const kdeconnect::PhoneMessage& message);
  const Mark& baseline(std::int64_t thread);
  void closeSnapshot();
  void startNextFetch();
  void requestPage();
  void fetchSaw(const kdeconnect::PhoneMessage& message);
  void checkPage();
  void releaseWorker();
  void askNewest(std::int64_t thread, Reply done);
  void closeFetch();
  void pageDone();
  void finishFetch();
  void deliverFetched();
  void offer(std::uint64_t token);
  // The stored newest incoming message taken of `thread`: its date and the uids of that date.
  Mark newestTaken(std::int64_t thread) const;
  std::string threadKey(std::int64_t thread) const;
  std::string examinedKey(std::int64_t thread) const;
  // The date up to which the thread needs no fetch (see examinedThrough()).
  std::int64_t examined(std::int64_t thread) const;
  void examinedThrough(std::int64_t thread, std::int64_t date);
  // The date up to which the thread has nothing to fetch: its mark's, or the examined one if later.
  std::int64_t seenThrough(std::int64_t thread);
  QString deviceWords(const Device& device) const;
  QString devicePath() const;

  KdeConnectSettings settings_;
  QString connectionName_;  // empty on the session bus
  QDBusConnection bus_;
  QDBusServiceWatcher* serviceWatcher_ = nullptr;
  Phase phase_ = Phase::Stopped;
  std::uint64_t generation_ = 0;  // ends the callbacks of an abandoned start
  bool daemonRunning_ = false;
  std::map<QString, Device> devices_;  // what the last start saw, by id
  Device device_;                      // the phone in use (empty id: none yet)
  QString problem_;                    // why the last start failed or the phone went, for describeState()
  // The phone's uids seen so far: a report is never a message that was there before its send.
  std::set<std::int64_t> seenUids_;
  std::deque<Send> sends_;  // oldest first
  std::map<std::uint64_t, Offered> offered_;
  std::set<std::pair<std::int64_t, std::int64_t>> taken_;  // (thread, uid) offered or taken this run
  // Each thread's newest taken when this connection first showed it.
  std::map<std::int64_t, Mark> baselines_;
  // What this connection showed first (kdeconnectd's copy and the answer to the first request)
  // may hide older messages since a thread's mark; those threads are fetched, one at a time.
  std::uint64_t connection_ = 0;  // ends the callbacks of an earlier connection's fetch
  bool snapshotOpen_ = false;
  bool snapshotAsked_ = false;                     // kdeconnectd has asked the phone for every thread's newest
  std::map<std::int64_t, std::int64_t> snapshot_;  // thread -> its newest date shown
  std::map<std::int64_t, std::map<std::int64_t, kdeconnect::PhoneMessage>>
      held_;  // incoming of threads not fetched yet
  std::deque<std::int64_t> fetchQueue_;
  std::optional<Fetch> fetch_;
  std::set<std::int64_t> fetched_;  // threads whose new messages now come as they arrive
  QTimer* quiet_ = nullptr;
  QTimer* snapshotTimer_ = nullptr;
  std::uint64_t nextToken_ = 1;
  std::int64_t since_ = 0;  // incoming messages of threads never taken from count from here
};

}  // namespace pelnax
