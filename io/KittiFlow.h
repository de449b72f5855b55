// KITTI flow files: 16-bit RGB PNG with u and v stored as value = flow * 64 + 2^15 in the red and green
// channels and a valid flag (1 or 0) in the blue channel. In memory a two-plane flow whose invalid pixels hold
// the unknown mark (flow/KnownFlow.h), so the error measures skip them.
#pragma once

#include <string>

#include "core/CTensor.h"

namespace COpticFlow {

// Replaces `flow` with the field in `path`; refuses (EInvalidFileContent) a PNG that is not 16-bit RGB.
void readKitti(const std::string& path, CTensor<float>& flow);

// Writes planes 0 and 1 of `flow`, atomically; unknown pixels are written as invalid, known ones rounded to
// 1/64 px. A known component outside what the format holds (-512 to 512 px) is refused (EInvalidArgument).
void writeKitti(const std::string& path, const CTensor<float>& flow);

}  // namespace COpticFlow
