// Internal: the coarse monotonic clock in whole seconds, by which the appenders space out what
// they need not do on every line (looking at a rotated file's path, connecting again to a
// missing daemon). Safe from any thread. Not installed.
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
