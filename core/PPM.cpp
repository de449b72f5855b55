// Binary PPM (P6) input: the header is scanned byte by byte, the samples are deinterleaved into three planes.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CTensor.h"
#include "core/Exceptions.h"

namespace {

// Largest width or height accepted from a header; larger values cannot describe a real frame.
constexpr long long kMaxSide = 1 << 20;
// Largest maximum sample value of the format; above 255 each sample takes two bytes, most significant first.
constexpr long long kMaxValue = 65535;
// Bytes the header may take, anything before the magic number included: a file or device that holds no header
// within them (such as an endless stream of zeros) is refused instead of being scanned for ever.
constexpr long kMaxHeaderBytes = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

[[noreturn]] void unreadable(const char* name) {
  throw EInvalidFileContent(name, std::string("the file cannot be read (") + std::strerror(errno) + ")");
}

class HeaderReader {
public:
  HeaderReader(std::FILE* file, const char* name) : file_(file), name_(name) {}

  // The next byte; the header never ends at end of file, so running out of bytes refuses the file.
  int next() {
    if (++consumed_ > kMaxHeaderBytes)
      throw EInvalidFileContent(
          name_, "no complete PPM header within the first " + std::to_string(kMaxHeaderBytes) + " bytes");
    int c = std::fgetc(file_);
    if (c == EOF && std::ferror(file_)) unreadable(name_);
    if (c == EOF) throw EInvalidFileContent(name_, "the file ends inside the PPM header");
    return c;
  }
  int peek() {
    int c = next();
    std::ungetc(c, file_);
    --consumed_;
    return c;
  }
  void skipLine() {
    while (next() != '\n') {
    }
  }
  // Skips blanks, line ends and comments (from # to the end of the line) and returns the first byte after them.
  int skipSpace() {
    int c = next();
    while (isSpace(c) || c == '#') {
      if (c == '#') skipLine();
      c = next();
    }
    return c;
  }
  // The decimal number whose first byte is `c`, at most `limit`. It must end in a blank, a line end or a comment;
  // the byte that ends it is left in `c`.
  long long number(int& c, long long limit, const char* what, const char* tooLarge) {
    if (c == '-') throw EInvalidFileContent(name_, std::string("the PPM ") + what + " is negative");
    if (!isDigit(c)) throw EInvalidFileContent(name_, std::string("the PPM ") + what + " is not a number");
    long long value = 0;
    while (isDigit(c)) {
      value = value * 10 + (c - '0');
      if (value > limit) throw EInvalidFileContent(name_, tooLarge);
      c = next();
    }
    if (!isSpace(c) && c != '#') throw EInvalidFileContent(name_, std::string("the PPM ") + what + " is not a number");
    return value;
  }

private:
  std::FILE* file_;
  const char* name_;
  long consumed_ = 0;
};

}  // namespace

template <>
void CTensor<float>::readFromPPM(const char* filename) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename, "rb"));
  if (!file) throw EFileNotOpened(stderr, std::string("File not found: ") + filename);
  HeaderReader header(file.get(), filename);

  // The magic number P6 ends its line. Comment and empty lines may follow; the width then stands at the start
  // of a line. Width, height and maximum value are separated by blanks, line ends or comments, and exactly one
  // blank or line end separates the maximum value from the samples.
  while (header.next() != 'P') {
  }
  if (header.next() != '6') throw EInvalidFileFormat("PPM");
  header.skipLine();
  for (int c = header.peek(); c == '#' || c == '\n'; c = header.peek()) {
    if (header.next() == '#') header.skipLine();
  }
  const char* large = "the PPM header announces an implausibly large frame";
  int c = header.next();
  if (c != '-' && !isDigit(c)) throw EInvalidFileContent(filename, "the PPM width does not begin with a digit");
  const long long width = header.number(c, kMaxSide, "width", large);
  if (c == '#') header.skipLine();
  c = header.skipSpace();
  const long long height = header.number(c, kMaxSide, "height", large);
  if (c == '#') header.skipLine();
  c = header.skipSpace();
  const long long maxValue = header.number(c, kMaxValue, "maximum value", "the PPM maximum value exceeds 65535");
  if (c == '#') throw EInvalidFileContent(filename, "the PPM maximum value is not followed by a single blank");
  if (width == 0 || height == 0) throw EInvalidFileContent(filename, "the PPM header announces an empty frame");
  if (maxValue == 0) throw EInvalidFileContent(filename, "the PPM maximum value is 0");

  // Samples of up to 255 are stored as they are; two-byte samples are scaled to 0..255. A file holding less than
  // half of the announced samples is refused (a regular file before the frame is allocated); a smaller shortfall
  // reads as -1 and is reported.
  const size_t bytesPerSample = maxValue > 255 ? 2 : 1;
  const size_t pixels = static_cast<size_t>(width * height);
  const size_t wanted = 3 * pixels;
  auto refuseShort = [&](size_t held) {
    if (held < wanted / 2)
      throw EInvalidFileContent(filename, "the PPM header announces more samples than the file holds");
  };
  struct stat info;
  const long start = std::ftell(file.get());
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode) && start >= 0)
    refuseShort(static_cast<size_t>(std::max<long long>(0, info.st_size - start)) / bytesPerSample);

  // Sample k of the file is channel k % 3 of pixel k / 3. Every read but the last brings whole pixels.
  std::unique_ptr<float[]> planes(new float[wanted]);
  auto store = [&](size_t k, float value) { planes[(k % 3) * pixels + k / 3] = value; };
  std::vector<unsigned char> chunk(size_t(3) << 15);
  size_t held = 0;
  while (held < wanted) {
    const size_t count = std::min(chunk.size() / bytesPerSample, wanted - held);
    const size_t got = std::fread(chunk.data(), bytesPerSample, count, file.get());
    auto sample = [&](size_t k) {
      return bytesPerSample == 1 ? static_cast<float>(chunk[k])
                                 : static_cast<float>((chunk[2 * k] * 256.0 + chunk[2 * k + 1]) * 255.0 / maxValue);
    };
    size_t k = 0;
    for (size_t pixel = held / 3; k + 3 <= got; k += 3, ++pixel) {
      planes[pixel] = sample(k);
      planes[pixels + pixel] = sample(k + 1);
      planes[2 * pixels + pixel] = sample(k + 2);
    }
    for (; k < got; ++k) store(held + k, sample(k));
    held += got;
    if (got < count) break;
  }
  if (std::ferror(file.get())) unreadable(filename);
  refuseShort(held);
  if (held < wanted) {
    std::fprintf(stderr, "Warning: %s: %zu of the %zu PPM samples are missing and read as -1\n", filename,
                 wanted - held, wanted);
    std::fflush(stderr);
    for (size_t k = held; k < wanted; ++k) store(k, -1.0f);
  }

  delete[] data;
  data = planes.release();
  xSize = static_cast<int>(width);
  ySize = static_cast<int>(height);
  zSize = 3;
}
