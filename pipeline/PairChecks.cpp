// Host reference planes of one fixed-point step on a frame pair, and the device stage checks against them.
#include "pipeline/PairChecks.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/Exceptions.h"
#include "core/QuietOutput.h"
#include "core/RecursiveSmooth.h"
#include "flow/KnownFlow.h"
#include "flow/ReferenceSolver.h"
#include "pipeline/StageChecks.h"

namespace {

constexpr float kOmega = 1.85f;  // SOR relaxation of the host step
constexpr int kMatchGrid = 4;    // spacing of the match hypotheses, that of the matching stage's sample points
constexpr float kMatchConfidence = 0.5f;

std::string sizeText(const CTensor<float>& t) {
  return std::to_string(t.xSize) + " x " + std::to_string(t.ySize) + " x " + std::to_string(t.zSize);
}

}  // namespace

// Builds the planes in dependency order: smoothed frames, cleaned flow and matches, warp,
// increment, and finally the tensors, weights and system evaluated at flow plus increment. Bad
// sizes are refused before `in` is touched.
void makeStageCheckInputs(const CTensor<float>& frame1, const CTensor<float>& frame2, const CTensor<float>& flow,
                          float sigma, float alpha, float beta, float gamma, int sorIters, StageCheckInputs& in) {
  const int W = frame1.xSize, H = frame1.ySize;
  if (W < 11 || H < 11 || frame1.zSize != 3 || frame2.xSize != W || frame2.ySize != H || frame2.zSize != 3 ||
      flow.xSize != W || flow.ySize != H || flow.zSize != 2)
    throw EInvalidArgument("stage checks: frames of " + sizeText(frame1) + " and " + sizeText(frame2) +
                           " and a flow of " + sizeText(flow) +
                           " do not make a pair of three-channel frames of at least 11 x 11 pixels with its flow");
  in.alpha = alpha;
  in.gamma = gamma;
  in.image1 = frame1;
  // A local copy, because the caller's frame must stay unsmoothed; only its warped form is kept in
  // `in`.
  CTensor<float> second(frame2);
  if (sigma > 0.0f)
    for (CTensor<float>* f : {&in.image1, &second}) {
      NFilter::recursiveSmoothX(*f, sigma);
      NFilter::recursiveSmoothY(*f, sigma);
    }
  in.flow = CTensor<float>(W, H, 2);
  in.geoU = CTensor<float>(W, H, 1, 0.0f);
  in.geoV = CTensor<float>(W, H, 1, 0.0f);
  in.geoConf = CTensor<float>(W, H, 1, 0.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool known = COpticFlow::isKnownFlow(flow(x, y, 0), flow(x, y, 1));
      for (int k = 0; k < 2; ++k) in.flow(x, y, k) = known ? flow(x, y, k) : 0.0f;
      // A known flow of (2.6, -1.2) at pixel (8, 4) becomes the match (3, -1) with confidence 0.5.
      // Pixel (9, 4) is off the grid and, like a pixel with unknown flow, keeps confidence 0.
      if (known && x % kMatchGrid == 0 && y % kMatchGrid == 0) {
        in.geoU(x, y, 0) = std::round(in.flow(x, y, 0));
        in.geoV(x, y, 0) = std::round(in.flow(x, y, 1));
        in.geoConf(x, y, 0) = kMatchConfidence;
      }
    }

  // The second frame warped towards the first; a pixel warped from outside keeps the first frame's value and
  // weighs nothing in the tensors.
  in.warped2 = in.image1;
  CMatrix<bool> outside(W, H);
  COpticFlow::warp(second, in.warped2, outside, in.flow);
  in.conf = CMatrix<float>(W, H);
  for (size_t i = 0; i < in.conf.count(); ++i) in.conf.data[i] = outside.data[i] ? 0.0f : 1.0f;

  // The increment of one fixed-point iteration from zero, so that the checks see increments that are not 0.
  CTensor<float> stepped(in.flow);
  {
    // The inner braces limit the silence to this one iteration.
    CQuietOutput quiet(true);  // the step's level line
    COpticFlow::nonlinearIteration(in.image1, in.warped2, in.conf, in.geoU, in.geoV, in.geoConf, stepped, nullptr,
                                   alpha, beta, gamma, 0.0f, 1, sorIters, kOmega, 0);
  }
  in.increment = CTensor<float>(W, H, 2);
  // The iteration updates the total flow in `stepped`, so subtracting the starting flow recovers
  // the increment alone.
  for (size_t i = 0; i < in.increment.count(); ++i) in.increment.data[i] = stepped.data[i] - in.flow.data[i];

  // The order matters: the robust weights read the tensors, and the system needs the tensors, the
  // weights and the edge weights, all taken at the same flow and increment.
  COpticFlow::motionTensors(in.image1, in.warped2, in.conf, in.ST, in.ST2);
  COpticFlow::diffusivity(in.flow, in.increment, in.diffX, in.diffY, nullptr, 0.0f);
  COpticFlow::robustWeights(in.ST, in.ST2, in.geoU, in.geoV, in.geoConf, in.flow, in.increment, alpha, beta, gamma,
                            in.weights);
  COpticFlow::assembleSystem(in.ST, in.ST2, in.weights, in.flow, in.diffX, in.diffY, in.matrix, in.rhs);
}

// Needs `in` filled by makeStageCheckInputs. Each check receives the host's planes rather than an
// earlier device result, so a disagreement points to the stage under test and does not carry over
// from the one before.
void runStageChecks(StageCheckInputs& in) {
  const int W = in.image1.xSize, H = in.image1.ySize;
  const size_t P = static_cast<size_t>(W) * H;
  float* u = in.flow.data;
  // The planes lie one after the other, u first, so v starts W * H floats in: 307200 for a 640 x
  // 480 frame. The increment is laid out the same way.
  float* v = in.flow.data + P;
  float* du = in.increment.data;
  float* dv = in.increment.data + P;
  COpticFlow::RobustWeights& w = in.weights;

  // The title is printed before the check runs, so when a failed requirement ends the process, the
  // last title names the stage.
  std::printf("MakeST_check: motion tensors of MakeST\n");
  MakeST_check(in.image1.data, in.warped2.data, in.ST.data, in.ST2.data, in.conf.data, H, W, in.image1.zSize);
  std::printf("DataGrad_check: data and gradient weights (differences are printed, nothing is required)\n");
  DataGrad_check(in.ST.data, in.ST2.data, du, dv, w.data.data, w.gradient.data, H, W, in.alpha, in.gamma);
  std::printf("diffusivity_check: edge weights of gDiffusivity\n");
  diffusivity_check(u, v, du, dv, in.diffX.data, in.diffY.data, H, W);
  std::printf("CreateMatrix_check: system of MakeMatrix_dummy_kernel\n");
  // Separate buffers for the stage's own system, 12 matrix planes and 2 right-hand sides; the
  // host's in.matrix and in.rhs go in as the reference and must not be overwritten.
  CTensor<float> matrix(W, H, 12), rhs(W, H, 2);
  CreateMatrix_check(matrix.data, rhs.data, in.ST.data, in.ST2.data, w.data.data, w.gradient.data, w.match.data, u, v,
                     w.matchU.data, w.matchV.data, in.diffX.data, in.diffY.data, H, W, in.gamma, in.alpha,
                     in.matrix.data, in.rhs.data);
  // Reached only when no requirement failed; differences printed by DataGrad_check do not prevent
  // it.
  std::printf("stage checks passed\n");
}
