// Device stages of the fixed-point step against host reference planes, pixel by pixel.
#include "pipeline/StageChecks.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "core/Requirement.h"
#include "gpu/device/DeviceBuffer.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/variational/Diffusivity.h"
#include "gpu/variational/LinearSystem.h"
#include "gpu/variational/MotionTensor.h"
#include "gpu/variational/Pyramid.h"

namespace {

// The unit name of the device reports is fixed by the system's interface: keep it.
constexpr const char* kUnit = "OpticalFlowGPU";
// Pixels this close to the border are not compared: the host and device derivatives treat borders differently.
constexpr int kBorder = 5;

// The device planes of one check: the first allocation is pitched, the others take its row stride. Host stacks
// are dense, device stacks `pitch` floats per row; plane k of either starts at k * height rows.
class StagePlanes {
public:
  // Allocates nothing. The first upload or cleared call creates the buffer that fixes the row
  // stride, so pitch() may be called only after one of them: front() of an empty vector is
  // undefined.
  StagePlanes(int height, int width) : height_(height), width_(width) {}
  int pitch() const { return buffers_.front().pitch(); }

  // A stack of `planes` planes holding the host stack `host`.
  float* upload(const float* host, int planes) {
    // Has to come before the copy, because pitch() reads the buffer that add may just have
    // created. The copy then moves width floats per row and skips the device padding: with a width
    // of 100 and a pitch of 112, 400 bytes go into each 448-byte row.
    float* d = add(planes);
    TZ_SAFE_CALL(kUnit, device::memcpy2D(d, sizeof(float) * pitch(), host, sizeof(float) * width_,
                                         sizeof(float) * width_, rows(planes), device::CopyKind::HostToDevice));
    return d;
  }
  // A stack of `planes` planes of zeros.
  float* cleared(int planes) {
    float* d = add(planes);
    // Clears whole rows, padding included, so one linear memset covers the stack.
    TZ_SAFE_CALL(kUnit, device::memset(d, 0, sizeof(float) * pitch() * rows(planes)));
    return d;
  }
  void download(float* host, const float* d, int planes) const {
    // The reverse of upload: the padding stays behind and `host` receives planes * height dense
    // rows, so it needs room for planes * height * width floats.
    TZ_SAFE_CALL(kUnit, device::memcpy2D(host, sizeof(float) * width_, d, sizeof(float) * pitch(),
                                         sizeof(float) * width_, rows(planes), device::CopyKind::DeviceToHost));
  }

private:
  // The cast widens before the multiplication, so a tall stack does not overflow int.
  size_t rows(int planes) const { return static_cast<size_t>(planes) * height_; }
  float* add(int planes) {
    // Only the first buffer may choose its stride. The kernels take a single pitch for all their
    // planes, so each later buffer is forced to the same one.
    buffers_.push_back(buffers_.empty() ? DeviceBuffer::pitched(kUnit, width_, rows(planes))
                                        : DeviceBuffer::withPitch(kUnit, pitch(), rows(planes)));
    // A borrowed pointer: the buffer stays in buffers_, so callers neither free it nor use it
    // after the StagePlanes object is gone.
    return buffers_.back().get();
  }

