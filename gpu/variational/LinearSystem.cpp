// Robust weights of the data, gradient and match terms, and the assembly of the 2x2-block system.
#include "gpu/variational/LinearSystem.h"

#include <cmath>
#include <cstddef>

#include "core/Exceptions.h"

#include "gpu/device/Launch.h"
#include "gpu/device/PlaneCheck.h"
#include "gpu/device/StencilLaunch.h"

// Arithmetic: single precision, each product that is added to a sum fused into it (fmaf), as the device does;
// the robust weights take their square root and division in double precision and are rounded once.

namespace {

// Derivative of the penaliser sqrt(s + 1e-6) without the factor 1/2, scaled by numerator.
TZ_HD inline float robustWeight(double numerator, double s) { return static_cast<float>(numerator / sqrt(s + 1e-6)); }

// Squared linearised constancy residual of the motion tensor T at the increment (a, c): q + 2 t with
// q = T2 + T0 a^2 + T1 c^2 and t = T3 a c + T4 a + T5 c, summed in double; a value below 0 from rounding is 0.
TZ_HD inline float tensorResidual(const float* T, size_t idx, size_t P, float a, float c) {
  float t = (T[idx + 3 * P] * a) * c;
  t = fmaf(T[idx + 4 * P], a, t);
  t = fmaf(T[idx + 5 * P], c, t);
  const float q = T[idx + 2 * P] + fmaf(T[idx + P] * c, c, (T[idx] * a) * a);
  float E = static_cast<float>(static_cast<double>(q) + 2.0 * static_cast<double>(t));
  if (E < 0.0f) E = 0.0f;  // a NaN passes
  return E;
}

// out = numerator / sqrt(E + 1e-6): the data weight (numerator 1) or the gradient weight (numerator gamma).
struct RobustFactor {
  const float* T;
  const float* du;
  const float* dv;
  float* out;
  size_t P;
  int pitch;
  float numerator;
  TZ_HD float at(size_t idx) const {
    const float E = tensorResidual(T, idx, P, du[idx], dv[idx]);
    return robustWeight(static_cast<double>(numerator), static_cast<double>(E));
  }
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    out[idx] = at(idx);
  }
};

// The per-pixel weights that the system assembly reads.
struct PixelWeights {
  float data, gradient, match, matchU, matchV;
};

// Single: the one-hypothesis form (the loop bound is a constant, so the host loop over x has no inner loop).
template <bool Single>
struct MatchFactor {
  const float* u;
  const float* v;
  const float* du;
  const float* dv;
  const float* geoU;
  const float* geoV;
  const float* geoConf;
  float* dPsiMatch;
  float* dPsiMatchU;
  float* dPsiMatchV;
  size_t P;
  int pitch, hypos;
  float beta;
  TZ_HD void operator()(int x, int y) const {
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    PixelWeights w;
    at(idx, w);
    dPsiMatch[idx] = w.match;
    dPsiMatchU[idx] = w.matchU;
    dPsiMatchV[idx] = w.matchV;
  }
  // The three match sums of pixel idx into w.
  TZ_HD void at(size_t idx, PixelWeights& weights) const {
    const float U = u[idx], V = v[idx];
    const float Ua = U + du[idx], Vc = V + dv[idx];
    float S = 0.0f, SU = 0.0f, SV = 0.0f;
    for (int h = 0; h < (Single ? 1 : hypos); ++h) {
      const size_t k = idx + h * P;
      const float conf = geoConf[k];
      // The match planes are read whatever the confidence (same values, and the loop stays branch-free).
      const float gu = geoU[k], gv = geoV[k];
      const float ex = Ua - gu, ey = Vc - gv;
      const float w = robustWeight(static_cast<double>(beta * conf), static_cast<double>(fmaf(ey, ey, ex * ex)));
      const bool match = conf > 0.0f;  // no match where the confidence is 0, negative or not a number
      S = match ? w + S : S;
      SU = match ? fmaf(w, U - gu, SU) : SU;
      SV = match ? fmaf(w, V - gv, SV) : SV;
    }
    weights.match = S;
    weights.matchU = SU;
    weights.matchV = SV;
  }
};

// The weights of a pixel as the weight kernels stored them.
struct StoredWeights {
  const float* dPsiData;
  const float* dPsiGradient;
  const float* dPsiMatch;
  const float* matchU;
  const float* matchV;
  TZ_HD PixelWeights operator()(size_t idx) const {
    return {dPsiData[idx], dPsiGradient[idx], dPsiMatch[idx], matchU[idx], matchV[idx]};
  }
};

