// Descriptor match search, energies, plane sum, consistency check and the matching stage: the rules on small
// synthetic fixtures (fast search and reference alike), the fast host search against the reference bit for
// bit on real and synthetic frames, and the stage on frame pairs with a known translation.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/device/Device.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/matching/HOGMatch_kernel.h"
#include "test_util.h"

using testutil::DeviceCopy;

namespace {

constexpr float kNone = 1e9f;

struct Match {
  int x, y;
  float d, d2;
  bool operator==(const Match& o) const { return x == o.x && y == o.y && d == o.d && d2 == o.d2; }
};
std::ostream& operator<<(std::ostream& s, const Match& m) {
  return s << "(" << m.x << ", " << m.y << ", " << m.d << ", " << m.d2 << ")";
}
const Match kUntouched{-7, -7, -7.0f, -7.0f};  // what the result arrays hold before a search

// Host copies of everything a search reads, with padded rows.
struct SearchPlanes {
  int width, height, pitch;
  std::vector<float> image1, image2, hog1, hog2, corner, energy1, energy2;
  float average = 0.0f;
  SearchPlanes(int w, int h, int p)
      : width(w),
        height(h),
        pitch(p),
        image1(3 * plane()),
        image2(3 * plane()),
        hog1(15 * plane()),
        hog2(15 * plane()),
        corner(plane()),
        energy1(plane()),
        energy2(plane()) {}
  size_t plane() const { return static_cast<size_t>(pitch) * height; }
  size_t at(int x, int y) const { return static_cast<size_t>(y) * pitch + x; }
};

// The results of a search from the points (xs, ys).
struct Results {
  std::vector<int> x, y;
  std::vector<float> d, d2;
  explicit Results(size_t n) : x(n, kUntouched.x), y(n, kUntouched.y), d(n, kUntouched.d), d2(n, kUntouched.d2) {}
  Match operator[](size_t i) const { return {x[i], y[i], d[i], d2[i]}; }
};

HOGMatchArgs hostArgs(const SearchPlanes& s, bool forward, int checkCorner, const std::vector<int>& xs,
                      const std::vector<int>& ys, Results& r) {
  const SearchPlanes& a = s;
  return HOGMatchArgs{forward ? a.image1.data() : a.image2.data(),
                      forward ? a.image2.data() : a.image1.data(),
                      forward ? a.hog1.data() : a.hog2.data(),
                      forward ? a.hog2.data() : a.hog1.data(),
                      a.corner.data(),
                      checkCorner,
                      forward ? a.energy1.data() : a.energy2.data(),
                      forward ? a.energy2.data() : a.energy1.data(),
                      a.average,
                      r.x.data(),
                      r.y.data(),
                      r.d.data(),
                      r.d2.data(),
                      xs.data(),
                      ys.data(),
                      a.height,
                      a.width,
                      a.pitch};
}

// The search on the active backend (device copies of the planes), for the points (xs, ys).
Results deviceSearch(const SearchPlanes& s, int checkCorner, const std::vector<int>& xs, const std::vector<int>& ys) {
  DeviceCopy<float> i1(s.image1), i2(s.image2), h1(s.hog1), h2(s.hog2), c(s.corner), e1(s.energy1), e2(s.energy2);
  DeviceCopy<int> px(xs), py(ys);
  Results r(xs.size());
  DeviceCopy<int> mx(r.x), my(r.y);
  DeviceCopy<float> md(r.d), md2(r.d2);
  launchHOGMatch(
      HOGMatchArgs{i1.get(), i2.get(), h1.get(), h2.get(), c.get(), checkCorner, e1.get(), e2.get(), s.average,
                   mx.get(), my.get(), md.get(), md2.get(), px.get(), py.get(), s.height, s.width, s.pitch},
      static_cast<int>(xs.size()));
  r.x = mx.read();
  r.y = my.read();
  r.d = md.read();
  r.d2 = md2.read();
  return r;
}

// A 128 x 128 pair (pitch 136) whose HOG planes are zero except at chosen candidate centres, so that a
// candidate's distance is the square of the value put there. All energies are 1; frame 2 has colour 100
// except at the candidates, which have the colour of frame 1 (0) and are thereby the only admissible ones.
class SearchRules : public testing::Test {
protected:
  SearchPlanes s{128, 128, 136};
  void SetUp() override {
    s = SearchPlanes(128, 128, 136);
    std::fill(s.image2.begin(), s.image2.end(), 100.0f);
    std::fill(s.energy1.begin(), s.energy1.end(), 1.0f);
    std::fill(s.energy2.begin(), s.energy2.end(), 1.0f);
  }
  void candidate(int x, int y, float value) {
    for (int c = 0; c < 3; ++c) s.image2[c * s.plane() + s.at(x, y)] = 0.0f;
    s.hog2[s.at(x, y)] = value;
  }
  // The search from (x, y) by the active backend and by the reference (the device kernel on the host), which
  // must agree; the reference also with the threads of each phase in reverse, which a phase that reads what
  // another thread of it writes would not survive.
  Match search(int x, int y, int checkCorner = 0) {
    const std::vector<int> xs{x}, ys{y};
    Results reference(1), reversed(1);
    HOGMatchReference(hostArgs(s, true, checkCorner, xs, ys, reference), 1);
    device::host::setLaunchOrder(device::host::LaunchOrder::Reversed);
    HOGMatchReference(hostArgs(s, true, checkCorner, xs, ys, reversed), 1);
    device::host::setLaunchOrder(device::host::LaunchOrder::Forward);
    EXPECT_EQ(reversed[0], reference[0]) << "threads in reverse, search from (" << x << ", " << y << ")";
    const Match fast = deviceSearch(s, checkCorner, xs, ys)[0];
    EXPECT_EQ(fast, reference[0]) << "search from (" << x << ", " << y << ")";
    return fast;
  }
};

}  // namespace

