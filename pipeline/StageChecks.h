// Checks of the device stages of a fixed-point step against host reference planes: each copies its host inputs
// to the device, runs one stage, copies the result back and compares the interior pixels 5 <= x < width - 5,
// 5 <= y < height - 5 in row order. Differences above a print threshold are printed on standard output; a
// failed requirement prints its condition and the pixel on standard error and ends the process with exit status
// 1 (core/Requirement.h). Host arrays are dense stacks of planes (plane k starts at element k * width * height);
// the tensors hold 6 planes, the matrix 12, the right-hand side 2. Frames of 10 pixels or fewer in a direction
// have no interior pixels: nothing is compared. Negative sizes, null arrays of a non-empty frame and fewer than one
// channel are refused (EInvalidArgument); an empty frame runs nothing.
#pragma once

// Data and gradient weights (DataFactor_kernel, GradientFactor_kernel with gamma, both scaled by 1 / alpha, the
// scaling of the host step) against dataRef and gradRef. Prints "x y : data dataRef : grad gradRef" once for each
// of the two weights whose relative and absolute differences are both above 0.01; requires nothing.
void DataGrad_check(float* ST, float* ST2, float* du, float* dv, float* dataRef, float* gradRef, int height, int width,
                    float alpha, float gamma);

// The system of MakeMatrix_dummy_kernel (edge weights used as they are) into Mat and rhs; the matrix is cleared
// first, so the planes 5, 7, 9 and 11 the kernel never writes come back as 0. Compares planes 0, 1, 2, 3, 4, 6, 8
// and 10 of Mat with InMat (printing "x y : Mat InMat" for a relative difference above 1e-3) and requires them,
// then both planes of rhs against InRhs.
void CreateMatrix_check(float* Mat, float* rhs, float* ST, float* ST2, float* dPsiData, float* dPsiGradient,
                        float* dPsiMatch, float* u, float* v, float* matchU, float* matchV, float* diffX, float* diffY,
                        int height, int width, float gamma, float alpha, float* InMat, float* InRhs);

// The edge weights of gDiffusivity against GX and GY: prints "x y : diffX GX : diffY GY" once for each plane whose
// relative and absolute differences are both above 0.005, and requires a relative difference of at most 5e-3.
void diffusivity_check(float* u, float* v, float* du, float* dv, float* GX, float* GY, int height, int width);

// The motion tensors of MakeST (nChan channel planes of I1 and the warped I2, weight plane Conf) against in_ST and
// in_ST2: prints "x y : myST in_ST" where plane 2 differs by more than 0.005 both relatively and absolutely, and
// requires for every plane a relative or absolute difference of at most 1e-2.
void MakeST_check(float* I1, float* I2, float* in_ST, float* in_ST2, float* Conf, int height, int width, int nChan);
