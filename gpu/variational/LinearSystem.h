// Linear system of one fixed-point step: the robust weights of the data, gradient and match terms at the
// current increments, then the per-pixel 2x2 block, the four neighbour couplings and the right-hand side.
//
// devMatrix holds 12 planes: 0 A11, 1 A21, 2 A12 (= A21), 3 A22, 4 north, 6 west, 8 east, 10 south coupling;
// planes 5, 7, 9 and 11 are never touched. b holds 2 planes, the du and the dv equations. Plane k of a stack
// starts at element k * pitch * height. Only pixels inside width x height are read or written.
#pragma once

// dPsiData = 1 / sqrt(E + 1e-6), E the squared linearised brightness residual of the tensor ST at (du, dv).
void DataFactor_kernel(float* ST, float* du, float* dv, float* dPsiData, int height, int width, int pitch);
// dPsiGrad = gamma / sqrt(E + 1e-6), the same residual of the gradient-constancy tensor ST2.
void GradientFactor_kernel(float* ST2, float* du, float* dv, float* dPsiGrad, int height, int width, int pitch,
                           float gamma);
// Summed match weight over the Hypos planes with positive confidence, and its two right-hand-side sums.
void MatchFactor_kernel(float* u, float* v, float* du, float* dv, float* geoU, float* geoV, float* geoConf,
                        float* dPsiMatch, float* dPsiMatchU, float* dPsiMatchV, int Hypos, int height, int width,
                        int pitch, float beta);
// Matrix and right-hand side; the neighbour weights are the edge weights times alpha (gamma is not read).
void MakeMatrix_kernel(float* devMatrix, float* b, float* dPsiData, float* dPsiGradient, float* dPsiMatch, float* ST,
                       float* ST2, float* matchU, float* matchV, float* u, float* v, float* diffX, float* diffY,
                       int height, int width, int pitch, float gamma, float alpha);
// The same with the edge weights used as they are (neither gamma nor alpha is read).
void MakeMatrix_dummy_kernel(float* devMatrix, float* b, float* dPsiData, float* dPsiGradient, float* dPsiMatch,
                             float* ST, float* ST2, float* matchU, float* matchV, float* u, float* v, float* diffX,
                             float* diffY, int height, int width, int pitch, float gamma, float alpha);
// The system of one fixed-point step in one pass: the data, gradient and match weights (one match hypothesis) as
// DataFactor_kernel, GradientFactor_kernel and MatchFactor_kernel give them, formed per pixel and used at once
// as MakeMatrix_kernel uses them, without being stored. The same devMatrix and b, bit for bit.
void assembleSystem(float* devMatrix, float* b, float* ST, float* ST2, float* u, float* v, float* du, float* dv,
                    float* geoU, float* geoV, float* geoConf, float* diffX, float* diffY, int height, int width,
                    int pitch, float alpha, float beta, float gamma);