TEST_F(SearchRules, SentinelsForNoneAndOneAdmissibleCandidate) {
  EXPECT_EQ(search(64, 64), (Match{0, 0, kNone, kNone}));
  candidate(70, 75, 2.0f);
  EXPECT_EQ(search(64, 64), (Match{70, 75, 4.0f, kNone}));
}

TEST_F(SearchRules, BestAndSecondBestAndTies) {
  candidate(40, 40, 2.0f);
  candidate(80, 40, 1.0f);
  candidate(64, 100, 3.0f);
  EXPECT_EQ(search(64, 64), (Match{80, 40, 1.0f, 4.0f}));
  // An equal distance in a column further left wins although it comes later in row order; the second
  // distance then equals the best.
  candidate(30, 90, 1.0f);
  EXPECT_EQ(search(64, 64), (Match{30, 90, 1.0f, 1.0f}));
  // Within one column the top candidate keeps the position.
  candidate(30, 20, 1.0f);
  EXPECT_EQ(search(64, 64), (Match{30, 20, 1.0f, 1.0f}));
}

TEST_F(SearchRules, VectorsSpanningTwoChunksSeeEveryLane) {
  // From (64, 64) the window starts at column 12, and its rows are taken in chunks of 8 or 16 columns from
  // there: columns 72 and 78 lie in two chunks (60 .. 75 and 76 .. 91, or 68 .. 75 and 76 .. 83). A vector that
  // packs the pairs of two chunks, or one vector per chunk, must carry the lanes of both.
  candidate(72, 50, 3.0f);
  candidate(78, 50, 1.0f);
  candidate(76, 51, 2.0f);
  EXPECT_EQ(search(64, 64), (Match{78, 50, 1.0f, 4.0f}));
}

TEST_F(SearchRules, WindowIsCutTwelveFromTheBorder) {
  // From (12, 12) only rows and columns 12 .. 92 are searched.
  candidate(93, 40, 1.0f);
  candidate(40, 93, 1.0f);
  candidate(92, 92, 3.0f);
  EXPECT_EQ(search(12, 12), (Match{92, 92, 9.0f, kNone}));
  // From (115, 115), the last sample position of a 128-pixel frame: columns and rows 35 .. 115.
  SetUp();
  candidate(116, 100, 1.0f);
  candidate(34, 60, 1.0f);
  candidate(35, 115, 2.0f);
  EXPECT_EQ(search(115, 115), (Match{35, 115, 4.0f, kNone}));
}

