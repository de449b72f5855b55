// Host-driven descriptor matching: the forward search, the backward search and the consistency check of the
// matching stage run on the device for frames, HOG planes and a cornerness map computed elsewhere and held in
// dense host arrays (rows of `width` floats). The sample grid keeps 4 pixels from the border (x, y = 4, 8, ...
// below width - 4, height - 4); the searches still only consider candidates 12 pixels inside the frame.
#pragma once

// Matches frame 1 into frame 2 and fills the dense host planes confOut, uOut and vOut (width * height floats
// each): zero except at kept sample points, which hold the whole-pixel displacement and the ratio-test
// confidence. image1 and image2 hold three colour planes, hog1 and hog2 15 orientation planes, cornerness one.
// Prints, in order: the host and device means of the cornerness; the energies at the pixels (108, 108) and
// (72, 206), only when the frame holds both (at least 109 columns and 207 rows); "GPU Match"; up to ten lines
// of forward matches and failed consistency checks together and up to ten lines of passed checks; "Hog over".
// Frames without sample points (width or height 8 or less) launch nothing and get three zero planes. Frames
// without a pixel are refused with EInvalidArgument.
void HOGMatch(float* image1, float* image2, float* hog1, float* hog2, float* cornerness, float* confOut, float* uOut,
              float* vOut, int width, int height);

// Box mean of the device plane `in` into the device plane `out` (rows `pitch` floats apart), computed on the
// host: each pixel averages the pixels of the (2 r + 1)-square around it, r = boxWidth / 2, that lie inside the
// frame. A box width below 1 or an impossible plane size is refused with EInvalidArgument.
void boxFilterCPU(float* out, float* in, int height, int width, int pitch, int boxWidth);
