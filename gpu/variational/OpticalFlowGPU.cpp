// Coarse-to-fine driver of the variational stage: level sizes, resampling, warping and the solve per level.
#include "gpu/variational/OpticalFlowGPU.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "core/Exceptions.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/StageTimer.h"
#include "gpu/variational/FixedPoint.h"
#include "gpu/variational/Pyramid.h"
#include "gpu/variational/Warp.h"
#include "gpu/variational/solvers.h"

// The names of the timers and of their stamps are fixed by the system's interface: keep them.
double timer_memcpy = 0.0;
double timer_down = 0.0;
double timer_interp_warp = 0.0;

namespace {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "OpticalFlowGPU";
constexpr int kRefinementPasses = 5;

timeval start_memcpy, finish_memcpy, start_down, finish_down, start_interp_warp, finish_interp_warp;

int levelSize(float eta, int exponent, int size) {
  return static_cast<int>(ceilf(powf(eta, static_cast<float>(exponent)) * static_cast<float>(size)));
}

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

// Copies `rows` rows of `width` floats between two device stacks of different strides.
void copyPlanes(float* dst, int dstPitch, const float* src, int srcPitch, int width, int rows) {
  TZ_SAFE_CALL(kUnit, device::memcpy2D(dst, sizeof(float) * dstPitch, src, sizeof(float) * srcPitch,
                                       sizeof(float) * width, rows, device::CopyKind::DeviceToDevice));
}

// The full-resolution inputs of the stage. The match set is optional: without it (null planes) the match term
// reads cleared planes and contributes nothing.
struct Inputs {
  float* frame1;
  float* frame2;
  float* geoU;
  float* geoV;
  float* geoConf;
  int height, width, pitch, nChan;
  bool hasMatches() const { return geoConf != nullptr; }
};

// The row stride, in floats, of a pitched allocation of `width` floats per row: the pitch of every plane of a
// level of that width (the device chooses it from the width alone; a one-row allocation asks for it).
int pitchFor(int width) { return DeviceBuffer::pitched(kUnit, width, 1).pitch(); }

// The match planes the solve of a level reads, allocated once at full-resolution size, which holds every level (no
// level is wider or higher, nor has a larger pitch): the match set resampled to the level; or, without a match
// set, cleared planes (confidence 0 everywhere: no match) that nothing writes.
struct Matches {
  static Matches ofSize(size_t P) {
    return {DeviceBuffer::plain(kUnit, P), DeviceBuffer::plain(kUnit, P), DeviceBuffer::plain(kUnit, P)};
  }
  static Matches cleared(size_t P) {
    Matches m = ofSize(P);
    for (const DeviceBuffer* b : {&m.u, &m.v, &m.conf})
      TZ_SAFE_CALL(kUnit, device::memset(b->get(), 0, sizeof(float) * P));
    return m;
  }
  DeviceBuffer u, v, conf;
};

// The flow of the last processed level, with that level's size and pitch (height 0: no level processed yet).
struct Flow {
  DeviceBuffer u, v;
  int height = 0, width = 0, pitch = 0;
};

// The planes every level works in, allocated once at full-resolution size (P floats per plane) and used at each
// level's size and pitch: the level frames (three planes, or more for more channels), the warp's confidence and
// warped second frame, and the two flow planes the next level's flow is carried into.
struct LevelPlanes {
  LevelPlanes(size_t P, int nChan)
      : F1(DeviceBuffer::plain(kUnit, std::max(nChan, 3) * P)),
        F2(DeviceBuffer::plain(kUnit, std::max(nChan, 3) * P)),
        warpConf(DeviceBuffer::plain(kUnit, P)),
        warped(DeviceBuffer::plain(kUnit, nChan * P)),
        nextU(DeviceBuffer::plain(kUnit, P)),
        nextV(DeviceBuffer::plain(kUnit, P)) {}
  DeviceBuffer F1, F2, warpConf, warped, nextU, nextV;
};

// One pass of the level loop. Every plane of a level shares one pitch: the stride a pitched allocation of the
// level's width would have.
struct Level {
  Level(int k, float eta, const Inputs& in)
      : k(k),
        exponent(k >= 0 ? k : 0),
        height(levelSize(eta, exponent, in.height)),
        width(levelSize(eta, exponent, in.width)),
        scale(powf(eta, static_cast<float>(exponent))),
        pitch(pitchFor(width)) {}
  size_t planeSize() const { return static_cast<size_t>(pitch) * height; }

