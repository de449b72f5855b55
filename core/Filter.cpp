#include "core/Filter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/NMath.h"

namespace {

// Longest reach of a Gaussian mask to each side; larger requests are refused instead of allocating gigabytes.
constexpr int kMaxSmoothRadius = 1 << 22;

// Index of the sample that position j of a line of n samples reads. Outside the line the index is mirrored
// about the nearer end with the edge sample repeated (-1 -> 0, -2 -> 1, n -> n - 1, n + 1 -> n - 2). A mask
// that reaches further than the line is long is mirrored again, and again, until the index lies inside the
// line. Repeated mirroring is periodic with period 2n, which gives the closed form below; on a 1-sample line
// every index reads sample 0.
int mirror(long long j, int n) {
  const long long period = 2LL * n;
  long long r = j % period;
  if (r < 0) r += period;
  return static_cast<int>(r < n ? r : period - 1 - r);
}

// The lines of a container along one axis: `outer` blocks of n lines side by side, element (o, p, i) at
// (o * n + p) * inner + i, the axis running along p.
struct Lines {
  std::size_t outer;
  int n;
  std::size_t inner;
};

template <class T>
void correlateLines(const T* in, T* out, Lines lines, const CFilter<T>& mask) {
  const std::size_t n = static_cast<std::size_t>(lines.n), taps = static_cast<std::size_t>(mask.size);
  // src[p + k]: the sample that tap k reads for output position p.
  std::vector<int> src(n + taps - 1);
  for (std::size_t j = 0; j < src.size(); ++j) src[j] = mirror(static_cast<long long>(j) - mask.offset, lines.n);

  if (lines.inner == 1) {
    // Along contiguous lines: gather the mirrored line once, then accumulate tap by tap over all positions.
    std::vector<T> padded(src.size());
    for (std::size_t o = 0; o < lines.outer; ++o) {
      const T* line = in + o * n;
      T* result = out + o * n;
      for (std::size_t j = 0; j < src.size(); ++j) padded[j] = line[src[j]];
      std::fill(result, result + n, T(0));
      for (std::size_t k = 0; k < taps; ++k) {
        const T tap = mask.data[k];
        const T* s = padded.data() + k;
        for (std::size_t p = 0; p < n; ++p) result[p] = tap * s[p] + result[p];
      }
    }
    return;
  }
  // Across rows or planes: every output row accumulates whole source rows, so all lines advance together.
  for (std::size_t o = 0; o < lines.outer; ++o) {
    for (std::size_t p = 0; p < n; ++p) {
      T* result = out + (o * n + p) * lines.inner;
      std::fill(result, result + lines.inner, T(0));
      for (std::size_t k = 0; k < taps; ++k) {
        const T tap = mask.data[k];
        const T* s = in + (o * n + static_cast<std::size_t>(src[p + k])) * lines.inner;
        for (std::size_t i = 0; i < lines.inner; ++i) result[i] = tap * s[i] + result[i];
      }
    }
  }
}

// Running box means along p.
template <bool Contiguous, class T>
void boxLines(const T* in, T* out, Lines lines, int width) {
  // A box of `width` samples, or width + 1 when even: either way half = width / 2 to each side.
  const int half = width / 2;
  const long long n = lines.n;
  const std::size_t inner = Contiguous ? 1 : lines.inner;
  const long long maxCount = std::min<long long>(2LL * half + 1, n);
  std::vector<T> reciprocal(static_cast<std::size_t>(maxCount) + 1);
  for (long long k = 1; k <= maxCount; ++k) reciprocal[k] = T(1) / T(k);

  // Contiguous lines keep their running sum in a local, which the compiler holds in a register.
  T scalarSum;
  std::vector<T> rowSum(Contiguous ? 0 : inner);
  T* sum = Contiguous ? &scalarSum : rowSum.data();
  for (std::size_t o = 0; o < lines.outer; ++o) {
    const T* line = in + o * static_cast<std::size_t>(n) * inner;
    T* result = out + o * static_cast<std::size_t>(n) * inner;
    const long long last = std::min<long long>(half, n - 1);
    std::copy(line, line + inner, sum);
    for (long long j = 1; j <= last; ++j)
      for (std::size_t i = 0; i < inner; ++i) sum[i] += line[j * inner + i];
    long long count = last + 1;
    for (long long x = 0; x < n; ++x) {
      const T w = reciprocal[count];
      for (std::size_t i = 0; i < inner; ++i) result[x * inner + i] = w * sum[i];
      if (x - half >= 0) {
        for (std::size_t i = 0; i < inner; ++i) sum[i] -= line[(x - half) * inner + i];
        --count;
      }
      if (x + half + 1 < n) {
        for (std::size_t i = 0; i < inner; ++i) sum[i] += line[(x + half + 1) * inner + i];
        ++count;
      }
    }
  }
}

template <class T>
bool sameSizes(const CTensor<T>& a, const CTensor<T>& b) {
  return a.xSize == b.xSize && a.ySize == b.ySize && a.zSize == b.zSize;
}
template <class T>
bool sameSizes(const CMatrix<T>& a, const CMatrix<T>& b) {
  return a.xSize == b.xSize && a.ySize == b.ySize;
}

template <class C>
void checkInOut(const C& in, const C& out, const char* operation) {
  if (&in == &out)
    throw EInvalidArgument(std::string(operation) + ": the input and the output must be different containers");
  if (!sameSizes(in, out))
    throw EFilterIncompatibleSize(static_cast<long long>(in.count()), static_cast<long long>(out.count()));
}

template <class C, class T>
void checkFilter(const C& in, const C& out, const CFilter<T>& mask) {
  checkInOut(in, out, "NFilter::filter()");
  if (mask.size < 1) throw EInvalidArgument("NFilter::filter(): the mask has no taps");
}

template <class T>
void checkBox(const CTensor<T>& in, const CTensor<T>& out, int width, const char* operation) {
  checkInOut(in, out, operation);
  if (width < 1)
    throw EInvalidArgument(std::string(operation) + ": box width " + std::to_string(width) + " is below 1");
}

}  // namespace

