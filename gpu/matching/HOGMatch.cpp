// Descriptor matching stage: HOG planes, cornerness map, energies and plane sum, the match search launches,
// the consistency check, and the host-array wrappers.
#include "gpu/matching/HOGMatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/Launch.h"
#include "gpu/device/StageTimer.h"
#include "gpu/device/host/ThreadPool.h"
#include "gpu/filters/Filters.h"
#include "gpu/matching/HOGMatch_kernel.h"

// The timer and stamp names are fixed by the system's interface: keep them.
timeval start_hogc, finish_hogc, start_hogmatch, finish_hogmatch;
// Handed to the two StageTimer objects in gCreateAndMatchHOG, together with the stamps above, and
// printed at its end as milliseconds.
double timer_hogc = 0.0, timer_hogmatch = 0.0;

namespace {

using namespace hogmatch;

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "HOGMatch";

// Refuses sizes no plane can have; every scratch plane below uses the caller's pitch.
void requirePlanes(const char* op, int height, int width, int pitch, int nChan) {
  // The pitch counts floats, not bytes. The host-array wrappers pass width as the pitch here
  // because their real pitch is known only after the device allocation.
  if (width < 1 || height < 1 || pitch < width || nChan < 1)
    throw EInvalidArgument(std::string(op) + ": needs width and height of at least 1, a pitch of at least the " +
                           "width and at least one channel (got " + std::to_string(width) + " x " +
                           std::to_string(height) + ", pitch " + std::to_string(pitch) + ", " + std::to_string(nChan) +
                           " channels)");
}

// The matching stage needs sample points (width and height above 24) and three colour planes.
void requireStageFrames(const char* op, int height, int width, int nChan) {
  // Sample points keep 12 pixels from each side, so a width of 24 gives an empty range (12 up to
  // but excluding 12), while 25 gives the single column 12.
  if (width <= 24 || height <= 24)
    throw EInvalidArgument(std::string(op) + ": frames of " + std::to_string(width) + " x " + std::to_string(height) +
                           " have no sample points; width and height must exceed 24");
  if (nChan < 3)
    throw EInvalidArgument(std::string(op) + ": the match search compares three colour planes, got " +
                           std::to_string(nChan));
}

// Host rows are packed at width floats, device rows lie pitch floats apart, and the padding is
// left as it was. Stacked planes go over in one call when rows is planes times height.
void copyIn(float* device, int pitch, const float* host, int width, size_t rows) {
  TZ_SAFE_CALL(kUnit, device::memcpy2D(device, sizeof(float) * pitch, host, sizeof(float) * width,
                                       sizeof(float) * width, rows, device::CopyKind::HostToDevice));
}

void copyOut(float* host, const float* device, int pitch, int width, size_t rows) {
  TZ_SAFE_CALL(kUnit, device::memcpy2D(host, sizeof(float) * width, device, sizeof(float) * pitch,
                                       sizeof(float) * width, rows, device::CopyKind::DeviceToHost));
}

// Takes bytes, not elements, so callers multiply by sizeof(float) or sizeof(int) and include the
// row padding.
void zero(void* p, size_t bytes) { TZ_SAFE_CALL(kUnit, device::memset(p, 0, bytes)); }

DeviceArray<int> zeroInts(int n) {
  DeviceArray<int> a = DeviceArray<int>::plain(kUnit, n);
  zero(a.get(), sizeof(int) * n);
  return a;
}

// What a search direction finds for each sample point: the best position (zero until the search writes it), the
// best distance and the second-best distance.
struct SearchResults {
  // Only the positions are cleared. The backward search takes the forward x and y as its starting
  // points, so an entry the forward search leaves unwritten must hold a defined value.
  explicit SearchResults(int n)
      : x(zeroInts(n)), y(zeroInts(n)), dist(DeviceBuffer::plain(kUnit, n)), nextdist(DeviceBuffer::plain(kUnit, n)) {}
  DeviceArray<int> x, y;
  DeviceBuffer dist, nextdist;
};

}  // namespace

// n is the number of sample points. The GPU backend launches HOGMatch_kernel with one team per
// point, and any other backend hands the same arguments to hostHOGMatch.
void launchHOGMatch(const HOGMatchArgs& a, int n) {
  if (device::backend() == device::Backend::Cuda) return device::launchTeams(n, HOGMatch_kernel{a});
  hostHOGMatch(a, n);
}

