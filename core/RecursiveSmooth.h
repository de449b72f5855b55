// Recursive Gaussian smoothing: a second-order filter run forwards and backwards along each line, so its cost
// does not depend on sigma. Smoothing in two dimensions is recursiveSmoothX followed by recursiveSmoothY.
// Lines shorter than two samples are left unchanged; sigma must be positive (EInvalidArgument otherwise).
#pragma once

#include "core/CMatrix.h"
#include "core/CTensor.h"

namespace NFilter {

// Filters every row (along x) of every plane, in place.
template <class T>
void recursiveSmoothX(CTensor<T>& tensor, float sigma);
// Filters every column (along y) of every plane, in place.
template <class T>
void recursiveSmoothY(CTensor<T>& tensor, float sigma);
template <class T>
void recursiveSmoothX(CMatrix<T>& matrix, float sigma);
template <class T>
void recursiveSmoothY(CMatrix<T>& matrix, float sigma);

template <>
void recursiveSmoothX<float>(CTensor<float>& tensor, float sigma);
template <>
void recursiveSmoothY<float>(CTensor<float>& tensor, float sigma);
template <>
void recursiveSmoothX<float>(CMatrix<float>& matrix, float sigma);
template <>
void recursiveSmoothY<float>(CMatrix<float>& matrix, float sigma);

}  // namespace NFilter
