// tolvane: runs one executable as a supervised background service.
//
// Contract: a host program configures logging, makes one record with NewTolvane and calls
// Start once. The role of the process follows from the environment variable _tolvane as the
// process started: unset or empty is the master (launches the daemon, or sends it -s reload /
// -s quit), the value "t_daemon" is the daemon (writes the pid file, runs the task and
// restarts or stops it on SIGHUP / SIGTERM), any other value is the task (runs StartFn). The
// role, the task's arguments (t_args) and a pid file chosen with SetPidFile (t_pidfile) are
// read once, before main, and the variables are then removed from the environment, so that
// programs the host starts start as ordinary programs; so is NOTIFY_SOCKET, which only the
// daemon uses, to tell the service manager that started it in the foreground when it is
// ready, reloading or stopping. The roles start with the protocol's variables alone, unless the
// host names variables to pass on (PassEnvironment, PassWholeEnvironment). A task that gained
// privileges at its exec (set-user-ID or a file capability) starts main with an empty
// environment, whoever started it and with what.
// A daemon launched by a master starts a session of its own;
// every child starts with each signal at its default action. A daemon that is PID 1 or a
// child subreaper reaps every child it is handed besides its task. A task that cannot be
// started is tried again after a delay that doubles from 1 s to 30 s. Nothing here throws or
// returns an error; failures are ignored, logged under the category "daemon", or end the
// process with the statuses documented at Start.
//
// The daemon holds a write lock on a private lock file beside the pid file (the pid file's
// path plus ".lock", mode 0600) for its whole life, and records its id in the pid file (0644,
// less the umask) after taking it. Neither file is claimed when it has more than one link. The
// master signals a daemon only once it has proven that the process with the recorded id is the
// one holding that lock. The task does not outlive its daemon: it is killed when the daemon
// ends, however the daemon ends, also when the program gains privileges at its exec. The
// kernel forgets that binding whenever the task changes its own credentials (setuid, setgid
// and the like): a task that does so calls BindTaskToDaemon afterwards.
//
// Thread safety: in the daemon, StopFn runs on the signal thread while the supervision loop
// runs on the thread that called Start; Running may be read from either at any time. Start,
// StartFn and StopFn must not be changed once Start has been called. A Command may be
// signalled from any thread; only one thread may wait for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/unique_fd.h"
#include "tolvane/version.h"

namespace tolvane {

class Tolvane;

// The stop callback may be handed nullptr.
using Callback = std::function<void(Tolvane*)>;

// A process held by a pidfd, so that neither a signal nor the wait can reach another process
// that has since been given the same id. Where the kernel offers no pidfd (an older kernel, or
// a sandbox that refuses the calls) it is held by its id alone.
class Command {
 public:
  Command(pid_t pid, quillet::UniqueFd pidfd) : pid(pid), pidfd(std::move(pidfd)) {}

  pid_t Pid() const { return pid; }
  // Sends sig to the process; false when it has ended and been reaped, or on any failure.
  // Once Wait has reaped it, nothing is sent again, so a process that has since been given
  // the same id is never reached, pidfd or not.
  bool Signal(int sig) const;
  // Waits until the process has ended and reaps it. Gives how it ended as a wait status (see
  // WIFEXITED and WIFSIGNALED), or -1 when it was not this process's to wait for or had been
  // reaped already.
  int Wait() const;

 private:
  pid_t pid;
  quillet::UniqueFd pidfd;  // empty only when the kernel could not open one
  // Held across a signal and across the reap, which Wait makes only once the process has
  // ended, so that a signal either reaches the ended, unreaped process or is not sent.
  mutable std::mutex mu;
  mutable bool reaped = false;
};

// Makes the record of this process: start becomes StartFn, stop becomes StopFn, and the pid
// file is the one the launching process handed on (to a daemon or task; a master takes none
// from its environment, whoever set it there), or else the program file's path without its
// extension, plus ".pid" (see SetPidFile).
std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop);

// True when _tolvane is unset or empty.
bool IsMaster();
// True when _tolvane is exactly "t_daemon".
bool IsDaemon();

// In the task, after it has changed its own user or group ids (or capabilities), which makes
// the kernel drop the signal that kills the task with its daemon: arms that signal again, and
// ends the task at once (SIGKILL) when its daemon has already gone. Does nothing in the other
// roles.
void BindTaskToDaemon();