  int k, exponent, height, width;
  float scale;  // eta^exponent
  int pitch;
};

struct StagePlanes {
  Matches matches;
  LevelPlanes levels;
};

// The set-up of the stage: the match planes and the level planes, timed as the set-up.
StagePlanes allocateStagePlanes(const Inputs& in, size_t P) {
  StageTimer timer(timer_memcpy, start_memcpy, finish_memcpy);
  return {in.hasMatches() ? Matches::ofSize(P) : Matches::cleared(P), LevelPlanes(P, in.nChan)};
}

// The frames and the match planes at the level's size: area-averaged from full resolution below it (the match
// displacements scaled to the level), copied at full resolution. Without a match set only the frames.
void resampleInputs(const Inputs& in, const Level& level, LevelPlanes& planes, Matches& m) {
  StageTimer timer(timer_down, start_down, finish_down);
  const int h = level.height, w = level.width, lp = level.pitch;
  float* F1 = planes.F1.get();
  float* F2 = planes.F2.get();
  if (level.k > 0) {
    const size_t P = static_cast<size_t>(in.pitch) * in.height;
    // The planes of a level share their footprints, the match planes also their confidences: downsampled
    // together, as many at a time as one call takes.
    const float* sources[kMaxDownsamplePlanes];
    float* targets[kMaxDownsamplePlanes];
    int count = 0;
    auto flush = [&](const float* conf) {
      if (count > 0) downsamplePlanes(sources, targets, count, in.height, in.width, in.pitch, h, w, lp, conf);
      count = 0;
    };
    auto add = [&](const float* source, float* target) {
      if (count == kMaxDownsamplePlanes) flush(nullptr);
      sources[count] = source;
      targets[count++] = target;
    };
    for (int c = 0; c < in.nChan; ++c) add(in.frame1 + c * P, F1 + c * level.planeSize());
    for (int c = 0; c < in.nChan; ++c) add(in.frame2 + c * P, F2 + c * level.planeSize());
    flush(nullptr);
    if (!in.hasMatches()) return;
    add(in.geoU, m.u.get());
    add(in.geoV, m.v.get());
    add(in.geoConf, m.conf.get());
    flush(in.geoConf);
    Scale_kernel(m.u.get(), h, w, lp, level.scale);
    Scale_kernel(m.v.get(), h, w, lp, level.scale);
  } else {
    copyPlanes(F1, lp, in.frame1, in.pitch, in.width, in.nChan * in.height);
    copyPlanes(F2, lp, in.frame2, in.pitch, in.width, in.nChan * in.height);
    if (!in.hasMatches()) return;
    copyPlanes(m.u.get(), lp, in.geoU, in.pitch, in.width, in.height);
    copyPlanes(m.v.get(), lp, in.geoV, in.pitch, in.width, in.height);
    copyPlanes(m.conf.get(), lp, in.geoConf, in.pitch, in.width, in.height);
  }
}

// The flow at the level's size: zero on the first processed level, else the previous level's flow upsampled and
// scaled by 1 / eta; the refinement passes keep the full-resolution flow. The new flow goes to the spare planes of
// `planes`, which take over the previous level's.
void carryFlow(const Level& level, float eta, Flow& flow, LevelPlanes& planes) {
  const bool first = flow.height == 0;
  if (level.k < 0 && !first) return;
  DeviceBuffer u = std::move(planes.nextU);
  DeviceBuffer v = std::move(planes.nextV);
  if (first) {
    TZ_SAFE_CALL(kUnit, device::memset(u.get(), 0, sizeof(float) * level.planeSize()));
    TZ_SAFE_CALL(kUnit, device::memset(v.get(), 0, sizeof(float) * level.planeSize()));
  } else {
    const float up = 1.0f / eta;
    gInterpolate(u.get(), level.height, level.width, level.pitch, flow.u.get(), flow.height, flow.width, flow.pitch,
                 up);
    Scale_kernel(u.get(), level.height, level.width, level.pitch, up);
    gInterpolate(v.get(), level.height, level.width, level.pitch, flow.v.get(), flow.height, flow.width, flow.pitch,
                 up);
    Scale_kernel(v.get(), level.height, level.width, level.pitch, up);
  }
  planes.nextU = std::move(flow.u);
  planes.nextV = std::move(flow.v);
  flow = Flow{std::move(u), std::move(v), level.height, level.width, level.pitch};
}

// The second frame warped towards the first by the flow, with its confidence; on the first processed level the
// frame itself with confidence 1. Returns the frame the solve compares with the first.
float* warpSecondFrame(const Level& level, LevelPlanes& planes, const Flow& flow, bool first, int nChan) {
  TZ_CHECK_ERROR(kUnit, "gconf safe");
  if (first) {
    setValue_kernel(planes.warpConf.get(), level.height, level.width, level.pitch, 1.0f);
    return planes.F2.get();
  }
  gWarpMotion(planes.warped.get(), flow.u.get(), flow.v.get(), planes.F2.get(), planes.F1.get(), nChan,
              planes.warpConf.get(), level.height, level.width, level.pitch);
  return planes.warped.get();
}

// From the coarsest level to full resolution, then kRefinementPasses full-resolution passes without the match
// term and with twice the linear iterations: per level, resample the inputs, carry the flow up, warp the second
// frame and add the fixed-point increment to the flow. Prints the stage's timing lines and returns the final flow.
Flow coarseToFine(const Inputs& in, int nHypos, float sigma, float alpha, float beta, float gamma, float eta,
                  int fpIters, int linIters, int unused) {
  const int height = in.height, width = in.width;
  if (!(eta > 0.0f && eta < 1.0f))
    throw EInvalidArgument("eta = " + std::to_string(eta) + " must lie between 0 and 1 (both excluded)");
  // Planes of the largest level, the first: no level is wider or higher, nor has a larger pitch.
  const size_t P = static_cast<size_t>(pitchFor(width)) * height;
  const int nScales = pyramidLevels(height, width, eta);
  if (!anyLevelProcessed(nScales, height, width, eta))
    throw EInvalidArgument("eta = " + std::to_string(eta) +
                           " gives no pyramid level whose size differs from the one before: no flow computed");
  StagePlanes planes = allocateStagePlanes(in, P);
  Matches& matches = planes.matches;
  std::printf("# scales = %d \n", nScales);
  if (sigma > 0) std::printf("Filters not yet implemented\n");
  LevelScratch scratch(P);

  Flow flow{DeviceBuffer::plain(kUnit, P), DeviceBuffer::plain(kUnit, P)};
  for (int k = nScales; k >= -kRefinementPasses; --k) {
    if (sameAsPrevious(k, height, width, eta)) {
      std::printf("Increase eta or increase minimum dimension\n");
      continue;
    }
    const Level level(k, eta, in);
    // The refinement passes read the full-resolution inputs as level 0 left them: it runs before them whenever they
    // run (both are skipped together), and nothing writes the level frames or the match planes.
    if (k >= 0) resampleInputs(in, level, planes.levels, matches);
    TZ_CHECK_ERROR(kUnit, "Input safe");
    float* secondFrame = nullptr;
    {
      StageTimer timer(timer_interp_warp, start_interp_warp, finish_interp_warp);
      const bool first = flow.height == 0;
      carryFlow(level, eta, flow, planes.levels);
      TZ_CHECK_ERROR(kUnit, "u,v safe");
      secondFrame = warpSecondFrame(level, planes.levels, flow, first, in.nChan);
      TZ_CHECK_ERROR(kUnit, "Warping safe");
      // The refinement passes solve with twice the linear iterations and without the match term.
      if (k == -1) linIters = linIters > INT_MAX / 2 ? INT_MAX : 2 * linIters;  // no overflow for huge counts
      if (k == -1 && in.hasMatches())
        TZ_SAFE_CALL(kUnit, device::memset(matches.conf.get(), 0, sizeof(float) * level.planeSize()));
    }
    gNonLinearIteration(planes.levels.F1.get(), secondFrame, planes.levels.warpConf.get(), matches.u.get(),
                        matches.v.get(), matches.conf.get(), nHypos, flow.u.get(), flow.v.get(), level.height,
                        level.width, level.pitch, in.nChan, alpha, beta, gamma * level.scale, fpIters, linIters,
                        static_cast<float>(unused), scratch.cg, scratch.fp);
  }
  releaseDownsampleTables();
  TZ_CHECK_ERROR(kUnit, "ER");
  // The texts and the order of the timing lines are the system's output: keep them exactly.
  std::printf("Solver time = %f ms\n", timer_solver);
  std::printf("MakeMatrix time = %f ms\n", timer_makematrix);
  std::printf("Interp time = %f ms\n", timer_interp_warp);
  std::printf("downsampling time = %f ms\n", timer_down);
  return flow;
}

// Host frames (nChan * height rows of `width` floats) and, when given, the host match planes, uploaded into planes
// that share the row stride of the first frame's pitched allocation; timed as memcpy.
struct Upload {
  Upload(const float* image1, const float* image2, const float* geoU, const float* geoV, const float* geoConf,
         int height, int width, int nChan) {
    StageTimer timer(timer_memcpy, start_memcpy, finish_memcpy);
    const size_t rows = nChan * static_cast<size_t>(height), rowBytes = sizeof(float) * width;
    frame1 = DeviceBuffer::pitched(kUnit, width, rows);
    pitch = frame1.pitch();
    frame2 = DeviceBuffer::withPitch(kUnit, pitch, rows);
    if (geoConf) {
      matchU = DeviceBuffer::withPitch(kUnit, pitch, height);
      matchV = DeviceBuffer::withPitch(kUnit, pitch, height);
      matchConf = DeviceBuffer::withPitch(kUnit, pitch, height);
    }
    auto upload = [&](DeviceBuffer& dst, const float* src, size_t n) {
      TZ_SAFE_CALL(kUnit, device::memcpy2D(dst.get(), sizeof(float) * pitch, src, rowBytes, rowBytes, n,
                                           device::CopyKind::HostToDevice));
    };
    upload(frame1, image1, rows);
    upload(frame2, image2, rows);
    if (geoConf) {
      upload(matchU, geoU, height);
      upload(matchV, geoV, height);
      upload(matchConf, geoConf, height);
    }
  }
  Inputs inputs(int height, int width, int nChan) const {
    return {frame1.get(), frame2.get(), matchU.get(), matchV.get(), matchConf.get(), height, width, pitch, nChan};
  }
  DeviceBuffer frame1, frame2, matchU, matchV, matchConf;
  int pitch = 0;
};

// Copies the final flow planes (stride `pitch`) into the host outputs of height x width floats, timed as memcpy.
void download(const DeviceBuffer& flowU, const DeviceBuffer& flowV, int pitch, float* u, float* v, int height,
              int width) {
  StageTimer timer(timer_memcpy, start_memcpy, finish_memcpy);
  const size_t rowBytes = sizeof(float) * width, pitchBytes = sizeof(float) * pitch;
  TZ_SAFE_CALL(
      kUnit, device::memcpy2D(u, rowBytes, flowU.get(), pitchBytes, rowBytes, height, device::CopyKind::DeviceToHost));
  TZ_SAFE_CALL(
      kUnit, device::memcpy2D(v, rowBytes, flowV.get(), pitchBytes, rowBytes, height, device::CopyKind::DeviceToHost));
}

}  // namespace

