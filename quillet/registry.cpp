// The appender registry and configuration: the process-wide tables, how Configure fills them
// and how GetLogger reads them (see internal/registry.h).
#include "quillet/internal/registry.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quillet/internal/factories.h"
#include "quillet/internal/levels.h"
#include "quillet/quillet.h"

namespace quillet::internal {

Registry::Instance Registry::instanceOf(std::shared_ptr<LoggerAppender> appender) noexcept {
  LineSink* const sink = appender->GetLineSink();
  return {std::move(appender), sink};
}

Registry::Registry()
    : consoleAppender(instanceOf(std::make_shared<ConsoleAppender>())),
      defaultLogger("", kError, {consoleAppender.appender}, {consoleAppender.sink}) {
  appenderFactoryMap["console"] = makeConsoleAppender;
  appenderFactoryMap["file"] = makeFileAppender;
}

void Registry::configure(const LoggersConfig& config) {
  // The factory of each configured appender, as registered now: only these are copied.
  std::vector<AppenderFactory> factories;
  factories.reserve(config.Appenders.size());
  {
    std::lock_guard lock(mu);
    for (const auto& entry : config.Appenders) {
      const auto it = appenderFactoryMap.find(entry.second.Type);
      factories.push_back(it != appenderFactoryMap.end() ? it->second : AppenderFactory{});
    }
  }
  // Factories and GetLineSink are the host's code; they run outside the lock so that they may
  // log.
  std::vector<std::pair<const std::string*, Instance>> built;
  built.reserve(factories.size());
  auto factory = factories.begin();
  for (const auto& [name, appenderConfig] : config.Appenders) {
    std::shared_ptr<LoggerAppender> appender;
    if (*factory) {
      try {
        appender = (*factory)(appenderConfig);
      } catch (...) {
        // A failing factory leaves the name to the console, like an unknown type.
      }
    }
    ++factory;
    built.emplace_back(
        &name, instanceOf(appender ? std::move(appender) : makeConsoleAppender(appenderConfig)));
  }
  {
    std::lock_guard lock(mu);
    categories = config.Categories;
    for (auto& [name, instance] : built) appenders[*name] = std::move(instance);
  }
  for (const auto& entry : config.Categories) getLogger(entry.first);
}

Logger Registry::getLogger(const std::string& name) {
  std::lock_guard lock(mu);
  return lookup(name);
}

void Registry::registAppender(const std::string& typeName, AppenderFactory factory) {
  std::lock_guard lock(mu);
  appenderFactoryMap[typeName] = std::move(factory);
}

Logger Registry::lookup(const std::string& name) {
  if (auto it = loggerMap.find(name); it != loggerMap.end()) return it->second;
  if (auto it = categories.find(name); it != categories.end()) {
    return makeLogger(name, it->second);
  }
  if (name == "default") return defaultLogger;
  // An unconfigured category borrows the default's level and appenders under its own name,
  // and is not cached, so that it follows a later configuration of "default".
  const Logger fallback = lookup("default");
  return Logger(name, fallback.level, fallback.appenders, fallback.sinks);
}

Logger Registry::makeLogger(const std::string& name, const LogConfig& config) {
  std::vector<std::shared_ptr<LoggerAppender>> list;
  std::vector<LineSink*> sinks;
  for (const std::string& appenderName : config.Appenders) {
    // A name that was never configured has no instance; it is skipped.
    if (auto it = appenders.find(appenderName); it != appenders.end()) {
      list.push_back(it->second.appender);
      sinks.push_back(it->second.sink);
    }
  }
  if (config.Appenders.empty()) {
    list.push_back(consoleAppender.appender);
    sinks.push_back(consoleAppender.sink);
  }
  Logger logger(name, levelOf(config.Level), std::move(list), std::move(sinks));
  return loggerMap.try_emplace(name, std::move(logger)).first->second;
}

Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const instance = ::new (storage) Registry();
  return *instance;
}

}  // namespace quillet::internal
