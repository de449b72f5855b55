// Small helpers shared by the test suites: scratch files, whole-file reads, bitwise comparison of floats and
// reproducible random values.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/device/Device.h"

namespace testutil {

// Runs a test on the host backend whatever the default backend is, and restores the default afterwards: for the
// tests of the host backend itself (its threads and memory, and launches made from the test sources, which the
// host compiler builds). The other tests run on the default backend: CUDA where a GPU is present.
class HostBackendOnly {
public:
  HostBackendOnly() : previous_(device::backend()) { device::useBackend(device::Backend::Host); }
  ~HostBackendOnly() { device::useBackend(previous_); }
  HostBackendOnly(const HostBackendOnly&) = delete;
  HostBackendOnly& operator=(const HostBackendOnly&) = delete;

private:
  device::Backend previous_;
};

// A fresh folder per test, removed afterwards.
class TempDir {
public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("tezmar_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Exit status (-1 when the program did not exit) and both output streams of a command run through the shell.
struct Result {
  int status;
  std::string out, err;
};

// Runs `command` through the shell, its output streams captured in files of the folder `scratch`.
inline Result runCommand(const std::string& scratch, const std::string& command) {
  const std::string out = scratch + "/stdout", err = scratch + "/stderr";
  const int raw = std::system((command + " >" + out + " 2>" + err).c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readBytes(out), readBytes(err)};
}

inline std::string dataDir() { return TEZMAR_DATA_DIR; }

// Equal to the bit: NaNs compare by their payload, +0 and -0 differ.
inline bool sameBits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }
inline bool sameBits(float a, float b) { return sameBits(&a, &b, 1); }
inline bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && sameBits(a.data(), b.data(), a.size());
}

constexpr float kPadding = -1234.5f;  // marks the padding columns of a plane, which no kernel may write

// A plane of pitch floats per row against a dense expectation, bit for bit, with the padding columns still
// kPadding: a description of the first difference, empty when there is none.
inline std::string comparePlane(const std::vector<float>& plane, int pitch, const std::vector<float>& expected,
                                int width, int height) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < pitch; ++x) {
      const float got = plane[static_cast<size_t>(y) * pitch + x];
      const float want = x < width ? expected[static_cast<size_t>(y) * width + x] : kPadding;
      if (!sameBits(got, want))
        return "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(got) + " instead of " +
               std::to_string(want);
    }
  return "";
}

// n values drawn uniformly from [lo, hi), the same for the same seed.
inline std::vector<float> randomValues(size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Skips the calling test when the shared benchmark frames are not beside the project.
#define TEZMAR_REQUIRE_DATA()                                                  \
  do {                                                                         \
    if (!std::filesystem::exists(testutil::dataDir() + "/middlebury"))         \
      GTEST_SKIP() << "benchmark frames not found in " << testutil::dataDir(); \
  } while (0)

}  // namespace testutil