int pyramidLevels(int height, int width, float eta) {
  // The smaller side as a float: exact for every side below 2^24, so the same count as the side taken directly as
  // a double (as the stage without matching defines it) for any frame that fits in memory.
  const float m = static_cast<float>(std::min(height, width));
  const double levels = std::log(15.0 / m) / static_cast<double>(logf(eta));
  // A negative (or undefined, for eta outside (0, 1)) count means no level below full resolution.
  return levels >= 0.0 && levels < 1e9 ? static_cast<int>(levels) : 0;
}

void gVariationalFlowTezmar(float* Image1, float* Image2, float** u, float** v, float* geoU, float* geoV,
                            float* geoConf, int nHypos, int height, int width, int pitch, int nChan, float sigma,
                            float alpha, float beta, float gamma, float eta, int fpIters, int linIters, int unused) {
  Flow flow = coarseToFine({Image1, Image2, geoU, geoV, geoConf, height, width, pitch, nChan}, nHypos, sigma, alpha,
                           beta, gamma, eta, fpIters, linIters, unused);
  *u = flow.u.release_ownership();
  *v = flow.v.release_ownership();
}

void variationalFlowTezmar(float* image1, float* image2, float* u, float* v, float* geoU, float* geoV, float* geoConf,
                           int nHypos, int height, int width, int nChan, float /*unusedSigma*/, float alpha, float beta,
                           float gamma, float eta, int fpIters, int linIters, int unused) {
  Upload in(image1, image2, geoU, geoV, geoConf, height, width, nChan);
  float* uPlane = nullptr;
  float* vPlane = nullptr;
  gVariationalFlowTezmar(in.frame1.get(), in.frame2.get(), &uPlane, &vPlane, in.matchU.get(), in.matchV.get(),
                         in.matchConf.get(), nHypos, height, width, in.pitch, nChan, 0.0f, alpha, beta, gamma, eta,
                         fpIters, linIters, unused);
  DeviceBuffer flowU = DeviceBuffer::adopt(kUnit, uPlane, in.pitch);
  DeviceBuffer flowV = DeviceBuffer::adopt(kUnit, vPlane, in.pitch);
  download(flowU, flowV, in.pitch, u, v, height, width);
  for (DeviceBuffer* b : {&flowU, &flowV, &in.frame1, &in.frame2, &in.matchU, &in.matchV, &in.matchConf}) b->release();
  std::printf("memcpy time = %f ms\n", timer_memcpy);  // the system's text: keep it
}

void variationalFlow(float* image1, float* image2, float* u, float* v, float* /*geoU*/, float* /*geoV*/,
                     float* /*geoConf*/, int nHypos, int height, int width, int nChan, float sigma, float alpha,
                     float beta, float gamma, float eta, int fpIters, int linIters, int unused) {
  Upload in(image1, image2, nullptr, nullptr, nullptr, height, width, nChan);
  Flow flow =
      coarseToFine(in.inputs(height, width, nChan), nHypos, sigma, alpha, beta, gamma, eta, fpIters, linIters, unused);
  download(flow.u, flow.v, flow.pitch, u, v, height, width);
  for (DeviceBuffer* b : {&flow.u, &flow.v, &in.frame1, &in.frame2}) b->release();
  std::printf("memcpy time = %f ms\n", timer_memcpy);  // the system's text: keep it
}
