// The Middlebury colour wheel and tezmar-tools viz: colours at the primary directions, scale, unknown flow,
// the system's coding and the legend.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "flow/ColorWheel.h"
#include "flow/FlowColor.h"
#include "flow/KnownFlow.h"
#include "tools_fixture.h"

namespace {

using toolstest::Result;
using ToolsViz = toolstest::Tools;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream& operator<<(std::ostream& s, const Rgb& c) { return s << c.r << "," << c.g << "," << c.b; }

Rgb wheel(float u, float v) {
  float r, g, b;
  COpticFlow::wheelColour(u, v, r, g, b);
  return {static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)};
}

TEST(ColorWheel, PrimaryDirectionsZeroAndScale) {
  // Right and left fall on wheel colours 0 and 27, down and up halfway between colours 13-14 and 40-41.
  EXPECT_EQ(wheel(1, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(wheel(-1, 0), (Rgb{0, 209, 255}));
  EXPECT_EQ(wheel(0, 1), (Rgb{255, 229, 0}));
  EXPECT_EQ(wheel(0, -1), (Rgb{88, 0, 255}));
  EXPECT_EQ(wheel(0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(wheel(0.5f, 0), (Rgb{255, 127, 127}));  // half way to white
  EXPECT_EQ(wheel(2, 0), (Rgb{191, 0, 0}));         // beyond the scale: darkened to three quarters
  EXPECT_EQ(wheel(std::nanf(""), 0), (Rgb{0, 0, 0}));
}

TEST_F(ToolsViz, PicturesOfKnownAndUnknownFlow) {
  // Zero, right by 1 and by 2, unknown, NaN, up by 1.
  CTensor<float> flow(6, 1, 2, 0.0f);
  const float u[] = {0, 1, 2, COpticFlow::kUnknownFlow, std::nanf(""), 0};
  const float v[] = {0, 0, 0, 0, 0, -1};
  std::copy(u, u + 6, flow.data);
  std::copy(v, v + 6, flow.data + 6);
  COpticFlow::writeMiddlebury(flow, dir.file("f.flo").c_str());
  auto pixels = [&](const std::string& options) {
    Result r = run("viz " + dir.file("f.flo") + " " + dir.file("p.png") + " " + options);
    EXPECT_EQ(r.status, 0) << options << r.err;
    const Raster p = readRaster(dir.file("p.png"));
    std::vector<Rgb> colours;
    for (std::size_t i = 0; i + 2 < p.samples.size(); i += 3)
      colours.push_back({p.samples[i], p.samples[i + 1], p.samples[i + 2]});
    return colours;
  };
  // Without --max-flow the largest known vector (2) is full colour.
  EXPECT_EQ(pixels(""),
            (std::vector<Rgb>{wheel(0, 0), wheel(0.5f, 0), wheel(1, 0), {0, 0, 0}, {0, 0, 0}, wheel(0, -0.5f)}));
  EXPECT_EQ(pixels("--max-flow 1"),
            (std::vector<Rgb>{wheel(0, 0), wheel(1, 0), wheel(2, 0), {0, 0, 0}, {0, 0, 0}, wheel(0, -1)}));

  // The system's coding at full saturation for length 4: cartesianToRGB of the vector over 4.
  std::vector<Rgb> system = pixels("--coding system --max-flow 4");
  for (int i : {0, 1, 2, 5}) {
    float r, g, b;
    const float scale = static_cast<float>(0.3535533905932738 / (4.0 / (2.0 * std::sqrt(2.0))));
    COpticFlow::cartesianToRGB(scale * u[i], scale * v[i], r, g, b);
    EXPECT_EQ(system[i], (Rgb{int(r), int(g), int(b)})) << i;
  }
  EXPECT_EQ(system[3], (Rgb{0, 0, 0}));
}

TEST_F(ToolsViz, LegendShowsTheWheelAtTheScale) {
  CTensor<float> flow(64, 64, 2, 0.0f);
  COpticFlow::writeMiddlebury(flow, dir.file("zero.flo").c_str());
  ASSERT_EQ(run("viz " + dir.file("zero.flo") + " " + dir.file("p.png") + " --legend --max-flow 3").status, 0);
  const Raster p = readRaster(dir.file("p.png"));
  auto at = [&](int x, int y) {
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * p.width + x);
    return Rgb{p.samples[i], p.samples[i + 1], p.samples[i + 2]};
  };
  // A 16 px disc whose centre is 54, 54: near white there, red at its right rim, cyan-blue at its left.
  EXPECT_EQ(at(0, 0), (Rgb{255, 255, 255}));
  const Rgb centre = at(54, 54), right = at(61, 54), left = at(46, 54);
  EXPECT_GT(centre.g, 200);
  EXPECT_GT(right.r, 200);
  EXPECT_LT(right.g, 100);
  EXPECT_LT(left.r, 100);
  EXPECT_GT(left.b, 200);
}

TEST_F(ToolsViz, Refusals) {
  const struct {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {reference + " p.png --coding hsv", 2, "--coding is wheel or system, not \"hsv\""},
      {reference + " p.png --max-flow 0", 2, "--max-flow must be above 0"},
      {reference + " p.png --max-flow -2", 2, "--max-flow must be above 0"},
      {reference + " p.jpg", 2, "the picture p.jpg must end in .png"},
      {dir.file("none.flo") + " p.png", 1, "Could not open " + dir.file("none.flo")},
      {frame1 + " p.png", 1, "a flow file name ends in .flo (Middlebury) or .png (KITTI)"},
  };
  for (const auto& c : cases) {
    Result r = run("viz " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << c.args << ": " << r.err;
  }
}

}  // namespace
