// Processes and their handles: pidfds and the signal that reaches one process only, the clean
// start of a child, waiting for a child to end, what this process can tell of the one that
// started it, and whether it runs inside a daemon's service. Command's operations (tolvane.h)
// are defined here too. Built on failure.h alone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "quillet/unique_fd.h"
#include "tolvane/internal/failure.h"

namespace tolvane::internal {

// A pidfd for pid (close-on-exec), or -1 with errno set.
int openPidfd(pid_t pid);

// A pidfd call that a sandbox refused or that the kernel lacks: use the plain id instead.
bool pidfdUnavailable(int error);

// Sends sig to the process held by pidfd, or by pid alone where there is no pidfd (-1) or the
// kernel refuses pidfd calls; true when it was sent.
bool signalProcess(int pidfd, pid_t pid, int sig);

// A process that is not this one's child, held by a pidfd where the kernel offers one, so
// that a signal cannot reach another process that has since been given the same id.
struct ProcessHandle {
  pid_t pid = 0;
  quillet::UniqueFd pidfd;  // empty only when the kernel could not open one

  bool signal(int sig) const { return signalProcess(pidfd.Get(), pid, sig); }
};

// Starts path with exactly args and env: standard streams on the null device, no other
// descriptor inherited, an empty signal mask and every signal at its default action (the
// daemon blocks the ones it takes; a child must not start with them blocked). With
// dieWithParent the child (a task) is killed when this process ends; without it the child (a
// daemon) starts a session of its own. With passOutput the child's standard output and error
// are this process's own instead (each one that this process has open for passing on; a
// closed one, or one that holds a descriptor not to be passed, is the null device). Gives the
// child's id, or the failed call, on path, and why.
Result<pid_t> spawnProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, bool dieWithParent,
                           bool passOutput);

// Reaps the ended child pid and gives its wait status.
int reapChild(pid_t pid);

// Readable once the child pid has ended, and for a while after: the child's pidfd, or, where
// pidfds are unavailable, a signalfd of SIGCHLD, which is then blocked for the watch's life.
// The child must be unreaped, so that its id cannot have been reused.
class ChildEndWatch {
 public:
  explicit ChildEndWatch(pid_t pid);
  // A SIGCHLD still pending is left to the host's own disposition.
  ~ChildEndWatch();
  ChildEndWatch(const ChildEndWatch&) = delete;
  ChildEndWatch& operator=(const ChildEndWatch&) = delete;

  int get() const { return fd.Get(); }
  // Consumes what made a signalfd readable, so that the next poll waits again; a pidfd stays
  // readable, but by then hasEnded says so.
  void drain() const;
  static bool hasEnded(pid_t pid);

 private:
  quillet::UniqueFd fd;
  sigset_t child{};
  bool usesSignalfd = false;
  bool unblock = false;
};

// True when this process runs inside the service whose daemon is daemon (as this process's pid
// namespace numbers it): in the daemon's own session, below it in the process tree (its
// task, or what the task started), or in the pid namespace whose PID 1 the daemon is (a
// container whose entrypoint it is, entered from outside: a process there whose parent is
// outside the namespace has the parent 0). Where /proc is not this pid namespace's, only the
// session, the direct parent and PID 1 are looked at.
bool runsInside(pid_t daemon);

// The one child of pid as /proc lists it (pid's task, for a daemon); 0 when it has none or
// more than one, or when /proc cannot tell (not this pid namespace's, hidden, or without the
// list).
pid_t onlyChildOf(pid_t pid);

// True when this process was started by a master of this same program: its parent runs the
// same program file (device and inode). PID 1 and a child of PID 1 (or of a parent outside
// this pid namespace) are in the foreground, and so is a child of another program. A parent
// whose program file cannot be looked at counts as a master: a master of a program that
// gained privileges at its exec is not dumpable, and a daemon it started must not run on
// where no master can reach it; a service manager is PID 1 or visible to its services. Asked
// once, before main: a master that has given up waiting is gone by the time its daemon would
// ask later.
bool startedByMaster();

}  // namespace tolvane::internal
