// Descriptor matching stage: HOG planes, cornerness map, energies and plane sum, the match search launches,
// the consistency check, and the host-array wrappers.
#include "gpu/matching/HOGMatch.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/Timing.h"
#include "gpu/device/Device.h"
#include "gpu/filters/Filters.h"
#include "gpu/matching/HOGMatch_kernel.h"
#include "gpu/device/Launch.h"

timeval start_hogc, finish_hogc, start_hogmatch, finish_hogmatch;
double timer_hogc = 0.0, timer_hogmatch = 0.0;

namespace {

using namespace hogmatch;

constexpr const char* kUnit = "HOGMatch";
constexpr int kMaxBlocks = 65535;  // blocks per grid dimension on the target devices

// Refuses sizes no plane can have; every scratch plane below uses the caller's pitch.
void requirePlanes(const char* op, int height, int width, int pitch, int nChan) {
  if (width < 1 || height < 1 || pitch < width || nChan < 1)
    throw EInvalidArgument(std::string(op) + ": needs width and height of at least 1, a pitch of at least the " +
                           "width and at least one channel (got " + std::to_string(width) + " x " +
                           std::to_string(height) + ", pitch " + std::to_string(pitch) + ", " +
                           std::to_string(nChan) + " channels)");
}

// The matching stage needs sample points (width and height above 24) and three colour planes.
void requireStageFrames(const char* op, int height, int width, int nChan) {
  if (width <= 24 || height <= 24)
    throw EInvalidArgument(std::string(op) + ": frames of " + std::to_string(width) + " x " +
                           std::to_string(height) + " have no sample points; width and height must exceed 24");
  if (nChan < 3)
    throw EInvalidArgument(std::string(op) + ": the match search compares three colour planes, got " +
                           std::to_string(nChan));
}

template <class T>
T* deviceAlloc(size_t count) {
  void* p = nullptr;
  TZ_SAFE_CALL(kUnit, device::malloc(&p, count * sizeof(T)));
  return static_cast<T*>(p);
}

void deviceFree(void* p) { TZ_SAFE_CALL(kUnit, device::free(p)); }

// A pitched device stack of `rows` rows of `width` floats; returns its pitch in floats.
float* devicePitched(int width, size_t rows, int& pitch) {
  void* p = nullptr;
  size_t pitchBytes = 0;
  TZ_SAFE_CALL(kUnit, device::mallocPitch(&p, &pitchBytes, sizeof(float) * width, rows));
  pitch = static_cast<int>(pitchBytes / sizeof(float));
  return static_cast<float*>(p);
}

void copyIn(float* device, int pitch, const float* host, int width, size_t rows) {
  TZ_SAFE_CALL(kUnit, device::memcpy2D(device, sizeof(float) * pitch, host, sizeof(float) * width,
                                       sizeof(float) * width, rows, device::CopyKind::HostToDevice));
}

void copyOut(float* host, const float* device, int pitch, int width, size_t rows) {
  TZ_SAFE_CALL(kUnit, device::memcpy2D(host, sizeof(float) * width, device, sizeof(float) * pitch,
                                       sizeof(float) * width, rows, device::CopyKind::DeviceToHost));
}

void zero(void* p, size_t bytes) { TZ_SAFE_CALL(kUnit, device::memset(p, 0, bytes)); }

#if defined(__CUDACC__)
__global__ void compute2DSum_kernel(const float* gImage, float* rowsum, int width, int pitch, int firstRow) {
  extern __shared__ float tempStore[];
  const int r = firstRow + blockIdx.x, t = threadIdx.x;
  tempStore[t] = rowSlotSum(gImage + static_cast<size_t>(r) * pitch, width, t);
  __syncthreads();
  for (int s = kBlock / 2; s > 0; s >>= 1) {
    if (t < s) tempStore[t] = tempStore[t] + tempStore[t + s];
    __syncthreads();
  }
  if (t == 0) rowsum[r] = tempStore[0];
}

// One block of 256 threads per point; thread t searches the columns x0 + t, x0 + t + 256, ... Two minimum
// reductions over the threads give the best and the second-best distance; the lowest-numbered thread holding
// the best writes the position.
__global__ void HOGMatch_kernel(HOGMatchArgs a, int first) {
  extern __shared__ float distance[];
  __shared__ float myhog[kDescriptorSize];
  __shared__ int ax, ay, skip, winner;
  __shared__ float sh_dist;
  const int b = first + blockIdx.x, t = threadIdx.x;
  if (t == 0) {
    ax = a.mx[b];
    ay = a.my[b];
    skip = skipPoint(a, ax, ay);
    winner = kBlock;
  }
  __syncthreads();
  if (skip) return;
  if (t < kOri) loadDescriptor(a.HOG1, a.height, a.pitch, ax, ay, t, myhog);
  __syncthreads();
  const ColumnBest r = searchColumns(a, myhog, ax, ay, t);
  distance[t] = r.best;
  __syncthreads();
  for (int s = kBlock / 2; s > 0; s >>= 1) {
    if (t < s) distance[t] = fmin2(distance[t], distance[t + s]);
    __syncthreads();
  }
  if (t == 0) {
    a.match_dist[b] = distance[0];
    sh_dist = distance[0];
  }
  __syncthreads();
  if (r.best == sh_dist) atomicMin(&winner, t);
  __syncthreads();
  const bool won = t == winner;
  if (won) {
    a.match_x[b] = r.bx;
    a.match_y[b] = r.by;
  }
  distance[t] = won ? r.second : r.best;
  __syncthreads();
  for (int s = kBlock / 2; s > 0; s >>= 1) {
    if (t < s) distance[t] = fmin2(distance[t], distance[t + s]);
    __syncthreads();
  }
  if (t == 0) a.match_dist2[b] = distance[0];
}
#endif

// Row sums of a plane on the host: the 256 slots and the pairwise tree of the device reduction.
struct RowSum {
  const float* plane;
  float* rowsum;
  int width, pitch;
  void operator()(int r) const {
    float v[kBlock];
    const float* row = plane + static_cast<size_t>(r) * pitch;
    for (int t = 0; t < kBlock; ++t) v[t] = rowSlotSum(row, width, t);
    for (int s = kBlock / 2; s > 0; s >>= 1)
      for (int t = 0; t < s; ++t) v[t] = v[t] + v[t + s];
    rowsum[r] = v[0];
  }
};

}  // namespace

