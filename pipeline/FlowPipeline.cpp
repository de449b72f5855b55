/*
 * Runs the whole flow computation for a pair of host frames and times its stages. The frames are
 * checked first, then smoothed in place, copied to the device, matched by descriptors and refined
 * by the variational stage, whose two planes are copied back into the caller's flow. The device
 * planes share one row stride, so a single pitch value is handed to both stages. The other entry
 * points only prepare arguments or copies and end in this one path, once for one direction and
 * twice for forward and backward. Timers and time stamps are process-wide, so calls must not
 * overlap.
 */
#include "pipeline/FlowPipeline.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/Exceptions.h"
#include "core/RecursiveSmooth.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/StageTimer.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/matching/HOGMatch.h"
#include "gpu/variational/OpticalFlowGPU.h"
#include "pipeline/PairMemory.h"

// The names of the timers and of their stamps below are fixed by the system's interface: keep them.
double timer_total = 0.0;
double timer_filter = 0.0;
// Upload and download both add to this timer, so it is the transfer time in both directions.
double timer_memcpy1 = 0.0;
double timer_HOG = 0.0;
double timer_var = 0.0;

namespace {

// The unit name of the device reports is fixed by the system's interface ("OpticalFlowGPU", not this file's
// name): keep it.
constexpr const char* kUnit = "OpticalFlowGPU";

timeval start_total, finish_total, start_filter, finish_filter, start_memcpy1, finish_memcpy1, start_HOG, finish_HOG,
    start_var, finish_var;

std::string sizeText(const CTensor<float>& t) {
  return std::to_string(t.xSize) + "x" + std::to_string(t.ySize) + "x" + std::to_string(t.zSize);
}

// The size comparison comes first, so that the later tests can look at image1 alone and the sample
// loop can use one plane size for both frames.
void checkFrames(const CTensor<float>& image1, const CTensor<float>& image2) {
  if (image1.xSize != image2.xSize || image1.ySize != image2.ySize || image1.zSize != image2.zSize)
    throw EInvalidArgument("the frames differ in size: " + sizeText(image1) + " and " + sizeText(image2));
  if (image1.zSize != 3)
    throw EInvalidArgument("the frames must have 3 colour planes, not " + std::to_string(image1.zSize));
  // With a margin of 12 on both sides, a side of 25 leaves exactly one position, 12; a side of 24
  // would leave none.
  if (image1.xSize < kMinFrameSide || image1.ySize < kMinFrameSide)
    throw EInvalidArgument("the frames are " + sizeText(image1) + ": width and height must be at least " +
                           std::to_string(kMinFrameSide));
  // A NaN or infinite sample would spread through the smoothing and every level into a flow of NaN.
  const CTensor<float>* frames[] = {&image1, &image2};
  const size_t plane = static_cast<size_t>(image1.xSize) * static_cast<size_t>(image1.ySize);
  // The planes lie one after the other, so k splits into plane, row and column. At 640x480 a plane
  // has 307200 samples: k = 308485 is plane 1, remainder 1285, reported as (5, 2).
  for (int f = 0; f < 2; ++f)
    for (size_t k = 0; k < plane * 3; ++k)
      if (!std::isfinite(frames[f]->data[k]))
        throw EInvalidArgument("frame " + std::to_string(f + 1) + " holds a sample that is not a finite number at (" +
                               std::to_string(k % plane % image1.xSize) + ", " +
                               std::to_string(k % plane / image1.xSize) + ") in plane " + std::to_string(k / plane));
}

}  // namespace

