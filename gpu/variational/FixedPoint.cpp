// Fixed-point iteration of one level: tensors once, then weights, system and solve per iteration.
#include "gpu/variational/FixedPoint.h"

#include <cstddef>
#include <initializer_list>

#include "core/Exceptions.h"
#include "core/Timing.h"
#include "gpu/device/Device.h"
#include "gpu/variational/Diffusivity.h"
#include "gpu/variational/LinearSystem.h"
#include "gpu/variational/MotionTensor.h"
#include "gpu/device/PlaneCheck.h"

double timer_makematrix = 0.0;
double timer_solver = 0.0;

namespace {
constexpr const char* kUnit = "OpticalFlowGPU";
}  // namespace

void gNonLinearIteration(float* I1, float* I2, float* Conf, float* geoU, float* geoV, float* geoConf, int /*nHypos*/,
                         float* u, float* v, int height, int width, int pitch, int nChan, float alpha, float beta,
                         float gamma, int fpIters, int cgIters, float, CGtmp cg, FPtmp fp) {
  if (!checkPlaneArgs("gNonLinearIteration", height, width, pitch,
                      {I1, I2, Conf, geoU, geoV, geoConf, u, v, fp.du, fp.ST, fp.ST2, fp.dPsiData, fp.dPsiGradient,
                       fp.dPsiMatch, fp.dPsiMatchU, fp.dPsiMatchV, fp.diffX, fp.diffY, fp.devMatrix, fp.b, cg.r, cg.z,
                       cg.p, cg.q}))
    return;
  const timeval start_makematrix = timeOfDay();
  const size_t P = static_cast<size_t>(pitch) * static_cast<size_t>(height);
  float* du = fp.du;
  float* dv = fp.du + P;
  TZ_SAFE_CALL(kUnit, device::memset(du, 0, P * sizeof(float)));
  TZ_SAFE_CALL(kUnit, device::memset(dv, 0, P * sizeof(float)));
  TZ_SAFE_CALL(kUnit, device::memset(fp.ST, 0, 6 * P * sizeof(float)));
  TZ_SAFE_CALL(kUnit, device::memset(fp.ST2, 0, 6 * P * sizeof(float)));

  // The tensors do not depend on the increments: built once per level.
  MakeST(I1, I2, fp.ST, fp.ST2, Conf, height, width, pitch, nChan);

  // The flow stays fixed; each iteration re-evaluates the weights at u + du and solves again from the last du.
  for (int it = 0; it < fpIters; ++it) {
    gDiffusivity(u, v, du, dv, fp.diffX, fp.diffY, height, width, pitch);
    DataFactor_kernel(fp.ST, du, dv, fp.dPsiData, height, width, pitch);
    GradientFactor_kernel(fp.ST2, du, dv, fp.dPsiGradient, height, width, pitch, gamma);
    MatchFactor_kernel(u, v, du, dv, geoU, geoV, geoConf, fp.dPsiMatch, fp.dPsiMatchU, fp.dPsiMatchV, 1, height,
                       width, pitch, beta);
    MakeMatrix_kernel(fp.devMatrix, fp.b, fp.dPsiData, fp.dPsiGradient, fp.dPsiMatch, fp.ST, fp.ST2, fp.dPsiMatchU,
                      fp.dPsiMatchV, u, v, fp.diffX, fp.diffY, height, width, pitch, gamma, alpha);
    const timeval start_solver = timeOfDay();
    gPCG(fp.devMatrix, fp.b, du, dv, height, width, pitch, cgIters, cg);
    device::synchronize();
    const timeval finish_solver = timeOfDay();
    timer_solver += elapsedMs(start_solver, finish_solver);
    TZ_CHECK_ERROR(kUnit, "Solve");
  }
  TZ_CHECK_ERROR(kUnit, "Iterations");

  Add_kernel(u, du, height, width, pitch);
  Add_kernel(v, dv, height, width, pitch);
  device::synchronize();
  const timeval finish_makematrix = timeOfDay();
  timer_makematrix += elapsedMs(start_makematrix, finish_makematrix);
}

void NonLinearIteration(float* I1, float* I2, float* Conf, float* geoU, float* geoV, float* geoConf, int nHypos,
                        float* u, float* v, int height, int width, float alpha, float beta, float gamma, int fpIters,
                        int cgIters, float unused) {
  if (!I1 || !I2 || !Conf || !geoU || !geoV || !geoConf || !u || !v)
    throw EInvalidArgument("NonLinearIteration: an input or flow array is missing");
  if (height < 1 || width < 1) throw EInvalidArgument("NonLinearIteration: the image must be at least 1 x 1 pixels");
  if (nHypos < 1) throw EInvalidArgument("NonLinearIteration: at least one match plane is needed");

  const size_t rowBytes = sizeof(float) * static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  const size_t hyp = static_cast<size_t>(nHypos);
  size_t pitchBytes = 0;
  float* dU = nullptr;
  TZ_SAFE_CALL(kUnit, device::mallocPitch(reinterpret_cast<void**>(&dU), &pitchBytes, rowBytes, h));
  const int pitch = static_cast<int>(pitchBytes / sizeof(float));
  auto planes = [&](size_t n) {
    float* p = nullptr;
    TZ_SAFE_CALL(kUnit, device::malloc(reinterpret_cast<void**>(&p), pitchBytes * h * n));
    return p;
  };
  FPtmp fp{planes(2), planes(6), planes(6), planes(1), planes(1), planes(1),
           planes(1), planes(1), planes(1), planes(1), planes(12), planes(2)};
  float* dV = planes(1);
  float* dI1 = planes(3);
  float* dI2 = planes(3);
  float* dConf = planes(1);
  float* dGeoU = planes(hyp);
  float* dGeoV = planes(hyp);
  float* dGeoConf = planes(hyp);

  const auto in = device::CopyKind::HostToDevice;
  auto upload = [&](float* dst, const float* src, size_t rows) {
    TZ_SAFE_CALL(kUnit, device::memcpy2D(dst, pitchBytes, src, rowBytes, rowBytes, rows, in));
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

  CGtmp cg{planes(2), planes(2), planes(2), planes(2), planes(2)};

  gNonLinearIteration(dI1, dI2, dConf, dGeoU, dGeoV, dGeoConf, nHypos, dU, dV, height, width, pitch, 3, alpha, beta,
                      gamma, fpIters, cgIters, unused, cg, fp);

  const auto out = device::CopyKind::DeviceToHost;
  TZ_SAFE_CALL(kUnit, device::memcpy2D(u, rowBytes, dU, pitchBytes, rowBytes, h, out));
  TZ_SAFE_CALL(kUnit, device::memcpy2D(v, rowBytes, dV, pitchBytes, rowBytes, h, out));
  for (float* p : {dU, dV, dI1, dI2, dConf, dGeoU, dGeoV, dGeoConf, fp.du, fp.ST, fp.ST2, fp.dPsiData,
                   fp.dPsiGradient, fp.dPsiMatch, fp.dPsiMatchU, fp.dPsiMatchV, fp.diffX, fp.diffY, fp.devMatrix,
                   fp.b, cg.r, cg.z, cg.spare, cg.p, cg.q})
    TZ_SAFE_CALL(kUnit, device::free(p));
}
