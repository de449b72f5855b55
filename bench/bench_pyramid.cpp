// Per-call times of the pyramid downsampling from 640 x 480 planes to levels of the default pyramid (factor
// 0.95), on one host thread and on all of them, plain and confidence-weighted, beside the memory-traffic floor:
// a plain copy of as many bytes as the call must read and write. The last lines of each thread count are the
// downsampling of a whole run: the nine planes of every level (six frame planes plain, three match planes
// weighted, their confidences positive at half the points of a 4-pixel grid), one call per plane and with the
// planes of a level together (downsamplePlanes).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "KernelTiming.h"
#include "gpu/device/Device.h"
#include "gpu/variational/Pyramid.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr float kEta = 0.95f;
constexpr int kLevels = 67;  // the default pyramid's depth at this size

int levelSize(int exponent, int size) {
  return static_cast<int>(std::ceil(std::pow(kEta, static_cast<float>(exponent)) * static_cast<float>(size)));
}

float* devicePlane(const std::vector<float>& host) {
  float* p = nullptr;
  device::malloc(reinterpret_cast<void**>(&p), host.size() * sizeof(float));
  device::memcpy(p, host.data(), host.size() * sizeof(float), device::CopyKind::HostToDevice);
  return p;
}

std::vector<float> randomValues(size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

}  // namespace

int main() {
  const int p = bench::devicePitch(kWidth);
  const size_t plane = static_cast<size_t>(p) * kHeight;
  // Confidences as the matching stage leaves them: positive only at some points of a 4-pixel grid.
  std::vector<float> c = randomValues(plane, -1, 1, 2);
  for (size_t i = 0; i < plane; ++i)
    if ((i % p) % 4 != 0 || (i / p) % 4 != 0 || c[i] < 0) c[i] = 0.0f;
  float* src = devicePlane(randomValues(plane, 0, 255, 1));
  float* conf = devicePlane(c);
  float* out = devicePlane(randomValues(kMaxDownsamplePlanes * plane, 0, 1, 3));
  float* copySrc = devicePlane(randomValues(3 * plane, 0, 1, 4));
  float* copyDst = devicePlane(randomValues(3 * plane, 0, 1, 5));
  auto copyOf = [&](double planes) {
    const size_t bytes = static_cast<size_t>(planes * plane * sizeof(float));
    return [=] { device::memcpy(copyDst, copySrc, bytes, device::CopyKind::DeviceToDevice); };
  };
  auto plain = [&](int w, int h) { return [=] { downsample(src, kHeight, kWidth, p, out, h, w, p, nullptr); }; };
  auto weighted = [&](int w, int h) { return [=] { downsample(src, kHeight, kWidth, p, out, h, w, p, conf); }; };
  auto wholeRun = [&] {
    for (int e = kLevels; e >= 1; --e) {
      const int w = levelSize(e, kWidth), h = levelSize(e, kHeight);
      for (int c = 0; c < 6; ++c) plain(w, h)();
      for (int c = 0; c < 3; ++c) weighted(w, h)();
    }
  };
  // The same, the frame planes in one call and the match planes in another, as the variational stage runs them.
  const float* sources[kMaxDownsamplePlanes];
  float* targets[kMaxDownsamplePlanes];
  for (int c = 0; c < kMaxDownsamplePlanes; ++c) sources[c] = src, targets[c] = out + c * plane;
  auto wholeRunTogether = [&] {
    for (int e = kLevels; e >= 1; --e) {
      const int w = levelSize(e, kWidth), h = levelSize(e, kHeight);
      downsamplePlanes(sources, targets, 6, kHeight, kWidth, p, h, w, p, nullptr);
      downsamplePlanes(sources, targets, 3, kHeight, kWidth, p, h, w, p, conf);
    }
  };

  std::printf("downsampling from %d x %d, median ms per call; peer: a copy of the bytes read and written\n", kWidth,
              kHeight);
  for (int threads : {1, 0}) {
    device::setHostThreads(threads);
    std::printf("%d thread(s)\n", device::hostThreads());
    std::printf("  %-5s %-9s %10s %10s %10s %10s\n", "level", "size", "plain", "copy 1+", "weighted", "copy 2+");
    for (int e : {1, 2, 4, 8, 16, 32, kLevels}) {
      const int w = levelSize(e, kWidth), h = levelSize(e, kHeight);
      const double share = double(w) * h / (double(kWidth) * kHeight);
      std::printf("  %-5d %4d x %-4d %8.3f %10.3f %10.3f %10.3f\n", e, w, h, bench::medianCallMs(plain(w, h), 25),
                  bench::medianCallMs(copyOf(1 + share), 25), bench::medianCallMs(weighted(w, h), 25),
                  bench::medianCallMs(copyOf(2 + share), 25));
    }
    std::printf("  whole run (%d levels x 9 planes) %8.2f ms   copy floor %8.2f ms\n", kLevels,
                bench::medianCallMs(wholeRun, 5),
                bench::medianCallMs(
                    [&] {
                      for (int e = kLevels; e >= 1; --e) {
                        const double share =
                            double(levelSize(e, kWidth)) * levelSize(e, kHeight) / (double(kWidth) * kHeight);
                        for (int c = 0; c < 6; ++c) copyOf(1 + share)();
                        for (int c = 0; c < 3; ++c) copyOf(2 + share)();
                      }
                    },
                    5));
    std::printf("  whole run, planes of a level together %8.2f ms\n", bench::medianCallMs(wholeRunTogether, 5));
  }
  for (float* q : {src, conf, out, copySrc, copyDst}) device::free(q);
  return 0;
}
