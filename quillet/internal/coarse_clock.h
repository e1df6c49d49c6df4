// Internal: the coarse monotonic clock in whole seconds, by which the appenders space out what
// they need not do on every line (connecting again to a missing daemon, waiting on a full
// socket's queue). Safe from any thread. Not installed.
#pragma once

#include <cstdint>

#include <time.h>

namespace quillet::internal {

// The seconds of the coarse monotonic clock: the kernel's last tick, read without a system
// call, and never set back.
inline std::int64_t coarseSecond() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

}  // namespace quillet::internal