// The weights of a pixel formed where the assembly needs them, with the weight kernels' arithmetic (one match
// hypothesis); nothing is stored.
struct FormedWeights {
  RobustFactor data, gradient;
  MatchFactor<true> match;
  TZ_HD PixelWeights operator()(size_t idx) const {
    PixelWeights w;
    w.data = data.at(idx);
    w.gradient = gradient.at(idx);
    match.at(idx, w);
    return w;
  }
};

// One pixel of the system. Scaled: the neighbour weight is the edge weight times alpha, otherwise the edge weight.
// Weights: where the pixel's data, gradient and match weights come from.
template <bool Scaled, bool Border, class Weights = StoredWeights>
struct MakeMatrix {
  float* devMatrix;
  float* b;
  Weights weights;
  const float* ST;
  const float* ST2;
  const float* u;
  const float* v;
  const float* diffX;
  const float* diffY;
  size_t P;
  int height, width, pitch;
  float alpha;

  TZ_HD float weight(float edge) const { return Scaled ? edge * alpha : edge; }

  TZ_HD void operator()(int i, int y) const { at<false>(i, y); }
  // InnerRow: 0 < y < height - 1 is known, so the vertical tests drop out.
  template <bool InnerRow>
  TZ_HD void at(int i, int y) const {
    const int x = stencilColumn<Border>(i, width);
    const size_t idx = static_cast<size_t>(y) * pitch + x;
    const PixelWeights pw = weights(idx);
    const float pD = pw.data, pG = pw.gradient, pM = pw.match;
    const float U = u[idx], V = v[idx];
    float A11 = pM + fmaf(ST[idx], pD, ST2[idx] * pG);
    const float A12 = fmaf(ST[idx + 3 * P], pD, ST2[idx + 3 * P] * pG);
    float A22 = pM + fmaf(ST[idx + P], pD, ST2[idx + P] * pG);
    float b0 = -(pw.matchU + fmaf(ST[idx + 4 * P], pD, ST2[idx + 4 * P] * pG));
    float b1 = -(pw.matchV + fmaf(ST[idx + 5 * P], pD, ST2[idx + 5 * P] * pG));
    // One smoothness coupling with the neighbour at n across an edge of weight `edge`; returns the coupling.
    auto couple = [&](size_t n, float edge) {
      const float w = weight(edge);
      b0 = fmaf(w, u[n] - U, b0);
      b1 = fmaf(w, v[n] - V, b1);
      A11 = A11 + w;
      A22 = A22 + w;
      return -w;
    };
    // Neighbours in the fixed order north, west, east, south; those outside the image add nothing.
    const float cN = InnerRow || y > 0 ? couple(idx - pitch, diffY[idx - pitch]) : 0.0f;
    const float cW = !Border || x > 0 ? couple(idx - 1, diffX[idx - 1]) : 0.0f;
    const float cE = !Border || x < width - 1 ? couple(idx + 1, diffX[idx]) : 0.0f;
    const float cS = InnerRow || y < height - 1 ? couple(idx + pitch, diffY[idx]) : 0.0f;
    devMatrix[idx] = A11;
    devMatrix[idx + P] = A12;
    devMatrix[idx + 2 * P] = A12;
    devMatrix[idx + 3 * P] = A22;
    devMatrix[idx + 4 * P] = cN;
    devMatrix[idx + 6 * P] = cW;
    devMatrix[idx + 8 * P] = cE;
    devMatrix[idx + 10 * P] = cS;
    b[idx] = b0;
    b[idx + P] = b1;
  }
};

template <bool Border>
using MakeScaledMatrix = MakeMatrix<true, Border>;
template <bool Border>
using MakeUnscaledMatrix = MakeMatrix<false, Border>;
template <bool Border>
using MakeFormedMatrix = MakeMatrix<true, Border, FormedWeights>;

inline size_t planeSize(int height, int pitch) { return static_cast<size_t>(pitch) * static_cast<size_t>(height); }

}  // namespace

void DataFactor_kernel(float* ST, float* du, float* dv, float* dPsiData, int height, int width, int pitch) {
  if (!checkPlaneArgs("DataFactor_kernel", height, width, pitch, {ST, du, dv, dPsiData})) return;
  device::launch2D(width, height, RobustFactor{ST, du, dv, dPsiData, planeSize(height, pitch), pitch, 1.0f});
}

