// Launch of a kernel that reads the neighbours of its pixel, split so that the host loop over x vectorises
// without border tests: the columns 1 .. width-2 of the rows 1 .. height-2, where all four neighbours exist,
// the same columns of the first and the last row, and the first and the last column. The kernel template
// K<Border> maps its index i to the image column with stencilColumn<Border>(i, width); its member
// at<InnerRow>(i, y) with InnerRow true may skip the vertical tests, and operator() is at<false>.
#pragma once

#include "gpu/device/Launch.h"

template <bool Border>
TZ_HD inline int stencilColumn(int i, int width) {
  return Border ? (i == 0 ? 0 : width - 1) : i + 1;
}

// The host form of row y of a launch over the columns 1 .. n of a row, for kernels that do not read what they
// write: kernel(i, y) computes column i + 1. Starting from column 1, every vector of a plane whose pitch is a
// multiple of 16 floats would start one float into a 64-byte group, so that each of its loads and stores spanned
// two cache lines (a quarter of the system assembly's time). The columns run instead in blocks of 16 from column
// 16 on, after one block from column 1 and before one that ends at column n; those two overlap their neighbours,
// whose elements are then computed twice and written twice with the same bits.
constexpr int kColumnBlock = 16;

// kernel(i0 + j, y) for the kColumnBlock columns j of one block.
template <class K>
inline void columnBlock(const K kernel, int i0, int y) {
#pragma omp simd
  for (int j = 0; j < kColumnBlock; ++j) kernel(i0 + j, y);
}

template <class K>
inline void innerColumns(const K kernel, int y, int n) {
  if (n < 2 * kColumnBlock) {
#pragma omp simd
    for (int i = 0; i < n; ++i) kernel(i, y);
    return;
  }
  columnBlock(kernel, 0, y);
  const int blocksEnd = (n + 1) / kColumnBlock * kColumnBlock - 1;  // i of the first column past the whole blocks
#pragma omp simd
  for (int i = kColumnBlock - 1; i < blocksEnd; ++i) kernel(i, y);
  columnBlock(kernel, n - kColumnBlock, y);
}

// The whole stencil as one launch over the pixels of the plane: the inner pixels by Inside = K<false> (at<true> on
// the inner rows), the first and the last column by Border = K<true>. On the host each row runs its inner columns
// as above and its two border pixels, so that the borders are split across the threads with their rows.
template <class Inside, class Border>
struct StencilRows {
  Inside inside;
  Border border;
  int width, height;

  TZ_HD void operator()(int x, int y) const {
    if (x == 0 || x == width - 1)
      border(x == 0 ? 0 : 1, y);
    else if (y > 0 && y < height - 1)
      inside.template at<true>(x - 1, y);
    else
      inside(x - 1, y);
  }
  // kernel(i, y) of the inner columns of an inner row.
  struct InnerRow {
    Inside kernel;
    void operator()(int i, int y) const { kernel.template at<true>(i, y); }
  };
  void row(int y, int) const {
    if (width > 2) {
      if (y > 0 && y < height - 1)
        innerColumns(InnerRow{inside}, y, width - 2);
      else
        for (int i = 0; i < width - 2; ++i) inside(i, y);
    }
    border(0, y);
    if (width > 1) border(1, y);
  }
};

template <template <bool> class K, class... Fields>
void launchStencil(int width, int height, const Fields&... fields) {
  device::launchRows(width, height,
                     StencilRows<K<false>, K<true>>{K<false>{fields...}, K<true>{fields...}, width, height});
}
