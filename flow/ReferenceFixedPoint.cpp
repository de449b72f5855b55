// Host fixed-point iteration of one level: motion tensors, diffusivity, robust weights, system assembly and the
// SOR solves.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/Exceptions.h"
#include "core/Filter.h"
#include "flow/ReferenceSolver.h"
#include "flow/ReferenceSteps.h"
#include "gpu/variational/RedBlackSOR.h"

// The timer name is fixed by the system's interface: keep it.
double setup_time = 0.0;

namespace COpticFlow {

namespace {

// 1 / sqrt(s + 1e-6) style normalisations: the square root and the division in double, rounded once.
inline float normalised(double numerator, double s) { return static_cast<float>(numerator / std::sqrt(s)); }

// Derivative of `in` along x or y with `mask` (mirrored borders), into a fresh matrix.
CMatrix<float> derivativeX(const CMatrix<float>& in, const CDerivative<float>& mask) {
  CMatrix<float> out(in.xSize, in.ySize);
  NFilter::filter(in, out, mask, 1);
  return out;
}

CMatrix<float> derivativeY(const CMatrix<float>& in, const CDerivative<float>& mask) {
  CMatrix<float> out(in.xSize, in.ySize);
  NFilter::filter(in, out, 1, mask);
  return out;
}

// Squared linearised residual of the tensor T at the increment (a, c), summed over the channels by the tensor:
// q + 2 t with t = T3 a c + T4 a + T5 c and q = T2 + (T0 a^2 + T1 c^2), formed in double; below 0 from rounding
// it is 0.
float tensorResidual(const CTensor<float>& T, size_t i, size_t P, float a, float c) {
  const float* t = T.data + i;
  const float lin = ((t[3 * P] * a) * c + t[4 * P] * a) + t[5 * P] * c;
  const float q = t[2 * P] + ((t[0] * a) * a + (t[P] * c) * c);
  // This is the expanded square of ix a + iy c + iz. With ix = 1, iy = 0, iz = -2 and unit weight,
  // T0 = 1, T2 = 4 and T4 = -2; the increment a = 2 then gives q = 8, lin = -4 and E = 0.
  const float E = static_cast<float>(static_cast<double>(q) + 2.0 * static_cast<double>(lin));
  // robustWeights takes the root of E + 1e-6, which would be NaN for an E below -1e-6.
  return E < 0.0f ? 0.0f : E;
}

std::string sizeText(int x, int y) { return std::to_string(x) + " x " + std::to_string(y); }

}  // namespace

void requireLevelInputs(const char* operation, const CTensor<float>& image1, const CTensor<float>& image2,
                        const CTensor<float>& geoU, const CTensor<float>& geoV, const CTensor<float>& geoConf,
                        const CMatrix<float>* extra) {
  const std::string op(operation);
  const int W = image1.xSize, H = image1.ySize;
  if (W < 1 || H < 1 || image1.zSize < 1) throw EInvalidArgument(op + ": the first frame is empty");
  if (image2.xSize != W || image2.ySize != H || image2.zSize != image1.zSize)
    throw EInvalidArgument(op + ": the frames differ in size (" + sizeText(W, H) + " x " +
                           std::to_string(image1.zSize) + " and " + sizeText(image2.xSize, image2.ySize) + " x " +
                           std::to_string(image2.zSize) + ")");
  if (geoV.zSize != geoU.zSize || geoConf.zSize != geoU.zSize)
    throw EInvalidArgument(op + ": the match planes differ in number");
  // Tensors without planes stand for "no matches" and may have no size either, so only those with
  // planes are compared with the frames.
  for (const CTensor<float>* m : {&geoU, &geoV, &geoConf})
    if (m->zSize > 0 && (m->xSize != W || m->ySize != H))
      throw EInvalidArgument(op + ": match planes of " + sizeText(m->xSize, m->ySize) + " for frames of " +
                             sizeText(W, H));
  if (extra && (extra->xSize != W || extra->ySize != H))
    throw EInvalidArgument(op + ": extra term of " + sizeText(extra->xSize, extra->ySize) + " for frames of " +
                           sizeText(W, H));
}

void motionTensors(const CTensor<float>& image1, const CTensor<float>& image2, const CMatrix<float>& conf,
                   CTensor<float>& ST, CTensor<float>& ST2) {
  const int W = image1.xSize, H = image1.ySize;
  const size_t P = image1.planeSize();
  ST.setSize(W, H, 6);
  ST2.setSize(W, H, 6);
  // Both tensors start at zero because the channel loop below adds into them.
  ST.fill(0.0f);
  ST2.fill(0.0f);
  const CDerivative<float> mask(5);
  CMatrix<float> I(W, H), Iz(W, H);
  for (int c = 0; c < image1.zSize; ++c) {
    image1.getMatrix(I, c);
    const float* I2 = image2.data + c * P;
    // The difference is taken at the same pixel, so the motion already held in the flow must have
    // been removed by warping image2 beforehand.
    for (size_t i = 0; i < P; ++i) Iz.data[i] = I2[i] - I.data[i];
    const CMatrix<float> Ix = derivativeX(I, mask), Iy = derivativeY(I, mask);
    // Ixy serves as the mixed derivative in both gradient constraints, so the x derivative of Iy
    // is not computed separately.
    const CMatrix<float> Ixx = derivativeX(Ix, mask), Ixy = derivativeY(Ix, mask), Iyy = derivativeY(Iy, mask);
    const CMatrix<float> Ixz = derivativeX(Iz, mask), Iyz = derivativeY(Iz, mask);
    for (size_t i = 0; i < P; ++i) {
      const float ix = Ix.data[i], iy = Iy.data[i], iz = Iz.data[i];
      // Large gradients would otherwise dominate the sum, and 1e-6 keeps the weight finite where
      // the image is flat. With ix = 3 and iy = 4, w is about 0.2, so J[0] grows by 1.8 and J[P]
      // by 3.2.
      const float w = normalised(1.0, ix * ix + iy * iy + 1e-6f);
      float* J = ST.data + i;
      J[0] += ix * ix * w;
      J[P] += iy * iy * w;
      J[2 * P] += iz * iz * w;
      J[3 * P] += w * ix * iy;
      J[4 * P] += w * ix * iz;
      J[5 * P] += w * iy * iz;
      const float ixx = Ixx.data[i], ixy = Ixy.data[i], iyy = Iyy.data[i], ixz = Ixz.data[i], iyz = Iyz.data[i];
      // Gradient constancy gives two constraints per pixel, (ixx, ixy, ixz) for the x derivative
      // and (ixy, iyy, iyz) for the y derivative. Each has its own normalisation, and their
      // products are summed into the same six planes.
      const float wx = normalised(1.0, ixx * ixx + ixy * ixy + 1e-6f);
      const float wy = normalised(1.0, ixy * ixy + iyy * iyy + 1e-6f);
      float* K = ST2.data + i;
      K[0] += ixx * ixx * wx + ixy * ixy * wy;
      K[P] += ixy * ixy * wx + iyy * iyy * wy;
      K[2 * P] += ixz * ixz * wx + iyz * iyz * wy;
      K[3 * P] += (wx * ixx + wy * iyy) * ixy;
      K[4 * P] += wx * ixz * ixx + wy * ixy * iyz;
      K[5 * P] += wx * ixz * ixy + wy * iyz * iyy;
    }
  }
  // A confidence of 0 clears both tensors at the pixel, so there the system is driven by the
  // smoothness and match terms alone. The size of conf is not tested here; nonlinearIteration does
  // that before calling.
  for (int k = 0; k < 6; ++k)
    for (size_t i = 0; i < P; ++i) {
      ST.data[k * P + i] *= conf.data[i];
      ST2.data[k * P + i] *= conf.data[i];
    }
}

void diffusivity(const CTensor<float>& flow, const CTensor<float>& increment, CMatrix<float>& diffX,
                 CMatrix<float>& diffY, CMatrix<float>* extra, float extraWeight) {
  const int W = flow.xSize, H = flow.ySize;
  if (flow.zSize != 2 || increment.xSize != W || increment.ySize != H || increment.zSize != 2)
    throw EInvalidArgument("COpticFlow::diffusivity: the flow and the increment must both have two planes of " +
                           sizeText(W, H));
  if (extra && (extra->xSize != W || extra->ySize != H))
    throw EInvalidArgument("COpticFlow::diffusivity: extra term of " + sizeText(extra->xSize, extra->ySize) +
                           " for a flow of " + sizeText(W, H));
  const size_t P = flow.planeSize();
  diffX.setSize(W, H);
  diffY.setSize(W, H);
  // The sums of both flow components collect here, and the column and row without an edge are
  // skipped by the loops below, so they need a defined start.
  diffX.fill(0.0f);
  diffY.fill(0.0f);
  const CDerivative<float> mask(3);
  CMatrix<float> s(W, H);
  for (int component = 0; component < 2; ++component) {
    // The weights belong to the total flow, so the current increment is added before
    // differentiating.
    for (size_t i = 0; i < P; ++i) s.data[i] = flow.data[component * P + i] + increment.data[component * P + i];
    // Along an edge the forward difference, across it the mean of the two central differences.
    const CMatrix<float> sy = derivativeY(s, mask);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x + 1 < W; ++x) {
        // For a step of 3 along the edge and central differences of 3 and 5 across it, the sum
        // grows by 9 + 16 = 25. If the other component is constant, the final weight is about 1 /
        // 5 = 0.2.
        const float along = s(x + 1, y) - s(x, y), across = (sy(x, y) + sy(x + 1, y)) * 0.5f;
        diffX(x, y) += along * along + across * across;
      }
    const CMatrix<float> sx = derivativeX(s, mask);
    for (int y = 0; y + 1 < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float across = (sx(x, y) + sx(x, y + 1)) * 0.5f, along = s(x, y + 1) - s(x, y);
        diffY(x, y) += across * across + along * along;
      }
  }
  if (extra) {
    std::printf("DF");  // the system's text: keep it
    for (size_t i = 0; i < P; ++i) {
      const float e = extra->data[i];
      // With a positive extraWeight, a large extra value weakens the smoothing across both edges
      // of the pixel. For e = 2 and extraWeight = 25 the term is 100, and the weight in a constant
      // flow falls from 1000 to about 0.1.
      const float term = e * extraWeight * e;
      diffX.data[i] += term;
      diffY.data[i] += term;
    }
  }
  for (size_t i = 0; i < P; ++i) {
    // The 1e-6 limits the weight to about 1000 where the flow is constant. Entries without an edge
    // are converted as well, but assembleSystem does not read them.
    diffX.data[i] = normalised(1.0, static_cast<double>(diffX.data[i]) + 1e-6);
    diffY.data[i] = normalised(1.0, static_cast<double>(diffY.data[i]) + 1e-6);
  }
}

