// Loggers, the appender registry and configuration: the process-wide tables and the calls
// that fill and read them.
#include <new>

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
    std::map<std::string, AppenderFactory> factories;
    {
      std::lock_guard lock(mu_);
      factories = appenderFactoryMap_;
    }
    // Factories are the host's code; they run outside the lock so that one may log.
    std::map<std::string, AppenderPtr> built;
    for (const auto& [name, appenderConfig] : config.Appenders) {
      AppenderPtr appender;
      if (auto it = factories.find(appenderConfig.Type); it != factories.end() && it->second) {
        try {
          appender = it->second(appenderConfig);
        } catch (...) {
          // A failing factory leaves the name to the console, like an unknown type.
        }
      }
      built[name] = appender ? std::move(appender) : internal::makeConsoleAppender(appenderConfig);
    }
    {
      std::lock_guard lock(mu_);
      loggerConfig_ = config;
      for (auto& [name, appender] : built) appenders_[name] = std::move(appender);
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
    if (auto it = loggerConfig_.Categories.find(name); it != loggerConfig_.Categories.end()) {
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
  LoggersConfig loggerConfig_;
};

// The tables are never destroyed: a thread may still log while the process runs its exit
// handlers, and must not find them gone.
Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const instance = ::new (storage) Registry();
  return *instance;
}

}  // namespace

void Logger::dispatch(int level, std::vector<Value>&& data) const {
  if (appenders_.empty()) return;
  const Timestamp ts = Timestamp::Now();
  const std::size_t last = appenders_.size() - 1;
  // Every appender sees the same event; each but the last gets a copy, and the last is
  // handed the values themselves, built straight into its parameter.
  for (std::size_t i = 0; i <= last; ++i) {
    try {
      if (i < last) {
        appenders_[i]->Append(LogEvent{category_, ts, level, data});
      } else {
        appenders_[i]->Append(LogEvent{category_, ts, level, std::move(data)});
      }
    } catch (...) {
      // An appender's failure never reaches the caller.
    }
  }
}

void Configure(const LoggersConfig& config) { registry().configure(config); }

Logger GetLogger(const std::string& name) { return registry().getLogger(name); }

void RegistAppender(const std::string& typeName, AppenderFactory appenderCreatCb) {
  registry().registAppender(typeName, std::move(appenderCreatCb));
}

}  // namespace quillet
