// The host re-check of device matches on fixtures decided by the colour test alone: every HOG bin is 1, so
// every descriptor distance is 0 and the energies are equal, and only pixels of the colour 200 match each
// other. The stored match planes stand for what the device wrote.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/CMatrix.h"
#include "core/CTensor.h"
#include "pipeline/HostMatchCheck.h"

namespace {

using Pixels = std::vector<std::pair<int, int>>;

struct Fixture {
  int w, h;
  CTensor<float> image1, image2, hog, matchX, matchY, matchConf;
  CMatrix<float> energy, conf;
  Fixture(int width, int height)
      : w(width),
        h(height),
        image1(w, h, 3, 0.0f),
        image2(w, h, 3, 100.0f),
        hog(w, h, 15, 1.0f),
        matchX(w, h, 1, 0.0f),
        matchY(w, h, 1, 0.0f),
        matchConf(w, h, 1, 0.0f),
        energy(w, h, 15.0f),
        conf(w, h, 0.0f) {}
  void mark(CTensor<float>& image, const Pixels& pixels) {
    for (auto [x, y] : pixels)
      for (int c = 0; c < 3; ++c) image(x, y, c) = 200.0f;
  }
  std::string check(float avg) {
    testing::internal::CaptureStdout();
    checkMatchesOnHost(image1, image2, hog, hog, energy, energy, conf, avg, matchX, matchY, matchConf);
    return testing::internal::GetCapturedStdout();
  }
};

}  // namespace

// Only the pixel (20, 20) passes the cornerness test (the others have 0, below an eighth of the mean).
TEST(HostMatchCheck, PrintsEachPartThatDiffersFromTheSearch) {
  const std::string searched = "0 : 20 20 -> 23 22 0.000000 1000000000.000000 \n";
  const struct {
    const char* name;
    Pixels marked1, marked2;
    float u, v, conf;
    std::string out;
  } cases[] = {
      // No candidate forward: nothing to search back from (a search from (0, 0) would read outside the planes
      // and return to (20, 20), the only pixel of frame 1 with the colour of frame 2 at (0, 0)).
      {"no forward candidate",
       {{20, 20}},
       {{0, 0}},
       0,
       0,
       0,
       "0 : 20 20 -> 0 0 1000000000.000000 1000000000.000000 \n"},
      // One admissible candidate: the second distance is the sentinel and the confidence 1, as the device has it.
      {"single candidate", {{20, 20}}, {{23, 22}}, 3, 2, 1, searched},
      {"wrong u", {{20, 20}}, {{23, 22}}, 4, 2, 1, searched + "Error U 20 20 : 23 20 20 3 4.000000 0 0\n"},
      {"wrong v and confidence",
       {{20, 20}},
       {{23, 22}},
       3,
       1,
       0.5f,
       searched + "Error V 20 20 : 22 20 2 1.000000\n" +
           "Error C 20 20 : 0.500000 1.000000 0.000000 1000000000.000000 - 0.000000 1.000000 \n"},
      // The backward search keeps the first of equal candidates, (13, 13): not back at (20, 20), no check.
      {"backward returns elsewhere", {{13, 13}, {20, 20}}, {{23, 22}}, 9, 9, 9, searched},
      // The backward window reaches 4 from the border (the device's stops at 12): (20, 5) comes first.
      {"backward window reaches the margin", {{20, 5}, {20, 20}}, {{23, 22}}, 9, 9, 9, searched},
  };
  for (const auto& c : cases) {
    Fixture f(40, 40);
    f.mark(f.image1, c.marked1);
    f.mark(f.image2, c.marked2);
    f.conf(20, 20) = 1.0f;
    f.matchX(20, 20, 0) = c.u;
    f.matchY(20, 20, 0) = c.v;
    f.matchConf(20, 20, 0) = c.conf;
    EXPECT_EQ(f.check(1.0f / 1600.0f), c.out) << c.name;
  }
}

// With an all-zero cornerness map the mean is 0 and every sampled pixel is checked (0 >= 0): 4 x 4 pixels of
// a 40 x 40 frame, the first ten printed in row order. Frames of 24 pixels or fewer have none.
TEST(HostMatchCheck, ZeroCornernessChecksEveryPixelAndSmallFramesNone) {
  Fixture f(40, 40);
  const std::string out = f.check(0.0f);
  EXPECT_EQ(out.rfind("0 : 12 12 -> 0 0 ", 0), 0u) << out;
  EXPECT_NE(out.find("\n9 : 16 20 -> 0 0 1000000000.000000 1000000000.000000 \n"), std::string::npos) << out;
  EXPECT_EQ(out.find("10 : "), std::string::npos);
  for (auto [w, h] : {std::pair{24, 40}, std::pair{40, 24}}) {
    Fixture small(w, h);
    EXPECT_EQ(small.check(0.0f), "") << w << " x " << h;
  }
}
