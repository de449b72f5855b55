/*
 * Checks gWarpMotion, which samples the second frame bilinearly at each pixel plus its flow. Where
 * that position lies inside the image the sample goes to the output and 1 to the confidence plane;
 * elsewhere the first frame's value and 0 do. WarpCase owns the device planes and fills both
 * frames with values that encode channel, row and column, so one output value tells where it was
 * read. Tests upload a flow through run, then download out and conf. The later tests cover thread
 * counts, refused arguments and a pending device error.
 */
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/variational/Warp.h"

using testutil::DevicePlanes;

namespace {

// Frames of w x h pixels and n channels: second frame 100 c + 10 y + x, first frame its negative.
struct WarpCase {
  int w, h, n;
  DevicePlanes frame2, first, u, v, out, conf;
  // Values within a channel are distinct while w and h are at most 10. The opposite sign shows
  // which frame an output came from, except at (0, 0) of channel 0, where both are zero and only
  // conf tells.
  WarpCase(int w_, int h_, int n_)
      : w(w_),
        h(h_),
        n(n_),
        frame2(w_, h_, n_),
        first(w_, h_, n_),
        u(w_, h_),
        v(w_, h_),
        out(w_, h_, n_),
        conf(w_, h_) {
    std::vector<float> f2(size_t(w) * h * n), f1(f2.size());
    for (int c = 0; c < n; ++c)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // Channels are stacked below each other: in a 6 x 4 case, (2, 1) of channel 2 is element
          // (2 * 4 + 1) * 6 + 2 = 56 and holds 212.
          f2[(size_t(c) * h + y) * w + x] = float(100 * c + 10 * y + x);
          f1[(size_t(c) * h + y) * w + x] = -float(100 * c + 10 * y + x);
        }
    frame2.upload(f2);
    first.upload(f1);
  }
  // du and dv hold w * h values row by row, without padding. The warp takes a single pitch, u's,
  // for all planes.
  void run(const std::vector<float>& du, const std::vector<float>& dv) {
    u.upload(du);
    v.upload(dv);
    gWarpMotion(out.get(), u.get(), v.get(), frame2.get(), first.get(), n, conf.get(), h, w, u.pitch());
  }
  float second(int x, int y, int c) const { return float(100 * c + 10 * y + x); }
};

}  // namespace

TEST(WarpMotion, ZeroFlowReproducesTheSecondFrame) {
  WarpCase t(6, 4, 3);
  t.run(std::vector<float>(24, 0.0f), std::vector<float>(24, 0.0f));
  EXPECT_EQ(t.out.download(), t.frame2.download());
  EXPECT_EQ(t.conf.download(), std::vector<float>(24, 1.0f));
}

// The last column lands on 5.5, beyond 5, so it falls back. Halves of small integers are exact in
// float, which permits EXPECT_EQ: (2, 1) of channel 0 gives 12.5.
TEST(WarpMotion, HalfPixelAveragesNeighboursAndLastColumnFallsOutside) {
  WarpCase t(6, 4, 3);
  t.run(std::vector<float>(24, 0.5f), std::vector<float>(24, 0.0f));
  const std::vector<float> out = t.out.download(), conf = t.conf.download();
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        const float got = out[(c * 4 + y) * 6 + x];
        if (x < 5) {
          EXPECT_EQ(got, 0.5f * t.second(x, y, c) + 0.5f * t.second(x + 1, y, c));
          EXPECT_EQ(conf[y * 6 + x], 1.0f);
        } else {
          EXPECT_EQ(got, -t.second(x, y, c));  // the first frame's value
          EXPECT_EQ(conf[y * 6 + x], 0.0f);
        }
      }
}

