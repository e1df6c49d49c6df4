// Loggers, the appender registry and configuration: the process-wide tables and the calls
// that fill and read them; the clock that stamps events, and the storage their values are
// built in.
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <time.h>

#include "quillet/internal.h"
#include "quillet/quillet.h"

namespace quillet {
namespace {

using AppenderPtr = std::shared_ptr<LoggerAppender>;

class Registry {
 public:
  Registry()
      : consoleAppender_(std::make_shared<ConsoleAppender>()),
        defaultLogger_("", kError, {consoleAppender_}) {
    appenderFactoryMap_["console"] = internal::makeConsoleAppender;
    appenderFactoryMap_["file"] = internal::makeFileAppender;
  }

  void configure(const LoggersConfig& config) {
    // The factory of each configured appender, as registered now: only these are copied.
    std::vector<AppenderFactory> factories;
    factories.reserve(config.Appenders.size());
    {
      std::lock_guard lock(mu_);
      for (const auto& entry : config.Appenders) {
        const auto it = appenderFactoryMap_.find(entry.second.Type);
        factories.push_back(it != appenderFactoryMap_.end() ? it->second : AppenderFactory{});
      }
    }
    // Factories are the host's code; they run outside the lock so that one may log.
    std::vector<std::pair<const std::string*, AppenderPtr>> built;
    built.reserve(factories.size());
    auto factory = factories.begin();
    for (const auto& [name, appenderConfig] : config.Appenders) {
      AppenderPtr appender;
      if (*factory) {
        try {
          appender = (*factory)(appenderConfig);
        } catch (...) {
          // A failing factory leaves the name to the console, like an unknown type.
        }
      }
      ++factory;
      built.emplace_back(
          &name, appender ? std::move(appender) : internal::makeConsoleAppender(appenderConfig));
    }
    {
      std::lock_guard lock(mu_);
      categories_ = config.Categories;
      for (auto& [name, appender] : built) appenders_[*name] = std::move(appender);
    }
    for (const auto& entry : config.Categories) getLogger(entry.first);
  }

  Logger getLogger(const std::string& name) {
    std::lock_guard lock(mu_);
    return lookup(name);
  }

  void registAppender(const std::string& typeName, AppenderFactory factory) {
    std::lock_guard lock(mu_);
    appenderFactoryMap_[typeName] = std::move(factory);
  }

 private:
  // Called under mu_.
  Logger lookup(const std::string& name) {
    if (auto it = loggerMap_.find(name); it != loggerMap_.end()) return it->second;
    if (auto it = categories_.find(name); it != categories_.end()) {
      return makeLogger(name, it->second);
    }
    if (name == "default") return defaultLogger_;
    // An unconfigured category borrows the default's level and appenders under its own name,
    // and is not cached, so that it follows a later configuration of "default".
    const Logger fallback = lookup("default");
    return Logger(name, fallback.Level(), fallback.Appenders());
  }

  // Called under mu_.
  Logger makeLogger(const std::string& name, const LogConfig& config) {
    std::vector<AppenderPtr> list;
    for (const std::string& appenderName : config.Appenders) {
      // A name that was never configured has no instance; it is skipped.
      if (auto it = appenders_.find(appenderName); it != appenders_.end()) {
        list.push_back(it->second);
      }
    }
    if (config.Appenders.empty()) list.push_back(consoleAppender_);
    return loggerMap_.try_emplace(name, name, internal::levelOf(config.Level), std::move(list))
        .first->second;
  }

  std::mutex mu_;  // guards every table below
  AppenderPtr consoleAppender_;
  Logger defaultLogger_;
  std::map<std::string, Logger> loggerMap_;
  std::map<std::string, AppenderFactory> appenderFactoryMap_;
  std::map<std::string, AppenderPtr> appenders_;
  std::map<std::string, LogConfig> categories_;  // of the last configuration
};

// The tables are never destroyed: a thread may still log while the process runs its exit
// handlers, and must not find them gone.
Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const instance = ::new (storage) Registry();
  return *instance;
}

}  // namespace

// The thread's line buffer lives here, beside the logger's direct path that uses it most.
constinit thread_local internal::LineState internal::lineState;

namespace {

using Values = std::vector<Value>;

// Spare storage for the values of a thread's next event (for a logger that hands events to
// appenders) holds no values, only capacity, and never more than a few dozen values' worth, so
// that one huge call does not pin its memory. It is the thread's own: an event's values are
// moved into it, written by a built-in appender, then taken back, all on the one thread (an
// event handed to another thread is destroyed there, or taken back into that thread's spare).
constexpr std::size_t kSpareCapacity = 32;

// What a thread keeps between its events, in one cache line: the zone offset of the second it
// last stamped, and its spare value storage. Constant-initialised and trivially destructible,
// so that reaching it costs no guard and it stays readable while the thread ends.
struct alignas(64) ThreadState {
  enum class Spare : std::uint8_t {
    kNone,  // not made yet
    kMade,  // spareBytes holds a vector
    kGone,  // the thread is ending and the vector has been destroyed
  };