TEST_F(SearchRules, EnergyAndColourAdmissibilityBounds) {
  struct Case {
    float e1, e2;
    float g0, g1, g2;  // colour difference point - candidate
    bool admitted;
  } cases[] = {
      {1.0f, 2.0f, 0, 0, 0, true},
      {1.0f, std::nextafter(2.0f, 3.0f), 0, 0, 0, false},
      {1.0f, 0.5f, 0, 0, 0, true},
      {1.0f, std::nextafter(0.5f, 0.0f), 0, 0, 0, false},
      {3.0f, 6.0f, 0, 0, 0, true},
      {0.0f, 0.0f, 0, 0, 0, true},
      {0.0f, 1e-30f, 0, 0, 0, false},
      // Doubling overflows in single precision: the test is in double precision.
      {FLT_MAX, FLT_MAX, 0, 0, 0, true},
      {FLT_MAX, std::numeric_limits<float>::infinity(), 0, 0, 0, false},
      {std::numeric_limits<float>::infinity(), FLT_MAX, 0, 0, 0, false},
      {1.0f, 1.0f, 10.0f, 10.0f, 10.0f, true},  // colour distance exactly 300
      {1.0f, 1.0f, 10.0f, 10.0f, 10.001f, false},
      {1.0f, 1.0f, -17.0f, -3.0f, 1.0f, true},  // 299
  };
  for (const Case& c : cases) {
    SetUp();
    candidate(70, 60, 2.0f);
    s.energy1[s.at(64, 64)] = c.e1;
    s.energy2[s.at(70, 60)] = c.e2;
    for (int k = 0; k < 3; ++k) s.image1[k * s.plane() + s.at(64, 64)] = 50.0f;
    const float g[3] = {c.g0, c.g1, c.g2};
    for (int k = 0; k < 3; ++k) s.image2[k * s.plane() + s.at(70, 60)] = 50.0f - g[k];
    const Match expected = c.admitted ? Match{70, 60, 4.0f, kNone} : Match{0, 0, kNone, kNone};
    EXPECT_EQ(search(64, 64), expected) << "e1 " << c.e1 << " e2 " << c.e2 << " colour " << c.g0 << ", " << c.g1 << ", "
                                        << c.g2;
  }
}

// The norm bound drops candidates before their distances are formed, against the second best of the vectors
// already run. A crowd of 27 candidates in the rows 52, 64 and 76, searched first, fixes that second best; the
// cases place candidates in later rows whose distances equal it, undercut it or tie with the best. Candidates
// 12 apart share no cell.
class NormBound : public SearchRules {
protected:
  float point_[hogmatch::kDescriptorSize];  // [15 c + o], as the search holds it
  void SetUp() override {
    SearchRules::SetUp();
    for (int c = 0; c < hogmatch::kCells; ++c)
      for (int o = 0; o < hogmatch::kOri; ++o)
        point_[hogmatch::kOri * c + o] = 0.37f + 0.1237f * static_cast<float>((7 * o + 3 * c) % 11);
    put(s.hog1, 64, 64, 1.0f);
  }
  // Cells of the descriptor at (x, y): the point's, scaled by `scale`.
  void put(std::vector<float>& hog, int x, int y, float scale) {
    for (int c = 0; c < hogmatch::kCells; ++c)
      for (int o = 0; o < hogmatch::kOri; ++o)
        hog[o * s.plane() + s.at(x + 4 * (c % 3 - 1), y + 4 * (c / 3 - 1))] = point_[hogmatch::kOri * c + o] * scale;
  }
  template <class F>
  void crowd(F place) {
    for (int y : {52, 64, 76})
      for (int x = 16; x <= 112; x += 12) place(x, y);
  }
  void candidateScaled(int x, int y, float scale) {
    candidate(x, y, 0.0f);
    put(s.hog2, x, y, scale);
  }
  // The distance of a candidate scaled by `scale`, as the search computes it.
  float distance(float scale) const {
    float d = 0.0f;
    for (int o = 0; o < hogmatch::kOri; ++o)
      for (int c = 0; c < hogmatch::kCells; ++c) {
        const float diff = point_[hogmatch::kOri * c + o] - point_[hogmatch::kOri * c + o] * scale;
        d = std::fma(diff, diff, d);
      }
    return d;
  }
  // The scale nearest to `from` (stepping toward `to`) whose distance differs from that of `from`.
  float nextDistinct(float from, float to) const {
    float s = from;
    while (distance(s) == distance(from)) s = std::nextafter(s, to);
    return s;
  }
};