TEST(WarpMotion, BordersAreInsideAndAnythingBeyondIsOutside) {
  struct Case {
    int x, y;
    float u, v;
    bool inside;
    float sampleX, sampleY;  // expected position, when inside
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The inside region is closed: 0 to 5 in x and 0 to 3 in y for 6 x 4 pixels. Inside cases land
  // on whole pixels, so the expected value needs no blending.
  const Case cases[] = {
      {4, 1, 1.0f, 0.0f, true, 5, 1},     {2, 3, 0.0f, -3.0f, true, 2, 0},
      {0, 0, 5.0f, 3.0f, true, 5, 3},     {3, 2, -3.0f, 0.0f, true, 0, 2},
      {5, 2, 0.001f, 0.0f, false, 0, 0},  {0, 2, -0.001f, 0.0f, false, 0, 0},
      {2, 0, 0.0f, -0.001f, false, 0, 0}, {2, 3, 0.0f, 0.001f, false, 0, 0},
      {2, 2, nan, 0.0f, false, 0, 0},     {2, 2, 0.0f, std::numeric_limits<float>::infinity(), false, 0, 0},
  };
  for (const Case& k : cases) {
    WarpCase t(6, 4, 1);
    std::vector<float> u(24, 0.0f), v(24, 0.0f);
    u[k.y * 6 + k.x] = k.u;
    v[k.y * 6 + k.x] = k.v;
    t.run(u, v);
    const float got = t.out.download()[k.y * 6 + k.x];
    EXPECT_EQ(t.conf.download()[k.y * 6 + k.x], k.inside ? 1.0f : 0.0f) << k.x << "," << k.y;
    EXPECT_EQ(got, k.inside ? t.second(int(k.sampleX), int(k.sampleY), 0) : -t.second(k.x, k.y, 0))
        << k.x << "," << k.y;
  }
}

TEST(WarpMotion, SamplesNearTheBottomRowStayInTheirChannel) {
  WarpCase t(5, 4, 3);
  // The top rows of channels 1 and 2 are not numbers: any blend across a channel boundary would show.
  std::vector<float> f2 = t.frame2.download();
  // Below the bottom row of one channel lies the top row of the next. Even a zero weight would not
  // hide a read there, since 0 * NaN is NaN.
  for (int c = 1; c < 3; ++c)
    for (int x = 0; x < 5; ++x) f2[(c * 4) * 5 + x] = std::numeric_limits<float>::quiet_NaN();
  t.frame2.upload(f2);
  std::vector<float> v(20);
  // Subtracting y sends every row to the same height. At x = 0 in channel 0 the sample is 0.25 *
  // 20 + 0.75 * 30 = 27.5.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) v[y * 5 + x] = (x % 2 ? 3.0f : 2.75f) - float(y);  // py = 3 or 2.75
  t.run(std::vector<float>(20, 0.0f), v);
  const std::vector<float> out = t.out.download();
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const float expected = x % 2 ? t.second(x, 3, c) : 0.25f * t.second(x, 2, c) + 0.75f * t.second(x, 3, c);
        EXPECT_EQ(out[(c * 4 + y) * 5 + x], expected) << x << "," << y << "," << c;
      }
}

TEST(WarpMotion, EveryChannelCountWarpsWithTheSameRule) {
  const int w = 9, h = 7;
  const std::vector<float> u = testutil::randomValues(w * h, -3.0f, 3.0f, 1);
  const std::vector<float> v = testutil::randomValues(w * h, -3.0f, 3.0f, 2);
  for (int n : {1, 2, 3, 5}) {
    WarpCase t(w, h, n);
    t.run(u, v);
    const std::vector<float> out = t.out.download(), conf = t.conf.download();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // An int plus a float is summed in float and only then widened, so the border test sees
        // the rounded position: 8 + 1e-8f is 8 and counts as inside.
        const double px = x + u[y * w + x], py = y + v[y * w + x];
        const bool inside = px >= 0 && px <= w - 1 && py >= 0 && py <= h - 1;
        EXPECT_EQ(conf[y * w + x], inside ? 1.0f : 0.0f);
        for (int c = 0; c < n; ++c) {
          // The second frame is linear in x and y, so inside the image its bilinear sample is 100 c + 10 py + px.
          const double expected = inside ? 100.0 * c + 10.0 * py + px : -t.second(x, y, c);
          // Values reach 468, where neighbouring floats are about 3e-5 apart, so the tolerance
          // allows roughly three rounding steps.
          EXPECT_NEAR(out[(size_t(c) * h + y) * w + x], expected, 1e-4) << n << ":" << x << "," << y << "," << c;
        }
      }
  }
}

