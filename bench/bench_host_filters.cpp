// Host filters and resampling on a 640 x 480 three-plane frame, each beside its peer: the direct form that
// walks every line on its own (mirrored index per tap, strided along columns; box means summed afresh per
// sample; source coordinates per pixel). All run single-threaded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/CTensor.h"
#include "core/Filter.h"

namespace {

// Compares library filters and resamplers with plain reference loops on one shared random frame.
// The benchmark arguments choose the axis and the implementation, so both forms of an operation
// run on the same input and differ only in the code called. Filters write into a result allocated
// before the timed loop, whereas the CTensor resamplers change their tensor and therefore work on
// a copy made inside it. The references favour a direct formulation over speed and keep no state
// between lines.
constexpr int kWidth = 640, kHeight = 480, kPlanes = 3;

// Built on first use and then shared read-only. The fixed seed gives every benchmark and every run
// the same pixels.
const CTensor<float>& frame() {
  static const CTensor<float> t = [] {
    CTensor<float> f(kWidth, kHeight, kPlanes);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0, 255);
    for (size_t i = 0; i < f.count(); ++i) f.data[i] = u(rng);
    return f;
  }();
  return t;
}

// Reflects an index into 0..n-1 with the edge sample repeated: -1 becomes 0 and n becomes n - 1.
// The loop serves masks longer than the line: with n = 3, -5 goes to 4 and then to 1. n must be at
// least 1, or the loop would not end.
int mirror(int j, int n) {
  while (j < 0 || j >= n) j = j < 0 ? -1 - j : 2 * n - 1 - j;
  return j;
}

// Direct correlation of every line along x (step 1) or y (step xSize).
void directFilter(const CTensor<float>& in, CTensor<float>& out, const CFilter<float>& mask, bool alongY) {
  // A line has n samples that lie step apart, and neighbouring lines start lineStep apart. These
  // strides come from the input but also index the output, so both tensors need the same
  // dimensions.
  const int n = alongY ? in.ySize : in.xSize, lines = alongY ? in.xSize : in.ySize;
  const size_t step = alongY ? in.xSize : 1, lineStep = alongY ? 1 : in.xSize;
  for (int z = 0; z < in.zSize; ++z)
    for (int l = 0; l < lines; ++l) {
      const float* src = in.data + z * in.planeSize() + l * lineStep;
      float* dst = out.data + z * out.planeSize() + l * lineStep;
      for (int p = 0; p < n; ++p) {
        float sum = 0;
        // Tap k reads sample p + k - offset, without flipping the mask. The output must not share
        // memory with the input, because later positions still need the unfiltered samples.
        for (int k = 0; k < mask.size; ++k) sum = mask.data[k] * src[mirror(p + k - mask.offset, n) * step] + sum;
        dst[p * step] = sum;
      }
    }
}

// Box mean whose window is cut off at the ends of the line instead of mirrored. An even width acts
// like the next odd one, since half is rounded down and used on both sides: 4 gives 5 samples.
void directBox(const CTensor<float>& in, CTensor<float>& out, int width, bool alongY) {
  const int half = width / 2;
  const int n = alongY ? in.ySize : in.xSize, lines = alongY ? in.xSize : in.ySize;
  const size_t step = alongY ? in.xSize : 1, lineStep = alongY ? 1 : in.xSize;
  for (int z = 0; z < in.zSize; ++z)
    for (int l = 0; l < lines; ++l) {
      const float* src = in.data + z * in.planeSize() + l * lineStep;
      float* dst = out.data + z * out.planeSize() + l * lineStep;
      for (int p = 0; p < n; ++p) {
        float sum = 0;
        int count = 0;
        // count is the number of samples really taken, so the mean stays correct at the borders.
        // With width 15, position 0 sums samples 0 to 7 and divides by 8, while an inner position
        // divides by 15.
        for (int j = std::max(0, p - half); j <= std::min(n - 1, p + half); ++j, ++count) sum += src[j * step];
        dst[p * step] = sum / float(count);
      }
    }
}

