// The energy of a flow between two frames, for judging a result: robust data, gradient and smoothness terms.
#pragma once

// Energy per pixel of the flow (u, v) between the three-channel device frames I1 and I2 (height x width, rows
// pitch floats apart): (G * gradWeight + D + S * smoothWeight) / (width * height), where with psi(s) =
// sqrt(s + 1e-6) (double precision, rounded to float), d = I2 warped by the flow minus I1, and the central
// differences [-0.5, 0, 0.5] of the device convolution:
//   D = sum over the channels of psi(d^2), G = sum over the channels of psi(dx^2 + dy^2),
//   S = sum of psi(ux^2 + uy^2 + vx^2 + vy^2),
// each sum in single precision in plane order. The third weight is not read. Refuses an empty plane.
float gObjectiveValue(float* I1, float* I2, float* u, float* v, int height, int width, int pitch, float gradWeight,
                      float, float smoothWeight);
