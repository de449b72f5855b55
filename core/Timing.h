// Time-of-day stamps and the millisecond durations that the stages accumulate into their process-wide timers.
#pragma once

#include <sys/time.h>

inline timeval timeOfDay() {
  timeval t;
  gettimeofday(&t, nullptr);
  return t;
}

// (seconds difference) * 1000 + (microseconds difference) * 0.001
inline double elapsedMs(const timeval& start, const timeval& finish) {
  return static_cast<double>(finish.tv_sec - start.tv_sec) * 1000.0 +
         static_cast<double>(finish.tv_usec - start.tv_usec) * 0.001;
}