// Candidates whose cells are the point's scaled: the bound equals the distance but for rounding.
TEST_F(NormBound, KeepsCandidatesAtAndJustBelowTheSecondBest) {
  for (float second : {1.01f, 1.2f, 0.93f, 3.0f}) {
    const float best = 1.001f, below = nextDistinct(second, 1.0f), above = nextDistinct(second, 2.0f * second - 1.0f);
    ASSERT_LT(distance(below), distance(second));
    ASSERT_GT(distance(above), distance(second));
    struct Case {
      float late;  // scale of the candidate at (12, 100)
      Match expected;
    } cases[] = {
        {below, {52, 88, distance(best), distance(below)}},
        {second, {52, 88, distance(best), distance(second)}},
        {above, {52, 88, distance(best), distance(second)}},
        {best, {12, 100, distance(best), distance(best)}},
    };
    for (const Case& c : cases) {
      SetUp();
      crowd([&](int x, int y) { candidateScaled(x, y, second); });
      candidateScaled(52, 88, best);
      candidateScaled(12, 100, c.late);
      EXPECT_EQ(search(64, 64), c.expected) << "second-best scale " << second << ", late scale " << c.late;
    }
  }
}

// The search's distance can lie far below the exact one: after a first term of about 1, each of the other 134
// squares (2^-26) is lost to rounding, while the bound, from the cell norms, keeps them. A point descriptor of
// zeros makes the bound exact, so only the margin for the distance's rounding keeps such a candidate when its
// computed distance equals or just undercuts the second best.
TEST_F(NormBound, AllowsForTheRoundingOfTheDistance) {
  auto lossy = [&](int x, int y, float first) {
    candidate(x, y, 0.0f);
    for (int c = 0; c < hogmatch::kCells; ++c)
      for (int o = 0; o < hogmatch::kOri; ++o)
        s.hog2[o * s.plane() + s.at(x + 4 * (c % 3 - 1), y + 4 * (c / 3 - 1))] = 0x1p-13f;
    s.hog2[s.at(x - 4, y - 4)] = first;  // orientation 0 of cell 0: the first term
  };
  const float one = 1.0f, twoBelow = 1.0f - 0x1p-23f;  // computed distances of first terms 1 and 1 - 2^-24
  struct Case {
    bool plainBest;   // a candidate at distance 0.25 in (52, 88)
    float lateFirst;  // first term of the candidate at (12, 100); the crowd's is 1
    Match expected;
  } cases[] = {
      {false, 1.0f, {12, 100, one, one}},                  // equal distances: the leftmost column wins
      {false, 1.0f - 0x1p-24f, {12, 100, twoBelow, one}},  // the late one undercuts the crowd
      {true, 1.0f - 0x1p-24f, {52, 88, 0.25f, twoBelow}},  // the late one undercuts the second best
      {true, 1.0f, {52, 88, 0.25f, one}},
  };
  for (const Case& c : cases) {
    SetUp();
    std::fill(std::begin(point_), std::end(point_), 0.0f);
    put(s.hog1, 64, 64, 1.0f);
    crowd([&](int x, int y) { lossy(x, y, 1.0f); });
    if (c.plainBest) candidate(52, 88, 0.5f);
    lossy(12, 100, c.lateFirst);
    EXPECT_EQ(search(64, 64), c.expected) << "late first term " << c.lateFirst;
  }
}

