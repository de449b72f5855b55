// Host-driven matching: uploads host frames, HOG planes and cornerness, runs the matching stage's searches and
// consistency check on them, and brings the match planes back; plus a host box mean of a device plane.
#include "gpu/matching/HostDrivenMatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/matching/HOGMatch_kernel.h"

namespace {

using namespace hogmatch;

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "HOGMatch";
constexpr int kMargin = 4;  // sample points keep this far from the border
constexpr int kMaxLines = 10;

void requireFrame(const char* op, int width, int height) {
  if (width < 1 || height < 1)
    throw EInvalidArgument(std::string(op) + ": needs width and height of at least 1, got " + std::to_string(width) +
                           " x " + std::to_string(height));
}

template <class T>
DeviceArray<T> upload(const T* host, size_t count) {
  DeviceArray<T> a = DeviceArray<T>::plain(kUnit, count);
  TZ_SAFE_CALL(kUnit, device::memcpy(a.get(), host, sizeof(T) * count, device::CopyKind::HostToDevice));
  return a;
}

template <class T>
DeviceArray<T> zeros(size_t count) {
  DeviceArray<T> a = DeviceArray<T>::plain(kUnit, count);
  TZ_SAFE_CALL(kUnit, device::memset(a.get(), 0, sizeof(T) * count));
  return a;
}

template <class T>
std::vector<T> download(const DeviceArray<T>& a, size_t count) {
  std::vector<T> host(count);
  TZ_SAFE_CALL(kUnit, device::memcpy(host.data(), a.get(), sizeof(T) * count, device::CopyKind::DeviceToHost));
  return host;
}

// One search direction's results per point, all zero until the search writes them (skipped points keep zero).
struct PointResults {
  explicit PointResults(int n) : x(zeros<int>(n)), y(zeros<int>(n)), dist(zeros<float>(n)), next(zeros<float>(n)) {}
  DeviceArray<int> x, y;
  DeviceBuffer dist, next;
};

// The per-point results that the diagnostics print.
struct Matches {
  std::vector<int> fx, fy, bx, by;
  std::vector<float> fd, fd2;
};

// Uploads the inputs, runs the forward search, the backward search from its results and the consistency check,
// and copies the match planes into the host outputs. Every device buffer is released on return.
Matches searchAndCheck(const float* image1, const float* image2, const float* hog1, const float* hog2,
                       const float* cornerness, const std::vector<float>& E1, const std::vector<float>& E2,
                       float average, const std::vector<int>& pointX, const std::vector<int>& pointY, float* confOut,
                       float* uOut, float* vOut, int width, int height) {
  const size_t N = static_cast<size_t>(width) * height;
  const int n = static_cast<int>(pointX.size());
  DeviceBuffer dImage1 = upload(image1, 3 * N), dImage2 = upload(image2, 3 * N);
  DeviceBuffer dHog1 = upload(hog1, kOri * N), dHog2 = upload(hog2, kOri * N);
  DeviceBuffer dCorner = upload(cornerness, N), dE1 = upload(E1.data(), N), dE2 = upload(E2.data(), N);
  DeviceArray<int> dPointX = upload(pointX.data(), n), dPointY = upload(pointY.data(), n);
  PointResults forward(n), backward(n);
  DeviceBuffer dConf = zeros<float>(N), dU = zeros<float>(N), dV = zeros<float>(N);

  launchHOGMatch(HOGMatchArgs{dImage1.get(), dImage2.get(), dHog1.get(), dHog2.get(), dCorner.get(), 1, dE1.get(),
                              dE2.get(), average, forward.x.get(), forward.y.get(), forward.dist.get(),
                              forward.next.get(), dPointX.get(), dPointY.get(), height, width, width},
                 n);
  TZ_CHECK_ERROR(kUnit, "Forward HOG MATCH");
  launchHOGMatch(HOGMatchArgs{dImage2.get(), dImage1.get(), dHog2.get(), dHog1.get(), dCorner.get(), 0, dE2.get(),
                              dE1.get(), average, backward.x.get(), backward.y.get(), backward.dist.get(),
                              backward.next.get(), forward.x.get(), forward.y.get(), height, width, width},
                 n);
  TZ_CHECK_ERROR(kUnit, "Backward HOG MATCH");
  device::launch1D(n, consistencyCheck_kernel{dPointX.get(), dPointY.get(), forward.x.get(), forward.y.get(),
                                              backward.x.get(), backward.y.get(), forward.dist.get(),
                                              forward.next.get(), dConf.get(), dU.get(), dV.get(), width});
  TZ_CHECK_ERROR(kUnit, "Consistency check");

  TZ_SAFE_CALL(kUnit, device::memcpy(uOut, dU.get(), sizeof(float) * N, device::CopyKind::DeviceToHost));
  TZ_SAFE_CALL(kUnit, device::memcpy(vOut, dV.get(), sizeof(float) * N, device::CopyKind::DeviceToHost));
  TZ_SAFE_CALL(kUnit, device::memcpy(confOut, dConf.get(), sizeof(float) * N, device::CopyKind::DeviceToHost));
  return {download(forward.x, n),  download(forward.y, n),    download(backward.x, n),
          download(backward.y, n), download(forward.dist, n), download(forward.next, n)};
}

}  // namespace

