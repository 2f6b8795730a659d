// SPDX-License-Identifier: MIT
// The client's bus connection: made on first use and not before, tried again while no bus is
// there, answers that wait for the work queued before them, and answers that come too late.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QTimer>

#include <optional>
#include <string>
#include <vector>

#include "ClientBus.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"

using remote::ClientBus;
using testing_support::PrivateBus;
using testing_support::waitUntil;

namespace {

// Answers every call it gets `delayMs` late, with the number of calls answered so far.
class LateAnswers final : public QDBusVirtualObject {
 public:
  explicit LateAnswers(int delayMs) : delayMs_(delayMs) {}
  QString introspect(const QString&) const override { return {}; }
  // Returning true claims the call at once, and the reply follows from the timer, so the server's
  // event loop stays free and several calls can be pending together.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Message and connection are captured as copies because the references end with this function.
    // `this` is a bare pointer, so the object must live until its last timer has fired.
    QTimer::singleShot(delayMs_, [this, message, connection] {
      // The count goes up when an answer is sent, not when its call arrives: the first answer
      // carries 1, the next 2.
      QDBusConnection(connection).send(message.createReply(QVariant::fromValue(uint(++answered_))));
    });
    return true;
  }

 private:
  int delayMs_;
  uint answered_ = 0;
};

// Sets an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
    // Remembered only if it was set, so that the destructor can tell a variable that was empty
    // from one that didn't exist and restore either state.
    if (qEnvironmentVariableIsSet(name)) previous_ = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedEnv() {
    if (previous_)
      qputenv(name_, *previous_);
    else
      qunsetenv(name_);
  }
  // Changes the value while the scope lasts.
  void set(const QByteArray& value) { qputenv(name_, value); }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<QByteArray> previous_;
};

class ClientBusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().isEmpty()) << "no private bus"; }

  // The unique names on the bus: one per connection.
  QStringList connections() {
    // The bus lists well-known names as well, and unique names are those that start with a colon.
    // The control connection asking is among them, so tests compare lists or look for one name and
    // don't rely on a count.
    QStringList names = bus.control().interface()->registeredServiceNames().value();
    names.removeIf([](const QString& n) { return !n.startsWith(QLatin1Char(':')); });
    return names;
  }

  PrivateBus bus;
};

}  // namespace

TEST_F(ClientBusTest, TheGatewayConnectsOnItsFirstUseAndNotBefore) {
  const QStringList before = connections();
  const std::shared_ptr<ClientBus> client = ClientBus::at(bus.address());
  remote::GatewayOverSessionBus gateway(client);
  // Gives work that construction may have queued a chance to run, so that a connection that was
  // merely postponed would show up in the next check.
  QCoreApplication::processEvents();
  EXPECT_EQ(connections(), before);
  EXPECT_TRUE(gateway.uniqueName().isEmpty());
  EXPECT_FALSE(client->connected());

  // Asking for the connection is what makes it. The gateway shares this client, so its unique name
  // appears from here on without a call of its own.
  ASSERT_NE(client->connection(), nullptr);
  EXPECT_TRUE(client->connected());
  const QString name = gateway.uniqueName();
  EXPECT_TRUE(name.startsWith(QLatin1Char(':'))) << name.toStdString();
  EXPECT_TRUE(connections().contains(name));
  EXPECT_EQ(client->connection(), client->connection()) << "one connection, made once";
}

TEST_F(ClientBusTest, ASessionBusThatIsNotThereIsTriedAgainOnTheNextUse) {
  // Nothing listens at this path, so connecting fails at once. The scope puts the previous address
  // back for later tests in this process.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/telvra-bus");
  const std::shared_ptr<ClientBus> client = ClientBus::session();
  EXPECT_EQ(client->connection(), nullptr);
  // A second failure in a row shows that asking again is harmless while the bus is away.
  EXPECT_EQ(client->connection(), nullptr);
  EXPECT_FALSE(client->connected());
  EXPECT_TRUE(client->uniqueName().isEmpty());

  // The same client object must now succeed, which it can only do if it reads the variable at each
  // attempt and not once when it was made.
  address.set(bus.address().toUtf8());
  ASSERT_NE(client->connection(), nullptr);
  const QString name = client->uniqueName();
  EXPECT_TRUE(connections().contains(name)) << name.toStdString();
}

