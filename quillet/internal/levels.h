// Internal: the level table, the one place that says what each level is called, how the
// console colours it and what severity the system's log gives it. Every part that shows a
// level reads it here: the line's level text, the console's colours, the journal's PRIORITY=
// and QUILLET_LEVEL= fields, syslog's severity. Adding a level is a row here (and its public
// constant in quillet.h). Not installed.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "quillet/quillet.h"

namespace quillet::internal {

struct LevelRow {
  std::string_view name;    // as configured (without regard to case) and as a line shows it
  int number;               // the public constant
  std::string_view colour;  // what opens the level's console line; empty: not shown there
  int severity;             // syslog's severity, the journal's PRIORITY=
};

// The rows, in number order from 0.
inline constexpr std::array<LevelRow, 6> kLogLevelMap{{
    {"off", kOff, {}, 3},
    {"error", kError, "\x1b[1;31m", 3},
    {"warn", kWarn, "\x1b[1;33m", 4},
    {"info", kInfo, "\x1b[1;32m", 6},
    {"debug", kDebug, "\x1b[1;34m", 7},
    {"trace", kTrace, "\x1b[1;35m", 7},
}};

// The name a number outside the table shows.
inline constexpr std::string_view kUnknownLevel = "Unknown";

// A row is found by its number as an index, and a severity is one digit (0 to 7).
static_assert([] {
  for (std::size_t i = 0; i < kLogLevelMap.size(); ++i) {
    if (kLogLevelMap[i].number != static_cast<int>(i)) return false;
    if (kLogLevelMap[i].severity < 0 || kLogLevelMap[i].severity > 7) return false;
  }
  return true;
}());

// The row of a level number, or nullptr for a number outside the table.
constexpr const LevelRow* levelRow(int level) noexcept {
  const auto index = static_cast<unsigned>(level);
  return index < kLogLevelMap.size() ? &kLogLevelMap[index] : nullptr;
}

// The name of a level number, kUnknownLevel outside the table. The names are literals, so
// the view is also NUL-terminated.
constexpr std::string_view getLogLevelStr(int level) noexcept {
  const LevelRow* row = levelRow(level);
  return row != nullptr ? row->name : kUnknownLevel;
}

// The colour that opens the console line of a level; empty for a level the console does not
// show (off, and any number outside the table).
constexpr std::string_view levelColour(int level) noexcept {
  const LevelRow* row = levelRow(level);
  return row != nullptr ? row->colour : std::string_view();
}

// The syslog severity of a level; a number outside the table counts as the nearer end.
constexpr int levelSeverity(int level) noexcept {
  if (level < 0) return kLogLevelMap.front().severity;
  const LevelRow* row = levelRow(level);
  return row != nullptr ? row->severity : kLogLevelMap.back().severity;
}

// The number of a level name, matched without regard to case (in ASCII, whatever the
// locale); 0 (off) for an unknown name.
int levelOf(std::string_view name) noexcept;

}  // namespace quillet::internal
