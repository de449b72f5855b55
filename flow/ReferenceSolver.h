// The host reference solver of the variational stage: the coarse-to-fine warping driver and the fixed-point
// iteration of one level on host containers, whose linear solves go through the red-black SOR
// (gpu/variational/RedBlackSOR.h). It is the second, independent implementation of the model that the device
// stages are checked against; single-threaded apart from the SOR solve.
//
// Frames are CTensor<float> of W x H x C (channel planes stacked); flows have two planes, u then v, in pixels;
// match data (geoU, geoV, geoConf) one plane per hypothesis at W x H, a confidence of 0 or less meaning no match.
#pragma once

#include "core/CMatrix.h"
#include "core/CTensor.h"

// Process-wide running total of the processor time of the fixed-point calls (their SOR solves included), in
// clock() ticks.
extern double setup_time;

namespace COpticFlow {

// The flow from image1 to image2, into `flow` (re-created at W x H x 2). Presmooths both frames with a Gaussian of
// sigma (none for sigma <= 0), runs the fixed-point step on every level of the pyramid of factor eta from the
// coarsest to full resolution with the match term, then five full-resolution passes without it and with twice the
// SOR iterations. Prints "# scales = %d\n" first and the two time totals last. Frames of different sizes, match
// planes or `extra` of another size, and eta outside (0, 1) are refused (EInvalidArgument).
void warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow, CTensor<float>& geoU,
                      CTensor<float>& geoV, CTensor<float>& geoConf, CMatrix<float>* extra, float sigma, float alpha,
                      float beta, float gamma, float extraWeight, float eta, int fpIters, int sorIters, float omega);

// Backward bilinear warp of `image` by `flow` into `result`; a pixel whose sample position (x + u, y + v) has no
// bilinear neighbourhood inside the image (or is not a number) is marked in `outside` and keeps its old value in
// `result`. `result` must have the sizes of `image`, `outside` and `flow` its width and height.
void warp(const CTensor<float>& image, CTensor<float>& result, CMatrix<bool>& outside, const CTensor<float>& flow);

// One pyramid level: adds to `flow` the increments of fpIters fixed-point iterations, each an SOR solve of
// sorIters sweeps (factor omega) starting from the previous increments. Data, gradient and match weights are
// divided by alpha, the smoothness weights are not. `image2` is the second frame warped towards `image1`, `conf`
// weights both motion tensors per pixel; `extra` (may be null) adds extraWeight * extra^2 to the diffusivity
// argument. The last int is not read. Prints "%dx%d \n" with the level size.
void nonlinearIteration(const CTensor<float>& image1, const CTensor<float>& image2, const CMatrix<float>& conf,
                        const CTensor<float>& geoU, const CTensor<float>& geoV, const CTensor<float>& geoConf,
                        CTensor<float>& flow, CMatrix<float>* extra, float alpha, float beta, float gamma,
                        float extraWeight, int fpIters, int sorIters, float omega, int);

// Smoothness edge weights 1 / sqrt(|grad (u + du)|^2 + |grad (v + dv)|^2 + 1e-6): diffX(x, y) on the edge to
// (x + 1, y), diffY(x, y) on the edge to (x, y + 1), both re-created at the flow's size. The last column of diffX
// and the last row of diffY hold no edge. A non-null `extra` prints "DF" and adds extraWeight * extra^2.
void diffusivity(const CTensor<float>& flow, const CTensor<float>& increment, CMatrix<float>& diffX,
                 CMatrix<float>& diffY, CMatrix<float>* extra, float extraWeight);

}  // namespace COpticFlow