// Runs the kernel body itself on the host whatever the backend, whereas launchHOGMatch goes
// through hostHOGMatch there.
void HOGMatchReference(const HOGMatchArgs& a, int n) { device::host::launchTeams(n, HOGMatch_kernel{a}); }

namespace {

// Floats from `floats` on, rounded up to whole 64-byte lines.
size_t lineUp(size_t floats) { return (floats + 15) / 16 * 16; }

// The scratch of gComputeHOG in one allocation (one mapping, given back whole), kept for the frames of a stage:
// the derivatives of a channel and, on the host backend, every channel's magnitudes and bins with the rows of
// hostHOGPlanes; on a GPU (and for more orientations than bins can name) the nOri planes of binned magnitudes.
// The stage's cornerness map then takes the same block for its planes (cornernessFloats).
struct HOGScratch {
  // Offsets count floats. Bins take one byte each, so their nChan * plane bytes are rounded up to
  // floats and then to whole lines. With 3 channels and a plane of 6500, binsAt is 32500, the bins
  // need 4875 floats, rounded to 4880, and rowsAt is 37380. atLeast raises the size so that a
  // later user of the block fits as well.
  HOGScratch(int nChan, int nOri, int width, size_t plane, size_t atLeast = 0)
      : byRows(device::backend() == device::Backend::Host && nOri < binHOG_kernel::kNoBin),
        threads(device::host::poolThreads()),
        plane(plane),
        binsAt(2 * plane + nChan * plane),
        rowsAt(binsAt + lineUp((nChan * plane + 3) / 4)),
        block(DeviceBuffer::plain(kUnit, std::max(atLeast, byRows ? rowsAt + hostHOGPlanesScratch(nOri, width, threads)
                                                                  : (2 + nOri) * plane))) {}
  // One derivative pair serves all channels, so each channel overwrites the one before.
  float* dx() const { return block.get(); }
  float* dy() const { return block.get() + plane; }
  // The binned magnitudes of the device sequence, or the host backend's magnitudes.
  float* planes() const { return block.get() + 2 * plane; }
  // Meaningful only when byRows is set, since the other layout reserves no room for bins. Channel
  // c starts c * plane bytes further on, not floats.
  uint8_t* bins() const { return reinterpret_cast<uint8_t*>(block.get() + binsAt); }
  float* rows() const { return block.get() + rowsAt; }
  // Members are initialised in declaration order, and binsAt, rowsAt and block are computed from
  // the ones above them, so this order must stay.
  bool byRows;
  int threads;
  size_t plane, binsAt, rowsAt;
  DeviceBuffer block;
};

// Both paths differentiate and bin channel by channel, then smooth across orientations and over a
// 7 x 7 box, leaving nOri planes in hog. With byRows, hostHOGPlanes does all the smoothing in one
// call; otherwise separate launches pass the planes between tmp and hog.
void computeHOG(float* image, float* hog, int nChan, int nOri, int height, int width, int pitch, const HOGScratch& s) {
  const size_t plane = static_cast<size_t>(pitch) * height;
  float* dx = s.dx();
  float* dy = s.dy();
  float* tmp = s.planes();
  // Each channel's launch gets the same nOri planes, so they are cleared once before the loop and
  // not inside it. A scratch reused for a second image still holds the first image's values here.
  if (!s.byRows) zero(tmp, sizeof(float) * plane * nOri);
  // Central difference: half of the next sample minus the previous one. For a row 10, 20, 40 the
  // middle gives 15, and the left end, whose missing neighbour is clamped to 10, gives 5.
  float derivative[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < nChan; ++c) {
    gConvolveX(dx, image + c * plane, height, width, pitch, derivative, 3);
    gConvolveY(dy, image + c * plane, height, width, pitch, derivative, 3);
    if (s.byRows)
      device::host::launchRows(width, height,
                               binHOG_kernel{dx, dy, s.bins() + c * plane, tmp + c * plane, nOri, pitch});
    else
      device::launchRows(width, height, computeHOG_kernel{dx, dy, tmp, nOri, height, width, pitch});
  }
  TZ_CHECK_ERROR(kUnit, "compute hog only");
  // Gaussian of standard deviation 0.8 at -1, 0, 1, normalised to sum 1.
  static const float orientationTaps[3] = {0.238994271f, 0.522011459f, 0.238994271f};
  // Seven weights of 1/7 along rows and then columns give the mean of a 7 x 7 window, with border
  // samples repeated outside the plane.
  float box[7];
  for (float& tap : box) tap = 0.142857149f;
  if (s.byRows) {
    hostHOGPlanes(HOGPlanesArgs{s.bins(), tmp, hog, nChan, nOri, height, width, pitch, orientationTaps, box}, s.rows(),
                  s.threads);
    return;
  }
  // The convolutions above also take their mask from the filter table, so these taps can be loaded
  // only after the channel loop, and must be in place before zFilter_kernel is launched.
  TZ_SAFE_CALL(kUnit, device::copyToTable(device::Table::Filter, orientationTaps, 3));
  // The orientation planes lie one below the other, so a single launch of nOri * height rows
  // covers them all.
  device::launch2D(width, nOri * height, zFilter_kernel{tmp, hog, nOri, height, width, pitch});
  TZ_CHECK_ERROR(kUnit, "zfilter hog only");
  // The row pass goes from hog to tmp and the column pass back again, so the result ends in hog
  // and tmp holds only intermediate values.
  for (int o = 0; o < nOri; ++o) {
    gConvolveX(tmp + o * plane, hog + o * plane, height, width, pitch, box, 7);
    gConvolveY(hog + o * plane, tmp + o * plane, height, width, pitch, box, 7);
  }
  TZ_CHECK_ERROR(kUnit, "box filter only");
}

// Scratch floats of computeConfidence: the derivatives of every channel and four planes.
size_t cornernessFloats(int nChan, size_t plane) { return (2 * static_cast<size_t>(nChan) + 4) * plane; }

// gComputeConfidence with its planes in `scratch` (cornernessFloats).
void computeConfidence(float* image, float* conf, int height, int width, int pitch, int nChan, float* scratch) {
  // Carves scratch into consecutive planes. With 3 channels dx starts at plane 0, dy at 3, dxx at
  // 6, dxy at 7, dyy at 8 and mag at 9, ten planes in all; a further plane here needs the same
  // change in cornernessFloats.
  const size_t plane = static_cast<size_t>(pitch) * height;
  float* dx = scratch;
  float* dy = dx + nChan * plane;
  float* dxx = dy + nChan * plane;
  float* dxy = dxx + plane;
  float* dyy = dxy + plane;
  float* mag = dyy + plane;
  float derivative[3] = {-0.5f, 0.0f, 0.5f};
  // Unlike in computeHOG, every channel keeps its own derivative planes, because the next launch
  // reads them all together.
  for (int c = 0; c < nChan; ++c) {
    gConvolveX(dx + c * plane, image + c * plane, height, width, pitch, derivative, 3);
    gConvolveY(dy + c * plane, image + c * plane, height, width, pitch, derivative, 3);
  }
  device::launch2D(width, height, sqrAddMag_kernel{dx, dy, dxx, dxy, dyy, mag, height, width, pitch, nChan});
  // The three product planes are smoothed in place, which gGaussianFilter allows, and this must
  // happen before computeConfidence_kernel combines them. mag goes in unsmoothed.
  gGaussianFilter(dxx, dxx, height, width, pitch, 4.0f);
  gGaussianFilter(dxy, dxy, height, width, pitch, 4.0f);
  gGaussianFilter(dyy, dyy, height, width, pitch, 4.0f);
  device::launch2D(width, height, computeConfidence_kernel{dxx, dxy, dyy, mag, conf, height, width, pitch});
}

void requireHOGArguments(int nChan, int nOri, int height, int width, int pitch) {
  requirePlanes("gComputeHOG", height, width, pitch, nChan);
  if (nOri < 1) throw EInvalidArgument("gComputeHOG: needs at least one orientation bin, got " + std::to_string(nOri));
}

}  // namespace

