// Processes and their handles; see internal/process.h.

#include "tolvane/internal/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tolvane/tolvane.h"

namespace tolvane::internal {
namespace {

int sendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// What the child of spawnProcess leaves in the parent's memory, which it shares until it runs
// the program or ends. Volatile: written by the child while the parent is suspended in vfork.
struct ChildReport {
  volatile bool reached = false;  // the child ran in this memory: vfork is a real one here
  volatile int step = -1;         // the SpawnStep that failed; -1: none
  volatile int error = 0;
};

// Everything the child of spawnProcess needs, made before the fork: the child shares the
// parent's memory until it runs the program, so it may not allocate.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  ChildReport* report;
  int errorFd;  // the write end of a pipe that carries what failed in the child; -1: none
  const sigset_t* notAtDefault;  // the signals to reset; null: all of them
  int nullDevice;                // open on the null device for both ways; -1: opened here
  bool dieWithParent;
  bool newSession;
  bool passOutput;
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
  plan.report->reached = true;
  int errorFd = plan.errorFd;
  const auto fail = [&plan, &errorFd](SpawnStep step) {
    const int report[2] = {static_cast<int>(step), errno};
    plan.report->step = report[0];
    plan.report->error = report[1];
    if (errorFd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(errorFd, report, sizeof report);
    }
    ::_exit(127);
  };
  // The error pipe moves to 3 (close-on-exec), out of the way of the standard streams.
  if (errorFd >= 0 && errorFd != 3) {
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
  // library refuses the two signals it keeps for itself, which it resets at exec anyway. A
  // parent that knows which signals are not at their default names them; each reset is a
  // system call on the way to the exec.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (plan.notAtDefault == nullptr || sigismember(plan.notAtDefault, sig) == 1) {
      ::sigaction(sig, &byDefault, nullptr);
    }
  }
  // The standard streams go to the null device, and nothing else of the parent's stays open.
  // Passed output keeps the parent's standard output and error where the parent has them open
  // to pass on: a descriptor marked close-on-exec there is one of its own that took a free
  // slot (the error pipe, say), which the child must not write to. The parent's own null
  // device, when it has one, is copied into place (its copies lose close-on-exec); else the
  // device is opened here.
  for (const int fd : {0, 1, 2}) {
    if (plan.passOutput && fd != 0) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) continue;
    }
    if (plan.nullDevice >= 0) {
      if (::dup2(plan.nullDevice, fd) != fd) fail(SpawnStep::kStreams);
      continue;
    }
    if (fd == 0) ::close(0);
    const int null = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (null < 0 || (null != fd && ::dup2(null, fd) != fd)) fail(SpawnStep::kStreams);
    if (null != fd) ::close(null);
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

// Whether vfork has been seen to share this process's memory with the child. Some runtimes
// make it a fork (a thread sanitizer's, a memory checker's); there the child's report of what
// failed can only come back through a pipe that its exec closes, and the parent, no longer
// held until the exec, must wait for that. Where the memory is shared, the parent resumes only
// once the child has run the program or ended, the report is in memory, and no pipe is made.
std::atomic<bool> vforkSharesMemory{false};

