// Silences the library's progress and timing lines (or, on request, its messages): while an object lives, the
// file descriptor `fd` (standard output by default) points at /dev/null when `active`; the destructor restores it.
#pragma once

class CQuietOutput {
public:
  explicit CQuietOutput(bool active, int fd = 1);
  ~CQuietOutput();
  CQuietOutput(const CQuietOutput&) = delete;
  CQuietOutput& operator=(const CQuietOutput&) = delete;

private:
  int fd_, saved_ = -1;
};
