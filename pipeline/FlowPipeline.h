// The whole flow computation for frame pairs held in host containers: presmoothing, descriptor matching and
// the variational stage on the device, the flow back in a host container.
#pragma once

#include "core/CTensor.h"
#include "pipeline/ModelParams.h"

// Process-wide pipeline timers in milliseconds (accumulated over all calls, never reset).
extern double timer_total;
extern double timer_filter;
extern double timer_memcpy1;
extern double timer_HOG;
extern double timer_var;

// The smallest width and height of the frames the entry points below take: the descriptor search keeps 12 pixels
// from every border and its sample grid needs more than that.
constexpr int kMinFrameSide = 25;

// Flow from image1 to image2 into `flow` (width x height x 2: u, v). The frames are presmoothed in place when
// sigma > 0. Frames of different sizes, without three planes, or too small for matching are refused, and so is a
// pair that needs more memory than the process can have (EOutOfMemory, before anything is allocated).
void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma, float alpha,
                float beta, float gamma, float eta, int fpIters, int linIters);

// Forward (image1 to image2) and backward (image2 to image1) flow; the caller's frames stay unchanged and both
// directions see the frames smoothed once.
void tezmar(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward, CTensor<float>& backward,
            float sigma, float alpha, float beta, float gamma, float eta, int fpIters, int linIters);
// The same with no presmoothing and the default model parameters.
void tezmar(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward, CTensor<float>& backward);

// The two entry points above with the model parameters in one record (a preset, for example).
void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, const ModelParams& params);
void tezmar(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward, CTensor<float>& backward,
            const ModelParams& params);
