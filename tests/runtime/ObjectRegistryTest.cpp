// SPDX-License-Identifier: MIT
// Finding and creating objects by class identifier, and the apartment they need.
#include <gtest/gtest.h>

#include "Instrumented.h"
#include "automation/Apartment.h"
#include "automation/ObjectRegistry.h"

using namespace automation;
using testing_objects::Sample;

namespace {

const Guid kClass{0xAAAA0001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(Apartment, SecondStartSucceedsAndOnlyMatchingEndsCloseIt) {
  ASSERT_FALSE(apartmentStarted());
  {
    ApartmentScope outer;
    EXPECT_EQ(outer.status(), S_OK);
    {
      ApartmentScope inner;
      // S_FALSE still counts as a start: it needs its own matching end, which is why the apartment
      // stays open after this scope closes.
      EXPECT_EQ(inner.status(), S_FALSE);
    }
    EXPECT_TRUE(apartmentStarted());
  }
  EXPECT_FALSE(apartmentStarted());
}

TEST(ObjectRegistry, NeedsAStartedApartment) {
  int destroyed = 0;
  // Registering works without an apartment; only the lookup and the creation below are refused.
  auto reg = registerActiveObject(kClass, Sample::create(destroyed));
  ComPtr<IUnknown> out;
  EXPECT_EQ(getActiveObject(kClass, out), CO_E_NOTINITIALIZED);
  EXPECT_EQ(createInstance(kClass, out), CO_E_NOTINITIALIZED);
  EXPECT_FALSE(out);
}

TEST(ObjectRegistry, UnknownClassesAreUnavailableAndUnregistered) {
  ApartmentScope apartment;
  ComPtr<IUnknown> out;
  EXPECT_EQ(getActiveObject(kClass, out), MK_E_UNAVAILABLE);
  EXPECT_EQ(createInstance(kClass, out), REGDB_E_CLASSNOTREG);
}

TEST(ObjectRegistry, RunningObjectsArePublishedUntilRevoked) {
  ApartmentScope apartment;
  int destroyed = 0;
  {
    auto reg = registerActiveObject(kClass, Sample::create(destroyed));
    // Declared after the registration, so it is released first and the table then holds the last
    // reference.
    ComPtr<IUnknown> out;
    EXPECT_EQ(getActiveObject(kClass, out), S_OK);
    EXPECT_TRUE(out);
  }
  EXPECT_EQ(destroyed, 1) << "revoking must release the table's reference";
  ComPtr<IUnknown> out;
  EXPECT_EQ(getActiveObject(kClass, out), MK_E_UNAVAILABLE);
}

TEST(ObjectRegistry, NewestClassRegistrationAnswersUntilRevoked) {
  ApartmentScope apartment;
  int destroyed = 0;
  std::string made;
  auto first = registerClass(kClass, [&](ComPtr<IUnknown>& out) {
    made += "first ";
    out = Sample::create(destroyed);
    return S_OK;
  });
  ComPtr<IUnknown> out;
  {
    auto second = registerClass(kClass, [&](ComPtr<IUnknown>&) {
      made += "second ";
      return E_OUTOFMEMORY;
    });
    // The newest factory's failure is final: the call doesn't fall back to the first one, as the
    // order recorded in made confirms.
    EXPECT_EQ(createInstance(kClass, out), E_OUTOFMEMORY);
    EXPECT_FALSE(out);
  }
  EXPECT_EQ(createInstance(kClass, out), S_OK);
  EXPECT_EQ(made, "second first ");
}

TEST(ObjectRegistry, FactoryClaimingSuccessWithoutAnObjectIsAFailure) {
  ApartmentScope apartment;
  // Reports success but leaves the pointer empty; createInstance must catch this, or callers would
  // trust a null object.
  auto reg = registerClass(kClass, [](ComPtr<IUnknown>&) { return S_OK; });
  ComPtr<IUnknown> out;
  EXPECT_EQ(createInstance(kClass, out), E_UNEXPECTED);
}

// A local server whose answers the test sets: launch either fails with the chosen code or makes an
// object that findRunning reports from then on. The counters show which of the two the registry
// called.
class ScriptedServer final : public LocalServer {
 public:
  HRESULT findRunning(ComPtr<IUnknown>& out) override {
    ++found;
    if (running) out = running;
    return running ? S_OK : MK_E_UNAVAILABLE;
  }
  HRESULT launch(ComPtr<IUnknown>& out) override {
    ++launched;
    // Counted before the failure check, so failed attempts show in launched too.
    if (launchFailure) return launchFailure;
    out = running = Sample::create(destroyed);
    return S_OK;
  }
  int found = 0, launched = 0, destroyed = 0;
  HRESULT launchFailure = S_OK;
  // Placed after destroyed, which the held Sample refers to, so that members are torn down in the
  // right order.
  ComPtr<IUnknown> running;
};

TEST(ObjectRegistry, LocalServersSitBehindTheSameLookupAndCreation) {
  ApartmentScope apartment;
  auto server = std::make_shared<ScriptedServer>();
  auto reg = registerLocalServer(kClass, server);
  ComPtr<IUnknown> out;
  EXPECT_EQ(getActiveObject(kClass, out), MK_E_UNAVAILABLE);
  server->launchFailure = CO_E_SERVER_EXEC_FAILURE;
  EXPECT_EQ(createInstance(kClass, out), CO_E_SERVER_EXEC_FAILURE);
  server->launchFailure = S_OK;
  EXPECT_EQ(createInstance(kClass, out), S_OK);
  EXPECT_EQ(getActiveObject(kClass, out), S_OK);
  // The two lookups account for both calls, so createInstance went straight to launch without
  // searching for a running object.
  EXPECT_EQ(server->found, 2);
  // One failed launch and one successful one.
  EXPECT_EQ(server->launched, 2);
  // An in-process class of the same identifier is preferred for creation.
  int destroyed = 0;
  auto local = registerClass(kClass, [&](ComPtr<IUnknown>& o) {
    o = Sample::create(destroyed);
    return S_OK;
  });
  EXPECT_EQ(createInstance(kClass, out), S_OK);
  // Still 2, so the in-process factory answered and the server was not asked to launch.
  EXPECT_EQ(server->launched, 2);
}

}  // namespace
