// SPDX-License-Identifier: MIT
// Reference ownership: adopt and share differ, out-parameters release what they replace.
#include <gtest/gtest.h>

#include "Instrumented.h"

using namespace automation;
using testing_objects::ISample;
using testing_objects::Sample;

namespace {

// Follows single references through Sample, whose count and destruction counter make each change
// of ownership visible. References are created, shared, copied, moved, dropped by put, then
// detached and adopted again; the last test asks the object for declared and undeclared
// interfaces. The counter comes before the pointers in each test because Sample's destructor
// writes to it.
TEST(ComPtr, AdoptTakesOverAndShareAddsAReference) {
  int destroyed = 0;
  {
    ComPtr<Sample> owner = Sample::create(destroyed);
    EXPECT_EQ(owner->references(), 1u);
    {
      ComPtr<Sample> shared = ComPtr<Sample>::share(owner.get());
      ComPtr<Sample> copy = shared;
      EXPECT_EQ(owner->references(), 3u);
      ComPtr<Sample> moved = std::move(copy);
      EXPECT_FALSE(copy);
      EXPECT_EQ(owner->references(), 3u);
    }
    EXPECT_EQ(owner->references(), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ComPtr, PutReleasesTheOldReferenceAndDetachHandsItOut) {
  int destroyed = 0;
  ComPtr<Sample> p = Sample::create(destroyed);
  // The old reference goes at once, even though nothing is written through the result, so the sole
  // owner's object is already destroyed below.
  p.put();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(p);

  ComPtr<Sample> q = Sample::create(destroyed);
  Sample* raw = q.detach();
  EXPECT_FALSE(q);
  EXPECT_EQ(destroyed, 1);
  // The detached pointer still carries its one reference; share would raise the count to 2 and
  // leave one that nobody releases.
  ComPtr<Sample> back = ComPtr<Sample>::adopt(raw);
  EXPECT_EQ(back->references(), 1u);
}

TEST(ComPtr, QueryAnswersDeclaredInterfacesAndRefusesOthers) {
  int destroyed = 0;
  ComPtr<Sample> object = Sample::create(destroyed);
  HRESULT status = E_FAIL;
  ComPtr<ISample> sample = object.query<ISample>(&status);
  EXPECT_EQ(status, S_OK);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->value(), 7);
  EXPECT_TRUE(object.query<IUnknown>());
  EXPECT_FALSE(object.query<IDispatch>(&status));
  EXPECT_EQ(status, E_NOINTERFACE);
  EXPECT_EQ(object->references(), 2u);  // the owner and `sample`; temporaries are released
  EXPECT_EQ(object->QueryInterface(ISample::iid, nullptr), E_POINTER);
}

}  // namespace
