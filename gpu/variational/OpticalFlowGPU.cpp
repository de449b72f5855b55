// Coarse-to-fine driver of the variational stage: level sizes, resampling, warping and the solve per level.
#include "gpu/variational/OpticalFlowGPU.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/Exceptions.h"
#include "core/Timing.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/variational/FixedPoint.h"
#include "gpu/variational/Pyramid.h"
#include "gpu/variational/Warp.h"
#include "gpu/variational/solvers.h"

double timer_memcpy = 0.0;
double timer_down = 0.0;
double timer_interp_warp = 0.0;

namespace {

constexpr const char* kUnit = "OpticalFlowGPU";
constexpr int kRefinementPasses = 5;

timeval start_memcpy, finish_memcpy, start_down, finish_down, start_interp_warp, finish_interp_warp;

int levelSize(float eta, int exponent, int size) {
  return static_cast<int>(ceilf(powf(eta, static_cast<float>(exponent)) * static_cast<float>(size)));
}

// Copies `rows` rows of `width` floats between two device stacks of different strides.
void copyPlanes(float* dst, int dstPitch, const float* src, int srcPitch, int width, int rows) {
  TZ_SAFE_CALL(kUnit, device::memcpy2D(dst, sizeof(float) * dstPitch, src, sizeof(float) * srcPitch,
                                       sizeof(float) * width, rows, device::CopyKind::DeviceToDevice));
}

// Scratch of the fixed-point step and of the solver, allocated once at full resolution.
struct Scratch {
  explicit Scratch(size_t P) {
    const int fpPlanes[12] = {2, 6, 6, 1, 1, 1, 1, 1, 1, 1, 12, 2};
    for (int i = 0; i < 12; ++i) fpBuffers[i] = DeviceBuffer::plain(kUnit, fpPlanes[i] * P);
    for (int i = 0; i < 5; ++i) cgBuffers[i] = DeviceBuffer::plain(kUnit, 2 * P);
    float** fpFields[12] = {&fp.du,         &fp.ST,         &fp.ST2,        &fp.dPsiData,
                            &fp.dPsiGradient, &fp.dPsiMatch, &fp.dPsiMatchU, &fp.dPsiMatchV,
                            &fp.diffX,      &fp.diffY,      &fp.devMatrix,  &fp.b};
    for (int i = 0; i < 12; ++i) *fpFields[i] = fpBuffers[i].get();
    float** cgFields[5] = {&cg.r, &cg.z, &cg.spare, &cg.p, &cg.q};
    for (int i = 0; i < 5; ++i) *cgFields[i] = cgBuffers[i].get();
  }
  DeviceBuffer fpBuffers[12];
  DeviceBuffer cgBuffers[5];
  FPtmp fp{};
  CGtmp cg{};
};

// Pass k works at exponent max(k, 0); it is skipped when its size equals that of the exponent above it.
bool sameAsPrevious(int k, int height, int width, float eta) {
  const int e = k >= 0 ? k : 0;
  return levelSize(eta, e, width) == levelSize(eta, e + 1, width) &&
         levelSize(eta, e, height) == levelSize(eta, e + 1, height);
}

bool anyLevelProcessed(int nScales, int height, int width, float eta) {
  for (int k = nScales; k >= 0; --k)
    if (!sameAsPrevious(k, height, width, eta)) return true;
  return false;
}

}  // namespace

int pyramidLevels(int height, int width, float eta) {
  const float m = static_cast<float>(std::min(height, width));
  const double levels = std::log(15.0 / m) / static_cast<double>(logf(eta));
  // A negative (or undefined, for eta outside (0, 1)) count means no level below full resolution.
  return levels >= 0.0 && levels < 1e9 ? static_cast<int>(levels) : 0;
}