void launchHOGMatch(const HOGMatchArgs& a, int n) {
#if defined(__CUDACC__)
  if (device::backend() == device::Backend::Cuda) {
    for (int first = 0; first < n; first += kMaxBlocks)
      HOGMatch_kernel<<<imin(kMaxBlocks, n - first), kBlock, kBlock * sizeof(float)>>>(a, first);
    return;
  }
#endif
  hostHOGMatch(a, n);
}

void HOGMatchReference(const HOGMatchArgs& a, int n) {
  for (int b = 0; b < n; ++b) {
    const int ax = a.mx[b], ay = a.my[b];
    if (skipPoint(a, ax, ay)) continue;
    float myhog[kDescriptorSize];
    for (int o = 0; o < kOri; ++o) loadDescriptor(a.HOG1, a.height, a.pitch, ax, ay, o, myhog);
    ColumnBest threads[kBlock];
    for (int t = 0; t < kBlock; ++t) threads[t] = searchColumns(a, myhog, ax, ay, t);
    float d1 = threads[0].best;
    for (int t = 1; t < kBlock; ++t) d1 = fmin2(d1, threads[t].best);
    int winner = 0;
    while (threads[winner].best != d1) ++winner;
    float d2 = threads[winner].second;
    for (int t = 0; t < kBlock; ++t)
      if (t != winner) d2 = fmin2(d2, threads[t].best);
    a.match_x[b] = threads[winner].bx;
    a.match_y[b] = threads[winner].by;
    a.match_dist[b] = d1;
    a.match_dist2[b] = d2;
  }
}

