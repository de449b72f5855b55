// JPEG input through libjpeg-turbo. The library reports errors by a long jump out of the decoder; the function
// that sets the jump point holds no object with a destructor. Corrupt-data warnings (a truncated file, for one)
// refuse the file as well: the library would otherwise fill the missing part with grey.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "core/Exceptions.h"
#include "io/ImageFile.h"
#include "io/ImageLimits.h"

namespace {

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

void onError(j_common_ptr info) {
  JpegError* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message);
  std::longjmp(error->jump, 1);
}

// Warnings (level -1) are kept, the first one as the message; trace messages are ignored.
void onMessage(j_common_ptr info, int level) {
  JpegError* error = reinterpret_cast<JpegError*>(info->err);
  if (level < 0 && error->manager.num_warnings++ == 0) info->err->format_message(info, error->message);
}

bool decode(std::FILE* file, Raster& r, std::vector<JSAMPLE>& bytes, JpegError& error) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = onError;
  error.manager.emit_message = onMessage;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    std::snprintf(error.message, sizeof error.message, "CMYK images are not supported");
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (!plausibleImageSize(info.image_width, info.image_height)) {
    std::snprintf(error.message, sizeof error.message, "the image size %u x %u is implausible", info.image_width,
                  info.image_height);
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Decoding stops at the first warning, and the samples grow row by row: a few bytes announcing a large image
  // are refused without the whole of it being allocated and decoded from nothing.
  jpeg_start_decompress(&info);
  const std::size_t rowSamples = static_cast<std::size_t>(info.output_width) * info.output_components;
  while (info.output_scanline < info.output_height && error.manager.num_warnings == 0) {
    bytes.resize((info.output_scanline + std::size_t(1)) * rowSamples);
    JSAMPROW row = bytes.data() + info.output_scanline * rowSamples;
    jpeg_read_scanlines(&info, &row, 1);
  }
  if (error.manager.num_warnings != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_finish_decompress(&info);
  r.width = static_cast<int>(info.output_width);
  r.height = static_cast<int>(info.output_height);
  r.channels = info.output_components;
  r.maxValue = 255;
  jpeg_destroy_decompress(&info);
  return error.manager.num_warnings == 0;
}

}  // namespace

Raster readJpeg(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw EFileNotOpened(stderr, "File not found: " + path);
  Raster r;
  std::vector<JSAMPLE> bytes;
  JpegError error;
  const bool ok = decode(file, r, bytes, error);
  std::fclose(file);
  if (!ok) throw EInvalidFileContent(path, std::string("JPEG decoding failed: ") + error.message);
  r.samples.assign(bytes.begin(), bytes.end());
  return r;
}
