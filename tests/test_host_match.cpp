// Host-driven matching: the match planes against the matching stage where the two sample grids coincide, the
// 4-pixel sample grid and its diagnostic lines, frames without sample points, and the host box mean.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/matching/HostDrivenMatch.h"
#include "test_util.h"

namespace {

// Smooth colour noise defined at every integer position: hashed lattice values 5 pixels apart, interpolated
// bilinearly, so a frame and its translation can be cut from the same texture.
float noise(int x, int y, int c) {
  auto lattice = [c](int i, int j) {
    unsigned h = static_cast<unsigned>(i) * 73856093u ^ static_cast<unsigned>(j) * 19349663u ^ (c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h % 256u);
  };
  const int i = x >= 0 ? x / 5 : (x - 4) / 5, j = y >= 0 ? y / 5 : (y - 4) / 5;
  const float fx = (x - 5 * i) / 5.0f, fy = (y - 5 * j) / 5.0f;
  const float top = lattice(i, j) * (1 - fx) + lattice(i + 1, j) * fx;
  const float bottom = lattice(i, j + 1) * (1 - fx) + lattice(i + 1, j + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// Frame 1 shows the texture from row `flatRows` on (a flat grey above); frame 2 the same moved by (tx, ty).
void texturePair(int w, int h, int tx, int ty, int flatRows, CTensor<float>& f1, CTensor<float>& f2) {
  f1.setSize(w, h, 3);
  f2.setSize(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        f1(x, y, c) = y < flatRows ? 90.0f : noise(x, y, c);
        f2(x, y, c) = y - ty < flatRows ? 90.0f : noise(x - tx, y - ty, c);
      }
}

struct Planes {
  std::vector<float> u, v, conf;
  std::string out;
};

// HOGMatch on the device stage's own HOG planes and cornerness of the pair.
Planes hostDriven(CTensor<float>& f1, CTensor<float>& f2) {
  const int w = f1.xSize, h = f1.ySize;
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<float> hog1(15 * n), hog2(15 * n), corner(n);
  testing::internal::CaptureStdout();
  ComputeHOGGPU(f1.data, hog1.data(), 3, w, h);
  ComputeHOGGPU(f2.data, hog2.data(), 3, w, h);
  computeConfidenceGPU(f1.data, nullptr, corner.data(), h, w, 3);
  testing::internal::GetCapturedStdout();
  Planes p{std::vector<float>(n, -1.0f), std::vector<float>(n, -1.0f), std::vector<float>(n, -1.0f), ""};
  testing::internal::CaptureStdout();
  HOGMatch(f1.data, f2.data, hog1.data(), hog2.data(), corner.data(), p.conf.data(), p.u.data(), p.v.data(), w, h);
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

// The diagnostic lines: forward results ("k: x y d1 d2") and checks ("consistency check ...").
struct Diagnostic {
  enum Kind { Forward, Failed, Passed } kind;
  int k, px, py, fx, fy, bx, by;
};

std::vector<Diagnostic> diagnostics(const std::string& out) {
  std::vector<Diagnostic> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    Diagnostic d{};
    char word[16];
    float d1, d2;
    if (std::sscanf(line.c_str(), "%d: %d %d %f %f", &d.k, &d.fx, &d.fy, &d1, &d2) == 5) {
      d.kind = Diagnostic::Forward;
      lines.push_back(d);
    } else if (std::sscanf(line.c_str(), "consistency check %15s : %d : %d %d -> %d %d -> %d %d", word, &d.k, &d.px,
                           &d.py, &d.fx, &d.fy, &d.bx, &d.by) == 8) {
      d.kind = std::string(word) == "passed" ? Diagnostic::Passed : Diagnostic::Failed;
      lines.push_back(d);
    }
  }
  return lines;
}

bool onGrid(int x, int y, int w, int h) {
  return x % 4 == 0 && y % 4 == 0 && x >= 4 && y >= 4 && x < w - 4 && y < h - 4;
}

}  // namespace

// Both grids hold the points 12, 16, ... inside 12 of the border; there HOGMatch, given the stage's own HOG
// planes and cornerness, must write exactly what the stage writes. The extra points of the 4-pixel margin can
// only be kept where a backward search, whose window is cut at 12, returns to within one pixel of them.
TEST(HostDrivenMatch, EqualsTheMatchingStageWhereTheGridsCoincide) {
  TEZMAR_REQUIRE_DATA();
  CTensor<float> f1, f2;
  const std::string dir = testutil::dataDir() + "/middlebury/Venus/";
  f1.readFromPPM((dir + "frame10.ppm").c_str());
  f2.readFromPPM((dir + "frame11.ppm").c_str());
  const int w = f1.xSize, h = f1.ySize;
  const size_t n = static_cast<size_t>(w) * h;
  const Planes host = hostDriven(f1, f2);
  std::vector<float> u(n), v(n), conf(n);
  testing::internal::CaptureStdout();
  createAndMatchHOG(f1.data, f2.data, u.data(), v.data(), conf.data(), h, w, 3);
  testing::internal::GetCapturedStdout();
  int kept = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (x >= 12 && y >= 12 && x < w - 12 && y < h - 12) {
        ASSERT_TRUE(testutil::sameBits(host.u[i], u[i]) && testutil::sameBits(host.v[i], v[i]) &&
                    testutil::sameBits(host.conf[i], conf[i]))
            << "at " << x << ", " << y;
        kept += conf[i] > 0.0f;
      } else if (!onGrid(x, y, w, h)) {
        ASSERT_TRUE(host.u[i] == 0.0f && host.v[i] == 0.0f && host.conf[i] == 0.0f) << "at " << x << ", " << y;
      }
    }
  EXPECT_GT(kept, 1000);

  // A real pair has many matches: the first ten forward lines use up the budget they share with the failed
  // checks, and ten passed checks follow.
  EXPECT_NE(host.out.find("108,108: E1="), std::string::npos);
  EXPECT_NE(host.out.find("\nGPU Match\n"), std::string::npos);
  EXPECT_EQ(host.out.substr(host.out.size() - 9), "Hog over\n");
  int forward = 0, failed = 0, passed = 0;
  for (const Diagnostic& d : diagnostics(host.out)) {
    forward += d.kind == Diagnostic::Forward;
    failed += d.kind == Diagnostic::Failed;
    passed += d.kind == Diagnostic::Passed;
  }
  EXPECT_EQ(forward + failed, 10);
  EXPECT_EQ(passed, 10);
}

// 100 x 100 frames: 23 x 23 points (4, 8, ..., 92), listed row by row; the rows above 40 are flat, so their
// points fail the cornerness test and print nothing. Points in the margin are searched in a window that starts
// 12 from the border.
TEST(HostDrivenMatch, SampleGridOfASmallFrameAndItsDiagnostics) {
  CTensor<float> f1, f2;
  texturePair(100, 100, 3, 2, 40, f1, f2);
  const Planes p = hostDriven(f1, f2);
  EXPECT_EQ(p.out.find("108,108"), std::string::npos);
  int forward = 0, failed = 0, passed = 0, margin = 0;
  for (const Diagnostic& d : diagnostics(p.out)) {
    ASSERT_GE(d.k, 0);
    ASSERT_LT(d.k, 23 * 23);
    const int x = 4 + 4 * (d.k % 23), y = 4 + 4 * (d.k / 23);
    EXPECT_GE(y, 40) << "point " << d.k << " is flat and skipped";
    EXPECT_TRUE(d.fx >= 12 && d.fx <= 87 && d.fy >= 12 && d.fy <= 87) << "point " << d.k;
    if (d.kind == Diagnostic::Forward) {
      ++forward;
      margin += x < 12;
    } else {
      EXPECT_EQ(d.px, x);
      EXPECT_EQ(d.py, y);
      (d.kind == Diagnostic::Passed ? passed : failed)++;
      if (d.kind == Diagnostic::Passed) {
        EXPECT_EQ(p.u[y * 100 + x], static_cast<float>(d.fx - x));
        EXPECT_EQ(p.v[y * 100 + x], static_cast<float>(d.fy - y));
      }
    }
  }
  EXPECT_GT(margin, 0);
  EXPECT_EQ(forward + failed, 10);
  EXPECT_EQ(passed, 10);
  int kept = 0, right = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      const size_t i = y * 100 + x;
      if (!onGrid(x, y, 100, 100)) {
        ASSERT_TRUE(p.u[i] == 0.0f && p.v[i] == 0.0f && p.conf[i] == 0.0f) << x << ", " << y;
      } else if (p.conf[i] > 0.0f) {
        ++kept;
        right += p.u[i] == 3.0f && p.v[i] == 2.0f;
      }
    }
  EXPECT_GT(kept, 50);
  EXPECT_GT(right, 0.9 * kept);
}

