// The pid file and the proof of its owner: the file's path and text, the private lock file
// beside it that the daemon holds for its whole life, the daemon's claim of both, finding the
// daemon a pid file names (only once the process with that id is proven to hold the lock),
// and the task's binding to its daemon. Built on failure.h, started.h and process.h. The pure
// functions (pidFilePath, parsePid, isUsablePid) are safe from any thread; none of them logs,
// prints or ends the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/unique_fd.h"
#include "tolvane/internal/failure.h"
#include "tolvane/internal/process.h"

namespace tolvane::internal {

// The pid file beside programPath: the path less the extension of its last component,
// plus ".pid".
std::string pidFilePath(std::string_view programPath);

// The pid file of the service name in a runtime directory, for a program installed where its
// user may not write: "<runtimeDirectory>/<name>.pid" (the first of runtimeDirectory's
// ':'-separated entries) when the service manager gave one; else, when the directory of
// programPath may not be written and xdgRuntimeDir is an absolute path,
// "<xdgRuntimeDir>/<name>/<name>.pid", the directory made (0700) when missing and used only
// when it is a directory of this process's effective user; else empty: the default, beside the
// program. Either variable may be nullptr (unset). A name that is not a plain file name gives
// empty.
std::string runtimePidFile(std::string_view name, const char* runtimeDirectory,
                           const char* xdgRuntimeDir, std::string_view programPath);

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

// The daemon's lock file: beside the pid file, private to the service's user. The pid file
// itself stays readable by everyone (service managers read it), and anyone who can open a
// file can lock it; a lock on it would prove nothing and could be taken by anyone.
std::string lockFilePath(const std::string& pidFile);

// The process that holds the write lock on the lock file at lockPath, as this process's pid
// namespace numbers it; 0 when there is none, it is not visible from here, or the lock is not
// a write lock; the failure when the file cannot be opened (it is opened for reading only,
// and never made).
Result<pid_t> lockHolderOf(const std::string& lockPath);

// The daemon recorded in pidFile, or none: it counts as found only once the process with the
// recorded id is proven to hold the lock file's write lock (see pid_file.cpp). This process
// is never the daemon.
std::optional<ProcessHandle> getDaemonProcess(const std::string& pidFile);

// getDaemonProcess, telling "there is no daemon" from "this process could not look": a step
// that failed for want of descriptors, memory or a working disk says nothing of the daemon,
// and is the failure. Missing, unreadable or foreign files, and a recorded process that has
// ended or may not be signalled, are no daemon.
Result<std::optional<ProcessHandle>> findDaemon(const std::string& pidFile);

// What a launch found and made of the pid file's pair before it started its daemon.
struct Claimable {
  quillet::UniqueFd lock;    // the lock file, opened (never locked) by the launch
  bool madeLock = false;     // the launch made the lock file
  bool madePidFile = false;  // there was no pid file before the launch
};

// The pid file's state for a launch, checked before anything is started: done when a daemon
// of this user can take it (the lock file made or opened, the pid file a regular file this
// user may write, another user's that its directory lets this user replace, or missing in a
// directory that took the lock file), or why not. A path that
// names a directory is refused before anything is made; a lock file made for a launch refused
// is removed.
Result<Claimable> checkClaimable(const std::string& pidFile);

// After a launch that failed: removes what it made (see Claimable), unless a daemon holds the
// lock file now or its path has come to name another file.
void removeMade(const std::string& pidFile, const Claimable& made);

// What a daemon's claim of its pid file came to.
struct PidFileClaim {
  // Another process holds the lock: a running daemon owns the pid file, which is left as it is.
  bool heldByAnother = false;
  // The lock file, locked for the daemon's life; empty when the lock was not taken. Closing any
  // descriptor of it would drop the lock, which is this process's own and not inherited by its
  // children: the daemon never opens it again.
  quillet::UniqueFd lock;
  // What kept the claim from being whole: the lock not taken, or the id not written.
  std::optional<Failure> failure;
};

// Takes the lock file for this daemon's life, then records this process's id in the pid file.
// The lock comes before the write, so a daemon that loses the race leaves the winner's id in
// place. A pid file that another user owns or may write is never written into: it is replaced
// by a new file of this process's own (mode 0644), or, where the directory does not allow that,
// refused (a file of its own then has its mode narrowed instead).
PidFileClaim claimPidFile(const std::string& pidFile);

// How a task's binding to its daemon turned out.
enum class Binding { kBound, kDaemonGone };

// In the task: arms the parent-death signal again, and finds out whether the daemon has gone
// before the call. knownDaemon is the parent the task was bound to before main (0 before
// then); pidFile the path its daemon handed on (nullptr: none, the default applies; empty:
// its daemon holds no lock). Fails only when the signal cannot be armed.
Result<Binding> bindTaskToDaemon(const char* pidFile, pid_t knownDaemon);

}  // namespace tolvane::internal
