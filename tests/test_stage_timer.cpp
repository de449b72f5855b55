// Stage timing: the duration formula of the timers and the scoped timer that writes them.
#include <gtest/gtest.h>

#include "core/Timing.h"
#include "gpu/device/StageTimer.h"

namespace {

// Spins until at least `ms` milliseconds of wall-clock time have passed.
void busyWait(double ms) {
  const timeval start = timeOfDay();
  while (elapsedMs(start, timeOfDay()) < ms) {
  }
}

// (seconds difference) * 1000 + (microseconds difference) * 0.001, the microseconds difference may be negative.
TEST(StageTimer, DurationFormula) {
  EXPECT_DOUBLE_EQ(elapsedMs(timeval{5, 250}, timeval{5, 1250}), 1.0);
  EXPECT_NEAR(elapsedMs(timeval{10, 999999}, timeval{12, 1}), 1000.002, 1e-9);
  EXPECT_DOUBLE_EQ(elapsedMs(timeval{7, 0}, timeval{7, 0}), 0.0);
}

// The timer stamps its start and finish inside its scope and adds their difference to the running total.
TEST(StageTimer, AddsItsScopeToTheRunningTotal) {
  double total = 5.0;
  timeval start{}, finish{};
  const timeval before = timeOfDay();
  {
    StageTimer timer(total, start, finish);
    busyWait(2.0);
  }
  const timeval after = timeOfDay();
  EXPECT_GE(elapsedMs(before, start), 0.0);
  EXPECT_GE(elapsedMs(finish, after), 0.0);
  EXPECT_GE(elapsedMs(start, finish), 2.0);
  EXPECT_EQ(total, 5.0 + elapsedMs(start, finish));

  // A timer that keeps its stamps to itself accumulates in the same way; nested scopes count in both totals.
  double outer = 0.0, inner = 0.0;
  {
    StageTimer a(outer);
    busyWait(1.0);
    {
      StageTimer b(inner);
      busyWait(1.0);
    }
  }
  // The stamps are whole microseconds, their differences in milliseconds are not exact: allow for the rounding
  // when the outer scope is exactly 1 ms longer.
  EXPECT_GE(inner, 1.0);
  EXPECT_GE(outer, inner + 1.0 - 1e-9);
}

}  // namespace
