// The steps of the host fixed-point iteration (flow/ReferenceSolver.h), apart so that the device stages can be
// compared with them: motion tensors, robust weights and the system assembly.
#pragma once

#include "core/CMatrix.h"
#include "core/CTensor.h"

namespace COpticFlow {

// Refuses (EInvalidArgument naming `operation`) an empty first frame, a second frame of other sizes, match planes
// that differ in number or (when there are any) are not of the frames' size, and an `extra` of another size.
void requireLevelInputs(const char* operation, const CTensor<float>& image1, const CTensor<float>& image2,
                        const CTensor<float>& geoU, const CTensor<float>& geoV, const CTensor<float>& geoConf,
                        const CMatrix<float>* extra);

// Brightness-constancy (ST) and gradient-constancy (ST2) tensors of a level, six planes each (J11, J22, J33, J12,
// J13, J23), re-created at the frames' size: the channel sums of the normalised products of the 5-tap derivatives
// (mirrored borders) of image1 and of image2 - image1, multiplied by conf.
void motionTensors(const CTensor<float>& image1, const CTensor<float>& image2, const CMatrix<float>& conf,
                   CTensor<float>& ST, CTensor<float>& ST2);

// Per-pixel weights of the linearised data terms at the current increments, divided by alpha.
struct RobustWeights {
  CMatrix<float> data;      // (1 / alpha) / sqrt(E + 1e-6) of the brightness residual E
  CMatrix<float> gradient;  // (gamma / alpha) / sqrt(E' + 1e-6) of the gradient residual E'
  CMatrix<float> match;     // summed match weight over the hypotheses with positive confidence
  CMatrix<float> matchU;    // sum of weight * (u - geoU)
  CMatrix<float> matchV;    // sum of weight * (v - geoV)
};

// The weights at (flow + increment); the members are re-created at the flow's size.
void robustWeights(const CTensor<float>& ST, const CTensor<float>& ST2, const CTensor<float>& geoU,
                   const CTensor<float>& geoV, const CTensor<float>& geoConf, const CTensor<float>& flow,
                   const CTensor<float>& increment, float alpha, float beta, float gamma, RobustWeights& weights);

// The system of the increments: devMatrix (12 planes: A11, A21, A12, A22, then the north, west, east and south
// couplings each twice, for the du and the dv equation) and b (2 planes), both re-created at the flow's size. The
// smoothness couplings are the edge weights themselves.
void assembleSystem(const CTensor<float>& ST, const CTensor<float>& ST2, const RobustWeights& weights,
                    const CTensor<float>& flow, const CMatrix<float>& diffX, const CMatrix<float>& diffY,
                    CTensor<float>& devMatrix, CTensor<float>& b);

}  // namespace COpticFlow
