// Writes the seed corpus of the image and KITTI flow fuzz targets: small PNG files of every layout libpng gives
// the reader (grey, grey + alpha, palette with transparency, colour, colour + alpha, 1 to 16 bits, interlaced),
// JPEG files (grey, colour, progressive), KITTI flows written by the project's own writer, and truncated and
// corrupted copies of them, so that fuzzing starts inside the decoders and on their error paths.
//   make_seeds <folder>   writes <folder>/image/* and <folder>/kitti/*
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/CTensor.h"
#include "flow/KnownFlow.h"
#include "io/KittiFlow.h"

namespace {

using Bytes = std::vector<unsigned char>;

void fail(const std::string& what) {
  std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
  std::exit(1);
}

void save(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

Bytes load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) fail("cannot read " + path);
  return bytes;
}

// `name` as written, cut to half its length, and with one byte past the header flipped.
void saveWithBrokenCopies(const std::string& folder, const std::string& name, const std::string& ext,
                          const Bytes& bytes) {
  save(folder + "/" + name + ext, bytes);
  save(folder + "/" + name + "-truncated" + ext, Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
  Bytes corrupted = bytes;
  corrupted[corrupted.size() * 2 / 3] ^= 0x5a;
  save(folder + "/" + name + "-corrupted" + ext, corrupted);
}

void onPngError(png_structp, png_const_charp message) { fail(std::string("libpng: ") + message); }

// A 5 x 3 PNG of the given layout with varied samples.
Bytes png(int colour, int depth, bool interlaced) {
  const png_uint_32 width = 5, height = 3;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) fail("no temporary file");
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, nullptr);
  png_infop info = png_create_info_struct(p);
  png_init_io(p, file);
  png_set_IHDR(p, info, width, height, depth, colour, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 200, 40}, {255, 255, 255}};
    png_byte alpha[2] = {0, 128};
    png_set_PLTE(p, info, palette, 4);
    png_set_tRNS(p, info, alpha, 2, nullptr);
  }
  png_write_info(p, info);
  const png_size_t rowBytes = png_get_rowbytes(p, info);
  Bytes image(rowBytes * height);
  const unsigned mask = colour == PNG_COLOR_TYPE_PALETTE ? 3u : 0xffu;
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>((i * 37 + 11) & mask);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.data() + y * rowBytes;
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  Bytes bytes(static_cast<std::size_t>(std::ftell(file)));
  std::rewind(file);
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) fail("cannot read back a PNG");
  std::fclose(file);
  return bytes;
}

// A 9 x 7 JPEG of `components` (1 or 3) channels.
Bytes jpeg(int components, bool progressive) {
  const int width = 9, height = 7;
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);
  for (int y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<JSAMPLE>((y * 53 + i * 29) & 0xff);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

void imageSeeds(const std::string& folder) {
  struct Layout {
    const char* name;
    int colour, depth;
    bool interlaced;
  };
  const Layout layouts[] = {
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false},        {"grey8", PNG_COLOR_TYPE_GRAY, 8, false},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false},      {"greyalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false},  {"rgb8", PNG_COLOR_TYPE_RGB, 8, false},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false},        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
      {"rgb8interlaced", PNG_COLOR_TYPE_RGB, 8, true},
  };
  for (const Layout& l : layouts) saveWithBrokenCopies(folder, l.name, ".png", png(l.colour, l.depth, l.interlaced));
  saveWithBrokenCopies(folder, "grey", ".jpg", jpeg(1, false));
  saveWithBrokenCopies(folder, "colour", ".jpg", jpeg(3, false));
  saveWithBrokenCopies(folder, "progressive", ".jpg", jpeg(3, true));
}

void kittiSeeds(const std::string& folder) {
  // 4 x 3 flow with fractional, extreme and unknown pixels.
  CTensor<float> flow(4, 3, 2, 0.0f);
  const float u[] = {0.0f, 1.5f, -3.25f, 511.98f, -511.5f, 0.015625f, 7.0f, -0.5f, 100.0f, 2.0f, -2.0f, 0.25f};
  for (int i = 0; i < 12; ++i) {
    flow.data[i] = u[i];
    flow.data[12 + i] = -u[11 - i];
  }
  flow.data[5] = flow.data[12 + 5] = COpticFlow::kUnknownFlow;
  const std::string valid = folder + "/flow.png";
  COpticFlow::writeKitti(valid, flow);
  saveWithBrokenCopies(folder, "flow", ".png", load(valid));
  // Layouts the reader refuses or converts: 8-bit colour, 16-bit grey, 16-bit colour with alpha.
  save(folder + "/rgb8.png", png(PNG_COLOR_TYPE_RGB, 8, false));
  save(folder + "/grey16.png", png(PNG_COLOR_TYPE_GRAY, 16, false));
  save(folder + "/rgba16.png", png(PNG_COLOR_TYPE_RGB_ALPHA, 16, false));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: make_seeds <folder>");
  const std::string image = std::string(argv[1]) + "/image", kitti = std::string(argv[1]) + "/kitti";
  std::filesystem::create_directories(image);
  std::filesystem::create_directories(kitti);
  imageSeeds(image);
  kittiSeeds(kitti);
  return 0;
}
