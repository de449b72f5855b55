// Squared norm of the residual rhs - A (du, dv) of the fixed-point system (layout of
// gpu/variational/LinearSystem.h), du and dv given as two independent planes.
#pragma once

#include "gpu/device/DeviceBuffer.h"

// A host system without padding (12 matrix planes, 2 right-hand-side planes, du and dv one plane each of
// height x width) uploaded to device planes; every plane takes the stride of the du plane. `unit` names the
// requester in the device reports.
struct UploadedSystem {
  UploadedSystem(const char* unit, const float* devMatrix, const float* rhs, const float* du, const float* dv,
                 int height, int width);
  DeviceBuffer du;
  int pitch;  // floats
  DeviceBuffer dv, rhs, matrix;
};

// residual (2 planes) = rhs - A (du, dv); the dv row takes its off-diagonal from plane 1.
void computeResidual_kernel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
                            float* residual);
// The squared norm for device planes; `residual` (2 planes of the same pitch) receives the residual.
float gComputeResidual(float* devMatrix, float* rhs, float* du, float* dv, float* residual, int height, int width,
                       int pitch);
// The squared norm for a host system without padding (12 + 2 planes of height x width, du and dv one plane each).
float computeResidual(float* devMatrix, float* rhs, float* du, float* dv, int height, int width);