void gVariationalFlowTezmar(float* Image1, float* Image2, float** u, float** v, float* geoU, float* geoV,
                            float* geoConf, int nHypos, int height, int width, int pitch, int nChan, float sigma,
                            float alpha, float beta, float gamma, float eta, int fpIters, int linIters,
                            int unused) {
  const size_t P = static_cast<size_t>(pitch) * height;
  const int nScales = pyramidLevels(height, width, eta);
  if (!anyLevelProcessed(nScales, height, width, eta))
    throw EInvalidArgument("eta = " + std::to_string(eta) +
                           " gives no pyramid level whose size differs from the one before: no flow computed");

  start_memcpy = timeOfDay();
  DeviceBuffer levelU = DeviceBuffer::plain(kUnit, P);
  DeviceBuffer levelV = DeviceBuffer::plain(kUnit, P);
  DeviceBuffer levelConf = DeviceBuffer::plain(kUnit, P);
  device::synchronize();
  finish_memcpy = timeOfDay();
  timer_memcpy += elapsedMs(start_memcpy, finish_memcpy);

  std::printf("# scales = %d \n", nScales);
  if (sigma > 0) std::printf("Filters not yet implemented\n");

  Scratch scratch(P);

  const int frameRows = std::max(nChan, 3);  // level frames hold three planes, or more for more channels
  DeviceBuffer flowU, flowV;  // flow of the last processed level
  int prevPitch = 0, prevW = 0, prevH = 0;
  bool haveFlow = false;
  for (int k = nScales; k >= -kRefinementPasses; --k) {
    const int e = k >= 0 ? k : 0;
    const int curW = levelSize(eta, e, width), curH = levelSize(eta, e, height);
    if (sameAsPrevious(k, height, width, eta)) {
      std::printf("Increase eta or increase minimum dimension\n");
      continue;
    }
    const float levelScale = powf(eta, static_cast<float>(e));

    int lp = 0;
    DeviceBuffer F1 = DeviceBuffer::pitched(kUnit, curW, frameRows * curH, lp);
    int lp2 = 0;
    DeviceBuffer F2 = DeviceBuffer::pitched(kUnit, curW, frameRows * curH, lp2);
    start_down = timeOfDay();
    if (k > 0) {
      for (int c = 0; c < nChan; ++c) {
        downsample(Image1 + c * P, height, width, pitch, F1.get() + c * static_cast<size_t>(lp) * curH, curH, curW,
                   lp, nullptr);
        downsample(Image2 + c * P, height, width, pitch, F2.get() + c * static_cast<size_t>(lp) * curH, curH, curW,
                   lp, nullptr);
      }
      downsample(geoU, height, width, pitch, levelU.get(), curH, curW, lp, geoConf);
      Scale_kernel(levelU.get(), curH, curW, lp, levelScale);
      downsample(geoV, height, width, pitch, levelV.get(), curH, curW, lp, geoConf);
      Scale_kernel(levelV.get(), curH, curW, lp, levelScale);
      downsample(geoConf, height, width, pitch, levelConf.get(), curH, curW, lp, geoConf);
    } else {
      copyPlanes(F1.get(), lp, Image1, pitch, width, nChan * height);
      copyPlanes(F2.get(), lp, Image2, pitch, width, nChan * height);
      copyPlanes(levelU.get(), lp, geoU, pitch, width, height);
      copyPlanes(levelV.get(), lp, geoV, pitch, width, height);
      copyPlanes(levelConf.get(), lp, geoConf, pitch, width, height);
    }
    device::synchronize();
    finish_down = timeOfDay();
    timer_down += elapsedMs(start_down, finish_down);
    TZ_CHECK_ERROR(kUnit, "Input safe");

    start_interp_warp = timeOfDay();
    const size_t levelP = static_cast<size_t>(lp) * curH;
    // The first processed level starts from zero flow and needs no warping, like the coarsest level.
    const bool coarsest = !haveFlow;
    if (k >= 0 || coarsest) {
      int flowPitch = 0;
      DeviceBuffer newU = DeviceBuffer::pitched(kUnit, curW, curH, flowPitch);
      DeviceBuffer newV = DeviceBuffer::pitched(kUnit, curW, curH, flowPitch);
      if (coarsest) {
        TZ_SAFE_CALL(kUnit, device::memset(newU.get(), 0, sizeof(float) * levelP));
        TZ_SAFE_CALL(kUnit, device::memset(newV.get(), 0, sizeof(float) * levelP));
      } else {
        const float up = 1.0f / eta;
        gInterpolate(newU.get(), curH, curW, lp, flowU.get(), prevH, prevW, prevPitch, up);
        Scale_kernel(newU.get(), curH, curW, lp, up);
        gInterpolate(newV.get(), curH, curW, lp, flowV.get(), prevH, prevW, prevPitch, up);
        Scale_kernel(newV.get(), curH, curW, lp, up);
      }
      flowU = std::move(newU);
      flowV = std::move(newV);
    }
    TZ_CHECK_ERROR(kUnit, "u,v safe");
    int confPitch = 0;
    DeviceBuffer warpConf = DeviceBuffer::pitched(kUnit, curW, curH, confPitch);
    TZ_CHECK_ERROR(kUnit, "gconf safe");

    DeviceBuffer warped;
    float* secondFrame = F2.get();
    if (coarsest) {
      setValue_kernel(warpConf.get(), curH, curW, lp, 1.0f);
    } else {
      int warpPitch = 0;
      warped = DeviceBuffer::pitched(kUnit, curW, nChan * curH, warpPitch);
      gWarpMotion(warped.get(), flowU.get(), flowV.get(), F2.get(), F1.get(), nChan, warpConf.get(), curH, curW,
                  lp);
      secondFrame = warped.get();
    }
    TZ_CHECK_ERROR(kUnit, "Warping safe");

    if (k == -1) linIters *= 2;
    if (k < 0) TZ_SAFE_CALL(kUnit, device::memset(levelConf.get(), 0, sizeof(float) * levelP));
    device::synchronize();
    finish_interp_warp = timeOfDay();
    timer_interp_warp += elapsedMs(start_interp_warp, finish_interp_warp);

    gNonLinearIteration(F1.get(), secondFrame, warpConf.get(), levelU.get(), levelV.get(), levelConf.get(), nHypos,
                        flowU.get(), flowV.get(), curH, curW, lp, nChan, alpha, beta, gamma * levelScale, fpIters,
                        linIters, static_cast<float>(unused), scratch.cg, scratch.fp);
    prevPitch = lp;
    prevW = curW;
    prevH = curH;
    haveFlow = true;
  }
  *u = flowU.release_ownership();
  *v = flowV.release_ownership();
  TZ_CHECK_ERROR(kUnit, "ER");
  std::printf("Solver time = %f ms\n", timer_solver);
  std::printf("MakeMatrix time = %f ms\n", timer_makematrix);
  std::printf("Interp time = %f ms\n", timer_interp_warp);
  std::printf("downsampling time = %f ms\n", timer_down);
}