// Huge and non-finite HOG values: norms beyond the bound's range never drop a candidate.
TEST_F(NormBound, HugeAndNonFiniteValuesDropNothing) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (float value : {1e25f, 1e37f, FLT_MAX, inf, nan}) {
    SetUp();
    for (float& v : point_) v = value;
    put(s.hog1, 64, 64, 1.0f);
    candidateScaled(76, 64, 1.0f);
    candidateScaled(100, 64, 1.0f);
    candidateScaled(28, 100, 1.0f);
    candidateScaled(40, 28, 0.5f);
    s.hog2[s.at(40, 28)] = 0.0f;
    search(64, 64);
  }
}

TEST_F(SearchRules, CornernessTestAndZeroCoordinatesSkipThePoint) {
  candidate(70, 75, 2.0f);
  const Match found{70, 75, 4.0f, kNone};
  struct Case {
    float corner, average;
    bool searched;
  } cases[] = {
      {3.9f, 32.0f, false},                          // truncates to 3, below 32 / 8
      {4.0f, 32.0f, true},   {0.9f, 0.001f, false},  // truncates to 0, below any positive average / 8
      {0.0f, 0.0f, true},    {std::numeric_limits<float>::quiet_NaN(), 1.0f, false},  // converts to 0
      {-1.5f, -10.0f, true},                                                          // -1 is not below -1.25
  };
  for (const Case& c : cases) {
    s.corner[s.at(64, 64)] = c.corner;
    s.average = c.average;
    EXPECT_EQ(search(64, 64, 1), c.searched ? found : kUntouched)
        << "cornerness " << c.corner << " average " << c.average;
    EXPECT_EQ(search(64, 64, 0), found);
  }
  EXPECT_EQ(search(0, 64), kUntouched);
  EXPECT_EQ(search(64, 0), kUntouched);
}

TEST(ConsistencyCheck, KeepsReturningMatchesWithTheirRatioConfidence) {
  struct Case {
    int bdx, bdy;  // backward result minus starting point
    float d1, d2;
    bool kept;
    float confidence;
  } cases[] = {
      {1, -1, 4.0f, 6.0f, true, static_cast<float>(2.0 / (4.0 + 1e-6))},
      {0, 0, 3.0f, 3.0f, true, 0.0f},
      {-1, 1, 0.0f, 0.5f, true, static_cast<float>(0.5 / 1e-6)},
      {0, 1, 5.0f, kNone, true, 1.0f},
      {0, 0, kNone, kNone, true, 0.0f},
      {2, 0, 4.0f, 6.0f, false, 0.0f},
      {0, -2, 4.0f, 6.0f, false, 0.0f},
  };
  const int pitch = 40, x0 = 20, y0 = 12;
  for (const Case& c : cases) {
    std::vector<float> conf(pitch * 30, 0.0f), u(conf), v(conf);
    const int mx = x0, my = y0, fx = 27, fy = 9, bx = x0 + c.bdx, by = y0 + c.bdy;
    consistencyCheck_kernel{&mx, &my, &fx, &fy, &bx, &by, &c.d1, &c.d2, conf.data(), u.data(), v.data(), pitch}(0);
    const size_t at = y0 * pitch + x0;
    EXPECT_EQ(conf[at], c.confidence) << "case " << c.bdx << "," << c.bdy << " d " << c.d1 << "," << c.d2;
    EXPECT_EQ(u[at], c.kept ? 7.0f : 0.0f);
    EXPECT_EQ(v[at], c.kept ? -3.0f : 0.0f);
    for (size_t i = 0; i < conf.size(); ++i)
      if (i != at) {
        ASSERT_TRUE(conf[i] == 0.0f && u[i] == 0.0f && v[i] == 0.0f);
      }
  }
}

