// The host reference pipeline of the whole method, a test harness as much as a pipeline: presmoothing, host
// HOG planes and cornerness, the descriptor matching on the device (HOGMatch), a host re-check of those
// matches that prints every disagreement, and the flow from the host coarse-to-fine solver with the device
// match planes. Single-threaded apart from the device work.
#pragma once

#include "core/CTensor.h"

// Flow from image1 to image2 into `flow` (W x H x 2: u, v). Both frames are smoothed in place (when sigma > 0)
// and stay smoothed. Adds to the process-wide timers timer_filter (presmoothing) and timer_total (solver) and
// prints, in order: "avg = ..." (the mean cornerness), the energies at (108, 108) and (72, 206) when the frame
// holds both pixels, the lines of HOGMatch and of the host re-check, the solver's lines, then "z=...",
// "Filter time = ..." and "Var time = ... sec". Frames of different sizes, without a pixel or with fewer than
// three colour planes are refused with EInvalidArgument.
void runFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma, float alpha, float beta,
             float gamma, float eta, int fpIters, int sorIters);
