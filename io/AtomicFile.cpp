/*
 * The constructor opens a stream on a new temporary file, commit() closes and renames it, and the
 * destructor discards it if commit() never ran. A non-null file_ marks a temporary file still to
 * be cleaned up. temporaryTarget() parses the names the constructor builds, so the two must change
 * together.
 */
#include "io/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "core/Exceptions.h"

namespace {

bool allDigits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

CAtomicFile::CAtomicFile(const std::string& target) : target_(target) {
  static std::atomic<unsigned> serial{0};
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary_ = target + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
    fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another try, with the next serial.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) file_ = ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    // The destructor does not run when the constructor throws, so clean up here.
    if (fd >= 0) {
      ::close(fd);
      std::remove(temporary_.c_str());
    }
    throw EFileNotOpened(stderr, "Could not open " + target);
  }
}

CAtomicFile::~CAtomicFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
    std::remove(temporary_.c_str());
  }
}

void CAtomicFile::commit() {
  const bool written = std::ferror(file_) == 0;
  // Closing flushes buffered bytes, so it can fail even when ferror() saw nothing.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!written || !closed || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    std::remove(temporary_.c_str());
    throw EFileNotOpened(stderr, "Could not write " + target_);
  }
}

std::string temporaryTarget(const std::string& name) {
  // "<target>.<digits>.<digits>.tmp"
  const std::string suffix = ".tmp";
  if (name.size() < 5 + suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "";
  // For "a.flo.12.0.tmp", end is 10, second 8 and first 5, giving "a.flo".
  const std::size_t end = name.size() - suffix.size();
  const std::size_t second = name.rfind('.', end - 1);
  if (second == std::string::npos || second == 0 || !allDigits(name, second + 1, end)) return "";
  const std::size_t first = name.rfind('.', second - 1);
  if (first == std::string::npos || first == 0 || !allDigits(name, first + 1, second)) return "";
  return name.substr(0, first);
}