  int height_, width_;
  std::vector<DeviceBuffer> buffers_;
};

// f(x, y, gid) for the compared pixels in row order, x fastest.
template <class F>
void forInterior(int height, int width, F f) {
  // A 12 x 11 frame (width x height) gives x = 5, 6 and y = 5, that is gid 65 and 66. With 10 or
  // fewer pixels in a direction the bounds cross and f is not called.
  for (int y = kBorder; y < height - kBorder; ++y)
    for (int x = kBorder; x < width - kBorder; ++x) f(x, y, static_cast<size_t>(y) * width + x);
}

// The print test of the checks: relative and absolute difference both above the threshold (never for a NaN).
bool differs(float device, float reference, double threshold) {
  // Needing both keeps noise out of the output. 0.001 against 0.002 is far apart relatively but
  // only 0.001 absolutely, so a threshold of 0.01 stays silent; 100 against 100.5 passes the
  // absolute test but not the relative one. 1.0 against 1.05 exceeds both and is printed.
  return relativeDifference(device, reference) > threshold && absoluteDifference(device, reference) > threshold;
}

// Requirement texts of the matrix planes 0, 1, 2, 3, 4, 6, 8 and 10; planes 1 and 2 (the off-diagonal entry, which
// may cancel to nearly 0) also pass on an absolute difference below 1e-3.
struct MatrixPlane {
  int plane;
  bool absoluteToo;
  // Text for the failure report, not evaluated. The tolerance actually applied stands in
  // CreateMatrix_check, so a change there has to be repeated here.
  const char* condition;
};
// Table order is test order: at one pixel the first failing entry ends the process, and later
// entries go unreported.
constexpr MatrixPlane kMatrixPlanes[] = {
    {0, false, "fabs((Mat[gid] - InMat[gid])/Mat[gid]) <= 1e-3"},
    {1, true,
     "fabs((Mat[gid+width*height] - InMat[gid+width*height])/Mat[gid+width*height]) <= 1e-3 || "
     "fabs(Mat[gid+width*height] - InMat[gid+width*height])<1e-3"},
    {2, true,
     "fabs((Mat[gid+2*width*height] - InMat[gid+2*width*height])/Mat[gid+2*width*height]) <= 1e-3|| "
     "fabs(Mat[gid+2*width*height] - InMat[gid+2*width*height])<1e-3"},
    {3, false, "fabs((Mat[gid+3*width*height] -InMat[gid+3*width*height])/Mat[gid+3*width*height]) <= 1e-3"},
    {4, false, "fabs((Mat[gid+4*width*height] - InMat[gid+4*width*height])/Mat[gid+4*width*height]) <= 1e-3"},
    {6, false, "fabs((Mat[gid+6*width*height] - InMat[gid+6*width*height])/Mat[gid+6*width*height]) <= 1e-3"},
    {8, false, "fabs((Mat[gid+8*width*height] - InMat[gid+8*width*height])/Mat[gid+8*width*height]) <= 1e-3"},
    {10, false, "fabs((Mat[gid+10*width*height] - InMat[gid+10*width*height])/Mat[gid+10*width*height]) <= 1e-3"},
};
// Indexed by right-hand-side plane. The test is absolute only, unlike that of the matrix planes.
constexpr const char* kRhsConditions[] = {"fabs(rhs[gid] - InRhs[gid]) <= 1e-3",
                                          "fabs(rhs[gid+width*height] - InRhs[gid+width*height]) <= 1e-3"};

// Requirement texts of the six planes of myST and of myST2.
constexpr const char* kSTConditions[6] = {
    "fabs((myST[gid] - in_ST[gid])/myST[gid]) <= 1e-2 "
    "|| fabs(myST[gid+0*width*height] - in_ST[gid+0*width*height]) <= 1e-2",
    "fabs((myST[gid+1*width*height] - in_ST[gid+1*width*height])/myST[gid+1*width*height]) <= 1e-2 "
    "|| fabs(myST[gid+1*width*height] - in_ST[gid+1*width*height]) <= 1e-2",
    "fabs((myST[gid+2*width*height] - in_ST[gid+2*width*height])/myST[gid+2*width*height]) <= 1e-2 "
    "|| fabs(myST[gid+2*width*height] - in_ST[gid+2*width*height]) <= 1e-2",
    "fabs((myST[gid+3*width*height] - in_ST[gid+3*width*height])/myST[gid+3*width*height]) <= 1e-2 "
    "|| fabs(myST[gid+3*width*height] - in_ST[gid+3*width*height]) <= 1e-2",
    "fabs((myST[gid+4*width*height] - in_ST[gid+4*width*height])/myST[gid+4*width*height]) <= 1e-2 "
    "|| fabs(myST[gid+4*width*height] - in_ST[gid+4*width*height]) <= 1e-2",
    "fabs((myST[gid+5*width*height] - in_ST[gid+5*width*height])/myST[gid+5*width*height]) <= 1e-2 "
    "|| fabs(myST[gid+5*width*height] - in_ST[gid+5*width*height]) <= 1e-2",
};
// Entry k has to describe plane k, since MakeST_check picks the text with the same index it uses
// for the data.
constexpr const char* kST2Conditions[6] = {
    "fabs((myST2[gid] - in_ST2[gid])/myST2[gid]) <= 1e-2"
    "|| fabs(myST2[gid+0*width*height] - in_ST2[gid+0*width*height]) <= 1e-2",
    "fabs((myST2[gid+1*width*height] - in_ST2[gid+1*width*height])/myST2[gid+1*width*height]) <= 1e-2 "
    "|| fabs(myST2[gid+1*width*height] - in_ST2[gid+1*width*height]) <= 1e-2",
    "fabs((myST2[gid+2*width*height] - in_ST2[gid+2*width*height])/myST2[gid+2*width*height]) <= 1e-2 "
    "|| fabs(myST2[gid+2*width*height] - in_ST2[gid+2*width*height]) <= 1e-2",
    "fabs((myST2[gid+3*width*height] - in_ST2[gid+3*width*height])/myST2[gid+3*width*height]) <= 1e-2 "
    "|| fabs(myST2[gid+3*width*height] - in_ST2[gid+3*width*height]) <= 1e-2",
    "fabs((myST2[gid+4*width*height] - in_ST2[gid+4*width*height])/myST2[gid+4*width*height]) <= 1e-2 "
    "|| fabs(myST2[gid+4*width*height] - in_ST2[gid+4*width*height]) <= 1e-2",
    "fabs((myST2[gid+5*width*height] - in_ST2[gid+5*width*height])/myST2[gid+5*width*height]) <= 1e-2 "
    "|| fabs(myST2[gid+5*width*height] - in_ST2[gid+5*width*height]) <= 1e-2",
};

}  // namespace

