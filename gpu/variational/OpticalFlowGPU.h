// The variational stage: coarse-to-fine minimisation over a pyramid of level sizes, followed by five
// full-resolution refinement passes without the match term.
#pragma once

// Process-wide stage timers in milliseconds (accumulated, never reset).
extern double timer_memcpy;
extern double timer_down;
extern double timer_interp_warp;

// Device frames Image1, Image2 (nChan planes each) and the full-resolution match planes in; the final flow planes
// out through u and v (pitched allocations of `width` floats, freed by the caller). An eta outside (0, 1), or one
// that gives no level differing from the one before, is refused (EInvalidArgument).
void gVariationalFlowTezmar(float* Image1, float* Image2, float** u, float** v, float* geoU, float* geoV,
                            float* geoConf, int nHypos, int height, int width, int pitch, int nChan, float sigma,
                            float alpha, float beta, float gamma, float eta, int fpIters, int linIters, int unused);

// The same on host arrays with dense rows of `width` floats; u and v receive height x width floats each.
void variationalFlowTezmar(float* image1, float* image2, float* u, float* v, float* geoU, float* geoV, float* geoConf,
                           int nHypos, int height, int width, int nChan, float unusedSigma, float alpha, float beta,
                           float gamma, float eta, int fpIters, int linIters, int unused);

// The same variational flow without the descriptor matches: geoU, geoV and geoConf are never read (they may be
// null) and the match term sees a confidence of 0 everywhere. sigma > 0 only prints "Filters not yet implemented";
// no smoothing is done.
void variationalFlow(float* image1, float* image2, float* u, float* v, float* geoU, float* geoV, float* geoConf,
                     int nHypos, int height, int width, int nChan, float sigma, float alpha, float beta, float gamma,
                     float eta, int fpIters, int linIters, int unused);

// Number of pyramid levels below full resolution for frames of this size.
int pyramidLevels(int height, int width, float eta);