// Allocates its scratch for this one call; the matching stage calls computeHOG directly so that
// two images can share one block.
void gComputeHOG(float* image, float* hog, int nChan, int nOri, int height, int width, int pitch) {
  requireHOGArguments(nChan, nOri, height, width, pitch);
  HOGScratch scratch(nChan, nOri, width, static_cast<size_t>(pitch) * height);
  computeHOG(image, hog, nChan, nOri, height, width, pitch, scratch);
}

// Takes packed host planes and always produces kOri orientation planes. Note that width comes
// before height here, the reverse of gComputeHOG.
void ComputeHOGGPU(float* image, float* hog, int nChan, int width, int height) {
  requirePlanes("ComputeHOGGPU", height, width, width, nChan);
  DeviceBuffer dImage = DeviceBuffer::pitched(kUnit, width, static_cast<size_t>(nChan) * height);
  const int pitch = dImage.pitch();
  // gComputeHOG takes a single pitch for image and result, so the result buffer adopts the one
  // chosen for the image.
  DeviceBuffer dHog = DeviceBuffer::withPitch(kUnit, pitch, static_cast<size_t>(kOri) * height);
  copyIn(dImage.get(), pitch, image, width, static_cast<size_t>(nChan) * height);
  zero(dHog.get(), sizeof(float) * kOri * pitch * height);
  gComputeHOG(dImage.get(), dHog.get(), nChan, kOri, height, width, pitch);
  std::printf("hog end\n");
  copyOut(hog, dHog.get(), pitch, width, static_cast<size_t>(kOri) * height);
}