void DataGrad_check(float* ST, float* ST2, float* du, float* dv, float* dataRef, float* gradRef, int height, int width,
                    float alpha, float gamma) {
  // The host arrays are dense, so width is passed as their pitch as well. A false result means an
  // empty frame and leaves before any device allocation.
  if (!checkPlaneArgs("DataGrad_check", height, width, width, {ST, ST2, du, dv, dataRef, gradRef})) return;
  StagePlanes d(height, width);
  float* dDu = d.upload(du, 1);
  float* dDv = d.upload(dv, 1);
  float* dST = d.upload(ST, 6);
  float* dST2 = d.upload(ST2, 6);
  float* dData = d.cleared(1);
  float* dGrad = d.cleared(1);
  const int p = d.pitch();
  // Each weight has its own tensor: ST for the data term, ST2 for the gradient term. Only the
  // latter takes gamma.
  DataFactor_kernel(dST, dDu, dDv, dData, height, width, p);
  GradientFactor_kernel(dST2, dDu, dDv, dGrad, height, width, p, gamma);
  // The references already carry the factor 1 / alpha and the two kernels are not given alpha, so
  // the scaling has to precede the download. With alpha = 50 the weights are multiplied by 0.02.
  Scale_kernel(dData, height, width, p, 1.0f / alpha);
  Scale_kernel(dGrad, height, width, p, 1.0f / alpha);
  const size_t P = static_cast<size_t>(width) * height;
  std::vector<float> data(P), grad(P);
  d.download(data.data(), dData, 1);
  d.download(grad.data(), dGrad, 1);
  forInterior(height, width, [&](int x, int y, size_t gid) {
    const bool dataDiffers = differs(data[gid], dataRef[gid], 0.01);
    const bool gradDiffers = differs(grad[gid], gradRef[gid], 0.01);
    // Both weights share one line format, so a pixel where both differ prints the same line twice.
    for (bool print : {dataDiffers, gradDiffers})
      if (print) std::printf("%d %d : %f %f : %f %f \n", x, y, data[gid], dataRef[gid], grad[gid], gradRef[gid]);
  });
}

