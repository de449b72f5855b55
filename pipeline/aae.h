// The error measure of the command-line run: mean absolute difference of flow directions.
#pragma once

#include "core/CTensor.h"

// Mean over all pixels of |atan2(v, u) - atan2(rv, ru)|, wrapped into [-pi, pi], in degrees. Reference pixels
// with u or v of 1e9 or more carry no reference and count as zero error. NaN for an empty flow.
float aae(CTensor<float> flow, CTensor<float> reference);
