// Loggers and the public calls: a logger's delivery of an event to its appenders (the view to
// every sink, a LogEvent to the appenders without one), the clock that stamps events, the
// Append that every LineAppender shares, and Configure, GetLogger and RegistAppender, which
// hand on to the registry (registry.cpp).
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <time.h>

#include "quillet/internal/registry.h"
#include "quillet/internal/stamp_clock.h"
#include "quillet/internal/values.h"
#include "quillet/quillet.h"

namespace quillet {

namespace internal {
constinit thread_local ClockState clockState;
}  // namespace internal

namespace {

using AppenderPtr = std::shared_ptr<LoggerAppender>;
using Values = std::vector<Value>;

// The current time in the process's local zone; inline, for the call that stamps every event.
inline Timestamp now() {
  using namespace std::chrono;
  // The coarse clock is the kernel's last tick (a few milliseconds at most behind) and costs a
  // fifth of the precise one; lines show whole seconds, and a log call should cost little
  // beyond its write.
  timespec coarse{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  const system_clock::time_point at{
      duration_cast<system_clock::duration>(seconds{coarse.tv_sec} + nanoseconds{coarse.tv_nsec})};
  const std::int64_t second = coarse.tv_sec;
  // The zone offset can only change between seconds, so the zone lookup (which takes the
  // C library's zone lock) runs at most once a second per thread.
  internal::ClockState& state = internal::clockState;
  if (second != state.cachedSecond) [[unlikely]] {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    state.cachedOffset = seconds{localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0};
    state.cachedSecond = second;
  }
  return Timestamp{at, state.cachedOffset};
}

// The sink of each appender, asked now.
std::vector<LineSink*> sinksOf(const std::vector<AppenderPtr>& appenders) {
  std::vector<LineSink*> sinks;
  sinks.reserve(appenders.size());
  for (const AppenderPtr& appender : appenders) {
    sinks.push_back(appender ? appender->GetLineSink() : nullptr);
  }
  return sinks;
}

// The values for an event's own storage: moved out of owned when the caller has them in a
// vector, else moved one by one into the thread's spare storage.
Values takeValues(std::span<Value> values, Values* owned) {
  if (owned != nullptr) return std::move(*owned);
  Values data = internal::takeSpare();
  data.reserve(values.size());
  for (Value& value : values) data.emplace_back(std::move(value));
  return data;
}

// Hands one event to every appender of the list once, in list order. One that offers a sink is
// given the view of the values where they lie; one that offers none is given a LogEvent of its
// own, its values copied into the thread's spare storage (which a built-in appender gives
// back), except the last appender of the list, which takes the values themselves, since no
// sink reads them after it. owned, when not null, is the vector that holds values.
void deliverToAll(const std::vector<AppenderPtr>& appenders, const std::vector<LineSink*>& sinks,
                  const std::string& category, int level, std::span<Value> values,
                  Values* owned) noexcept {
  const Timestamp ts = now();
  const EventView view{category, ts, level, values};
  const std::size_t last = appenders.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    if (sinks[i] != nullptr) {
      sinks[i]->WriteLine(view);
      continue;
    }
    if (!appenders[i]) continue;
    try {
      Values data;
      if (i == last) {
        data = takeValues(values, owned);
      } else {
        data = internal::takeSpare();
        data.assign(values.begin(), values.end());
      }
      appenders[i]->Append(LogEvent{category, ts, level, std::move(data)});
    } catch (...) {
      // An appender's failure (or a copy that could not be made) never reaches the caller.
    }
  }
}

}  // namespace

Timestamp Timestamp::Now() { return now(); }

Logger::Logger(std::string category, int level, std::vector<AppenderPtr> appenders)
    : category(std::move(category)), level(level), sink(nullptr), appenders(std::move(appenders)) {
  sinks = sinksOf(this->appenders);
  if (sinks.size() == 1) sink = sinks[0];
}

Logger::Logger(std::string category, int level, std::vector<AppenderPtr> appenders,
               std::vector<LineSink*> sinks) noexcept
    : category(std::move(category)),
      level(level),
      // From the parameter, which the member below has not taken yet.
      sink(sinks.size() == 1 ? sinks[0] : nullptr),
      appenders(std::move(appenders)),
      sinks(std::move(sinks)) {}

void Logger::dispatch(int eventLevel, Value* values, std::size_t count) const {
  // A logger with a single sink has called it already (send()).
  if (appenders.empty()) return;
  deliverToAll(appenders, sinks, category, eventLevel, {values, count}, nullptr);
}

void Logger::dispatch(int eventLevel, std::vector<Value>&& data) const {
  if (sink != nullptr) {
    sink->WriteLine(EventView{category, now(), eventLevel, data});
  } else if (!appenders.empty()) {
    deliverToAll(appenders, sinks, category, eventLevel, data, &data);
  }
  // What no appender took: its storage serves the thread's next event.
  internal::recycleValues(data);
}

void LineAppender::Append(LogEvent logEvent) {
  WriteLine(EventView{logEvent.Category, logEvent.Ts, logEvent.Level, logEvent.Data});
  // This call's own copy of the event, written: its storage serves the thread's next event.
  internal::recycleValues(logEvent.Data);
}

void Configure(const LoggersConfig& config) { internal::registry().configure(config); }

Logger GetLogger(const std::string& name) { return internal::registry().getLogger(name); }

void RegistAppender(const std::string& typeName, AppenderFactory appenderCreatCb) {
  internal::registry().registAppender(typeName, std::move(appenderCreatCb));
}

}  // namespace quillet
