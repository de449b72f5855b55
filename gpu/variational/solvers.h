// Preconditioned conjugate gradient solve of the fixed-point system (layout of gpu/variational/LinearSystem.h) for the
// increments (du, dv), with a block-Jacobi preconditioner that inverts the 2x2 block of each pixel.
//
// A vector is two planes in one allocation: the du component, then the dv component P = pitch * height floats
// further on. Dot products run over all 2 * P floats, padding included (the solver keeps it at 0).
#pragma once

// Scratch of the solver: four two-plane vectors, allocated by the caller at the largest level size and reused.
struct CGtmp {
  float* r;  // residual b - A x
  float* z;  // preconditioned residual
  float* p;  // search direction
  float* q;  // A p
};

// Solves devMatrix (du, dv) = b in place, starting from the given increments, with at most iters iterations.
// dv must be du + pitch * height. Stops early when r.z falls below 1e-5, and keeps the last finite increments
// when the step length cannot be formed (p.q zero or not finite).
void gPCG(float* devMatrix, float* b, float* du, float* dv, int height, int width, int pitch, int iters, CGtmp cg);

// gPCG as the sequence of the named kernels below, one launch each: the form the CUDA backend runs. On the host
// backend gPCG runs fused passes instead, with the same bits.
void gPCGKernelSequence(float* devMatrix, float* b, float* du, float* dv, int height, int width, int pitch, int iters,
                        CGtmp cg);

// The same solve on dense host arrays (12 + 2 planes of height x width, du and dv one plane each); prints its
// time as "Time= %f ms\n".
void PCG(float* devMatrix, float* b, float* du, float* dv, int height, int width, int iters);

// residual = rhs - A (du, dv) over both planes.
void computeResidual_opt_kernel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
                                float* residual);
// res = A (du, dv) over both planes.
void mvm_opt_kernel(float* devMatrix, float* du, float* dv, int height, int width, int pitch, float* res);
// y = M^-1 x with M the 2x2 block of each pixel; a block with |det| <= 1e-4 is taken as the identity.
void applyBlockJacobiPreconditioner_kernel(float* devMatrix, float* x, float* y, int height, int width, int pitch);
// acc1 += alpha1 b1 and acc2 += alpha2 b2 (element-wise over height rows).
void mySaxpy2_kernel(float* acc1, float* b1, float alpha1, float* acc2, float* b2, float alpha2, int height, int width,
                     int pitch);
// acc = acc * scale + b (element-wise over height rows).
void Scale_and_Add_kernel(float* acc, float* b, float scale, int height, int width, int pitch);
