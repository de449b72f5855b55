// Launch of a kernel that reads the neighbours of its pixel, split so that the host loop over x vectorises
// without border tests: the columns 1 .. width-2 of the rows 1 .. height-2, where all four neighbours exist,
// then the same columns of the first and the last row, then the first and the last column. The kernel
// template K<Border> maps its launch index i to the image column with stencilColumn<Border>(i, width);
// its member at<InnerRow>(i, y) with InnerRow true may skip the vertical tests, and operator() is at<false>.
#pragma once

#include "gpu/device/Launch.h"

template <bool Border>
TZ_HD inline int stencilColumn(int i, int width) {
  return Border ? (i == 0 ? 0 : width - 1) : i + 1;
}

// Rows 1 .. height-2 of a kernel, launched from row 0.
template <class K>
struct InnerRows {
  K kernel;
  TZ_HD void operator()(int i, int y) const { kernel.template at<true>(i, y + 1); }
};

// The first and the last row of a kernel, launched as rows 0 and 1.
template <class K>
struct OuterRows {
  K kernel;
  int last;
  TZ_HD void operator()(int i, int y) const { kernel(i, y == 0 ? 0 : last); }
};

template <template <bool> class K, class... Fields>
void launchStencil(int width, int height, const Fields&... fields) {
  if (width > 2) {
    const K<false> inside{fields...};
    if (height > 2) {
      device::launch2D(width - 2, height - 2, InnerRows<K<false>>{inside});
      device::launch2D(width - 2, 2, OuterRows<K<false>>{inside, height - 1});
    } else {
      device::launch2D(width - 2, height, inside);
    }
  }
  device::launch2D(width < 2 ? width : 2, height, K<true>{fields...});
}
