/*
 * Checks the rules that CVector, CMatrix and CTensor share: element order in memory, separate
 * storage for copies, and which sizes they accept. The failure tests fill a small container, ask
 * for an impossible size and then read the old elements back. An empty container is recognised by
 * its null data pointer.
 */
#include <functional>
#include <limits>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/CVector.h"
#include "core/Exceptions.h"

TEST(Containers, StorageOrderIsColumnsThenRowsThenPlanes) {
  CTensor<float> t(3, 2, 2);
  for (size_t i = 0; i < t.count(); ++i) t.data[i] = float(i);
  // Element (x, y, z) has index (z * ySize + y) * xSize + x, so the last element here is number 11
  // of 0 to 11.
  EXPECT_EQ(t(2, 1, 1), float((1 * 2 + 1) * 3 + 2));
  CMatrix<double> m(3, 2, 0.0);
  m(1, 1) = 7;
  EXPECT_EQ(m.data[4], 7);
}

TEST(Containers, CopyIsDeep) {
  CTensor<float> a(2, 2, 1, 1.0f);
  CTensor<float> b(a);
  b(0, 0, 0) = 5;
  EXPECT_EQ(a(0, 0, 0), 1.0f);
  CVector<float> v(3, 2.0f), w;
  w = v;
  w(0) = 9;
  EXPECT_EQ(v(0), 2.0f);
  EXPECT_EQ(w.size, 3);
}

TEST(Containers, AssignEmptyAndSelf) {
  CTensor<float> filled(4, 3, 2, 1.0f), empty;
  filled = empty;
  EXPECT_EQ(filled.xSize, 0);
  EXPECT_EQ(filled.ySize, 0);
  EXPECT_EQ(filled.zSize, 0);
  EXPECT_EQ(filled.data, nullptr);

  CMatrix<bool> m(2, 2, true);
  bool* before = m.data;
  CMatrix<bool>& same = m;
  // Releasing the old buffer before copying would destroy the source here, so both the address and
  // an element are checked.
  m = same;
  EXPECT_EQ(m.data, before);
  EXPECT_TRUE(m(1, 1));
}

// A count whose bytes exceed any address space throws, as new[] does, instead of wrapping around to a small buffer.
TEST(Containers, CountsBeyondTheAddressSpaceThrow) {
  CTensor<float> t(2, 2, 1, 1.0f);
  // 2^30 * 2^30 * 2^3 is 2^63 elements, or 2^65 bytes, more than a 64-bit size can hold.
  EXPECT_THROW(t.setSize(1 << 30, 1 << 30, 1 << 3), std::bad_array_new_length);
  struct Kibibyte {
    char bytes[1 << 10];
  };
  EXPECT_THROW(CMatrix<Kibibyte>(1 << 30, 1 << 30), std::bad_array_new_length);
  EXPECT_EQ(t.count(), 4u);
  EXPECT_EQ(t(1, 1, 0), 1.0f);
}

// A buffer that cannot be allocated throws std::bad_alloc and leaves the container with its old sizes and
// contents, so it can still be used and destroyed.
TEST(Containers, FailedAllocationKeepsTheOldContents) {
  TEZMAR_REQUIRE_THROWING_ALLOCATOR();
  constexpr int kHuge = 1 << 30;
  CTensor<float> t(2, 2, 1, 1.0f);
  // 2^48 floats take 2^50 bytes, which a 64-bit size still holds, so this request reaches the
  // allocator and fails there.
  EXPECT_THROW(t.setSize(kHuge, 1 << 18, 1), std::bad_alloc);
  EXPECT_EQ(t.count(), 4u);
  EXPECT_EQ(t(1, 1, 0), 1.0f);

  CMatrix<double> m(2, 1, 3.0);
  EXPECT_THROW(m.setSize(kHuge, 1 << 20), std::bad_alloc);
  EXPECT_EQ(m.count(), 2u);
  EXPECT_EQ(m(1, 0), 3.0);

  struct Mebibyte {
    char bytes[1 << 20];
  };
  CVector<Mebibyte> v(1);
  v(0).bytes[0] = 4;
  EXPECT_THROW(v.setSize(std::numeric_limits<int>::max()), std::bad_alloc);
  EXPECT_EQ(v.size, 1);
  EXPECT_EQ(v(0).bytes[0], 4);
}

TEST(Containers, NegativeSizesAreRefusedZeroSizesGiveNoBuffer) {
  struct Case {
    std::function<void()> make;
    const char* message;
  } refused[] = {
      {[] { CTensor<float>(2, -1, 3); }, "CTensor sizes must not be negative, not 2 x -1 x 3"},
      {[] {
         CTensor<float> t(1, 1, 1);
         t.setSize(1, 1, -5);
       },
       "CTensor sizes must not be negative, not 1 x 1 x -5"},
      {[] { CMatrix<float>(-2, 0); }, "CMatrix sizes must not be negative, not -2 x 0"},
      {[] { static_cast<void>(CVector<float>(std::numeric_limits<int>::min())); },
       "CVector sizes must not be negative, not -2147483648"},
  };
  for (const Case& c : refused) {
    // A refusal also prints its message, so the capture must start before the call that throws.
    testing::internal::CaptureStderr();
    EXPECT_THROW(c.make(), EInvalidArgument) << c.message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Exception EInvalidArgument: ") + c.message + "\n");
  }
  // One zero among the sizes is enough to make the whole container empty.
  CTensor<float> t(3, 0, 2);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.count(), 0u);
  CMatrix<float> m(0, 4);
  EXPECT_EQ(m.data, nullptr);
  CVector<float> v(0);
  EXPECT_EQ(v.data, nullptr);
}
