/*
 * Silences output by swapping the descriptor under stdout, flushing before each swap so that
 * buffered text still goes where it was meant to go.
 */
#include "driver/tools/QuietOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

CQuietOutput::CQuietOutput(bool active) {
  if (!active) return;
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ >= 0) ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

CQuietOutput::~CQuietOutput() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}