void gComputeConfidence(float* image, float* conf, int height, int width, int pitch, int nChan) {
  requirePlanes("gComputeConfidence", height, width, pitch, nChan);
  const size_t plane = static_cast<size_t>(pitch) * height;
  DeviceBuffer scratch = DeviceBuffer::plain(kUnit, cornernessFloats(nChan, plane));
  computeConfidence(image, conf, height, width, pitch, nChan, scratch.get());
  scratch.release();
  TZ_CHECK_ERROR(kUnit, "compute conf over");
}

// The second argument is never read, so any pointer will do, null included.
void computeConfidenceGPU(float* image, float* /*unused*/, float* conf, int height, int width, int nChan) {
  requirePlanes("computeConfidenceGPU", height, width, width, nChan);
  DeviceBuffer dImage = DeviceBuffer::pitched(kUnit, width, static_cast<size_t>(nChan) * height);
  const int pitch = dImage.pitch();
  DeviceBuffer dConf = DeviceBuffer::withPitch(kUnit, pitch, height);
  copyIn(dImage.get(), pitch, image, width, static_cast<size_t>(nChan) * height);
  zero(dConf.get(), sizeof(float) * pitch * height);
  gComputeConfidence(dImage.get(), dConf.get(), height, width, pitch, nChan);
  copyOut(conf, dConf.get(), pitch, width, height);
}

// Works in two steps: one team per row writes that row's sum into rowsum, then compute2DSum_step2
// adds the row sums on the host.
float gCompute2DSum(float* plane, int height, int width, int pitch) {
  requirePlanes("gCompute2DSum", height, width, pitch, 1);
  DeviceBuffer rowsumBuffer = DeviceBuffer::plain(kUnit, height);
  float* rowsum = rowsumBuffer.get();
  device::launchTeams(height, compute2DSum_kernel{plane, rowsum, width, pitch});
  const float sum = compute2DSum_step2(rowsum, height);
  rowsumBuffer.release();
  TZ_CHECK_ERROR(kUnit, "2dsum");
  return sum;
}

// Adds strictly in row order, which fixes the float rounding for given row sums. A count of zero
// or less copies nothing and returns 0.
float compute2DSum_step2(float* rowsum, int rows) {
  std::vector<float> host(rows > 0 ? rows : 0);
  TZ_SAFE_CALL(kUnit, device::memcpy(host.data(), rowsum, sizeof(float) * host.size(), device::CopyKind::DeviceToHost));
  float sum = 0.0f;
  for (float r : host) sum = sum + r;
  return sum;
}

// Only width floats of each device row are filled; the padding stays unset, and the kernel is
// given width separately from pitch.
float compute2DSum(float* plane, int height, int width) {
  requirePlanes("compute2DSum", height, width, width, 1);
  DeviceBuffer dPlane = DeviceBuffer::pitched(kUnit, width, height);
  copyIn(dPlane.get(), dPlane.pitch(), plane, width, height);
  return gCompute2DSum(dPlane.get(), height, width, dPlane.pitch());
}