TEST(PlaneSums, EnergyAddsThePlanesAndTheSumKeepsTheDeviceOrder) {
  const int w = 300, h = 3;
  std::vector<float> hog(4 * w * h), energy(w * h);
  for (size_t i = 0; i < hog.size(); ++i) hog[i] = 0.25f * static_cast<float>(i % 7) + static_cast<float>(i / (w * h));
  computeEnergy(hog.data(), energy.data(), h, w, 4);
  for (int i = 0; i < w * h; ++i)
    ASSERT_EQ(energy[i], ((hog[i] + hog[w * h + i]) + hog[2 * w * h + i]) + hog[3 * w * h + i]) << i;

  // Column 0 holds 2^24, every other element 1: added one after the other, each 1 is lost; in the device
  // order (strided partial sums per thread, a pairwise tree over 256 slots, rows in order) most survive.
  std::vector<float> plane(w * h, 1.0f);
  for (int y = 0; y < h; ++y) plane[y * w] = 16777216.0f;
  float rows = 0.0f;
  for (int y = 0; y < h; ++y) {
    float slot[256];
    for (int t = 0; t < 256; ++t) {
      slot[t] = 0.0f;
      for (int x = t; x < w; x += 256) slot[t] = slot[t] + plane[y * w + x];  // thread t < 44 adds t + 256
    }
    for (int stride = 128; stride > 0; stride /= 2)
      for (int t = 0; t < stride; ++t) slot[t] = slot[t] + slot[t + stride];
    rows = rows + slot[0];
  }
  float naive = 0.0f;
  for (float p : plane) naive = naive + p;
  ASSERT_NE(rows, naive);
  EXPECT_EQ(compute2DSum(plane.data(), h, w), rows);
}

namespace {

// A frame of smooth random colour texture, and the same texture moved by (tx, ty): f2(x, y) = f1(x - tx, y - ty)
// (both cut from one larger texture, so there is content everywhere).
void texturedPair(int w, int h, int tx, int ty, unsigned seed, CTensor<float>& f1, CTensor<float>& f2) {
  const int pad = 48;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(0.0f, 255.0f);
  CTensor<float> raw(w + 2 * pad, h + 2 * pad, 3), tex(w + 2 * pad, h + 2 * pad, 3, 0.0f);
  for (size_t i = 0; i < raw.count(); ++i) raw.data[i] = noise(rng);
  for (int c = 0; c < 3; ++c)
    for (int y = 2; y < raw.ySize - 2; ++y)
      for (int x = 2; x < raw.xSize - 2; ++x) {
        float sum = 0.0f;
        for (int dy = -2; dy <= 2; ++dy)
          for (int dx = -2; dx <= 2; ++dx) sum += raw(x + dx, y + dy, c);
        tex(x, y, c) = sum / 25.0f;
      }
  f1.setSize(w, h, 3);
  f2.setSize(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        f1(x, y, c) = tex(x + pad, y + pad, c);
        f2(x, y, c) = tex(x + pad - tx, y + pad - ty, c);
      }
}

// The planes the stage's searches read, computed from two frames with the stage's device operations.
SearchPlanes searchPlanesOf(const CTensor<float>& f1, const CTensor<float>& f2) {
  const int w = f1.xSize, h = f1.ySize;
  float* probe = nullptr;
  size_t pitchBytes = 0;
  EXPECT_EQ(device::mallocPitch(reinterpret_cast<void**>(&probe), &pitchBytes, sizeof(float) * w, 3 * h), 0);
  device::free(probe);
  SearchPlanes s(w, h, static_cast<int>(pitchBytes / sizeof(float)));
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        s.image1[c * s.plane() + s.at(x, y)] = f1(x, y, c);
        s.image2[c * s.plane() + s.at(x, y)] = f2(x, y, c);
      }
  DeviceCopy<float> i1(s.image1), i2(s.image2), h1(s.hog1), h2(s.hog2), corner(s.corner);
  gComputeHOG(i1.get(), h1.get(), 3, 15, h, w, s.pitch);
  gComputeHOG(i2.get(), h2.get(), 3, 15, h, w, s.pitch);
  gComputeConfidence(i1.get(), corner.get(), h, w, s.pitch, 3);
  s.average = gCompute2DSum(corner.get(), h, w, s.pitch) / static_cast<float>(w * h);
  s.hog1 = h1.read();
  s.hog2 = h2.read();
  s.corner = corner.read();
  for (auto [hog, energy] : {std::pair{&s.hog1, &s.energy1}, std::pair{&s.hog2, &s.energy2}})
    for (size_t i = 0; i < s.plane(); ++i) {
      float e = 0.0f;
      for (int o = 0; o < 15; ++o) e = e + (*hog)[o * s.plane() + i];
      (*energy)[i] = e;
    }
  return s;
}

