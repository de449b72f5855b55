// Files written whole or not at all: the bytes go to a temporary file beside the target, which is renamed over
// the target once complete. An interruption leaves at most a temporary file, never a truncated target.
#pragma once

#include <cstdio>
#include <string>

class CAtomicFile {
public:
  // Creates the temporary file for `target` (named "<target>.<pid>.<serial>.tmp", as the .flo writer names its
  // own). Refuses (EFileNotOpened) a folder that does not allow it.
  explicit CAtomicFile(const std::string& target);
  // Removes the temporary file unless commit() renamed it.
  ~CAtomicFile();
  CAtomicFile(const CAtomicFile&) = delete;
  CAtomicFile& operator=(const CAtomicFile&) = delete;

  std::FILE* stream() const { return file_; }
  // Closes the temporary file and renames it over the target; refuses (EFileNotOpened) a write that failed.
  void commit();

private:
  std::string target_, temporary_;
  std::FILE* file_ = nullptr;
};

// The target whose atomic write `name` is the temporary file of, as the pattern above names it; empty when
// `name` is not such a file.
std::string temporaryTarget(const std::string& name);
