// Internal: the clock that stamps events, as each thread last read it. Timestamp::Now keeps
// per thread the wall clock's second it read last; what an appender spaces out by the wall
// clock (a look at a rotated file's path) takes that second from a line's own stamp when the
// stamp is of it, and reads the clock only for any other stamp. Not installed.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

#include <time.h>

#include "quillet/quillet.h"

namespace quillet::internal {

// What a thread keeps between the events it stamps: the second it stamped last and that
// second's zone offset. Constant-initialised and trivially destructible, so that reaching it
// costs no guard and it stays readable while the thread ends.
struct ClockState {
  std::int64_t cachedSecond = INT64_MIN;
  std::chrono::seconds cachedOffset{0};
};
extern constinit thread_local ClockState clockState;

// The wall clock's second now. A line that this thread's logger stamped is of the second the
// thread's clock read last, and gives it with no clock read; any other stamp (an event made
// earlier, or by hand, with whatever time) says nothing of now, and the coarse clock is read.
inline std::int64_t wallSecondAt(const Timestamp& stamp) noexcept {
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(stamp.Time.time_since_epoch()).count();
  if (second == clockState.cachedSecond) [[likely]] {
    return second;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

}  // namespace quillet::internal
