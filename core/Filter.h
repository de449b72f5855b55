// Finite one-dimensional masks (Gaussian and first-derivative) and the separable host filters of the host
// reference path: mask correlation along one axis with mirrored borders, and running box means.
#pragma once

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "core/CVector.h"

// A mask of `size` taps; tap k is applied to the sample at relative position k - offset.
template <class T>
class CFilter : public CVector<T> {
public:
  int offset = 0;

  CFilter() = default;
  CFilter(int aSize, int aOffset) : CVector<T>(aSize), offset(aOffset) {}
};

// Normalised Gaussian of standard deviation sigma reaching ceil(sigma * precision) samples to each side.
template <class T>
class CSmooth : public CFilter<T> {
public:
  CSmooth(float sigma, float precision);
};

// First-derivative mask of 2 to 10 taps. Odd sizes are central differences at the sample; even sizes are
// differences at the half-sample position between the sample and its right (or lower) neighbour.
template <class T>
class CDerivative : public CFilter<T> {
public:
  explicit CDerivative(int size);
};

template <>
CSmooth<float>::CSmooth(float sigma, float precision);
template <>
CDerivative<float>::CDerivative(int size);

namespace NFilter {

// Correlation with `mask` along one axis; the position of the mask argument selects the axis (x, y or z) and
// the int arguments only mark the other axes (callers pass 1). Borders are mirrored with the edge sample
// repeated. The output must have the input's sizes and be a different container.
template <class T>
void filter(const CTensor<T>& in, CTensor<T>& out, const CFilter<T>& mask, int, int);
template <class T>
void filter(const CTensor<T>& in, CTensor<T>& out, int, const CFilter<T>& mask, int);
template <class T>
void filter(const CTensor<T>& in, CTensor<T>& out, int, int, const CFilter<T>& mask);
template <class T>
void filter(const CMatrix<T>& in, CMatrix<T>& out, const CFilter<T>& mask, int);
template <class T>
void filter(const CMatrix<T>& in, CMatrix<T>& out, int, const CFilter<T>& mask);

// Mean over a window of `width` samples (width + 1 when even) centred on each sample, along rows (X) or
// columns (Y); near the ends the window shrinks to the samples inside the line.
template <class T>
void boxFilterX(const CTensor<T>& in, CTensor<T>& out, int width);
template <class T>
void boxFilterY(const CTensor<T>& in, CTensor<T>& out, int width);

}  // namespace NFilter
