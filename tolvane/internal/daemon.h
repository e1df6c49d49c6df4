// The daemon, the process that supervises the task: the supervision loop, its states and
// next(), which holds every transition, the signal thread that turns the control commands'
// signals into state changes and StopFn calls, the readiness messages to a service manager
// that waits for them, and the reaping of the orphans a PID 1 or subreaper daemon is handed.
// Built on the layers below (failure, started, process, pid_file, control); run is the role's
// top level and the only part that ends the process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/unique_fd.h"
#include "tolvane/internal/failure.h"
#include "tolvane/internal/process.h"
#include "tolvane/tolvane.h"

namespace tolvane::internal {

// Called before main in the daemon, ahead of the C++ runtime's own initialisers: makes the
// allocations of the start-up that the daemon never touches again go where they cost no more
// than the page they write. See daemon.cpp.
void keepStartUpHeapSmall();

class Daemon {
 public:
  // The supervision state and what moves it. kRetry: a task could not be started, and the
  // loop waits to try again; kEnded: the task ended on its own.
  enum class State { kNone, kRunning, kRestart, kStopped, kEnded, kRetry };
  enum class Event { kTaskStarted, kHangup, kTerminate, kTaskEnded, kStartFailed, kRetryDue };
  static State next(State from, Event event);

  // The daemon of record, whose pid file is pidFile (handed on to the tasks when
  // pidFileChosen); byMaster: a master of this program started it, as decided before main;
  // stopTimeout: how long a task may take to end once StopFn has returned (none: unbounded);
  // passed: the environment entries each task gets after the protocol's own. record and
  // pidFile outlive the daemon, which lives for Start's call.
  Daemon(Tolvane& record, const std::string& pidFile, bool pidFileChosen, bool byMaster,
         std::optional<std::chrono::milliseconds> stopTimeout, std::vector<std::string> passed);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon role: returns once the task has been stopped for good, or has ended on its
  // own with status 0; ends the process with status 1 when another daemon owns the pid file,
  // or when one started by a master cannot claim it, and with the task's own status, or 128
  // plus the signal's number, when the task ended on its own otherwise.
  void run();

 private:
  // Gives the wait status of a task that ended on its own; nothing when stopped for good.
  std::optional<int> superviseLoop();
  // The started task, or which call failed on which path, and why; from the plan.
  Result<std::shared_ptr<Command>> startTask();
  // The environment of every task.
  std::vector<std::string> taskEnvironment() const;
  // Looks again at what a start takes from this process and may have changed since the last
  // look: the running program file and the signals not at their default (the host's StopFn
  // may have handled or ignored one).
  void prepareStart();
  // On the loop, after the thread that takes the signals has started, and at every look:
  // unblocks SIGCHLD in the loop's thread while it is at its default action, where no orphans
  // come to the daemon; blocks it again otherwise.
  void quietChildSignal() const;
  // On the loop, with mu free, before the task's Wait: returns once the task has ended, or once
  // the signal thread says StopFn has returned, so that the loop is awake when the task ends;
  // the next start is then prepared while the task ends.
  void awaitEndOrStop(pid_t task);
  void serveSignal();
  // On the signal thread, under mu, once StopFn has returned: waits up to stopTimeout for the
  // task that was running then (stopped) to end, and kills it past that.
  void boundStop(std::unique_lock<std::mutex>& lock, pid_t stopped);
  // Reaps every ended child but the task, under mu; see run.
  void reapOrphans() const;
  // Sends one message to the service manager named by NOTIFY_SOCKET, if any; never blocks.
  void notifyManager(const std::string& message) const;

  Tolvane& record;
  const std::string& pidFile;
  const bool pidFileChosen;
  const bool byMaster;
  const std::optional<std::chrono::milliseconds> stopTimeout;
  const std::vector<std::string> passed;

  // Taken by the signal thread across a state change and its StopFn call, and by the loop
  // from deciding to start a task until it is marked running, so that a signal never stops a
  // task that the loop is about to report as running, and a quit taken before the decision
  // is never overwritten.
  std::mutex mu;
  State state = State::kNone;
  // The role is ending: the signal thread takes no more signals. Set under mu; read without it
  // on a SIGCHLD, which need not wait for the loop.
  std::atomic<bool> quitting = false;
  // Under mu as well: wakes the loop out of its wait before a retry when a signal comes, and
  // the signal thread out of a bounded stop when the task ends.
  std::condition_variable wake;
  unsigned tasksEnded = 0;         // counts the ends the loop has seen
  bool reaping = false;            // the daemon is PID 1 or a child subreaper: orphans come to it
  bool holdsLock = false;          // the daemon holds its lock file's lock
  pid_t taskPid = 0;               // the task while it is unreaped; 0 between tasks
  bool announceReady = true;       // the manager is told "READY=1" when the next task starts
  quillet::UniqueFd notifySocket;  // connected to NOTIFY_SOCKET; empty without one

  // What every task start takes, made before the first and the loop's alone: the program,
  // arguments and environment, the signals that are not at their default here, and the null
  // device for the task's streams; prepared: looked at again since the last start.
  std::optional<StartPlan> plan;
  sigset_t notAtDefault{};
  bool prepared = false;
  quillet::UniqueFd nullDevice;
  // The loop's own copy of the last task's pidfd (closed when the next starts, off the way
  // from one task to the next), and an eventfd the signal thread counts up once StopFn has
  // been asked to end that task; either may be empty, and the loop then just waits.
  quillet::UniqueFd taskPidfd;
  quillet::UniqueFd stopComing;
  std::atomic<pid_t> stopAsked = 0;  // the task whose stop was last counted up on stopComing
};

}  // namespace tolvane::internal