void CreateMatrix_check(float* Mat, float* rhs, float* ST, float* ST2, float* dPsiData, float* dPsiGradient,
                        float* dPsiMatch, float* u, float* v, float* matchU, float* matchV, float* diffX, float* diffY,
                        int height, int width, float gamma, float alpha, float* InMat, float* InRhs) {
  if (!checkPlaneArgs(
          "CreateMatrix_check", height, width, width,
          {Mat, rhs, ST, ST2, dPsiData, dPsiGradient, dPsiMatch, u, v, matchU, matchV, diffX, diffY, InMat, InRhs}))
    return;
  StagePlanes d(height, width);
  // Mat and rhs are outputs: their incoming contents are not uploaded, and the kernel starts from
  // zeros.
  float* dMat = d.cleared(12);
  float* dRhs = d.cleared(2);
  float* dST = d.upload(ST, 6);
  float* dST2 = d.upload(ST2, 6);
  float* dData = d.upload(dPsiData, 1);
  float* dGrad = d.upload(dPsiGradient, 1);
  float* dMatch = d.upload(dPsiMatch, 1);
  float* dU = d.upload(u, 1);
  float* dV = d.upload(v, 1);
  float* dMatchU = d.upload(matchU, 1);
  float* dMatchV = d.upload(matchV, 1);
  float* dX = d.upload(diffX, 1);
  float* dY = d.upload(diffY, 1);
  MakeMatrix_dummy_kernel(dMat, dRhs, dData, dGrad, dMatch, dST, dST2, dMatchU, dMatchV, dU, dV, dX, dY, height, width,
                          d.pitch(), gamma, alpha);
  // Overwrites the caller's arrays completely, border included, before anything is compared. Only
  // the comparison is limited to the interior.
  d.download(Mat, dMat, 12);
  d.download(rhs, dRhs, 2);
  const size_t P = static_cast<size_t>(width) * height;
  forInterior(height, width, [&](int x, int y, size_t gid) {
    // Printing has its own loop ahead of the requirements. In a merged loop, a failed requirement
    // would end the process before the remaining planes of this pixel were printed.
    for (const MatrixPlane& m : kMatrixPlanes) {
      // At 640 x 480 a plane has 307200 elements, so plane 3 at pixel (5, 5), gid 3205, is element
      // 924805.
      const size_t i = m.plane * P + gid;
      if (relativeDifference(Mat[i], InMat[i]) > 1e-3) std::printf("%d %d : %f %f \n", x, y, Mat[i], InMat[i]);
    }
    for (const MatrixPlane& m : kMatrixPlanes) {
      const size_t i = m.plane * P + gid;
      // Planes 1 and 2 can be printed above and still pass here: 0.0001 against 0.0003 differs
      // greatly in relative terms but by only 0.0002 absolutely.
      require(relativeWithin(Mat[i], InMat[i], 1e-3) || (m.absoluteToo && absoluteDifference(Mat[i], InMat[i]) < 1e-3),
              m.condition, "CreateMatrix_check", x, y);
    }
    for (int k = 0; k < 2; ++k) {
      const size_t i = k * P + gid;
      // Large values get no relative allowance: 1000 against 1000.01 fails, although the relative
      // difference is only 1e-5.
      require(absoluteDifference(rhs[i], InRhs[i]) <= 1e-3, kRhsConditions[k], "CreateMatrix_check", x, y);
    }
  });
}