// Reduces nOri stacked planes to one energy plane. dEnergy needs no clearing, as the launch covers
// every column that is copied out.
void computeEnergy(float* hog, float* energy, int height, int width, int nOri) {
  requirePlanes("computeEnergy", height, width, width, nOri);
  DeviceBuffer dHog = DeviceBuffer::pitched(kUnit, width, static_cast<size_t>(nOri) * height);
  const int pitch = dHog.pitch();
  DeviceBuffer dEnergy = DeviceBuffer::withPitch(kUnit, pitch, height);
  copyIn(dHog.get(), pitch, hog, width, static_cast<size_t>(nOri) * height);
  device::launch2D(width, height, computeEnergy_kernel{dHog.get(), dEnergy.get(), height, width, pitch, nOri});
  copyOut(energy, dEnergy.get(), pitch, width, height);
  TZ_CHECK_ERROR(kUnit, "energy");
}

// Builds HOG planes for both images, derives cornerness and energies, searches forwards and then
// backwards, and lets the consistency check fill u, v and Confidence. All planes are device memory
// with the one pitch, and the three outputs are single planes whose old content is lost.
void gCreateAndMatchHOG(float* Image1, float* Image2, float* u, float* v, float* Confidence, int height, int width,
                        int pitch, int nChan) {
  requireStageFrames("gCreateAndMatchHOG", height, width, nChan);
  requirePlanes("gCreateAndMatchHOG", height, width, pitch, nChan);
  // Must equal the number of steps in the loops below, since n sizes the arrays and the copies
  // from the lists. A width of 31 gives 7 / 4 rounded up, 2, matching x = 12 and 16; a change of
  // kBorder or kCellStep has to be carried over to the 24 and the 0.25.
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
  DeviceBuffer HOG1 = DeviceBuffer::withPitch(kUnit, pitch, kOri * static_cast<size_t>(height));
  DeviceBuffer HOG2 = DeviceBuffer::withPitch(kUnit, pitch, kOri * static_cast<size_t>(height));
  DeviceBuffer Cornerness = DeviceBuffer::withPitch(kUnit, pitch, height);
  DeviceBuffer Energy1 = DeviceBuffer::withPitch(kUnit, pitch, height);
  DeviceBuffer Energy2 = DeviceBuffer::withPitch(kUnit, pitch, height);
  DeviceArray<int> mx = DeviceArray<int>::plain(kUnit, n);
  DeviceArray<int> my = DeviceArray<int>::plain(kUnit, n);
  SearchResults forward(n), backward(n);

  TZ_SAFE_CALL(kUnit, device::memcpy(mx.get(), listX.data(), sizeof(int) * n, device::CopyKind::HostToDevice));
  TZ_SAFE_CALL(kUnit, device::memcpy(my.get(), listY.data(), sizeof(int) * n, device::CopyKind::HostToDevice));
  // The final launch runs once per sample point, not per pixel, so the outputs are cleared in full
  // to make the pixels between the points read 0.
  zero(Confidence, sizeof(float) * plane);
  zero(u, sizeof(float) * plane);
  zero(v, sizeof(float) * plane);

  // Optional so that the block can be created inside the first timed scope, used in the second and
  // freed there before the searches.
  std::optional<HOGScratch> scratch;
  {
    StageTimer creation(timer_hogc, start_hogc, finish_hogc);
    // The last argument makes the block large enough for the cornerness planes too, whichever of
    // the two needs is greater.
    scratch.emplace(nChan, kOri, width, plane, cornernessFloats(nChan, plane));
    if (!scratch->byRows) {  // the host form writes every element of the planes, their padding included
      zero(HOG1.get(), sizeof(float) * kOri * plane);
      zero(HOG2.get(), sizeof(float) * kOri * plane);
    }
    computeHOG(Image1, HOG1.get(), nChan, kOri, height, width, pitch, *scratch);
    computeHOG(Image2, HOG2.get(), nChan, kOri, height, width, pitch, *scratch);
  }
  {
    StageTimer match(timer_hogmatch, start_hogmatch, finish_hogmatch);
    // Overwrites the HOG scratch, which is free by now because both results lie in HOG1 and HOG2.
    // Cornerness comes from Image1 alone and serves both search directions.
    computeConfidence(Image1, Cornerness.get(), height, width, pitch, nChan, scratch->block.get());
    scratch.reset();
    TZ_CHECK_ERROR(kUnit, "compute conf over");
    device::launch2D(width, height, computeEnergy_kernel{HOG1.get(), Energy1.get(), height, width, pitch, kOri});
    device::launch2D(width, height, computeEnergy_kernel{HOG2.get(), Energy2.get(), height, width, pitch, kOri});
    const float sum = gCompute2DSum(Cornerness.get(), height, width, pitch);
    // The tags of the kernel-error reports are the system's, the newline of this one included.
    TZ_CHECK_ERROR(kUnit, "Energy over\n");
    // Mean over the visible pixels, without padding: a sum of 614400 over 640 x 480 gives 2. The
    // product is formed in long long because width times height can exceed the range of int.
    const float average = sum / static_cast<float>(static_cast<long long>(width) * height);

    // Forward search: entry i starts at the grid point (mx[i], my[i]) of Image1 and its match in
    // Image2 goes to forward.
    launchHOGMatch(HOGMatchArgs{Image1, Image2, HOG1.get(), HOG2.get(), Cornerness.get(), 1, Energy1.get(),
                                Energy2.get(), average, forward.x.get(), forward.y.get(), forward.dist.get(),
                                forward.nextdist.get(), mx.get(), my.get(), height, width, pitch},
                   n);
    TZ_CHECK_ERROR(kUnit, "Forward HOG MATCH");
    // Images, HOG planes and energies swap roles, and the starting points are the forward matches,
    // so this launch must follow the forward one. If point i at (12, 12) matched (20, 14), entry i
    // now starts at (20, 14) in Image2 and looks for its way back into Image1.
    launchHOGMatch(HOGMatchArgs{Image2, Image1, HOG2.get(), HOG1.get(), Cornerness.get(), 0, Energy2.get(),
                                Energy1.get(), average, backward.x.get(), backward.y.get(), backward.dist.get(),
                                backward.nextdist.get(), forward.x.get(), forward.y.get(), height, width, pitch},
                   n);
    TZ_CHECK_ERROR(kUnit, "Backward HOG MATCH");
    // Index i ties together the grid point, its forward match and the position found on the way
    // back. Of the distances only the forward ones are passed on.
    device::launch1D(n, consistencyCheck_kernel{mx.get(), my.get(), forward.x.get(), forward.y.get(), backward.x.get(),
                                                backward.y.get(), forward.dist.get(), forward.nextdist.get(),
                                                Confidence, u, v, pitch});
    TZ_CHECK_ERROR(kUnit, "Consistency check");
  }

  // The texts and the order of the timing lines are the system's output: keep them exactly.
  std::printf("HOG creation = %f msec\n", timer_hogc);
  std::printf("HOG match = %f msec\n", timer_hogmatch);
}

