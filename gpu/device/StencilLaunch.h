// Launch of a kernel that reads the horizontal neighbours of its pixel, split by columns: the columns
// 1 .. width-2, where both neighbours exist, run as one launch without border tests (so the host loop over x
// vectorises), the first and the last column as a second, small launch. The kernel template K<Border> maps
// its launch index i to the image column with stencilColumn<Border>(i, width).
#pragma once

#include "gpu/device/Launch.h"

template <bool Border>
TZ_HD inline int stencilColumn(int i, int width) {
  return Border ? (i == 0 ? 0 : width - 1) : i + 1;
}

template <template <bool> class K, class... Fields>
void launchStencil(int width, int height, const Fields&... fields) {
  if (width > 2) device::launch2D(width - 2, height, K<false>{fields...});
  device::launch2D(width < 2 ? width : 2, height, K<true>{fields...});
}