void gComputeHOG(float* image, float* hog, int nChan, int nOri, int height, int width, int pitch) {
  requirePlanes("gComputeHOG", height, width, pitch, nChan);
  if (nOri < 1)
    throw EInvalidArgument("gComputeHOG: needs at least one orientation bin, got " + std::to_string(nOri));
  const size_t plane = static_cast<size_t>(pitch) * height;
  float* dx = deviceAlloc<float>(plane);
  float* dy = deviceAlloc<float>(plane);
  float* tmp = deviceAlloc<float>(plane * nOri);
  zero(tmp, sizeof(float) * plane * nOri);
  float derivative[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < nChan; ++c) {
    gConvolveX(dx, image + c * plane, height, width, pitch, derivative, 3);
    gConvolveY(dy, image + c * plane, height, width, pitch, derivative, 3);
    device::launch2D(width, height, computeHOG_kernel{dx, dy, tmp, nOri, height, width, pitch});
  }
  TZ_CHECK_ERROR(kUnit, "compute hog only");
  // Gaussian of standard deviation 0.8 at -1, 0, 1, normalised to sum 1.
  static const float orientationTaps[3] = {0.238994271f, 0.522011459f, 0.238994271f};
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filter, orientationTaps, 3));
  device::launch2D(width, nOri * height, zFilter_kernel{tmp, hog, nOri, height, width, pitch});
  TZ_CHECK_ERROR(kUnit, "zfilter hog only");
  float box[7];
  for (float& tap : box) tap = 0.142857149f;
  for (int o = 0; o < nOri; ++o) {
    gConvolveX(tmp + o * plane, hog + o * plane, height, width, pitch, box, 7);
    gConvolveY(hog + o * plane, tmp + o * plane, height, width, pitch, box, 7);
  }
  TZ_CHECK_ERROR(kUnit, "box filter only");
  deviceFree(dx);
  deviceFree(dy);
  deviceFree(tmp);
}

void ComputeHOGGPU(float* image, float* hog, int nChan, int width, int height) {
  requirePlanes("ComputeHOGGPU", height, width, width, nChan);
  int pitch = 0;
  float* dImage = devicePitched(width, static_cast<size_t>(nChan) * height, pitch);
  const size_t hogSize = static_cast<size_t>(kOri) * pitch * height;
  float* dHog = deviceAlloc<float>(hogSize);
  copyIn(dImage, pitch, image, width, static_cast<size_t>(nChan) * height);
  zero(dHog, sizeof(float) * hogSize);
  gComputeHOG(dImage, dHog, nChan, kOri, height, width, pitch);
  std::printf("hog end\n");
  copyOut(hog, dHog, pitch, width, static_cast<size_t>(kOri) * height);
  deviceFree(dImage);
  deviceFree(dHog);
}

void gComputeConfidence(float* image, float* conf, int height, int width, int pitch, int nChan) {
  requirePlanes("gComputeConfidence", height, width, pitch, nChan);
  const size_t plane = static_cast<size_t>(pitch) * height;
  float* dx = deviceAlloc<float>(plane * nChan);
  float* dy = deviceAlloc<float>(plane * nChan);
  float* dxx = deviceAlloc<float>(plane);
  float* dxy = deviceAlloc<float>(plane);
  float* dyy = deviceAlloc<float>(plane);
  float* mag = deviceAlloc<float>(plane);
  float derivative[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < nChan; ++c) {
    gConvolveX(dx + c * plane, image + c * plane, height, width, pitch, derivative, 3);
    gConvolveY(dy + c * plane, image + c * plane, height, width, pitch, derivative, 3);
  }
  device::launch2D(width, height, sqrAddMag_kernel{dx, dy, dxx, dxy, dyy, mag, height, width, pitch, nChan});
  gGaussianFilter(dxx, dxx, height, width, pitch, 4.0f);
  gGaussianFilter(dxy, dxy, height, width, pitch, 4.0f);
  gGaussianFilter(dyy, dyy, height, width, pitch, 4.0f);
  device::launch2D(width, height, computeConfidence_kernel{dxx, dxy, dyy, mag, conf, height, width, pitch});
  for (float* p : {dx, dy, dxx, dxy, dyy, mag}) deviceFree(p);
  TZ_CHECK_ERROR(kUnit, "compute conf over");
}

void computeConfidenceGPU(float* image, float* /*unused*/, float* conf, int height, int width, int nChan) {
  requirePlanes("computeConfidenceGPU", height, width, width, nChan);
  int pitch = 0;
  float* dImage = devicePitched(width, static_cast<size_t>(nChan) * height, pitch);
  float* dConf = deviceAlloc<float>(static_cast<size_t>(pitch) * height);
  copyIn(dImage, pitch, image, width, static_cast<size_t>(nChan) * height);
  zero(dConf, sizeof(float) * pitch * height);
  gComputeConfidence(dImage, dConf, height, width, pitch, nChan);
  copyOut(conf, dConf, pitch, width, height);
  deviceFree(dImage);
  deviceFree(dConf);
}

