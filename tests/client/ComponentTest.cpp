// SPDX-License-Identifier: MIT
// Owned components: destroyed with their owner, told when the owner has been loaded.
#include <gtest/gtest.h>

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
  EXPECT_EQ(log, (std::vector<std::string>{"first loaded", "second loaded", "second destroyed",
                                           "first destroyed"}));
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

}  // namespace
