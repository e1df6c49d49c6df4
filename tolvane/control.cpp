// Lookups in the table of control commands; see internal/control.h.

#include "tolvane/internal/control.h"

#include <iterator>

namespace tolvane::internal {

const ControlCommand* controlCommandOf(std::string_view value) {
  for (const ControlCommand& command : kControlCommands) {
    // The match is exact, so "Reload" or an empty value finds no row. The pointer refers to the
    // constant table itself and stays valid for the program's life.
    if (command.value == value) return &command;
  }
  return nullptr;
}

DaemonAction daemonActionOf(int sig, bool foreground) {
  for (const ControlCommand& command : kControlCommands) {
    if (command.signal != 0 && command.signal == sig) return command.daemon;
  }
  for (const ForegroundSignal& taken : kForegroundSignals) {
    // Uses the same foreground condition as addControlSignals, so that a signal put in the set
    // also has an action here.
    if (foreground && taken.signal == sig) return taken.daemon;
  }
  return DaemonAction::kNone;
}

void addControlSignals(sigset_t& set, bool foreground) {
  for (const ControlCommand& command : kControlCommands) {
    // The "status" row carries 0, which is no signal number and has no place in a set.
    if (command.signal != 0) sigaddset(&set, command.signal);
  }
  for (const ForegroundSignal& taken : kForegroundSignals) {
    if (foreground) sigaddset(&set, taken.signal);
  }
}

std::string controlUsage() {
  std::string usage = "send signal to daemon. support: ";
  const std::size_t count = std::size(kControlCommands);
  for (std::size_t i = 0; i < count; ++i) {
    // With three rows, i = 1 adds ", " and i = 2 adds " and ": "reload, quit and status".
    if (i > 0) usage += i + 1 == count ? " and " : ", ";
    usage += kControlCommands[i].value;
  }
  return usage;
}

}  // namespace tolvane::internal
