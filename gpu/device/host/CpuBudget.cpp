// The CPUs the process may use, from its affinity mask and its control group's CPU quota.
#include "gpu/device/host/CpuBudget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace device {
namespace host {

namespace {

// Whole CPUs for a quota of `quota` microseconds per `period`; 0 for no quota.
int quotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(cpus, 1 << 20));
}

// The first whitespace-separated fields of a small file; empty when it cannot be read.
std::vector<std::string> fields(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string f; out.size() < 2 && in >> f;) out.push_back(f);
  return out;
}

bool toNumber(const std::string& s, long long& value) {
  std::istringstream in(s);
  return in >> value && in.eof();
}

// cgroup v2: "max <period>" or "<quota> <period>".
int v2Limit(const std::string& dir) {
  const std::vector<std::string> f = fields(dir + "/cpu.max");
  long long quota = 0, period = 0;
  if (f.size() != 2 || !toNumber(f[0], quota) || !toNumber(f[1], period)) return 0;
  return quotaCpus(quota, period);
}

// cgroup v1: the quota (-1 for none) and the period in two files.
int v1Limit(const std::string& dir) {
  const std::vector<std::string> q = fields(dir + "/cpu.cfs_quota_us"), p = fields(dir + "/cpu.cfs_period_us");
  long long quota = 0, period = 0;
  if (q.size() != 1 || p.size() != 1 || !toNumber(q[0], quota) || !toNumber(p[0], period)) return 0;
  return quotaCpus(quota, period);
}

// The tightest limit of `limit` over mount/path and each of its ancestors up to mount itself.
template <class Limit>
int tightest(const std::string& mount, std::string path, const Limit& limit) {
  int best = 0;
  for (;;) {
    const int cpus = limit(mount + path);
    if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
    if (path.empty() || path == "/") return best;
    path.erase(path.find_last_of('/'));
  }
}

bool hasController(const std::string& list, const std::string& name) {
  std::istringstream in(list);
  for (std::string c; std::getline(in, c, ',');)
    if (c == name) return true;
  return false;
}

}  // namespace

int cgroupCpuLimit(const std::string& procCgroup, const std::string& root) {
  std::ifstream in(procCgroup);
  int best = 0;
  auto keep = [&best](int cpus) {
    if (cpus > 0 && (best == 0 || cpus < best)) best = cpus;
  };
  for (std::string line; std::getline(in, line);) {
    // hierarchy-id:controllers:path
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (path.empty() || path[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      keep(tightest(root, path, v2Limit));
    } else if (hasController(controllers, "cpu")) {
      keep(tightest(root + "/cpu", path, v1Limit));
      keep(tightest(root + "/cpu,cpuacct", path, v1Limit));
    }
  }
  return best;
}

std::vector<int> affinityList() {
  std::vector<int> cpus;
  // Masks grow until they hold every CPU the kernel knows of.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    const int ok = sched_getaffinity(0, bytes, set);
    if (ok == 0)
      for (int c = 0; c < n; ++c)
        if (CPU_ISSET_S(c, bytes, set)) cpus.push_back(c);
    CPU_FREE(set);
    if (ok == 0 || errno != EINVAL) break;
  }
  return cpus;
}

bool setAffinity(const std::vector<int>& cpus) {
  if (cpus.empty()) return false;
  const int n = *std::max_element(cpus.begin(), cpus.end()) + 1;
  cpu_set_t* set = CPU_ALLOC(n);
  if (!set) return false;
  const size_t bytes = CPU_ALLOC_SIZE(n);
  CPU_ZERO_S(bytes, set);
  for (int c : cpus) CPU_SET_S(c, bytes, set);
  const bool ok = sched_setaffinity(0, bytes, set) == 0;
  CPU_FREE(set);
  return ok;
}

int affinityCpus() {
  const size_t count = affinityList().size();
  return count > 0 ? static_cast<int>(count) : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int usableCpus() {
  const int cpus = affinityCpus();
  const int quota = cgroupCpuLimit("/proc/self/cgroup", "/sys/fs/cgroup");
  return quota > 0 ? std::min(cpus, quota) : cpus;
}

}  // namespace host
}  // namespace device
