/*
 * Redirects a descriptor to /dev/null and keeps a duplicate for restoring it; a negative saved_
 * means nothing to undo.
 */
#include "core/QuietOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

CQuietOutput::CQuietOutput(bool active, int fd) : fd_(fd) {
  if (!active) return;
  // Text buffered earlier must still reach the original target.
  std::fflush(stdout);
  std::fflush(stderr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  saved_ = ::dup(fd_);
  if (saved_ >= 0) ::dup2(null, fd_);
  ::close(null);
}

CQuietOutput::~CQuietOutput() {
  if (saved_ < 0) return;
  // Text buffered while silenced would otherwise appear after the restore.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
}
