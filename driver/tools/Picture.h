// Colour pictures of flow fields for the subcommands: the Middlebury wheel or the system's own coding, unknown
// pixels black, an optional legend of the coding.
#pragma once

#include <string>

#include "core/CTensor.h"

enum class Coding { Wheel, System };

// The coding named "wheel" or "system"; refuses (UsageError) other names.
Coding codingNamed(const std::string& name);

// The largest length of a known flow vector, 1 when there is none or all are zero (the scale of a picture
// without --max-flow).
float largestFlow(const CTensor<float>& flow);

// Replaces `picture` with three planes (0..255) showing `flow`, vectors of length `maxFlow` at full colour.
void flowPicture(const CTensor<float>& flow, Coding coding, float maxFlow, CTensor<float>& picture);

// Draws the coding as a disc in the picture's bottom-right corner: its rim is length `maxFlow`.
void drawLegend(Coding coding, float maxFlow, CTensor<float>& picture);