void variationalFlowTezmar(float* image1, float* image2, float* u, float* v, float* geoU, float* geoV,
                           float* geoConf, int nHypos, int height, int width, int nChan, float /*unusedSigma*/,
                           float alpha, float beta, float gamma, float eta, int fpIters, int linIters, int unused) {
  const size_t rowBytes = sizeof(float) * width;
  start_memcpy = timeOfDay();
  int pitch = 0;
  DeviceBuffer frame1 = DeviceBuffer::pitched(kUnit, width, nChan * height, pitch);
  DeviceBuffer frame2 = DeviceBuffer::pitched(kUnit, width, nChan * height, pitch);
  const size_t P = static_cast<size_t>(pitch) * height;
  DeviceBuffer matchU = DeviceBuffer::plain(kUnit, P);
  DeviceBuffer matchV = DeviceBuffer::plain(kUnit, P);
  DeviceBuffer matchConf = DeviceBuffer::plain(kUnit, P);
  const size_t pitchBytes = sizeof(float) * pitch;
  auto upload = [&](float* dst, const float* src, int rows) {
    TZ_SAFE_CALL(kUnit, device::memcpy2D(dst, pitchBytes, src, rowBytes, rowBytes, rows,
                                         device::CopyKind::HostToDevice));
  };
  upload(frame1.get(), image1, nChan * height);
  upload(frame2.get(), image2, nChan * height);
  upload(matchU.get(), geoU, height);
  upload(matchV.get(), geoV, height);
  upload(matchConf.get(), geoConf, height);
  device::synchronize();
  finish_memcpy = timeOfDay();
  timer_memcpy += elapsedMs(start_memcpy, finish_memcpy);

  float* flowU = nullptr;
  float* flowV = nullptr;
  gVariationalFlowTezmar(frame1.get(), frame2.get(), &flowU, &flowV, matchU.get(), matchV.get(), matchConf.get(),
                         nHypos, height, width, pitch, nChan, 0.0f, alpha, beta, gamma, eta, fpIters, linIters,
                         unused);
  start_memcpy = timeOfDay();
  TZ_SAFE_CALL(kUnit, device::memcpy2D(u, rowBytes, flowU, pitchBytes, rowBytes, height,
                                       device::CopyKind::DeviceToHost));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(v, rowBytes, flowV, pitchBytes, rowBytes, height,
                                       device::CopyKind::DeviceToHost));
  device::synchronize();
  finish_memcpy = timeOfDay();
  timer_memcpy += elapsedMs(start_memcpy, finish_memcpy);
  TZ_SAFE_CALL(kUnit, device::free(flowU));
  TZ_SAFE_CALL(kUnit, device::free(flowV));
  std::printf("memcpy time = %f ms\n", timer_memcpy);
}
