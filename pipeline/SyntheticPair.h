// A generated frame pair with known flow: a textured background moved by a small translation and a textured
// square moved by a large one. Used by the demo run and by the accuracy tests; no download needed.
#pragma once

#include "core/CTensor.h"

struct SyntheticMotion {
  int width = 640;
  int height = 480;
  int backgroundU = 3, backgroundV = -2;  // whole-pixel translation of the background
  int objectX = 220, objectY = 150;       // top-left corner of the square in the first frame
  int objectSize = 140;
  int objectU = 44, objectV = 26;  // whole-pixel translation of the square
};

// Fills two 3-plane frames (bytes 0..255 as floats) and the true flow from the first to the second. Pixels of the
// first frame whose correspondence is hidden in the second are marked unknown (both components 1e10).
void makeSyntheticPair(const SyntheticMotion& motion, CTensor<float>& frame1, CTensor<float>& frame2,
                       CTensor<float>& truth);