void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma, float alpha,
                float beta, float gamma, float eta, int fpIters, int linIters) {
  checkFrames(image1, image2);
  // Both checks run before the smoothing, so a refused pair leaves the frames and the flow as they
  // were.
  checkPairMemory(image1.xSize, image1.ySize, image1.zSize, memoryRoom());
  device::init();
  const device::host::ShortSlices shortSlices;
  {
    StageTimer total(timer_total, start_total, finish_total);
    {
      StageTimer filter(timer_filter, start_filter, finish_filter);
      if (sigma > 0) {
        NFilter::recursiveSmoothX(image1, sigma);
        NFilter::recursiveSmoothY(image1, sigma);
        NFilter::recursiveSmoothX(image2, sigma);
        NFilter::recursiveSmoothY(image2, sigma);
      }
    }

    const int width = image1.xSize, height = image1.ySize, channels = image1.zSize;
    // Host rows are dense while device rows are padded, so the copies need two strides. At width
    // 640 a host row takes 2560 bytes; a host-backend pitch of 656 floats makes 2624.
    const size_t rowBytes = sizeof(float) * width;
    DeviceBuffer frame1, frame2, matchU, matchV, matchConf;
    {
      StageTimer upload(timer_memcpy1, start_memcpy1, finish_memcpy1);
      // The colour planes are stacked as extra rows, 1440 for 640x480 with three planes, so one 2D
      // copy moves the whole frame.
      frame1 = DeviceBuffer::pitched(kUnit, width, channels * height);
      // Every plane of the call shares the frame's row stride.
      const int pitch = frame1.pitch();
      frame2 = DeviceBuffer::withPitch(kUnit, pitch, channels * height);
      matchU = DeviceBuffer::withPitch(kUnit, pitch, height);
      matchV = DeviceBuffer::withPitch(kUnit, pitch, height);
      matchConf = DeviceBuffer::withPitch(kUnit, pitch, height);
      const size_t pitchBytes = sizeof(float) * pitch;
      TZ_SAFE_CALL(kUnit, device::memcpy2D(frame1.get(), pitchBytes, image1.data, rowBytes, rowBytes, channels * height,
                                           device::CopyKind::HostToDevice));
      TZ_SAFE_CALL(kUnit, device::memcpy2D(frame2.get(), pitchBytes, image2.data, rowBytes, rowBytes, channels * height,
                                           device::CopyKind::HostToDevice));
    }
    const int pitch = frame1.pitch();
    {
      StageTimer hog(timer_HOG, start_HOG, finish_HOG);
      gCreateAndMatchHOG(frame1.get(), frame2.get(), matchU.get(), matchV.get(), matchConf.get(), height, width, pitch,
                         channels);
    }
    DeviceBuffer flowU, flowV;
    {
      StageTimer var(timer_var, start_var, finish_var);
      // The variational stage returns its result planes through these pointers. They are wrapped
      // with the frames' pitch, which the download then uses as their stride, and are released
      // with the other buffers.
      float* u = nullptr;
      float* v = nullptr;
      gVariationalFlowTezmar(frame1.get(), frame2.get(), &u, &v, matchU.get(), matchV.get(), matchConf.get(), 1, height,
                             width, pitch, channels, 0.0f, alpha, beta, gamma, eta, fpIters, linIters, 1);
      flowU = DeviceBuffer::adopt(kUnit, u, pitch);
      flowV = DeviceBuffer::adopt(kUnit, v, pitch);
    }
    {
      StageTimer download(timer_memcpy1, start_memcpy1, finish_memcpy1);
      // The flow is first touched here, so a failure in an earlier stage leaves the caller's old
      // contents in place.
      flow.setSize(width, height, 2);
      flow.fill(0.0f);
      const size_t pitchBytes = sizeof(float) * pitch;
      TZ_SAFE_CALL(kUnit, device::memcpy2D(flow.data, rowBytes, flowU.get(), pitchBytes, rowBytes, height,
                                           device::CopyKind::DeviceToHost));
      // The v plane starts width * height floats into the container, right after u.
      TZ_SAFE_CALL(kUnit, device::memcpy2D(flow.data + static_cast<size_t>(width) * height, rowBytes, flowV.get(),
                                           pitchBytes, rowBytes, height, device::CopyKind::DeviceToHost));
    }
    for (DeviceBuffer* b : {&frame1, &frame2, &flowU, &flowV, &matchConf, &matchU, &matchV}) b->release();
  }

  // The texts (trailing spaces included) and the order of the timing lines are the system's output: keep them.
  std::printf("Memcpy time = %f \n", timer_memcpy1);
  std::printf("Filter time = %f \n", timer_filter);
  std::printf("HOG time = %f \n", timer_HOG);
  std::printf("Var time = %f \n", timer_var);
  // These are running totals: if two calls take 900 and 950 ms, the second prints 1850.
  std::printf("Total time = %f \n", timer_total);
}

// Forward and backward must be different containers, or the second result replaces the first. If
// the second run throws, forward already holds its new flow.
void tezmar(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward, CTensor<float>& backward,
            float sigma, float alpha, float beta, float gamma, float eta, int fpIters, int linIters) {
  // runFlowGPU smooths the frames it is given; the backward call gets its own unsmoothed copies so that both
  // directions see the frames smoothed exactly once.
  CTensor<float> first(image1), second(image2);
  runFlowGPU(first, second, forward, sigma, alpha, beta, gamma, eta, fpIters, linIters);
  runFlowGPU(image2, image1, backward, sigma, alpha, beta, gamma, eta, fpIters, linIters);
}

void tezmar(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward, CTensor<float>& backward) {
  ModelParams params;
  // The record's default is 0.8, so without this line the short form would presmooth.
  params.sigma = 0.0f;
  tezmar(image1, image2, forward, backward, params);
}

// The floats are passed by position, so two swapped ones would still compile; keep the order of
// the long signature.
void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, const ModelParams& p) {
  runFlowGPU(image1, image2, flow, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.fpIters, p.linIters);
}

void tezmar(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward, CTensor<float>& backward,
            const ModelParams& p) {
  tezmar(image1, image2, forward, backward, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.fpIters, p.linIters);
}
