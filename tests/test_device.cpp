// The device interface on the host backend: memory and copies, the constant tables, launches, failures reported
// as a device would, and the deterministic dot product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/device/Device.h"
#include "gpu/device/Launch.h"
#include "test_util.h"

namespace {

class Device : public ::testing::Test {
protected:
  testutil::HostBackendOnly host_;
};
// GoogleTest runs suites whose names end in DeathTest before the others, hence a fixture name of
// its own.
class DeviceDeathTest : public Device {};

// Restores all threads after a test that changes the host thread count.
class DeviceThreads : public Device {
protected:
  // TearDown also runs after a failed ASSERT has left the test body early, so a one-thread setting
  // cannot leak into later tests.
  void TearDown() override { device::setHostThreads(0); }
};

// Small copies run on the calling thread, large ones (the second size) across threads.
TEST_F(Device, PitchedPlanesRoundTripThroughAllCopies) {
  // 17 floats take 68 bytes, so a pitch that is a multiple of 64 must be at least 128 and leaves
  // padding; 700 floats take 2800 bytes and need at least 2816.
  for (auto [w, h] : {std::pair{17, 5}, {700, 300}}) {
    SCOPED_TRACE(::testing::Message() << w << " x " << h);
    float* a = nullptr;
    float* b = nullptr;
    size_t pitchBytes = 0;
    ASSERT_EQ(device::mallocPitch(reinterpret_cast<void**>(&a), &pitchBytes, w * sizeof(float), h), 0);
    EXPECT_GE(pitchBytes, w * sizeof(float));
    EXPECT_EQ(pitchBytes % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    // b holds whole rows at the pitch of a, so that the plain device copy below can take the
    // padding along.
    ASSERT_EQ(device::malloc(reinterpret_cast<void**>(&b), pitchBytes * h), 0);

    std::vector<float> host(w * h), back(w * h, -1.0f);
    for (int i = 0; i < w * h; ++i) host[i] = 0.5f * i;
    // The plane is filled with ones first, so zeros read back can only come from the memset.
    std::vector<float> ones(pitchBytes / sizeof(float) * h, 1.0f);
    ASSERT_EQ(device::memcpy(a, ones.data(), pitchBytes * h, device::CopyKind::HostToDevice), 0);
    ASSERT_EQ(device::memset(a, 0, pitchBytes * h), 0);
    ASSERT_EQ(device::memcpy(ones.data(), a, pitchBytes * h, device::CopyKind::DeviceToHost), 0);
    EXPECT_EQ(std::count(ones.begin(), ones.end(), 0.0f), static_cast<long>(ones.size()));
    // The host rows are packed and the device rows lie pitchBytes apart; only w floats of each row
    // are copied.
    ASSERT_EQ(device::memcpy2D(a, pitchBytes, host.data(), w * sizeof(float), w * sizeof(float), h,
                               device::CopyKind::HostToDevice),
              0);
    ASSERT_EQ(device::memcpy(b, a, pitchBytes * h, device::CopyKind::DeviceToDevice), 0);
    // Reading from b rather than a makes the data pass through all three copy directions. back
    // starts at -1, a value host never holds, so an element left uncopied would show.
    ASSERT_EQ(device::memcpy2D(back.data(), w * sizeof(float), b, pitchBytes, w * sizeof(float), h,
                               device::CopyKind::DeviceToHost),
              0);
    EXPECT_EQ(back == host, true);
    EXPECT_EQ(device::free(a), 0);
    EXPECT_EQ(device::free(b), 0);
  }
  EXPECT_EQ(device::getLastError(), device::kSuccess);
}

// A failing call returns its status, leaves it as the last error (cleared by the query) and names the fault.
struct FailureCase {
  const char* name;
  device::Status (*call)(float* alloc);  // alloc: 64 floats from device::malloc
  // A part of the expected error string, which may hold more text around it.
  const char* text;
};

const FailureCase kFailures[] = {
    {"allocation beyond memory",
     [](float*) {
       void* p = nullptr;
       return device::malloc(&p, size_t(1) << 60);
     },
     "out of memory"},
    {"pitched allocation beyond memory",
     [](float*) {
       void* p = nullptr;
       size_t pitch = 0;
       // 2^40 bytes times 2^20 rows is 2^60 bytes, which fits a 64-bit size, so the refusal is for
       // lack of memory and not for a wrapped product.
       return device::mallocPitch(&p, &pitch, size_t(1) << 40, size_t(1) << 20);
     },
     "out of memory"},
    {"copy past the end of an allocation",
     [](float* a) {
       float host[65] = {};
       return device::memcpy(a, host, sizeof(host), device::CopyKind::HostToDevice);
     },
     "outside a device allocation"},
    {"copy from inside to past the end",
     [](float* a) {
       float host[8];
       // The copy starts inside the allocation at float 60 and would end at 68, so checking the
       // start address alone would not catch it.
       return device::memcpy(host, a + 60, sizeof(host), device::CopyKind::DeviceToHost);
     },
     "outside a device allocation"},
    {"copy from host memory as device memory",
     [](float* a) {
       float host[8] = {};
       // The destination is valid here; the source is an array on the stack, which belongs to no
       // device allocation.
       return device::memcpy(a, host, sizeof(host), device::CopyKind::DeviceToDevice);
     },
     "outside a device allocation"},
    {"2-D copy with more rows than the allocation",
     [](float* a) {
       float host[16 * 5] = {};
       // Five rows of 16 floats need 80 floats, while the allocation holds 64, that is four rows.
       return device::memcpy2D(a, 16 * sizeof(float), host, 16 * sizeof(float), 16 * sizeof(float), 5,
                               device::CopyKind::HostToDevice);
     },
     "outside a device allocation"},
    {"2-D copy with rows wider than the pitch",
     [](float* a) {
       // Rows of 9 floats fit the source pitch of 16 but not the destination pitch of 8. Both
       // ranges end inside the allocation, at floats 25 and 17, so only the pitch can be refused.
       return device::memcpy2D(a, 8 * sizeof(float), a, 16 * sizeof(float), 9 * sizeof(float), 2,
                               device::CopyKind::DeviceToDevice);
     },
     "pitch"},
    {"clear past the end", [](float* a) { return device::memset(a + 1, 0, 64 * sizeof(float)); },
     "outside a device allocation"},
    {"4097 taps into devfilt",
     [](float*) {
       std::vector<float> taps(device::kFiltSize + 1, 0.0f);
       // The length is a count of values, not of bytes.
       return device::copyToTable(device::Table::Filt, taps.data(), taps.size());
     },
     "constant table"},
    {"1025 values into devFilter",
     [](float*) {
       std::vector<float> taps(device::kFilterSize + 1, 0.0f);
       return device::copyToTable(device::Table::Filter, taps.data(), taps.size());
     },
     "constant table"},
    {"free of a pointer inside an allocation", [](float* a) { return device::free(a + 1); }, "invalid device pointer"},
};

TEST_F(Device, HostBackendFailuresAreReported) {
  float* alloc = nullptr;
  ASSERT_EQ(device::malloc(reinterpret_cast<void**>(&alloc), 64 * sizeof(float)), 0);
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    const device::Status s = c.call(alloc);
    ASSERT_NE(s, device::kSuccess);
    EXPECT_NE(std::string(device::errorString(s)).find(c.text), std::string::npos) << device::errorString(s);
    // The first query returns the status and clears it, which the second one confirms. Each case
    // therefore starts without an error left by the one before.
    EXPECT_EQ(device::getLastError(), s);
    EXPECT_EQ(device::getLastError(), device::kSuccess);
  }
  // The last case tried to free a + 1 and was refused, so the allocation is still live and has to
  // be freed here.
  device::free(alloc);
}

TEST_F(Device, TablesTakeUpToTheirSize) {
  std::vector<float> taps(device::kFiltSize, 0.25f);
  taps.back() = 3.0f;
  ASSERT_EQ(device::copyToTable(device::Table::Filt, taps.data(), taps.size()), 0);
  // Only the first kFilterSize values are passed, so both tables are filled to their exact limit
  // from one vector.
  ASSERT_EQ(device::copyToTable(device::Table::Filter, taps.data(), device::kFilterSize), 0);
  EXPECT_EQ(device::getLastError(), device::kSuccess);
}

TEST_F(DeviceDeathTest, ReportsEndTheProcessWithStatusOne) {
  // The threadsafe style runs the test program again for each death test instead of only forking,
  // which matters once worker threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* p = nullptr;
        TZ_SAFE_CALL("solvers", device::malloc(&p, size_t(1) << 60));
      },
      ::testing::ExitedWithCode(1), "^Cuda error in file 'solvers' in line [0-9]+ : out of memory\\.\n$");
  // The copy of 16 bytes into a 4-byte allocation fails, but its status is dropped. The check
  // macro must find the failure through the last error and add its own message to the report.
  EXPECT_EXIT(
      {
        float host[4] = {};
        float* p = nullptr;
        device::malloc(reinterpret_cast<void**>(&p), sizeof(float));
        device::memcpy(p, host, sizeof(host), device::CopyKind::HostToDevice);
        TZ_CHECK_ERROR("HOGMatch", "warp over");
      },
      ::testing::ExitedWithCode(1),
      "^Cuda error: warp over in file 'HOGMatch' in line [0-9]+ : invalid argument \\(reaches outside a device "
      "allocation\\)\\.\n$");
  // dot returns the sum and has no status to give back, so a length of 17 on 16 floats has to end
  // the process from inside the call.
  EXPECT_EXIT(
      {
        float* p = nullptr;
        device::malloc(reinterpret_cast<void**>(&p), 16 * sizeof(float));
        device::dot(17, p, p);
      },
      ::testing::ExitedWithCode(1),
      "^Cuda error in file 'HostOps' in line [0-9]+ : invalid argument \\(reaches outside a device allocation\\)");
}

