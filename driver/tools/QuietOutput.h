// Silences the library's progress and timing lines: while an object lives, standard output's file descriptor
// points at /dev/null (when `active`); the destructor restores it.
#pragma once

class CQuietOutput {
public:
  explicit CQuietOutput(bool active);
  ~CQuietOutput();
  CQuietOutput(const CQuietOutput&) = delete;
  CQuietOutput& operator=(const CQuietOutput&) = delete;

private:
  int saved_ = -1;
};
