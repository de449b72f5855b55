/*
 * Numerical helpers in single precision: integer combinatorics, angle arithmetic, linear solvers,
 * eigenvalue and singular value decompositions, and rigid motions. A positive definite system is
 * factored by cholesky() and then solved with triangularSolve() followed by
 * triangularSolveTransposed(). leastSquares() lets householder() reduce its arguments and
 * substitutes backwards, while invRegularized() edits eigenvalues between PATransformation() and
 * PABacktransformation(). Several routines overwrite their inputs with factors, and the unused
 * triangle of such a factor may hold leftovers instead of zeros. Failures are raised as
 * exceptions, except that svd() reports missing convergence on stderr.
 */
#include "core/NMath.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/Exceptions.h"
#include "core/MatrixOps.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;

// Off-diagonal mass (and pair magnitude) below which the Jacobi rotations stop (and skip a pair).
constexpr float kJacobiTolerance = 9.999999e-9f;
// Cyclic Jacobi converges quadratically (random matrices up to 100 x 100 with elements up to 1e30 need at
// most 10 sweeps); the bound only ends the iteration on input that cannot converge.
constexpr int kMaxJacobiSweeps = 100;

// cos(5 pi / 6): beyond this rotation angle the axis of a rigid motion is read from R's symmetric part.
constexpr double kCosFiveSixthsPi = -0.86602540378443865;

// Element (row r, column c).
template <class T>
T& at(CMatrix<T>& m, int r, int c) {
  return m.data[static_cast<std::size_t>(r) * m.xSize + c];
}
template <class T>
const T& at(const CMatrix<T>& m, int r, int c) {
  return m.data[static_cast<std::size_t>(r) * m.xSize + c];
}

void requireSquare(const CMatrix<float>& m) {
  if (m.xSize != m.ySize) throw ENonquadraticMatrix(m.xSize, m.ySize);
}

void requireFinite(const CMatrix<float>& m, const char* operation) {
  for (std::size_t i = 0; i < m.count(); ++i)
    if (!std::isfinite(m.data[i]))
      throw EInvalidArgument(std::string(operation) + ": the matrix holds a NaN or infinite element");
}

// A lower-triangular L usable for n unknowns: square of size n with no zero on its diagonal.
void requireTriangular(const CMatrix<float>& L, int n, const char* operation) {
  // Elements above the diagonal are not checked, and the solvers here do not read them, so the
  // output of cholesky(), whose upper triangle still holds A, can be passed as it is.
  requireSquare(L);
  if (L.xSize != n) throw EIncompatibleMatrices(L.xSize, L.ySize, 1, n);
  for (int i = 0; i < n; ++i)
    if (at(L, i, i) == 0.0f)
      throw ENumericalFailure(std::string(operation) + ": zero on the diagonal of L at row " + std::to_string(i));
}

// sqrt(a^2 + b^2) without overflow or underflow of the squares.
float pythag(float a, float b) {
  const float absa = std::fabs(a), absb = std::fabs(b);
  if (absa > absb) {
    const float r = absb / absa;
    return absa * std::sqrt(1.0f + r * r);
  }
  // Reached with a = b = 0 as well, where the ratio below would be 0 / 0. For a = 3, b = 4 the
  // ratio is 0.75 and the result 4 * sqrt(1.5625) = 5.
  if (absb == 0.0f) return 0.0f;
  const float r = absa / absb;
  return absb * std::sqrt(1.0f + r * r);
}

// |a| with the sign of b.
float withSign(float a, float b) { return b >= 0.0f ? std::fabs(a) : -std::fabs(a); }

void swapColumns(CMatrix<float>& m, int i, int j) {
  for (int r = 0; r < m.ySize; ++r) std::swap(at(m, r, i), at(m, r, j));
}

}  // namespace

