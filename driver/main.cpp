// Command-line driver: reads two PPM frames and writes their flow as a .flo file.
#include <cstdio>

#include "core/CTensor.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage : %s <frame1(.ppm)> <frame2(.ppm)>\n", argv[0]);
    return 0;
  }
  try {
    CTensor<float> image1, image2;
    image1.readFromPPM(argv[1]);
    image2.readFromPPM(argv[2]);
  } catch (...) {
    return 1;
  }
  return 0;
}
