// The compute device: memory, copies, constant tables, synchronisation, errors and the dot product.
// Everything the system does on "the device" goes through this header. Two backends stand behind it, chosen
// once per process: the host backend (device memory is aligned host memory, kernels are parallel loops) and,
// in builds with TEZMAR_CUDA, the CUDA backend, used when a GPU is present.
#pragma once

#include <cstddef>

#if defined(__CUDACC__)
#define TZ_HD __host__ __device__
#else
#define TZ_HD
#endif

namespace device {

// Status of a device call: 0 is success; other values are backend error codes, readable with errorString.
using Status = int;
constexpr Status kSuccess = 0;

enum class Backend { Host, Cuda };
enum class CopyKind { HostToDevice, DeviceToHost, DeviceToDevice };
enum class Table { Filt, Filter };  // devfilt (4096 floats) and devFilter (1024 floats)

constexpr int kFiltSize = 4096;
constexpr int kFilterSize = 1024;

// The backend in use; the first call picks CUDA when the build has it and a GPU is present, the host otherwise.
Backend backend();
// Forces a backend (tests). Returns false, changing nothing, when it is not available.
bool useBackend(Backend b);
// Number of threads the host backend runs kernels on. n > 0 sets it (at most 256); n <= 0 goes back to the
// default, the CPUs the process may use (its affinity mask, bounded by a control group's CPU quota).
void setHostThreads(int n);
int hostThreads();
// Memory that the host backend keeps, freed, for the blocks of later computations: the process's already, and
// available to them.
size_t keptHostBytes();
// Memory beyond the blocks in use that the host backend may make the process's own: the fresh pages it faults in
// ahead, several threads at once.
size_t hostBytesAhead();

Status init();  // creates the device context
Status mallocPitch(void** ptr, size_t* pitchBytes, size_t widthBytes, size_t height);
Status malloc(void** ptr, size_t bytes);
Status free(void* ptr);
Status memset(void* ptr, int value, size_t bytes);
Status memcpy(void* dst, const void* src, size_t bytes, CopyKind kind);
Status memcpy2D(void* dst, size_t dstPitchBytes, const void* src, size_t srcPitchBytes, size_t widthBytes,
                size_t height, CopyKind kind);
// Copies `count` floats from host memory into a constant table, from its start.
Status copyToTable(Table table, const float* values, size_t count);
Status synchronize();
// The last error of a device call or launch, cleared by the query.
Status getLastError();
const char* errorString(Status s);
// Single-precision dot product of two device vectors of n floats; a failure ends the process with the
// runtime-error report.
float dot(int n, const float* x, const float* y);

// The two reports of a failed device step; both end the process with exit status 1.
[[noreturn]] void reportRuntimeError(const char* unit, int line, Status s);
// The runtime-error report with a message of its own (failures that carry no device status, such as cuBLAS's).
[[noreturn]] void reportRuntimeError(const char* unit, int line, const char* message);
[[noreturn]] void reportKernelError(const char* tag, const char* unit, int line, Status s);

}  // namespace device

// Runs a runtime call and reports its failure with the source unit's name and the line of the check.
#define TZ_SAFE_CALL(unit, call)                                                                  \
  do {                                                                                            \
    ::device::Status tzStatus_ = (call);                                                          \
    if (tzStatus_ != ::device::kSuccess) ::device::reportRuntimeError(unit, __LINE__, tzStatus_); \
  } while (0)

// Reports a pending launch or device error, naming the step by `tag`.
#define TZ_CHECK_ERROR(unit, tag)                                                                     \
  do {                                                                                                \
    ::device::Status tzStatus_ = ::device::getLastError();                                            \
    if (tzStatus_ != ::device::kSuccess) ::device::reportKernelError(tag, unit, __LINE__, tzStatus_); \
  } while (0)
