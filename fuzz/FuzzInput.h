// The fuzz input as a file for the readers, which take a file name: an in-memory file (memfd) reached through
// /proc, rewritten for every input, so fuzzing touches no disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CTensor.h"
#include "core/Exceptions.h"

class FuzzInput {
public:
  FuzzInput() : fd_(::memfd_create("tezmar-fuzz", 0)), name_("/proc/self/fd/" + std::to_string(fd_)) {
    if (fd_ < 0) std::abort();
  }
  // Replaces the file's contents with `size` bytes from `data` and returns its name.
  const char* file(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    return name_.c_str();
  }

private:
  int fd_;
  std::string name_;
};

// Reads a frame with `read` into `frame`, a 1 x 1 x 1 container holding 5: returns whether the reader took the
// file. A refusal (the readers' two file exceptions) must leave the container as it was; anything else aborts.
template <class Read>
bool readsFrame(CTensor<float>& frame, Read read) {
  try {
    read();
    return true;
  } catch (const EInvalidFileContent&) {
  } catch (const EInvalidFileFormat&) {
  }
  if (frame.count() != 1 || frame.data[0] != 5.0f) std::abort();  // a refusal changed the container
  return false;
}
