// SPDX-License-Identifier: MIT
// Messages up to the bus's own limit, sent by a peer of the test to the daemon or to a client's
// event sink: each gets its answer, and the process keeps serving calls and events afterwards.
//
// The test buses allow 1,000,000,000 bytes a message in their configuration; dbus-daemon caps
// that at the protocol's maximum of 128 MiB. A message larger than the 63 MiB that libdbus lets a
// connection hold in received messages once left the receiver deaf for good.
#include <gtest/gtest.h>

#include <ostream>

#include <QDBusObjectPath>
#include <QDBusVariant>

#include <memory>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"

using testing_support::DaemonControl;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
namespace wire = remote::wire;

namespace {

// The whole message, header included, must stay within 128 MiB, and an array within 64 MiB.
constexpr qsizetype kNearBusLimit = (qsizetype{128} << 20) - (qsizetype{64} << 10);
// Over the 63 MiB that libdbus lets a connection hold; fits in an array.
constexpr qsizetype kOverReceiveLimit = (qsizetype{64} << 20) - (qsizetype{4} << 10);

// Both texts are built on the first call and then shared by the cases, since QString copies share
// their data until one is written to. They take two bytes a character in memory but one on the
// wire. A size other than kNearBusLimit gets the shorter text.
const QString& huge(qsizetype size) {
  static QString nearLimit(kNearBusLimit, QLatin1Char('x'));
  static QString overReceive(kOverReceiveLimit, QLatin1Char('y'));
  return size == kNearBusLimit ? nearLimit : overReceive;
}

// Wraps a value as a D-Bus variant, the form in which SendSms takes its arguments and Invoke its
// list elements.
QVariant v(const QVariant& inner) { return QVariant::fromValue(QDBusVariant(inner)); }

// Chooses how the test finds the receiver: the daemon has a fixed name and path, while the sink's
// are known only once the client has subscribed.
enum class Target { Daemon, ClientSink };

struct LargeCall {
  const char* name;
  Target target;
  const char* interface;
  const char* member;
  // A function and not a ready list, because the table is built when the tests are registered;
  // this way a huge text is made only when a case that needs it runs.
  std::function<QVariantList()> args;
  const char* error;       // the D-Bus error expected
  const char* words = "";  // in its text
  friend void PrintTo(const LargeCall& c, std::ostream* os) { *os << c.name; }
};

class LargeMessageTest : public ::testing::TestWithParam<LargeCall> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty());
    ASSERT_NE(bus.startDaemon(), 0);
  }
  // Sends `call` from a peer other than the gateway and the client.
  QDBusMessage send(QDBusMessage call) {
    // With auto-start on, the bus could launch a new daemon in place of one that died and let it
    // answer, which would hide the crash.
    call.setAutoStartService(false);
    return testing_support::callAndWait(sender, call, 60000);
  }
  // The daemon answers calls and the client gets the events they cause.
  void expectEverythingStillWorks() {
    // Checks three ways through the processes: a call to the daemon, a call from the client, and
    // events from the daemon back to the client. StartServer and the incoming message account for
    // the two further events; they are counted from `before` because the recorder keeps its lines
    // from one round to the next.
    EXPECT_EQ(control.call(pelnax::daemonInterface(), QStringLiteral("Status")).type(), QDBusMessage::ReplyMessage);
    const std::size_t before = a->lines.size();
    a->client->StartServer();
    control.deliverIncoming(u"+1", u"after the large message");
    ASSERT_TRUE(a->waitForEvents(before + 2));
    EXPECT_EQ(a->lines.back(), "received '+1' 'after the large message'");
  }

  automation::ApartmentScope apartment;
  PrivateBus bus;
  // A connection of its own, so to the client's sink this peer is a stranger and not the gateway
  // it subscribed to.
  QDBusConnection sender = bus.connect(QStringLiteral("sender"));
  remote::GatewayOverSessionBus gateway{bus.address()};
  DaemonControl control{bus.control()};
  std::unique_ptr<EventRecorder> a = std::make_unique<EventRecorder>();
};

}  // namespace

TEST_P(LargeMessageTest, GetsItsAnswerAndTheProcessKeepsServing) {
  const LargeCall& c = GetParam();
  // Connecting subscribes the client, which gives the sink cases an object to call and lets the
  // later check receive events.
  a->client->Connect();
  QDBusMessage call;
  if (c.target == Target::Daemon) {
    call = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), QString::fromUtf8(c.interface),
                                          QString::fromUtf8(c.member));
  } else {
    const auto subscriptions = control.subscriptions();
    // Exactly one subscription, so the address taken from it must be that of this test's client.
    ASSERT_EQ(subscriptions.size(), 1u);
    call = QDBusMessage::createMethodCall(subscriptions[0].owner, subscriptions[0].sink.path(),
                                          QString::fromUtf8(c.interface), QString::fromUtf8(c.member));
  }
  call.setArguments(c.args());
  // The second round sends the same message to the same processes, to show that the first left no
  // receive allowance used up and no connection stalled.
  for (int round = 0; round < 2; ++round) {
    const QDBusMessage answer = send(call);
    EXPECT_EQ(answer.errorName().toStdString(), c.error) << answer.errorMessage().left(200).toStdString();
    // An error text that quoted the argument would itself be many megabytes long; the left() calls
    // keep a failure's own output short as well.
    EXPECT_LT(answer.errorMessage().size(), 1000) << "the answer does not echo the input";
    EXPECT_TRUE(answer.errorMessage().contains(QString::fromUtf8(c.words)))
        << answer.errorMessage().left(1000).toStdString();
    expectEverythingStillWorks();
  }
}

