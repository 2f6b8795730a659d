// SPDX-License-Identifier: MIT
// The client's bus connection: made on first use and not before, tried again while no bus is
// there, and answers that wait for the work queued before them.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>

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

// Sets an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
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
  const char* name_;
  std::optional<QByteArray> previous_;
};

class ClientBusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().isEmpty()) << "no private bus"; }

  // The unique names on the bus: one per connection.
  QStringList connections() {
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
  QCoreApplication::processEvents();
  EXPECT_EQ(connections(), before);
  EXPECT_TRUE(gateway.uniqueName().isEmpty());
  EXPECT_FALSE(client->connected());

  ASSERT_NE(client->connection(), nullptr);
  EXPECT_TRUE(client->connected());
  const QString name = gateway.uniqueName();
  EXPECT_TRUE(name.startsWith(QLatin1Char(':'))) << name.toStdString();
  EXPECT_TRUE(connections().contains(name));
  EXPECT_EQ(client->connection(), client->connection()) << "one connection, made once";
}

TEST_F(ClientBusTest, ASessionBusThatIsNotThereIsTriedAgainOnTheNextUse) {
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/telvra-bus");
  const std::shared_ptr<ClientBus> client = ClientBus::session();
  EXPECT_EQ(client->connection(), nullptr);
  EXPECT_EQ(client->connection(), nullptr);
  EXPECT_FALSE(client->connected());
  EXPECT_TRUE(client->uniqueName().isEmpty());

  address.set(bus.address().toUtf8());
  ASSERT_NE(client->connection(), nullptr);
  const QString name = client->uniqueName();
  EXPECT_TRUE(connections().contains(name)) << name.toStdString();
}

TEST_F(ClientBusTest, AnAnswerCountsOnlyAfterTheWorkQueuedBeforeItAndTheWaitServesThatWork) {
  const std::shared_ptr<ClientBus> client = ClientBus::at(bus.address());
  sd_bus* connection = client->connection();
  ASSERT_NE(connection, nullptr);
  std::vector<std::string> seen;
  std::optional<ClientBus::Outcome> outcome;
  client->later([&] {
    seen.push_back("first begins");
    remote::sdbus::Message call;
    ASSERT_GE(sd_bus_message_new_method_call(connection, call.out(), "org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"),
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
  const ClientBus::Result result = client->callAndWait(remote::sdbus::Message(), std::chrono::seconds(1));
  EXPECT_EQ(result.outcome, ClientBus::Outcome::NotSent);
  EXPECT_EQ(result.error, -ENOTCONN);
  EXPECT_FALSE(client->askBus("GetNameOwner", "org.telvra.Pelnax"));
}