void HOGMatch(float* image1, float* image2, float* hog1, float* hog2, float* cornerness, float* confOut, float* uOut,
              float* vOut, int width, int height) {
  requireFrame("HOGMatch", width, height);
  const size_t N = static_cast<size_t>(width) * height;
  std::vector<float> E1(N, 0.0f), E2(N, 0.0f);

  float hostSum = 0.0f;
  for (size_t i = 0; i < N; ++i) hostSum = hostSum + cornerness[i];
  // The device sum is deterministic: the average below reuses it rather than summing a second time.
  const float sum = compute2DSum(cornerness, height, width);
  std::printf("%f %f \n", hostSum / static_cast<float>(N), sum / static_cast<float>(N));
  computeEnergy(hog1, E1.data(), height, width, kOri);
  computeEnergy(hog2, E2.data(), height, width, kOri);
  if (width > 108 && height > 206)
    std::printf("108,108: E1=%f E2=%f E2'=%f \n", E1[108 * static_cast<size_t>(width) + 108],
                E2[108 * static_cast<size_t>(width) + 108], E2[206 * static_cast<size_t>(width) + 72]);

  // Sample points row by row.
  std::vector<int> pointX, pointY;
  for (int y = kMargin; y < height - kMargin; y += kCellStep)
    for (int x = kMargin; x < width - kMargin; x += kCellStep) {
      pointX.push_back(x);
      pointY.push_back(y);
    }
  const int n = static_cast<int>(pointX.size());
  if (n == 0) {
    // No sample point: nothing to search, no match anywhere.
    std::fill(confOut, confOut + N, 0.0f);
    std::fill(uOut, uOut + N, 0.0f);
    std::fill(vOut, vOut + N, 0.0f);
    std::printf("GPU Match\n");
    std::printf("Hog over\n");
    return;
  }

  const float average = sum / static_cast<float>(N);
  const Matches m = searchAndCheck(image1, image2, hog1, hog2, cornerness, E1, E2, average, pointX, pointY, confOut,
                                   uOut, vOut, width, height);
  std::printf("GPU Match\n");

  // The first lines of forward matches and failed checks (one budget for both), and of passed checks. Points
  // that the cornerness test skipped (forward x = 0) print nothing.
  int c1 = 0, c2 = 0;
  for (int k = 0; k < n; ++k) {
    if (m.fx[k] == 0) continue;
    if (c1 < kMaxLines) {
      ++c1;
      std::printf("%d: %d %d %f %f \n", k, m.fx[k], m.fy[k], m.fd[k], m.fd2[k]);
    }
    const bool consistent = std::abs(pointX[k] - m.bx[k]) <= 1 && std::abs(pointY[k] - m.by[k]) <= 1;
    int& count = consistent ? c2 : c1;
    if (count < kMaxLines) {
      ++count;
      std::printf("consistency check %s : %d : %d %d -> %d %d -> %d %d %f %f\n", consistent ? "passed" : "failed", k,
                  pointX[k], pointY[k], m.fx[k], m.fy[k], m.bx[k], m.by[k], m.fd[k], m.fd2[k]);
    }
  }
  std::printf("Hog over\n");
}

void boxFilterCPU(float* out, float* in, int height, int width, int pitch, int boxWidth) {
  requireFrame("boxFilterCPU", width, height);
  if (pitch < width)
    throw EInvalidArgument("boxFilterCPU: the pitch " + std::to_string(pitch) + " is below the width " +
                           std::to_string(width));
  if (boxWidth < 1) throw EInvalidArgument("boxFilterCPU: box width " + std::to_string(boxWidth) + " is below 1");
  const int r = boxWidth / 2;
  const size_t rowBytes = sizeof(float) * width, pitchBytes = sizeof(float) * pitch;
  std::vector<float> src(static_cast<size_t>(width) * height), dst(src.size());
  TZ_SAFE_CALL(
      kUnit, device::memcpy2D(src.data(), rowBytes, in, pitchBytes, rowBytes, height, device::CopyKind::DeviceToHost));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      int count = 0;
      for (int j = y - r; j <= y + r; ++j) {
        if (j < 0 || j >= height) continue;
        for (int i = x - r; i <= x + r; ++i) {
          if (i < 0 || i >= width) continue;
          sum = sum + src[static_cast<size_t>(j) * width + i];
          ++count;
        }
      }
      dst[static_cast<size_t>(y) * width + x] = sum / static_cast<float>(count);
    }
  TZ_SAFE_CALL(
      kUnit, device::memcpy2D(out, pitchBytes, dst.data(), rowBytes, rowBytes, height, device::CopyKind::HostToDevice));
}
