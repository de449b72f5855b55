// Host form of one conjugate-gradient iteration in three passes instead of five launches and two separate dot
// products: each pass forms its dot product from the blocks it has just written, while they are in cache, with
// the blocking of device::dot, so the solve gives the bits of the named kernel sequence. Vectors are two planes
// of P = pitch * height floats, as in gpu/solvers.h.
#pragma once

#include <cstddef>

namespace solver {

// q = A p; returns p.q.
float hostProductDot(const float* M, const float* p, float* q, size_t P, int height, int width, int pitch);
// r -= a q, then z = M^-1 r; returns r.z.
float hostResidualStepDot(const float* M, float* r, const float* q, float* z, float a, size_t P, int width,
                          int pitch);
// du += a p, then p = z + beta p.
void hostDescentStep(float* du, float* p, const float* z, float a, float beta, int height, int width, int pitch);

}  // namespace solver