// A pid file in a runtime directory for the service name (a plain file name, such as the
// program's), for a program installed where its user may not write; hand it to SetPidFile
// when it is not empty. It is "$RUNTIME_DIRECTORY/<name>.pid" (the first of its ':'-separated
// entries) when the service manager gives the service a runtime directory; else, when the
// program's own directory may not be written and XDG_RUNTIME_DIR is set,
// "$XDG_RUNTIME_DIR/<name>/<name>.pid" (the directory made, 0700, when missing), so that a
// launch and the control commands run by one user in one login find the same file; else empty,
// and the default beside the program applies. In a process started by a secure exec the
// environment is the invoking user's, and it is not read: empty.
std::string RuntimePidFile(std::string_view name);

class Tolvane {
  struct Key {
    explicit Key() = default;
  };

 public:
  Tolvane(Key, Callback start, Callback stop);

  // Runs this process's role and returns when it is done. In the master an option error
  // ends the process with status 2 and -h / -help with status 0; a launch that cannot start
  // the daemon, or whose daemon cannot claim the pid file or ends before it holds it, prints
  // one line on standard error and ends with status 1; a -s quit whose daemon has not ended
  // within 10 s says so on standard error and ends with status 1, unless the master runs in
  // the daemon's own session (started by the task, say, which the daemon waits for): that
  // quit returns once the signal is sent. A daemon that finds the pid file owned by another
  // running daemon ends with status 1, and so does one started by a master that cannot claim
  // the pid file (one in the foreground, started by another program or PID 1 itself, runs on
  // without it). A daemon whose task ended on its own, not stopped by the daemon, returns when
  // the task exited 0, and otherwise ends with the task's exit status, or 128 plus the number
  // of the signal that ended it, so that its own supervisor sees the failure. Whether a master
  // started the daemon is decided before main: its parent runs the same program file, or its
  // parent's program file cannot be looked at.
  void Start();

  // Makes path the pid file of this process's role; call it before Start. Without the call
  // (or with an empty path) the pid file is the program file's path (the name the program was
  // started by, every symlink resolved) without its extension, plus ".pid". A master that
  // launches a daemon hands a chosen path on to it, and the daemon to each task, so the host
  // need not choose it again in those roles (a call there still wins); a master that sends
  // -s reload or -s quit needs the same call as the master that launched the service. A
  // daemon that holds no lock hands its tasks an empty t_pidfile, "no pid file": their default
  // then applies. A path in the service's runtime directory ("/run/<name>/<name>.pid") suits
  // a program installed where its user may not write.
  void SetPidFile(std::string path);

  // Bounds the stop of a task: once StopFn has returned on a reload or a quit, the daemon waits
  // up to timeout (below zero counts as zero) for the task to end, then kills it (SIGKILL),
  // logs that at warn, and goes on with the reload or the quit. Call it before Start. Without
  // the call the daemon waits for as long as the task takes to end.
  void SetStopTimeout(std::chrono::milliseconds timeout);

  // Names variables to pass on: a master hands those it started with to the daemon it
  // launches, and a daemon those it started with to each task, after the protocol's own
  // entries. Call it before Start, in every role (the same code does); each call adds to the
  // names of the earlier ones. A variable that was not set when the process started is not
  // passed, nor is one of the protocol's own (_tolvane, t_args, t_pidfile) or of those in
  // which a service manager addresses the process it started (NOTIFY_SOCKET, LISTEN_PID,
  // LISTEN_FDS, LISTEN_FDNAMES, WATCHDOG_PID, WATCHDOG_USEC), whatever is named. The values
  // are those the process started with, whatever the host has changed in its environment
  // since. A process started by a secure exec (set-user-ID, set-group-ID or a file capability)
  // passes nothing on: its environment is the invoking user's, and a privileged task starts
  // with an empty one all the same. Without a call the roles get the protocol's variables
  // alone.
  void PassEnvironment(std::vector<std::string> names);
  // As PassEnvironment, for every variable the process started with.
  void PassWholeEnvironment();

  // The process id recorded in the pid file; 0 when the file is missing, is not a regular
  // file, is not a plain decimal number within 64 bits, or holds a negative number.
  int64_t GetPid() const;

  Callback StartFn;
  Callback StopFn;
  // The task last started by the daemon; empty before the first one and in other roles.
  std::atomic<std::shared_ptr<Command>> Running;

 private:
  friend std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop);

  std::string pidFile;
  bool pidFileChosen = false;  // set by SetPidFile, or handed on by the launching process
  std::optional<std::chrono::milliseconds> stopTimeout;  // set by SetStopTimeout
  std::vector<std::string> passedNames;                  // set by PassEnvironment
  bool passWhole = false;                                // set by PassWholeEnvironment
  std::optional<std::string> flag;  // the value of -s once the option is registered
};

}  // namespace tolvane