// Forward search from every `stride`-th sample point, then backward from its results, by the vectorised
// host search and by the reference; every position and both distances must agree bit for bit.
void expectFastSearchEqualsReference(const SearchPlanes& s, int stride) {
  std::vector<int> xs, ys;
  int index = 0;
  for (int y = 12; y < s.height - 12; y += 4)
    for (int x = 12; x < s.width - 12; x += 4)
      if (index++ % stride == 0) {
        xs.push_back(x);
        ys.push_back(y);
      }
  const int n = static_cast<int>(xs.size());
  Results fast(n), reference(n);
  hostHOGMatch(hostArgs(s, true, 1, xs, ys, fast), n);
  HOGMatchReference(hostArgs(s, true, 1, xs, ys, reference), n);
  int searched = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(fast[i], reference[i]) << "forward search from (" << xs[i] << ", " << ys[i] << ")";
    searched += fast[i].d != kUntouched.d;
  }
  EXPECT_GT(searched, n / 4);
  Results fastBack(n), referenceBack(n), oneThread(n);
  hostHOGMatch(hostArgs(s, false, 0, fast.x, fast.y, fastBack), n);
  HOGMatchReference(hostArgs(s, false, 0, fast.x, fast.y, referenceBack), n);
  device::setHostThreads(1);
  hostHOGMatch(hostArgs(s, false, 0, fast.x, fast.y, oneThread), n);
  device::setHostThreads(0);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(fastBack[i], referenceBack[i]) << "backward search from (" << fast.x[i] << ", " << fast.y[i] << ")";
    ASSERT_EQ(oneThread[i], fastBack[i]);
  }
}

}  // namespace

TEST(FastSearch, EqualsReferenceOnARealFramePair) {
  TEZMAR_REQUIRE_DATA();
  CTensor<float> f1, f2;
  const std::string dir = testutil::dataDir() + "/middlebury/Grove2/";
  f1.readFromPPM((dir + "frame10.ppm").c_str());
  f2.readFromPPM((dir + "frame11.ppm").c_str());
  expectFastSearchEqualsReference(searchPlanesOf(f1, f2), 23);
}

TEST(FastSearch, EqualsReferenceOnATranslatedTexture) {
  CTensor<float> f1, f2;
  texturedPair(150, 110, 9, -6, 3, f1, f2);
  expectFastSearchEqualsReference(searchPlanesOf(f1, f2), 1);
}

// A portable build holds a copy of the search per vector level, each with its own vector width and number of
// points searched together: every copy the machine can run finds what the reference finds.
TEST(FastSearch, EqualsReferenceAtEveryVectorLevel) {
  if (!device::host::kVectorCopies) GTEST_SKIP() << "this build compiles the search for one instruction set";
  CTensor<float> f1, f2;
  texturedPair(150, 110, 9, -6, 3, f1, f2);
  const SearchPlanes s = searchPlanesOf(f1, f2);
  testutil::forEachVectorLevel([&] { expectFastSearchEqualsReference(s, 1); });
}

namespace {

struct StageOutput {
  std::vector<float> u, v, conf;
  std::string stdoutText;
};

StageOutput runStage(const CTensor<float>& f1, const CTensor<float>& f2) {
  const int w = f1.xSize, h = f1.ySize;
  StageOutput out{std::vector<float>(w * h, -1.0f), std::vector<float>(w * h, -1.0f), std::vector<float>(w * h, -1.0f),
                  ""};
  testing::internal::CaptureStdout();
  createAndMatchHOG(f1.data, f2.data, out.u.data(), out.v.data(), out.conf.data(), h, w, 3);
  out.stdoutText = testing::internal::GetCapturedStdout();
  return out;
}

// Share of kept sample points (confidence above 0) whose match is the translation (tx, ty); counts the kept.
double translationShare(const StageOutput& out, int w, int h, int tx, int ty, int& kept) {
  int right = 0;
  kept = 0;
  for (int y = 12; y < h - 12; y += 4)
    for (int x = 12; x < w - 12; x += 4) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!(out.conf[i] > 0.0f)) continue;
      ++kept;
      right += out.u[i] == static_cast<float>(tx) && out.v[i] == static_cast<float>(ty);
    }
  return kept ? static_cast<double>(right) / kept : 0.0;
}

}  // namespace

