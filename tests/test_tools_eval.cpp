// tezmar-tools eval: the four measures on a hand-computed case, KITTI truth with its valid channel, the error
// picture and refusals.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "flow/KnownFlow.h"
#include "io/KittiFlow.h"
#include "tools_fixture.h"

namespace {

using toolstest::Result;
using ToolsEval = toolstest::Tools;

// A number after `"key": ` in a JSON object.
double jsonValue(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key << " in " << json;
  return at == std::string::npos ? NAN : std::stod(json.substr(at + key.size() + 4));
}

CTensor<float> flowOf(const std::vector<float>& u, const std::vector<float>& v, int width) {
  CTensor<float> f(width, static_cast<int>(u.size()) / width, 2);
  std::copy(u.begin(), u.end(), f.data);
  std::copy(v.begin(), v.end(), f.data + u.size());
  return f;
}

double degrees(double radians) { return radians * 180.0 / M_PI; }

TEST_F(ToolsEval, HandComputedFigures) {
  // Truth: zero, (3, 4), unknown (a NaN, then the mark), (10, 0). Flow: zero, zero, anything, (10, 0.5).
  CTensor<float> truth = flowOf({0, 3, std::nanf(""), 10, COpticFlow::kUnknownFlow, 1}, {0, 4, 0, 0, 0, 1}, 3);
  CTensor<float> flow = flowOf({0, 0, 5, 10, 7, 1}, {0, 0, 5, 0.5f, 7, 1}, 3);
  COpticFlow::writeMiddlebury(truth, dir.file("t.flo").c_str());
  COpticFlow::writeMiddlebury(flow, dir.file("f.flo").c_str());
  Result r = run("eval " + dir.file("f.flo") + " " + dir.file("t.flo") + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(jsonValue(r.out, "pixels"), 4);
  // Endpoint errors 0, 5, 0.5, 0: only (3, 4) missed by 5 px is an outlier (5 > 3 and 5 > 5% of 5).
  EXPECT_NEAR(jsonValue(r.out, "epe"), 5.5 / 4, 1e-12);
  EXPECT_DOUBLE_EQ(jsonValue(r.out, "fl"), 0.25);
  // Angles between (0, 0, 1) and (3, 4, 1), and between (10, 0.5, 1) and (10, 0, 1).
  const double ae = (degrees(std::acos(1 / std::sqrt(26.0))) + degrees(std::acos(101 / std::sqrt(101 * 101.25)))) / 4;
  EXPECT_NEAR(jsonValue(r.out, "angular_error"), ae, 1e-4);
  // The system's measure: direction differences atan2(4, 3) and atan2(0.5, 10) over all six pixels.
  EXPECT_NEAR(jsonValue(r.out, "direction_error"), degrees(std::atan2(4, 3) + std::atan2(0.5, 10)) / 6, 1e-4);

  // The text form carries the same figures.
  Result text = run("eval " + dir.file("f.flo") + " " + dir.file("t.flo"));
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("endpoint error (EPE)       1.375000 px"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("outliers (Fl)              25.0000 %"), std::string::npos) << text.out;
}

TEST_F(ToolsEval, KittiTruthCountsItsValidPixelsAndDrawsErrors) {
  // A KITTI truth: the left column invalid. The computed flow misses the right column by 4 px.
  CTensor<float> truth(4, 3, 2, 2.0f), flow(4, 3, 2, 2.0f);
  for (int y = 0; y < 3; ++y) {
    truth(0, y, 0) = truth(0, y, 1) = COpticFlow::kUnknownFlow;
    flow(3, y, 0) = 6.0f;
  }
  COpticFlow::writeKitti(dir.file("t.png"), truth);
  COpticFlow::writeMiddlebury(flow, dir.file("f.flo").c_str());
  Result r =
      run("eval " + dir.file("f.flo") + " " + dir.file("t.png") + " --json --error-picture " + dir.file("e.png"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(jsonValue(r.out, "pixels"), 9);
  EXPECT_NEAR(jsonValue(r.out, "epe"), 4.0 / 3, 1e-12);
  EXPECT_NEAR(jsonValue(r.out, "fl"), 1.0 / 3, 1e-12);
  const Raster e = readRaster(dir.file("e.png"));
  auto at = [&](int x, int y, int c) { return e.samples[3 * (y * 4 + x) + c]; };
  EXPECT_EQ(at(0, 1, 2), 96);   // unknown truth
  EXPECT_EQ(at(1, 1, 0), 0);    // exact
  EXPECT_EQ(at(3, 1, 0), 255);  // outlier: red
  EXPECT_EQ(at(3, 1, 1), 0);
}

TEST_F(ToolsEval, Refusals) {
  CTensor<float> none(4, 3, 2, COpticFlow::kUnknownFlow), other(5, 3, 2, 0.0f);
  COpticFlow::writeMiddlebury(none, dir.file("none.flo").c_str());
  COpticFlow::writeMiddlebury(other, dir.file("other.flo").c_str());
  COpticFlow::writeMiddlebury(none, dir.file("f.flo").c_str());
  const struct {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {dir.file("f.flo") + " " + dir.file("none.flo"), 1, "eval: the ground truth has no known pixel"},
      {dir.file("f.flo") + " " + dir.file("other.flo"), 1, "eval: the reference flow is 5 x 3 x 2"},
      {dir.file("f.flo") + " " + dir.file("none.flo") + " --error-picture e.ppm", 2, "must end in .png"},
      {dir.file("f.flo"), 2, "eval takes FLOW TRUTH [options]"},
  };
  for (const auto& c : cases) {
    Result r = run("eval " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

}  // namespace