namespace NMath {

int faculty(int n) {
  // 12! = 479001600 fits an int and 13! = 6227020800 does not. For n below 2 the loop is skipped
  // and the result is 1.
  if (n > 12) throw EInvalidArgument("NMath::faculty(): " + std::to_string(n) + "! does not fit an int");
  int result = 1;
  for (int i = 2; i <= n; ++i) result *= i;
  return result;
}

int binCoeff(int n, int k) {
  if (n < 0 || k < 0 || k > n)
    throw EInvalidArgument("NMath::binCoeff(): needs 0 <= k <= n, got n = " + std::to_string(n) +
                           ", k = " + std::to_string(k));
  // The smaller of the two equivalent k shortens the loop and keeps the partial results rising, so
  // exceeding INT_MAX midway means the final value exceeds it too. 10 over 8 becomes 10 over 2:
  // 10, then 10 * 9 / 2 = 45.
  if (k > n / 2) k = n - k;
  // Each step yields the exact binomial coefficient (n over i + 1), so no intermediate exceeds the result
  // by more than a factor n and overflow is detected exactly.
  long long result = 1;
  for (int i = 0; i < k; ++i) {
    // Multiplying before dividing keeps the division exact; dividing first would truncate.
    result = result * (n - i) / (i + 1);
    if (result > INT_MAX)
      throw EInvalidArgument("NMath::binCoeff(): " + std::to_string(n) + " over " + std::to_string(k) +
                             " does not fit an int");
  }
  return static_cast<int>(result);
}

float absAngleDifference(float a, float b) {
  float d = std::fabs(a - b);
  // A single wrap suffices when the angles differ by at most 2 pi. For 3 and -3 the distance 6
  // becomes 0.283.
  if (d > kPi) d = kTwoPi - d;
  return d;
}

float angleDifference(float a, float b) {
  const float d = a - b;
  // One turn at most is added or removed, so the result lies in [-pi, pi] for inputs from that
  // range: 3 minus -3 gives 6, wrapped to -0.283.
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

float angleSum(float a, float b) {
  const float d = a + b;
  if (d > kPi) return d - kTwoPi;
  if (d < -kPi) return d + kTwoPi;
  return d;
}

int round(float x) {
  // Written as a negated range test so that NaN is rejected too. The upper bound 2^31 is itself
  // excluded because it exceeds INT_MAX.
  if (!(x >= -2147483648.0f && x < 2147483648.0f))
    throw EInvalidArgument("NMath::round(): " + std::to_string(x) + " has no int value");
  const float f = std::floor(x);
  // Halves go upwards, also for negative values: 2.5 gives 3 and -2.5 gives -2, where std::round
  // would give -3.
  return static_cast<int>(x - f < 0.5f ? f : std::ceil(x));
}

float tangent(float x1, float y1, float x2, float y2) {
  const float dx = x2 - x1, dy = y2 - y1;
  // Handled before the division by dx. Identical points also end here and give -pi / 2.
  if (dx == 0.0f) return dy > 0.0f ? kHalfPi : -kHalfPi;
  const float ratio = dy / dx;
  if (dx > 0.0f) return std::atan(ratio);
  // atan covers just the right half plane, so directions with dx < 0 are shifted by pi towards the
  // sign of dy: from (0, 0) to (-1, 1), -0.785 + pi = 2.356. With dy = 0 the result is -pi.
  const double base = std::atan(static_cast<double>(ratio));
  return static_cast<float>(dy > 0.0f ? base + static_cast<double>(kPi) : base - static_cast<double>(kPi));
}

// Solves L y = b by forward substitution. b(i) is read before y(i) is written and not needed
// afterwards, so b and y may be the same vector.
void triangularSolve(const CMatrix<float>& L, const CVector<float>& b, CVector<float>& y) {
  const int n = b.size;
  requireTriangular(L, n, "NMath::triangularSolve()");
  if (y.size != n) y.setSize(n);
  for (int i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < i; ++j) sum += at(L, i, j) * y(j);
    y(i) = (b(i) - sum) / at(L, i, i);
  }
}

// Solves L^T x = y from the last unknown upwards, reading L^T(i, j) as L(j, i). x may be the same
// vector as y.
void triangularSolveTransposed(const CMatrix<float>& L, const CVector<float>& y, CVector<float>& x) {
  const int n = y.size;
  requireTriangular(L, n, "NMath::triangularSolveTransposed()");
  if (x.size != n) x.setSize(n);
  for (int i = n - 1; i >= 0; --i) {
    float sum = 0.0f;
    for (int j = i + 1; j < n; ++j) sum += at(L, j, i) * x(j);
    x(i) = (y(i) - sum) / at(L, i, i);
  }
}

// Each row of B is one right-hand side and the matching row of X its solution, so X L^T = B. The
// reciprocals spare a division per element, and the last digits can therefore differ from the
// vector form. X may be B itself.
void triangularSolve(const CMatrix<float>& L, const CMatrix<float>& B, CMatrix<float>& X) {
  const int n = B.xSize;
  requireTriangular(L, n, "NMath::triangularSolve()");
  if (X.xSize != B.xSize || X.ySize != B.ySize) X.setSize(B.xSize, B.ySize);
  std::vector<float> reciprocal(n);
  for (int i = 0; i < n; ++i) reciprocal[i] = 1.0f / at(L, i, i);
  for (int r = 0; r < B.ySize; ++r) {
    const float* b = B.data + static_cast<std::size_t>(r) * n;
    float* y = X.data + static_cast<std::size_t>(r) * n;
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int j = 0; j < i; ++j) sum += at(L, i, j) * y[j];
      y[i] = (b[i] - sum) * reciprocal[i];
    }
  }
}

