// Processes and their handles: pidfds and the signal that reaches one process only, the clean
// start of a child, waiting for a child to end, what this process can tell of the one that
// started it, and whether it runs inside a daemon's service. Command's operations (tolvane.h)
// are defined here too. Built on failure.h alone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A program to start again and again, with its argument and environment arrays made once, so
// that a start allocates nothing: argv[0] is the path.
class StartPlan {
 public:
  StartPlan(std::string path, std::vector<std::string> args, std::vector<std::string> env);
  StartPlan(const StartPlan&) = delete;
  StartPlan& operator=(const StartPlan&) = delete;

  // Makes path the program and argv[0]; nothing changes when it is the path already.
  void setPath(std::string path);
  const std::string& path() const { return strings.front(); }
  char* const* argv() const { return pointers.data(); }
  char* const* envp() const { return pointers.data() + envAt; }

 private:
  std::vector<std::string> strings;  // the path, the arguments, then the environment
  std::vector<char*> pointers;       // argv with its null, then envp with its null
  std::size_t argCount;              // of strings, the path included
  std::size_t envAt;                 // where envp starts in pointers
};

// What a start may take from its caller instead of finding it out each time.
struct StartShortcuts {
  // The signals whose action is not the default in this process (see signalsNotAtDefault):
  // only these are reset in the child. Null: every signal is reset.
  const sigset_t* notAtDefault = nullptr;
  // A descriptor open on the null device for reading and writing; -1: the child opens it.
  int nullDevice = -1;
};

// The null device, open for reading and writing, close-on-exec, on a descriptor above 3 (out
// of the way of the standard streams and of the error pipe a starting child moves to 3); empty
// when it cannot be opened.
quillet::UniqueFd openNullDevice();

// The signals whose action in this process is not the default one: handled or ignored. Those
// the C library keeps for itself, and SIGKILL and SIGSTOP, are never among them.
sigset_t signalsNotAtDefault();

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
// The same for a plan made once; with shortcuts the child does only what they leave to do.
Result<pid_t> spawnProcess(const StartPlan& plan, bool dieWithParent, bool passOutput,
                           const StartShortcuts& shortcuts = {});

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

// What the status file under proc ("/proc/<pid>" or "/proc/self") shows of a process's
// privileges, which any process may read; none when it cannot be read.
struct Privileges {
  uid_t effectiveUid = 0;
  gid_t effectiveGid = 0;
  std::uint64_t permitted = 0;  // the permitted capability set, a bit for each
};
std::optional<Privileges> privilegesOf(const std::string& proc);

// The effective user of pid (see privilegesOf).
std::optional<uid_t> effectiveUidOf(pid_t pid);

// This process's parent when it is proven to run this same program: it runs with this
// process's effective user, the very program file this process runs (device and inode of both
// /proc/<pid>/exe), and it is still the parent once all that has been read; 0 when anything of
// it cannot be read (another user's program file, a /proc that is not this pid namespace's, a
// parent outside it) or does not match. One exception, after a secure exec only: a parent
// whose program file the kernel hides (a master that gained privileges at its exec is not
// dumpable, and one with a file capability is hidden from a child that lacks CAP_SYS_PTRACE;
// a set-user-ID root child without CAP_SYS_PTRACE in its bounding set cannot look either)
// counts when it holds every privilege this process holds: the same effective user and group,
// and a permitted set that holds this process's.
pid_t provenParent();

// True when this process was started by a master of this same program: its parent is proven
// (provenParent). PID 1 and a child of PID 1 (or of a parent outside this pid namespace) are
// in the foreground, and so is a child of any parent that is not proven. Asked once, before
// main: a master that has given up waiting is gone by the time its daemon would ask later.
bool startedByMaster();

}  // namespace tolvane::internal