// Host wrapper: both images are packed stacks of nChan planes, and each output receives width x
// height packed floats.
void createAndMatchHOG(float* image1, float* image2, float* uOut, float* vOut, float* confOut, int height, int width,
                       int nChan) {
  // Checked before any allocation; gCreateAndMatchHOG repeats the test along with that of the
  // pitch.
  requireStageFrames("createAndMatchHOG", height, width, nChan);
  const size_t rows = static_cast<size_t>(nChan) * height;
  DeviceBuffer d1 = DeviceBuffer::pitched(kUnit, width, rows);
  const int pitch = d1.pitch();
  DeviceBuffer d2 = DeviceBuffer::withPitch(kUnit, pitch, rows);
  DeviceBuffer du = DeviceBuffer::withPitch(kUnit, pitch, height);
  DeviceBuffer dv = DeviceBuffer::withPitch(kUnit, pitch, height);
  DeviceBuffer dc = DeviceBuffer::withPitch(kUnit, pitch, height);
  copyIn(d1.get(), pitch, image1, width, rows);
  copyIn(d2.get(), pitch, image2, width, rows);
  // du, dv and dc go in unset, as the callee clears them in full before writing.
  gCreateAndMatchHOG(d1.get(), d2.get(), du.get(), dv.get(), dc.get(), height, width, pitch, nChan);
  copyOut(uOut, du.get(), pitch, width, height);
  copyOut(vOut, dv.get(), pitch, width, height);
  copyOut(confOut, dc.get(), pitch, width, height);
  for (DeviceBuffer* b : {&d1, &d2, &du, &dv, &dc}) b->release();
  std::printf("Hog over\n");
}