// Row-wise counterpart for L^T, giving X L = Y. Applied to the result of the forward solve it
// completes the solution of L L^T for those rows.
void triangularSolveTransposed(const CMatrix<float>& L, const CMatrix<float>& Y, CMatrix<float>& X) {
  const int n = Y.xSize;
  requireTriangular(L, n, "NMath::triangularSolveTransposed()");
  if (X.xSize != Y.xSize || X.ySize != Y.ySize) X.setSize(Y.xSize, Y.ySize);
  std::vector<float> reciprocal(n);
  for (int i = 0; i < n; ++i) reciprocal[i] = 1.0f / at(L, i, i);
  for (int r = 0; r < Y.ySize; ++r) {
    const float* y = Y.data + static_cast<std::size_t>(r) * n;
    float* x = X.data + static_cast<std::size_t>(r) * n;
    for (int i = n - 1; i >= 0; --i) {
      float sum = 0.0f;
      for (int j = i + 1; j < n; ++j) sum += at(L, j, i) * x[j];
      x[i] = (y[i] - sum) * reciprocal[i];
    }
  }
}

// Factors A = L L^T in place. The input is read from the diagonal and upper triangle, while L's
// columns fill the lower one: the rows (4, 2), (2, 5) give the pivot 2, then 2 / 2 = 1 below it,
// then the pivot sqrt(5 - 1) = 2. After an exception A may be partly overwritten.
void cholesky(CMatrix<float>& A) {
  requireSquare(A);
  const int n = A.xSize;
  std::vector<float> p(n);
  for (int i = 0; i < n; ++i) {
    // j starts at i so that the pivot p[i] exists before the elements below it are divided by it.
    for (int j = i; j < n; ++j) {
      float s = at(A, i, j);
      for (int k = i - 1; k >= 0; --k) s -= at(A, i, k) * at(A, j, k);
      if (j > i) {
        at(A, j, i) = s / p[i];
      } else if (s > 0.0f) {
        p[i] = std::sqrt(s);
      } else {
        // A non-positive (or NaN) pivot: the matrix is not positive definite and L does not exist.
        throw ENumericalFailure("NMath::cholesky(): matrix is not positive definite (pivot " + std::to_string(s) +
                                " at row " + std::to_string(i) + ")");
      }
    }
  }
  for (int i = 0; i < n; ++i) at(A, i, i) = p[i];
}

void choleskyInv(const CMatrix<float>& L, CMatrix<float>& result) {
  const int n = L.xSize;
  requireTriangular(L, n, "NMath::choleskyInv()");
  // Linv = L^-1, lower triangular, by forward elimination with the reciprocal diagonal.
  CMatrix<float> Linv(n, n, 0.0f);
  for (int i = 0; i < n; ++i) {
    const float d = 1.0f / at(L, i, i);
    at(Linv, i, i) = d;
    for (int j = 0; j < i; ++j) {
      float sum = 0.0f;
      // Starts at j because Linv(k, j) is 0 above its diagonal. The rows k < i it reads were
      // finished by earlier passes.
      for (int k = j; k < i; ++k) sum += at(L, i, k) * at(Linv, k, j);
      at(Linv, i, j) = -sum * d;
    }
  }
  // (L L^T)^-1 = Linv^T Linv, one triangle computed and mirrored.
  result.setSize(n, n);
  // L is no longer read from here on, so result may be the same matrix as L.
  result.fill(0.0f);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      float sum = 0.0f;
      for (int k = i; k < n; ++k) sum += at(Linv, k, i) * at(Linv, k, j);
      at(result, i, j) = sum;
      at(result, j, i) = sum;
    }
}

