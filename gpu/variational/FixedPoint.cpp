// Fixed-point iteration of one level: tensors once, then weights, system and solve per iteration.
#include "gpu/variational/FixedPoint.h"

#include <cstddef>
#include <initializer_list>

#include "core/Exceptions.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/device/StageTimer.h"
#include "gpu/variational/Diffusivity.h"
#include "gpu/variational/LinearSystem.h"
#include "gpu/variational/MotionTensor.h"

// The timer names are fixed by the system's interface: keep them.
double timer_makematrix = 0.0;
// Solver time lies within timer_makematrix, so subtract the two to get the time spent outside the
// solves; do not add them.
double timer_solver = 0.0;

namespace {
// The unit name of the device reports is fixed by the system's interface ("OpticalFlowGPU" for every variational
// stage): keep it.
constexpr const char* kUnit = "OpticalFlowGPU";
}  // namespace

// Planes inside a scratch buffer are found with the P of this call, so a smaller level uses the
// front of buffers sized for a larger one. With fpIters at 0 or below the increments stay zero and
// the flow keeps its values.
void gNonLinearIteration(float* I1, float* I2, float* Conf, float* geoU, float* geoV, float* geoConf, int /*nHypos*/,
                         float* u, float* v, int height, int width, int pitch, int nChan, float alpha, float beta,
                         float gamma, int fpIters, int cgIters, float, CGtmp cg, FPtmp fp) {
  if (!checkPlaneArgs("gNonLinearIteration", height, width, pitch,
                      {I1, I2, Conf, geoU, geoV, geoConf, u, v, fp.du, fp.ST, fp.ST2, fp.diffX, fp.diffY, fp.devMatrix,
                       fp.b, cg.r, cg.z, cg.p, cg.q}))
    return;
  // Started after the argument check, so a call turned away there adds nothing to the total.
  StageTimer makematrix(timer_makematrix);  // the whole call
  const size_t P = static_cast<size_t>(pitch) * static_cast<size_t>(height);
  float* du = fp.du;
  float* dv = fp.du + P;
  // The scratch is reused between calls, so increments left by an earlier one would otherwise
  // enter the first weights and the first solve.
  TZ_SAFE_CALL(kUnit, device::memset(du, 0, P * sizeof(float)));
  TZ_SAFE_CALL(kUnit, device::memset(dv, 0, P * sizeof(float)));

  // The tensors do not depend on the increments: built once per level (into the planes as they are: no clearing).
  makeTensors(I1, I2, fp.ST, fp.ST2, Conf, height, width, pitch, nChan, fp.devMatrix);

  // The flow stays fixed; each iteration re-evaluates the weights at u + du and solves again from the last du.
  for (int it = 0; it < fpIters; ++it) {
    // The order is fixed: the weights need the current du and dv, the system needs the weights,
    // and the solve needs the system.
    gDiffusivity(u, v, du, dv, fp.diffX, fp.diffY, height, width, pitch);
    // From here on fp.devMatrix holds the system. makeTensors used it as scratch, so the tensors
    // could not be rebuilt between this call and the solve.
    assembleSystem(fp.devMatrix, fp.b, fp.ST, fp.ST2, u, v, du, dv, geoU, geoV, geoConf, fp.diffX, fp.diffY, height,
                   width, pitch, alpha, beta, gamma);
    {
      // The inner braces end this timer before the error check that follows.
      StageTimer solver(timer_solver);
      // du and dv are both starting guess and result, so each solve continues from the last one.
      // With fpIters = 3 and cgIters = 10 the weights are evaluated three times and at most 30
      // solver steps run.
      gPCG(fp.devMatrix, fp.b, du, dv, height, width, pitch, cgIters, cg);
    }
    TZ_CHECK_ERROR(kUnit, "Solve");
  }
  TZ_CHECK_ERROR(kUnit, "Iterations");

  // Added once, after the loop: the weights are evaluated at u + du, so folding du into u earlier
  // would count it twice.
  Add_kernel(u, du, height, width, pitch);
  Add_kernel(v, dv, height, width, pitch);
}

