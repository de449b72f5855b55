// Writers of small image files for the tests: binary PPM/PGM by hand and JPEG through libjpeg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "io/ImageFile.h"
#include "test_util.h"

namespace testimages {

// A binary PPM (3 channels) or PGM (1 channel) of `raster`, two bytes per sample when maxValue exceeds 255.
inline void writePnm(const std::string& path, const Raster& r) {
  std::string bytes = std::string(r.channels == 3 ? "P6" : "P5") + "\n# test image\n" + std::to_string(r.width) + " " +
                      std::to_string(r.height) + "\n" + std::to_string(r.maxValue) + "\n";
  for (std::uint16_t s : r.samples) {
    if (r.maxValue > 255) bytes += static_cast<char>(s >> 8);
    bytes += static_cast<char>(s & 0xff);
  }
  testutil::writeBytes(path, bytes);
}

// A baseline JPEG of an 8-bit raster at quality 95.
inline void writeJpeg(const std::string& path, const Raster& r) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = r.width;
  info.image_height = r.height;
  info.input_components = r.channels;
  info.in_color_space = r.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(r.width) * r.channels);
  for (int y = 0; y < r.height; ++y) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<JSAMPLE>(r.samples[y * row.size() + i]);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

// A raster of reproducible random samples 0..maxValue.
inline Raster randomRaster(int width, int height, int channels, int maxValue, unsigned seed) {
  Raster r;
  r.width = width;
  r.height = height;
  r.channels = channels;
  r.maxValue = maxValue;
  for (float v : testutil::randomValues(static_cast<std::size_t>(width) * height * channels, 0.0f,
                                        static_cast<float>(maxValue) + 1.0f, seed))
    r.samples.push_back(static_cast<std::uint16_t>(std::min<float>(v, static_cast<float>(maxValue))));
  return r;
}

}  // namespace testimages
