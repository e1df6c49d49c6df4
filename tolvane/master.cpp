// The master role; see internal/master.h.

#include "tolvane/internal/master.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "quillet/unique_fd.h"
#include "tolvane/internal/control.h"
#include "tolvane/internal/failure.h"
#include "tolvane/internal/pid_file.h"
#include "tolvane/internal/process.h"
#include "tolvane/internal/started.h"

namespace tolvane::internal {
namespace {

// How long a launching master waits for its daemon to take the pid file.
constexpr std::chrono::milliseconds kLaunchWait{2000};
// How often a launch without a watch on the pid file's directory looks at the file, and a
// quit without a pidfd at its daemon, in ms.
constexpr std::chrono::milliseconds::rep kUnwatchedLook = 5;
// The longest environment string the kernel takes (MAX_ARG_STRLEN), its NUL included.
constexpr std::size_t kMaxEnvString = 32 * 4096;
// How long a quit waits for its daemon to end.
constexpr std::chrono::milliseconds kQuitWait{10000};
// The status of -s status when no daemon runs: "program is not running", as init scripts
// report it.
constexpr int kNotRunning = 3;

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
      // A lock file that cannot be opened says nothing of the daemon: its id alone does.
      const Result<pid_t> holder = lockHolderOf(lockPath);
      if ((holder && *holder != pid) || (::kill(pid, 0) != 0 && errno == ESRCH)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kUnwatchedLook));
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

// After launching the daemon pid: returns once it holds pidFile and the file names it, or
// after a bound of a couple of seconds (empty), or once it has ended (its wait status; it is
// reaped). pidFileWatch is an inotify descriptor watching the pid file's directory, or -1.
// before is the id the file named before the launch.
std::optional<int> awaitDaemon(const std::string& pidFile, pid_t pid, int pidFileWatch,
                               int64_t before) {
  const auto until = std::chrono::steady_clock::now() + kLaunchWait;
  const ChildEndWatch ended(pid);
  const std::string name = pidFile.substr(pidFile.rfind('/') + 1);
  for (;;) {
    if (std::optional<ProcessHandle> daemon = getDaemonProcess(pidFile);
        daemon && daemon->pid == pid) {
      return std::nullopt;
    }
    if (ChildEndWatch::hasEnded(pid)) {
      // A daemon whose task ended at once may have held the file and ended between two looks.
      // It writes its id only once it holds the lock, and while it is an unreaped child nobody
      // else has that id: a file that names it now, and did not before, proves the claim. Left
      // unreaped, its status goes to whoever reaps the orphan.
      if (before != pid && readPidFile(pidFile) == pid) return std::nullopt;
      return reapChild(pid);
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

// Launches the daemon of pidFile, unless one runs already (then it says so), with args for
// its tasks and the environment entries of passed after the protocol's own; done once the
// daemon holds the pid file, or once the launch has waited its bound for that. What would keep
// the daemon from starting or from claiming its pid file is found before anything is started:
// a failed launch leaves nothing behind and costs no wait.
Result<> startDaemon(const std::string& pidFile, bool pidFileChosen,
                     const std::vector<std::string>& args, const std::vector<std::string>& passed) {
  // A master whose role variables were dropped launches nothing: a user who hands a privileged
  // program a role gets nothing from it, and where a legitimate chain cannot prove itself (a
  // sandbox that hides the master from its daemon), a daemon made a master would otherwise
  // launch the next one for ever.
  if (started().dropped) {
    return Failure("start daemon", startedProgramPath(),
                   "its role came from a parent not proven to run this program");
  }
  const Result<std::optional<ProcessHandle>> running = findDaemon(pidFile);
  if (!running) return running.failure();
  if (*running) {
    printLine("daemon is running with pid: " + std::to_string((*running)->pid));
    return Done{};
  }
  std::string path = programPath();
  if (path.empty()) {
    // Without /proc the running file is unknown: the program is named as it was started.
    std::string program = startedProgramPath();
    if (program.empty() && started().argc > 0) program = started().argv[0];
    return Failure("start daemon", program,
                   "the running program file is unknown: /proc/self/exe cannot be read");
  }
  std::vector<std::string> env{"_tolvane=t_daemon", "t_args=" + joinArgs(args)};
  if (pidFileChosen) env.push_back(std::string(kPidFileVar) + "=" + pidFile);
  env.insert(env.end(), passed.begin(), passed.end());
  for (const std::string& entry : env) {
    if (entry.size() + 1 > kMaxEnvString) {
      const std::string sizes =
          entry.substr(0, entry.find('=')) + " is " + std::to_string(entry.size() + 1) +
          " bytes, one environment string at most " + std::to_string(kMaxEnvString);
      return Failure("execve", path, E2BIG, sizes);
    }
  }
  const Result<Claimable> claimable = checkClaimable(pidFile);
  if (!claimable) return claimable.failure();
  // Watched from before the start, so that no change of the pid file goes unseen.
  const std::size_t slash = pidFile.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : pidFile.substr(0, slash + 1);
  quillet::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch && ::inotify_add_watch(watch.Get(), dir.c_str(),
                                   IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    watch.Reset();
  }
  const int64_t before = readPidFile(pidFile);
  const Result<pid_t> pid = spawnProcess(path, {path}, env, false, false);
  if (!pid) {
    removeMade(pidFile, *claimable);
    return pid.failure();
  }
  const std::optional<int> ended = awaitDaemon(pidFile, *pid, watch.Get(), before);
  if (!ended) return Done{};
  // A concurrent launch may have won the pid file: this one then answers as a second launch.
  // The winner takes the lock before it writes its id, so while the lock is held the file is
  // given a moment to name its holder.
  const std::string lockPath = lockFilePath(pidFile);
  for (const auto until = std::chrono::steady_clock::now() + kLaunchWait;;) {
    if (std::optional<ProcessHandle> daemon = getDaemonProcess(pidFile)) {
      printLine("daemon is running with pid: " + std::to_string(daemon->pid));
      return Done{};
    }
    // Without a lock file there is no winner to wait for.
    const Result<pid_t> holder = lockHolderOf(lockPath);
    if (!holder || *holder == 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  removeMade(pidFile, *claimable);
  const int status = *ended;
  const std::string end = WIFSIGNALED(status)
                              ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exited with status " + std::to_string(WEXITSTATUS(status));
  return Failure("start daemon", path, end + " before it held " + pidFile);
}

}  // namespace

Options parseOptions(std::string_view program, const std::vector<std::string>& args) {
  // Built only for a command line that prints it.
  const auto usage = [program] {
    return "Usage of " + std::string(program) + ":\n  -s string\n    \t" + controlUsage() + "\n";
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

void runMaster(const std::string& pidFile, bool pidFileChosen, std::string& flag,
               const std::vector<std::string>& passed) {
  const Started& start = started();
  std::string program = start.argc > 0 ? start.argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < start.argc; ++i) args.emplace_back(start.argv[i]);
  Options options = parseOptions(program, args);
  if (options.action != Options::Action::kRun) {
    printTo(STDERR_FILENO, options.stderrText);
    std::exit(options.exitStatus);
  }
  flag = options.signal;
  if (flag.empty()) {
    if (const Result<> launched = startDaemon(pidFile, pidFileChosen, args, passed); !launched) {
      printTo(STDERR_FILENO, launched.failure().text() + "\n");
      std::exit(1);
    }
    return;
  }
  const ControlCommand* command = controlCommandOf(flag);
  if (command == nullptr) {
    printLine("Not supported signal");
    return;
  }
  // A lookup that could not look has found nothing either way: nothing is signalled. Finding
  // the daemon sends it nothing but the probe, signal 0: a status is safe to ask.
  const Result<std::optional<ProcessHandle>> found = findDaemon(pidFile);
  if (!found) {
    printTo(STDERR_FILENO, "look for daemon: " + found.failure().text() + "\n");
    std::exit(1);
  }
  const std::optional<ProcessHandle>& daemon = *found;
  if (!daemon) {
    printLine("Daemon process not found");
    if (command->master == MasterAction::kReport) std::exit(kNotRunning);
    return;
  }
  // Every row but a report announces its signal and sends it; the outcome is not looked at.
  const auto send = [&] {
    printLine("Send signal: " + std::to_string(daemon->pid) + " " +
              std::string(command->signalName));
    daemon->signal(command->signal);
  };
  switch (command->master) {
    case MasterAction::kReport: {
      const pid_t task = onlyChildOf(daemon->pid);
      printLine("daemon is running with pid: " + std::to_string(daemon->pid) +
                (task > 0 ? ", task pid: " + std::to_string(task) : ""));
      return;
    }
    case MasterAction::kSignal:
      send();
      return;
    case MasterAction::kSignalAndAwait: {
      // A quit returns once the daemon has ended, so that a launch right after it finds none. A
      // master inside the service (see runsInside) returns once the signal is sent: one started
      // by the task, or by what the task started, may be what the task waits for before it
      // ends, and the daemon ends only after its task; one in the pid namespace whose PID 1 is
      // the daemon is killed as the namespace ends with its daemon. So that is looked at
      // before the signal, and such a master has nothing left to do once it is sent.
      const bool inside = runsInside(daemon->pid);
      send();
      if (!inside && !awaitEnd(daemon->pidfd.Get(), daemon->pid, lockFilePath(pidFile))) {
        printTo(STDERR_FILENO, "daemon " + std::to_string(daemon->pid) + " is still ending after " +
                                   std::to_string(kQuitWait.count() / 1000) + " s\n");
        std::exit(1);
      }
      return;
    }
  }
}

}  // namespace tolvane::internal
