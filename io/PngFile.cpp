// PNG input and output through libpng. libpng reports errors by a long jump; the functions that set the jump
// point hold no object with a destructor, so the jump skips nothing, and the refusal is raised after it.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/Exceptions.h"
#include "flow/FileReplacement.h"
#include "io/ImageFile.h"
#include "io/ImageLimits.h"

namespace {

// Lives in the caller of decode or encode, so a long jump out of libpng skips no vector
// destructor. The entries of rows point into bytes, so bytes must not be resized once rows has
// been filled.
struct PngState {
  char message[256] = "";
  std::vector<png_bytep> rows;
  std::vector<png_byte> bytes;
};

// libpng does not allow its error callback to return. The text goes into the state first, cut to
// 255 characters if longer, so that the caller can put it into its exception after the jump.
void onError(png_structp png, png_const_charp message) {
  PngState* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped without a trace; only errors end the decoding or encoding.
void onWarning(png_structp, png_const_charp) {}

// Decodes into `r`; false with the state's message on a libpng error.
bool decode(std::FILE* file, Raster& r, PngState& state) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, onError, onWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp yields 0 when called directly and non-zero when onError jumps back, so an error in any
  // libpng call below lands in this cleanup. With a null info the jump point is not set, and the
  // null is passed on so that only png is destroyed.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Stands before any row is allocated, and also keeps the later casts of width and height to int
  // in range.
  if (!plausibleImageSize(width, height)) {
    std::snprintf(state.message, sizeof state.message, "the image size %u x %u is implausible", width, height);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Palettes become RGB, grey below 8 bits becomes 8 bits, alpha is dropped; 16-bit samples stay.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // readPng unpacks whole bytes, so samples packed several to a byte must be widened before they
  // reach it.
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  // Gives 1 for a plain image and 7 for an interlaced one, and must be called before
  // png_read_update_info.
  const int passes = png_set_interlace_handling(png);
  // Applies the requested transformations to info, so the channels, depth and row size must be
  // queried after it. An 8-bit RGBA image 100 pixels wide now reports 3 channels and 300 bytes per
  // row instead of 4 and 400.
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int outDepth = png_get_bit_depth(png, info);
  const png_size_t rowBytes = png_get_rowbytes(png, info);
  if (passes == 1) {
    // Rows are stored as they arrive, so a few bytes announcing a large image are refused at their end without
    // the whole of it being allocated. Interlaced images need every row at once.
    for (png_uint_32 y = 0; y < height; ++y) {
      // The resize may move the buffer, so the row address is computed afresh after it.
      state.bytes.resize((y + std::size_t(1)) * rowBytes);
      png_read_row(png, state.bytes.data() + y * rowBytes, nullptr);
    }
  } else {
    // Sized in full before the row pointers are taken; growing it afterwards would leave them
    // dangling.
    state.bytes.resize(rowBytes * height);
    state.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) state.rows[y] = state.bytes.data() + y * rowBytes;
    png_read_image(png, state.rows.data());
  }
  // Reads the chunks after the pixels too, so an error there still refuses the file.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);

  r.width = static_cast<int>(width);
  r.height = static_cast<int>(height);
  r.channels = channels;
  r.maxValue = outDepth == 16 ? 65535 : 255;
  return true;
}

// Expects state.rows to hold one pointer per image row, with 16-bit samples already laid out high
// byte first. On a libpng error it returns false with the message in the state, as decode does.
bool encode(std::FILE* file, const Raster& r, PngState& state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, onError, onWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, r.width, r.height, r.maxValue == 65535 ? 16 : 8,
               r.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, state.rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Raster readPng(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw EFileNotOpened(stderr, "File not found: " + path);
  Raster r;
  PngState state;
  const bool ok = decode(file, r, state);
  // Closed before the result is tested, because the plain FILE pointer has no owner that would
  // close it when the exception is thrown.
  std::fclose(file);
  if (!ok) throw EInvalidFileContent(path, std::string("PNG decoding failed: ") + state.message);
  const std::size_t count = static_cast<std::size_t>(r.width) * r.height * r.channels;
  r.samples.resize(count);
  // PNG stores 16-bit samples high byte first: the bytes 0x80 and 0x40 give 32832. Combining them
  // by shifts makes the result independent of the machine's byte order.
  for (std::size_t i = 0; i < count; ++i)
    r.samples[i] = r.maxValue == 65535 ? static_cast<std::uint16_t>(state.bytes[2 * i] << 8 | state.bytes[2 * i + 1])
                                       : state.bytes[i];
  return r;
}

void writePng(const std::string& path, const Raster& r) {
  // The sample count must match exactly: the packing loop runs over the samples while the buffer
  // and row pointers are laid out from width, height and channels, so a longer vector would write
  // past the buffer.
  if ((r.channels != 1 && r.channels != 3) || (r.maxValue != 255 && r.maxValue != 65535) || r.width <= 0 ||
      r.height <= 0 || r.samples.size() != static_cast<std::size_t>(r.width) * r.height * r.channels)
    throw EInvalidArgument("writePng needs 1 or 3 channels of 8 or 16 bits matching the size, for " + path);
  PngState state;
  const std::size_t bytesPerSample = r.maxValue == 65535 ? 2 : 1;
  // A 16-bit RGB row of 640 pixels takes 640 * 3 * 2 = 3840 bytes.
  const std::size_t rowBytes = static_cast<std::size_t>(r.width) * r.channels * bytesPerSample;
  state.bytes.resize(rowBytes * r.height);
  for (std::size_t i = 0; i < r.samples.size(); ++i) {
    if (bytesPerSample == 2) {
      state.bytes[2 * i] = static_cast<png_byte>(r.samples[i] >> 8);
      state.bytes[2 * i + 1] = static_cast<png_byte>(r.samples[i] & 0xff);
    } else {
      // The cast keeps the low byte only, so callers must hold 8-bit samples to 255, as
      // writePicture does by clamping.
      state.bytes[i] = static_cast<png_byte>(r.samples[i]);
    }
  }
  state.rows.resize(r.height);
  for (int y = 0; y < r.height; ++y) state.rows[y] = state.bytes.data() + y * rowBytes;
  // Opened only when every row is ready. The commit comes last, and a failed encode throws before
  // reaching it.
  FileReplacement out(path);
  if (!out.file()) throw EFileNotOpened(stderr, "Could not open " + path);
  if (!encode(out.file(), r, state))
    throw EInvalidFileContent(path, std::string("PNG encoding failed: ") + state.message);
  if (!out.commit()) throw EFileNotOpened(stderr, "Could not write " + path);
}
