// Internal pieces of tolvane, exposed only so that they can be tested on their own; not
// installed and not part of the interface. Every function here is a pure function of its
// arguments (readPidFile also of the file) and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::internal {

// The pid file beside programPath: the path less the extension of its last component,
// plus ".pid".
std::string pidFilePath(std::string_view programPath);

// The longest pid file text that is read: a 64-bit number with its sign fits with room to
// spare, and anything longer is not a pid.
inline constexpr std::size_t kMaxPidText = 32;

// The number in text when text is nothing but an optional sign and decimal digits within
// 64 bits; otherwise 0. A negative number also reads as 0: it never names a process.
int64_t parsePid(std::string_view text);

// parsePid of the file at path; 0 when it cannot be read, is not a regular file (a symlink is
// not followed, a FIFO not waited for) or holds more than kMaxPidText bytes.
int64_t readPidFile(const std::string& path);

// True when id can name a process: positive and at most the largest process id the kernel
// can ever hand out (2^22). Whether a process has that id is for the caller to find out; one
// above the system's pid_max has none.
bool isUsablePid(int64_t id);

// The role that a value of _tolvane gives (nullptr: unset).
enum class Role { kMaster, kDaemon, kTask };
Role roleOf(const char* value);

// The task's arguments carried by t_args: split at every ";", empty pieces kept; none for an
// empty value.
std::vector<std::string> splitArgs(std::string_view joined);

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

}  // namespace tolvane::internal
