// Brightness- and gradient-constancy motion tensors of a level (six planes each: J11, J22, J33, J12, J13, J23).
#pragma once

// Accumulates the tensors of every channel of I1 and the warped I2 into ST and ST2, weighted by Conf. The
// derivatives come from the first frame and from the temporal difference I2 - I1 (5-tap central differences,
// clamp-to-edge); three scratch planes for the first derivatives are allocated for the call.
void MakeST(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan);
// The tensors of MakeST into cleared planes, bit for bit, without clearing them first: the first channel's
// entries are added to 0 whatever the planes held (with no channel, both tensors are cleared). The first
// derivatives go to `scratch`, three planes of pitch * height floats the call overwrites.
void makeTensors(float* I1, float* I2, float* ST, float* ST2, float* Conf, int height, int width, int pitch, int nChan,
                 float* scratch);
// c = a - b and c = a * b inside the image.
void Diff_kernel(float* c, float* a, float* b, int height, int width, int pitch);
void Mult_kernel(float* c, float* a, float* b, int height, int width, int pitch);
// Add one channel's brightness-constancy (ST) and gradient-constancy (ST2) tensor entries.
void makeST_kernel(float* ST, float* Ix, float* Iy, float* Iz, float* Conf, int height, int width, int pitch);
void makeST2_kernel(float* ST2, float* Ixx, float* Ixy, float* Iyy, float* Ixz, float* Iyz, float* Conf, int height,
                    int width, int pitch);