template <>
CSmooth<float>::CSmooth(float sigma, float precision) {
  // sigma * sigma must not underflow to 0: the exponent divides by it.
  if (!std::isfinite(sigma) || !(sigma > 0.0f) || !(sigma * sigma > 0.0f) || !std::isfinite(precision) ||
      !(precision >= 0.0f))
    throw EInvalidArgument("CSmooth: sigma must be positive and precision non-negative, both finite; got sigma " +
                           std::to_string(sigma) + ", precision " + std::to_string(precision));
  const float reach = ceilf(sigma * precision);
  if (!(reach <= float(kMaxSmoothRadius)))
    throw EInvalidArgument("CSmooth: a mask reaching " + std::to_string(reach) + " samples to each side is too large");
  const int radius = static_cast<int>(reach);
  this->setSize(2 * radius + 1);
  this->offset = radius;
  const double s2 = static_cast<double>(sigma * sigma);
  const double norm = std::sqrt(2.0 * static_cast<double>(NMath::Pi)) * static_cast<double>(sigma);
  for (int i = 0; i <= radius; ++i) {
    const float w = static_cast<float>(std::exp(static_cast<double>(i) * i / (s2 * -2.0)) / norm);
    this->data[radius + i] = w;
    this->data[radius - i] = w;
  }
  float sum = 0.0f;
  for (int k = 0; k < this->size; ++k) sum += std::fabs(this->data[k]);
  const float scale = 1.0f / sum;
  for (int k = 0; k < this->size; ++k) this->data[k] *= scale;
}

