// eval: a flow against ground truth over the truth's known pixels: endpoint error, angular error of the
// space-time directions, the system's direction measure and the KITTI Fl outlier rate.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "driver/tools/FramePair.h"
#include "driver/tools/Subcommands.h"
#include "flow/FlowError.h"
#include "flow/KnownFlow.h"
#include "io/FlowFiles.h"
#include "io/ImageFile.h"
#include "pipeline/aae.h"

namespace {

// A pixel is an Fl outlier when its endpoint error exceeds 3 px and 5% of the true length; a computed vector
// without a value (NaN) counts as one.
bool outlier(double error, double length) { return std::isnan(error) || (error > 3.0 && error > 0.05 * length); }

// epe is in pixels and the two angles are in degrees. fl is a fraction from 0 to 1 that becomes a
// percentage only in the printed table. pixels counts the truth's known pixels, the divisor of fl.
struct Figures {
  double epe = 0.0, fl = 0.0;
  float angular = 0.0f, direction = 0.0f;
  long long pixels = 0;
};

// Every truth pixel without a known flow gets the unknown mark, NaN components included, so that the library's
// measures skip it.
void markUnknown(CTensor<float>& truth) {
  // Flow tensors are stored plane by plane: u of pixel i lies at i and v at n + i.
  const std::size_t n = truth.planeSize();
  for (std::size_t i = 0; i < n; ++i)
    if (!COpticFlow::isKnownFlow(truth.data[i], truth.data[n + i]))
      truth.data[i] = truth.data[n + i] = COpticFlow::kUnknownFlow;
}

// Indexes both tensors with the truth's plane size, so the flow must have the same dimensions;
// evaluate() has to have accepted the pair first.
void writeErrorPicture(const std::string& path, const CTensor<float>& flow, const CTensor<float>& truth) {
  const std::size_t n = truth.planeSize();
  CTensor<float> picture(truth.xSize, truth.ySize, 3, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float ru = truth.data[i], rv = truth.data[n + i];
    float rgb[3] = {0.0f, 0.0f, 96.0f};  // unknown truth: dark blue
    if (COpticFlow::isKnownFlow(ru, rv)) {
      // The subtraction is done in double, as in evaluate(), so a pixel is red here exactly when
      // it is counted as an outlier there.
      const double error = std::hypot(double(flow.data[i]) - ru, double(flow.data[n + i]) - rv);
      if (outlier(error, std::hypot(double(ru), double(rv)))) {
        rgb[0] = 255.0f;
        rgb[2] = 0.0f;
      } else {
        // Grey grows linearly up to 3 px: an error of 1.5 px gives 127.5. An error of 4 px on a
        // true length of 100 px is above 3 but not above 5% (5 px), so it is no outlier and is
        // capped at white.
        rgb[0] = rgb[1] = rgb[2] = static_cast<float>(255.0 * std::fmin(error / 3.0, 1.0));
      }
    }
    for (int c = 0; c < 3; ++c) picture.data[c * n + i] = rgb[c];
  }
  writePicture(path, picture);
}

// Expects a truth that markUnknown has already been through. The comparability check comes first
// because the loop reads the flow at the truth's indices.
Figures evaluate(CTensor<float>& flow, CTensor<float>& truth) {
  COpticFlow::requireComparableFlows("eval", flow, truth);
  Figures f;
  const std::size_t n = truth.planeSize();
  long long outliers = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float ru = truth.data[i], rv = truth.data[n + i];
    if (!COpticFlow::isKnownFlow(ru, rv)) continue;
    ++f.pixels;
    const double error = std::hypot(double(flow.data[i]) - ru, double(flow.data[n + i]) - rv);
    // The bool adds 0 or 1. A NaN in the computed flow makes the error NaN, which outlier() counts
    // as 1 instead of letting it drop out of the rate.
    outliers += outlier(error, std::hypot(double(ru), double(rv)));
  }
  // Guards the division for fl below: a truth without known pixels is refused, not reported as a
  // perfect score.
  if (f.pixels == 0) throw EInvalidArgument("eval: the ground truth has no known pixel");
  f.epe = COpticFlow::endpointError(flow, truth);
  f.angular = COpticFlow::angularError(flow, truth);
  f.direction = aae(flow, truth);
  f.fl = static_cast<double>(outliers) / static_cast<double>(f.pixels);
  return f;
}

// JSON has no NaN or infinity, so those become null. Seventeen significant digits let a reader
// recover the same double, and the longest such text, about 24 characters, fits the buffer.
std::string json(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

int run(const CCommandLine& args) {
  PairOutputs names;
  // Only the picture name is filled in. checkOutputNames passes over the empty ones, so this
  // checks just the .png ending, before the files are read.
  names.picture = args.text("error-picture", "");
  checkOutputNames(names);
  CTensor<float> flow, truth;
  COpticFlow::readFlowFile(args.positional()[0], flow);
  COpticFlow::readFlowFile(args.positional()[1], truth);
  // Has to come before evaluate(), whose library measures recognise unknown pixels by the mark set
  // here.
  markUnknown(truth);
  const Figures f = evaluate(flow, truth);
  if (args.has("json")) {
    std::printf("{\"epe\": %s, \"angular_error\": %s, \"direction_error\": %s, \"fl\": %s, \"pixels\": %lld}\n",
                json(f.epe).c_str(), json(f.angular).c_str(), json(f.direction).c_str(), json(f.fl).c_str(), f.pixels);
  } else {
    std::printf("pixels with known flow     %lld\n", f.pixels);
    std::printf("endpoint error (EPE)       %.6f px\n", f.epe);
    std::printf("angular error (AE)         %.6f deg\n", static_cast<double>(f.angular));
    std::printf("direction error (AAE)      %.6f deg\n", static_cast<double>(f.direction));
    std::printf("outliers (Fl)              %.4f %%\n", 100.0 * f.fl);
  }
  // Runs after evaluate(), which has checked that the two flows can be compared, and after the
  // figures are printed, so an error in writing the picture does not keep them from being
  // computed.
  if (!names.picture.empty()) writeErrorPicture(names.picture, flow, truth);
  return 0;
}

}  // namespace

// The static is initialised once, on the first call, and later calls return the same object.
const Tool& evalTool() {
  static const Tool tool{
      {"eval",
       "FLOW TRUTH [options]",
       "Compares the flow file FLOW with the ground truth TRUTH (each .flo or KITTI .png) over the truth's known\n"
       "pixels (.flo: |u| and |v| at most 1e9, not NaN; KITTI: the valid channel):\n"
       "  EPE  mean endpoint error, the length of the difference vector;\n"
       "  AE   mean angle between (u, v, 1) and (u_gt, v_gt, 1);\n"
       "  AAE  the system's direction measure: mean |atan2(v, u) - atan2(v_gt, u_gt)| over all pixels, the\n"
       "       unknown ones counting as 0;\n"
       "  Fl   the fraction of pixels whose endpoint error exceeds both 3 px and 5% of the true length.",
       {{"json", nullptr,
         "print one JSON object with the keys epe, angular_error, direction_error, fl (a fraction) and pixels"},
        {"error-picture", "PICTURE.png",
         "write the endpoint error per pixel: black 0 to white 3 px, Fl outliers red, unknown truth dark blue"}},
       2,
       2},
      run};
  return tool;
}
