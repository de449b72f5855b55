// One-dimensional owned buffer: the base of the filter masks and the vectors of the dense linear algebra.
#pragma once

#include <algorithm>
#include <cstddef>

template <class T>
class CVector {
public:
  int size = 0;
  T* data = nullptr;

  CVector() = default;
  explicit CVector(int aSize) : size(aSize), data(aSize > 0 ? new T[aSize] : nullptr) {}
  CVector(int aSize, T value) : CVector(aSize) { fill(value); }
  CVector(const CVector& other) : CVector(other.size) { std::copy(other.data, other.data + count(), data); }
  virtual ~CVector() { delete[] data; }

  CVector& operator=(const CVector& other) {
    if (this == &other) return *this;
    delete[] data;
    data = nullptr;
    size = 0;
    if (other.data == nullptr) return *this;
    size = other.size;
    data = new T[size];
    std::copy(other.data, other.data + count(), data);
    return *this;
  }

  // Replaces the buffer with one of aSize unset elements.
  void setSize(int aSize) {
    delete[] data;
    size = aSize;
    data = aSize > 0 ? new T[aSize] : nullptr;
  }

  std::size_t count() const { return size > 0 ? static_cast<std::size_t>(size) : 0; }
  void fill(T value) { std::fill(data, data + count(), value); }

  T& operator()(int i) { return data[i]; }
  const T& operator()(int i) const { return data[i]; }
};