float gCompute2DSum(float* plane, int height, int width, int pitch) {
  requirePlanes("gCompute2DSum", height, width, pitch, 1);
  float* rowsum = deviceAlloc<float>(height);
#if defined(__CUDACC__)
  if (device::backend() == device::Backend::Cuda) {
    for (int first = 0; first < height; first += kMaxBlocks)
      compute2DSum_kernel<<<imin(kMaxBlocks, height - first), kBlock, kBlock * sizeof(float)>>>(
          plane, rowsum, width, pitch, first);
  } else
#endif
    device::host::launch1D(height, RowSum{plane, rowsum, width, pitch});
  const float sum = compute2DSum_step2(rowsum, height);
  deviceFree(rowsum);
  TZ_CHECK_ERROR(kUnit, "2dsum");
  return sum;
}

float compute2DSum_step2(float* rowsum, int rows) {
  std::vector<float> host(rows > 0 ? rows : 0);
  TZ_SAFE_CALL(kUnit, device::memcpy(host.data(), rowsum, sizeof(float) * host.size(),
                                     device::CopyKind::DeviceToHost));
  float sum = 0.0f;
  for (float r : host) sum = sum + r;
  return sum;
}

float compute2DSum(float* plane, int height, int width) {
  requirePlanes("compute2DSum", height, width, width, 1);
  int pitch = 0;
  float* dPlane = devicePitched(width, height, pitch);
  copyIn(dPlane, pitch, plane, width, height);
  const float sum = gCompute2DSum(dPlane, height, width, pitch);
  deviceFree(dPlane);
  return sum;
}

void computeEnergy(float* hog, float* energy, int height, int width, int nOri) {
  requirePlanes("computeEnergy", height, width, width, nOri);
  int pitch = 0;
  float* dHog = devicePitched(width, static_cast<size_t>(nOri) * height, pitch);
  float* dEnergy = deviceAlloc<float>(static_cast<size_t>(pitch) * height);
  copyIn(dHog, pitch, hog, width, static_cast<size_t>(nOri) * height);
  device::launch2D(width, height, computeEnergy_kernel{dHog, dEnergy, height, width, pitch, nOri});
  copyOut(energy, dEnergy, pitch, width, height);
  TZ_CHECK_ERROR(kUnit, "energy");
  deviceFree(dHog);
  deviceFree(dEnergy);
}