void robustWeights(const CTensor<float>& ST, const CTensor<float>& ST2, const CTensor<float>& geoU,
                   const CTensor<float>& geoV, const CTensor<float>& geoConf, const CTensor<float>& flow,
                   const CTensor<float>& increment, float alpha, float beta, float gamma, RobustWeights& weights) {
  const int W = flow.xSize, H = flow.ySize;
  const size_t P = flow.planeSize();
  // The match members are accumulated over the hypotheses, so values from the previous iteration
  // must be cleared.
  for (CMatrix<float>* m : {&weights.data, &weights.gradient, &weights.match, &weights.matchU, &weights.matchV}) {
    m->setSize(W, H);
    m->fill(0.0f);
  }
  // Dividing the data side by alpha lets diffusivity and assembleSystem use the edge weights
  // unscaled. A larger alpha therefore gives a smoother flow; it must not be zero.
  const float a = 1.0f / alpha;
  const float ag = a * gamma;
  for (size_t i = 0; i < P; ++i) {
    const float du = increment.data[i], dv = increment.data[i + P];
    weights.data.data[i] = normalised(a, static_cast<double>(tensorResidual(ST, i, P, du, dv)) + 1e-6);
    weights.gradient.data[i] = normalised(ag, static_cast<double>(tensorResidual(ST2, i, P, du, dv)) + 1e-6);
  }
  for (int h = 0; h < geoU.zSize; ++h) {
    const float* gu = geoU.data + h * P;
    const float* gv = geoV.data + h * P;
    const float* gc = geoConf.data + h * P;
    for (size_t i = 0; i < P; ++i) {
      // The negated test also skips a NaN confidence. If no hypothesis passes, the three match
      // sums stay 0 and the term vanishes at this pixel.
      if (!(gc[i] > 0.0f)) continue;
      const float u = flow.data[i], v = flow.data[i + P];
      const float eu = (increment.data[i] + u) - gu[i], ev = (increment.data[i + P] + v) - gv[i];
      // The weight falls with the distance between the total flow and the match. With confidence
      // 1, a = 0.1, beta = 2, eu = 3 and ev = 4, it is 0.2 / 5 = 0.04.
      const float w = normalised((gc[i] * a) * beta, static_cast<double>(eu * eu + ev * ev) + 1e-6);
      weights.match.data[i] += w;
      // The increment is left out on purpose: it is the unknown, and its share enters the matrix
      // diagonal through weights.match. Only the known offset from the match goes to the
      // right-hand side.
      weights.matchU.data[i] += (u - gu[i]) * w;
      weights.matchV.data[i] += (v - gv[i]) * w;
    }
  }
}

