// Middlebury .flo input and output (little-endian, the host's byte order).
#include "flow/FlowFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void couldNotOpen(const char* name) {
  throw EFileNotOpened(stdout, std::string("Could not open ") + name);
}
[[noreturn]] void couldNotWrite(const char* name) {
  throw EFileNotOpened(stdout, std::string("Could not write ") + name);
}

std::string sizeText(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// Writes the tag, the header integers and the interleaved samples, then closes the file; false when any byte
// could not be written. The header is flushed on its own so that its failure is reported as such.
bool writeAndClose(File file, const CTensor<float>& flow) {
  const std::int32_t width = flow.xSize, height = flow.ySize;
  bool ok = std::fwrite("PIEH", 1, 4, file.get()) == 4;
  bool header = std::fwrite(&width, 4, 1, file.get()) == 1 && std::fflush(file.get()) == 0;
  header = header && std::fwrite(&height, 4, 1, file.get()) == 1 && std::fflush(file.get()) == 0;
  if (!header) say("Problem writing header");
  ok = ok && header;

  const std::size_t n = flow.planeSize();
  const float* u = flow.data;
  const float* v = flow.data + n;
  std::vector<float> row(2 * static_cast<std::size_t>(width));
  for (std::size_t y = 0; ok && y < static_cast<std::size_t>(height); ++y) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
      row[2 * x] = u[y * width + x];
      row[2 * x + 1] = v[y * width + x];
    }
    ok = std::fwrite(row.data(), sizeof(float), row.size(), file.get()) == row.size();
  }
  return std::fclose(file.release()) == 0 && ok;
}

// Creates a fresh file beside `target` that no other writer uses; -1 when the folder does not allow it.
int createTemporary(const std::string& target, std::string& name) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = target + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Reads up to `wanted` floats in bounded steps, so a header announcing more than the file holds costs no more
// memory than the file's content. Returns the number of whole floats read.
std::size_t readUpTo(std::FILE* file, std::vector<float>& samples, std::size_t wanted) {
  constexpr std::size_t kStep = std::size_t(1) << 20;
  std::size_t held = 0;
  while (held < wanted) {
    samples.resize(std::min(wanted, held + kStep));
    std::size_t got = std::fread(samples.data() + held, sizeof(float), samples.size() - held, file);
    held += got;
    if (got == 0) break;
  }
  return held;
}

}  // namespace

namespace COpticFlow {

void writeMiddlebury(CTensor<float>& flow, const char* filename) {
  const bool empty = flow.xSize == 0 && flow.ySize == 0;
  if (!empty && (flow.xSize <= 0 || flow.ySize <= 0 || flow.zSize < 2))
    throw EInvalidArgument("writeMiddlebury needs a flow of two planes with a positive width and height, not " +
                           sizeText(flow.xSize, flow.ySize) + " x " + std::to_string(flow.zSize));
  const char* dot = std::strrchr(filename, '.');
  if (dot == nullptr || std::strcmp(dot, ".flo") != 0) say(std::string(filename) + " should have extension '.flo'");

  struct stat old;
  const bool exists = ::stat(filename, &old) == 0;
  if (exists && (S_ISDIR(old.st_mode) || ::access(filename, W_OK) != 0)) couldNotOpen(filename);
  if (exists && !S_ISREG(old.st_mode)) {
    // A device or pipe holds no previous flow to protect: write straight into it.
    File file(std::fopen(filename, "wb"));
    if (!file) couldNotOpen(filename);
    if (!writeAndClose(std::move(file), flow)) couldNotWrite(filename);
    return;
  }

  // The temporary file goes beside the file a symbolic link points to, so the link keeps pointing at the flow.
  std::string target = filename;
  if (exists) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(filename, nullptr), &std::free);
    if (real) target = real.get();
  }
  std::string temporary;
  const int fd = createTemporary(target, temporary);
  if (fd < 0) couldNotOpen(filename);
  if (exists) ::fchmod(fd, old.st_mode & 07777);
  File file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    std::remove(temporary.c_str());
    couldNotOpen(filename);
  }
  if (!writeAndClose(std::move(file), flow) || std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    couldNotWrite(filename);
  }
}

void readMiddlebury(const char* filename, CTensor<float>& flow) {
  File file(std::fopen(filename, "rb"));
  struct stat info;
  if (!file || ::fstat(::fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) couldNotOpen(filename);

  unsigned char header[12];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header)
    throw EInvalidFileContent(filename, "the file ends inside the flow header");
  std::int32_t width, height;
  std::memcpy(&width, header + 4, 4);
  std::memcpy(&height, header + 8, 4);
  if (width == 0 && height == 0) {  // the empty flow, as writeMiddlebury writes it
    flow = CTensor<float>();
    return;
  }
  if (width <= 0 || height <= 0)
    throw EInvalidFileContent(filename, "the flow header announces a field of " + sizeText(width, height));

  // A file holding less than half of the announced samples is refused before the flow is allocated; a smaller
  // shortfall reads the missing elements as 0.
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> samples;
  const std::size_t held = readUpTo(file.get(), samples, 2 * n);
  if (held < n)
    throw EInvalidFileContent(filename, "the flow header announces " + sizeText(width, height) +
                                            " pixels, more than the file holds");
  samples.resize(2 * n);
  std::fill(samples.begin() + static_cast<std::ptrdiff_t>(held), samples.end(), 0.0f);

  flow.setSize(width, height, 2);
  float* u = flow.data;
  float* v = flow.data + n;
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = samples[2 * i];
    v[i] = samples[2 * i + 1];
  }
}

}  // namespace COpticFlow