// The host arrays u and v are written just by the two closing copies; until then the work happens
// on device copies.
void NonLinearIteration(float* I1, float* I2, float* Conf, float* geoU, float* geoV, float* geoConf, int nHypos,
                        float* u, float* v, int height, int width, float alpha, float beta, float gamma, int fpIters,
                        int cgIters, float unused) {
  if (!I1 || !I2 || !Conf || !geoU || !geoV || !geoConf || !u || !v)
    throw EInvalidArgument("NonLinearIteration: an input or flow array is missing");
  if (height < 1 || width < 1) throw EInvalidArgument("NonLinearIteration: the image must be at least 1 x 1 pixels");
  // The match arrays are uploaded with nHypos * height rows each, so the count must match what the
  // caller allocated even though plane 0 alone is used.
  if (nHypos < 1) throw EInvalidArgument("NonLinearIteration: at least one match plane is needed");

  const size_t rowBytes = sizeof(float) * static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const size_t hyp = static_cast<size_t>(nHypos);
  // The first allocation chooses the pitch and the others adopt it, because gNonLinearIteration
  // takes a single pitch for all its planes.
  DeviceBuffer dU = DeviceBuffer::pitched(kUnit, width, h);
  // Every other plane takes the stride of the flow plane.
  const int pitch = dU.pitch();
  const size_t pitchBytes = sizeof(float) * pitch;
  const size_t P = static_cast<size_t>(pitch) * h;
  DeviceBuffer dV = DeviceBuffer::withPitch(kUnit, pitch, h);
  DeviceBuffer dI1 = DeviceBuffer::withPitch(kUnit, pitch, 3 * h);
  DeviceBuffer dI2 = DeviceBuffer::withPitch(kUnit, pitch, 3 * h);
  DeviceBuffer dConf = DeviceBuffer::withPitch(kUnit, pitch, h);
  DeviceBuffer dGeoU = DeviceBuffer::withPitch(kUnit, pitch, hyp * h);
  DeviceBuffer dGeoV = DeviceBuffer::withPitch(kUnit, pitch, hyp * h);
  DeviceBuffer dGeoConf = DeviceBuffer::withPitch(kUnit, pitch, hyp * h);
  LevelScratch scratch(P);
  const FPtmp& fp = scratch.fp;

  const auto in = device::CopyKind::HostToDevice;
  auto upload = [&](DeviceBuffer& dst, const float* src, size_t rows) {
    // Host rows are width floats apart, device rows pitch floats. With width 5 and pitch 8, row h
    // moves from float 5 * h to 8 * h = P, so stacked planes land where the kernels look for them.
    TZ_SAFE_CALL(kUnit, device::memcpy2D(dst.get(), pitchBytes, src, rowBytes, rowBytes, rows, in));
  };
  upload(dU, u, h);
  upload(dV, v, h);
  TZ_SAFE_CALL(kUnit, device::memset(fp.du, 0, 2 * pitchBytes * h));
  upload(dI1, I1, 3 * h);
  upload(dI2, I2, 3 * h);
  TZ_SAFE_CALL(kUnit, device::memset(fp.ST, 0, 6 * pitchBytes * h));
  TZ_SAFE_CALL(kUnit, device::memset(fp.ST2, 0, 6 * pitchBytes * h));
  upload(dConf, Conf, h);
  upload(dGeoU, geoU, hyp * h);
  upload(dGeoV, geoV, hyp * h);
  upload(dGeoConf, geoConf, hyp * h);

  gNonLinearIteration(dI1.get(), dI2.get(), dConf.get(), dGeoU.get(), dGeoV.get(), dGeoConf.get(), nHypos, dU.get(),
                      dV.get(), height, width, pitch, 3, alpha, beta, gamma, fpIters, cgIters, unused, scratch.cg, fp);

  const auto out = device::CopyKind::DeviceToHost;
  TZ_SAFE_CALL(kUnit, device::memcpy2D(u, rowBytes, dU.get(), pitchBytes, rowBytes, h, out));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(v, rowBytes, dV.get(), pitchBytes, rowBytes, h, out));
}

// Entry i of the plane counts belongs to entry i of the field addresses, so both lists must change
// together. The pointers in fp and cg are borrowed from the buffers and stay usable while this
// object lives. In all it takes 30 + 8 = 38 planes of P floats.
LevelScratch::LevelScratch(size_t P) {
  const int fpPlanes[kFpBuffers] = {2, 6, 6, 1, 1, 12, 2};
  float** fpFields[kFpBuffers] = {&fp.du, &fp.ST, &fp.ST2, &fp.diffX, &fp.diffY, &fp.devMatrix, &fp.b};
  for (int i = 0; i < kFpBuffers; ++i) {
    fpBuffers_[i] = DeviceBuffer::plain(kUnit, fpPlanes[i] * P);
    *fpFields[i] = fpBuffers_[i].get();
  }
  // Each solver vector gets two planes, one half for du and one for dv.
  float** cgFields[kCgBuffers] = {&cg.r, &cg.z, &cg.p, &cg.q};
  for (int i = 0; i < kCgBuffers; ++i) {
    cgBuffers_[i] = DeviceBuffer::plain(kUnit, 2 * P);
    *cgFields[i] = cgBuffers_[i].get();
  }
}
