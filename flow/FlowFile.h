// Middlebury .flo files: the tag "PIEH", width and height as 32-bit integers, then interleaved u, v floats
// row by row. In memory a flow is a two-plane CTensor<float> (plane 0 u, plane 1 v).
#pragma once

#include "core/CTensor.h"

namespace COpticFlow {

// Writes planes 0 and 1 of `flow` to `filename`. The file is first written under a temporary name in the same
// folder and then renamed over the target, so a failed write leaves any previous file of that name intact.
void writeMiddlebury(CTensor<float>& flow, const char* filename);

// Replaces `flow` with the two-plane field stored in `filename`.
void readMiddlebury(const char* filename, CTensor<float>& flow);

}  // namespace COpticFlow
