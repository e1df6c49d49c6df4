#include "tolvane/tolvane.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "tolvane/internal.h"

namespace tolvane {
namespace {

constexpr const char* kRoleVar = "_tolvane";
constexpr std::string_view kDaemonRole = "t_daemon";
constexpr const char* kArgsVar = "t_args";
constexpr std::string_view kDeleted = " (deleted)";
// The largest process id the kernel can ever hand out on 64-bit Linux.
constexpr int64_t kPidMaxLimit = 4194304;

// Called through syscall(): this C library's <sys/pidfd.h> declares its wrappers without C
// linkage, so they cannot be linked from C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

int sendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

quillet::Logger daemonLog() { return quillet::GetLogger("daemon"); }

std::optional<std::string> readFile(const char* path) {
  quillet::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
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

// The process's own command line, argument 0 as invoked.
std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  std::optional<std::string> text = readFile("/proc/self/cmdline");
  if (!text) return args;
  size_t begin = 0;
  while (begin < text->size()) {
    size_t end = text->find('\0', begin);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(begin, end - begin));
    begin = end + 1;
  }
  return args;
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// Owner of a posix_spawn attribute object, so that every return path destroys it.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : ok_(Init(&object_) == 0) {}
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return ok_ ? &object_ : nullptr; }

 private:
  T object_;
  bool ok_;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The signals the daemon takes on its signal thread, and that every child gets back at their
// default action.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// Starts path with exactly args and env: standard streams on the null device, no other
// descriptor inherited, an empty signal mask and SIGHUP / SIGTERM at their default action
// (the daemon blocks both; a child must not start with them blocked). Returns 0 or an errno.
int spawnProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, pid_t& pid) {
  SpawnActions actions;
  SpawnAttr attr;
  posix_spawn_file_actions_t* fa = actions.get();
  posix_spawnattr_t* at = attr.get();
  if (fa == nullptr || at == nullptr) return ENOMEM;
  int error = ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  if (error == 0) error = ::posix_spawn_file_actions_adddup2(fa, 1, 2);
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  sigset_t empty;
  sigemptyset(&empty);
  const sigset_t defaults = handledSignals();
  if (error == 0) error = ::posix_spawnattr_setsigmask(at, &empty);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(at, &defaults);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) return error;

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return ::posix_spawn(&pid, path.c_str(), fa, at, argv.data(), envp.data());
}

// True when some open file description holds a lock on the pid file. F_OFD_GETLK takes no
// lock itself, so probing never makes a starting daemon fail its own claim.
bool pidFileLocked(const std::string& path) {
  quillet::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Takes the pid file for this daemon's life and records its id there. The lock comes
// before the write, so a daemon that loses the race leaves the winner's id in place.
quillet::UniqueFd claimPidFile(const std::string& path) {
  quillet::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fd;  // unwritable: the daemon runs on, and masters will not find it
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
    daemonLog().Debug("Daemon judge error");
    std::exit(1);
  }
  std::string id = std::to_string(::getpid());
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd.get(), id.data(), id.size(), 0);
  }
  return fd;
}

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
  std::optional<std::string> text = readFile(path.c_str());
  return text ? ParsePid(*text) : 0;
}

bool IsUsablePid(int64_t id) {
  int64_t max = kPidMaxLimit;
  if (std::optional<std::string> text = readFile("/proc/sys/kernel/pid_max")) {
    while (!text->empty() && text->back() == '\n') text->pop_back();
    if (int64_t n = ParsePid(*text); n > 0) max = n;
  }
  return id > 0 && id <= max;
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
  if (pidfd_) return sendSignal(pidfd_.get(), sig) == 0;
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

void Command::Wait() const {
  if (pidfd_) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED) != 0 &&
           errno == EINTR) {
    }
    return;
  }
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop) {
  return std::make_shared<Tolvane>(Tolvane::Key{}, std::move(start), std::move(stop));
}

bool IsMaster() {
  const char* role = std::getenv(kRoleVar);
  return role == nullptr || *role == '\0';
}

bool IsDaemon() {
  const char* role = std::getenv(kRoleVar);
  return role != nullptr && role == kDaemonRole;
}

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
  std::vector<std::string> args = ownArguments();
  std::string program = args.empty() ? std::string() : args.front();
  if (!args.empty()) args.erase(args.begin());
  detail::Options options = detail::ParseOptions(program, args);
  if (options.action != detail::Options::Action::kRun) {
    std::fputs(options.stderrText.c_str(), stderr);
    std::fflush(stderr);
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
    std::puts("Not supported signal");
    return;
  }
  std::unique_ptr<Command> daemon = getDaemonProcess();
  if (!daemon) {
    std::puts("Daemon process not found");
    return;
  }
  std::printf("Send signal: %d %s\n", static_cast<int>(daemon->Pid()), name);
  std::fflush(stdout);
  daemon->Signal(sig);
}

void Tolvane::startDaemon(const std::vector<std::string>& args) {
  if (std::unique_ptr<Command> daemon = getDaemonProcess()) {
    std::printf("daemon is running with pid: %d\n", static_cast<int>(daemon->Pid()));
    return;
  }
  std::string path = programPath();
  pid_t pid = 0;
  spawnProcess(path, {path}, {"_tolvane=t_daemon", "t_args=" + join(args, ';')}, pid);
}

// The daemon is found only when the recorded process lives and the pid file is locked. The
// process is held by a pidfd from before the lock and the id are confirmed until the signal
// is sent, so the signal cannot reach a process that took the id in between; a zombie
// daemon (alive to signal 0, but its lock gone) counts as none.
std::unique_ptr<Command> Tolvane::getDaemonProcess() const {
  int64_t id = GetPid();
  if (!detail::IsUsablePid(id)) return nullptr;
  pid_t pid = static_cast<pid_t>(id);
  quillet::UniqueFd pidfd(openPidfd(pid));
  if (!pidfd) return nullptr;
  if (sendSignal(pidfd.get(), 0) != 0) return nullptr;
  if (!pidFileLocked(pidFile) || GetPid() != id) return nullptr;
  return std::make_unique<Command>(pid, std::move(pidfd));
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
      return from == State::kRestart ? State::kRestart : State::kEnded;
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
  for (;;) {
    std::shared_ptr<Command> task;
    {
      std::lock_guard<std::mutex> lock(mu);
      log.Debug("Starting task new");
      std::string failure;
      task = startTask(failure);
      if (!task) {
        log.Debug("Start task failed: ", failure);
        return;
      }
      Running.store(task);
      state = next(state, Event::kTaskStarted);
    }
    task->Wait();
    std::lock_guard<std::mutex> lock(mu);
    State from = state;
    state = next(from, Event::kTaskEnded);
    if (state == State::kRestart) continue;
    if (from == State::kRunning) log.Debug("Due to for loop ");
    return;
  }
}

std::shared_ptr<Command> Tolvane::startTask(std::string& failure) const {
  const char* joined = std::getenv(kArgsVar);
  std::string path = programPath();
  std::vector<std::string> args{path};
  for (std::string& arg : detail::SplitArgs(joined != nullptr ? joined : "")) {
    args.push_back(std::move(arg));
  }
  pid_t pid = 0;
  if (int error = spawnProcess(path, args, {"_tolvane=t_dtask"}, pid); error != 0) {
    failure = "posix_spawn " + path + ": " + std::generic_category().message(error);
    return nullptr;
  }
  // Opened at once: the task is our unreaped child, so the id cannot have been reused yet.
  return std::make_shared<Command>(pid, quillet::UniqueFd(openPidfd(pid)));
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