// Reduces A to upper triangular R by one reflection per column and applies the same reflections to
// b, so the least-squares solution is unchanged. It needs at least as many rows as columns;
// otherwise some column has no pivot and the function throws.
void householder(CMatrix<float>& A, CVector<float>& b) {
  const int m = A.ySize, n = A.xSize;
  if (b.size != m) throw EIncompatibleMatrices(A.xSize, A.ySize, 1, b.size);
  std::vector<float> d(n), t(n);
  for (int k = 0; k < n; ++k) {
    float s = 0.0f;
    if (k < m)
      for (int i = k; i < m; ++i) s += at(A, i, k) * at(A, i, k);
    if (k >= m || s == 0.0f) {
      std::fputs("NMath::householder(): matrix is singular!\n", stderr);
      std::fflush(stderr);
      // The columns from k on hold no valid R: stop the caller instead of handing it a broken factor.
      throw ENumericalFailure("NMath::householder(): column " + std::to_string(k) + " of the " + std::to_string(m) +
                              " x " + std::to_string(n) + " matrix has no pivot");
    }
    const float old = at(A, k, k);
    // The sign opposite to the old element avoids cancellation in old - d[k]. For the column (3,
    // 4): s = 25, d = -5, the reflection vector is (8, 4) and f = -1 / 40, which maps the column
    // to (-5, 0).
    d[k] = old >= 0.0f ? -std::sqrt(s) : std::sqrt(s);
    at(A, k, k) = old - d[k];
    const float f = 1.0f / (d[k] * old - s);
    // t(j) = sum over i >= k of A(i, k) A(i, j), accumulated row by row in ascending i.
    std::fill(t.begin() + k + 1, t.end(), 0.0f);
    // b is treated as one more column of A, with tb as its t.
    float tb = 0.0f;
    for (int i = k; i < m; ++i) {
      const float v = at(A, i, k);
      for (int j = k + 1; j < n; ++j) t[j] += v * at(A, i, j);
      tb += v * b(i);
    }
    for (int j = k + 1; j < n; ++j) t[j] *= f;
    tb *= f;
    for (int i = k; i < m; ++i) {
      const float v = at(A, i, k);
      for (int j = k + 1; j < n; ++j) at(A, i, j) += t[j] * v;
      b(i) += tb * v;
    }
  }
  // The diagonal of R is stored last because those places held the heads of the reflection
  // vectors. The rest of the vectors stays below the diagonal, so callers must read only the upper
  // triangle.
  for (int k = 0; k < n; ++k) at(A, k, k) = d[k];
}

// Finds the x that minimises |A x - b|; A and b are overwritten. After the reduction the first n
// elements of b are the right-hand side of R x, and any further ones hold the residual that no x
// can remove.
CVector<float> leastSquares(CMatrix<float>& A, CVector<float>& b) {
  householder(A, b);
  const int n = A.xSize;
  CVector<float> x(n);
  for (int i = n - 1; i >= 0; --i) {
    float sum = 0.0f;
    for (int j = i + 1; j < n; ++j) sum += at(A, i, j) * x(j);
    x(i) = (b(i) - sum) / at(A, i, i);
  }
  return x;
}

// Decomposes a symmetric A into V^T diag(lambda) V by cyclic Jacobi rotations. The eigenvector of
// lambda(i) is row i of V, not a column.
void PATransformation(const CMatrix<float>& A, CVector<float>& lambda, CMatrix<float>& V, bool sort) {
  requireSquare(A);
  requireFinite(A, "NMath::PATransformation()");
  const int n = A.xSize;
  // Work on a full symmetric copy of A's upper triangle.
  CMatrix<float> a(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = r; c < n; ++c) at(a, r, c) = at(a, c, r) = at(A, r, c);
  V.setSize(n, n);
  V.fill(0.0f);
  for (int i = 0; i < n; ++i) at(V, i, i) = 1.0f;

  for (int sweep = 0;; ++sweep) {
    float off = 0.0f;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) off += at(a, p, q) * at(a, p, q);
    // The factor 2 counts both triangles. Testing before rotating leaves V the identity for a
    // matrix that is already diagonal, and lets a NaN sum fall through to the check below.
    if (2.0f * off <= kJacobiTolerance) break;
    if (std::isnan(off)) throw ENumericalFailure("NMath::PATransformation(): overflow in the rotations");
    if (sweep == kMaxJacobiSweeps)
      throw ENumericalFailure("NMath::PATransformation(): no convergence in " + std::to_string(kMaxJacobiSweeps) +
                              " sweeps");
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        const float apq = at(a, p, q);
        // The skip also protects theta from a division by zero.
        if (std::fabs(apq) < kJacobiTolerance) continue;
        // t is the tangent of the rotation that makes a(p, q) zero, taken as the smaller root so
        // that the angle stays within 45 degrees. With both diagonal elements 2 and apq = 1, theta
        // is 0, t is 1, and the diagonal becomes 1 and 3.
        const float theta = (at(a, q, q) - at(a, p, p)) / (2.0f * apq);
        const float t =
            std::fabs(theta) > 1e-6f ? 1.0f / (theta + withSign(std::sqrt(theta * theta + 1.0f), theta)) : 1.0f;
        const float c = static_cast<float>(1.0 / std::sqrt(static_cast<double>(t) * t + 1.0));
        const float s = c * t;
        const float tau = s / (c + 1.0f);
        at(a, p, p) -= t * apq;
        at(a, q, q) += t * apq;
        at(a, p, q) = at(a, q, p) = 0.0f;
        for (int r = 0; r < n; ++r) {
          if (r == p || r == q) continue;
          // Both old values are saved before either is replaced. Since 1 - s * tau equals c, the
          // updates are c * g - s * h and c * h + s * g, written as small corrections to limit
          // rounding error. Both triangles are written to keep the copy symmetric.
          const float g = at(a, r, p), h = at(a, r, q);
          at(a, r, p) = at(a, p, r) = g - s * (h + g * tau);
          at(a, r, q) = at(a, q, r) = h + s * (g - h * tau);
        }
        for (int r = 0; r < n; ++r) {
          const float g = at(V, p, r), h = at(V, q, r);
          at(V, p, r) = g - s * (h + g * tau);
          at(V, q, r) = h + s * (g - h * tau);
        }
      }
  }
  lambda.setSize(n);
  for (int i = 0; i < n; ++i) lambda(i) = at(a, i, i);
  // The loop's test sums off-diagonal elements, so an infinite diagonal element has to be caught
  // here.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(lambda(i))) throw ENumericalFailure("NMath::PATransformation(): overflow in the rotations");
  if (!sort) return;
  // Orders by falling magnitude with signs kept, so 1, -5, 3 becomes -5, 3, 1; the rows of V move
  // along with their eigenvalues.
  for (int i = 0; i < n; ++i) {
    int best = i;
    for (int j = i + 1; j < n; ++j)
      if (std::fabs(lambda(j)) > std::fabs(lambda(best))) best = j;
    if (best == i) continue;
    std::swap(lambda(i), lambda(best));
    for (int c = 0; c < n; ++c) std::swap(at(V, i, c), at(V, best, c));
  }
}

