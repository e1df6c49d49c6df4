// The console appender: one coloured line per event on standard output, in the colour the level
// table gives the event's level.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "quillet/internal/factories.h"
#include "quillet/internal/levels.h"
#include "quillet/internal/line.h"
#include "quillet/internal/write.h"
#include "quillet/quillet.h"

namespace quillet {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

bool colourWanted() {
  const char* noColour = std::getenv("NO_COLOR");
  return noColour == nullptr || *noColour == '\0';
}

}  // namespace

void ConsoleAppender::WriteLine(const EventView& event) noexcept {
  const std::string_view colour = internal::levelColour(event.Level);
  if (colour.empty()) return;
  try {
    // The reset follows the line's own line feed.
    std::string spill;
    const std::string_view line = colourWanted()
                                      ? internal::renderLine(event, colour, kReset, spill)
                                      : internal::renderLine(event, spill);
    internal::writeLine(STDOUT_FILENO, line);
  } catch (...) {
    // A line too long to render is lost.
  }
}

std::string ConsoleAppender::GetName() { return "console"; }

namespace internal {

std::shared_ptr<LoggerAppender> makeConsoleAppender(const LogAppenderConfig&) {
  return std::make_shared<ConsoleAppender>();
}

}  // namespace internal
}  // namespace quillet
