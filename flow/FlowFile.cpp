// Middlebury .flo input and output (little-endian, the host's byte order).
#include "flow/FlowFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "flow/FileReplacement.h"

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

// Writes the tag, the header integers and the interleaved samples and flushes them; false when any byte could not
// be written. The header is flushed on its own so that its failure is reported as such.
bool writeContents(std::FILE* file, const CTensor<float>& flow) {
  const std::int32_t width = flow.xSize, height = flow.ySize;
  bool ok = std::fwrite("PIEH", 1, 4, file) == 4;
  bool header = std::fwrite(&width, 4, 1, file) == 1 && std::fflush(file) == 0;
  header = header && std::fwrite(&height, 4, 1, file) == 1 && std::fflush(file) == 0;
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
    ok = std::fwrite(row.data(), sizeof(float), row.size(), file) == row.size();
  }
  return ok && std::fflush(file) == 0;
}

// Writes straight into the named file, replacing its contents.
void writeInPlace(const char* filename, const CTensor<float>& flow) {
  File file(std::fopen(filename, "wb"));
  if (!file) couldNotOpen(filename);
  if (!writeContents(file.get(), flow) || std::fclose(file.release()) != 0) couldNotWrite(filename);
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
  // A device or pipe holds no previous flow to protect.
  if (exists && !S_ISREG(old.st_mode)) return writeInPlace(filename, flow);

  // The temporary file goes beside the file a symbolic link points to, so the link keeps pointing at the flow.
  std::string target = filename;
  if (exists) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(filename, nullptr), &std::free);
    if (real) target = real.get();
  }
  FileReplacement replacement(target);
  if (!replacement.file()) {
    // A writable file in a folder that allows no new file can still be rewritten in place.
    const int error = replacement.error();
    if (exists && (error == EACCES || error == EPERM)) return writeInPlace(filename, flow);
    couldNotOpen(filename);
  }
  if (exists) ::fchmod(::fileno(replacement.file()), old.st_mode & 07777);
  if (!writeContents(replacement.file(), flow) || !replacement.commit()) couldNotWrite(filename);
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

  // A file holding less than half of the announced samples is refused (a regular file before the flow is
  // allocated); a smaller shortfall reads the missing elements as 0. The samples are read in bounded steps
  // straight into the new flow, which replaces the old one only when all went well.
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  auto refuseShort = [&](std::size_t heldFloats) {
    if (heldFloats < n)
      throw EInvalidFileContent(
          filename, "the flow header announces " + sizeText(width, height) + " pixels, more than the file holds");
  };
  if (S_ISREG(info.st_mode))
    refuseShort(static_cast<std::size_t>(std::max<off_t>(0, info.st_size - 12)) / sizeof(float));

  // Element k of the file is component k % 2 of pixel k / 2. Every read but the last brings whole pixels.
  CTensor<float> fresh(width, height, 2);
  float* u = fresh.data;
  float* v = fresh.data + n;
  auto element = [&](std::size_t k) -> float& { return fresh.data[(k % 2) * n + k / 2]; };
  std::vector<float> chunk(std::size_t(1) << 16);
  std::size_t held = 0;
  while (held < 2 * n) {
    const std::size_t count = std::min(chunk.size(), 2 * n - held);
    const std::size_t got = std::fread(chunk.data(), sizeof(float), count, file.get());
    std::size_t k = 0;
    for (std::size_t pixel = held / 2; k + 2 <= got; k += 2, ++pixel) {
      u[pixel] = chunk[k];
      v[pixel] = chunk[k + 1];
    }
    if (k < got) element(held + k) = chunk[k];
    held += got;
    if (got < count) break;
  }
  if (std::ferror(file.get()))
    throw EInvalidFileContent(filename, std::string("the file cannot be read (") + std::strerror(errno) + ")");
  refuseShort(held);
  for (std::size_t k = held; k < 2 * n; ++k) element(k) = 0.0f;
  flow.swap(fresh);
}

}  // namespace COpticFlow
