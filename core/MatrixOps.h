// Matrix products and sums of CMatrix (row r, column c at data[r * xSize + c]) and the matrix-vector
// product; mismatched sizes raise EIncompatibleMatrices. CMatrix<double>::inv() is defined beside them.
#pragma once

#include "core/CMatrix.h"
#include "core/CVector.h"

// A B: A's column count must equal B's row count; the result has B's columns and A's rows.
CMatrix<float> operator*(const CMatrix<float>& a, const CMatrix<float>& b);
CMatrix<double> operator*(const CMatrix<double>& a, const CMatrix<double>& b);
// a = a b.
CMatrix<float>& operator*=(CMatrix<float>& a, const CMatrix<float>& b);
CMatrix<double>& operator*=(CMatrix<double>& a, const CMatrix<double>& b);
// Element-wise sum of matrices of equal sizes.
CMatrix<double> operator+(const CMatrix<double>& a, const CMatrix<double>& b);
// A v: A's column count must equal v's size; the result has A's row count.
CVector<double> operator*(const CMatrix<double>& a, const CVector<double>& v);
