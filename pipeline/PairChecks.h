// The stage checks on a real frame pair: the host reference planes of one fixed-point step at full resolution
// (flow/ReferenceSteps.h), then each device stage run on the same inputs and compared with them
// (pipeline/StageChecks.h), so that a changed kernel shows at once whether it still agrees with the host path.
#pragma once

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "flow/ReferenceSteps.h"

// The inputs and host results of one fixed-point step: the (smoothed) first frame, the second warped towards it by the
// flow (conf 0 where the warp leaves the frame), match planes of one hypothesis (the flow rounded to whole pixels on a
// 4-pixel grid), the increment of one host fixed-point iteration, and at (flow, increment) the motion tensors,
// edge weights, robust weights and system of the host step.
struct StageCheckInputs {
  float alpha = 0.0f, gamma = 0.0f;
  CTensor<float> image1, warped2, flow, increment, geoU, geoV, geoConf;
  CMatrix<float> conf, diffX, diffY;
  CTensor<float> ST, ST2, matrix, rhs;
  COpticFlow::RobustWeights weights;
};

// Fills `in` from two frames of the same size (three colour planes, at least 11 x 11 pixels) and a flow of their
// size; pixels without a flow (isKnownFlow) count as 0. Other inputs are refused (EInvalidArgument). Both frames
// are first smoothed with a Gaussian of sigma (none for sigma <= 0), as the variational stage sees them. Where a
// channel is flat or nearly so, the host and device masks round its derivatives close to 0 differently, and the
// normalisation (by 1 / sqrt(|grad|^2 + 1e-6), up to 1000) lifts that into J13 and J23 beyond tolerance: raw
// integer frames have many such pixels, smoothed ones few (none on most Middlebury pairs).
void makeStageCheckInputs(const CTensor<float>& frame1, const CTensor<float>& frame2, const CTensor<float>& flow,
                          float sigma, float alpha, float beta, float gamma, int sorIters, StageCheckInputs& in);

// Runs MakeST_check, DataGrad_check, diffusivity_check and CreateMatrix_check on `in`, each after the line
// "<check>: <what it compares>"; a check whose requirement fails ends the process (exit status 1). Prints
// "stage checks passed" at the end.
void runStageChecks(StageCheckInputs& in);