void PABacktransformation(const CMatrix<float>& V, const CVector<float>& lambda, CMatrix<float>& result) {
  const int n = lambda.size;
  if (V.xSize != n || V.ySize != n) throw EIncompatibleMatrices(V.xSize, V.ySize, 1, n);
  // Built in a separate matrix because V is read until the last element is done; result may
  // therefore be V.
  CMatrix<float> out(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      float sum = 0.0f;
      for (int k = 0; k < n; ++k) sum += lambda(k) * at(V, k, i) * at(V, k, j);
      at(out, i, j) = sum;
      at(out, j, i) = sum;
    }
  result = out;
}

void invRegularized(CMatrix<float>& A, int threshold) {
  requireSquare(A);
  if (threshold <= 0)
    throw EInvalidArgument("NMath::invRegularized(): threshold " + std::to_string(threshold) + " is not positive");
  CVector<float> lambda;
  CMatrix<float> V;
  PATransformation(A, lambda, V, true);
  const float limit = static_cast<float>(threshold);
  // Eigenvalues below the threshold, negative ones included, are raised to it before inversion,
  // which bounds the result's eigenvalues by 1 / threshold. With threshold 10, the values 50, 4
  // and -3 become 0.02, 0.1 and 0.1.
  for (int i = 0; i < lambda.size; ++i) lambda(i) = lambda(i) >= limit ? 1.0f / lambda(i) : 1.0f / limit;
  PABacktransformation(V, lambda, A);
}

