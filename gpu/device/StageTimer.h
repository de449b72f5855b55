// Scoped stage timing: the stages keep process-wide running totals in milliseconds (never reset) and, for most
// of them, the start and finish stamps of the last measurement. A StageTimer stamps the start when it is made;
// when its scope ends it waits for the device, stamps the finish and adds the elapsed time to the total.
#pragma once

#include <sys/time.h>

#include "core/Timing.h"
#include "gpu/device/Device.h"

class StageTimer {
public:
  // Writes the stamps into `start` and `finish`.
  StageTimer(double& total, timeval& start, timeval& finish) : total_(total), start_(start), finish_(finish) {
    start_ = timeOfDay();
  }
  // Keeps the stamps to itself.
  explicit StageTimer(double& total) : StageTimer(total, ownStart_, ownFinish_) {}
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;
  ~StageTimer() {
    device::synchronize();
    finish_ = timeOfDay();
    total_ += elapsedMs(start_, finish_);
  }

private:
  timeval ownStart_{}, ownFinish_{};
  double& total_;
  timeval& start_;
  timeval& finish_;
};
