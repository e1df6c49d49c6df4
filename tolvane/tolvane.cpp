#include "tolvane/tolvane.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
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

constexpr const char* kRoleVar = "_tolvane";
constexpr std::string_view kDaemonRole = "t_daemon";
constexpr const char* kArgsVar = "t_args";
constexpr std::string_view kDeleted = " (deleted)";
// The largest process id the kernel can ever hand out on 64-bit Linux.
constexpr int64_t kPidMaxLimit = 4194304;
// How long a launching master waits for its daemon to take the pid file.
constexpr std::chrono::milliseconds kLaunchWait{2000};
// How often a launch without a watch on the pid file's directory looks at the file, in ms.
constexpr std::chrono::milliseconds::rep kUnwatchedLook = 5;

// ---- what the process was started with ----

// The command line and the two protocol variables as the process started. Filled by the C
// library's call of captureProcessStart before main (it hands argc, argv and envp to the
// functions of .init_array), so that neither /proc nor a later change of the environment can
// take them away. Constant-initialised: no constructor runs for it.
struct ProcessStart {
  int argc = 0;
  char** argv = nullptr;
  const char* role = nullptr;      // _tolvane; nullptr when unset
  const char* taskArgs = nullptr;  // t_args; nullptr when unset
  bool captured = false;
};
constinit ProcessStart processStart;

// Takes the role and the task's arguments out of the environment once they are kept here:
// programs that the host starts from the task or the daemon then start as ordinary programs.
// The strings stay valid: removing a variable only drops its entry from environ.
void takeProtocolVariables() {
  processStart.role = std::getenv(kRoleVar);
  processStart.taskArgs = std::getenv(kArgsVar);
  ::unsetenv(kRoleVar);
  ::unsetenv(kArgsVar);
  processStart.captured = true;
}

// Early among the constructors, so that the host's own constructors already see the cleaned
// environment.
__attribute__((constructor(101))) void captureProcessStart(int argc, char** argv, char**) {
  processStart.argc = argc;
  processStart.argv = argv;
  takeProtocolVariables();
}

const ProcessStart& started() {
  // Only a loader that skipped the constructor gets here; the command line is then unknown.
  if (!processStart.captured) takeProtocolVariables();
  return processStart;
}

// ---- small system pieces ----

// Called through syscall(): this C library's <sys/pidfd.h> declares its wrappers without C
// linkage, so they cannot be linked from C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int sendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// A pidfd call that a sandbox refused or that the kernel lacks: use the plain id instead.
bool pidfdUnavailable(int error) { return error == ENOSYS || error == EPERM; }

quillet::Logger daemonLog() { return quillet::GetLogger("daemon"); }

// The start of the file at path (at dirFd when path is relative), up to size bytes, read into
// buffer with one read; empty when it cannot be opened or read. Meant for small files the
// kernel makes whole at each read (/proc entries), where one read gives all there is.
std::optional<std::string_view> readOnce(int dirFd, const char* path, char* buffer,
                                         std::size_t size) {
  quillet::UniqueFd fd(::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, size)) < 0 && errno == EINTR) {
  }
  if (n < 0) return std::nullopt;
  return std::string_view(buffer, static_cast<std::size_t>(n));
}

// The running program file, looked up afresh so that a file replaced in place is the one
// started next; empty when it cannot be resolved.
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
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// Writes text to one of the master's streams. A closed pipe there must not end the master
// before it has done what it was asked (the signal is sent after "Send signal:"), so SIGPIPE
// is held back for the write and the one it raised is discarded.
void printTo(std::FILE* stream, const std::string& text) {
  sigset_t pipe;
  sigset_t saved;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  if (!sigismember(&saved, SIGPIPE)) {
    const timespec zero{};
    while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
}

void printLine(const std::string& line) { printTo(stdout, line + "\n"); }

// ---- starting processes ----

// The signals the daemon takes on its signal thread, and that every child gets back at their
// default action.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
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
  pid_t parent;
};

// What the child reports when it cannot run the program: the step and its errno.
enum class SpawnStep : int { kParentGone, kStreams, kExec };