// Decomposes A into U S V^T, with U replacing A and the singular vectors in the columns of U and
// V. It reduces A to bidiagonal form, accumulates both sets of reflections, then iterates on the
// bidiagonal; limit bounds the iterations per singular value.
void svd(CMatrix<float>& A, CMatrix<float>& S, CMatrix<float>& V, bool sort, int limit) {
  if (limit < 1) throw EInvalidArgument("NMath::svd(): iteration limit " + std::to_string(limit) + " is below 1");
  requireFinite(A, "NMath::svd()");
  const int m = A.ySize, n = A.xSize;
  CMatrix<float>& a = A;
  V.setSize(n, n);
  std::vector<float> w(n), rv1(n);

  // Householder reduction to bidiagonal form: diagonal w, superdiagonal rv1 (rv1[0] = 0).
  float g = 0.0f, scale = 0.0f, anorm = 0.0f;
  for (int i = 0; i < n; ++i) {
    const int l = i + 1;
    // scale and g still come from the row reflection of the previous pass, so this stores the
    // superdiagonal element left of w[i].
    rv1[i] = scale * g;
    g = scale = 0.0f;
    float s = 0.0f;
    if (i < m) {
      // Dividing by the absolute sum keeps the squares in s from overflowing or underflowing; the
      // scale is multiplied back afterwards.
      for (int k = i; k < m; ++k) scale += std::fabs(at(a, k, i));
      if (scale != 0.0f) {
        for (int k = i; k < m; ++k) {
          at(a, k, i) /= scale;
          s += at(a, k, i) * at(a, k, i);
        }
        const float f = at(a, i, i);
        g = -withSign(std::sqrt(s), f);
        const float h = f * g - s;
        at(a, i, i) = f - g;
        for (int j = l; j < n; ++j) {
          float sum = 0.0f;
          for (int k = i; k < m; ++k) sum += at(a, k, i) * at(a, k, j);
          const float factor = sum / h;
          for (int k = i; k < m; ++k) at(a, k, j) += factor * at(a, k, i);
        }
        for (int k = i; k < m; ++k) at(a, k, i) *= scale;
      }
    }
    w[i] = scale * g;
    g = s = scale = 0.0f;
    if (i < m && i != n - 1) {
      for (int k = l; k < n; ++k) scale += std::fabs(at(a, i, k));
      if (scale != 0.0f) {
        for (int k = l; k < n; ++k) {
          at(a, i, k) /= scale;
          s += at(a, i, k) * at(a, i, k);
        }
        const float f = at(a, i, l);
        g = -withSign(std::sqrt(s), f);
        const float h = f * g - s;
        at(a, i, l) = f - g;
        // The part of rv1 beyond i is scratch space here; later passes replace it with the real
        // superdiagonal.
        for (int k = l; k < n; ++k) rv1[k] = at(a, i, k) / h;
        for (int j = l; j < m; ++j) {
          float sum = 0.0f;
          for (int k = l; k < n; ++k) sum += at(a, j, k) * at(a, i, k);
          for (int k = l; k < n; ++k) at(a, j, k) += sum * rv1[k];
        }
        for (int k = l; k < n; ++k) at(a, i, k) *= scale;
      }
    }
    anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
  }

  // Accumulation of the right-hand transformations into V.
  for (int i = n - 1, l = n; i >= 0; l = i--) {
    if (i < n - 1) {
      // g is rv1[l], which is 0 where no row reflection was made. That includes i >= m, where A
      // has no row i to read.
      if (g != 0.0f) {
        // Double division avoids a possible underflow of the product.
        for (int j = l; j < n; ++j) at(V, j, i) = (at(a, i, j) / at(a, i, l)) / g;
        for (int j = l; j < n; ++j) {
          float sum = 0.0f;
          for (int k = l; k < n; ++k) sum += at(a, i, k) * at(V, k, j);
          for (int k = l; k < n; ++k) at(V, k, j) += sum * at(V, k, i);
        }
      }
      for (int j = l; j < n; ++j) at(V, i, j) = at(V, j, i) = 0.0f;
    }
    at(V, i, i) = 1.0f;
    g = rv1[i];
  }

  // Accumulation of the left-hand transformations: A becomes U.
  for (int i = std::min(m, n) - 1; i >= 0; --i) {
    const int l = i + 1;
    g = w[i];
    // Row i still held a right-hand reflection vector here. V must be accumulated before this
    // loop, because clearing the row destroys it.
    for (int j = l; j < n; ++j) at(a, i, j) = 0.0f;
    if (g != 0.0f) {
      g = 1.0f / g;
      for (int j = l; j < n; ++j) {
        float sum = 0.0f;
        for (int k = l; k < m; ++k) sum += at(a, k, i) * at(a, k, j);
        const float factor = (sum / at(a, i, i)) * g;
        for (int k = i; k < m; ++k) at(a, k, j) += factor * at(a, k, i);
      }
      for (int j = i; j < m; ++j) at(a, j, i) *= g;
    } else {
      // Without a reflection to apply, the column becomes the i-th unit vector once 1 is added
      // below.
      for (int j = i; j < m; ++j) at(a, j, i) = 0.0f;
    }
    at(a, i, i) += 1.0f;
  }

  // Diagonalisation of the bidiagonal form by implicit-shift QR, one singular value at a time.
  auto negligible = [anorm](float x) { return std::fabs(x) + anorm == anorm; };
  for (int k = n - 1; k >= 0; --k) {
    for (int its = 1; its <= limit; ++its) {
      // Find the start l of the unreduced block ending at k (rv1[0] is 0, so the search ends at l = 0).
      bool cancel = true;
      int l = k;
      // A negligible rv1[l] already separates the block, whereas a negligible w[l - 1] first needs
      // rv1[l] rotated away. Stopping at l = k means that w[k] stands alone.
      for (; l > 0; --l) {
        if (negligible(rv1[l])) {
          cancel = false;
          break;
        }
        if (negligible(w[l - 1])) break;
      }
      if (l == 0) cancel = false;
      if (cancel) {
        // w[l - 1] is negligible: chase the superdiagonal element rv1[l] out by rotations from the left.
        const int nm = l - 1;
        float c = 0.0f, s = 1.0f;
        for (int i = l; i <= k; ++i) {
          const float f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (negligible(f)) break;
          const float gi = w[i];
          float h = pythag(f, gi);
          w[i] = h;
          h = 1.0f / h;
          c = gi * h;
          s = -f * h;
          for (int j = 0; j < m; ++j) {
            const float y = at(a, j, nm), z = at(a, j, i);
            at(a, j, nm) = y * c + z * s;
            at(a, j, i) = z * c - y * s;
          }
        }
      }
      float z = w[k];
      if (l == k) {
        // Converged: make the singular value non-negative.
        if (z < 0.0f) {
          // Negating column k of V as well keeps U S V^T unchanged.
          w[k] = -z;
          for (int j = 0; j < n; ++j) at(V, j, k) = -at(V, j, k);
        }
        break;
      }
      // The limit is reported without throwing: this last sweep still runs, and the outer loop
      // then moves on to the next singular value.
      if (its == limit) {
        std::fprintf(stderr, "svd: No convergence in %d iterations\n", limit);
        std::fflush(stderr);
      }
      // Shift from the bottom 2 x 2 minor.
      float x = w[l];
      const int nm = k - 1;
      float y = w[nm];
      g = rv1[nm];
      float h = rv1[k];
      // With l < k the search found neither rv1[k] nor w[k - 1] negligible; the shift divides by
      // both.
      float f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0f * h * y);
      g = pythag(f, 1.0f);
      f = ((x - z) * (x + z) + h * ((y / (f + withSign(g, f))) - h)) / x;
      // QR sweep.
      float c = 1.0f, s = 1.0f;
      // Each step rotates columns j and i of V, which creates an element outside the bidiagonal
      // form, then rotates the same columns of U to push it one place further down.
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = pythag(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        for (int jj = 0; jj < n; ++jj) {
          const float vx = at(V, jj, j), vz = at(V, jj, i);
          at(V, jj, j) = vx * c + vz * s;
          at(V, jj, i) = vz * c - vx * s;
        }
        z = pythag(f, h);
        w[j] = z;
        // With z = 0 the previous c and s are kept, since normalising would divide by zero.
        if (z != 0.0f) {
          z = 1.0f / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int jj = 0; jj < m; ++jj) {
          const float uy = at(a, jj, j), uz = at(a, jj, i);
          at(a, jj, j) = uy * c + uz * s;
          at(a, jj, i) = uz * c - uy * s;
        }
      }
      rv1[l] = 0.0f;
      rv1[k] = f;
      w[k] = x;
    }
  }

  S.setSize(n, n);
  S.fill(0.0f);
  if (sort)
    for (int i = 0; i < n; ++i) {
      int best = i;
      for (int j = i + 1; j < n; ++j)
        if (std::fabs(w[j]) > std::fabs(w[best])) best = j;
      if (best == i) continue;
      // The value and both its columns move together, so the product U S V^T is unaffected.
      std::swap(w[i], w[best]);
      swapColumns(a, i, best);
      swapColumns(V, i, best);
    }
  for (int i = 0; i < n; ++i) at(S, i, i) = w[i];
}