template <>
CDerivative<float>::CDerivative(int size) {
  static const double taps[9][10] = {
      {-1, 1},
      {-1.0 / 2, 0, 1.0 / 2},
      {1.0 / 24, -9.0 / 8, 9.0 / 8, -1.0 / 24},
      {1.0 / 12, -2.0 / 3, 0, 2.0 / 3, -1.0 / 12},
      {-3.0 / 640, 25.0 / 384, -75.0 / 64, 75.0 / 64, -25.0 / 384, 3.0 / 640},
      {-1.0 / 60, 3.0 / 20, -3.0 / 4, 0, 3.0 / 4, -3.0 / 20, 1.0 / 60},
      {5.0 / 7168, -49.0 / 5120, 245.0 / 3072, -1225.0 / 1024, 1225.0 / 1024, -245.0 / 3072, 49.0 / 5120, -5.0 / 7168},
      {1.0 / 280, -4.0 / 105, 1.0 / 5, -4.0 / 5, 0, 4.0 / 5, -1.0 / 5, 4.0 / 105, -1.0 / 280},
      {-35.0 / 294912, 405.0 / 229376, -567.0 / 40960, 735.0 / 8192, -19845.0 / 16384, 19845.0 / 16384, -735.0 / 8192,
       567.0 / 40960, -405.0 / 229376, 35.0 / 294912},
  };
  if (size < 2 || size > 10) throw EFilterNotAvailable(size);
  this->setSize(size);
  this->offset = (size - 1) / 2;
  for (int k = 0; k < size; ++k) this->data[k] = static_cast<float>(taps[size - 2][k]);
}

namespace NFilter {

template <class T>
void filter(const CTensor<T>& in, CTensor<T>& out, const CFilter<T>& mask, int, int) {
  checkFilter(in, out, mask);
  if (in.count() == 0) return;
  correlateLines(in.data, out.data, {static_cast<std::size_t>(in.ySize) * in.zSize, in.xSize, 1}, mask);
}

template <class T>
void filter(const CTensor<T>& in, CTensor<T>& out, int, const CFilter<T>& mask, int) {
  checkFilter(in, out, mask);
  if (in.count() == 0) return;
  correlateLines(in.data, out.data, {static_cast<std::size_t>(in.zSize), in.ySize, static_cast<std::size_t>(in.xSize)},
                 mask);
}

template <class T>
void filter(const CTensor<T>& in, CTensor<T>& out, int, int, const CFilter<T>& mask) {
  checkFilter(in, out, mask);
  if (in.count() == 0) return;
  correlateLines(in.data, out.data, {1, in.zSize, in.planeSize()}, mask);
}

template <class T>
void filter(const CMatrix<T>& in, CMatrix<T>& out, const CFilter<T>& mask, int) {
  checkFilter(in, out, mask);
  if (in.count() == 0) return;
  correlateLines(in.data, out.data, {static_cast<std::size_t>(in.ySize), in.xSize, 1}, mask);
}

template <class T>
void filter(const CMatrix<T>& in, CMatrix<T>& out, int, const CFilter<T>& mask) {
  checkFilter(in, out, mask);
  if (in.count() == 0) return;
  correlateLines(in.data, out.data, {1, in.ySize, static_cast<std::size_t>(in.xSize)}, mask);
}

template <class T>
void boxFilterX(const CTensor<T>& in, CTensor<T>& out, int width) {
  checkBox(in, out, width, "NFilter::boxFilterX()");
  if (in.count() == 0) return;
  boxLines<true>(in.data, out.data, {static_cast<std::size_t>(in.ySize) * in.zSize, in.xSize, 1}, width);
}

template <class T>
void boxFilterY(const CTensor<T>& in, CTensor<T>& out, int width) {
  checkBox(in, out, width, "NFilter::boxFilterY()");
  if (in.count() == 0) return;
  boxLines<false>(in.data, out.data, {static_cast<std::size_t>(in.zSize), in.ySize, static_cast<std::size_t>(in.xSize)},
                  width);
}

template void filter<float>(const CTensor<float>&, CTensor<float>&, const CFilter<float>&, int, int);
template void filter<float>(const CTensor<float>&, CTensor<float>&, int, const CFilter<float>&, int);
template void filter<float>(const CTensor<float>&, CTensor<float>&, int, int, const CFilter<float>&);
template void filter<float>(const CMatrix<float>&, CMatrix<float>&, const CFilter<float>&, int);
template void filter<float>(const CMatrix<float>&, CMatrix<float>&, int, const CFilter<float>&);
template void boxFilterX<float>(const CTensor<float>&, CTensor<float>&, int);
template void boxFilterY<float>(const CTensor<float>&, CTensor<float>&, int);

}  // namespace NFilter
