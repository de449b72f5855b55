// Fixed-point iteration of one pyramid level: builds the motion tensors once, then re-linearises the energy
// at the current increments (diffusivity, robust weights, linear system) and solves for new increments, a
// fixed number of times, before adding the increments to the level's flow.
#pragma once

#include <cstddef>

#include "gpu/device/DeviceBuffer.h"
#include "gpu/variational/solvers.h"

// Scratch of the fixed-point step, allocated by the caller at the largest level size and reused; plane counts
// in brackets. du holds the increments du then dv (the solver needs them adjacent).
struct FPtmp {
  float* du;         // [2]
  float* ST;         // [6] brightness-constancy tensor
  float* ST2;        // [6] gradient-constancy tensor
  float* diffX;      // [1]
  float* diffY;      // [1]
  float* devMatrix;  // [12] also the scratch of the tensors, built before the system
  float* b;          // [2]
};

// Owns the scratch of the fixed-point step and of its solver for levels of up to P floats per plane.
class LevelScratch {
public:
  explicit LevelScratch(size_t P);
  FPtmp fp{};
  CGtmp cg{};

private:
  static constexpr int kFpBuffers = 7;
  static constexpr int kCgBuffers = 4;
  DeviceBuffer fpBuffers_[kFpBuffers];
  DeviceBuffer cgBuffers_[kCgBuffers];
};

// Process-wide running totals in milliseconds: whole fixed-point calls, and the solves inside them.
extern double timer_makematrix;
extern double timer_solver;

// Adds the increments found by fpIters fixed-point iterations (each a solve of at most cgIters conjugate-gradient
// iterations) to u and v. nHypos and the unnamed float are not read: the match term uses plane 0.
void gNonLinearIteration(float* I1, float* I2, float* Conf, float* geoU, float* geoV, float* geoConf, int nHypos,
                         float* u, float* v, int height, int width, int pitch, int nChan, float alpha, float beta,
                         float gamma, int fpIters, int cgIters, float, CGtmp cg, FPtmp fp);

// The same step on dense host arrays (three-channel frames, nHypos match planes); u and v are updated in place.
void NonLinearIteration(float* I1, float* I2, float* Conf, float* geoU, float* geoV, float* geoConf, int nHypos,
                        float* u, float* v, int height, int width, float alpha, float beta, float gamma, int fpIters,
                        int cgIters, float);