// Every element is visited exactly once, on one thread and on all, below and above the serial threshold.
TEST_F(DeviceThreads, LaunchesVisitEveryElementOnce) {
  // Counting visits instead of setting a flag makes a second visit show as 2. Counting the ones
  // afterwards then detects both missed and repeated elements.
  struct Count2D {
    int* hits;
    int width;
    TZ_HD void operator()(int x, int y) const { hits[y * width + x] += 1; }
  };
  struct Count1D {
    int* hits;
    TZ_HD void operator()(int i) const { hits[i] += 1; }
  };
  for (int threads : {1, 0}) {
    device::setHostThreads(threads);
    for (auto [w, h] : {std::pair{1, 1}, {17, 18}, {300, 200}}) {
      std::vector<int> hits(w * h, 0);
      device::launch2D(w, h, Count2D{hits.data(), w});
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), w * h) << w << " x " << h;
      // Without this reset the 1-D launch would raise the counts of the 2-D launch to 2.
      std::fill(hits.begin(), hits.end(), 0);
      device::launch1D(w * h, Count1D{hits.data()});
      EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), w * h) << w * h;
    }
  }
}

// Small integers keep every partial sum exact, so the result is known exactly whatever the blocking; random
// floats show that the bits do not depend on the thread count.
TEST_F(DeviceThreads, DotIsCorrectAndIndependentOfTheThreadCount) {
  // The fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-3, 3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int n : {0, 1, 15, 17, 4096, 4097, 100003, 614400}) {
    SCOPED_TRACE(n);
    float* x = nullptr;
    float* y = nullptr;
    // One float more than needed keeps the request above zero bytes when n is 0.
    ASSERT_EQ(device::malloc(reinterpret_cast<void**>(&x), sizeof(float) * (n + 1)), 0);
    ASSERT_EQ(device::malloc(reinterpret_cast<void**>(&y), sizeof(float) * (n + 1)), 0);
    // Each product is at most 9 in size, so partial sums stay within 9 * 614400 = 5529600. That is
    // below 2^24, up to which a float holds every integer.
    long long exact = 0;
    for (int i = 0; i < n; ++i) {
      x[i] = static_cast<float>(small(rng));
      y[i] = static_cast<float>(small(rng));
      exact += static_cast<long long>(x[i]) * static_cast<long long>(y[i]);
    }
    EXPECT_EQ(device::dot(n, x, y), static_cast<float>(exact));

    double magnitude = 0.0;
    for (int i = 0; i < n; ++i) {
      x[i] = value(rng);
      y[i] = value(rng);
      // The sum of absolute products sets the tolerance below. The signed sum may nearly cancel,
      // and an error bound relative to it would then be far too tight. For n = 0 the bound is 0
      // and the result must be exactly 0.
      magnitude += std::fabs(double(x[i]) * y[i]);
    }
    device::setHostThreads(1);
    const float single = device::dot(n, x, y);
    device::setHostThreads(0);
    const float all = device::dot(n, x, y);
    // Comparing bytes also tells 0 from -0, which == would treat as equal.
    EXPECT_EQ(std::memcmp(&single, &all, sizeof(float)), 0) << single << " vs " << all;
    double reference = 0.0;
    for (int i = 0; i < n; ++i) reference += double(x[i]) * y[i];
    EXPECT_NEAR(all, reference, 1e-5 * magnitude);
    device::free(x);
    device::free(y);
  }
}

}  // namespace
