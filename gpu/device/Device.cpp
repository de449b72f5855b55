// Backend choice and dispatch of the device interface.
#include "gpu/device/Device.h"

#include <cstdio>
#include <cstdlib>

#include "gpu/device/Ops.h"
#include "gpu/device/host/ThreadPool.h"

namespace device {
namespace {

// Null until the first dispatched call or a successful useBackend; afterwards every forwarding
// function below uses this table.
const Ops* g_active = nullptr;

const Ops& active() {
  if (!g_active) {
    // Runs only while no table is set, so a backend forced earlier through useBackend is kept and
    // this probe is skipped.
    const Ops* cuda = cudaOps();
    g_active = cuda ? cuda : &hostOps();
  }
  return *g_active;
}

}  // namespace

// Compares table addresses, which relies on hostOps() returning the same object on every call.
// Asking for the backend also settles the choice if none was made yet.
Backend backend() { return &active() == &hostOps() ? Backend::Host : Backend::Cuda; }

bool useBackend(Backend b) {
  if (b == Backend::Host) {
    g_active = &hostOps();
    return true;
  }
  // The null test comes before the assignment, so a refused request leaves the current table, or
  // the still open choice, as it was.
  const Ops* cuda = cudaOps();
  if (!cuda) return false;
  g_active = cuda;
  return true;
}

// Goes straight to the thread pool instead of through active(), so setting or reading the count
// neither picks a backend nor depends on one.
void setHostThreads(int n) { host::setPoolThreads(n); }
int hostThreads() { return host::poolThreads(); }

Status init() { return active().init(); }
Status mallocPitch(void** ptr, size_t* pitchBytes, size_t widthBytes, size_t height) {
  return active().mallocPitch(ptr, pitchBytes, widthBytes, height);
}
Status malloc(void** ptr, size_t bytes) { return active().malloc(ptr, bytes); }
Status free(void* ptr) { return active().free(ptr); }
Status memset(void* ptr, int value, size_t bytes) { return active().memset(ptr, value, bytes); }
Status memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) {
  return active().memcpy(dst, src, bytes, kind);
}
Status memcpy2D(void* dst, size_t dstPitchBytes, const void* src, size_t srcPitchBytes, size_t widthBytes,
                size_t height, CopyKind kind) {
  return active().memcpy2D(dst, dstPitchBytes, src, srcPitchBytes, widthBytes, height, kind);
}
Status copyToTable(Table table, const float* values, size_t count) {
  return active().copyToTable(table, values, count);
}
Status synchronize() { return active().synchronize(); }
Status getLastError() { return active().getLastError(); }
const char* errorString(Status s) { return active().errorString(s); }
float dot(int n, const float* x, const float* y) { return active().dot(n, x, y); }

// The text comes from the active backend, since status codes are backend specific; passing a
// string selects the overload below, so this does not call itself.
void reportRuntimeError(const char* unit, int line, Status s) { reportRuntimeError(unit, line, errorString(s)); }

void reportRuntimeError(const char* unit, int line, const char* message) {
  std::fprintf(stderr, "Cuda error in file '%s' in line %i : %s.\n", unit, line, message);
  // std::exit does not unwind the stack, so destructors of local objects, such as a DeviceArray in
  // a calling function, do not run.
  std::exit(1);
}

void reportKernelError(const char* tag, const char* unit, int line, Status s) {
  std::fprintf(stderr, "Cuda error: %s in file '%s' in line %i : %s.\n", tag, unit, line, errorString(s));
  std::exit(1);
}

#ifndef TEZMAR_WITH_CUDA
// With null here, active() settles on the host table and useBackend(Backend::Cuda) returns false.
const Ops* cudaOps() { return nullptr; }
#endif

}  // namespace device
