// SPDX-License-Identifier: MIT
// The ready connection point: who may subscribe, cookies, and firing while subscribers change.
#include <gtest/gtest.h>

#include <functional>

#include "automation/ComObject.h"
#include "automation/ConnectionPoint.h"

using namespace automation;

namespace {

// Drives a ConnectionPoint with recording sinks: Advise admits a sink and yields its cookie, fire
// reaches the subscribed sinks through Invoke, and Unadvise ends the subscription a cookie names.
// The sinks note the dispatch identifiers they receive, and can overwrite an argument or run a
// callback in the middle of a call, which is how the last test changes the subscriber list while
// it is in use.
const Guid kEvents{0xEEEE0001, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};

class Sink final : public ComObject<Sink, IDispatch> {
 public:
  explicit Sink(bool answersEvents) : answersEvents_(answersEvents) {}
  HRESULT GetTypeInfoCount(std::uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, std::uint32_t, std::int32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(std::int32_t dispId, const Guid&, std::uint32_t, std::uint16_t, DispParams* p, OleVariant*, ExcepInfo*,
                 std::uint32_t*) override {
    calls.push_back(dispId);
    // Spoils the argument on purpose: if fire handed out the caller's own values, the caller would
    // see the change afterwards.
    if (p && p->argCount > 0) p->args[0] = OleVariant(u"overwritten");
    if (onInvoke) onInvoke();
    return S_OK;
  }
  std::vector<std::int32_t> calls;
  std::function<void()> onInvoke;

 protected:
  void* findInterface(const Guid& id) override {
    // The event interface has no C++ type of its own here; its identifier is answered with the
    // plain IDispatch part, and only when the sink was told to support it.
    if (id == kEvents && answersEvents_) return static_cast<IDispatch*>(this);
    return ComObject::findInterface(id);
  }

 private:
  bool answersEvents_;
};

TEST(ConnectionPoint, AcceptsOnlySinksOfItsEventInterface) {
  auto point = ConnectionPoint::create(kEvents, nullptr);
  // Starts non-zero to show that a refused Advise resets the cookie instead of leaving it alone.
  std::uint32_t cookie = 99;
  EXPECT_EQ(point->Advise(Sink::create(false).get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(point->subscriberCount(), 0u);
}

TEST(ConnectionPoint, CookiesAreDistinctAndUnadviseEndsExactlyOne) {
  auto point = ConnectionPoint::create(kEvents, nullptr);
  auto a = Sink::create(true);
  auto b = Sink::create(true);
  std::uint32_t ca = 0, cb = 0;
  ASSERT_EQ(point->Advise(a.get(), &ca), S_OK);
  ASSERT_EQ(point->Advise(b.get(), &cb), S_OK);
  EXPECT_NE(ca, 0u);
  EXPECT_NE(ca, cb);
  EXPECT_EQ(point->Unadvise(ca), S_OK);
  // A cookie works once; using it again is reported like one that was never issued, and b's
  // subscription stays.
  EXPECT_EQ(point->Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
  point->fire(6, {});
  EXPECT_TRUE(a->calls.empty());
  EXPECT_EQ(b->calls, std::vector<std::int32_t>{6});
}

TEST(ConnectionPoint, FiringSurvivesASubscriberLeavingDuringItsCall) {
  auto point = ConnectionPoint::create(kEvents, nullptr);
  auto a = Sink::create(true);
  auto b = Sink::create(true);
  std::uint32_t ca = 0, cb = 0;
  point->Advise(a.get(), &ca);
  point->Advise(b.get(), &cb);
  // Ends both subscriptions from inside a's call. fire must still return two results, so removal
  // may not disturb the round under way, yet no subscriber is left afterwards.
  a->onInvoke = [&] {
    point->Unadvise(ca);
    point->Unadvise(cb);
  };
  const std::vector<OleVariant> args{OleVariant(u"kept")};
  EXPECT_EQ(point->fire(3, args), (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(args[0], OleVariant(u"kept")) << "each sink gets its own copy";
  EXPECT_EQ(point->subscriberCount(), 0u);
}

}  // namespace