TEST(MatchingStage, RecoversAWholePixelTranslationOfARealFrame) {
  TEZMAR_REQUIRE_DATA();
  CTensor<float> venus;
  venus.readFromPPM((testutil::dataDir() + "/middlebury/Venus/frame10.ppm").c_str());
  const int w = venus.xSize, h = venus.ySize, tx = -23, ty = 17;
  CTensor<float> moved(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) moved(x, y, c) = venus(std::clamp(x - tx, 0, w - 1), std::clamp(y - ty, 0, h - 1), c);
  const StageOutput out = runStage(venus, moved);
  EXPECT_EQ(out.stdoutText.substr(0, out.stdoutText.find('\n')), "99 89 420 380");
  EXPECT_NE(out.stdoutText.find("HOG creation = "), std::string::npos);
  EXPECT_NE(out.stdoutText.find("\nHOG match = "), std::string::npos);
  EXPECT_EQ(out.stdoutText.substr(out.stdoutText.size() - 9), "Hog over\n");
  int kept = 0;
  EXPECT_GT(translationShare(out, w, h, tx, ty, kept), 0.9);
  EXPECT_GT(kept, 99 * 89 / 4);
}

TEST(MatchingStage, WritesOnlySamplePointsOfSmallFrames) {
  CTensor<float> f1, f2;
  texturedPair(29, 25, 0, 0, 5, f1, f2);
  const StageOutput out = runStage(f1, f2);
  EXPECT_EQ(out.stdoutText.substr(0, out.stdoutText.find('\n')), "2 1 29 25");
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 29; ++x) {
      const size_t i = y * 29 + x;
      EXPECT_EQ(out.u[i], 0.0f);
      EXPECT_EQ(out.v[i], 0.0f);  // identical frames: every kept match has zero displacement
      if (!(y == 12 && (x == 12 || x == 16))) {
        EXPECT_EQ(out.conf[i], 0.0f) << x << ", " << y;
      }
    }
}

// 1280 x 1024 frames have 314 x 250 sample points, more than one device grid dimension holds. A textured
// patch in the bottom right (rows from 880 on: sample indices from 217 * 314 = 68138 on) moves by (6, 4); the
// flat surroundings change colour and fail the cornerness test.
TEST(MatchingStage, ProcessesMoreThan65535SamplePoints) {
  const int w = 1280, h = 1024, tx = 6, ty = 4;
  CTensor<float> patch1, patch2;
  texturedPair(150, 120, tx, ty, 11, patch1, patch2);
  CTensor<float> f1(w, h, 3), f2(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= 1100 && x < 1250 && y >= 880 && y < 1000;
        f1(x, y, c) = inside ? patch1(x - 1100, y - 880, c) : 30.0f;
        f2(x, y, c) = inside ? patch2(x - 1100, y - 880, c) : (c == 0 ? 200.0f : 40.0f);
      }
  const StageOutput out = runStage(f1, f2);
  EXPECT_EQ(out.stdoutText.substr(0, out.stdoutText.find('\n')), "314 250 1280 1024");
  int kept = 0;
  EXPECT_GT(translationShare(out, w, h, tx, ty, kept), 0.8);
  EXPECT_GT(kept, 200);
}

TEST(MatchingStage, RefusesFramesWithoutSamplePointsOrColourPlanes) {
  std::vector<float> buffer(3 * 100 * 100);
  float* p = buffer.data();
  EXPECT_THROW(createAndMatchHOG(p, p, p, p, p, 100, 24, 3), EInvalidArgument);
  EXPECT_THROW(createAndMatchHOG(p, p, p, p, p, 24, 100, 3), EInvalidArgument);
  EXPECT_THROW(createAndMatchHOG(p, p, p, p, p, 0, 0, 3), EInvalidArgument);
  EXPECT_THROW(createAndMatchHOG(p, p, p, p, p, 50, 50, 2), EInvalidArgument);
}