TEST(WarpMotion, SameBitsOnOneThreadAndOnAll) {
  // A width that is no multiple of a vector's lanes, and two flows: random displacements, among them some that land
  // exactly on the borders and some that are not finite, whose samples spread over many rows; and a smooth flow,
  // whose samples of neighbouring pixels fall in a few rows and columns, also across the borders.
  const int w = 317, h = 240;
  DevicePlanes frame2(w, h, 3, testutil::randomValues(size_t(w) * h * 3, 0.0f, 255.0f, 3));
  DevicePlanes first(w, h, 3, testutil::randomValues(size_t(w) * h * 3, 0.0f, 255.0f, 4));
  std::vector<float> du = testutil::randomValues(w * h, -6.0f, 6.0f, 5),
                     dv = testutil::randomValues(w * h, -6.0f, 6.0f, 6);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // 1e30 is finite but far beyond the int range, so it must be found outside before it is turned
  // into an index.
  const float extreme[] = {nan, inf, -inf, 1e30f, -1e30f, -0.0f};
  for (int y = 0; y < h; y += 7)
    for (int x = y % 5; x < w; x += 11) {
      du[y * w + x] = extreme[(x + y) % 6];
      dv[y * w + x] = extreme[(x + 2 * y + 1) % 6];
    }
  // Runs after the extremes, so these three columns keep their border positions in x, while dv may
  // still be extreme there.
  for (int y = 0; y < h; ++y) {
    du[y * w] = -0.0f;                         // x = 0
    du[y * w + w - 1] = 0.0f;                  // x = w - 1
    // For w = 317 the middle column 158 moves by 158 to 316, the last column.
    du[y * w + w / 2] = float(w - 1 - w / 2);  // onto the last column
  }
  // The bottom row stays exactly on its border. In the top row even columns stay on row 0 with a
  // negative zero, and odd ones leave the image by one row.
  for (int x = 0; x < w; x += 3) dv[(h - 1) * w + x] = 0.0f, dv[x] = -float(x % 2);
  std::vector<float> su(w * h), sv(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      su[y * w + x] = 4.0f * std::sin(x / 23.0f + y / 31.0f) - 1.5f;
      sv[y * w + x] = 3.0f * std::cos(x / 17.0f) + 0.5f * std::sin(y / 9.0f);
    }
  for (const auto& [fu, fv] : {std::pair{du, dv}, std::pair{su, sv}}) {
    DevicePlanes u(w, h, 1, fu), v(w, h, 1, fv);
    DevicePlanes out(w, h, 3), conf(w, h);
    testutil::expectSameBitsForThreadCounts([&] {
      gWarpMotion(out.get(), u.get(), v.get(), frame2.get(), first.get(), 3, conf.get(), h, w, u.pitch());
      std::vector<float> all = out.download();
      // Confidence is appended so that both outputs enter the bitwise comparison.
      for (float c : conf.download()) all.push_back(c);
      return all;
    });
  }
}

// In turn: an output that is also the second frame, a negative channel count and a null flow
// plane.
TEST(WarpMotion, RefusesUnusableArguments) {
  WarpCase t(4, 4, 3);
  const int p = t.u.pitch();
  EXPECT_THROW(
      gWarpMotion(t.frame2.get(), t.u.get(), t.v.get(), t.frame2.get(), t.first.get(), 3, t.conf.get(), 4, 4, p),
      EInvalidArgument);
  EXPECT_THROW(gWarpMotion(t.out.get(), t.u.get(), t.v.get(), t.frame2.get(), t.first.get(), -1, t.conf.get(), 4, 4, p),
               EInvalidArgument);
  EXPECT_THROW(gWarpMotion(t.out.get(), t.u.get(), nullptr, t.frame2.get(), t.first.get(), 3, t.conf.get(), 4, 4, p),
               EInvalidArgument);
}

TEST(WarpMotionDeathTest, PendingDeviceErrorEndsTheWarpWithItsTag) {
  // This style runs the child as a fresh process instead of continuing from a fork, which matters
  // when worker threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WarpCase t(4, 4, 3);
  int notDeviceMemory = 0;
  EXPECT_EXIT(
      {
        device::free(&notDeviceMemory);
        t.run(std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f));
      },
      ::testing::ExitedWithCode(1), "Cuda error: warp over in file 'OpticalFlowGPU' in line [0-9]+ : ");
}
