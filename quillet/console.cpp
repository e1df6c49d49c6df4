// The console appender: one coloured line per event on standard output.
#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "quillet/internal.h"
#include "quillet/quillet.h"

namespace quillet {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// The colour that opens a line of the level, or empty for a level that is not written.
std::string_view colourOf(int level) {
  switch (level) {
    case kError:
      return "\x1b[1;31m";
    case kWarn:
      return "\x1b[1;33m";
    case kInfo:
      return "\x1b[1;32m";
    case kDebug:
      return "\x1b[1;34m";
    case kTrace:
      return "\x1b[1;35m";
    default:
      return {};
  }
}

bool colourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  return noColour == nullptr || *noColour == '\0';
}

}  // namespace

void ConsoleAppender::WriteLine(const EventView& event) noexcept {
  const std::string_view colour = colourOf(event.Level);
  if (colour.empty()) return;
  try {
    // The reset follows the line's own line feed.
    const internal::LineParts parts(event);
    std::string spill;
    const std::string_view line = colourWanted()
                                      ? internal::renderLine(parts, colour, kReset, spill)
                                      : internal::renderLine(parts, spill);
    internal::writeLine(STDOUT_FILENO, line);
  } catch (...) {
    // A line too long to render is lost.
  }
}

void ConsoleAppender::Append(LogEvent logEvent) {
  WriteLine(EventView{logEvent.Category, logEvent.Ts, logEvent.Level, logEvent.Data});
  // This call's own copy of the event, written: its storage serves the thread's next event.
  internal::recycleValues(logEvent.Data);
}

std::string ConsoleAppender::GetName() { return "console"; }

namespace internal {

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig&) {
  return std::make_shared<ConsoleAppender>();
}
}  // namespace internal
}  // namespace quillet
