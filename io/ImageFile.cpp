// Format recognition, binary PPM/PGM input and the conversion of decoded samples into frames and back.
#include "io/ImageFile.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Exceptions.h"
#include "io/ImageLimits.h"

namespace {

// A unique_ptr calls its deleter only for a non-null pointer, so fclose is not reached after a
// failed fopen.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForReading(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw EFileNotOpened(stderr, "File not found: " + path);
  return file;
}

struct PnmHeader {
  char kind = 0;  // '5' (grey) or '6' (colour)
  long long width = 0, height = 0, maxValue = 0;
};

// The next header number: white space and "#" comments before it, one white space byte after it.
long long pnmNumber(std::FILE* file, const std::string& path) {
  int c = std::fgetc(file);
  while (c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
    if (c == '#')
      while (c != '\n' && c != EOF) c = std::fgetc(file);
    c = std::fgetc(file);
  }
  // EOF is not a digit either, so a header that ends early is refused here.
  if (c < '0' || c > '9') throw EInvalidFileContent(path, "the PPM/PGM header is malformed");
  long long value = 0;
  for (; c >= '0' && c <= '9'; c = std::fgetc(file)) {
    value = value * 10 + (c - '0');
    // Tested after every digit, so value stays below about ten times the limit and cannot overflow
    // however many digits the file holds. The header's maximum value passes through the same limit
    // before its own range check.
    if (value > kMaxImageSide) throw EInvalidFileContent(path, "the PPM/PGM header announces an implausible size");
  }
  // The loop has already consumed this byte. After the last header number it is the single
  // separator, which leaves the stream at the first sample byte; skipping more white space here
  // would swallow samples that happen to equal a blank.
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
    throw EInvalidFileContent(path, "the PPM/PGM header is malformed");
  return value;
}

PnmHeader readPnmHeader(std::FILE* file, const std::string& path) {
  PnmHeader h;
  char magic[2];
  if (std::fread(magic, 1, 2, file) != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6'))
    throw EInvalidFileContent(path, "not a binary PPM (P6) or PGM (P5) image");
  h.kind = magic[1];
  // Each call moves the stream on, so the three reads must keep the order of the header: width,
  // height, maximum value.
  h.width = pnmNumber(file, path);
  h.height = pnmNumber(file, path);
  h.maxValue = pnmNumber(file, path);
  if (h.maxValue < 1 || h.maxValue > 65535)
    throw EInvalidFileContent(path, "the PPM/PGM maximum value must be 1 to 65535, not " + std::to_string(h.maxValue));
  checkImageSize(path, h.width, h.height);
  return h;
}

// The length is compared first, so memcmp does not look at bytes that a short read left unset.
bool startsWith(const unsigned char* bytes, std::size_t held, const char* prefix, std::size_t length) {
  return held >= length && std::memcmp(bytes, prefix, length) == 0;
}

}  // namespace

