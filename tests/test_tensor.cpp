/*
 * Checks the two six-plane motion tensors, ST from first derivatives and ST2 from second ones, in
 * two ways. Random and hand-built frames go through MakeST and are compared within a tolerance
 * with a plain double-precision reference computed here. Other routes to the same tensors
 * (makeTensors, the individual kernels, other thread counts) are compared bit for bit with
 * MakeST's output. Because MakeST adds to its output planes, the makeST helper creates new ones
 * for each run, and a test that wants accumulation asks it for several calls. The last tests cover
 * refused arguments and a failed allocation.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "device_buffers.h"
#include "gpu/filters/Filters.h"
#include "gpu/variational/MotionTensor.h"

using testutil::DevicePlanes;
using testutil::kNaN;

namespace {

// Dense w x h planes in double for the reference tensors.
using Plane = std::vector<double>;

// The 5-tap central difference [1, -8, 0, 8, -1] / 12 with clamp-to-edge borders, along x (dx) or y.
Plane derivative(const Plane& f, int w, int h, bool dx) {
  // Tap k reads the sample at offset k - 2. On f(x) = x the clamped samples at column 0 are 0, 0,
  // 0, 1, 2, giving (8 * 1 - 2) / 12 = 0.5; at column 1 they are 0, 0, 1, 2, 3, giving (8 * 2 - 3)
  // / 12 = 13/12.
  const double m[5] = {1 / 12.0, -8 / 12.0, 0, 8 / 12.0, -1 / 12.0};
  Plane d(f.size(), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 5; ++k) {
        // Only the coordinate along the derivative moves and is clamped, so lines shorter than
        // five samples stay in range too.
        const int xs = dx ? std::clamp(x - 2 + k, 0, w - 1) : x, ys = dx ? y : std::clamp(y - 2 + k, 0, h - 1);
        d[y * w + x] += m[k] * f[ys * w + xs];
      }
  return d;
}

// ST and ST2 (six planes each, dense) of single-channel frames, from the definitions of the entries.
void referenceTensors(const Plane& i1, const Plane& i2, const Plane& conf, int w, int h, Plane& st, Plane& st2) {
  Plane iz(i1.size());
  for (size_t i = 0; i < iz.size(); ++i) iz[i] = i2[i] - i1[i];
  const Plane ix = derivative(i1, w, h, true), iy = derivative(i1, w, h, false);
  // Second derivatives come from filtering the first-derivative planes again, so the border
  // clamping applies twice. ixy is the y derivative of ix.
  const Plane ixx = derivative(ix, w, h, true), ixy = derivative(ix, w, h, false), iyy = derivative(iy, w, h, false);
  const Plane ixz = derivative(iz, w, h, true), iyz = derivative(iz, w, h, false);
  const size_t n = i1.size();
  st.assign(6 * n, 0.0);
  st2.assign(6 * n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    // The 1e-6 keeps the weight finite where the gradient vanishes: it is then conf / sqrt(1e-6) =
    // 1000 conf. Confidence is already inside wb, whereas wx and wy leave it out and it is
    // multiplied in when ST2 is stored.
    const double wb = conf[i] / std::sqrt(ix[i] * ix[i] + iy[i] * iy[i] + 1e-6);
    const double wx = 1 / std::sqrt(ixx[i] * ixx[i] + ixy[i] * ixy[i] + 1e-6);
    const double wy = 1 / std::sqrt(ixy[i] * ixy[i] + iyy[i] * iyy[i] + 1e-6);
    const double b[6] = {ix[i] * ix[i], iy[i] * iy[i], iz[i] * iz[i], ix[i] * iy[i], ix[i] * iz[i], iy[i] * iz[i]};
    // Same entry order as b: xx, yy, zz, xy, xz, yz. Each entry sums two constraints, the
    // constancy of Ix weighted by wx and that of Iy weighted by wy.
    const double g[6] = {wx * ixx[i] * ixx[i] + wy * ixy[i] * ixy[i], wx * ixy[i] * ixy[i] + wy * iyy[i] * iyy[i],
                         wx * ixz[i] * ixz[i] + wy * iyz[i] * iyz[i], wx * ixx[i] * ixy[i] + wy * ixy[i] * iyy[i],
                         wx * ixx[i] * ixz[i] + wy * ixy[i] * iyz[i], wx * ixy[i] * ixz[i] + wy * iyy[i] * iyz[i]};
    // Entry k of pixel i lives at k * n + i, the layout that download() is compared against.
    for (int k = 0; k < 6; ++k) {
      st[k * n + i] = wb * b[k];
      st2[k * n + i] = conf[i] * g[k];
    }
  }
}

struct TensorRun {
  std::vector<float> st, st2;
};

// Runs MakeST `calls` times on the same pair of output planes, so the result of several calls is
// their sum. The planes are local, so nothing carries over from one makeST to the next.
TensorRun makeST(DevicePlanes& i1, DevicePlanes& i2, DevicePlanes& conf, int nChan, int calls = 1) {
  const int w = i1.width(), h = conf.height();
  DevicePlanes st(w, h, 6), st2(w, h, 6);
  for (int k = 0; k < calls; ++k) MakeST(i1.get(), i2.get(), st.get(), st2.get(), conf.get(), h, w, i1.pitch(), nChan);
  return {st.download(), st2.download()};
}

// The tolerance is absolute near zero and relative for large values: with relTol 1e-4, a reference
// of 0 allows 1e-4 and one of 999 allows 0.1. A failed ASSERT leaves only this helper, and the
// size check keeps the loop inside both vectors.
void expectNearPlanes(const std::vector<float>& got, const Plane& ref, double relTol, const char* what) {
  ASSERT_EQ(got.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i)
    ASSERT_NEAR(got[i], ref[i], relTol * (1.0 + std::fabs(ref[i]))) << what << " element " << i;
}

Plane toDouble(const std::vector<float>& v) { return Plane(v.begin(), v.end()); }

}  // namespace

TEST(MotionTensor, HorizontalRampEntries) {
  const int w = 8, h = 5;
  std::vector<float> ramp(w * h), shifted(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ramp[y * w + x] = float(x);
      // A constant offset makes Iz equal 2 at each pixel, so its own derivatives, and with them
      // the temporal entries of ST2, vanish up to rounding.
      shifted[y * w + x] = float(x) + 2.0f;
    }
  DevicePlanes i1(w, h, 1, ramp), i2(w, h, 1, shifted), conf(w, h, 1, std::vector<float>(w * h, 1.0f));
  const TensorRun t = makeST(i1, i2, conf, 1);
  const size_t n = size_t(w) * h;
  // Ix: 0.5 in the first and last columns, 13/12 in the second ones, 1 in between; Iy = 0; Iz = 2.
  const double ixOfColumn[w] = {0.5, 13 / 12.0, 1, 1, 1, 1, 13 / 12.0, 0.5};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      // In the inner columns ix = 1 and wb is about 1, so xx, zz and xz are about 1, 4 and 2. In
      // the end columns ix = 0.5 and wb is about 2, giving about 0.5, 8 and 2.
      const double ix = ixOfColumn[x], wb = 1 / std::sqrt(ix * ix + 1e-6);
      EXPECT_NEAR(t.st[i], wb * ix * ix, 1e-6) << x;
      EXPECT_NEAR(t.st[n + i], 0.0, 1e-6);
      EXPECT_NEAR(t.st[2 * n + i], wb * 4, 1e-5);
      EXPECT_NEAR(t.st[3 * n + i], 0.0, 1e-6);
      EXPECT_NEAR(t.st[4 * n + i], wb * ix * 2, 1e-5);
      EXPECT_NEAR(t.st[5 * n + i], 0.0, 1e-6);
    }
  Plane st, st2;
  // ST2 is not zero here, because Ix changes near the left and right borders; the reference
  // supplies those values.
  referenceTensors(toDouble(ramp), toDouble(shifted), Plane(n, 1.0), w, h, st, st2);
  expectNearPlanes(t.st2, st2, 1e-5, "ST2");
}

TEST(MotionTensor, ConstantFramesLeaveOnlyTheTemporalEntry) {
  const int w = 6, h = 4;
  std::vector<float> c(w * h);
  for (int i = 0; i < w * h; ++i) c[i] = float(i % 3) * 0.5f;  // 0, 0.5, 1
  // Iz is 7 - 5 = 2 in each channel and the spatial gradients vanish, so a pixel of confidence 0.5
  // should hold 3 * 4000 * 0.5 = 6000 in the zz plane.
  DevicePlanes i1(w, h, 3, std::vector<float>(3 * w * h, 5.0f)), i2(w, h, 3, std::vector<float>(3 * w * h, 7.0f));
  DevicePlanes conf(w, h, 1, c);
  const TensorRun t = makeST(i1, i2, conf, 3);
  const size_t n = size_t(w) * h;
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 6; ++k) {
      // Three channels, each Conf * Iz^2 / sqrt(1e-6) = 4000 Conf.
      EXPECT_NEAR(t.st[k * n + i], k == 2 ? 3 * 4000.0 * c[i] : 0.0, 1e-2) << k;
      EXPECT_NEAR(t.st2[k * n + i], 0.0, 1e-6) << k;  // the rounded taps leave derivatives near 1e-7
    }
}

TEST(MotionTensor, EntriesFollowTheirDefinitionsPlaneByPlane) {
  const int w = 13, h = 11;
  const std::vector<float> a = testutil::randomValues(w * h, 0.0f, 255.0f, 21);
  const std::vector<float> b = testutil::randomValues(w * h, 0.0f, 255.0f, 22);
  const std::vector<float> c = testutil::randomValues(w * h, 0.0f, 1.0f, 23);
  DevicePlanes i1(w, h, 1, a), i2(w, h, 1, b), conf(w, h, 1, c);
  const TensorRun t = makeST(i1, i2, conf, 1);
  Plane st, st2;
  referenceTensors(toDouble(a), toDouble(b), toDouble(c), w, h, st, st2);
  expectNearPlanes(t.st, st, 1e-4, "ST");
  expectNearPlanes(t.st2, st2, 1e-4, "ST2");
}

TEST(MotionTensor, ChannelsAddUpAndRepeatedCallsAccumulate) {
  const int w = 9, h = 7, n = w * h;
  const std::vector<float> a = testutil::randomValues(3 * n, 0.0f, 255.0f, 31);
  const std::vector<float> b = testutil::randomValues(3 * n, 0.0f, 255.0f, 32);
  std::vector<float> c = testutil::randomValues(n, 0.0f, 1.0f, 33);
  // Zero confidence at every fourth pixel, checked separately at the end of the test.
  for (int i = 0; i < n; i += 4) c[i] = 0.0f;
  DevicePlanes i1(w, h, 3, a), i2(w, h, 3, b), conf(w, h, 1, c);
  const TensorRun twice = makeST(i1, i2, conf, 3, 2);
  Plane st(6 * n, 0.0), st2(6 * n, 0.0);
  for (int ch = 0; ch < 3; ++ch) {
    Plane s, s2;
    // Channel ch occupies the dense range [ch * n, (ch + 1) * n). Each channel gets its own
    // weights, so the tensors are summed, not the derivatives.
    referenceTensors(Plane(a.begin() + ch * n, a.begin() + (ch + 1) * n),
                     Plane(b.begin() + ch * n, b.begin() + (ch + 1) * n), toDouble(c), w, h, s, s2);
    for (int i = 0; i < 6 * n; ++i) {
      // The factor 2 stands for the two MakeST calls on the same output planes.
      st[i] += 2 * s[i];
      st2[i] += 2 * s2[i];
    }
  }
  expectNearPlanes(twice.st, st, 1e-4, "ST");
  expectNearPlanes(twice.st2, st2, 1e-4, "ST2");
  for (int i = 0; i < n; i += 4)
    for (int k = 0; k < 6; ++k) {  // no confidence, nothing added
      EXPECT_EQ(twice.st[k * n + i], 0.0f);
      EXPECT_EQ(twice.st2[k * n + i], 0.0f);
    }
}

// Rows shorter than the filters' vector chunks, between them and longer. The reversed launch order runs the
// per-pixel form, so the row forms are held against it too.
TEST(MotionTensor, SameBitsOnOneThreadAndOnAll) {
  const struct {
    int w, h, nChan;
  } cases[] = {{300, 220, 3}, {7, 40, 1}, {40, 30, 2}};
  for (const auto& k : cases) {
    const int n = k.w * k.h;
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h) + ", " + std::to_string(k.nChan) + " channels");
    DevicePlanes i1(k.w, k.h, k.nChan, testutil::randomValues(k.nChan * n, 0.0f, 255.0f, 41));
    DevicePlanes i2(k.w, k.h, k.nChan, testutil::randomValues(k.nChan * n, 0.0f, 255.0f, 42));
    DevicePlanes conf(k.w, k.h, 1, testutil::randomValues(n, 0.0f, 1.0f, 43));
    testutil::expectSameBitsForThreadCounts([&] {
      TensorRun t = makeST(i1, i2, conf, k.nChan);
      // Both tensors are joined into one vector so that a single comparison covers them.
      t.st.insert(t.st.end(), t.st2.begin(), t.st2.end());
      return t.st;
    });
  }
}

// makeTensors over planes (and scratch) holding anything gives MakeST's tensors over cleared planes, bit for bit (a
// quarter of the pixels have no confidence, where the entries are zeros of either sign); with no channel, zeros.
TEST(MotionTensor, TensorsWithoutClearingMatchTheClearedSum) {
  const int w = 37, h = 23, n = w * h;
  DevicePlanes i1(w, h, 3, testutil::randomValues(3 * n, -255.0f, 255.0f, 61));
  DevicePlanes i2(w, h, 3, testutil::randomValues(3 * n, -255.0f, 255.0f, 62));
  std::vector<float> c = testutil::randomValues(n, 0.0f, 1.0f, 63);
  for (int i = 0; i < n; i += 4) c[i] = 0.0f;
  DevicePlanes conf(w, h, 1, c);
  // The frames hold three channels throughout; nChan only limits how many are used.
  for (int nChan : {3, 1, 0}) {
    const TensorRun cleared = makeST(i1, i2, conf, nChan);
    // The fills expose a result that is added instead of stored: NaN would survive any addition,
    // and -7 would shift the sum.
    DevicePlanes st(w, h, 6, kNaN), st2(w, h, 6, -7.0f), scratch(w, h, 3, kNaN);
    makeTensors(i1.get(), i2.get(), st.get(), st2.get(), conf.get(), h, w, i1.pitch(), nChan, scratch.get());
    EXPECT_TRUE(testutil::sameBits(st.download(), cleared.st)) << nChan << " channels";
    EXPECT_TRUE(testutil::sameBits(st2.download(), cleared.st2)) << nChan << " channels";
  }
}

// The named per-channel kernels, fed the derivatives of the filter and difference kernels, add the entries
// MakeST adds, bit for bit (two channels: the second adds to the first).
TEST(MotionTensor, NamedKernelsAddWhatMakeSTAdds) {
  const int w = 23, h = 17, n = w * h;
  DevicePlanes i1(w, h, 2, testutil::randomValues(2 * n, 0.0f, 255.0f, 71));
  DevicePlanes i2(w, h, 2, testutil::randomValues(2 * n, 0.0f, 255.0f, 72));
  DevicePlanes conf(w, h, 1, testutil::randomValues(n, 0.0f, 1.0f, 73));
  const TensorRun whole = makeST(i1, i2, conf, 2);
  const int p = i1.pitch();
  // The pitch counts floats, so P is the distance between consecutive planes in elements.
  const size_t P = static_cast<size_t>(p) * h;
  // These are the taps in single precision. The comparison is on bits, so a differently rounded
  // tap could already fail it.
  float mask[5] = {0.083333336f, -0.6666667f, 0.0f, 0.6666667f, -0.083333336f};
  DevicePlanes st(w, h, 6), st2(w, h, 6), d(w, h, 8);
  // In order the planes receive Ix, Iy, Iz, Ixx, Ixy, Iyy, Ixz and Iyz. They are offset by the
  // pitch of i1, which d is expected to share because it has the same width.
  float* const D[8] = {d.get(), d.get() + P, d.get() + 2 * P, d.get() + 3 * P, d.get() + 4 * P, d.get() + 5 * P,
                       d.get() + 6 * P, d.get() + 7 * P};
  // The derivative planes are overwritten for each channel while st and st2 keep their sums. D[0]
  // to D[2] must be filled first, since the later filters read them.
  for (int c = 0; c < 2; ++c) {
    float* a = i1.get() + c * P;
    gConvolveX(D[0], a, h, w, p, mask, 5);
    gConvolveY(D[1], a, h, w, p, mask, 5);
    // The second frame comes first because Diff_kernel subtracts its second input from its first,
    // giving Iz = I2 - I1.
    Diff_kernel(D[2], i2.get() + c * P, a, h, w, p);
    gConvolveX(D[3], D[0], h, w, p, mask, 5);
    gConvolveY(D[4], D[0], h, w, p, mask, 5);
    gConvolveY(D[5], D[1], h, w, p, mask, 5);
    gConvolveX(D[6], D[2], h, w, p, mask, 5);
    gConvolveY(D[7], D[2], h, w, p, mask, 5);
    makeST_kernel(st.get(), D[0], D[1], D[2], conf.get(), h, w, p);
    makeST2_kernel(st2.get(), D[3], D[4], D[5], D[6], D[7], conf.get(), h, w, p);
  }
  EXPECT_TRUE(testutil::sameBits(st.download(), whole.st));
  EXPECT_TRUE(testutil::sameBits(st2.download(), whole.st2));
}

TEST(MotionTensor, DifferenceAndProductKernels) {
  const int w = 7, h = 3, n = w * h;
  const std::vector<float> a = testutil::randomValues(n, -9.0f, 9.0f, 51);
  const std::vector<float> b = testutil::randomValues(n, -9.0f, 9.0f, 52);
  DevicePlanes pa(w, h, 1, a), pb(w, h, 1, b), pc(w, h);
  Diff_kernel(pc.get(), pa.get(), pb.get(), h, w, pc.pitch());
  std::vector<float> c = pc.download();
  for (int i = 0; i < n; ++i) EXPECT_EQ(c[i], a[i] - b[i]);
  // Writes over the differences left in pc, so a kernel that added to its output would fail the
  // exact comparison.
  Mult_kernel(pc.get(), pa.get(), pb.get(), h, w, pc.pitch());
  c = pc.download();
  for (int i = 0; i < n; ++i) EXPECT_EQ(c[i], a[i] * b[i]);
}

TEST(MotionTensor, RefusesUnusableArguments) {
  DevicePlanes p(4, 4, 6);
  // A negative channel count is refused, whereas zero is accepted and adds nothing, as the test of
  // makeTensors relies on.
  EXPECT_THROW(MakeST(p.get(), p.get(), p.get(), p.get(), p.get(), 4, 4, p.pitch(), -1), EInvalidArgument);
  EXPECT_THROW(MakeST(p.get(), nullptr, p.get(), p.get(), p.get(), 4, 4, p.pitch(), 3), EInvalidArgument);
}

TEST(MotionTensorDeathTest, FailedScratchAllocationIsReported) {
  // The threadsafe style runs the death test in a freshly executed process instead of continuing
  // from a bare fork, which matters when the parent already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DevicePlanes p(4, 4, 6);
  // Scratch for planes of 2^20 x 2^20 floats cannot be allocated; nothing is touched before the report.
  EXPECT_EXIT(MakeST(p.get(), p.get(), p.get(), p.get(), p.get(), 1 << 20, 1 << 20, 1 << 20, 3),
              ::testing::ExitedWithCode(1), "Cuda error in file 'OpticalFlowGPU' in line [0-9]+ : ");
}
