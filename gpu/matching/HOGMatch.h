// Descriptor matching: HOG planes of both frames, a cornerness map of frame 1, exhaustive forward and backward
// descriptor search from a 4-pixel grid of sample points, and a forward-backward consistency check with a
// ratio-test confidence. The result is three match planes (u, v, confidence), zero except at kept sample
// points. Device functions take device planes; the wrappers without the g prefix take dense host arrays.
// Bad arguments raise EInvalidArgument; failed device steps end the process with the device reports.
#pragma once

#include <sys/time.h>

// Fills the nOri HOG planes of `hog` (caller-allocated, pitch `pitch`) from the nChan planes of `image`; the host
// backend also writes 0 into the rows' padding columns.
void gComputeHOG(float* image, float* hog, int nChan, int nOri, int height, int width, int pitch);
// The 15 HOG planes of a host image (nChan dense planes) into `hog` (room for 15 dense planes).
void ComputeHOGGPU(float* image, float* hog, int nChan, int width, int height);

// Cornerness map of a device image: gradient magnitude times the smaller eigenvalue of the structure tensor
// smoothed with a Gaussian of standard deviation 4.
void gComputeConfidence(float* image, float* conf, int height, int width, int pitch, int nChan);
// The same for host arrays; `unused` is not read.
void computeConfidenceGPU(float* image, float* unused, float* conf, int height, int width, int nChan);

// Sum of all elements of a device plane, in the fixed order of the device reduction: per row, 256 strided
// partial sums added pairwise, then the row sums in order.
float gCompute2DSum(float* plane, int height, int width, int pitch);
// Sum, in row order and single precision, of `rows` row sums held in device memory.
float compute2DSum_step2(float* rowsum, int rows);
// gCompute2DSum of a dense host plane.
float compute2DSum(float* plane, int height, int width);
// Per-pixel sum of nOri dense host HOG planes into a dense host energy plane.
void computeEnergy(float* hog, float* energy, int height, int width, int nOri);

// The matching stage on device frames (nChan >= 3 planes each; width and height above 24): zeroes u, v and
// Confidence and writes the kept matches at the sample points. Prints the sample grid line and its two
// running timers.
void gCreateAndMatchHOG(float* Image1, float* Image2, float* u, float* v, float* Confidence, int height, int width,
                        int pitch, int nChan);
// The matching stage on host frames (nChan dense planes each) into dense host planes.
void createAndMatchHOG(float* image1, float* image2, float* uOut, float* vOut, float* confOut, int height, int width,
                       int nChan);

// Time stamps and running totals (milliseconds, never reset) of HOG creation and of the match search.
extern timeval start_hogc, finish_hogc, start_hogmatch, finish_hogmatch;
extern double timer_hogc, timer_hogmatch;