// Both sides are bounded before the product is formed, which keeps it at or below 2^40, well
// inside long long. An image 2^20 wide may be 256 high, exactly 2^28 pixels; 257 rows are refused.
bool plausibleImageSize(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

void checkImageSize(const std::string& path, long long width, long long height) {
  if (!plausibleImageSize(width, height))
    throw EInvalidFileContent(path, "the image size " + std::to_string(width) + " x " + std::to_string(height) +
                                        " is empty or implausibly large");
}

Raster readPnm(const std::string& path) {
  File file = openForReading(path);
  const PnmHeader h = readPnmHeader(file.get(), path);
  Raster r;
  r.width = static_cast<int>(h.width);
  r.height = static_cast<int>(h.height);
  r.channels = h.kind == '6' ? 3 : 1;
  r.maxValue = static_cast<int>(h.maxValue);
  // The size check in readPnmHeader has bounded the product and made the narrowing to int above
  // lossless.
  const std::size_t count = static_cast<std::size_t>(h.width * h.height) * r.channels;
  const std::size_t bytesPerSample = h.maxValue > 255 ? 2 : 1;
  // A regular file too short for its samples is refused before they are allocated.
  const char* shortFile = "the file ends before the samples its header announces";
  struct stat info;
  // The position after the header is the offset of the first sample. "P6", "640 480" and "255" on
  // three lines take 15 bytes, so that file must hold at least 15 + 921600 bytes. Where the input
  // is not a regular file or its size is unavailable, the fread below is what detects missing
  // samples.
  const long start = std::ftell(file.get());
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode) && start >= 0 &&
      static_cast<unsigned long long>(info.st_size) < start + count * bytesPerSample)
    throw EInvalidFileContent(path, shortFile);
  std::vector<unsigned char> bytes(count * bytesPerSample);
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) throw EInvalidFileContent(path, shortFile);
  r.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Two-byte samples are stored high byte first: the bytes 1 and 44 give 256 + 44 = 300.
    const std::uint16_t s =
        bytesPerSample == 2 ? static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]) : bytes[i];
    // Keeping samples within maxValue is what lets readFrame scale them without passing 255.
    if (s > h.maxValue) throw EInvalidFileContent(path, "a sample exceeds the header's maximum value");
    r.samples[i] = s;
  }
  return r;
}

namespace {

enum class Format { Pnm, Png, Jpeg };

// The file is opened only for its first eight bytes and closed on return; the chosen decoder opens
// it again from the start. A file shorter than eight bytes can still match the shorter signatures.
Format sniff(const std::string& path) {
  File file = openForReading(path);
  unsigned char bytes[8];
  const std::size_t held = std::fread(bytes, 1, sizeof bytes, file.get());
  if (startsWith(bytes, held, "\x89PNG\r\n\x1a\n", 8)) return Format::Png;
  if (startsWith(bytes, held, "\xff\xd8\xff", 3)) return Format::Jpeg;
  if (startsWith(bytes, held, "P5", 2) || startsWith(bytes, held, "P6", 2)) return Format::Pnm;
  throw EInvalidFileContent(path, "not a PNG, JPEG, binary PPM (P6) or PGM (P5) image");
}

}  // namespace

Raster readRaster(const std::string& path) {
  switch (sniff(path)) {
    case Format::Png:
      return readPng(path);
    case Format::Jpeg:
      return readJpeg(path);
    case Format::Pnm:
      break;
  }
  return readPnm(path);
}

void readFrame(const std::string& path, CTensor<float>& frame) {
  // Decoding comes before setSize, so a file that is refused leaves the caller's frame as it was.
  const Raster r = readRaster(path);
  const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
  frame.setSize(r.width, r.height, 3);
  for (int c = 0; c < 3; ++c) {
    const int from = r.channels == 3 ? c : 0;
    // Turns interleaved samples into stacked planes: with four RGB pixels, the green value of
    // pixel 2 moves from samples[7] to data[6]. The scaling runs in double and is narrowed once:
    // 32768 of 65535 becomes about 127.502.
    for (std::size_t i = 0; i < n; ++i)
      frame.data[c * n + i] =
          static_cast<float>(static_cast<double>(r.samples[i * r.channels + from]) * 255.0 / r.maxValue);
  }
}

void writePicture(const std::string& path, const CTensor<float>& picture) {
  if (picture.zSize != 3 || picture.planeSize() == 0)
    throw EInvalidArgument("writePicture needs a picture of three planes, not " + std::to_string(picture.zSize));
  Raster r;
  r.width = picture.xSize;
  r.height = picture.ySize;
  r.channels = 3;
  r.maxValue = 255;
  const std::size_t n = picture.planeSize();
  r.samples.resize(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const float v = picture.data[c * n + i];
      // The comparisons also settle NaN, which fails both and becomes 0, so lround sees only
      // values strictly between 0 and 255. Halves round up: 254.5 gives 255.
      r.samples[3 * i + c] = static_cast<std::uint16_t>(v >= 255.0f ? 255 : v > 0.0f ? std::lround(v) : 0);
    }
  writePng(path, r);
}
