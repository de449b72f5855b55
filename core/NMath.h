// Host numerics on CMatrix and CVector: integer and angle helpers, triangular solves, Householder least
// squares, Cholesky factorisation and inversion, Jacobi eigen-decomposition with a regularised inverse,
// singular value decomposition, and rigid-motion helpers. Matrices are indexed (row r, column c) at
// data[r * xSize + c]: xSize columns, ySize rows. Failures raise the exceptions of core/Exceptions.h.
#pragma once

#include "core/CMatrix.h"
#include "core/CVector.h"

namespace NMath {

constexpr float Pi = 3.14159274f;

// n! for n up to 12 (1 for n <= 1); larger n do not fit an int and are refused.
int faculty(int n);
// n over k for 0 <= k <= n; results that do not fit an int are refused.
int binCoeff(int n, int k);

// Angle arithmetic in radians for inputs within one turn: one wrap into (-pi, pi] (absolute value: [0, pi]).
float absAngleDifference(float a, float b);
float angleDifference(float a, float b);
float angleSum(float a, float b);

// Nearest int, halves rounded up (2.5 -> 3, -2.5 -> -2).
int round(float x);
// Direction angle of the vector from (x1, y1) to (x2, y2), in [-pi, pi].
float tangent(float x1, float y1, float x2, float y2);

// Solve L y = b and L^T x = y with the lower triangle (and diagonal) of the square L. The matrix forms treat
// every row of B as one right-hand side and write its solution into the same row of X. The output may be
// the right-hand side itself.
void triangularSolve(const CMatrix<float>& L, const CVector<float>& b, CVector<float>& y);
void triangularSolveTransposed(const CMatrix<float>& L, const CVector<float>& y, CVector<float>& x);
void triangularSolve(const CMatrix<float>& L, const CMatrix<float>& B, CMatrix<float>& X);
void triangularSolveTransposed(const CMatrix<float>& L, const CMatrix<float>& Y, CMatrix<float>& X);

// In place: the lower triangle and diagonal of A become L with A = L L^T; the strict upper triangle keeps
// the input. A matrix that is not positive definite is refused (A is then left partly overwritten).
void cholesky(CMatrix<float>& A);
// result = (L L^T)^-1 for the lower-triangular factor L of cholesky().
void choleskyInv(const CMatrix<float>& L, CMatrix<float>& result);

// Householder QR in place: A's upper triangle becomes R and b becomes Q^T b. A column without a pivot
// (rank deficiency, or fewer rows than columns) stops the reduction with an error.
void householder(CMatrix<float>& A, CVector<float>& b);
// The x minimising |A x - b| for A with at least as many rows as columns and full column rank; A and b are
// overwritten by householder().
CVector<float> leastSquares(CMatrix<float>& A, CVector<float>& b);

// Eigen-decomposition of the symmetric A (its upper triangle is read) by cyclic Jacobi rotations:
// eigenvalue i in lambda(i), its eigenvector in row i of V. With sort, ordered by decreasing magnitude.
void PATransformation(const CMatrix<float>& A, CVector<float>& lambda, CMatrix<float>& V, bool sort);
// result = sum over k of lambda(k) * (row k of V)^T (row k of V).
void PABacktransformation(const CMatrix<float>& V, const CVector<float>& lambda, CMatrix<float>& result);
// Regularised inverse of the symmetric A in place: eigenvalues below threshold (> 0) count as threshold.
void invRegularized(CMatrix<float>& A, int threshold);

// Singular value decomposition A = U S V^T of the m x n matrix A (Golub-Reinsch): A becomes U (m x n), S the
// n x n diagonal matrix of singular values (zero elsewhere), V the n x n orthogonal matrix. Each singular
// value gets at most `limit` (>= 1) QR sweeps; with sort, ordered by decreasing value.
void svd(CMatrix<float>& A, CMatrix<float>& S, CMatrix<float>& V, bool sort, int limit);
// U becomes U S V^T.
void svdBack(CMatrix<float>& U, const CMatrix<float>& S, const CMatrix<float>& V);

// M becomes the 4 x 4 homogeneous rotation Rz(c) Ry(b) Rx(a).
void eulerAngles(float a, float b, float c, CMatrix<float>& M);
// Twist (theta v, theta omega) of the 4 x 4 rigid-body motion M: rotation by theta about the unit axis omega,
// translation such that M = exp of the twist.
void RBM2Twist(CVector<float>& twist, const CMatrix<float>& M);

}  // namespace NMath
