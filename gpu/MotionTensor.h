// Brightness- and gradient-constancy motion tensors of a level (six planes each: J11, J22, J33, J12, J13, J23).
#pragma once

// Accumulates the tensors of every channel of I1 and the warped I2 into ST and ST2, weighted by Conf.
void MakeST(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan);
void Diff_kernel(float* c, float* a, float* b, int height, int width, int pitch);
void Mult_kernel(float* c, float* a, float* b, int height, int width, int pitch);
