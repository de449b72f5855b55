// Host re-check of the device descriptor matches: for the sampled pixels of frame 1 the forward and backward
// search run again on the host, one candidate after the other, and every disagreement with the match planes is
// printed. It only prints; the planes are never changed.
#pragma once

#include "core/CMatrix.h"
#include "core/CTensor.h"

// Checks the pixels x, y = 12, 16, ... more than 12 inside the frame whose cornerness is at least avg / 8.
// Forward search: window of +-80 cut 12 from the border, row by row, best and second best. Backward search
// from the forward best, when there is one: window cut 4 from the border, strict minimum. Where the backward
// result lies within one pixel of the pixel, the stored match (matchX, matchY, matchConf) is compared with the
// search and each differing part prints its line ("Error U", "Error V", "Error C"; the last shows the backward
// best distance and the pixel's cornerness as its last two values). The first ten checked pixels print their
// forward result. Frames (three colour planes) and their 15 HOG planes, energies E1, E2 and cornerness share
// one size.
void checkMatchesOnHost(const CTensor<float>& image1, const CTensor<float>& image2, const CTensor<float>& hog1,
                        const CTensor<float>& hog2, const CMatrix<float>& E1, const CMatrix<float>& E2,
                        const CMatrix<float>& conf, float avg, const CTensor<float>& matchX,
                        const CTensor<float>& matchY, const CTensor<float>& matchConf);
