// Two-dimensional owned buffer; element (x, y) at y * xSize + x.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/ContainerSize.h"

template <class T>
class CMatrix {
public:
  int xSize = 0;
  int ySize = 0;
  T* data = nullptr;

  CMatrix() = default;
  CMatrix(int aXSize, int aYSize) { setSize(aXSize, aYSize); }
  CMatrix(int aXSize, int aYSize, T value) : CMatrix(aXSize, aYSize) { fill(value); }
  CMatrix(const CMatrix& other) : CMatrix(other.xSize, other.ySize) {
    std::copy(other.data, other.data + count(), data);
  }
  virtual ~CMatrix() { delete[] data; }

  // The new buffer is filled before the old one is released, so a failed allocation leaves the target as it was.
  CMatrix& operator=(const CMatrix& other) {
    if (this == &other) return *this;
    T* copy = nullptr;
    if (other.data) {
      copy = containers::allocate<T>(other.count());
      std::copy(other.data, other.data + other.count(), copy);
    }
    delete[] data;
    data = copy;
    xSize = copy ? other.xSize : 0;
    ySize = copy ? other.ySize : 0;
    return *this;
  }

  // Replaces the buffer with one of the given sizes; the elements are unset. Negative sizes are refused, and a
  // failed allocation leaves the matrix as it was.
  void setSize(int aXSize, int aYSize) {
    T* fresh = containers::allocate<T>(containers::checkedCount<T>("CMatrix", {aXSize, aYSize}));
    delete[] data;
    data = fresh;
    xSize = aXSize;
    ySize = aYSize;
  }

  std::size_t count() const {
    return xSize > 0 && ySize > 0 ? static_cast<std::size_t>(xSize) * static_cast<std::size_t>(ySize) : 0;
  }
  void fill(T value) { std::fill(data, data + count(), value); }

  T& operator()(int x, int y) { return data[static_cast<std::size_t>(y) * xSize + x]; }
  const T& operator()(int x, int y) const { return data[static_cast<std::size_t>(y) * xSize + x]; }

  // Inverse in place (Gauss-Jordan with partial pivoting); defined for double in core/MatrixOps.cpp. A singular
  // matrix is refused.
  void inv();

  // Resampling in place to newX by newY (core/Resample.cpp): area-averaging reduction, confidence-weighted
  // reduction by splatting (pixels of weight <= 0 are ignored; the weights must cover the matrix), and bilinear
  // resampling. Target sizes must be positive and, for a reduction, no larger than the current ones.
  void downsample(int newX, int newY);
  void downsample(int newX, int newY, const CMatrix<T>& weights);
  void upsampleBilinear(int newX, int newY);
};

template <>
void CMatrix<double>::inv();
template <>
void CMatrix<float>::downsample(int newX, int newY);
template <>
void CMatrix<float>::downsample(int newX, int newY, const CMatrix<float>& weights);
template <>
void CMatrix<float>::upsampleBilinear(int newX, int newY);
