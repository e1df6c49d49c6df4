// What the process started with: the command line and the protocol variables, kept before
// main and taken out of the environment, the rest of the environment as it was then and what
// of it is passed on, the role they give, the program file (by the name it
// was started with, and as the kernel runs it now), and the task's arguments as t_args carries
// them. The lowest layer of the supervisor: it calls nothing of the rest. Every function is
// safe to call from any thread once main has begun.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::internal {

// The environment protocol between the roles.
inline constexpr std::string_view kRoleVar = "_tolvane";
inline constexpr std::string_view kDaemonRole = "t_daemon";
inline constexpr std::string_view kArgsVar = "t_args";
inline constexpr std::string_view kPidFileVar = "t_pidfile";
// Where a service manager that waits for readiness wants to hear of it; meant for the daemon
// it started, never for the task or what the host starts.
inline constexpr std::string_view kNotifyVar = "NOTIFY_SOCKET";

// The command line and the protocol variables as the process started. Constant-initialised:
// no constructor runs for it.
struct Started {
  int argc = 0;
  char** argv = nullptr;
  const char* role = nullptr;          // _tolvane; nullptr when unset
  const char* taskArgs = nullptr;      // t_args; nullptr when unset
  const char* pidFile = nullptr;       // t_pidfile: the pid file a master chose; nullptr when unset
  const char* notifySocket = nullptr;  // NOTIFY_SOCKET, the service manager's; nullptr when unset
  // The environment's entries once the protocol variables are out, as an array of its own
  // (null-terminated) that later changes of the environment leave alone; nullptr when none
  // was kept (after a secure exec, or when there was no room for the array).
  char** environment = nullptr;
  // The program file by the name it was started with (AT_EXECFN), every symlink resolved;
  // nullptr when it cannot be resolved, or after a secure exec (see startedProgramPath).
  // Resolved before main, while a relative name still means what it meant to the exec.
  const char* programFile = nullptr;
  bool captured = false;
};

// Keeps the command line, takes the protocol variables out of the environment and resolves
// the program file's name. Called once, by the supervisor's constructor that runs before main
// (the C library hands argc and argv to the functions of .init_array), so that neither /proc
// nor a later change of the environment can take them away; when no other thread can be
// changing the environment.
void captureStart(int argc, char** argv);

// What captureStart kept. Only a loader that skipped the constructors gets here with nothing
// kept: the variables are then taken now, and the command line is unknown.
const Started& started();

// The variables that are never passed on: the protocol's own, and those in which a service
// manager addresses the process it started (by its id, or with descriptors that are not
// passed on), which a child of it is not.
inline constexpr std::string_view kNeverPassed[] = {
    kRoleVar,     kArgsVar,         kPidFileVar,    kNotifyVar,     "LISTEN_PID",
    "LISTEN_FDS", "LISTEN_FDNAMES", "WATCHDOG_PID", "WATCHDOG_USEC"};

// The entries ("NAME=value") of the kept environment that a process passes on to the one it
// starts: every variable with whole, else those in names. Each variable once, by its first
// entry (the one getenv finds), in the environment's order; none of kNeverPassed, and no entry
// without a name. Nothing when no environment was kept.
std::vector<std::string> passedEnvironment(bool whole, const std::vector<std::string>& names);

// The role that a value of _tolvane gives (nullptr: unset).
enum class Role { kMaster, kDaemon, kTask };
Role roleOf(const char* value);

// The task's arguments as t_args carries them. Each argument is joined to the next with ";";
// inside one, a ";" travels as "\;" and a "\" as "\\", so that an argument arrives
// whole whatever bytes it holds, while arguments with neither keep the plain ";"-joined form.
// An empty value carries no arguments, so the list of one empty argument travels as a lone
// "\" (a "\" that ends the value stands for nothing).
inline constexpr char kArgsEscape = '\\';
std::string joinArgs(const std::vector<std::string>& args);
// The inverse of joinArgs: split at every ";" that is not escaped, empty pieces kept; none for
// an empty value. A "\" before any other byte is kept with that byte, so that a value
// written by hand with a backslash in it (a Windows path) reads as written.
std::vector<std::string> splitArgs(std::string_view joined);

// The running program file, looked up afresh so that a file replaced in place is the one
// started next; empty when it cannot be resolved.
std::string programPath();

// The program file that names the pid file: the name the program was started with, resolved
// before main, else the running file as programPath finds it.
std::string startedProgramPath();

}  // namespace tolvane::internal
