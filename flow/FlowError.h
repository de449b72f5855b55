// Error measures of a computed flow against a reference flow (ground truth).
#pragma once

#include "core/CTensor.h"

namespace COpticFlow {

// Mean angular error in degrees between the space-time directions (u, v, 1) of the computed and the reference
// flow; reference pixels with |u| or |v| above 1e9 carry no reference and are not counted. NaN when no pixel
// counts.
float angularError(CTensor<float>& flow, CTensor<float>& reference);

// Mean endpoint error in pixels, the mean length of (u - ru, v - rv) in double precision, over the pixels whose
// reference is known (|ru| and |rv| not above 1e9). A reference without any known pixel is refused
// (EInvalidArgument): the mean would be undefined.
double endpointError(const CTensor<float>& flow, const CTensor<float>& reference);

// Refuses (EInvalidArgument naming `operation`) a pair of flows that cannot be compared pixel by pixel:
// different widths or heights, or fewer than two planes in a flow that has pixels.
void requireComparableFlows(const char* operation, const CTensor<float>& flow, const CTensor<float>& reference);

}  // namespace COpticFlow
