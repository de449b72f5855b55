// Replacing a file in one step: the temporary file, its removal on SIGINT and SIGTERM, and the final rename.
#include "flow/FileReplacement.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// The named temporary files being written, for the signal handlers: fixed slots of plain memory, so that a
// handler touches nothing but them and unlinkat. A slot is taken, then given its name, then its folder.
struct PendingName {
  std::atomic<bool> taken{false};
  std::atomic<int> folder{-1};
  char name[64];
};
constexpr int kSlots = 16;
PendingName pendingNames[kSlots];
struct sigaction previousInt, previousTerm;

void removePendingNames(int sig, siginfo_t* info, void* context) {
  for (PendingName& p : pendingNames) {
    const int folder = p.folder.load();
    if (folder >= 0) ::unlinkat(folder, p.name, 0);
  }
  const struct sigaction& previous = sig == SIGINT ? previousInt : previousTerm;
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(sig);
  } else {
    // The default action ends the process: restore it and raise the signal again, so the process ends as it would
    // have without this handler.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
  }
}

// Installs the handlers once, in front of whatever the program had; an ignored signal stays ignored.
void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ours = {};
    ours.sa_sigaction = removePendingNames;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (auto [sig, previous] : {std::pair{SIGINT, &previousInt}, std::pair{SIGTERM, &previousTerm}})
      if (::sigaction(sig, nullptr, previous) == 0 && previous->sa_handler != SIG_IGN) ::sigaction(sig, &ours, nullptr);
  });
}

// Takes a slot for `name` in `folder`; -1 when all are in use (the name is then not removed on a signal).
int registerName(int folder, const std::string& name) {
  installHandlers();
  for (int i = 0; i < kSlots; ++i) {
    bool free = false;
    if (!pendingNames[i].taken.compare_exchange_strong(free, true)) continue;
    std::strncpy(pendingNames[i].name, name.c_str(), sizeof pendingNames[i].name - 1);
    pendingNames[i].name[sizeof pendingNames[i].name - 1] = '\0';
    pendingNames[i].folder.store(folder);
    return i;
  }
  return -1;
}

void releaseName(int& slot) {
  if (slot < 0) return;
  pendingNames[slot].folder.store(-1);
  pendingNames[slot].taken.store(false);
  slot = -1;
}

// A fresh hidden name, short enough for any folder whatever the length of the target's name.
std::string temporaryName() {
  static std::atomic<unsigned> serial{0};
  return ".tezmar-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".tmp";
}

}  // namespace

FileReplacement::FileReplacement(const std::string& target, Temporary kind) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  base_ = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base_.empty()) {
    error_ = EISDIR;
    return;
  }
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) {
    error_ = errno;
    return;
  }
  int fd = -1;
#ifdef O_TMPFILE
  // The unnamed file is given a name through /proc at commit time.
  if (kind == Temporary::Unnamed && ::access("/proc/self/fd", X_OK) == 0)
    fd = ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#endif
  if (fd < 0) {
    named_ = true;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      name_ = temporaryName();
      pending_ = registerName(folder_, name_);
      fd = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        error_ = errno;
        releaseName(pending_);
        if (error_ != EEXIST) return;
      }
    }
    if (fd < 0) return;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    error_ = errno;
    ::close(fd);
    if (named_) ::unlinkat(folder_, name_.c_str(), 0);
    releaseName(pending_);
  }
}

FileReplacement::~FileReplacement() {
  if (file_) {
    std::fclose(file_);
    if (named_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  releaseName(pending_);
  if (folder_ >= 0) ::close(folder_);
}

bool FileReplacement::fail() {
  error_ = errno ? errno : EIO;
  return false;
}

bool FileReplacement::commit() {
  if (!file_) return false;
  errno = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_)) return fail();
  if (!named_) {
    // Link the unnamed file under a temporary name (a link cannot replace a file), then rename that.
    const std::string self = "/proc/self/fd/" + std::to_string(::fileno(file_));
    for (int attempt = 0; !named_ && attempt < 100; ++attempt) {
      name_ = temporaryName();
      pending_ = registerName(folder_, name_);
      if (::linkat(AT_FDCWD, self.c_str(), folder_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named_ = true;
      } else {
        releaseName(pending_);
        if (errno != EEXIST) return fail();
      }
    }
    if (!named_) return fail();
  }
  if (::renameat(folder_, name_.c_str(), folder_, base_.c_str()) != 0) return fail();
  releaseName(pending_);
  named_ = false;  // the name is the target's now: nothing to remove
  std::FILE* file = file_;
  file_ = nullptr;
  return std::fclose(file) == 0 || fail();
}