void assembleSystem(const CTensor<float>& ST, const CTensor<float>& ST2, const RobustWeights& weights,
                    const CTensor<float>& flow, const CMatrix<float>& diffX, const CMatrix<float>& diffY,
                    CTensor<float>& devMatrix, CTensor<float>& b) {
  const int W = flow.xSize, H = flow.ySize;
  const size_t P = flow.planeSize();
  devMatrix.setSize(W, H, 12);
  // Couplings across the image border are not written below and must read as 0.
  devMatrix.fill(0.0f);
  b.setSize(W, H, 2);
  const float* u = flow.data;
  const float* v = flow.data + P;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      const float* J = ST.data + i;
      const float* K = ST2.data + i;
      const float pD = weights.data.data[i], pG = weights.gradient.data[i], pM = weights.match.data[i];
      float* M = devMatrix.data + i;
      // The constant parts of the linearised terms change sign on their way to the right-hand
      // side. b0 and b1 collect the smoothness parts too and are stored only once all neighbours
      // are done.
      float b0 = (-pD * J[4 * P] - pG * K[4 * P]) - weights.matchU.data[i];
      float b1 = (-pD * J[5 * P] - pG * K[5 * P]) - weights.matchV.data[i];
      M[0] = pD * J[0] + pM + pG * K[0];
      // The 2 x 2 block of a pixel is symmetric, so both off-diagonal planes hold the same value.
      M[P] = M[2 * P] = pD * J[3 * P] + pG * K[3 * P];
      M[3 * P] = pD * J[P] + pM + pG * K[P];
      // One smoothness coupling with the neighbour n across an edge of weight w, into coupling planes k, k + 1.
      auto couple = [&](size_t n, float w, int k) {
        // Smoothness acts on u + du, so the known difference of u moves to the right-hand side.
        // With w = 0.5, u[n] = 3 and u[i] = 1, b0 grows by 1, the coupling is -0.5 and the
        // diagonal gains 0.5.
        b0 = w * (u[n] - u[i]) + b0;
        b1 = w * (v[n] - v[i]) + b1;
        M[k * P] = M[(k + 1) * P] = -w;
        M[0] += w;
        M[3 * P] += w;
      };
      // An edge weight is stored at its upper or left pixel, so north and west read it from the
      // neighbour. Both ends of an edge thus use the same weight, which keeps the whole matrix
      // symmetric.
      if (y > 0) couple(i - W, diffY(x, y - 1), 4);
      if (x > 0) couple(i - 1, diffX(x - 1, y), 6);
      if (x < W - 1) couple(i + 1, diffX(x, y), 8);
      if (y < H - 1) couple(i + W, diffY(x, y), 10);
      b.data[i] = b0;
      b.data[i + P] = b1;
    }
}

