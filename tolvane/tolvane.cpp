// The supervisor in one unit. Its sections, in order:
//   what the process started with: the command line and the protocol variables kept before
//     main, the program file, the role, and the record that Start dispatches from;
//   processes and their handles: pidfds, starting a child clean, waiting for one to end;
//   the pid file: its path and text, the lock that proves its owner, finding the daemon;
//   the master: its options, the control commands and the launch of the daemon;
//   the daemon: the supervision loop, its states and the signal thread.

#include "tolvane/tolvane.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "quillet/quillet.h"
#include "tolvane/internal.h"

namespace tolvane {
namespace {

constexpr std::string_view kRoleVar = "_tolvane";
constexpr std::string_view kDaemonRole = "t_daemon";
constexpr std::string_view kArgsVar = "t_args";
constexpr std::string_view kPidFileVar = "t_pidfile";
// Where a service manager that waits for readiness wants to hear of it; meant for the daemon
// it started, never for the task or what the host starts.
constexpr std::string_view kNotifyVar = "NOTIFY_SOCKET";
constexpr std::string_view kDeleted = " (deleted)";
// The largest process id the kernel can ever hand out on 64-bit Linux.
constexpr int64_t kPidMaxLimit = 4194304;
// How long a launching master waits for its daemon to take the pid file.
constexpr std::chrono::milliseconds kLaunchWait{2000};
// How often a launch without a watch on the pid file's directory looks at the file, and a
// quit without a pidfd at its daemon, in ms.
constexpr std::chrono::milliseconds::rep kUnwatchedLook = 5;
// The longest environment string the kernel takes (MAX_ARG_STRLEN), its NUL included.
constexpr std::size_t kMaxEnvString = 32 * 4096;
// How long a quit waits for its daemon to end.
constexpr std::chrono::milliseconds kQuitWait{10000};

// ---- what the process started with ----

// The command line and the protocol variables as the process started. Filled by the C
// library's call of captureProcessStart before main (it hands argc, argv and envp to the
// functions of .init_array), so that neither /proc nor a later change of the environment can
// take them away. Constant-initialised: no constructor runs for it.
struct ProcessStart {
  int argc = 0;
  char** argv = nullptr;
  const char* role = nullptr;          // _tolvane; nullptr when unset
  const char* taskArgs = nullptr;      // t_args; nullptr when unset
  const char* pidFile = nullptr;       // t_pidfile: the pid file a master chose; nullptr when unset
  const char* notifySocket = nullptr;  // NOTIFY_SOCKET, the service manager's; nullptr when unset
  // In the daemon: whether a master of this program started it. Decided before main, while a
  // launching master still waits for its daemon: one that has given up and gone by the time
  // the daemon claims its pid file must not make the daemon take itself for one in the
  // foreground.
  bool byMaster = false;
  // In the task: its daemon, the parent it was bound to before main; 0 when not known.
  pid_t daemon = 0;
  // The program file by the name it was started with (AT_EXECFN), every symlink resolved;
  // nullptr when it cannot be resolved, or after a secure exec (see startedProgramPath).
  // Resolved before main, while a relative name still means what it meant to the exec.
  const char* programFile = nullptr;
  bool captured = false;
};
constinit ProcessStart processStart;

// The value in an environment entry of the variable name ("name=value"), or nullptr when the
// entry is another variable's.
const char* valueIn(const char* entry, std::string_view name) {
  for (char c : name) {
    if (*entry++ != c) return nullptr;
  }
  return *entry == '=' ? entry + 1 : nullptr;
}

// Takes the protocol variables out of the environment once they are kept here:
// programs that the host starts from the task or the daemon then start as ordinary programs.
// One pass over environ: the first entry of a variable gives its value (as getenv would find
// it), every entry of it is dropped (as unsetenv would), and the others keep their order. The
// strings stay valid: only environ's array changes. Runs before main, when no other thread
// can be changing the environment.
void takeProtocolVariables() {
  const struct {
    std::string_view name;
    const char** value;
  } variables[] = {{kRoleVar, &processStart.role},
                   {kArgsVar, &processStart.taskArgs},
                   {kPidFileVar, &processStart.pidFile},
                   {kNotifyVar, &processStart.notifySocket}};
  if (environ != nullptr) {
    char** kept = environ;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool protocol = false;
      for (const auto& variable : variables) {
        if (const char* value = valueIn(*entry, variable.name)) {
          if (*variable.value == nullptr) *variable.value = value;
          protocol = true;
          break;
        }
      }
      if (!protocol) *kept++ = *entry;
    }
    *kept = nullptr;
  }
  processStart.captured = true;
}

// Resolves the name the program was started with into processStart.programFile. After a
// secure exec (set-user-ID, set-group-ID or a file capability) the name is the caller's to
// race, and is not used. The resolved name is kept for the process's life.
void resolveProgramFile() {
  if (::getauxval(AT_SECURE) != 0) return;
  // The kernel hands the name's address over as an integer.
  const auto* name =
      reinterpret_cast<const char*>(::getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  if (name != nullptr) processStart.programFile = ::realpath(name, nullptr);
}

// In the task: arms the parent-death signal again and ends the task when its daemon has
// already gone (in the pid file's section).
void bindTaskToDaemon(const char* pidFile);
// True when this process was started by a master of this same program (in the pid file's
// section).
bool startedByMaster();

// Early among the constructors, so that the host's own constructors already see the cleaned
// environment, and a task whose daemon has gone runs none of them.
__attribute__((constructor(101))) void captureProcessStart(int argc, char** argv, char**) {
  processStart.argc = argc;
  processStart.argv = argv;
  takeProtocolVariables();
  resolveProgramFile();
  const internal::Role role = internal::roleOf(processStart.role);
  if (role == internal::Role::kDaemon) processStart.byMaster = startedByMaster();
  if (role != internal::Role::kTask) return;
  // The kernel clears the parent-death signal at a secure exec (set-user-ID, set-group-ID or
  // a file capability), which the task's exec then was.
  if (::getauxval(AT_SECURE) != 0) bindTaskToDaemon(processStart.pidFile);
  // Bound from here on: had the daemon gone, the parent-death signal would have ended the
  // task as the kernel handed it to another parent, so this parent is the daemon.
  processStart.daemon = ::getppid();
}

const ProcessStart& started() {
  // Only a loader that skipped the constructor gets here; the command line is then unknown.
  if (!processStart.captured) {
    takeProtocolVariables();
    resolveProgramFile();
    if (internal::roleOf(processStart.role) == internal::Role::kDaemon) {
      processStart.byMaster = startedByMaster();
    }
  }
  return processStart;
}

quillet::Logger daemonLog() { return quillet::GetLogger("daemon"); }

// True when path names the very file this process runs, by device and inode.
bool isRunningFile(const std::string& path) {
  struct stat named {};
  struct stat running {};
  return ::stat(path.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
         named.st_dev == running.st_dev && named.st_ino == running.st_ino;
}

// The running program file, looked up afresh so that a file replaced in place is the one
// started next; empty when it cannot be resolved. The kernel marks a removed program file by
// appending " (deleted)" to its path: that is taken off only when the path as given is not the
// running file, so that a program whose own name ends so is still itself.
std::string programPath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  if (path.ends_with(kDeleted) && !isRunningFile(path)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The program file that names the pid file: the name the program was started with, resolved
// before main, else the running file as programPath finds it. For a program file that stays
// where it was started the two are one path. The name needs no look at /proc, whose entries
// the kernel makes afresh for each new process: for a control command that look alone would
// cost more than finding and signalling its daemon. A program started through a descriptor
// (fexecve) may have no name that still resolves; it falls back.
std::string startedProgramPath() {
  const char* resolved = started().programFile;
  return resolved != nullptr ? std::string(resolved) : programPath();
}

}  // namespace

namespace internal {

Role roleOf(const char* value) {
  if (value == nullptr || *value == '\0') return Role::kMaster;
  return value == kDaemonRole ? Role::kDaemon : Role::kTask;
}

std::vector<std::string> splitArgs(std::string_view joined) {
  std::vector<std::string> parts;
  if (joined.empty()) return parts;
  for (;;) {
    size_t semi = joined.find(';');
    parts.emplace_back(joined.substr(0, semi));
    if (semi == std::string_view::npos) return parts;
    joined.remove_prefix(semi + 1);
  }
}

}  // namespace internal

bool IsMaster() { return internal::roleOf(started().role) == internal::Role::kMaster; }

bool IsDaemon() { return internal::roleOf(started().role) == internal::Role::kDaemon; }

void BindTaskToDaemon() {
  if (internal::roleOf(started().role) == internal::Role::kTask)
    bindTaskToDaemon(started().pidFile);
}

std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop) {
  return std::make_shared<Tolvane>(Tolvane::Key{}, std::move(start), std::move(stop));
}

Tolvane::Tolvane(Key, Callback start, Callback stop)
    : StartFn(std::move(start)), StopFn(std::move(stop)) {
  SetPidFile({});
  // A path handed on by the process that started this one is this process's default.
  if (const char* handed = started().pidFile; handed != nullptr && *handed != '\0') {
    SetPidFile(handed);
  }
}

void Tolvane::SetPidFile(std::string path) {
  pidFileChosen = !path.empty();
  pidFile = pidFileChosen ? std::move(path) : internal::pidFilePath(startedProgramPath());
}

void Tolvane::Start() {
  if (!flag) flag.emplace();
  if (IsMaster()) {
    runMaster();
  } else if (IsDaemon()) {
    runDaemon();
  } else if (StartFn) {
    StartFn(this);
  }
}

// ---- processes and their handles ----

namespace {

// Called through syscall(): this C library's <sys/pidfd.h> declares its wrappers without C
// linkage, so they cannot be linked from C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int sendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// A pidfd call that a sandbox refused or that the kernel lacks: use the plain id instead.
bool pidfdUnavailable(int error) { return error == ENOSYS || error == EPERM; }

// The signals the daemon takes on its signal thread: the two control signals, and SIGCHLD,
// which tells a daemon that reaps its orphans to look for them.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

// Everything the child of spawnProcess needs, made before the fork: the child shares the
// parent's memory until it runs the program, so it may not allocate.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int errorFd;  // the write end of the pipe that carries what failed in the child
  bool dieWithParent;
  bool newSession;
  pid_t parent;
};

// What the child reports when it cannot run the program: the step and its errno.
enum class SpawnStep : int { kParentGone, kSession, kStreams, kExec };

const char* stepName(SpawnStep step) {
  switch (step) {
    case SpawnStep::kParentGone:
      return "prctl";
    case SpawnStep::kSession:
      return "setsid";
    case SpawnStep::kStreams:
      return "open /dev/null";
    case SpawnStep::kExec:
      return "execve";
  }
  return "execve";
}

// The child's side of spawnProcess: async-signal-safe calls only. Does not return.
[[noreturn]] void runChild(const SpawnPlan& plan) {
  int errorFd = plan.errorFd;
  const auto fail = [&errorFd](SpawnStep step) {
    const int report[2] = {static_cast<int>(step), errno};
    [[maybe_unused]] ssize_t n = ::write(errorFd, report, sizeof report);
    ::_exit(127);
  };
  // The error pipe moves to 3 (close-on-exec), out of the way of the standard streams.
  if (errorFd != 3) {
    if (::dup3(errorFd, 3, O_CLOEXEC) != 3) fail(SpawnStep::kStreams);
    errorFd = 3;
  }
  // A session of its own, without a controlling terminal: neither a Ctrl-C meant for the
  // launching script nor the hangup of its terminal reaches the service.
  if (plan.newSession && ::setsid() < 0) fail(SpawnStep::kSession);
  // Killed with its parent, however the parent ends. The parent may already have gone between
  // the fork and this call; the id check closes that window.
  if (plan.dieWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(SpawnStep::kParentGone);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Every signal at its default action, whatever the launcher ignored (a shell's "&" ignores
  // SIGINT and SIGQUIT; an ignored SIGCHLD would make the child's own waits fail). The host's
  // handlers must not run here either: this child still shares the parent's memory. The C
  // library refuses the two signals it keeps for itself, which it resets at exec anyway.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  // The standard streams go to the null device, and nothing else of the parent's stays open.
  ::close(0);
  ::close(1);
  ::close(2);
  if (::open("/dev/null", O_RDONLY | O_NOCTTY) != 0 ||
      ::open("/dev/null", O_WRONLY | O_NOCTTY) != 1 || ::dup2(1, 2) != 2) {
    fail(SpawnStep::kStreams);
  }
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {  // a kernel older than close_range
    rlimit files{};
    const rlim_t limit =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
    for (rlim_t fd = 4; fd < limit; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(SpawnStep::kExec);
  ::_exit(127);  // not reached
}

// Starts path with exactly args and env: standard streams on the null device, no other
// descriptor inherited, an empty signal mask and every signal at its default action (the
// daemon blocks the ones it takes; a child must not start with them blocked). With
// dieWithParent the child (a task) is killed when this process ends; without it the child (a
// daemon) starts a session of its own. Returns the child's id, or empty with failure naming
// the call that failed on which path, and why.
std::optional<pid_t> spawnProcess(const std::string& path, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, bool dieWithParent,
                                  std::string& failure) {
  const auto failed = [&](const char* call, int error) {
    failure = std::string(call) + " " + path + ": " + std::generic_category().message(error);
    return std::nullopt;
  };
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed("pipe2", errno);
  quillet::UniqueFd readEnd(pipeFds[0]);
  quillet::UniqueFd writeEnd(pipeFds[1]);
  const SpawnPlan plan{path.c_str(),  argv.data(),    envp.data(), writeEnd.Get(),
                       dieWithParent, !dieWithParent, ::getpid()};

  // No signal may reach the child before it has reset the handlers.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t child = ::vfork();
  if (child == 0) runChild(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (child < 0) return failed("vfork", forkError);

  writeEnd.Reset();
  int report[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(readEnd.Get(), report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n == 0) return child;  // the pipe closed on exec
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The child ended without a word: only its parent's death between the fork and the checks
  // does that, and then nobody reads this.
  if (n != static_cast<ssize_t>(sizeof report)) return failed("vfork", ECHILD);
  return failed(stepName(static_cast<SpawnStep>(report[0])), report[1]);
}

// True when this /proc is the one of this process's pid namespace, so that an id read from
// the pid file names the same process in both.
bool procIsOurs() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  return std::string_view(link, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

// Readable once the child pid has ended, and for a while after: the child's pidfd, or, where
// pidfds are unavailable, a signalfd of SIGCHLD, which is then blocked for the watch's life.
// The child must be unreaped, so that its id cannot have been reused.
class ChildEndWatch {
 public:
  explicit ChildEndWatch(pid_t pid) : fd(openPidfd(pid)) {
    if (fd) return;
    usesSignalfd = true;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &child, &saved);
    unblock = !sigismember(&saved, SIGCHLD);
    fd.Reset(::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  // A SIGCHLD still pending is left to the host's own disposition.
  ~ChildEndWatch() {
    fd.Reset();
    if (unblock) ::pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
  }
  ChildEndWatch(const ChildEndWatch&) = delete;
  ChildEndWatch& operator=(const ChildEndWatch&) = delete;

  int get() const { return fd.Get(); }
  // Consumes what made a signalfd readable, so that the next poll waits again; a pidfd stays
  // readable, but by then hasEnded says so.
  void drain() const {
    if (!usesSignalfd) return;
    signalfd_siginfo info;
    while (::read(fd.Get(), &info, sizeof info) > 0) {
    }
  }
  static bool hasEnded(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;  // reaped already, where SIGCHLD is ignored
    }
    return info.si_pid == pid;
  }

 private:
  quillet::UniqueFd fd;
  sigset_t child{};
  bool usesSignalfd = false;
  bool unblock = false;
};

}  // namespace

bool Command::Signal(int sig) const {
  std::lock_guard<std::mutex> lock(mu);
  if (reaped) return false;
  if (pidfd) {
    if (sendSignal(pidfd.Get(), sig) == 0) return true;
    if (!pidfdUnavailable(errno)) return false;
  }
  return pid > 0 && ::kill(pid, sig) == 0;
}

void Command::Wait() const {
  // The end is awaited without reaping (WNOWAIT): until the reap, made under the lock, the
  // ended process keeps its id, so a Signal racing with this wait reaches nobody else.
  const auto waitOn = [](idtype_t type, id_t id, int options) {
    siginfo_t info{};
    int result;
    while ((result = ::waitid(type, id, &info, options)) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
  };
  idtype_t type = static_cast<idtype_t>(P_PIDFD);
  id_t id = static_cast<id_t>(pidfd.Get());
  int error = pidfd ? waitOn(type, id, WEXITED | WNOWAIT) : ENOSYS;
  // A kernel that opens pidfds but cannot wait on them yet (5.3) knows no P_PIDFD: EINVAL.
  if (error != 0 && (pidfdUnavailable(error) || error == EINVAL)) {
    if (pid <= 0) return;
    type = P_PID;
    id = static_cast<id_t>(pid);
    error = waitOn(type, id, WEXITED | WNOWAIT);
  }
  std::lock_guard<std::mutex> lock(mu);
  // ECHILD: not ours to wait for, or reaped already (where SIGCHLD is ignored); either way its
  // id is no longer held for it.
  if (error == 0) waitOn(type, id, WEXITED | WNOHANG);
  if (error == 0 || error == ECHILD) reaped = true;
}

// ---- the pid file ----

namespace {

// Opens the pid file as a regular file only: a symlink planted at its path is not followed,
// and a FIFO or device there neither blocks the open nor is used (errno EINVAL). Opened to be
// written (with O_CREAT), a file with more than one link is refused too (errno EMLINK): where
// the kernel does not protect hard links, anyone who can write the directory could plant a
// link to another file of the service's user there, which the claim would then overwrite.
quillet::UniqueFd openPidFile(const std::string& path, int access, struct stat& status) {
  quillet::UniqueFd fd(
      ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (fd && (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode))) {
    fd.Reset();
    errno = EINVAL;
  } else if (fd && (access & O_CREAT) != 0 && status.st_nlink != 1) {
    fd.Reset();
    errno = EMLINK;
  }
  return fd;
}

// The id in the open pid file; 0 when it is not a pid. One read: a regular file gives all it
// holds up to the size asked for, so a text that fills the buffer is too long to be a pid.
int64_t readPid(int fd) {
  char text[internal::kMaxPidText + 1];
  ssize_t n;
  while ((n = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0 || static_cast<std::size_t>(n) > internal::kMaxPidText) return 0;
  return internal::parsePid({text, static_cast<std::size_t>(n)});
}

// The daemon's lock file: beside the pid file, private to the service's user. The pid file
// itself stays readable by everyone (service managers read it), and anyone who can open a
// file can lock it; a lock on it would prove nothing and could be taken by anyone.
std::string lockFilePath(const std::string& pidFile) { return pidFile + ".lock"; }

// Opens the lock file, made when missing (mode 0600) with create, else only for reading. It
// is used only as a regular file, and, with create, only when it belongs to this process's
// effective user, who alone may then open it, and has no other link (which would make the
// daemon change the mode of another file of its user); empty with failure saying why.
quillet::UniqueFd openLockFile(const std::string& path, bool create, std::string& failure) {
  const int access = create ? O_RDWR | O_CREAT : O_RDONLY;
  quillet::UniqueFd fd(
      ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat status {};
  if (!fd) {
    failure = "open " + path + ": " + std::generic_category().message(errno);
  } else if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    failure = "open " + path + ": not a regular file";
    fd.Reset();
  } else if (create && status.st_uid != ::geteuid()) {
    failure = "open " + path + ": owned by another user";
    fd.Reset();
  } else if (create && status.st_nlink != 1) {
    failure = "open " + path + ": " + std::generic_category().message(EMLINK);
    fd.Reset();
  } else if (create && (status.st_mode & 07777) != 0600 && ::fchmod(fd.Get(), 0600) != 0) {
    failure = "chmod " + path + ": " + std::generic_category().message(errno);
    fd.Reset();
  }
  return fd;
}

// The process that holds the write lock on the open lock file, as this process's pid
// namespace numbers it; 0 when there is none, it is not visible from here, or the lock is not
// a write lock. F_GETLK takes no lock and needs no access to the holder's /proc, so it also
// names a holder that is not dumpable (a program that gained privileges at its exec).
pid_t lockHolder(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_WRLCK) return 0;
  return lock.l_pid > 0 ? lock.l_pid : 0;
}

void bindTaskToDaemon(const char* pidFile) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
  // The daemon may have ended before the call. Once the task knows its daemon (from its
  // constructors on) the parent says so; before, the daemon's lock no longer names the parent. A
  // daemon that holds no lock hands on an empty path: there is nothing to check, and its task is
  // bound from the call on; so is the task of one whose lock file cannot be opened.
  if (processStart.daemon != 0) {
    if (::getppid() != processStart.daemon) ::kill(::getpid(), SIGKILL);
    return;
  }
  if (pidFile != nullptr && *pidFile == '\0') return;
  const std::string path = lockFilePath(
      pidFile != nullptr ? std::string(pidFile) : internal::pidFilePath(startedProgramPath()));
  std::string failure;
  const quillet::UniqueFd lock = openLockFile(path, false, failure);
  if (lock && lockHolder(lock.Get()) != ::getppid()) ::kill(::getpid(), SIGKILL);
}

// The daemon recorded in the pid file, as id, or nullptr. It counts as found only when the
// process with that id holds the write lock on the open lock file both before and after a
// pidfd is opened for it, and is still alive after that through the pidfd: the process
// behind the pidfd then held the lock, so the check and any later signal concern one
// process. Where no pidfd can be opened, the id is checked the same way and signalled by
// itself. This process is never the daemon.
std::unique_ptr<Command> daemonOf(int lockFd, int64_t id) {
  if (!internal::isUsablePid(id) || id == ::getpid()) return nullptr;
  const pid_t pid = static_cast<pid_t>(id);
  if (lockHolder(lockFd) != pid) return nullptr;
  quillet::UniqueFd pidfd(openPidfd(pid));
  if (!pidfd && !pidfdUnavailable(errno)) return nullptr;
  if (lockHolder(lockFd) != pid) return nullptr;
  auto daemon = std::make_unique<Command>(pid, std::move(pidfd));
  if (!daemon->Signal(0)) return nullptr;
  return daemon;
}

// The pid file's state for a launch, checked before anything is started: "" when a daemon of
// this user can take it (the lock file made or opened, the pid file a regular file this user
// may write, or missing in a directory that took the lock file), or why not.
std::string claimableFailure(const std::string& pidFile) {
  std::string failure;
  if (!openLockFile(lockFilePath(pidFile), true, failure)) return failure;
  struct stat status {};
  if (::lstat(pidFile.c_str(), &status) != 0) {
    return errno == ENOENT ? "" : "open " + pidFile + ": " + std::generic_category().message(errno);
  }
  if (!S_ISREG(status.st_mode)) return "open " + pidFile + ": not a regular file";
  if (status.st_nlink != 1) {
    return "open " + pidFile + ": " + std::generic_category().message(EMLINK);
  }
  quillet::UniqueFd fd(
      ::open(pidFile.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno != ENOENT) {
    return "open " + pidFile + ": " + std::generic_category().message(errno);
  }
  return "";
}

// True when this process was started by a master of this same program: its parent runs the
// same program file (device and inode). PID 1 and a child of PID 1 (or of a parent outside
// this pid namespace) are in the foreground, and so is a child of another program. A parent
// whose program file cannot be looked at counts as a master: a master of a program that
// gained privileges at its exec is not dumpable, and a daemon it started must not run on
// where no master can reach it; a service manager is PID 1 or visible to its services. Asked
// once, before main (see ProcessStart::byMaster): a master that has given up waiting is gone.
bool startedByMaster() {
  const pid_t parent = ::getppid();
  if (::getpid() == 1 || parent <= 1) return false;
  struct stat self {};
  struct stat theirs {};
  if (!procIsOurs() || ::stat("/proc/self/exe", &self) != 0 ||
      ::stat(("/proc/" + std::to_string(parent) + "/exe").c_str(), &theirs) != 0) {
    return true;
  }
  return self.st_dev == theirs.st_dev && self.st_ino == theirs.st_ino;
}

// Takes the lock file for this daemon's life, then records the id in the pid file; returns
// the lock file, which the daemon never opens again (closing any descriptor of it would drop
// the lock, which is this process's own and not inherited by its children). The lock comes
// before the write, so a daemon that loses the race leaves the winner's id in place, and ends
// with status 1 after "Daemon judge error". A pid file that cannot be claimed otherwise is
// logged with the step, the path and the reason; a daemon started by a master then ends with
// status 1, one in the foreground runs on without it (its manager holds it directly).
quillet::UniqueFd claimPidFile(const std::string& pidFile) {
  std::string failure;
  const std::string lockPath = lockFilePath(pidFile);
  quillet::UniqueFd lock = openLockFile(lockPath, true, failure);
  if (lock) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock.Get(), F_SETLK, &whole) != 0) {
      if (errno == EAGAIN || errno == EACCES) {
        daemonLog().Debug("Daemon judge error");
        std::exit(1);
      }
      failure = "fcntl F_SETLK " + lockPath + ": " + std::generic_category().message(errno);
      lock.Reset();
    }
  }
  if (lock) {
    struct stat status {};
    quillet::UniqueFd fd = openPidFile(pidFile, O_RDWR | O_CREAT, status);
    const std::string id = std::to_string(::getpid());
    if (!fd) {
      failure = "open " + pidFile + ": " +
                (errno == EINVAL ? "not a regular file" : std::generic_category().message(errno));
    } else if (::ftruncate(fd.Get(), 0) != 0 ||
               ::pwrite(fd.Get(), id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
      failure = "write " + pidFile + ": " + std::generic_category().message(errno);
    }
  }
  if (failure.empty()) return lock;
  daemonLog().Debug("Claim pid file failed: ", failure);
  if (started().byMaster) std::exit(1);
  return lock;
}

}  // namespace

namespace internal {

std::string pidFilePath(std::string_view programPath) {
  size_t slash = programPath.rfind('/');
  size_t dot = programPath.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    programPath = programPath.substr(0, dot);
  }
  return std::string(programPath) + ".pid";
}

int64_t parsePid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return negative ? 0 : value;
}

int64_t readPidFile(const std::string& path) {
  struct stat status {};
  quillet::UniqueFd fd = openPidFile(path, O_RDONLY, status);
  return fd ? readPid(fd.Get()) : 0;
}

bool isUsablePid(int64_t id) { return id > 0 && id <= kPidMaxLimit; }

}  // namespace internal

int64_t Tolvane::GetPid() const { return internal::readPidFile(pidFile); }

std::unique_ptr<Command> Tolvane::getDaemonProcess() const {
  struct stat status {};
  quillet::UniqueFd fd = openPidFile(pidFile, O_RDONLY, status);
  if (!fd) return nullptr;
  std::string failure;
  const quillet::UniqueFd lock = openLockFile(lockFilePath(pidFile), false, failure);
  if (!lock) return nullptr;
  // A daemon that has just taken the lock rewrites the file a moment later: while the lock is
  // held by someone other than the process the file names, a changed id is looked at again.
  int64_t id = readPid(fd.Get());
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (std::unique_ptr<Command> daemon = daemonOf(lock.Get(), id)) return daemon;
    if (lockHolder(lock.Get()) == 0) return nullptr;
    const int64_t again = readPid(fd.Get());
    if (again == id) return nullptr;
    id = again;
  }
  return nullptr;
}

// ---- the master ----

namespace {

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// Writes text to one of the master's streams (STDOUT_FILENO or STDERR_FILENO) with write(2),
// once what the host left in that stream's stdio buffer is out: the kit's own lines need no
// stdio buffer. A closed pipe there must not end the master before it has done what it was
// asked (the signal is sent after "Send signal:"), so where the stream is a pipe or a socket,
// the only kinds that raise SIGPIPE, SIGPIPE is held back for the write and the one it raised
// is discarded.
void printTo(int fd, std::string_view text) {
  std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
  struct stat status {};
  const bool mayRaise =
      ::fstat(fd, &status) != 0 || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  sigset_t pipe{};
  sigset_t saved{};
  if (mayRaise) {
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (mayRaise && !sigismember(&saved, SIGPIPE)) {
    const timespec zero{};
    while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
}

void printLine(std::string line) {
  line += '\n';
  printTo(STDOUT_FILENO, line);
}

// Waits up to kQuitWait for the daemon pid, held by pidfd (or -1), to end; true once it has.
// A pidfd becomes readable when its process has ended. Without one, the daemon has ended once
// the lock file's lock is no longer its own (the kernel drops the lock as the process exits)
// or the id is gone; an ended daemon that its parent has not reaped yet still holds its id.
bool awaitEnd(int pidfd, pid_t pid, const std::string& lockPath) {
  const auto until = std::chrono::steady_clock::now() + kQuitWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      const int n = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) pidfd = -1;  // looked at as if there were no pidfd
    } else {
      std::string failure;
      const quillet::UniqueFd lock = openLockFile(lockPath, false, failure);
      if ((lock && lockHolder(lock.Get()) != pid) || (::kill(pid, 0) != 0 && errno == ESRCH)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kUnwatchedLook));
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

namespace internal {

Options parseOptions(std::string_view program, const std::vector<std::string>& args) {
  // Built only for a command line that prints it.
  const auto usage = [program] {
    return "Usage of " + std::string(program) +
           ":\n  -s string\n    \tsend signal to daemon. support: reload and quit\n";
  };
  Options options;
  auto fail = [&](const std::string& message) {
    options.action = Options::Action::kError;
    options.stderrText = message + "\n" + usage();
    options.exitStatus = 2;
    return options;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      options.action = Options::Action::kHelp;
      options.stderrText = usage();
      options.exitStatus = 0;
      return options;
    }
    if (name != "s") return fail("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    options.signal = std::string(*value);
  }
  return options;
}

}  // namespace internal

void Tolvane::runMaster() {
  const ProcessStart& start = started();
  std::string program = start.argc > 0 ? start.argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < start.argc; ++i) args.emplace_back(start.argv[i]);
  internal::Options options = internal::parseOptions(program, args);
  if (options.action != internal::Options::Action::kRun) {
    printTo(STDERR_FILENO, options.stderrText);
    std::exit(options.exitStatus);
  }
  *flag = options.signal;
  if (flag->empty()) {
    startDaemon(args);
    return;
  }

  int sig = 0;
  const char* name = nullptr;
  if (*flag == "reload") {
    sig = SIGHUP;
    name = "hangup";
  } else if (*flag == "quit") {
    sig = SIGTERM;
    name = "terminated";
  } else {
    printLine("Not supported signal");
    return;
  }
  std::unique_ptr<Command> daemon = getDaemonProcess();
  if (!daemon) {
    printLine("Daemon process not found");
    return;
  }
  printLine("Send signal: " + std::to_string(daemon->Pid()) + " " + name);
  daemon->Signal(sig);
  // A quit returns once the daemon has ended, so that a launch right after it finds none. A
  // master in the daemon's own session was started by its task (or what the task started):
  // the daemon ends only after its task, which may be waiting for this very master, so such a
  // quit returns once the signal is sent.
  if (sig == SIGTERM && ::getsid(0) != daemon->Pid() &&
      !awaitEnd(daemon->pidfd.Get(), daemon->Pid(), lockFilePath(pidFile))) {
    printTo(STDERR_FILENO, "daemon " + std::to_string(daemon->Pid()) + " is still ending after " +
                               std::to_string(kQuitWait.count() / 1000) + " s\n");
    std::exit(1);
  }
}

void Tolvane::startDaemon(const std::vector<std::string>& args) {
  if (std::unique_ptr<Command> daemon = getDaemonProcess()) {
    printLine("daemon is running with pid: " + std::to_string(daemon->Pid()));
    return;
  }
  std::string path = programPath();
  std::vector<std::string> env{"_tolvane=t_daemon", "t_args=" + join(args, ';')};
  if (pidFileChosen) env.push_back(std::string(kPidFileVar) + "=" + pidFile);
  // What would keep the daemon from starting or from claiming its pid file is found here,
  // before anything is started: a failed launch leaves nothing behind and costs no wait.
  const auto fail = [](const std::string& failure) {
    printTo(STDERR_FILENO, failure + "\n");
    std::exit(1);
  };
  for (const std::string& entry : env) {
    if (entry.size() + 1 > kMaxEnvString) {
      fail("execve " + path + ": " + std::generic_category().message(E2BIG) + " (" +
           entry.substr(0, entry.find('=')) + " is " + std::to_string(entry.size() + 1) +
           " bytes, one environment string at most " + std::to_string(kMaxEnvString) + ")");
    }
  }
  if (std::string failure = claimableFailure(pidFile); !failure.empty()) fail(failure);
  // Watched from before the start, so that no change of the pid file goes unseen.
  const std::size_t slash = pidFile.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : pidFile.substr(0, slash + 1);
  quillet::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch && ::inotify_add_watch(watch.Get(), dir.c_str(),
                                   IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    watch.Reset();
  }
  std::string failure;
  const std::optional<pid_t> pid = spawnProcess(path, {path}, env, false, failure);
  if (!pid) fail(failure);
  const std::optional<int> ended = awaitDaemon(*pid, watch.Get());
  if (!ended) return;
  // A concurrent launch may have won the pid file: this one then answers as a second launch.
  // The winner takes the lock before it writes its id, so while the lock is held the file is
  // given a moment to name its holder.
  for (const auto until = std::chrono::steady_clock::now() + kLaunchWait;;) {
    if (std::unique_ptr<Command> daemon = getDaemonProcess()) {
      printLine("daemon is running with pid: " + std::to_string(daemon->Pid()));
      return;
    }
    const quillet::UniqueFd lock = openLockFile(lockFilePath(pidFile), false, failure);
    if (!lock || lockHolder(lock.Get()) == 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int status = *ended;
  fail("start daemon " + path + ": " +
       (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                            : "exited with status " + std::to_string(WEXITSTATUS(status))) +
       " before it held " + pidFile);
}

std::optional<int> Tolvane::awaitDaemon(pid_t pid, int pidFileWatch) const {
  const auto until = std::chrono::steady_clock::now() + kLaunchWait;
  const ChildEndWatch ended(pid);
  const std::string name = pidFile.substr(pidFile.rfind('/') + 1);
  for (;;) {
    if (std::unique_ptr<Command> daemon = getDaemonProcess(); daemon && daemon->Pid() == pid) {
      return std::nullopt;
    }
    if (ChildEndWatch::hasEnded(pid)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    // Other files of the directory change too; only the pid file is worth another look.
    // Without a watch on the directory it is looked at every few milliseconds. The deadline
    // is checked before every wait, so that a daemon that never names the file costs the
    // launch its bound and no more.
    for (bool worthALook = false; !worthALook;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const bool watched = pidFileWatch >= 0;
      const auto wait = watched ? left.count() + 1 : std::min(left.count() + 1, kUnwatchedLook);
      pollfd fds[2] = {{ended.get(), POLLIN, 0}, {pidFileWatch, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(wait)) < 0 && errno != EINTR) return std::nullopt;
      worthALook = !watched || fds[0].revents != 0;
      alignas(inotify_event) char events[4096];
      for (ssize_t n; watched && (n = ::read(pidFileWatch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          if (event->len > 0 && name == event->name) worthALook = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    ended.drain();
  }
}

// ---- the daemon ----

namespace {

// A task start that fails is tried again after a delay that doubles from the first to the
// last: a program file missing for a moment during an upgrade, or a process or descriptor
// limit reached for a while, must not end the service.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{30};

// A datagram socket connected to the service manager's NOTIFY_SOCKET: a path, or an abstract
// name after '@'. Empty when the variable is unset or names nothing that can be reached.
quillet::UniqueFd connectNotifySocket(const char* name) {
  if (name == nullptr) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length < 2 || length > sizeof address.sun_path) {
    return {};
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  // A path's length counts its terminating null only when it fits.
  const std::size_t pathLength =
      name[0] == '@' || length == sizeof address.sun_path ? length : length + 1;
  quillet::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    daemonLog().Debug("connect ", name, ": ", std::generic_category().message(errno));
    fd.Reset();
  }
  return fd;
}

std::string monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

}  // namespace

Tolvane::State Tolvane::next(State from, Event event) {
  switch (event) {
    case Event::kTaskStarted:
      return State::kRunning;
    case Event::kHangup:
      return State::kRestart;
    case Event::kTerminate:
      return State::kStopped;
    case Event::kTaskEnded:
      // A task that ended while still marked running ended on its own: no restart.
      return from == State::kRunning ? State::kEnded : from;
    case Event::kStartFailed:
      return State::kRetry;
    case Event::kRetryDue:
      // A signal taken during the wait has decided already.
      return from == State::kRetry ? State::kRestart : from;
  }
  return from;
}

// A daemon that is PID 1 (a container's entrypoint) or a child subreaper is handed every
// orphan of its task's tree and reaps each at once, all but its task: the task stays unreaped
// until the loop's own wait has seen its end, so that its id is never another's meanwhile.
// Other children of the daemon are reaped only when they end while no callback of the host
// runs (StopFn runs under mu, the sweep too), so a StopFn that waits for what it starts loses
// nothing; one that leaves a child running past its return leaves it to this reaper.
void Tolvane::runDaemon() {
  // Blocked before the pid file names this process, so that a master that signals at once
  // finds the signals waiting for the signal thread instead of ending the daemon; threads
  // started from here on inherit the mask.
  sigset_t signals = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // An ignored SIGCHLD (a launcher's, in the foreground) would reap the task behind the
  // loop's back.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &byDefault, nullptr);
  int subreaper = 0;
  reaping = ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
  quillet::UniqueFd pidFileLock = claimPidFile(pidFile);
  holdsLock = static_cast<bool>(pidFileLock);
  notifySocket = connectNotifySocket(started().notifySocket);

  // The signal thread allocates a little on every signal (log lines, StopFn); sharing the
  // main thread's heap spares the daemon a second malloc arena, which would hold its own
  // pages for the whole life of an idle service.
  ::mallopt(M_ARENA_MAX, 1);
  std::thread signalThread([this] { serveSignal(); });
  superviseLoop();
  {
    std::lock_guard<std::mutex> lock(mu);
    quitting = true;
  }
  // Wakes the signal thread out of its wait; it sees quitting and returns.
  ::pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
}

void Tolvane::superviseLoop() {
  quillet::Logger log = daemonLog();
  std::unique_lock<std::mutex> lock(mu);
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetry);
  auto retryAt = std::chrono::steady_clock::now();
  int failures = 0;
  bool announced = false;
  for (;;) {
    // Decided under the same hold of the lock as the start below, so that a quit taken before
    // the first task or between two tasks is never overwritten by "running".
    if (state == State::kStopped) return;
    if (state == State::kEnded) {
      log.Debug("Due to for loop ");
      return;
    }
    if (state == State::kRetry) {
      // A reload ends the wait at once and tries again; a quit ends the daemon.
      if (!wake.wait_until(lock, retryAt, [this] { return state != State::kRetry; })) {
        state = next(state, Event::kRetryDue);
      }
      continue;
    }
    log.Debug("Starting task new");
    std::string failure;
    std::shared_ptr<Command> task = startTask(failure);
    if (!task) {
      log.Debug("Start task failed: ", failure);
      log.Debug("Trying the task again in ",
                std::chrono::duration_cast<std::chrono::seconds>(delay).count(), " s");
      ++failures;
      retryAt = std::chrono::steady_clock::now() + delay;
      delay = std::min(delay * 2, std::chrono::duration_cast<decltype(delay)>(kLastRetry));
      state = next(state, Event::kStartFailed);
      continue;
    }
    if (failures > 0) {
      log.Debug("Task started again after ", failures, failures == 1 ? " failure" : " failures");
      failures = 0;
      delay = std::chrono::duration_cast<decltype(delay)>(kFirstRetry);
    }
    Running.store(task);
    taskPid = task->Pid();
    state = next(state, Event::kTaskStarted);
    if (announceReady) {
      // The first names the main process: the manager may not know which one it is.
      notifyManager(announced ? "READY=1" : "READY=1\nMAINPID=" + std::to_string(::getpid()));
      announceReady = false;
      announced = true;
    }
    lock.unlock();
    task->Wait();
    lock.lock();
    taskPid = 0;
    // Orphans that ended while the task was a zombie ahead of them in the list are seen now.
    reapOrphans();
    state = next(state, Event::kTaskEnded);
  }
}

std::shared_ptr<Command> Tolvane::startTask(std::string& failure) const {
  const char* joined = started().taskArgs;
  std::string path = programPath();
  std::vector<std::string> args{path};
  for (std::string& arg : internal::splitArgs(joined != nullptr ? joined : "")) {
    args.push_back(std::move(arg));
  }
  // The task is told a chosen pid file too, so that it finds its daemon's. A daemon that holds
  // no lock tells it "no pid file" (an empty value): the task of a program that gained
  // privileges at its exec then does not look for its daemon's lock, which a lock file left
  // behind there would say is nobody's.
  std::vector<std::string> env{"_tolvane=t_dtask"};
  if (!holdsLock) {
    env.push_back(std::string(kPidFileVar) + "=");
  } else if (pidFileChosen) {
    env.push_back(std::string(kPidFileVar) + "=" + pidFile);
  }
  std::optional<pid_t> pid = spawnProcess(path, args, env, true, failure);
  if (!pid) return nullptr;
  // Opened at once: the task is our unreaped child, so the id cannot have been reused yet.
  return std::make_shared<Command>(*pid, quillet::UniqueFd(openPidfd(*pid)));
}

void Tolvane::reapOrphans() const {
  if (!reaping) return;
  for (;;) {
    // Looked at before it is reaped: the task is left to the loop, and the first ended child
    // in the kernel's list hides the others until it is gone.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (info.si_pid == taskPid) return;
    siginfo_t reaped{};
    ::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG);
  }
}

void Tolvane::notifyManager(const std::string& message) const {
  if (!notifySocket) return;
  // A manager that is slow to read loses a message rather than stall the daemon.
  [[maybe_unused]] ssize_t n =
      ::send(notifySocket.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Tolvane::serveSignal() {
  quillet::Logger log = daemonLog();
  const sigset_t signals = handledSignals();
  {
    // Children handed over before the daemon started are looked at once.
    std::lock_guard<std::mutex> lock(mu);
    reapOrphans();
  }
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&signals, &info);
    if (sig < 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    if (quitting) return;
    if (sig == SIGCHLD) {
      reapOrphans();
      continue;
    }
    state = next(state, sig == SIGTERM ? Event::kTerminate : Event::kHangup);
    if (sig == SIGTERM) {
      notifyManager("STOPPING=1");
    } else {
      notifyManager("RELOADING=1\nMONOTONIC_USEC=" + monotonicMicroseconds());
      announceReady = true;
    }
    wake.notify_all();
    log.Debug("Stop it");
    if (StopFn) StopFn(this);
  }
}

}  // namespace tolvane
