// Internal: the factories of the appender types that the registry knows from the start,
// "console" and "file". Each reads its options from the configuration it is given, touches
// nothing on disk and never throws for a bad option. Not installed.
#pragma once

#include <memory>

#include "quillet/quillet.h"

namespace quillet::internal {

// A console appender; the configuration is not read.
std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig& appenderConfig);

// A file appender: option "file" (text) the path, "default.log" when it is absent or not text;
// option "reopen" (FlagOption) whether it follows a rotation.
std::shared_ptr<LoggerAppender> makeFileAppender(const LogAppenderConfig& appenderConfig);

}  // namespace quillet::internal
