// How many CPUs the process may really use: the CPUs of its affinity mask, bounded by a CPU quota of its
// control group. The host backend's default thread count.
#pragma once

#include <string>
#include <vector>

namespace device {
namespace host {

// min(CPUs in the affinity mask, the control group's quota rounded up), at least 1.
int usableCpus();

// CPUs in the calling thread's affinity mask (at least 1).
int affinityCpus();

// The CPUs of the calling thread's affinity mask in increasing order; empty where the kernel does not tell.
std::vector<int> affinityList();

// Restricts the calling thread to the CPUs listed; false where the kernel refuses.
bool setAffinity(const std::vector<int>& cpus);

// The CPU quota, rounded up to whole CPUs, of the control groups listed in `procCgroup` (a file in the format of
// /proc/self/cgroup) under the hierarchies mounted at `root` (cgroup v2 `cpu.max` at root/<path>, cgroup v1
// `cpu.cfs_quota_us` and `cpu.cfs_period_us` at root/cpu/<path> or root/cpu,cpuacct/<path>), the tightest over
// the group and its ancestors; 0 when no quota applies. Files that are missing or unreadable set no quota.
int cgroupCpuLimit(const std::string& procCgroup, const std::string& root);

}  // namespace host
}  // namespace device