// The first argument picks the axis and the second the direct form. For NFilter the axis follows
// from which argument position holds the mask.
void BM_FilterGaussian(benchmark::State& state) {
  const bool alongY = state.range(0), direct = state.range(1);
  const CSmooth<float> g(2.0f, 3.0f);
  CTensor<float> out(kWidth, kHeight, kPlanes);
  for (auto _ : state) {
    if (direct)
      directFilter(frame(), out, g, alongY);
    else if (alongY)
      NFilter::filter(frame(), out, 1, g, 1);
    else
      NFilter::filter(frame(), out, g, 1, 1);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel(std::string(alongY ? "y" : "x") + (direct ? " direct" : " NFilter"));
}
BENCHMARK(BM_FilterGaussian)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_BoxFilter(benchmark::State& state) {
  const bool alongY = state.range(0), direct = state.range(1);
  CTensor<float> out(kWidth, kHeight, kPlanes);
  for (auto _ : state) {
    if (direct)
      directBox(frame(), out, 15, alongY);
    else if (alongY)
      NFilter::boxFilterY(frame(), out, 15);
    else
      NFilter::boxFilterX(frame(), out, 15);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel(std::string(alongY ? "y" : "x") + (direct ? " direct" : " NFilter"));
}
BENCHMARK(BM_BoxFilter)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Area-averaging reduction of one line of n samples (stride step) to newN cells, as CMatrix<float>::downsample.
void directReduceLine(const float* in, size_t step, int n, float* out, size_t outStep, int newN) {
  // Source samples per cell. newN must be smaller than n, so that each cell starts with more than
  // one sample to gather.
  const float f = float(n) / float(newN);
  for (int d = 0; d < newN; ++d) out[d * outStep] = 0;
  int s = 0, d = 0;
  // rem is the weight the current cell still needs, carry the part of the current sample not yet
  // spent. For n = 4 and newN = 3 the cells get 1 and 1/3, then 2/3 and 2/3, then 1/3 and 1. Each
  // sums to 4/3, so the result is a weighted sum that the caller must scale.
  float rem = f, carry = 1;
  while (s < n && d < newN) {
    if (rem > 1) {
      out[d * outStep] += carry * in[s * step];
      rem -= carry;
      ++s;
      carry = 1;
      if (rem <= 0) ++d, rem = f;
    } else {
      out[d * outStep] += rem * in[s * step];
      // The sample straddles two cells, so s stays put and the next cell begins with what is left
      // of it.
      carry = 1 - rem;
      ++d;
      rem = f;
    }
  }
}

// Every row, then every column on its own.
void directDownsample(const CTensor<float>& in, int newX, int newY, CTensor<float>& out) {
  // Holds the frame after the row pass, newX wide but still at full height. Planes can reuse it
  // because directReduceLine clears each output line first.
  std::vector<float> rows(size_t(newX) * in.ySize);
  for (int z = 0; z < in.zSize; ++z) {
    const float* plane = in.data + z * in.planeSize();
    float* result = out.data + z * out.planeSize();
    for (int y = 0; y < in.ySize; ++y) directReduceLine(plane + y * in.xSize, 1, in.xSize, &rows[y * newX], 1, newX);
    for (int x = 0; x < newX; ++x) directReduceLine(&rows[x], newX, in.ySize, result + x, newX, newY);
    // Turns the sums of both passes into means. From 640 x 480 to 480 x 360 a cell gathers weight
    // 16/9, and the scale is 0.5625, or 9/16.
    const float scale = float(newX * newY) / float(in.xSize * in.ySize);
    for (size_t i = 0; i < out.planeSize(); ++i) result[i] *= scale;
  }
}

// Source coordinates computed per target pixel.
void directUpsample(const CTensor<float>& in, int newX, int newY, CTensor<float>& out) {
  const float rx = float(in.xSize) / newX, ry = float(in.ySize) / newY;
  for (int z = 0; z < in.zSize; ++z)
    for (int y = 0; y < newY; ++y)
      for (int x = 0; x < newX; ++x) {
        // Maps pixel centres onto pixel centres. With ry = 0.75, row 0 lands at -0.125 and is
        // clamped to source row 0, and row 1 lands at 0.625, a blend of rows 0 and 1. Row 639
        // lands at 479.125, where y1 is held at 479 and the last row is repeated.
        const float sx = (x + 0.5f) * rx - 0.5f, sy = (y + 0.5f) * ry - 0.5f;
        const int x0 = sx >= 0 ? int(sx) : 0, y0 = sy >= 0 ? int(sy) : 0;
        const int x1 = std::min(x0 + 1, in.xSize - 1), y1 = std::min(y0 + 1, in.ySize - 1);
        const float fx = sx >= 0 ? sx - x0 : 0, fy = sy >= 0 ? sy - y0 : 0;
        out(x, y, z) = (in(x0, y0, z) * (1 - fx) + fx * in(x1, y0, z)) * (1 - fy) +
                       (in(x0, y1, z) * (1 - fx) + fx * in(x1, y1, z)) * fy;
      }
}

// Resamples the frame to newX x newY: with the direct form into a ready result when range 0 is 1, else with the
// CTensor member on a copy of the frame.
template <class Direct, class Member>
void timeResampling(benchmark::State& state, int newX, int newY, Direct direct, Member member, const char* to) {
  const bool useDirect = state.range(0);
  CTensor<float> out(newX, newY, kPlanes);
  for (auto _ : state) {
    if (useDirect) {
      direct(frame(), newX, newY, out);
      benchmark::DoNotOptimize(out.data);
    } else {
      // The member resizes the tensor itself, so without a new copy the next iteration would start
      // from a frame already resampled.
      CTensor<float> t = frame();
      member(t, newX, newY);
      benchmark::DoNotOptimize(t.data);
    }
  }
  state.SetLabel(std::string(to) +
                 (useDirect ? ", direct (includes no frame copy)" : ", CTensor (includes a frame copy)"));
}

void BM_Downsample(benchmark::State& state) {
  timeResampling(
      state, kWidth * 3 / 4, kHeight * 3 / 4, directDownsample,
      [](CTensor<float>& t, int x, int y) { t.downsample(x, y); }, "to 0.75");
}
BENCHMARK(BM_Downsample)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Integer division makes the target 853 x 640, so the horizontal factor is slightly below 4/3.
void BM_UpsampleBilinear(benchmark::State& state) {
  timeResampling(
      state, kWidth * 4 / 3, kHeight * 4 / 3, directUpsample,
      [](CTensor<float>& t, int x, int y) { t.upsampleBilinear(x, y); }, "to 4/3");
}
BENCHMARK(BM_UpsampleBilinear)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
