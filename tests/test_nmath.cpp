/*
 * Checks the numerical routines of NMath and the matrix operators, either against values worked
 * out by hand or against a property the result must have, such as factors that multiply back to
 * the input. The helpers come first: they build matrices from fixed seeds and compare results
 * within an absolute tolerance. Several routines write their result over an argument, so the tests
 * pass a copy and measure the outcome against the kept original. Refused input is checked by
 * exception type and, in places, by the text on standard error. For rigid motions, Screw derives
 * the matrix and its twist separately from the same geometry, so the expected twist does not
 * depend on the routine being tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/MatrixOps.h"
#include "core/NMath.h"

namespace {

// Matrices are written row by row: (row r, column c) at data[r * columns + c].
template <class T>
CMatrix<T> matrix(int columns, int rows, const std::vector<T>& values) {
  // The constructor takes columns before rows. `values` must not hold more than columns * rows
  // elements, since the loop runs over its length and not over the matrix.
  CMatrix<T> m(columns, rows);
  for (size_t i = 0; i < values.size(); ++i) m.data[i] = values[i];
  return m;
}

// Takes the row first, the reverse of the constructor's order. In a matrix with 3 columns, (1, 2)
// is data[1 * 3 + 2] = data[5]. The reference allows assignment.
template <class T>
T& at(CMatrix<T>& m, int r, int c) {
  return m.data[r * m.xSize + c];
}
// Overload for const matrices; it returns a copy of the element, so it can only be read.
template <class T>
T at(const CMatrix<T>& m, int r, int c) {
  return m.data[r * m.xSize + c];
}

// The generator starts from the given seed, so a failing case comes back with the same elements on
// the next run.
CMatrix<float> randomMatrix(int columns, int rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  CMatrix<float> m(columns, rows);
  for (size_t i = 0; i < m.count(); ++i) m.data[i] = u(rng);
  return m;
}

CMatrix<float> randomSymmetric(int n, unsigned seed) {
  CMatrix<float> m = randomMatrix(n, n, seed);
  // Copies the upper triangle onto the lower one, which makes the two halves bit for bit equal.
  // The diagonal stays as drawn.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < r; ++c) at(m, r, c) = at(m, c, r);
  return m;
}

CMatrix<float> transposed(const CMatrix<float>& m) {
  CMatrix<float> t(m.ySize, m.xSize);
  for (int r = 0; r < m.ySize; ++r)
    for (int c = 0; c < m.xSize; ++c) at(t, c, r) = at(m, r, c);
  return t;
}

// A random symmetric positive definite matrix: B B^T + n I.
CMatrix<float> randomSPD(int n, unsigned seed) {
  const CMatrix<float> b = randomMatrix(n, n, seed);
  CMatrix<float> a = b * transposed(b);
  // B B^T alone may have eigenvalues at or near zero. Adding n to the diagonal lifts each of them
  // by n, which keeps the Cholesky pivots well away from zero.
  for (int i = 0; i < n; ++i) at(a, i, i) += float(n);
  return a;
}

// ASSERT_EQ leaves only this helper when the matrix is not square; the calling test carries on
// after it.
template <class T>
void expectIdentity(const CMatrix<T>& m, double tolerance) {
  ASSERT_EQ(m.xSize, m.ySize);
  for (int r = 0; r < m.ySize; ++r)
    for (int c = 0; c < m.xSize; ++c) EXPECT_NEAR(at(m, r, c), r == c ? 1.0 : 0.0, tolerance) << r << "," << c;
}

// The sizes are compared first because the loop indexes both arrays with a's element count.
void expectMatrixNear(const CMatrix<float>& a, const CMatrix<float>& b, float tolerance) {
  ASSERT_EQ(a.xSize, b.xSize);
  ASSERT_EQ(a.ySize, b.ySize);
  for (size_t i = 0; i < a.count(); ++i) EXPECT_NEAR(a.data[i], b.data[i], tolerance) << "element " << i;
}

// Runs `f`, which must raise E, and returns what it wrote to the standard error stream.
template <class E, class F>
std::string stderrOfFailure(F f) {
  // EXPECT_THROW catches whatever f raises, so the capture is ended even when f throws the wrong
  // type or nothing at all.
  testing::internal::CaptureStderr();
  EXPECT_THROW(f(), E);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(NMath, IntegerHelpers) {
  EXPECT_EQ(NMath::faculty(5), 120);
  EXPECT_EQ(NMath::faculty(0), 1);
  // 12! is the largest factorial that fits a 32-bit int; 13! = 6227020800 has to be refused.
  EXPECT_EQ(NMath::faculty(12), 479001600);
  EXPECT_THROW(NMath::faculty(13), EInvalidArgument);
  EXPECT_EQ(NMath::binCoeff(5, 2), 10);
  EXPECT_EQ(NMath::binCoeff(5, 3), 10);
  EXPECT_EQ(NMath::binCoeff(7, 0), 1);
  EXPECT_EQ(NMath::binCoeff(33, 16), 1166803110);
  // A large n is fine as long as the result fits, so the limit must be on the coefficient and not
  // on n or its factorial.
  EXPECT_EQ(NMath::binCoeff(2000000000, 1), 2000000000);
  EXPECT_THROW(NMath::binCoeff(34, 17), EInvalidArgument);  // 2333606220 does not fit an int
  EXPECT_THROW(NMath::binCoeff(3, 4), EInvalidArgument);
  EXPECT_THROW(NMath::binCoeff(3, -1), EInvalidArgument);
}

// Angles are in radians and results are brought back by one full turn: 3 - (-3) = 6 becomes 6 - 2
// pi = -0.283. Differences already within half a turn, such as 0.5, stay unchanged.
TEST(NMath, AngleHelpersWrapOnce) {
  EXPECT_FLOAT_EQ(NMath::angleDifference(3, -3), -0.2831855f);
  EXPECT_FLOAT_EQ(NMath::angleDifference(-3, 3), 0.2831855f);
  EXPECT_FLOAT_EQ(NMath::angleDifference(1, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(NMath::absAngleDifference(3, -3), 0.2831855f);
  EXPECT_FLOAT_EQ(NMath::absAngleDifference(-1, 1), 2.0f);
  EXPECT_FLOAT_EQ(NMath::angleSum(3, 3), -0.2831855f);
  EXPECT_FLOAT_EQ(NMath::angleSum(-3, -3), 0.2831855f);
  EXPECT_EQ(NMath::Pi, 3.14159274f);
}

// Halves go towards plus infinity, so -2.5 gives -2 where std::round would give -3. NaN and values
// beyond the int range are refused.
TEST(NMath, RoundTakesHalvesUp) {
  const std::pair<float, int> cases[] = {{2.5f, 3}, {-2.5f, -2}, {2.4f, 2}, {-2.6f, -3}, {0.5f, 1}, {-0.4f, 0}};
  for (const auto& c : cases) EXPECT_EQ(NMath::round(c.first), c.second) << c.first;
  EXPECT_THROW(NMath::round(NAN), EInvalidArgument);
  EXPECT_THROW(NMath::round(3e9f), EInvalidArgument);
}

// The result is the direction from the first point to the second. It is not interchangeable with
// atan2(y, x): (-1, 0) gives -pi instead of pi, and two equal points give -pi/2 instead of 0.
TEST(NMath, TangentBranches) {
  struct Case {
    float x2, y2, expected;
  };
  const Case cases[] = {
      {1, 1, 0.7853982f}, {-1, 1, 2.3561945f},  {-1, -1, -2.3561945f}, {-1, 0, -3.1415927f},
      {0, 1, 1.5707964f}, {0, -1, -1.5707964f}, {0, 0, -1.5707964f},   {2, -2, -0.7853982f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(NMath::tangent(0, 0, c.x2, c.y2), c.expected) << c.x2 << "," << c.y2;
  // Only the difference of the points counts: (4, 6) - (5, 5) = (-1, 1), the same direction as the
  // second case above.
  EXPECT_FLOAT_EQ(NMath::tangent(5, 5, 4, 6), 2.3561945f);
}

TEST(NMath, CholeskyFactorsAndSolves) {
  CMatrix<float> a = matrix<float>(2, 2, {4, 2, 2, 5});
  // Factors in place: L00 = sqrt(4) = 2, L10 = 2 / 2 = 1, L11 = sqrt(5 - 1 * 1) = 2.
  NMath::cholesky(a);
  EXPECT_FLOAT_EQ(at(a, 0, 0), 2);
  EXPECT_FLOAT_EQ(at(a, 1, 0), 1);
  EXPECT_FLOAT_EQ(at(a, 1, 1), 2);
  EXPECT_FLOAT_EQ(at(a, 0, 1), 2);  // the strict upper triangle keeps the input

  // A x = b through L y = b and L^T x = y, in both forms; and (L L^T)^-1 A = I.
  const int n = 6;
  const CMatrix<float> spd = randomSPD(n, 3);
  CMatrix<float> L = spd;
  NMath::cholesky(L);
  CVector<float> x(n), b(n, 0.0f), y, solved;
  for (int i = 0; i < n; ++i) x(i) = float(i) - 2.5f;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) b(r) += at(spd, r, c) * x(c);
  // L still holds elements of the input above its diagonal, so both solves have to read the lower
  // triangle only. The forward solve must come first, as its y is the right-hand side of the
  // second.
  NMath::triangularSolve(L, b, y);
  NMath::triangularSolveTransposed(L, y, solved);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(solved(i), x(i), 1e-5f);

  // Each right-hand side is a row of B, not a column. The second is twice the first, so a mix-up
  // between the rows would show.
  CMatrix<float> B(n, 2), Y, X;
  for (int i = 0; i < n; ++i) {
    at(B, 0, i) = b(i);
    at(B, 1, i) = 2 * b(i);
  }
  NMath::triangularSolve(L, B, Y);
  NMath::triangularSolveTransposed(L, Y, X);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(at(X, 0, i), x(i), 1e-5f);
    EXPECT_NEAR(at(X, 1, i), 2 * x(i), 1e-5f);
  }

  CMatrix<float> inverse;
  // Takes the factor L, not the matrix it came from.
  NMath::choleskyInv(L, inverse);
  expectIdentity(inverse * spd, 1e-5);
}

TEST(NMath, CholeskyRefusesIndefiniteAndNonSquareMatrices) {
  // The second pivot would be 1 - 2 * 2 = -3, which has no real root. In the semidefinite case
  // below it is 1 - 1 = 0, and that is refused too.
  CMatrix<float> indefinite = matrix<float>(2, 2, {1, 2, 2, 1});
  EXPECT_THROW(NMath::cholesky(indefinite), ENumericalFailure);
  CMatrix<float> semidefinite = matrix<float>(2, 2, {1, 1, 1, 1});
  EXPECT_THROW(NMath::cholesky(semidefinite), ENumericalFailure);
  CMatrix<float> wide(3, 2, 1.0f);
  // The message gives columns before rows, so 3x2 is three columns by two rows.
  EXPECT_EQ(stderrOfFailure<ENonquadraticMatrix>([&] { NMath::cholesky(wide); }),
            "Exception ENonquadarticMatrix: M = 3x2\n");
  // The second diagonal element is zero, and the forward solve would have to divide by it.
  CMatrix<float> singularL = matrix<float>(2, 2, {1, 0, 1, 0});
  CVector<float> b(2, 1.0f), y;
  EXPECT_THROW(NMath::triangularSolve(singularL, b, y), ENumericalFailure);
  CVector<float> shortB(3, 1.0f);
  EXPECT_THROW(NMath::triangularSolve(matrix<float>(2, 2, {1, 0, 1, 1}), shortB, y), EIncompatibleMatrices);
}

TEST(NMath, LeastSquaresRecoversTheSolution) {
  // Overdetermined but consistent: the exact solution is found.
  const CMatrix<float> a = randomMatrix(3, 7, 11);
  const float x[3] = {1.5f, -2, 0.25f};
  CVector<float> b(7, 0.0f);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 3; ++c) b(r) += at(a, r, c) * x[c];
  // The matrix and the right-hand side are both passed as working copies, since a and b are needed
  // again below.
  CMatrix<float> work = a;
  CVector<float> rhs = b;
  const CVector<float> solved = NMath::leastSquares(work, rhs);
  ASSERT_EQ(solved.size, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(solved(i), x[i], 1e-5f);

  // Inconsistent: the residual is orthogonal to A's columns (the normal equations hold).
  CVector<float> noisy = b;
  for (int r = 0; r < 7; ++r) noisy(r) += (r % 2 ? 0.3f : -0.2f);
  work = a;
  rhs = noisy;
  const CVector<float> fit = NMath::leastSquares(work, rhs);
  for (int c = 0; c < 3; ++c) {
    // Summed in double so that rounding in the check itself stays far below the tolerance.
    double dot = 0;
    for (int r = 0; r < 7; ++r) {
      double residual = noisy(r);
      for (int k = 0; k < 3; ++k) residual -= at(a, r, k) * fit(k);
      dot += at(a, r, c) * residual;
    }
    EXPECT_NEAR(dot, 0.0, 1e-5);
  }
}

TEST(NMath, LeastSquaresRefusesSingularColumns) {
  // The second column is zero; with fewer rows than columns the third column has no pivot either.
  CMatrix<float> zeroColumn = matrix<float>(2, 3, {1, 0, 2, 0, 3, 0});
  CVector<float> b(3, 1.0f);
  const std::string err = stderrOfFailure<ENumericalFailure>([&] { NMath::leastSquares(zeroColumn, b); });
  // rfind with start position 0 tests for a prefix, so the exception may write more text after
  // this line.
  EXPECT_EQ(err.rfind("NMath::householder(): matrix is singular!\n", 0), 0u) << err;
  CMatrix<float> wide = randomMatrix(3, 2, 5);
  CVector<float> b2(2, 1.0f);
  EXPECT_THROW(NMath::leastSquares(wide, b2), ENumericalFailure);
  // Three rows against a right-hand side of two elements; householder is called directly here.
  CMatrix<float> a(2, 3, 1.0f);
  CVector<float> wrong(2, 1.0f);
  EXPECT_THROW(NMath::householder(a, wrong), EIncompatibleMatrices);
}

TEST(NMath, EigenDecompositionReconstructsAndSorts) {
  for (int n : {1, 2, 5, 9}) {
    const CMatrix<float> a = randomSymmetric(n, 20 + n);
    CVector<float> lambda;
    CMatrix<float> V;
    NMath::PATransformation(a, lambda, V, true);
    ASSERT_EQ(lambda.size, n);
    // Sorting goes by absolute value and keeps the sign, so an eigenvalue of -3 comes before 2.
    for (int i = 1; i < n; ++i) EXPECT_GE(std::fabs(lambda(i - 1)), std::fabs(lambda(i)));
    expectIdentity(V * transposed(V), 1e-5);
    for (int i = 0; i < n; ++i) {  // row i of V is an eigenvector: A v = lambda v
      for (int r = 0; r < n; ++r) {
        float av = 0;
        for (int c = 0; c < n; ++c) av += at(a, r, c) * at(V, i, c);
        EXPECT_NEAR(av, lambda(i) * at(V, i, r), 2e-5f) << "n " << n << ", eigenvector " << i;
      }
    }
    CMatrix<float> rebuilt;
    // The eigenvectors are rows, so the product that gives back the input is V^T diag(lambda) V.
    NMath::PABacktransformation(V, lambda, rebuilt);
    expectMatrixNear(rebuilt, a, 2e-5f);
  }
}

TEST(NMath, EigenDecompositionRefusesNonFiniteInput) {
  CMatrix<float> a = randomSymmetric(3, 1);
  CVector<float> lambda;
  CMatrix<float> V;
  // Both mirrored elements are set so that the matrix stays symmetric and the bad value is its
  // only flaw.
  at(a, 1, 2) = at(a, 2, 1) = NAN;
  EXPECT_THROW(NMath::PATransformation(a, lambda, V, false), EInvalidArgument);
  at(a, 1, 2) = at(a, 2, 1) = INFINITY;
  EXPECT_THROW(NMath::PATransformation(a, lambda, V, false), EInvalidArgument);
  // Finite elements whose rotations overflow end with an error instead of sweeping on or returning inf.
  for (int n : {2, 3}) {
    // 3e38 is finite and passes an input check, but the largest eigenvalue is n * 3e38, at least
    // 6e38, above the float limit of about 3.4e38.
    CMatrix<float> huge(n, n, 3e38f);
    EXPECT_THROW(NMath::PATransformation(huge, lambda, V, false), ENumericalFailure) << n;
  }
  EXPECT_THROW(NMath::PATransformation(CMatrix<float>(3, 2, 1.0f), lambda, V, false), ENonquadraticMatrix);
}

TEST(NMath, RegularisedInverse) {
  CMatrix<float> spd = randomSPD(5, 8);  // eigenvalues >= 5
  CMatrix<float> inverse = spd;
  // The eigenvalues all lie above the limit of 1, so the result must be the plain inverse.
  NMath::invRegularized(inverse, 1);
  expectIdentity(inverse * spd, 1e-5);

  CMatrix<float> clipped = matrix<float>(2, 2, {4, 0, 0, 0.5f});
  // Eigenvalues below the limit are raised to it before inverting: 4 gives 0.25, while 0.5 counts
  // as 1 and gives 1 instead of 2.
  NMath::invRegularized(clipped, 1);
  expectMatrixNear(clipped, matrix<float>(2, 2, {0.25f, 0, 0, 1}), 1e-7f);
  EXPECT_THROW(NMath::invRegularized(clipped, 0), EInvalidArgument);
  CMatrix<float> wide(3, 2, 1.0f);
  EXPECT_THROW(NMath::invRegularized(wide, 1), ENonquadraticMatrix);
}

TEST(NMath, SvdReconstructsRectangularMatrices) {
  const std::pair<int, int> shapes[] = {{4, 7}, {5, 5}, {1, 3}, {3, 1}, {6, 4}};  // columns, rows
  for (const auto& shape : shapes) {
    const int n = shape.first, m = shape.second;
    const CMatrix<float> a = randomMatrix(n, m, 100 + 10 * n + m);
    // svd replaces its first argument with the left factor, which keeps the shape of the input.
    CMatrix<float> U = a, S, V;
    NMath::svd(U, S, V, true, 30);
    ASSERT_EQ(U.xSize, n);
    ASSERT_EQ(U.ySize, m);
    ASSERT_EQ(S.xSize, n);
    ASSERT_EQ(V.xSize, n);
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(at(S, i, i), 0.0f);
      if (i > 0) {
        EXPECT_GE(at(S, i - 1, i - 1), at(S, i, i));
      }
      for (int j = 0; j < n; ++j)
        if (i != j) {
          EXPECT_EQ(at(S, i, j), 0.0f);
        }
    }
    expectIdentity(transposed(V) * V, 1e-5);
    // With fewer rows than columns, the n columns of U have only m elements each and cannot all be
    // orthonormal.
    if (m >= n) expectIdentity(transposed(U) * U, 1e-5);
    CMatrix<float> rebuilt = U;
    NMath::svdBack(rebuilt, S, V);
    expectMatrixNear(rebuilt, a, 2e-6f * 8);
  }
  // Known singular values: diag(3, -5) has 5 and 3.
  CMatrix<float> d = matrix<float>(2, 2, {3, 0, 0, -5}), S, V;
  // Singular values are not negative, so the sign of -5 has to move into U or V, and the 5 is
  // sorted ahead of the 3.
  NMath::svd(d, S, V, true, 30);
  EXPECT_FLOAT_EQ(at(S, 0, 0), 5);
  EXPECT_FLOAT_EQ(at(S, 1, 1), 3);
}

TEST(NMath, SvdReportsMissingConvergenceAndRefusesBadLimits) {
  CMatrix<float> U = randomMatrix(4, 4, 9), S, V;
  testing::internal::CaptureStderr();
  // Running out of iterations is only reported on standard error and does not throw, unlike a
  // limit of 0 or a NaN element.
  NMath::svd(U, S, V, false, 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("svd: No convergence in 1 iterations\n"), std::string::npos);
  CMatrix<float> a = randomMatrix(3, 3, 2);
  EXPECT_THROW(NMath::svd(a, S, V, false, 0), EInvalidArgument);
  at(a, 1, 1) = NAN;
  EXPECT_THROW(NMath::svd(a, S, V, false, 30), EInvalidArgument);
}

TEST(NMath, EulerAnglesComposeRotations) {
  CMatrix<float> M;
  const float c = 0.7f;
  NMath::eulerAngles(0, 0, c, M);
  expectMatrixNear(
      M, matrix<float>(4, 4, {std::cos(c), -std::sin(c), 0, 0, std::sin(c), std::cos(c), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
      1e-7f);
  NMath::eulerAngles(c, 0, 0, M);
  EXPECT_FLOAT_EQ(at(M, 1, 2), -std::sin(c));
  EXPECT_FLOAT_EQ(at(M, 2, 1), std::sin(c));
  // About the y axis the positive sine stands above the diagonal, the opposite of the x and z
  // rotations.
  NMath::eulerAngles(0, c, 0, M);
  EXPECT_FLOAT_EQ(at(M, 0, 2), std::sin(c));
  EXPECT_FLOAT_EQ(at(M, 2, 0), -std::sin(c));
  // Rz(c) Ry(b) Rx(a): the x axis turns first.
  CMatrix<float> rx, ry, rz, all;
  NMath::eulerAngles(0.3f, 0, 0, rx);
  NMath::eulerAngles(0, -0.4f, 0, ry);
  NMath::eulerAngles(0, 0, 1.1f, rz);
  // Three different non-zero angles are needed here, because the single-axis checks above cannot
  // tell one order of multiplication from another.
  NMath::eulerAngles(0.3f, -0.4f, 1.1f, all);
  expectMatrixNear(all, rz * ry * rx, 1e-6f);
}

namespace {

// A screw motion built geometrically: rotation by theta about the axis through q with unit direction omega, then a
// shift of pitch * theta along the axis. Its twist is theta (q x omega + pitch omega, omega).
struct Screw {
  // omega must have unit length, since the code never normalises it. pitch is the shift per
  // radian: 0.3 at theta 3.1 moves by 0.93.
  double omega[3], q[3], pitch, theta;

  CMatrix<float> motion() const {
    // An orthonormal frame (e1, e2, omega); R = F Rz(theta) F^T.
    const double* w = omega;
    double e1[3] = {w[1], -w[0], 0.0};
    // The first choice of e1 shrinks to zero as the axis nears vertical, so another perpendicular
    // vector takes over. An axis with z = 0.80 keeps the first; one with z = 0.98 gets the second.
    if (std::fabs(w[2]) > 0.9) e1[0] = 0.0, e1[1] = w[2], e1[2] = -w[1];
    const double n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    for (double& e : e1) e /= n1;
    // e2 = omega x e1, which makes the frame right-handed and a positive theta turn e1 towards e2.
    const double e2[3] = {w[1] * e1[2] - w[2] * e1[1], w[2] * e1[0] - w[0] * e1[2], w[0] * e1[1] - w[1] * e1[0]};
    const double c = std::cos(theta), s = std::sin(theta);
    double R[3][3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k)
        R[r][k] = c * (e1[r] * e1[k] + e2[r] * e2[k]) + s * (e2[r] * e1[k] - e1[r] * e2[k]) + w[r] * w[k];
    CMatrix<float> M(4, 4, 0.0f);
    for (int r = 0; r < 3; ++r) {
      // The translation is q + pitch * theta * omega - R q, so that the point q on the axis moves
      // only along the axis.
      double t = q[r] + pitch * theta * w[r];
      for (int k = 0; k < 3; ++k) {
        at(M, r, k) = float(R[r][k]);
        t -= R[r][k] * q[k];
      }
      at(M, r, 3) = float(t);
    }
    at(M, 3, 3) = 1;
    return M;
  }

  void twist(double out[6]) const {
    const double* w = omega;
    // q x omega is the same for every point q on the axis, so the choice of q does not affect the
    // twist.
    const double qxw[3] = {q[1] * w[2] - q[2] * w[1], q[2] * w[0] - q[0] * w[2], q[0] * w[1] - q[1] * w[0]};
    for (int i = 0; i < 3; ++i) {
      out[i] = theta * (qxw[i] + pitch * w[i]);
      out[i + 3] = theta * w[i];
    }
  }
};

}  // namespace

TEST(NMath, TwistOfRigidMotions) {
  CMatrix<float> translation(4, 4, 0.0f);
  for (int i = 0; i < 4; ++i) at(translation, i, i) = 1;
  at(translation, 0, 3) = 2;
  at(translation, 1, 3) = 3;
  at(translation, 2, 3) = 4;
  CVector<float> twist;
  NMath::RBM2Twist(twist, translation);
  ASSERT_EQ(twist.size, 6);
  // Without rotation the twist is the translation itself followed by three zeros, and the
  // comparison is exact.
  const float expected[6] = {2, 3, 4, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(twist(i), expected[i]);

  // Screws about a tilted and an almost vertical axis, by small, medium and near half turns (the last two read
  // the axis from the symmetric part of the rotation).
  const double n = std::sqrt(14.0), m = std::sqrt(1.0 + 0.01 + 0.04);
  const double axes[2][3] = {{1 / n, -2 / n, 3 / n}, {0.1 / m, -0.2 / m, 1 / m}};
  // The angles stay below pi. Beyond it the same matrix also belongs to a smaller turn about the
  // opposite axis, and the expected twist would no longer be the natural answer.
  for (const auto& axis : axes)
    for (double theta : {0.05, 1.2, 2.9, 3.1}) {
      SCOPED_TRACE(::testing::Message() << "theta " << theta << ", axis z " << axis[2]);
      const Screw screw{{axis[0], axis[1], axis[2]}, {0.5, -1.0, 2.0}, 0.3, theta};
      NMath::RBM2Twist(twist, screw.motion());
      double want[6];
      screw.twist(want);
      // The tolerance is absolute for small components and grows in proportion for large ones.
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(twist(i), want[i], 2e-5 * (1 + std::fabs(want[i]))) << i;
    }
  EXPECT_THROW(NMath::RBM2Twist(twist, CMatrix<float>(3, 3, 0.0f)), EInvalidArgument);
}

TEST(NMath, GaussJordanInverse) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-1, 1);
  CMatrix<double> a(5, 5);
  for (size_t i = 0; i < a.count(); ++i) a.data[i] = u(rng);
  at(a, 0, 0) = 0;  // forces a row exchange at the first pivot
  CMatrix<double> inverse = a;
  inverse.inv();
  expectIdentity(inverse * a, 1e-12);
  expectIdentity(a * inverse, 1e-12);

  // The second row is twice the first, so elimination runs out of pivots.
  CMatrix<double> singular = matrix<double>(3, 3, {1, 2, 3, 2, 4, 6, 0, 1, 1});
  EXPECT_THROW(singular.inv(), ENumericalFailure);
  CMatrix<double> wide(3, 2, 1.0);
  EXPECT_THROW(wide.inv(), ENonquadraticMatrix);
}

TEST(NMath, MatrixOperators) {
  const CMatrix<double> a = matrix<double>(3, 2, {1, 2, 3, 4, 5, 6});
  const CMatrix<double> b = matrix<double>(2, 3, {1, 0, 0, 1, 1, 1});
  const CMatrix<double> ab = a * b;
  ASSERT_EQ(ab.xSize, 2);
  ASSERT_EQ(ab.ySize, 2);
  // The first row gives 1 * 1 + 3 * 1 = 4 and 2 * 1 + 3 * 1 = 5.
  EXPECT_EQ(std::vector<double>(ab.data, ab.data + 4), (std::vector<double>{4, 5, 10, 11}));
  const CMatrix<double> sum = a + a;
  EXPECT_EQ(at(sum, 1, 2), 12);
  CVector<double> x(3, 1.0);
  const CVector<double> ax = a * x;
  ASSERT_EQ(ax.size, 2);
  EXPECT_EQ(ax(0), 6);
  EXPECT_EQ(ax(1), 15);
  CMatrix<double> c = a;
  // The product has another shape than c, so c must change from 3x2 to 2x2.
  c *= b;
  EXPECT_EQ(std::vector<double>(c.data, c.data + 4), std::vector<double>(ab.data, ab.data + 4));
  CMatrix<float> f = matrix<float>(2, 2, {1, 2, 3, 4});
  // Both operands are the same object, so the product must not be written over elements still to
  // be read: with 7 already stored, the next element would be 7 * 2 + 2 * 4 = 22 instead of 10.
  f *= f;
  EXPECT_EQ(std::vector<float>(f.data, f.data + 4), (std::vector<float>{7, 10, 15, 22}));

  EXPECT_EQ(stderrOfFailure<EIncompatibleMatrices>([&] { a* a; }),
            "Exception EIncompatibleMatrices: M1 = 3x2  M2 = 3x2\n");
  // The message describes a vector as a matrix of one column, here with four rows.
  EXPECT_EQ(stderrOfFailure<EIncompatibleMatrices>([&] { a* CVector<double>(4, 1.0); }),
            "Exception EIncompatibleMatrices: M1 = 3x2  M2 = 1x4\n");
  // a and b both have six elements, so comparing the counts would not be enough to refuse this
  // sum.
  EXPECT_THROW(a + b, EIncompatibleMatrices);
  CMatrix<float> g(3, 2, 1.0f);
  EXPECT_THROW(g *= g, EIncompatibleMatrices);
}