// No sample point (width or height 8 or less): nothing is searched and the three planes come back zero.
TEST(HostDrivenMatch, FramesWithoutSamplePointsGiveZeroPlanes) {
  const struct { int w, h; } sizes[] = {{8, 40}, {40, 8}, {6, 6}, {1, 1}};
  for (const auto s : sizes) {
    const size_t n = static_cast<size_t>(s.w) * s.h;
    std::vector<float> image(3 * n, 50.0f), hog(15 * n, 1.0f), corner(n, 1.0f);
    std::vector<float> u(n, -1.0f), v(n, -1.0f), conf(n, -1.0f);
    testing::internal::CaptureStdout();
    HOGMatch(image.data(), image.data(), hog.data(), hog.data(), corner.data(), conf.data(), u.data(), v.data(), s.w,
             s.h);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "1.000000 1.000000 \nGPU Match\nHog over\n") << s.w << " x " << s.h;
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(u[i] == 0.0f && v[i] == 0.0f && conf[i] == 0.0f) << s.w << " x " << s.h;
  }
  std::vector<float> one(15, 1.0f);
  EXPECT_THROW(
      HOGMatch(one.data(), one.data(), one.data(), one.data(), one.data(), one.data(), one.data(), one.data(), 0, 5),
      EInvalidArgument);
}

