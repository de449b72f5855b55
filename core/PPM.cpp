// Binary PPM (P6) input: the header is scanned byte by byte, the samples are deinterleaved into three planes.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/CTensor.h"
#include "core/Exceptions.h"

namespace {

// Largest width or height accepted from a header; larger values cannot describe a real frame.
constexpr long long kMaxSide = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class HeaderReader {
public:
  HeaderReader(std::FILE* file, const char* name) : file_(file), name_(name) {}

  // The next byte; the header never ends at end of file, so running out of bytes refuses the file.
  int next() {
    int c = std::fgetc(file_);
    if (c == EOF) throw EInvalidFileContent(name_, "the file ends inside the PPM header");
    return c;
  }
  int peek() {
    int c = next();
    std::ungetc(c, file_);
    return c;
  }
  void skipLine() {
    while (next() != '\n') {
    }
  }
  // Decimal digits starting with `c`; returns the value and leaves the terminating byte in `c`.
  long long number(int& c) {
    long long value = 0;
    while (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > kMaxSide) throw EInvalidFileContent(name_, "the PPM header announces an implausibly large frame");
      c = std::fgetc(file_);
    }
    if (c == EOF) throw EInvalidFileContent(name_, "the file ends inside the PPM header");
    return value;
  }

private:
  std::FILE* file_;
  const char* name_;
};

}  // namespace

template <>
void CTensor<float>::readFromPPM(const char* filename) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(filename, "rb"));
  if (!file) throw EFileNotOpened(stderr, std::string("File not found: ") + filename);
  HeaderReader header(file.get(), filename);

  while (header.next() != 'P') {
  }
  if (header.next() != '6') throw EInvalidFileFormat("PPM");
  header.skipLine();
  while (header.peek() == '#') header.skipLine();
  while (header.peek() == '\n') header.next();

  int c = header.next();
  if (c < '0' || c > '9') throw EInvalidFileContent(filename, "the PPM width does not begin with a digit");
  const long long width = header.number(c);
  while (c < '0' || c > '9') c = header.next();
  const long long height = header.number(c);
  if (c != '\n') header.skipLine();
  header.skipLine();  // maximum value: not used, samples are one byte each
  if (width == 0 || height == 0) throw EInvalidFileContent(filename, "the PPM header announces an empty frame");

  // Read what the file holds, at most the announced samples; a file holding less than half of them is refused
  // before the frame is allocated, a smaller shortfall reads as -1.
  const size_t pixels = static_cast<size_t>(width * height);
  const size_t wanted = 3 * pixels;
  std::vector<unsigned char> bytes;
  size_t held = 0;
  while (held < wanted) {
    bytes.resize(std::min(wanted, held + (size_t(1) << 22)));
    size_t got = std::fread(bytes.data() + held, 1, bytes.size() - held, file.get());
    held += got;
    if (got == 0) break;
  }
  if (held < wanted / 2)
    throw EInvalidFileContent(filename, "the PPM header announces more samples than the file holds");

  std::unique_ptr<float[]> planes(new float[wanted]);
  for (size_t i = 0; i < pixels; ++i)
    for (size_t ch = 0; ch < 3; ++ch) {
      size_t at = 3 * i + ch;
      planes[ch * pixels + i] = at < held ? static_cast<float>(bytes[at]) : -1.0f;
    }
  delete[] data;
  data = planes.release();
  xSize = static_cast<int>(width);
  ySize = static_cast<int>(height);
  zSize = 3;
}