// Replaces U by U S V^T, undoing svd(). Scaling U's columns stands in for the product with S, of
// which just the diagonal is read.
void svdBack(CMatrix<float>& U, const CMatrix<float>& S, const CMatrix<float>& V) {
  const int n = U.xSize;
  if (S.xSize != n || S.ySize != n) throw EIncompatibleMatrices(U.xSize, U.ySize, S.xSize, S.ySize);
  if (V.xSize != n || V.ySize != n) throw EIncompatibleMatrices(S.xSize, S.ySize, V.xSize, V.ySize);
  for (int r = 0; r < U.ySize; ++r)
    for (int i = 0; i < n; ++i) at(U, r, i) *= at(S, i, i);
  CMatrix<float> Vt(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) at(Vt, r, c) = at(V, c, r);
  U *= Vt;
}

void eulerAngles(float a, float b, float c, CMatrix<float>& M) {
  auto identity = [] {
    CMatrix<float> R(4, 4, 0.0f);
    for (int i = 0; i < 4; ++i) at(R, i, i) = 1.0f;
    return R;
  };
  // Rotation by `angle` in the plane of axes i and j (right-handed: i turns towards j).
  auto rotation = [&](int i, int j, float angle) {
    CMatrix<float> R = identity();
    const float co = std::cos(angle), si = std::sin(angle);
    at(R, i, i) = co;
    at(R, i, j) = -si;
    at(R, j, i) = si;
    at(R, j, j) = co;
    return R;
  };
  // The rightmost factor acts first on a column vector: a about x, then b about y, then c about z.
  // Passing the axes as (2, 0) makes the turn about y right-handed.
  M = rotation(0, 1, c) * rotation(2, 0, b) * rotation(1, 2, a);
}

