// Host backend launches: rows are split across OpenMP threads, the loop over x is left to the vectoriser.
// Launches smaller than kSerialElements run on the calling thread, avoiding fork/join cost on coarse levels.
#pragma once

namespace device {
namespace host {

constexpr long kSerialElements = 1L << 14;

template <class K>
void launch2D(int width, int height, const K& kernel) {
  if (width <= 0 || height <= 0) return;
#pragma omp parallel for schedule(static) if (static_cast<long>(width) * height >= kSerialElements)
  for (int y = 0; y < height; ++y)
    // Each element writes only its own output, so no iteration depends on another: let the loop vectorise
    // even where the compiler cannot prove the planes apart.
#pragma omp simd
    for (int x = 0; x < width; ++x) kernel(x, y);
}

// Kernels with a host form for whole rows: kernel.row(y, width) computes elements 0 .. width-1 of row y.
template <class K>
void launchRows(int width, int height, const K& kernel) {
  if (width <= 0 || height <= 0) return;
#pragma omp parallel for schedule(static) if (static_cast<long>(width) * height >= kSerialElements)
  for (int y = 0; y < height; ++y) kernel.row(y, width);
}

template <class K>
void launch1D(int n, const K& kernel) {
  if (n <= 0) return;
#pragma omp parallel for schedule(static) if (n >= kSerialElements)
  for (int i = 0; i < n; ++i) kernel(i);
}

}  // namespace host
}  // namespace device
