// Host form of the conjugate-gradient solve: one pool call per solve, three passes per iteration over the same
// split of rows, no barrier. Each pass forms its dot product from the blocks it has just written, with the
// blocking of device::dot, so the solve gives the bits of the named kernel sequence (gpu/variational/solvers.h).
#pragma once

namespace solver {

// gPCG's solve on host memory: x = (du, du + P) with P = pitch * height, r, z, p, q two-plane vectors of 2 P
// floats. Leaves x, r, z, p and q as the kernel sequence does, padding columns of r, z, p and q at 0, without
// clearing the vectors first.
void hostPCG(const float* M, const float* b, float* du, float* r, float* z, float* p, float* q, int height, int width,
             int pitch, int iters);

}  // namespace solver
