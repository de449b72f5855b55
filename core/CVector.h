// One-dimensional owned buffer: the base of the filter masks and the vectors of the dense linear algebra.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/ContainerSize.h"

template <class T>
class CVector {
public:
  int size = 0;
  T* data = nullptr;

  CVector() = default;
  explicit CVector(int aSize) { setSize(aSize); }
  CVector(int aSize, T value) : CVector(aSize) { fill(value); }
  CVector(const CVector& other) : CVector(other.size) { std::copy(other.data, other.data + count(), data); }
  virtual ~CVector() { delete[] data; }

  // The new buffer is filled before the old one is released, so a failed allocation leaves the target as it was.
  CVector& operator=(const CVector& other) {
    if (this == &other) return *this;
    T* copy = nullptr;
    if (other.data) {
      copy = containers::allocate<T>(other.count());
      std::copy(other.data, other.data + other.count(), copy);
    }
    delete[] data;
    data = copy;
    size = copy ? other.size : 0;
    return *this;
  }

  // Replaces the buffer with one of aSize unset elements. A negative size is refused, and a failed allocation
  // leaves the vector as it was.
  void setSize(int aSize) {
    T* fresh = containers::allocate<T>(containers::checkedCount<T>("CVector", {aSize}));
    delete[] data;
    data = fresh;
    size = aSize;
  }

  std::size_t count() const { return size > 0 ? static_cast<std::size_t>(size) : 0; }
  void fill(T value) { std::fill(data, data + count(), value); }

  T& operator()(int i) { return data[i]; }
  const T& operator()(int i) const { return data[i]; }
};
