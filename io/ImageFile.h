// Image files: frames in from binary PPM/PGM, PNG and JPEG (8 or 16 bits, grey or colour), pictures out as PNG.
// Every refusal names the file (EFileNotOpened for a file that cannot be opened, EInvalidFileContent for one
// that cannot be decoded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CTensor.h"

// Decoded samples as the file holds them.
struct Raster {
  int width = 0;
  int height = 0;
  int channels = 0;    // 1 (grey) or 3 (R, G, B); an alpha channel is dropped
  int maxValue = 255;  // the largest sample value: 255 (8 bits), 65535 (16 bits) or a PPM/PGM header's maximum
  std::vector<std::uint16_t> samples;  // interleaved, row by row
};

// The image in `path`, its format recognised by its first bytes.
Raster readRaster(const std::string& path);
// The formats one by one (the file is already known to be of that kind).
Raster readPnm(const std::string& path);
Raster readPng(const std::string& path);
Raster readJpeg(const std::string& path);

// Replaces `frame` with the image in `path` as the flow computation takes it: three planes R, G, B of samples
// scaled to 0..255 (sample * 255 / maxValue; a grey image gives three equal planes). 8-bit samples convert
// exactly, so an 8-bit colour PPM that CTensor::readFromPPM also reads gives the command-line program's frame.
void readFrame(const std::string& path, CTensor<float>& frame);

// Writes `raster` (maxValue 255 or 65535, 1 or 3 channels) as an 8- or 16-bit PNG, atomically.
void writePng(const std::string& path, const Raster& raster);
// Writes a three-plane picture of values 0..255 (rounded, clamped) as an 8-bit RGB PNG, atomically.
void writePicture(const std::string& path, const CTensor<float>& picture);