// The box mean of a plane with padded rows: the window is cut at the border, never padded, and the padding
// of the output rows is left alone.
TEST(BoxFilterCPU, AveragesTheWindowInsideTheFrame) {
  const int w = 5, h = 4, pitch = 8;
  std::vector<float> in(pitch * h, 1e6f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) in[y * pitch + x] = static_cast<float>((x * 7 + y * 13) % 11);
  auto at = [&](int x, int y) { return in[y * pitch + x]; };
  const struct {
    int box, x, y;
    float mean;
  } cases[] = {
      {3, 0, 0, (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1)) / 4},  // corner: the 2 x 2 block
      {3, 4, 3, (at(3, 2) + at(4, 2) + at(3, 3) + at(4, 3)) / 4},
      {3, 2, 1, (at(1, 0) + at(2, 0) + at(3, 0) + at(1, 1) + at(2, 1) + at(3, 1) + at(1, 2) + at(2, 2) + at(3, 2)) / 9},
      {4, 0, 1,
       [&] {  // an even width reaches width / 2 to each side
         float s = 0;
         for (int y = 0; y < 4; ++y)
           for (int x = 0; x < 3; ++x) s += at(x, y);
         return s / 12;
       }()},
      {1, 3, 2, at(3, 2)},
  };
  testutil::DeviceArrays device;
  for (const auto& c : cases) {
    float* dIn = device.upload(in);
    float* dOut = device.filled(in.size(), -5.0f);
    boxFilterCPU(dOut, dIn, h, w, pitch, c.box);
    const std::vector<float> out = testutil::copyFromDevice(dOut, in.size());
    EXPECT_FLOAT_EQ(out[c.y * pitch + c.x], c.mean) << "box " << c.box << " at " << c.x << ", " << c.y;
    for (int y = 0; y < h; ++y)
      for (int x = w; x < pitch; ++x) ASSERT_EQ(out[y * pitch + x], -5.0f);
  }
  float* plane = device.filled(in.size(), 0.0f);
  for (int box : {0, -3}) EXPECT_THROW(boxFilterCPU(plane, plane, h, w, pitch, box), EInvalidArgument);
  EXPECT_THROW(boxFilterCPU(plane, plane, h, w, w - 1, 3), EInvalidArgument);
}