void diffusivity_check(float* u, float* v, float* du, float* dv, float* GX, float* GY, int height, int width) {
  if (!checkPlaneArgs("diffusivity_check", height, width, width, {u, v, du, dv, GX, GY})) return;
  StagePlanes d(height, width);
  float* dU = d.upload(u, 1);
  float* dV = d.upload(v, 1);
  float* dDu = d.upload(du, 1);
  float* dDv = d.upload(dv, 1);
  float* dX = d.cleared(1);
  float* dY = d.cleared(1);
  // The flow and its increment go in as separate planes; the edge weights come back in dX and dY.
  gDiffusivity(dU, dV, dDu, dDv, dX, dY, height, width, d.pitch());
  const size_t P = static_cast<size_t>(width) * height;
  std::vector<float> diffX(P), diffY(P);
  d.download(diffX.data(), dX, 1);
  d.download(diffY.data(), dY, 1);
  forInterior(height, width, [&](int x, int y, size_t gid) {
    // Both flags are computed and printed before the requirements, so the values are on record if
    // one of those ends the process.
    for (bool print : {differs(diffX[gid], GX[gid], 0.005), differs(diffY[gid], GY[gid], 0.005)})
      if (print) std::printf("%d %d : %f %f : %f %f \n", x, y, diffX[gid], GX[gid], diffY[gid], GY[gid]);
    // Stricter than the print test, having no absolute alternative. 0.001 against 0.0011 prints
    // nothing, since it differs by only 0.0001, yet fails here with a relative difference near
    // 0.1.
    require(relativeWithin(diffX[gid], GX[gid], 5e-3), "fabs((diffX[gid] - GX[gid])/diffX[gid]) <= 5e-3",
            "diffusivity_check", x, y);
    require(relativeWithin(diffY[gid], GY[gid], 5e-3), "fabs((diffY[gid] - GY[gid])/diffY[gid]) <= 5e-3",
            "diffusivity_check", x, y);
  });
}

void MakeST_check(float* I1, float* I2, float* in_ST, float* in_ST2, float* Conf, int height, int width, int nChan) {
  // Tested before the plane arguments, so a bad channel count is refused even for an empty frame.
  if (nChan < 1) throw EInvalidArgument("MakeST_check: " + std::to_string(nChan) + " channels give no motion tensors");
  if (!checkPlaneArgs("MakeST_check", height, width, width, {I1, I2, in_ST, in_ST2, Conf})) return;
  StagePlanes d(height, width);
  // I1 and I2 each have to hold nChan dense planes. This stack also fixes the pitch for the rest.
  float* dI1 = d.upload(I1, nChan);
  float* dI2 = d.upload(I2, nChan);
  float* dConf = d.upload(Conf, 1);
  float* dST = d.cleared(6);
  float* dST2 = d.cleared(6);
  MakeST(dI1, dI2, dST, dST2, dConf, height, width, d.pitch(), nChan);
  const size_t P = static_cast<size_t>(width) * height;
  std::vector<float> myST(6 * P), myST2(6 * P);
  d.download(myST.data(), dST, 6);
  d.download(myST2.data(), dST2, 6);
  forInterior(height, width, [&](int x, int y, size_t gid) {
    // Plane 2 of the first tensor is the only one with a printed comparison; the other planes show
    // up only through a failed requirement.
    const size_t j33 = 2 * P + gid;
    if (differs(myST[j33], in_ST[j33], 0.005)) std::printf("%d %d : %f %f \n", x, y, myST[j33], in_ST[j33]);
    // Built anew for each pixel, but `mine` is a reference, so the downloaded planes are not
    // copied.
    const struct {
      const std::vector<float>& mine;
      const float* in;
      const char* const* conditions;
    } tensors[] = {{myST, in_ST, kSTConditions}, {myST2, in_ST2, kST2Conditions}};
    // All six planes of the first tensor are tested before the second, so a failure in the second
    // is reported only where the first passes.
    for (const auto& t : tensors)
      for (int k = 0; k < 6; ++k) {
        const size_t i = k * P + gid;
        // Either measure is enough: 0.001 against 0.009 passes by its absolute difference of
        // 0.008, and 100 against 100.9 by its relative one of about 0.009.
        require(relativeWithin(t.mine[i], t.in[i], 1e-2) || absoluteDifference(t.mine[i], t.in[i]) <= 1e-2,
                t.conditions[k], "MakeST_check", x, y);
      }
  });
}
