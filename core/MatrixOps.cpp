/*
 * Returns matrix products, sums and a matrix-vector product as new containers, and inverts a
 * double matrix in its own storage. Sizes are compared before computing, and a mismatch throws.
 * The float and double products share one template, and the compound forms assign its finished
 * result to the left operand.
 */
#include "core/MatrixOps.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/Exceptions.h"

namespace {

template <class T>
CMatrix<T> product(const CMatrix<T>& a, const CMatrix<T>& b) {
  if (a.xSize != b.ySize) throw EIncompatibleMatrices(a.xSize, a.ySize, b.xSize, b.ySize);
  CMatrix<T> result(b.xSize, a.ySize, T(0));
  // Row by row, so every element sums a(r, k) b(k, c) over ascending k while the inner loop runs along rows.
  for (int r = 0; r < a.ySize; ++r) {
    T* out = result.data + static_cast<std::size_t>(r) * result.xSize;
    for (int k = 0; k < a.xSize; ++k) {
      // The call operator takes the column first, so this is row r, column k of a.
      const T f = a(k, r);
      const T* row = b.data + static_cast<std::size_t>(k) * b.xSize;
      for (int c = 0; c < b.xSize; ++c) out[c] += f * row[c];
    }
  }
  return result;
}

}  // namespace

CMatrix<float> operator*(const CMatrix<float>& a, const CMatrix<float>& b) { return product(a, b); }
CMatrix<double> operator*(const CMatrix<double>& a, const CMatrix<double>& b) { return product(a, b); }

// product() finishes in a separate matrix before the assignment, so a and b may be the same
// object; a ends up with b's column count.
CMatrix<float>& operator*=(CMatrix<float>& a, const CMatrix<float>& b) { return a = product(a, b); }
CMatrix<double>& operator*=(CMatrix<double>& a, const CMatrix<double>& b) { return a = product(a, b); }

CMatrix<double> operator+(const CMatrix<double>& a, const CMatrix<double>& b) {
  if (a.xSize != b.xSize || a.ySize != b.ySize) throw EIncompatibleMatrices(a.xSize, a.ySize, b.xSize, b.ySize);
  CMatrix<double> result(a.xSize, a.ySize);
  for (std::size_t i = 0; i < a.count(); ++i) result.data[i] = a.data[i] + b.data[i];
  return result;
}

CVector<double> operator*(const CMatrix<double>& a, const CVector<double>& v) {
  if (a.xSize != v.size) throw EIncompatibleMatrices(a.xSize, a.ySize, 1, v.size);
  CVector<double> result(a.ySize, 0.0);
  for (int r = 0; r < a.ySize; ++r)
    for (int c = 0; c < a.xSize; ++c) result(r) += a(c, r) * v(c);
  return result;
}

template <>
void CMatrix<double>::inv() {
  if (xSize != ySize) throw ENonquadraticMatrix(xSize, ySize);
  const int n = xSize;
  auto at = [this](int r, int c) -> double& { return data[static_cast<std::size_t>(r) * xSize + c]; };
  std::vector<int> pivotRow(n);
  for (int k = 0; k < n; ++k) {
    int p = k;
    for (int r = k + 1; r < n; ++r)
      if (std::fabs(at(r, k)) > std::fabs(at(p, k))) p = r;
    // A zero (or NaN) pivot column: the matrix has no inverse, and the partly eliminated matrix is no result.
    if (!(std::fabs(at(p, k)) > 0.0))
      throw ENumericalFailure("CMatrix<double>::inv(): matrix is singular (no pivot in column " + std::to_string(k) +
                              ")");
    // For the rows (0, 2), (4, 0), step 0 exchanges the rows, elimination gives (0.25, 0), (0,
    // 0.5), and exchanging the columns at the end gives the inverse (0, 0.25), (0.5, 0).
    pivotRow[k] = p;
    if (p != k)
      for (int c = 0; c < n; ++c) std::swap(at(k, c), at(p, c));
    const double inverse = 1.0 / at(k, k);
    // The eliminated column's slot is reused for the inverse: 1 set before the scaling becomes 1 /
    // pivot, and 0 set in the other rows below becomes -f / pivot.
    at(k, k) = 1.0;
    for (int c = 0; c < n; ++c) at(k, c) *= inverse;
    for (int r = 0; r < n; ++r) {
      if (r == k) continue;
      const double f = at(r, k);
      at(r, k) = 0.0;
      for (int c = 0; c < n; ++c) at(r, c) -= at(k, c) * f;
    }
  }
  // The row exchanges of the input become column exchanges of the inverse, undone in reverse order.
  for (int k = n - 1; k >= 0; --k)
    if (pivotRow[k] != k)
      for (int r = 0; r < n; ++r) std::swap(at(r, k), at(r, pivotRow[k]));
}
