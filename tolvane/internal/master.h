// The master, the process the user starts: its options and usage, the dispatch of the control
// commands, the launch of the daemon and the wait for it to hold the pid file, and a quit's
// wait for the daemon's end. Built on the layers below (failure, started, process, pid_file,
// control); runMaster is the role's top level and the only part that ends the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::internal {

// What the master's command line asks for.
struct Options {
  enum class Action { kRun, kHelp, kError };
  Action action = Action::kRun;
  std::string signal;      // the value of -s when action is kRun
  std::string stderrText;  // what to print on standard error before exiting
  int exitStatus = 0;      // the status to exit with when action is not kRun
};

// Parses the arguments after the program name; program is argument 0 as invoked.
Options parseOptions(std::string_view program, const std::vector<std::string>& args);

// The master role, on the command line the process started with: launches the daemon of
// pidFile (handing the path on when pidFileChosen, and the entries of passed after the
// protocol's own), or runs the control command of -s, whose
// value it leaves in flag. Returns when done, or ends the process with the statuses Start
// documents.
void runMaster(const std::string& pidFile, bool pidFileChosen, std::string& flag,
               const std::vector<std::string>& passed);

}  // namespace tolvane::internal
