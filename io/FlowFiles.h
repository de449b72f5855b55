// Flow files of either kind, chosen by the file name's extension: ".flo" (Middlebury) or ".png" (KITTI).
#pragma once

#include <string>

#include "core/CTensor.h"

namespace COpticFlow {

// True when `path` names a flow file of a known kind.
bool isFlowFileName(const std::string& path);

// The two operations refuse (EInvalidArgument) any other extension.
void readFlowFile(const std::string& path, CTensor<float>& flow);
void writeFlowFile(const std::string& path, CTensor<float>& flow);

}  // namespace COpticFlow