void gCreateAndMatchHOG(float* Image1, float* Image2, float* u, float* v, float* Confidence, int height,
                        int width, int pitch, int nChan) {
  requireStageFrames("gCreateAndMatchHOG", height, width, nChan);
  requirePlanes("gCreateAndMatchHOG", height, width, pitch, nChan);
  const int nx = static_cast<int>(std::ceil(static_cast<float>(width - 24) * 0.25f));
  const int ny = static_cast<int>(std::ceil(static_cast<float>(height - 24) * 0.25f));
  const int n = nx * ny;
  std::printf("%d %d %d %d\n", nx, ny, width, height);

  // Sample points row by row: index iy * nx + ix holds (12 + 4 ix, 12 + 4 iy).
  std::vector<int> listX, listY;
  listX.reserve(n);
  listY.reserve(n);
  for (int y = kBorder; y < height - kBorder; y += kCellStep)
    for (int x = kBorder; x < width - kBorder; x += kCellStep) {
      listX.push_back(x);
      listY.push_back(y);
    }

  const size_t plane = static_cast<size_t>(pitch) * height;
  float* HOG1 = deviceAlloc<float>(kOri * plane);
  float* HOG2 = deviceAlloc<float>(kOri * plane);
  float* Cornerness = deviceAlloc<float>(plane);
  float* Energy1 = deviceAlloc<float>(plane);
  float* Energy2 = deviceAlloc<float>(plane);
  int* mx = deviceAlloc<int>(n);
  int* my = deviceAlloc<int>(n);
  int* forward_x = deviceAlloc<int>(n);
  zero(forward_x, sizeof(int) * n);
  int* forward_y = deviceAlloc<int>(n);
  zero(forward_y, sizeof(int) * n);
  float* forward_dist = deviceAlloc<float>(n);
  float* forward_nextdist = deviceAlloc<float>(n);
  int* backward_x = deviceAlloc<int>(n);
  zero(backward_x, sizeof(int) * n);
  int* backward_y = deviceAlloc<int>(n);
  zero(backward_y, sizeof(int) * n);
  float* backward_dist = deviceAlloc<float>(n);
  float* backward_nextdist = deviceAlloc<float>(n);

  TZ_SAFE_CALL(kUnit, device::memcpy(mx, listX.data(), sizeof(int) * n, device::CopyKind::HostToDevice));
  TZ_SAFE_CALL(kUnit, device::memcpy(my, listY.data(), sizeof(int) * n, device::CopyKind::HostToDevice));
  zero(Confidence, sizeof(float) * plane);
  zero(u, sizeof(float) * plane);
  zero(v, sizeof(float) * plane);

  start_hogc = timeOfDay();
  zero(HOG1, sizeof(float) * kOri * plane);
  zero(HOG2, sizeof(float) * kOri * plane);
  gComputeHOG(Image1, HOG1, nChan, kOri, height, width, pitch);
  gComputeHOG(Image2, HOG2, nChan, kOri, height, width, pitch);
  device::synchronize();
  finish_hogc = timeOfDay();
  timer_hogc += elapsedMs(start_hogc, finish_hogc);

  start_hogmatch = timeOfDay();
  gComputeConfidence(Image1, Cornerness, height, width, pitch, nChan);
  device::launch2D(width, height, computeEnergy_kernel{HOG1, Energy1, height, width, pitch, kOri});
  device::launch2D(width, height, computeEnergy_kernel{HOG2, Energy2, height, width, pitch, kOri});
  const float sum = gCompute2DSum(Cornerness, height, width, pitch);
  TZ_CHECK_ERROR(kUnit, "Energy over\n");
  const float average = sum / static_cast<float>(static_cast<long long>(width) * height);

  launchHOGMatch(HOGMatchArgs{Image1, Image2, HOG1, HOG2, Cornerness, 1, Energy1, Energy2, average, forward_x,
                              forward_y, forward_dist, forward_nextdist, mx, my, height, width, pitch},
                 n);
  TZ_CHECK_ERROR(kUnit, "Forward HOG MATCH");
  launchHOGMatch(HOGMatchArgs{Image2, Image1, HOG2, HOG1, Cornerness, 0, Energy2, Energy1, average, backward_x,
                              backward_y, backward_dist, backward_nextdist, forward_x, forward_y, height, width,
                              pitch},
                 n);
  TZ_CHECK_ERROR(kUnit, "Backward HOG MATCH");
  device::launch1D(n, consistencyCheck_kernel{mx, my, forward_x, forward_y, backward_x, backward_y, forward_dist,
                                              forward_nextdist, Confidence, u, v, pitch});
  TZ_CHECK_ERROR(kUnit, "Consistency check");
  device::synchronize();
  finish_hogmatch = timeOfDay();
  timer_hogmatch += elapsedMs(start_hogmatch, finish_hogmatch);

  std::printf("HOG creation = %f msec\n", timer_hogc);
  std::printf("HOG match = %f msec\n", timer_hogmatch);

  for (void* p : {static_cast<void*>(HOG1), static_cast<void*>(HOG2), static_cast<void*>(Cornerness),
                  static_cast<void*>(Energy1), static_cast<void*>(Energy2), static_cast<void*>(mx),
                  static_cast<void*>(my), static_cast<void*>(forward_x), static_cast<void*>(forward_y),
                  static_cast<void*>(forward_dist), static_cast<void*>(forward_nextdist),
                  static_cast<void*>(backward_x), static_cast<void*>(backward_y),
                  static_cast<void*>(backward_dist), static_cast<void*>(backward_nextdist)})
    deviceFree(p);
}

void createAndMatchHOG(float* image1, float* image2, float* uOut, float* vOut, float* confOut, int height,
                       int width, int nChan) {
  requireStageFrames("createAndMatchHOG", height, width, nChan);
  const size_t rows = static_cast<size_t>(nChan) * height;
  int pitch = 0;
  float* d1 = devicePitched(width, rows, pitch);
  const size_t plane = static_cast<size_t>(pitch) * height;
  float* d2 = deviceAlloc<float>(plane * nChan);
  float* du = deviceAlloc<float>(plane);
  float* dv = deviceAlloc<float>(plane);
  float* dc = deviceAlloc<float>(plane);
  copyIn(d1, pitch, image1, width, rows);
  copyIn(d2, pitch, image2, width, rows);
  gCreateAndMatchHOG(d1, d2, du, dv, dc, height, width, pitch, nChan);
  copyOut(uOut, du, pitch, width, height);
  copyOut(vOut, dv, pitch, width, height);
  copyOut(confOut, dc, pitch, width, height);
  for (float* p : {d1, d2, du, dv, dc}) deviceFree(p);
  std::printf("Hog over\n");
}