const char* stepName(SpawnStep step) {
  switch (step) {
    case SpawnStep::kParentGone:
      return "prctl";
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
  // Killed with its parent, however the parent ends. The parent may already have gone between
  // the fork and this call; the id check closes that window.
  if (plan.dieWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(SpawnStep::kParentGone);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // The host's handlers must not run in this child, which still shares the parent's memory;
  // SIGHUP and SIGTERM start at their default action even where the parent ignores them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    if (handled || sig == SIGHUP || sig == SIGTERM) {
      action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(sig, &action, nullptr);
    }
  }
  // The standard streams go to the null device, and nothing else of the parent's stays open.
  ::close(0);
  ::close(1);
  ::close(2);
  if (::open("/dev/null", O_RDONLY) != 0 || ::open("/dev/null", O_WRONLY) != 1 ||
      ::dup2(1, 2) != 2) {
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
// descriptor inherited, an empty signal mask and SIGHUP / SIGTERM at their default action
// (the daemon blocks both; a child must not start with them blocked). With dieWithParent the
// child is killed when this process ends. Returns the child's id, or empty with failure naming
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
  const SpawnPlan plan{path.c_str(),   argv.data(),   envp.data(),
                       writeEnd.get(), dieWithParent, ::getpid()};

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

  writeEnd.reset();
  int report[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(readEnd.get(), report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n == 0) return child;  // the pipe closed on exec
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The child ended without a word: only its parent's death between the fork and the checks
  // does that, and then nobody reads this.
  if (n != static_cast<ssize_t>(sizeof report)) return failed("vfork", ECHILD);
  return failed(stepName(static_cast<SpawnStep>(report[0])), report[1]);
}

// ---- the pid file ----

// Opens the pid file as a regular file only: a symlink planted at its path is not followed,
// and a FIFO or device there neither blocks the open nor is used.
quillet::UniqueFd openPidFile(const std::string& path, int access, struct stat& status) {
  quillet::UniqueFd fd(
      ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (fd && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

// The id in the open pid file; 0 when it is not a pid. One read: a regular file gives all it
// holds up to the size asked for, so a text that fills the buffer is too long to be a pid.
int64_t readPid(int fd) {
  char text[detail::kMaxPidText + 1];
  ssize_t n;
  while ((n = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0 || static_cast<std::size_t>(n) > detail::kMaxPidText) return 0;
  return detail::ParsePid({text, static_cast<std::size_t>(n)});
}

// True when some open file description holds a lock on the open pid file. F_OFD_GETLK takes
// no lock itself, so probing never makes a starting daemon fail its own claim.
bool isLocked(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// True when the open file fd of the process whose /proc directory is base (its fdinfo
// directory open as fdinfo) holds a write lock, and is the file status describes.
bool lockedThrough(int fdinfo, const std::string& base, const char* fd, const struct stat& status) {
  char info[4096];
  const std::optional<std::string_view> text = readOnce(fdinfo, fd, info, sizeof info);
  if (!text || !detail::ListsWriteLock(*text)) return false;
  struct stat held {};
  return ::stat((base + "/fd/" + fd).c_str(), &held) == 0 && held.st_dev == status.st_dev &&
         held.st_ino == status.st_ino;
}

// True when process procPid, as this /proc shows it, holds a write lock on the file status
// describes, through one of its open files. Linux lists the locks held through each open file
// in its fdinfo entry; the file itself is compared by device and inode, seen through the same
// kind of stat as ours.
bool holdsWriteLock(pid_t procPid, const struct stat& status) {
  const std::string base = "/proc/" + std::to_string(procPid);
  quillet::UniqueFd fdinfo(::open((base + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdinfo) return false;
  // A daemon opens its pid file right after its standard streams, so that one is looked at
  // first; the others only when it is not there.
  constexpr std::string_view kLikely = "3";
  if (lockedThrough(fdinfo.get(), base, kLikely.data(), status)) return true;
  alignas(dirent64) char entries[4096];
  for (ssize_t n; (n = ::getdents64(fdinfo.get(), entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9' || name == kLikely) continue;
      if (lockedThrough(fdinfo.get(), base, name, status)) return true;
    }
  }
  return false;
}

// The id under which this /proc shows the process of pidfd; 0 when it has ended or is not
// visible there (a /proc of another pid namespace).
pid_t procPidOf(int pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  char buffer[1024];
  const std::optional<std::string_view> info =
      readOnce(AT_FDCWD, path.c_str(), buffer, sizeof buffer);
  if (!info) return 0;
  const std::size_t at = info->find("\nPid:\t");
  if (at == std::string::npos) return 0;
  const char* begin = info->data() + at + 6;
  int value = 0;
  auto [end, ec] = std::from_chars(begin, info->data() + info->size(), value);
  return ec == std::errc() && end != begin && value > 0 ? value : 0;
}

// True when this /proc is the one of this process's pid namespace, so that an id read from
// the pid file names the same process in both.
bool procIsOurs() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  return std::string_view(link, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

// The daemon recorded in the open pid file, or nullptr. It counts as found only when the
// process with the recorded id, held through a pidfd from the first look on, is the one
// holding the write lock on this pid file, and is still alive after that check, so that the
// check and any later signal concern one process. This process is never the daemon.
std::unique_ptr<Command> daemonOf(const struct stat& status, int64_t id) {
  if (!detail::IsUsablePid(id) || id == ::getpid()) return nullptr;
  const pid_t pid = static_cast<pid_t>(id);
  quillet::UniqueFd pidfd(openPidfd(pid));
  pid_t procPid = 0;
  if (pidfd) {
    procPid = procPidOf(pidfd.get());
  } else if (pidfdUnavailable(errno) && procIsOurs()) {
    procPid = pid;  // held by its id alone; the check below still ties it to the lock
  }
  if (procPid <= 0 || !holdsWriteLock(procPid, status)) return nullptr;
  auto daemon = std::make_unique<Command>(pid, std::move(pidfd));
  if (!daemon->Signal(0)) return nullptr;
  return daemon;
}

// Takes the pid file for this daemon's life and records its id there. The lock comes
// before the write, so a daemon that loses the race leaves the winner's id in place. A pid
// file that cannot be used (not writable, not a regular file) is ignored and the daemon runs
// on, unless another daemon holds it: then this one ends with status 1.
quillet::UniqueFd claimPidFile(const std::string& path) {
  const auto judgeError = [] {
    daemonLog().Debug("Daemon judge error");
    std::exit(1);
  };
  struct stat status {};
  quillet::UniqueFd fd = openPidFile(path, O_RDWR | O_CREAT, status);
  if (!fd) {
    // Another user's daemon may hold a file this one can only read.
    quillet::UniqueFd readable = openPidFile(path, O_RDONLY, status);
    if (readable && isLocked(readable.get())) judgeError();
    return fd;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
    judgeError();
  }
  std::string id = std::to_string(::getpid());
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd.get(), id.data(), id.size(), 0);
  }
  return fd;
}

// Readable once the child pid has ended, and for a while after: the child's pidfd, or, where
// pidfds are unavailable, a signalfd of SIGCHLD, which is then blocked for the watch's life.
// The child must be unreaped, so that its id cannot have been reused.
class ChildEndWatch {
 public:
  explicit ChildEndWatch(pid_t pid) : fd_(openPidfd(pid)) {
    if (fd_) return;
    signalfd_ = true;
    sigemptyset(&child_);
    sigaddset(&child_, SIGCHLD);
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &child_, &saved);
    unblock_ = !sigismember(&saved, SIGCHLD);
    fd_.reset(::signalfd(-1, &child_, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  // A SIGCHLD still pending is left to the host's own disposition.
  ~ChildEndWatch() {
    fd_.reset();
    if (unblock_) ::pthread_sigmask(SIG_UNBLOCK, &child_, nullptr);
  }
  ChildEndWatch(const ChildEndWatch&) = delete;
  ChildEndWatch& operator=(const ChildEndWatch&) = delete;

  int get() const { return fd_.get(); }
  // Consumes what made a signalfd readable, so that the next poll waits again; a pidfd stays
  // readable, but by then hasEnded says so.
  void drain() const {
    if (!signalfd_) return;
    signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) > 0) {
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
  quillet::UniqueFd fd_;
  sigset_t child_{};
  bool signalfd_ = false;
  bool unblock_ = false;
};

}  // namespace

namespace detail {

std::string PidFilePath(std::string_view programPath) {
  size_t slash = programPath.rfind('/');
  size_t dot = programPath.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    programPath = programPath.substr(0, dot);
  }
  return std::string(programPath) + ".pid";
}

int64_t ParsePid(std::string_view text) {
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

int64_t ReadPidFile(const std::string& path) {
  struct stat status {};
  quillet::UniqueFd fd = openPidFile(path, O_RDONLY, status);
  return fd ? readPid(fd.get()) : 0;
}

bool IsUsablePid(int64_t id) {
  int64_t max = kPidMaxLimit;
  char buffer[kMaxPidText];
  if (std::optional<std::string_view> text =
          readOnce(AT_FDCWD, "/proc/sys/kernel/pid_max", buffer, sizeof buffer)) {
    while (!text->empty() && text->back() == '\n') text->remove_suffix(1);
    if (int64_t n = ParsePid(*text); n > 0) max = n;
  }
  return id > 0 && id <= max;
}

Role RoleOf(const char* value) {
  if (value == nullptr || *value == '\0') return Role::kMaster;
  return value == kDaemonRole ? Role::kDaemon : Role::kTask;
}

std::vector<std::string> SplitArgs(std::string_view joined) {
  std::vector<std::string> parts;
  if (joined.empty()) return parts;
  for (;;) {
    size_t semi = joined.find(';');
    parts.emplace_back(joined.substr(0, semi));
    if (semi == std::string_view::npos) return parts;
    joined.remove_prefix(semi + 1);
  }
}

bool ListsWriteLock(std::string_view text) {
  // lock:	1: OFDLCK ADVISORY  WRITE -1 fe:00:10952789 0 EOF
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("lock:")) continue;
    for (std::size_t w = line.find("WRITE"); w != std::string_view::npos;
         w = line.find("WRITE", w + 1)) {
      const bool startsWord = line[w - 1] == ' ' || line[w - 1] == '\t';
      const bool endsWord = w + 5 == line.size() || line[w + 5] == ' ';
      if (startsWord && endsWord) return true;
    }
  }
  return false;
}

Options ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  const std::string usage = "Usage of " + std::string(program) +
                            ":\n  -s string\n    \tsend signal to daemon. support: reload and "
                            "quit\n";
  Options options;
  auto fail = [&](const std::string& message) {
    options.action = Options::Action::kError;
    options.stderrText = message + "\n" + usage;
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
      options.stderrText = usage;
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

}  // namespace detail

bool Command::Signal(int sig) const {
  if (pidfd_) {
    if (sendSignal(pidfd_.get(), sig) == 0) return true;
    if (!pidfdUnavailable(errno)) return false;
  }
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

void Command::Wait() const {
  if (pidfd_) {
    siginfo_t info{};
    int result;
    while ((result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()),
                              &info, WEXITED)) != 0 &&
           errno == EINTR) {
    }
    // A kernel that opens pidfds but cannot wait on them yet (5.3) knows no P_PIDFD: EINVAL.
    if (result == 0 || !(pidfdUnavailable(errno) || errno == EINVAL)) return;
  }
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop) {
  return std::make_shared<Tolvane>(Tolvane::Key{}, std::move(start), std::move(stop));
}

bool IsMaster() { return detail::RoleOf(started().role) == detail::Role::kMaster; }

bool IsDaemon() { return detail::RoleOf(started().role) == detail::Role::kDaemon; }

Tolvane::Tolvane(Key, Callback start, Callback stop)
    : StartFn(std::move(start)),
      StopFn(std::move(stop)),
      pidFile(detail::PidFilePath(programPath())) {}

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

int64_t Tolvane::GetPid() const { return detail::ReadPidFile(pidFile); }

// ---- master role ----

void Tolvane::runMaster() {
  const ProcessStart& start = started();
  std::string program = start.argc > 0 ? start.argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < start.argc; ++i) args.emplace_back(start.argv[i]);
  detail::Options options = detail::ParseOptions(program, args);
  if (options.action != detail::Options::Action::kRun) {
    printTo(stderr, options.stderrText);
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
}

void Tolvane::startDaemon(const std::vector<std::string>& args) {
  if (std::unique_ptr<Command> daemon = getDaemonProcess()) {
    printLine("daemon is running with pid: " + std::to_string(daemon->Pid()));
    return;
  }
  // Watched from before the start, so that no change of the pid file goes unseen.
  const std::size_t slash = pidFile.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : pidFile.substr(0, slash + 1);
  quillet::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch && ::inotify_add_watch(watch.get(), dir.c_str(),
                                   IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    watch.reset();
  }
  std::string path = programPath();
  std::string failure;  // not reported: a launch that fails goes unnoticed, as ever
  if (std::optional<pid_t> pid = spawnProcess(
          path, {path}, {"_tolvane=t_daemon", "t_args=" + join(args, ';')}, false, failure)) {
    awaitDaemon(*pid, watch.get());
  }
}

void Tolvane::awaitDaemon(pid_t pid, int pidFileWatch) const {
  const auto until = std::chrono::steady_clock::now() + kLaunchWait;
  const ChildEndWatch ended(pid);
  const std::string name = pidFile.substr(pidFile.rfind('/') + 1);
  for (;;) {
    if (std::unique_ptr<Command> daemon = getDaemonProcess(); daemon && daemon->Pid() == pid) {
      return;
    }
    if (ChildEndWatch::hasEnded(pid)) return;
    // Other files of the directory change too; only the pid file is worth another look.
    // Without a watch on the directory it is looked at every few milliseconds. The deadline
    // is checked before every wait, so that a daemon that never names the file (it cannot
    // use it) costs the launch its bound and no more.
    for (bool worthALook = false; !worthALook;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      const bool watched = pidFileWatch >= 0;
      const auto wait = watched ? left.count() + 1 : std::min(left.count() + 1, kUnwatchedLook);
      pollfd fds[2] = {{ended.get(), POLLIN, 0}, {pidFileWatch, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(wait)) < 0 && errno != EINTR) return;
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

std::unique_ptr<Command> Tolvane::getDaemonProcess() const {
  struct stat status {};
  quillet::UniqueFd fd = openPidFile(pidFile, O_RDONLY, status);
  if (!fd) return nullptr;
  // A daemon that has just taken the lock rewrites the file a moment later: while the file is
  // locked by someone other than the process it names, a changed id is looked at again.
  int64_t id = readPid(fd.get());
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (std::unique_ptr<Command> daemon = daemonOf(status, id)) return daemon;
    if (!isLocked(fd.get())) return nullptr;
    const int64_t again = readPid(fd.get());
    if (again == id) return nullptr;
    id = again;
  }
  return nullptr;
}

// ---- daemon role ----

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
  }
  return from;
}

void Tolvane::runDaemon() {
  // Blocked before the pid file names this process, so that a master that signals at once
  // finds the signals waiting for the signal thread instead of ending the daemon; threads
  // started from here on inherit the mask.
  sigset_t signals = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  quillet::UniqueFd pidFileLock = claimPidFile(pidFile);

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
  for (;;) {
    // Decided under the same hold of the lock as the start below, so that a quit taken before
    // the first task or between two tasks is never overwritten by "running".
    if (state == State::kStopped) return;
    if (state == State::kEnded) {
      log.Debug("Due to for loop ");
      return;
    }
    log.Debug("Starting task new");
    std::string failure;
    std::shared_ptr<Command> task = startTask(failure);
    if (!task) {
      log.Debug("Start task failed: ", failure);
      return;
    }
    Running.store(task);
    state = next(state, Event::kTaskStarted);
    lock.unlock();
    task->Wait();
    lock.lock();
    state = next(state, Event::kTaskEnded);
  }
}

std::shared_ptr<Command> Tolvane::startTask(std::string& failure) const {
  const char* joined = started().taskArgs;
  std::string path = programPath();
  std::vector<std::string> args{path};
  for (std::string& arg : detail::SplitArgs(joined != nullptr ? joined : "")) {
    args.push_back(std::move(arg));
  }
  std::optional<pid_t> pid = spawnProcess(path, args, {"_tolvane=t_dtask"}, true, failure);
  if (!pid) return nullptr;
  // Opened at once: the task is our unreaped child, so the id cannot have been reused yet.
  return std::make_shared<Command>(*pid, quillet::UniqueFd(openPidfd(*pid)));
}

void Tolvane::serveSignal() {
  quillet::Logger log = daemonLog();
  const sigset_t signals = handledSignals();
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&signals, &info);
    if (sig < 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    if (quitting) return;
    state = next(state, sig == SIGTERM ? Event::kTerminate : Event::kHangup);
    log.Debug("Stop it");
    if (StopFn) StopFn(this);
  }
}

}  // namespace tolvane
