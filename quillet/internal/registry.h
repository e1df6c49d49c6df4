// Internal: the process-wide tables behind Configure, GetLogger and RegistAppender: the
// factories by type name, the appender instances by name (each with the sink it offered when
// it was made), the configured categories and the loggers built for them. Every member
// function may be called from any thread; one lock guards the tables, and no host code (a
// factory, an appender's GetLineSink) runs while it is held, so that such code may log. Not
// installed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quillet/quillet.h"

namespace quillet::internal {

class Registry {
 public:
  Registry();

  void configure(const LoggersConfig& config);
  Logger getLogger(const std::string& name);
  void registAppender(const std::string& typeName, AppenderFactory factory);

 private:
  // An appender and the sink it offered (GetLineSink) when it was made, asked once, then.
  struct Instance {
    std::shared_ptr<LoggerAppender> appender;
    LineSink* sink = nullptr;
  };

  // Asks a new appender for its sink; called without mu.
  static Instance instanceOf(std::shared_ptr<LoggerAppender> appender) noexcept;
  // Called under mu.
  Logger lookup(const std::string& name);
  // Called under mu.
  Logger makeLogger(const std::string& name, const LogConfig& config);

  std::mutex mu;  // guards every table below
  const Instance consoleAppender;
  const Logger defaultLogger;
  std::map<std::string, Logger> loggerMap;
  std::map<std::string, AppenderFactory> appenderFactoryMap;
  std::map<std::string, Instance> appenders;
  std::map<std::string, LogConfig> categories;  // of the last configuration
};

// The tables, made on first use and never destroyed: a thread may still log while the process
// runs its exit handlers, and must not find them gone.
Registry& registry();

}  // namespace quillet::internal