  std::int64_t cachedSecond = INT64_MIN;
  std::chrono::seconds cachedOffset{0};
  Spare spare = Spare::kNone;
  alignas(Values) unsigned char spareBytes[sizeof(Values)] = {};

  Values& spareValues() { return *std::launder(reinterpret_cast<Values*>(spareBytes)); }
};
constinit thread_local ThreadState threadState;

// Destroys the thread's spare when the thread ends. It is made, and so registered for the
// thread's end, only together with the spare.
struct SpareOwner {
  SpareOwner() = default;
  SpareOwner(const SpareOwner&) = delete;
  SpareOwner& operator=(const SpareOwner&) = delete;
  ~SpareOwner() {
    if (!owning) return;
    ThreadState& state = threadState;
    std::destroy_at(&state.spareValues());
    state.spare = ThreadState::Spare::kGone;
  }

  bool owning = false;
};
thread_local SpareOwner spareOwner;

// The spare storage, empty, or a new vector when the thread has none.
inline Values takeSpare() noexcept {
  ThreadState& state = threadState;
  if (state.spare == ThreadState::Spare::kMade) return std::move(state.spareValues());
  return {};
}

// Makes the thread's spare from values' storage: the thread's first event.
[[gnu::noinline]] void makeSpare(Values& values) noexcept {
  values.clear();
  ThreadState& state = threadState;
  spareOwner.owning = true;
  ::new (state.spareBytes) Values(std::move(values));
  state.spare = ThreadState::Spare::kMade;
}

// Takes back the storage of values that have been written and that nobody else will read.
inline void keepSpare(Values& values) noexcept {
  // Storage too large to keep goes with its values as usual.
  if (values.capacity() > kSpareCapacity) return;
  ThreadState& state = threadState;
  if (state.spare == ThreadState::Spare::kMade) {
    Values& slot = state.spareValues();
    // A spare that is already there (the values of a copy, or of a nested call) stays.
    if (slot.capacity() != 0) return;
    values.clear();
    slot.swap(values);
  } else if (state.spare == ThreadState::Spare::kNone) {
    makeSpare(values);
  }
}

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
  ThreadState& state = threadState;
  if (second != state.cachedSecond) [[unlikely]] {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    state.cachedOffset = seconds{localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0};
    state.cachedSecond = second;
  }
  return Timestamp{at, state.cachedOffset};
}

// Every appender of the list sees the same event; each but the last gets a copy (made in the
// spare storage, which a built-in appender gives back), and the last is handed the values
// themselves.
void deliverToAll(const std::vector<AppenderPtr>& appenders, const std::string& category,
                  const Timestamp& ts, int level, std::vector<Value>&& data) noexcept {
  const std::size_t last = appenders.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    try {
      std::vector<Value> copy = takeSpare();
      copy.assign(data.begin(), data.end());
      appenders[i]->Append(LogEvent{category, ts, level, std::move(copy)});
    } catch (...) {
      // An appender's failure (or a copy that could not be made) never reaches the caller.
    }
  }
  try {
    appenders[last]->Append(LogEvent{category, ts, level, std::move(data)});
  } catch (...) {
    // Nor does the last one's.
  }
}

}  // namespace

Timestamp Timestamp::Now() { return now(); }

LineSink* Logger::onlySink(const std::vector<AppenderPtr>& appenders) noexcept {
  return appenders.size() == 1 && appenders[0] ? appenders[0]->GetLineSink() : nullptr;
}

void internal::recycleValues(std::vector<Value>& values) noexcept { keepSpare(values); }

void Logger::dispatch(int level, Value* values, std::size_t count) const {
  // A logger with a sink has called it already (send()).
  if (appenders_.empty()) return;
  // The event's values, moved into the storage an earlier event of this thread left behind.
  Values data = takeSpare();
  try {
    data.reserve(count);
    for (std::size_t i = 0; i < count; ++i) data.emplace_back(std::move(values[i]));
  } catch (...) {
    return;  // no memory for the event: nothing is logged
  }
  const Timestamp ts = now();
  deliverToAll(appenders_, category_, ts, level, std::move(data));
}

void Logger::dispatch(int level, std::vector<Value>&& data) const {
  if (sink_ != nullptr) {
    sink_->WriteLine(EventView{category_, now(), level, data});
    keepSpare(data);
    return;
  }
  if (appenders_.empty()) {
    keepSpare(data);
    return;
  }
  const Timestamp ts = now();
  deliverToAll(appenders_, category_, ts, level, std::move(data));
}

void Configure(const LoggersConfig& config) { registry().configure(config); }

Logger GetLogger(const std::string& name) { return registry().getLogger(name); }

void RegistAppender(const std::string& typeName, AppenderFactory appenderCreatCb) {
  registry().registAppender(typeName, std::move(appenderCreatCb));
}

}  // namespace quillet