void GradientFactor_kernel(float* ST2, float* du, float* dv, float* dPsiGrad, int height, int width, int pitch,
                           float gamma) {
  if (!checkPlaneArgs("GradientFactor_kernel", height, width, pitch, {ST2, du, dv, dPsiGrad})) return;
  device::launch2D(width, height, RobustFactor{ST2, du, dv, dPsiGrad, planeSize(height, pitch), pitch, gamma});
}

void MatchFactor_kernel(float* u, float* v, float* du, float* dv, float* geoU, float* geoV, float* geoConf,
                        float* dPsiMatch, float* dPsiMatchU, float* dPsiMatchV, int Hypos, int height, int width,
                        int pitch, float beta) {
  if (Hypos < 0) throw EInvalidArgument("MatchFactor_kernel: negative number of match hypotheses");
  if (!checkPlaneArgs("MatchFactor_kernel", height, width, pitch,
                      {u, v, du, dv, geoU, geoV, geoConf, dPsiMatch, dPsiMatchU, dPsiMatchV}))
    return;
  const size_t P = planeSize(height, pitch);
  if (Hypos == 1)
    device::launch2D(
        width, height,
        MatchFactor<true>{u, v, du, dv, geoU, geoV, geoConf, dPsiMatch, dPsiMatchU, dPsiMatchV, P, pitch, Hypos, beta});
  else
    device::launch2D(width, height,
                     MatchFactor<false>{u, v, du, dv, geoU, geoV, geoConf, dPsiMatch, dPsiMatchU, dPsiMatchV, P, pitch,
                                        Hypos, beta});
}

void MakeMatrix_kernel(float* devMatrix, float* b, float* dPsiData, float* dPsiGradient, float* dPsiMatch, float* ST,
                       float* ST2, float* matchU, float* matchV, float* u, float* v, float* diffX, float* diffY,
                       int height, int width, int pitch, float /*gamma*/, float alpha) {
  if (!checkPlaneArgs("MakeMatrix_kernel", height, width, pitch,
                      {devMatrix, b, dPsiData, dPsiGradient, dPsiMatch, ST, ST2, matchU, matchV, u, v, diffX, diffY}))
    return;
  const StoredWeights w{dPsiData, dPsiGradient, dPsiMatch, matchU, matchV};
  launchStencil<MakeScaledMatrix>(width, height, devMatrix, b, w, ST, ST2, u, v, diffX, diffY, planeSize(height, pitch),
                                  height, width, pitch, alpha);
}

void MakeMatrix_dummy_kernel(float* devMatrix, float* b, float* dPsiData, float* dPsiGradient, float* dPsiMatch,
                             float* ST, float* ST2, float* matchU, float* matchV, float* u, float* v, float* diffX,
                             float* diffY, int height, int width, int pitch, float /*gamma*/, float /*alpha*/) {
  if (!checkPlaneArgs("MakeMatrix_dummy_kernel", height, width, pitch,
                      {devMatrix, b, dPsiData, dPsiGradient, dPsiMatch, ST, ST2, matchU, matchV, u, v, diffX, diffY}))
    return;
  const StoredWeights w{dPsiData, dPsiGradient, dPsiMatch, matchU, matchV};
  launchStencil<MakeUnscaledMatrix>(width, height, devMatrix, b, w, ST, ST2, u, v, diffX, diffY,
                                    planeSize(height, pitch), height, width, pitch, 1.0f);
}

void assembleSystem(float* devMatrix, float* b, float* ST, float* ST2, float* u, float* v, float* du, float* dv,
                    float* geoU, float* geoV, float* geoConf, float* diffX, float* diffY, int height, int width,
                    int pitch, float alpha, float beta, float gamma) {
  if (!checkPlaneArgs("assembleSystem", height, width, pitch,
                      {devMatrix, b, ST, ST2, u, v, du, dv, geoU, geoV, geoConf, diffX, diffY}))
    return;
  const size_t P = planeSize(height, pitch);
  const FormedWeights w{
      RobustFactor{ST, du, dv, nullptr, P, pitch, 1.0f}, RobustFactor{ST2, du, dv, nullptr, P, pitch, gamma},
      MatchFactor<true>{u, v, du, dv, geoU, geoV, geoConf, nullptr, nullptr, nullptr, P, pitch, 1, beta}};
  launchStencil<MakeFormedMatrix>(width, height, devMatrix, b, w, ST, ST2, u, v, diffX, diffY, P, height, width, pitch,
                                  alpha);
}
