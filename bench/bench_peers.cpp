// Our pipeline against OpenCV's DeepFlow and DIS (medium preset) on the eight Middlebury pairs, in one process,
// at one thread and at every processor the process may use: median wall time over the repetitions, average
// endpoint error against the ground truth (known pixels) and the ratio of our time to DeepFlow's. The three
// methods run in turn (ours, DeepFlow, DIS, ours, ...) so that a drift of the machine's speed hits them alike.
//   bench_peers [repetitions]   (default 3)
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/optflow.hpp>
#include <opencv2/video/tracking.hpp>

#include "BenchSupport.h"
#include "flow/FlowError.h"
#include "gpu/device/Device.h"

namespace {

enum Method { kOurs, kDeepFlow, kDis, kMethods };
const char* const kMethodNames[kMethods] = {"tezmar", "DeepFlow", "DIS"};

struct Result {
  double ms[kMethods];
  double epe[kMethods];
};

// An OpenCV flow (two float channels) as a two-plane tensor, the layout of ours and of the ground truth.
CTensor<float> toTensor(const cv::Mat& flow) {
  CTensor<float> result(flow.cols, flow.rows, 2);
  for (int y = 0; y < flow.rows; ++y)
    for (int x = 0; x < flow.cols; ++x) {
      const cv::Vec2f& uv = flow.at<cv::Vec2f>(y, x);
      result(x, y, 0) = uv[0];
      result(x, y, 1) = uv[1];
    }
  return result;
}

double timeOpenCv(cv::DenseOpticalFlow& method, const cv::Mat& first, const cv::Mat& second, cv::Mat& flow) {
  const auto start = std::chrono::steady_clock::now();
  method.calc(first, second, flow);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void printRow(const char* name, const std::string& size, int threads, const Result& r) {
  std::printf("%-12s %-8s %7d", name, size.c_str(), threads);
  for (int m = 0; m < kMethods; ++m) std::printf(" %11.1f %6.3f", r.ms[m], r.epe[m]);
  std::printf(" %9.2f\n", r.ms[kOurs] / r.ms[kDeepFlow]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 3;
  if (argc > 2 || (argc == 2 && !bench::parseCount(argv[1], 1000, repetitions))) {
    std::fprintf(stderr, "usage: %s [repetitions (1 to 1000, default 3)]\n", argv[0]);
    return 1;
  }
  if (!bench::requireData(argv[0])) return 1;

  const int all = bench::usableCores();
  const int threadCounts[] = {1, all};
  const int countsUsed = all > 1 ? 2 : 1;
  cv::Ptr<cv::DenseOpticalFlow> deepFlow = cv::optflow::createOptFlow_DeepFlow();
  cv::Ptr<cv::DenseOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::DenseOpticalFlow* peers[] = {nullptr, deepFlow.get(), dis.get()};

  std::printf(
      "tezmar against OpenCV %s DeepFlow and DIS (medium preset); repetitions: %d, methods interleaved\n"
      "time: median wall ms of the call; EPE: average endpoint error in px over the known pixels\n\n",
      CV_VERSION, repetitions);
  std::printf("%-12s %-8s %7s", "pair", "size", "threads");
  for (const char* name : kMethodNames) std::printf(" %11s %6s", (std::string(name) + " ms").c_str(), "EPE");
  std::printf(" %9s\n", "ours/DF");

  Result totals[2] = {};
  int pairs = 0;
  for (const char* sequence : bench::kMiddleburyPairs) {
    CTensor<float> first, second, truth;
    if (!bench::loadPair(sequence, first, second, &truth)) return 1;
    const std::string folder = bench::middleburyFolder() + "/" + sequence + "/";
    const cv::Mat grey1 = cv::imread(folder + "frame10.ppm", cv::IMREAD_GRAYSCALE);
    const cv::Mat grey2 = cv::imread(folder + "frame11.ppm", cv::IMREAD_GRAYSCALE);
    if (grey1.empty() || grey2.empty()) {
      std::fprintf(stderr, "OpenCV could not read the pair %s in %s\n", sequence, folder.c_str());
      return 1;
    }

    std::vector<double> times[2][kMethods];
    Result results[2] = {};
    for (int rep = 0; rep < repetitions; ++rep)
      for (int t = 0; t < countsUsed; ++t)
        for (int m = 0; m < kMethods; ++m) {
          CTensor<float> flow;
          if (m == kOurs) {
            device::setHostThreads(threadCounts[t]);
            times[t][m].push_back(bench::timeOurFlow(first, second, flow));
          } else {
            cv::setNumThreads(threadCounts[t]);
            cv::Mat cvFlow;
            times[t][m].push_back(timeOpenCv(*peers[m], grey1, grey2, cvFlow));
            flow = toTensor(cvFlow);
          }
          if (rep == 0) results[t].epe[m] = COpticFlow::endpointError(flow, truth);
        }

    const std::string size = std::to_string(first.xSize) + "x" + std::to_string(first.ySize);
    for (int t = 0; t < countsUsed; ++t) {
      for (int m = 0; m < kMethods; ++m) {
        results[t].ms[m] = bench::median(times[t][m]);
        totals[t].ms[m] += results[t].ms[m];
        totals[t].epe[m] += results[t].epe[m];
      }
      printRow(sequence, size, threadCounts[t], results[t]);
    }
    ++pairs;
  }

  std::printf("\nsum of the medians and mean EPE over the %d pairs\n", pairs);
  for (int t = 0; t < countsUsed; ++t) {
    for (double& epe : totals[t].epe) epe /= pairs;
    printRow("all pairs", "", threadCounts[t], totals[t]);
  }
  return 0;
}