// Computes the twist whose exponential is the rigid motion M: elements 0 to 2 are the
// translational part, 3 to 5 the rotation axis times the angle. The translation is expected in the
// last column of M.
void RBM2Twist(CVector<float>& twist, const CMatrix<float>& M) {
  if (M.xSize != 4 || M.ySize != 4)
    throw EInvalidArgument("NMath::RBM2Twist(): the motion must be a 4 x 4 matrix, got " + std::to_string(M.xSize) +
                           " x " + std::to_string(M.ySize));
  requireFinite(M, "NMath::RBM2Twist()");
  CMatrix<double> R(3, 3);
  CVector<double> t(3);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) at(R, r, c) = at(M, r, c);
    t(r) = at(M, r, 3);
  }
  twist.setSize(6);
  double deviation = 0.0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const double e = at(R, r, c) - (r == c ? 1.0 : 0.0);
      deviation += e * e;
    }
  // The squared deviation is about 2 theta^2, so angles below roughly 2.2e-4 rad count as pure
  // translation. The axis is poorly determined there, and the formulas below would divide by a
  // vanishing sine.
  if (deviation < 1e-7) {
    for (int i = 0; i < 3; ++i) {
      twist(i) = static_cast<float>(t(i));
      twist(i + 3) = 0.0f;
    }
    return;
  }

  const double trace = at(R, 0, 0) + at(R, 1, 1) + at(R, 2, 2);
  // Rounding can push the trace slightly outside [-1, 3], for which acos would return NaN.
  const double cosTheta = std::clamp((trace - 1.0) / 2.0, -1.0, 1.0);
  double theta = std::acos(cosTheta);
  // At theta = 0 the axis formula would divide by zero and B would be the zero matrix, which inv()
  // rejects.
  if (std::sin(theta) == 0.0) theta += 1e-7;
  double omega[3];
  const double antisym[3] = {at(R, 2, 1) - at(R, 1, 2), at(R, 0, 2) - at(R, 2, 0), at(R, 1, 0) - at(R, 0, 1)};
  if (cosTheta >= kCosFiveSixthsPi) {
    for (int i = 0; i < 3; ++i) omega[i] = antisym[i] / (2.0 * std::sin(theta));
  } else {
    // Near a half turn R - R^T = 2 sin(theta) W vanishes and no longer carries the axis: read it from the
    // symmetric part (R + R^T) / 2 = cos(theta) I + (1 - cos(theta)) omega omega^T, the sign from R - R^T.
    double sym[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        sym[r][c] = ((at(R, r, c) + at(R, c, r)) / 2.0 - (r == c ? cosTheta : 0.0)) / (1.0 - cosTheta);
    // Row big of omega omega^T is omega[big] * omega, so dividing by |omega[big]| yields the axis
    // up to its sign. The largest diagonal element of a unit axis is at least 1/3, which keeps the
    // divisor well away from zero.
    int big = 0;
    for (int i = 1; i < 3; ++i)
      if (sym[i][i] > sym[big][big]) big = i;
    const double length = std::sqrt(std::max(sym[big][big], 0.0));
    for (int i = 0; i < 3; ++i) omega[i] = sym[big][i] / length;
    if (antisym[big] < 0.0)
      for (double& o : omega) o = -o;
  }

  // W is the cross-product matrix of the axis: W x = omega x x for a vector x.
  CMatrix<double> W(3, 3, 0.0), I(3, 3, 0.0), outer(3, 3);
  at(W, 0, 1) = -omega[2];
  at(W, 0, 2) = omega[1];
  at(W, 1, 0) = omega[2];
  at(W, 1, 2) = -omega[0];
  at(W, 2, 0) = -omega[1];
  at(W, 2, 1) = omega[0];
  for (int i = 0; i < 3; ++i) at(I, i, i) = 1.0;
  const CMatrix<double> WW = W * W;
  CMatrix<double> E(3, 3), IminusE(3, 3);
  for (int i = 0; i < 9; ++i) {
    // Rodrigues' formula rebuilds the rotation from the axis and angle, so that E and W match even
    // when R is slightly off a true rotation.
    E.data[i] = I.data[i] + std::sin(theta) * W.data[i] + (1.0 - std::cos(theta)) * WW.data[i];
    IminusE.data[i] = I.data[i] - E.data[i];
  }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) at(outer, r, c) = theta * omega[r] * omega[c];
  // The translation of the exponential is t = ((I - E) W + theta omega omega^T) v, so inverting
  // this matrix recovers v from t.
  CMatrix<double> B = IminusE * W + outer;
  B.inv();
  const CVector<double> v = B * t;
  for (int i = 0; i < 3; ++i) {
    // v and omega belong to a unit axis; multiplying by theta puts the angle into the twist
    // itself.
    twist(i) = static_cast<float>(theta * v(i));
    twist(i + 3) = static_cast<float>(theta * omega[i]);
  }
}

}  // namespace NMath
