// tolvane: runs one executable as a supervised background service.
//
// Contract: a host program configures logging, makes one record with NewTolvane and calls
// Start once. The role of the process follows from the environment variable _tolvane as the
// process started: unset or empty is the master (launches the daemon, or sends it -s reload /
// -s quit), the value "t_daemon" is the daemon (writes the pid file beside the program file,
// runs the task and restarts or stops it on SIGHUP / SIGTERM), any other value is the task
// (runs StartFn). The role and the task's arguments (t_args) are read once, before main, and
// both variables are then removed from the environment, so that programs the host starts
// start as ordinary programs. Nothing here throws or returns an error; failures are ignored,
// logged under the category "daemon", or end the process with the statuses documented at
// Start.
//
// The master signals a daemon only once it has proven that the process with the recorded id
// is the one holding the write lock on this very pid file. The task never outlives its
// daemon: it is killed when the daemon ends, however the daemon ends.
//
// Thread safety: in the daemon, StopFn runs on the signal thread while the supervision loop
// runs on the thread that called Start; Running may be read from either at any time. Start,
// StartFn and StopFn must not be changed once Start has been called. A Command may be
// signalled from any thread; only one thread may wait for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  Command(pid_t pid, quillet::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  pid_t Pid() const { return pid_; }
  // Sends sig to the process; false when it has ended and been reaped, or on any failure.
  bool Signal(int sig) const;
  // Waits until the process has ended and reaps it. Its exit status is not examined.
  void Wait() const;

 private:
  pid_t pid_;
  quillet::UniqueFd pidfd_;  // empty only when the kernel could not open one
};

// Makes the record of this process: start becomes StartFn, stop becomes StopFn, and the pid
// file is the program file's path without its extension, plus ".pid".
std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop);

// True when _tolvane is unset or empty.
bool IsMaster();
// True when _tolvane is exactly "t_daemon".
bool IsDaemon();

class Tolvane {
  struct Key {
    explicit Key() = default;
  };

 public:
  Tolvane(Key, Callback start, Callback stop);

  // Runs this process's role and returns when it is done. In the master an option error
  // ends the process with status 2 and -h / -help with status 0; a daemon that finds the
  // pid file owned by another running daemon ends with status 1.
  void Start();

  // The process id recorded in the pid file; 0 when the file is missing, is not a regular
  // file, is not a plain decimal number within 64 bits, or holds a negative number.
  int64_t GetPid() const;

  Callback StartFn;
  Callback StopFn;
  // The task last started by the daemon; empty before the first one and in other roles.
  std::atomic<std::shared_ptr<Command>> Running;

 private:
  friend std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop);

  // The daemon's supervision state and what moves it; next() holds every transition.
  enum class State { kNone, kRunning, kRestart, kStopped, kEnded };
  enum class Event { kTaskStarted, kHangup, kTerminate, kTaskEnded };
  static State next(State from, Event event);

  void runMaster();
  void startDaemon(const std::vector<std::string>& args);
  std::unique_ptr<Command> getDaemonProcess() const;
  // After launching the daemon pid: returns once it holds the pid file and the file names it,
  // once it has ended, or after a bound of a couple of seconds.
  void awaitDaemon(pid_t pid, int pidFileWatch) const;
  void runDaemon();
  void superviseLoop();
  // The started task, or nullptr with failure saying which call failed on which path, and why.
  std::shared_ptr<Command> startTask(std::string& failure) const;
  void serveSignal();

  std::string pidFile;
  std::optional<std::string> flag;  // the value of -s once the option is registered

  // Taken by the signal thread across a state change and its StopFn call, and by the loop
  // from deciding to start a task until it is marked running, so that a signal never stops a
  // task that the loop is about to report as running, and a quit taken before the decision
  // is never overwritten.
  std::mutex mu;
  State state = State::kNone;
  bool quitting = false;  // the role is ending: the signal thread takes no more signals
};

}  // namespace tolvane
