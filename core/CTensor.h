// Three-dimensional owned buffer for images and flow fields; element (x, y, z) at (z * ySize + y) * xSize + x.
// Planes are contiguous blocks of xSize * ySize elements with no padding, so device transfers and file
// input and output copy whole planes straight out of `data`.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/CMatrix.h"
#include "core/ContainerSize.h"

template <class T>
class CTensor {
public:
  int xSize = 0;
  int ySize = 0;
  int zSize = 0;
  T* data = nullptr;

  CTensor() = default;
  CTensor(int aXSize, int aYSize, int aZSize) { setSize(aXSize, aYSize, aZSize); }
  CTensor(int aXSize, int aYSize, int aZSize, T value) : CTensor(aXSize, aYSize, aZSize) { fill(value); }
  CTensor(const CTensor& other) : CTensor(other.xSize, other.ySize, other.zSize) {
    std::copy(other.data, other.data + count(), data);
  }
  virtual ~CTensor() { delete[] data; }

  // The new buffer is filled before the old one is released, so a failed allocation leaves the target as it was.
  CTensor& operator=(const CTensor& other) {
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
    zSize = copy ? other.zSize : 0;
    return *this;
  }

  // Replaces the buffer with one of the given sizes; the elements are unset. Negative sizes are refused, and a
  // failed allocation leaves the tensor as it was.
  void setSize(int aXSize, int aYSize, int aZSize) {
    T* fresh = containers::allocate<T>(containers::checkedCount<T>("CTensor", {aXSize, aYSize, aZSize}));
    delete[] data;
    data = fresh;
    xSize = aXSize;
    ySize = aYSize;
    zSize = aZSize;
  }

  // Exchanges sizes and buffers with `other` (a result built aside takes the place of this tensor's contents).
  void swap(CTensor& other) noexcept {
    std::swap(xSize, other.xSize);
    std::swap(ySize, other.ySize);
    std::swap(zSize, other.zSize);
    std::swap(data, other.data);
  }

  std::size_t planeSize() const {
    return xSize > 0 && ySize > 0 ? static_cast<std::size_t>(xSize) * static_cast<std::size_t>(ySize) : 0;
  }
  std::size_t count() const { return zSize > 0 ? planeSize() * static_cast<std::size_t>(zSize) : 0; }
  void fill(T value) { std::fill(data, data + count(), value); }

  T& operator()(int x, int y, int z) { return data[(static_cast<std::size_t>(z) * ySize + y) * xSize + x]; }
  const T& operator()(int x, int y, int z) const { return data[(static_cast<std::size_t>(z) * ySize + y) * xSize + x]; }

  // Replaces this tensor with the binary PPM frame of the named file (three planes R, G, B, raw bytes).
  void readFromPPM(const char* filename);

  // Copies plane z into `result`, which must have this tensor's xSize and ySize (core/Resample.cpp).
  void getMatrix(CMatrix<T>& result, int z) const;
  // The CMatrix resampling operations applied to every plane; the weighted reduction takes plane z of
  // `weights` for plane z.
  void downsample(int newX, int newY);
  void downsample(int newX, int newY, const CTensor<T>& weights);
  void upsampleBilinear(int newX, int newY);
};

template <>
void CTensor<float>::readFromPPM(const char* filename);
template <>
void CTensor<float>::getMatrix(CMatrix<float>& result, int z) const;
template <>
void CTensor<float>::downsample(int newX, int newY);
template <>
void CTensor<float>::downsample(int newX, int newY, const CTensor<float>& weights);
template <>
void CTensor<float>::upsampleBilinear(int newX, int newY);
