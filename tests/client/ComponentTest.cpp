// SPDX-License-Identifier: MIT
// Owned components: destroyed with their owner, told when the owner has been loaded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientFixture.h"

namespace {

class Recorder final : public framework::TComponent {
 public:
  Recorder(TComponent* owner, std::vector<std::string>& log, std::string name)
      : TComponent(owner), log_(log), name_(std::move(name)) {}
  ~Recorder() override { log_.push_back(name_ + " destroyed"); }

 protected:
  void Loaded() override { log_.push_back(name_ + " loaded"); }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(Component, OwnedComponentsAreLoadedInOrderAndDestroyedWithTheirOwner) {
  std::vector<std::string> log;
  {
    framework::TComponent owner(nullptr);
    auto& first = owner.createOwned<Recorder>(log, "first");
    owner.createOwned<Recorder>(log, "second");
    EXPECT_EQ(first.Owner(), &owner);
    EXPECT_EQ(owner.ComponentCount(), 2u);
    owner.NotifyLoaded();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"first loaded", "second loaded", "second destroyed", "first destroyed"}));
}

using LoadingTest = ClientFixture;

TEST_F(LoadingTest, ClientConnectsAfterLoadingOnlyWithAutoConnect) {
  framework::TComponent form(nullptr);
  auto& manual = form.createOwned<TPelnax>();
  auto& automatic = form.createOwned<TPelnax>();
  EXPECT_FALSE(manual.AutoConnect);
  EXPECT_EQ(manual.ConnectKind, framework::TConnectKind::ckRunningOrNew);
  automatic.AutoConnect = true;
  form.NotifyLoaded();
  EXPECT_FALSE(manual.Connected());
  EXPECT_TRUE(automatic.Connected());
  EXPECT_EQ(gateway.creations, 1);
}

TEST_F(LoadingTest, AttachingToAnInterfaceMakesAutoConnectReadFalse) {
  framework::TComponent form(nullptr);
  auto& attached = form.createOwned<TPelnax>();
  attached.AutoConnect = true;
  attached.ConnectKind = framework::TConnectKind::ckAttachToInterface;
  EXPECT_FALSE(attached.AutoConnect);
  // Set either way round, it reads false and the client does not connect after loading.
  auto& setFirst = form.createOwned<TPelnax>();
  setFirst.ConnectKind = framework::TConnectKind::ckAttachToInterface;
  setFirst.AutoConnect = true;
  EXPECT_FALSE(setFirst.AutoConnect);
  form.NotifyLoaded();
  EXPECT_FALSE(attached.Connected());
  EXPECT_FALSE(setFirst.Connected());
  EXPECT_EQ(gateway.lookups + gateway.creations, 0);
  // Any other kind reads the setting as it was made.
  setFirst.ConnectKind = framework::TConnectKind::ckRunningOrNew;
  EXPECT_TRUE(setFirst.AutoConnect);
}

// However a client is made, its gateway identity is in place before its first operation.
using DirectlyBuiltClient = ClientFixture;

TEST_F(DirectlyBuiltClient, OnTheStackConnectsSubscribesAndDispatchesEvents) {
  TPelnax direct(nullptr);
  int started = 0;
  direct.OnServerStarted = [&](TObject* sender) {
    EXPECT_EQ(sender, &direct);
    ++started;
  };
  direct.StartServer();
  EXPECT_TRUE(direct.Connected());
  EXPECT_EQ(gateway.creations, 1);
  ASSERT_EQ(gateway.object()->subscribers(), 1u);
  EXPECT_NE(direct.EventsConnectionCookie(), 0u);
  EXPECT_EQ(gateway.object()->fire(pelnax_events::ServerStarted, {}),
            std::vector<automation::HRESULT>{automation::S_OK});
  EXPECT_EQ(started, 1);
}

// A client made without the construction helpers, whose owner's loading is reached directly.
class PlainClient final : public TPelnax {
 public:
  using TPelnax::TPelnax;
  void ownerLoaded() { Loaded(); }
};

TEST_F(DirectlyBuiltClient, WithAutoConnectConnectsWhenItsOwnerHasLoadedAndSends) {
  auto made = std::make_unique<PlainClient>(nullptr);
  made->AutoConnect = true;
  made->ownerLoaded();
  EXPECT_TRUE(made->Connected());
  EXPECT_EQ(gateway.object()->subscribers(), 1u);
  OleVariant to(u"+15550100123"), text(u"x");
  made->SendSms(to, text);
  EXPECT_EQ(gateway.counters.sendSms, 1);
}

}  // namespace