// spawnProcess on arrays made by the caller.
Result<pid_t> spawnArrays(const std::string& path, char* const* argv, char* const* envp,
                          bool dieWithParent, bool passOutput, const StartShortcuts& shortcuts) {
  const auto failed = [&path](const char* call, int error) { return Failure(call, path, error); };
  quillet::UniqueFd readEnd;
  quillet::UniqueFd writeEnd;
  if (!vforkSharesMemory.load(std::memory_order_relaxed)) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed("pipe2", errno);
    readEnd.Reset(pipeFds[0]);
    writeEnd.Reset(pipeFds[1]);
  }
  ChildReport report;
  const SpawnPlan plan{path.c_str(),
                       argv,
                       envp,
                       &report,
                       writeEnd.Get(),
                       shortcuts.notAtDefault,
                       shortcuts.nullDevice,
                       dieWithParent,
                       !dieWithParent,
                       passOutput,
                       ::getpid()};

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

  if (report.reached) {
    vforkSharesMemory.store(true, std::memory_order_relaxed);
    // The child has run the program, or ended: with a report when a step failed; without one
    // when its parent died between the fork and the checks, and then nobody reads this.
    if (report.step < 0) return child;
    reapChild(child);
    return failed(stepName(static_cast<SpawnStep>(report.step)), report.error);
  }
  if (!readEnd) return child;  // died before its first step, at a signal from outside
  writeEnd.Reset();
  int sent[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(readEnd.Get(), sent, sizeof sent)) < 0 && errno == EINTR) {
  }
  if (n == 0) return child;  // the pipe closed on exec
  reapChild(child);
  // The child ended without a word: only its parent's death between the fork and the checks
  // does that, and then nobody reads this.
  if (n != static_cast<ssize_t>(sizeof sent)) return failed("vfork", ECHILD);
  return failed(stepName(static_cast<SpawnStep>(sent[0])), sent[1]);
}

// True when this /proc is the one of this process's pid namespace, so that an id read from
// the pid file names the same process in both.
bool procIsOurs() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  return std::string_view(link, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

// The parent of pid, from /proc/<pid>/stat; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
  const quillet::UniqueFd fd(
      ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[512];
  const ssize_t n = ::read(fd.Get(), text, sizeof text);
  if (n <= 0) return 0;
  // "<pid> (<name>) <state> <ppid> ...": the process sets its own name, which may hold spaces
  // and parentheses, so the fields are read after the last ')', which no later field holds.
  const std::string_view stat(text, static_cast<std::size_t>(n));
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return 0;
  const char* const first = stat.data() + close + 4;  // past ") S "
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(first, stat.data() + stat.size(), parent);
  return error == std::errc() && end != first && parent > 0 ? parent : 0;
}

// How many ancestors runsInside looks at: a process tree is seldom a few dozen deep, and a
// chain that an id given anew has made longer must still end.
constexpr int kMaxAncestors = 1024;

}  // namespace

// Called through syscall(): this C library's <sys/pidfd.h> declares its wrappers without C
// linkage, so they cannot be linked from C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

bool pidfdUnavailable(int error) { return error == ENOSYS || error == EPERM; }

bool signalProcess(int pidfd, pid_t pid, int sig) {
  if (pidfd >= 0) {
    if (sendSignal(pidfd, sig) == 0) return true;
    if (!pidfdUnavailable(errno)) return false;
  }
  return pid > 0 && ::kill(pid, sig) == 0;
}

StartPlan::StartPlan(std::string path, std::vector<std::string> args, std::vector<std::string> env)
    : argCount(args.size() + 1), envAt(args.size() + 2) {
  strings.reserve(argCount + env.size());
  strings.push_back(std::move(path));
  for (std::string& arg : args) strings.push_back(std::move(arg));
  for (std::string& entry : env) strings.push_back(std::move(entry));
  pointers.reserve(strings.size() + 2);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i == argCount) pointers.push_back(nullptr);
    pointers.push_back(strings[i].data());
  }
  if (strings.size() == argCount) pointers.push_back(nullptr);
  pointers.push_back(nullptr);
}

void StartPlan::setPath(std::string path) {
  if (path == strings.front()) return;
  strings.front() = std::move(path);
  pointers.front() = strings.front().data();
}

quillet::UniqueFd openNullDevice() {
  const quillet::UniqueFd opened(::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!opened) return {};
  return quillet::UniqueFd(::fcntl(opened.Get(), F_DUPFD_CLOEXEC, 4));
}

sigset_t signalsNotAtDefault() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    // The C library's own signals are refused (EINVAL): it resets them at exec itself.
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_DFL) sigaddset(&set, sig);
  }
  return set;
}

Result<pid_t> spawnProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, bool dieWithParent,
                           bool passOutput) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return spawnArrays(path, argv.data(), envp.data(), dieWithParent, passOutput, {});
}

Result<pid_t> spawnProcess(const StartPlan& plan, bool dieWithParent, bool passOutput,
                           const StartShortcuts& shortcuts) {
  return spawnArrays(plan.path(), plan.argv(), plan.envp(), dieWithParent, passOutput, shortcuts);
}

int reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

ChildEndWatch::ChildEndWatch(pid_t pid) : fd(openPidfd(pid)) {
  if (fd) return;
  usesSignalfd = true;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &child, &saved);
  unblock = !sigismember(&saved, SIGCHLD);
  fd.Reset(::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC));
}

ChildEndWatch::~ChildEndWatch() {
  fd.Reset();
  if (unblock) ::pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
}

void ChildEndWatch::drain() const {
  if (!usesSignalfd) return;
  signalfd_siginfo info;
  while (::read(fd.Get(), &info, sizeof info) > 0) {
  }
}

bool ChildEndWatch::hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // reaped already, where SIGCHLD is ignored
  }
  return info.si_pid == pid;
}

bool runsInside(pid_t daemon) {
  if (daemon <= 0) return false;
  // A daemon found as PID 1 is the init of this process's own pid namespace: the lock's holder
  // is numbered as this namespace numbers it, and no process of an enclosing namespace has an
  // id here. That holds for a process that entered the namespace from outside too, whose
  // parent chain leaves the namespace at once.
  if (daemon == 1 || ::getsid(0) == daemon) return true;
  pid_t ancestor = ::getppid();
  for (int hop = 0; hop < kMaxAncestors && ancestor > 1; ++hop) {
    if (ancestor == daemon) return true;
    // Past the parent, ids come from /proc: another namespace's would name other processes.
    if (hop == 0 && !procIsOurs()) return false;
    ancestor = parentOf(ancestor);
  }
  return false;
}

