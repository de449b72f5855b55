// Host coarse-to-fine warping driver and the stand-alone bilinear warp.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "core/Exceptions.h"
#include "core/Filter.h"
#include "flow/ReferenceSolver.h"
#include "flow/ReferenceSteps.h"
#include "gpu/variational/RedBlackSOR.h"

namespace COpticFlow {

namespace {

constexpr int kRefinementPasses = 5;

// The corner i0 (s truncated toward zero) and fraction of a sample position s on an axis of n samples, when the
// bilinear neighbourhood i0, i0 + 1 lies inside (0 <= i0 and i0 + 1 < n). The test comes before any conversion,
// so a position that is not a number or lies far outside is simply outside.
bool sampleCorner(float s, int n, int& i0, float& frac) {
  if (!(s > -1.0f && s < static_cast<float>(n - 1))) return false;
  i0 = static_cast<int>(s);
  frac = s - static_cast<float>(i0);
  return true;
}

int levelSize(int size, float eta, int level) {
  return static_cast<int>(std::ceil(static_cast<double>(size) * std::pow(static_cast<double>(eta), level)));
}

void scalePlane(CTensor<float>& t, int z, float factor) {
  float* p = t.data + static_cast<size_t>(z) * t.planeSize();
  for (size_t i = 0; i < t.planeSize(); ++i) p[i] *= factor;
}

void scalePlanes(CTensor<float>& t, float factor) {
  for (int z = 0; z < t.zSize; ++z) scalePlane(t, z, factor);
}

// The flow of the last processed level brought to curW x curH (bilinear, the displacements scaled with the
// size); the refinement passes keep the full-resolution flow. The last processed level is always at full
// resolution: a level is skipped only when it has the size of the one below it.
void carryFlow(CTensor<float>& flow, int curW, int curH) {
  if (flow.xSize == curW && flow.ySize == curH) return;
  const float su = static_cast<float>(curW) / static_cast<float>(flow.xSize);
  const float sv = static_cast<float>(curH) / static_cast<float>(flow.ySize);
  flow.upsampleBilinear(curW, curH);
  scalePlane(flow, 0, su);
  scalePlane(flow, 1, sv);
}

// The second frame warped towards the first by the flow, and the warp confidence: 1 where the sample has its
// bilinear neighbourhood inside the frame; elsewhere 0, with the first frame's value (no temporal difference).
void warpSecondFrame(const CTensor<float>& first, const CTensor<float>& second, const CTensor<float>& flow,
                     CTensor<float>& warped, CMatrix<float>& conf) {
  const int W = first.xSize, H = first.ySize;
  const size_t P = first.planeSize();
  warped.setSize(W, H, first.zSize);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      int x0 = 0, y0 = 0;
      float fx = 0.0f, fy = 0.0f;
      const bool inside = sampleCorner(static_cast<float>(x) + flow.data[i], W, x0, fx) &&
                          sampleCorner(static_cast<float>(y) + flow.data[i + P], H, y0, fy);
      if (!inside) {
        conf.data[i] = 0.0f;
        for (int c = 0; c < first.zSize; ++c) warped.data[c * P + i] = first.data[c * P + i];
        continue;
      }
      const size_t corner = static_cast<size_t>(y0) * W + x0;
      for (int c = 0; c < first.zSize; ++c) {
        const float* I = second.data + c * P + corner;
        const float top = static_cast<float>(static_cast<double>(I[0] * (1.0f - fx)) + static_cast<double>(fx * I[1]));
        const float bottom =
            static_cast<float>(static_cast<double>(I[W] * (1.0f - fx)) + static_cast<double>(fx * I[W + 1]));
        warped.data[c * P + i] = static_cast<float>(static_cast<double>(top) * static_cast<double>(1.0f - fy) +
                                                    static_cast<double>(bottom * fy));
      }
    }
}

}  // namespace

void warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow, CTensor<float>& geoU,
                      CTensor<float>& geoV, CTensor<float>& geoConf, CMatrix<float>* extra, float sigma, float alpha,
                      float beta, float gamma, float extraWeight, float eta, int fpIters, int sorIters, float omega) {
  const char* op = "COpticFlow::warpingGeometric";
  requireLevelInputs(op, image1, image2, geoU, geoV, geoConf, extra);
  if (!(eta > 0.0f && eta < 1.0f))
    throw EInvalidArgument(std::string(op) + ": the pyramid factor eta = " + std::to_string(eta) +
                           " lies outside (0, 1)");
  const int W = image1.xSize, H = image1.ySize;

  const float ratio = 15.0f / static_cast<float>(std::min(W, H));
  const double levels = std::log(static_cast<double>(ratio)) / std::log(static_cast<double>(eta));
  const int nscales = levels > 0.0 ? static_cast<int>(levels) : 0;
  std::printf("# scales = %d\n", nscales);

  if (sigma > 0.0f) {
    const CSmooth<float> gauss(sigma, 3.0f);
    for (CTensor<float>* image : {&image1, &image2}) {
      CTensor<float> pass(W, H, image->zSize);
      NFilter::filter(*image, pass, gauss, 1, 1);
      NFilter::filter(pass, *image, 1, gauss, 1);
    }
  }

  flow.setSize(W, H, 2);
  flow.fill(0.0f);
  // Whether a pass has run: the first one starts from zero flow against the unwarped second frame, every later
  // one warps by the flow found so far.
  bool processed = false;
  for (int k = nscales; k >= -kRefinementPasses; --k) {
    const int level = std::max(k, 0);
    const int curW = levelSize(W, eta, level), curH = levelSize(H, eta, level);
    if (curW == levelSize(W, eta, level + 1) && curH == levelSize(H, eta, level + 1)) continue;

    CTensor<float> frame1 = image1, frame2 = image2, matchU = geoU, matchV = geoV, matchConf = geoConf;
    CMatrix<float> extraLevel;
    if (extra) extraLevel = *extra;
    if (k > 0) {
      frame1.downsample(curW, curH);
      frame2.downsample(curW, curH);
      if (extra) extraLevel.downsample(curW, curH);
      if (geoU.zSize > 0) {  // match tensors without planes may have no size either
        matchU.downsample(curW, curH, geoConf);
        matchV.downsample(curW, curH, geoConf);
        matchConf.downsample(curW, curH, geoConf);
        scalePlanes(matchU, static_cast<float>(curW) / static_cast<float>(W));
        scalePlanes(matchV, static_cast<float>(curH) / static_cast<float>(H));
      }
    }

    if (!processed) {
      flow.setSize(curW, curH, 2);
      flow.fill(0.0f);
    } else {
      carryFlow(flow, curW, curH);
    }

    CMatrix<float> conf(curW, curH, 1.0f);
    CTensor<float> warped;
    if (processed) warpSecondFrame(frame1, frame2, flow, warped, conf);
    const CTensor<float>& second = processed ? warped : frame2;

    // The refinement passes solve with twice the SOR sweeps (saturating) and without the match term.
    if (k == -1) sorIters = sorIters > INT_MAX / 2 ? INT_MAX : 2 * sorIters;
    if (k < 0) matchConf.fill(0.0f);
    const float levelGamma = static_cast<float>(static_cast<double>(gamma) * std::pow(static_cast<double>(eta), level));
    nonlinearIteration(frame1, second, conf, matchU, matchV, matchConf, flow, extra ? &extraLevel : nullptr, alpha,
                       beta, levelGamma, extraWeight, fpIters, sorIters, omega, level);
    processed = true;
  }
  std::printf("time in matrix setup = %lf\n", setup_time / 1000000);
  std::printf("time in matrix solve = %lf\n", sortimer / 1000000);
}

void warp(const CTensor<float>& image, CTensor<float>& result, CMatrix<bool>& outside, const CTensor<float>& flow) {
  const int W = image.xSize, H = image.ySize;
  if (result.xSize != W || result.ySize != H || result.zSize != image.zSize || outside.xSize != W ||
      outside.ySize != H || flow.xSize != W || flow.ySize != H || flow.zSize < 2)
    throw EInvalidArgument("COpticFlow::warp: the result, the outside mask and the flow must have the image's size");
  const size_t P = image.planeSize();
  outside.fill(false);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      int x0 = 0, y0 = 0;
      float fx = 0.0f, fy = 0.0f;
      if (!sampleCorner(static_cast<float>(x) + flow.data[i], W, x0, fx) ||
          !sampleCorner(static_cast<float>(y) + flow.data[i + P], H, y0, fy)) {
        outside.data[i] = true;
        continue;
      }
      const size_t corner = static_cast<size_t>(y0) * W + x0;
      for (int c = 0; c < image.zSize; ++c) {
        const float* I = image.data + c * P + corner;
        result.data[c * P + i] =
            ((1.0f - fx) * I[0] + fx * I[1]) * (1.0f - fy) + ((1.0f - fx) * I[W] + fx * I[W + 1]) * fy;
      }
    }
}

}  // namespace COpticFlow
