#include <gtest/gtest.h>

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/CVector.h"

TEST(Containers, StorageOrderIsColumnsThenRowsThenPlanes) {
  CTensor<float> t(3, 2, 2);
  for (size_t i = 0; i < t.count(); ++i) t.data[i] = float(i);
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
  m = same;
  EXPECT_EQ(m.data, before);
  EXPECT_TRUE(m(1, 1));
}
