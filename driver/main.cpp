// Command-line driver: two PPM frames in, their flow out as a .flo file, and optionally the average angular
// error against a reference flow.
#include <cstdio>
#include <exception>
#include <string>

#include "core/CTensor.h"
#include "core/Exceptions.h"
#include "flow/FlowFile.h"
#include "pipeline/FlowPipeline.h"
#include "pipeline/ModelParams.h"
#include "pipeline/PairMemory.h"
#include "pipeline/aae.h"

namespace {

void printUsage(const char* program) {
  std::printf(
      "Usage : %s <frame1(.ppm)> <frame2(.ppm)> [<sigma> <alpha> <beta> <gamma> <eta> <fixed pt iters> <lin solve "
      "iters> [<reference flow>]]\n",
      program);
  // The wording is the program's fixed usage text; the defaults come from the model record.
  const ModelParams d;
  std::printf(
      "The program reads frame1 and frame2 and computes the Optical Flow using the TEZMAR algorithm. It then outputs "
      "the flow in .flo format as frame1.ppm.flo. The program takes 2, 9 or 10 arguments.\n"
      "frame1 - Frame 1 in ppm format (required)\n"
      "frame2 - Frame 2 in ppm format (required)\n"
      "sigma - std. deviation for Gaussian filter for presmoothing (optional) - default %s\n"
      "alpha - smoothness of flow field (optional) - default %s\n"
      "beta  - influence of descriptor matching (optional) - default %s\n"
      "gamma - influence of gradient constancy assumption (optional) - default %s\n"
      "eta   - scaling factor (optional) - default %s\n"
      "fixed pt iters - Number of iterations for fixed point loop (optional) - default %d\n"
      "lin solve iters - Number of iterations for linear solver (Preconditioned conjugate gradient) (optional) - "
      "default %d\n"
      "reference flow - Groundth truth flow (for computing AAE) in flo format (optional)\n",
      parameterText(d.sigma).c_str(), parameterText(d.alpha).c_str(), parameterText(d.beta).c_str(),
      parameterText(d.gamma).c_str(), parameterText(d.eta).c_str(), d.fpIters, d.linIters);
}

// The seven parameters from their texts, in the usage text's order; a text that is not a number of its kind, or a
// value for which the method is undefined, is refused with the parameter's name.
ModelParams parseParameters(char** texts) {
  static const char* const names[7] = {"sigma", "alpha", "beta", "gamma", "eta", "fixed pt iters", "lin solve iters"};
  ModelParams p;
  float* numbers[] = {&p.sigma, &p.alpha, &p.beta, &p.gamma, &p.eta};
  int* counts[] = {&p.fpIters, &p.linIters};
  std::string problem;
  for (int i = 0; i < 7 && problem.empty(); ++i)
    problem = i < 5 ? readNumber(names[i], texts[i], *numbers[i]) : readCount(names[i], texts[i], *counts[i - 5]);
  if (problem.empty()) problem = parameterProblem(p, names);
  if (!problem.empty()) throw EInvalidArgument(problem);
  return p;
}

int run(int argc, char** argv) {
  const int n = argc - 1;
  if (n < 2) {
    printUsage(argv[0]);
    return 0;
  }
  // Every step names itself when an allocation fails inside it; the flow computation also says what it needed.
  CTensor<float> image1, image2, flow;
  reportingAllocation(std::string("reading ") + argv[1], [&] { image1.readFromPPM(argv[1]); });
  reportingAllocation(std::string("reading ") + argv[2], [&] { image2.readFromPPM(argv[2]); });

  ModelParams params;
  if (n > 2 && n < 9) {
    std::printf("Run %s for usage  \n", argv[0]);
    return 0;
  }
  if (n >= 9) params = parseParameters(argv + 3);
  reportingAllocation("computing the flow: " + pairMemoryText(image1.xSize, image1.ySize, image1.zSize),
                      [&] { runFlowGPU(image1, image2, flow, params); });
  // The reference is read before the output is written, so that naming the output as the reference compares
  // with what the file held; a reference that cannot be read still leaves the flow written.
  CTensor<float> reference;
  std::exception_ptr referenceFailure;
  if (n >= 10) {
    try {
      reportingAllocation(std::string("reading ") + argv[10], [&] { COpticFlow::readMiddlebury(argv[10], reference); });
    } catch (...) {
      referenceFailure = std::current_exception();
    }
  }
  const std::string output = std::string(argv[1]) + "TEZMAR" + ".flo";
  reportingAllocation("writing " + output, [&] { COpticFlow::writeMiddlebury(flow, output.c_str()); });
  if (referenceFailure) std::rethrow_exception(referenceFailure);
  if (n >= 10) {
    float error = 0.0f;
    reportingAllocation(std::string("comparing with ") + argv[10], [&] { error = aae(flow, reference); });
    std::printf("AAE = %f \n", static_cast<double>(error));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every refusal of the library has already written its message when it is raised; the run ends with status 1.
  try {
    return run(argc, argv);
  } catch (...) {
    std::fflush(stdout);
    return 1;
  }
}