// These interface names are written out here, while the bus name and object path come from wire; a
// change to an interface name has to be made here too.
const char kGw[] = "org.telvra.Pelnax1";
const char kSim[] = "org.telvra.Pelnax1.Simulation";
const char kDaemon[] = "org.telvra.Pelnax1.Daemon";
const char kSink[] = "org.telvra.Pelnax1.EventSink";

// The daemon has to name the actual fault, be it the argument, the property, the interface or the
// method. The sink answers AccessDenied even for a method it does not have, because the sender is
// judged before the member.
INSTANTIATE_TEST_SUITE_P(
    Calls, LargeMessageTest,
    ::testing::Values(
        LargeCall{"SendSmsWithATextNearTheBusLimit", Target::Daemon, kGw, "SendSms",
                  [] {
                    return QVariantList{v(QStringLiteral("+1")), v(huge(kNearBusLimit))};
                  },
                  "org.telvra.Pelnax1.Error.InvalidArgument", "too long"},
        LargeCall{"SendSmsWithATextOverTheReceiveLimit", Target::Daemon, kGw, "SendSms",
                  [] {
                    return QVariantList{v(QStringLiteral("+1")), v(huge(kOverReceiveLimit))};
                  },
                  "org.telvra.Pelnax1.Error.InvalidArgument"},
        LargeCall{"AdviseWithAPathOverTheReceiveLimit", Target::Daemon, kGw, "Advise",
                  [] {
                    QString path = huge(kOverReceiveLimit);
                    // An object path must begin with a slash, and QDBusObjectPath rejects one that
                    // does not. Writing to the copy detaches it, so the shared text stays as it
                    // was for other cases.
                    path[0] = QLatin1Char('/');
                    return QVariantList{QVariant::fromValue(QDBusObjectPath(path))};
                  },
                  "org.freedesktop.DBus.Error.InvalidArgs", "longer than 1024 characters"},
        LargeCall{"AdviseWithAPathJustOverWhatSdBusReads", Target::Daemon, kGw, "Advise",
                  [] {
                    // Far smaller than the other texts, yet well past the 1024 characters allowed,
                    // so it must get the same answer as the path of nearly 64 MiB.
                    QString path(70000, QLatin1Char('p'));
                    path[0] = QLatin1Char('/');
                    return QVariantList{QVariant::fromValue(QDBusObjectPath(path))};
                  },
                  "org.freedesktop.DBus.Error.InvalidArgs", "longer than 1024 characters"},
        LargeCall{"PropertiesGetWithANameNearTheBusLimit", Target::Daemon, "org.freedesktop.DBus.Properties", "Get",
                  [] {
                    return QVariantList{QStringLiteral("org.telvra.Pelnax1.Daemon"), huge(kNearBusLimit)};
                  },
                  "org.freedesktop.DBus.Error.UnknownProperty", "No property by that name"},
        LargeCall{"PropertiesGetWithAnInterfaceNearTheBusLimit", Target::Daemon, "org.freedesktop.DBus.Properties",
                  "Get",
                  [] {
                    return QVariantList{huge(kNearBusLimit), QStringLiteral("Started")};
                  },
                  "org.freedesktop.DBus.Error.UnknownInterface", "no interface by that name"},
        LargeCall{"StatusWithAnArgumentNearTheBusLimit", Target::Daemon, kDaemon, "Status",
                  [] { return QVariantList{huge(kNearBusLimit)}; }, "org.freedesktop.DBus.Error.InvalidArgs"},
        LargeCall{"DeliverIncomingWithATextNearTheBusLimit", Target::Daemon, kSim, "DeliverIncoming",
                  [] {
                    return QVariantList{QStringLiteral("+1"), huge(kNearBusLimit)};
                  },
                  "org.freedesktop.DBus.Error.InvalidArgs"},
        LargeCall{"UnknownMethodWithAnArgumentNearTheBusLimit", Target::Daemon, kGw, "Explode",
                  [] { return QVariantList{huge(kNearBusLimit)}; }, "org.freedesktop.DBus.Error.UnknownMethod"},
        LargeCall{"EventCallToTheSinkFromAStrangerOverTheReceiveLimit", Target::ClientSink, kSink, "Invoke",
                  [] {
                    // Uses the shorter text because it travels inside the "av" array, which may
                    // hold at most 64 MiB; the 4 KiB left over make room for the element's
                    // signature and length.
                    return QVariantList{3, QVariant::fromValue(QVariantList{v(huge(kOverReceiveLimit))})};
                  },
                  "org.freedesktop.DBus.Error.AccessDenied"},
        LargeCall{"UnknownMethodOnTheSinkNearTheBusLimit", Target::ClientSink, kSink, "Explode",
                  [] { return QVariantList{huge(kNearBusLimit)}; }, "org.freedesktop.DBus.Error.AccessDenied"}),
    [](const auto& info) { return std::string(info.param.name); });
