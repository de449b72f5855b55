// Successive over-relaxation for the fixed-point system (layout of gpu/variational/LinearSystem.h): the red-black
// sweeps on device planes and on host arrays, and a plain lexicographic sweep on host arrays.
//
// Unlike the conjugate gradient, du and dv are two independent planes. Host arrays have no padding: a plane is
// height rows of width floats, devMatrix holds 12 planes and rhs 2.
#pragma once

// Process-wide running total of the processor time spent in SORIterations, in clock() ticks.
extern double sortimer;

// One relaxation of every pixel of colour term ((x + y) mod 2): the pixel's 2x2 block (planes 0, 2, 3) is solved
// against the current values of its neighbours and (du, dv) moves towards the solution by omega; a block with
// |det| <= 1e-4 has the solution 0.
void SORiteration_mem_opt_kernel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int term,
                                 float omega, int pitch);
// iters sweeps, each colour 0 then colour 1, on device planes.
void gRedBlack(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, int pitch, int iters,
               float omega);
// The same sweeps on a host system, starting from x0 (the du plane, then the dv plane); the results go to the host
// planes du and dv. Adds its processor time to sortimer.
void SORIterations(float* devMatrix, float* rhs, float* du, float* dv, float* x0, int height, int width, float omega,
                   int iters);
// iters lexicographic SOR sweeps on a host system, in place (planes 0, 1, 3 of the block). Prints "%d %f\n" with the
// sweep number and the squared residual before the first sweep and after each. An unknown whose diagonal entry is
// 0 keeps its value.
void GaussSeidel(float* devMatrix, float* rhs, float* du, float* dv, int height, int width, float omega, int iters);