// Both pieces are queued before the loop runs. The first one waits inside itself for its answer,
// and "second" must run during that wait. If the wait didn't serve the queue, "second" would come
// last; if the answer could overtake queued work, the order would depend on timing.
TEST_F(ClientBusTest, AnAnswerCountsOnlyAfterTheWorkQueuedBeforeItAndTheWaitServesThatWork) {
  const std::shared_ptr<ClientBus> client = ClientBus::at(bus.address());
  sd_bus* connection = client->connection();
  ASSERT_NE(connection, nullptr);
  std::vector<std::string> seen;
  std::optional<ClientBus::Outcome> outcome;
  client->later([&] {
    seen.push_back("first begins");
    remote::sdbus::Message call;
    // A failed ASSERT leaves only this lambda. "first answered" is then never recorded, and the
    // wait for three entries fails the test.
    ASSERT_GE(sd_bus_message_new_method_call(connection, call.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId"),
              0);
    const ClientBus::Result result = client->callAndWait(call, std::chrono::seconds(10));
    outcome = result.outcome;
    EXPECT_EQ(sd_bus_message_is_method_error(result.reply.get(), nullptr), 0);
    seen.push_back("first answered");
  });
  client->later([&] { seen.push_back("second"); });
  ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"first begins", "second", "first answered"}));
  EXPECT_EQ(outcome, ClientBus::Outcome::Answered);
}

TEST_F(ClientBusTest, ACallOnABusThatIsNotThereIsNotSent) {
  const std::shared_ptr<ClientBus> client = ClientBus::at(QStringLiteral("unix:path=/nonexistent/telvra-bus"));
  // The null message is no obstacle, as the missing connection is noticed first. The error is a
  // negative errno value, as sd-bus reports them.
  const ClientBus::Result result = client->callAndWait(remote::sdbus::Message(), std::chrono::seconds(1));
  EXPECT_EQ(result.outcome, ClientBus::Outcome::NotSent);
  EXPECT_EQ(result.error, -ENOTCONN);
  EXPECT_FALSE(client->askBus("GetNameOwner", "org.telvra.Pelnax"));
}

TEST_F(ClientBusTest, AnAnswerThatComesAfterTheWaitGaveUpGoesToItsLateTakerOnly) {
  QDBusConnection server = bus.connect(QStringLiteral("late server"));
  LateAnswers late(300);
  ASSERT_TRUE(server.registerVirtualObject(QStringLiteral("/late"), &late));
  const std::shared_ptr<ClientBus> client = ClientBus::at(bus.address());
  sd_bus* connection = client->connection();
  ASSERT_NE(connection, nullptr);
  // Builds a fresh message for each call, since sending seals a message. It uses EXPECT because an
  // ASSERT returns without a value, which doesn't fit a lambda that returns the message.
  const auto call = [&] {
    remote::sdbus::Message m;
    EXPECT_GE(sd_bus_message_new_method_call(connection, m.out(), server.baseService().toUtf8().constData(), "/late",
                                             "org.example.Late", "Answer"),
              0);
    return m;
  };
  std::vector<std::uint32_t> lateAnswers;
  // The server takes 300 ms and the wait ends after 50, so this must return without an answer
  // while the taker stays registered. `lateAnswers` is declared before the call because the taker
  // writes to it long after the call has returned.
  const ClientBus::Result taken =
      client->callAndWait(call(), std::chrono::milliseconds(50), [&](sd_bus_message* answer) {
        std::uint32_t n = 0;
        if (sd_bus_message_read_basic(answer, 'u', &n) > 0) lateAnswers.push_back(n);
      });
  EXPECT_EQ(taken.outcome, ClientBus::Outcome::NoAnswer);
  EXPECT_TRUE(lateAnswers.empty());
  // Without a late taker the wait ends as before (the bus's own timeout) and the answer is dropped.
  const ClientBus::Result dropped = client->callAndWait(call(), std::chrono::milliseconds(50));
  // The outcome is Answered although the server said nothing: the reply is the timeout error,
  // which is why the next line checks that it is one. NoAnswer is the result only when a late
  // taker was given.
  EXPECT_EQ(dropped.outcome, ClientBus::Outcome::Answered);
  EXPECT_GT(sd_bus_message_is_method_error(dropped.reply.get(), nullptr), 0);
  ASSERT_TRUE(waitUntil([&] { return !lateAnswers.empty(); }));
  // The second answer is due about 300 ms after its call, so half a second is enough for it to
  // arrive. If it reached the first call's taker, the list would hold 1 and 2.
  QTest::qWait(500);
  EXPECT_EQ(lateAnswers, std::vector<std::uint32_t>{1});
}
