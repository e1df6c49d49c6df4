// The control commands, one row each: the value of -s, the signal the master sends, the word
// printed after "Send signal:", what the master does once it has found the daemon, and what
// the daemon does on the signal. The rows drive the usage text, the master's dispatch, the
// signals the daemon blocks and waits for, and what its signal thread does with each; a new
// command is a row here and its behaviour in the master (master.cpp) or the daemon
// (daemon.cpp). Depends on nothing else of the supervisor.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

namespace tolvane::internal {

// What the master does with the daemon it has found.
enum class MasterAction {
  kSignal,          // sends the row's signal and returns
  kSignalAndAwait,  // sends the row's signal and returns once the daemon has ended
  kReport,          // says whether the daemon runs, signalling nothing
};

// What the daemon does when the row's signal comes.
enum class DaemonAction {
  kNone,     // the row sends no signal
  kRestart,  // the task is stopped and started again
  kStop,     // the task is stopped and the daemon ends
};

struct ControlCommand {
  std::string_view value;       // of -s, compared exactly
  int signal;                   // sent to the daemon; 0 for a command the master answers alone
  std::string_view signalName;  // printed after "Send signal: <pid> "
  MasterAction master;
  DaemonAction daemon;
};

inline constexpr ControlCommand kControlCommands[] = {
    {"reload", SIGHUP, "hangup", MasterAction::kSignal, DaemonAction::kRestart},
    {"quit", SIGTERM, "terminated", MasterAction::kSignalAndAwait, DaemonAction::kStop},
    {"status", 0, "", MasterAction::kReport, DaemonAction::kNone},
};

// Signals the daemon takes only in the foreground, where they come from a terminal or a
// container runtime rather than from a master; a daemon launched by a master leaves them at
// their default. Each is taken as the action beside it.
struct ForegroundSignal {
  int signal;
  DaemonAction daemon;
};

inline constexpr ForegroundSignal kForegroundSignals[] = {
    {SIGINT, DaemonAction::kStop},  // Ctrl-C, which PID 1 would otherwise never see
};

// The row of the value of -s; nullptr for a value no row has.
const ControlCommand* controlCommandOf(std::string_view value);

// What the daemon does on sig: the action of the row that sends it, or, in the foreground, of
// the foreground signal it is; kNone for any other.
DaemonAction daemonActionOf(int sig, bool foreground = false);

// Adds every row's signal to set, and in the foreground every foreground signal.
void addControlSignals(sigset_t& set, bool foreground = false);

// The usage of -s: "send signal to daemon. support: " and the values, the last after "and".
std::string controlUsage();

}  // namespace tolvane::internal