pid_t onlyChildOf(pid_t pid) {
  if (!procIsOurs()) return 0;
  const std::string id = std::to_string(pid);
  quillet::UniqueFd fd(
      ::open(("/proc/" + id + "/task/" + id + "/children").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[64];
  const ssize_t n = ::read(fd.Get(), text, sizeof text - 1);
  if (n <= 0) return 0;
  // "<id> " for one child; a second id, or more than fits, is more than one.
  const std::string_view list(text, static_cast<std::size_t>(n));
  const std::size_t end = list.find(' ');
  if (end == std::string_view::npos || end + 1 != list.size() || end == 0 || end > 7) return 0;
  pid_t child = 0;
  for (const char c : list.substr(0, end)) {
    if (c < '0' || c > '9') return 0;
    child = child * 10 + (c - '0');
  }
  return child;
}

// Room for /proc/<pid>/status whole: about 1.5 kB, more with a long list of groups.
constexpr std::size_t kStatusBytes = 64 * 1024;

std::optional<Privileges> privilegesOf(const std::string& proc) {
  const quillet::UniqueFd status(::open((proc + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!status) return std::nullopt;
  // Read whole in one read, a long Groups: line included (CapPrm: comes after it), into a
  // buffer on the heap rather than the stack, which this runs on before main in every daemon.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kStatusBytes);
  const ssize_t n = ::read(status.Get(), buffer.get(), kStatusBytes);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer.get(), static_cast<std::size_t>(n));
  // The numbers after a field's name, each after its tab or space: Uid: and Gid: give real,
  // effective, saved and file system ids; CapPrm: the permitted set in hex.
  const auto field = [&text](std::string_view name, int index,
                             int base) -> std::optional<uint64_t> {
    const std::size_t at = text.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    const char* next = text.data() + at + name.size();
    const char* end = text.data() + text.size();
    uint64_t value = 0;
    for (int i = 0; i <= index; ++i) {
      while (next < end && (*next == '\t' || *next == ' ')) ++next;
      const auto [past, ec] = std::from_chars(next, end, value, base);
      if (ec != std::errc()) return std::nullopt;
      next = past;
    }
    return value;
  };
  const std::optional<uint64_t> uid = field("\nUid:", 1, 10);
  const std::optional<uint64_t> gid = field("\nGid:", 1, 10);
  const std::optional<uint64_t> permitted = field("\nCapPrm:", 0, 16);
  if (!uid || !gid || !permitted) return std::nullopt;
  return Privileges{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid), *permitted};
}

std::optional<uid_t> effectiveUidOf(pid_t pid) {
  const std::optional<Privileges> privileges = privilegesOf("/proc/" + std::to_string(pid));
  if (!privileges) return std::nullopt;
  return privileges->effectiveUid;
}

pid_t provenParent() {
  const pid_t parent = ::getppid();
  if (parent <= 0 || !procIsOurs()) return 0;
  const std::string proc = "/proc/" + std::to_string(parent);
  const std::optional<Privileges> own = privilegesOf("/proc/self");
  const std::optional<Privileges> its = privilegesOf(proc);
  struct stat self {};
  struct stat theirs {};
  if (!own || !its || its->effectiveUid != own->effectiveUid ||
      ::stat("/proc/self/exe", &self) != 0) {
    return 0;
  }
  if (::stat((proc + "/exe").c_str(), &theirs) == 0) {
    if (self.st_dev != theirs.st_dev || self.st_ino != theirs.st_ino) return 0;
  } else {
    // After a secure exec the kernel hides a parent that gained privileges at its own exec, as
    // a master of this program did, and that holds capabilities this process lacks. Such a
    // parent counts only when it holds every privilege this process holds: whoever set the
    // variables could then do all that this process can, and gains nothing through them.
    const int error = errno;
    const bool hidden = error == EACCES || error == EPERM;
    if (::getauxval(AT_SECURE) == 0 || !hidden || its->effectiveGid != own->effectiveGid ||
        (its->permitted & own->permitted) != own->permitted) {
      return 0;
    }
  }
  // A parent that ended meanwhile left this process to another, and its id, once reaped, to
  // any process: what was read counts only while the parent is still this process's own. A
  // parent keeps its id until it is reaped, which comes after its children are handed on.
  return ::getppid() == parent ? parent : 0;
}

bool startedByMaster() { return ::getpid() != 1 && ::getppid() > 1 && provenParent() > 1; }

}  // namespace tolvane::internal

namespace tolvane {

bool Command::Signal(int sig) const {
  std::lock_guard<std::mutex> lock(mu);
  if (reaped) return false;
  return internal::signalProcess(pidfd.Get(), pid, sig);
}

int Command::Wait() const {
  // The end is awaited without reaping (WNOWAIT): until the reap, made under the lock, the
  // ended process keeps its id, so a Signal racing with this wait reaches nobody else.
  siginfo_t info{};
  const auto waitOn = [&info](idtype_t type, id_t id, int options) {
    int result;
    while ((result = ::waitid(type, id, &info, options)) != 0 && errno == EINTR) {
    }
    return result == 0 ? 0 : errno;
  };
  idtype_t type = static_cast<idtype_t>(P_PIDFD);
  id_t id = static_cast<id_t>(pidfd.Get());
  int error = pidfd ? waitOn(type, id, WEXITED | WNOWAIT) : ENOSYS;
  // A kernel that opens pidfds but cannot wait on them yet (5.3) knows no P_PIDFD: EINVAL.
  if (error != 0 && (internal::pidfdUnavailable(error) || error == EINVAL)) {
    if (pid <= 0) return -1;
    type = P_PID;
    id = static_cast<id_t>(pid);
    error = waitOn(type, id, WEXITED | WNOWAIT);
  }
  // The ending as the first wait saw it; the reap below reports the same one.
  const int code = info.si_code;
  const int status = info.si_status;
  std::lock_guard<std::mutex> lock(mu);
  // ECHILD: not ours to wait for, or reaped already (where SIGCHLD is ignored); either way its
  // id is no longer held for it.
  if (error == 0) waitOn(type, id, WEXITED | WNOHANG);
  if (error == 0 || error == ECHILD) reaped = true;
  if (error != 0) return -1;
  // Encoded as waitpid does, so that the W macros read it.
  if (code == CLD_EXITED) return (status & 0xff) << 8;
  return (status & 0x7f) | (code == CLD_DUMPED ? 0x80 : 0);
}

}  // namespace tolvane