void nonlinearIteration(const CTensor<float>& image1, const CTensor<float>& image2, const CMatrix<float>& conf,
                        const CTensor<float>& geoU, const CTensor<float>& geoV, const CTensor<float>& geoConf,
                        CTensor<float>& flow, CMatrix<float>* extra, float alpha, float beta, float gamma,
                        float extraWeight, int fpIters, int sorIters, float omega, int) {
  const char* op = "COpticFlow::nonlinearIteration";
  requireLevelInputs(op, image1, image2, geoU, geoV, geoConf, extra);
  const int W = image1.xSize, H = image1.ySize;
  if (conf.xSize != W || conf.ySize != H || flow.xSize != W || flow.ySize != H || flow.zSize != 2)
    throw EInvalidArgument(std::string(op) + ": the confidence or the flow does not have the frames' size " +
                           sizeText(W, H));
  const std::clock_t start = std::clock();
  std::printf("%dx%d \n", W, H);
  CTensor<float> ST, ST2;
  // The frames stay fixed during the level, so the tensors are built once; only the weights depend
  // on the increments.
  motionTensors(image1, image2, conf, ST, ST2);

  // The increments persist across the iterations: each solve starts from the previous one.
  CTensor<float> increment(W, H, 2, 0.0f);
  CMatrix<float> diffX, diffY;
  RobustWeights weights;
  // Each pass freezes the weights at the current increments, which makes the system linear, then
  // solves it. The weights must therefore be computed before the assembly, and the assembly before
  // the solve. With fpIters of 0 the flow is left unchanged.
  for (int it = 0; it < fpIters; ++it) {
    diffusivity(flow, increment, diffX, diffY, extra, extraWeight);
    robustWeights(ST, ST2, geoU, geoV, geoConf, flow, increment, alpha, beta, gamma, weights);
    CTensor<float> devMatrix, b;
    assembleSystem(ST, ST2, weights, flow, diffX, diffY, devMatrix, b);
    float* du = increment.data;
    // The solver works on the planes of increment directly, so the next pass computes its weights
    // from this result. Note that the height is passed before the width.
    SORIterations(devMatrix.data, b.data, du, du + increment.planeSize(), du, H, W, omega, sorIters);
  }
  setup_time += static_cast<double>(std::clock() - start);
  const size_t n = flow.count();
  // The increments are added only after the last pass, because the steps above take flow and
  // increment separately; adding them earlier would count them twice.
  for (size_t i = 0; i < n; ++i) flow.data[i] += increment.data[i];
}

}  // namespace COpticFlow
