// The daemon's start and its children: a session of its own, every signal at its default, a
// task start that fails and is tried again, a program whose name ends in " (deleted)", a
// Command that is never signalled by its id once reaped, and the daemon in the foreground: as
// PID 1 of a pid namespace, reaping the orphans it is handed, answering a quit from inside its
// service at once and one from outside once it has ended, started as another user by a root
// parent, and telling a service manager over NOTIFY_SOCKET how it is doing; and the variables a
// host passes on, to the daemon and each task. Tests that need root skip without it, saying
// why, and fail instead where TOLVANE_KIT_NO_SKIP is set.
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "tolvane/tolvane.h"
#include "tolvane_fixture.h"

namespace {

using namespace tolvane_test;

// The process group, session and controlling terminal of pid, from /proc/<pid>/stat.
struct SessionOf {
  pid_t group = -1;
  pid_t session = -1;
  int tty = -1;
};

SessionOf sessionOf(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  SessionOf s;
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return s;
  std::istringstream rest(stat.substr(paren + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid >> s.group >> s.session >> s.tty;
  return s;
}

// A signal set of /proc/<pid>/status ("SigIgn", "SigBlk", ...) as its bits.
uint64_t signalsOf(pid_t pid, const std::string& field) {
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":"))
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~0ULL;
}

uint64_t bitOf(int sig) { return 1ULL << (sig - 1); }

bool writeFile(const std::string& path, const std::string& text) {
  quillet::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A pids cgroup of this test's own, to hold a daemon to a process limit that binds root too
// (RLIMIT_NPROC does not). Every process left in it goes back to the parent at the end.
class PidsCgroup {
 public:
  PidsCgroup() {
    for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      const std::string controllers = readAll(std::string(base) + "/cgroup.controllers");
      const bool v1 = std::string_view(base).ends_with("/pids") &&
                      fs::exists(base + std::string("/cgroup.procs"));
      const bool v2 = controllers.find("pids") != std::string::npos &&
                      writeFile(std::string(base) + "/cgroup.subtree_control", "+pids");
      if (!v1 && !v2) continue;
      const std::string dir = std::string(base) + "/tolvane-test-" + std::to_string(getpid());
      if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
        base_ = base;
        dir_ = dir;
        return;
      }
    }
  }
  ~PidsCgroup() {
    if (dir_.empty()) return;
    std::istringstream procs(readAll(dir_ + "/cgroup.procs"));
    for (std::string pid; std::getline(procs, pid);) writeFile(base_ + "/cgroup.procs", pid);
    rmdir(dir_.c_str());
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool usable() const { return !dir_.empty(); }
  bool hold(pid_t pid) const { return writeFile(dir_ + "/cgroup.procs", std::to_string(pid)); }
  // No process more than it holds now may start in it; "max" lifts the limit.
  bool limitToCurrent() const {
    return writeFile(dir_ + "/pids.max", trimmed(readAll(dir_ + "/pids.current")));
  }
  bool lift() const { return writeFile(dir_ + "/pids.max", "max"); }

 private:
  std::string base_;
  std::string dir_;
};

class TolvaneDaemon : public TolvaneService {
 protected:
  // Quits the service through a master and expects the daemon to end cleanly.
  void quit(pid_t daemon) {
    EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated"));
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  }

  // Until its exec a task is the daemon's vfork child, with all signals blocked; its own
  // environment says that the exec is made.
  static bool execed(pid_t task) {
    return waitFor([task] {
      return readAll("/proc/" + std::to_string(task) + "/environ") ==
             std::string("_tolvane=t_dtask\0", 17);
    });
  }

  // The service host copied beside the demo; its pid file is "host.pid".
  std::string copyHost() {
    const std::string host = dir_ + "/host";
    fs::copy_file(HOST_PATH, host);
    fs::permissions(host, fs::perms::owner_all);
    return host;
  }

  // A way the daemon of host runs, started by the command line argv.
  struct DaemonStart {
    const char* what;
    std::vector<std::string> argv;
    bool pid1;      // the daemon is PID 1 of a pid namespace of its own, which needs root
    bool byMaster;  // argv is a master, which launches the daemon
  };

  // The daemon of host, its task given taskArgs, in the foreground (a child of this test, in
  // its session, as a shell starts a command), as PID 1 of a pid namespace (as a container
  // runtime starts an entrypoint), and launched by a master.
  static std::vector<DaemonStart> daemonStarts(const std::string& host,
                                               const std::string& taskArgs) {
    std::vector<std::string> master{host};
    if (!taskArgs.empty()) master.push_back(taskArgs);
    return {
        {"in the foreground",
         {"/usr/bin/env", "_tolvane=t_daemon", "t_args=" + taskArgs, host},
         false,
         false},
        {"as PID 1",
         {"/usr/bin/unshare", "--pid", "--mount-proc", "--kill-child", "/usr/bin/env",
          "_tolvane=t_daemon", "t_args=" + taskArgs, host},
         true,
         false},
        {"launched by a master", master, false, true},
    };
  }

  // True, saying so, when how cannot be tried here.
  static bool cannotTry(const DaemonStart& how) {
    if (!how.pid1 || geteuid() == 0) return false;
    std::cout << "skipped " << how.what << ": a pid namespace of its own needs root\n";
    return true;
  }

  // Starts the daemon as how says: its id, as this test's pid namespace numbers it, once it
  // runs a task, or 0. started is the process this test started, unless that was a master.
  pid_t startDaemon(const DaemonStart& how, Master& started) {
    pid_t daemon = 0;
    if (how.byMaster) {
      if (!exitedWith(run(Run{.argv = how.argv}).status, 0)) return 0;
      waitFor([&] {
        const std::string text = readAll(dir_ + "/host.pid");
        daemon = text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
        return daemon > 0 && !childrenOf(daemon, false).empty();
      });
      return daemon;
    }
    started = start(Run{.argv = how.argv});
    if (started.pid <= 0) return 0;
    waitFor([&] {
      daemon = started.pid;
      if (how.pid1) {  // the namespace's one process
        const std::vector<pid_t> kids = childrenOf(started.pid, false);
        daemon = kids.size() == 1 ? kids[0] : 0;
      }
      return daemon > 0 && !childrenOf(daemon, false).empty();
    });
    return daemon;
  }
};

TEST_F(TolvaneDaemon, LeavesTheLaunchersSessionAndTerminalWhileTheTaskStaysInTheDaemons) {
  // The master runs as the leader of a session whose controlling terminal is a pty, as in a
  // terminal's shell: the daemon must end up in a session of its own, with no terminal, and
  // the end of the master's session (which hangs up its foreground group) must not reach it.
  quillet::UniqueFd pty(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(pty);
  ASSERT_EQ(grantpt(pty.Get()), 0);
  ASSERT_EQ(unlockpt(pty.Get()), 0);
  const std::string terminal = ptsname(pty.Get());
  const Outcome launched = run(Run{.inChild = [&] {
    return setsid() > 0 && open(terminal.c_str(), O_RDWR) >= 0 && sessionOf(getpid()).tty != 0;
  }});
  ASSERT_TRUE(exitedWith(launched.status, 0)) << launched.status << " " << launched.err;
  const pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);

  const struct {
    const char* what;
    pid_t pid;
  } cases[] = {{"the daemon", daemon}, {"the task", task}};
  for (const auto& c : cases) {
    const SessionOf s = sessionOf(c.pid);
    EXPECT_EQ(s.session, daemon) << c.what;
    EXPECT_EQ(s.group, daemon) << c.what;
    EXPECT_EQ(s.tty, 0) << c.what << " has a controlling terminal";
  }
  EXPECT_EQ(childrenOf(daemon, false), std::vector<pid_t>{task});
  EXPECT_EQ(logged("daemon", "Stop it"), 0U) << log();
  quit(daemon);
}

TEST_F(TolvaneDaemon, DaemonAndTaskStartWithEverySignalAtItsDefaultAndNothingBlocked) {
  // As a non-interactive shell's "&" leaves it, and with SIGCHLD ignored and a signal blocked.
  const Outcome launched = run(Run{.inChild = [] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    return signal(SIGINT, SIG_IGN) != SIG_ERR && signal(SIGQUIT, SIG_IGN) != SIG_ERR &&
           signal(SIGCHLD, SIG_IGN) != SIG_ERR && sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
  }});
  ASSERT_TRUE(exitedWith(launched.status, 0)) << launched.status << " " << launched.err;
  const pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  ASSERT_TRUE(execed(task));

  // The daemon blocks only what its signal thread takes; its first thread, which starts the
  // tasks, leaves out SIGCHLD, which only the signal thread waits for (while it waits, the
  // kernel shows that thread's set without the signals it waits for).
  const uint64_t taken = bitOf(SIGHUP) | bitOf(SIGTERM);
  const struct {
    const char* what;
    pid_t pid;
    uint64_t blocked;
  } cases[] = {{"the daemon", daemon, taken}, {"the task", task, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(signalsOf(c.pid, "SigIgn"), 0U) << c.what;
    EXPECT_EQ(signalsOf(c.pid, "SigBlk"), c.blocked) << c.what;
  }
  // SIGINT ends the task again, as it ends any program that has not asked otherwise.
  ASSERT_EQ(kill(task, SIGINT), 0);
  EXPECT_TRUE(waitLogged("daemon", "Due to for loop ")) << log();
  EXPECT_TRUE(exitedWith(waitExit(daemon), 128 + SIGINT));
}

// What the host's own code in the daemon ignores, before Start or in a StopFn, is not handed
// to the task started next.
TEST_F(TolvaneDaemon, SignalsTheDaemonsHostIgnoresStayOutOfItsTasks) {
  const std::string host = copyHost();
  pidFile_ = dir_ + "/host.pid";
  const struct {
    const char* what;
    const char* file;
    int sig;
    bool afterReload;
  } cases[] = {{"ignored before Start", "ignore-in-daemon", SIGPIPE, false},
               {"ignored in StopFn", "ignore-at-stop", SIGUSR2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeAll(dir_ + "/" + c.file, "");
    ASSERT_TRUE(exitedWith(run(Run{.argv = {host}}).status, 0));
    const pid_t daemon = waitForDaemon();
    ASSERT_GT(daemon, 0);
    pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0);
    if (c.afterReload) {
      ASSERT_EQ(kill(daemon, SIGHUP), 0);
      task = waitForTask(daemon, task);
      ASSERT_GT(task, 0);
    }
    ASSERT_TRUE(execed(task));
    // Only the host's signal is looked at: a signal the C library keeps for itself and that
    // this test's own launcher ignores cannot be reset by any process on the way.
    EXPECT_NE(signalsOf(daemon, "SigIgn") & bitOf(c.sig), 0U);
    EXPECT_EQ(signalsOf(task, "SigIgn") & bitOf(c.sig), 0U);
    EXPECT_EQ(run(Run{.argv = {host, "-s", "quit"}}).out, sent(daemon, "terminated"));
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
    fs::remove(dir_ + "/" + c.file);
  }
}

TEST_F(TolvaneDaemon, ATaskThatEndsOnItsOwnEndsTheDaemonWithAStatusSayingHow) {
  const std::string host = copyHost();
  pidFile_ = dir_ + "/host.pid";
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool killFromOutside;
    int status;          // the daemon's exit status
    std::string ending;  // how the warning says the task ended
  } cases[] = {
      {"exit 0", {"exit", "0"}, false, 0, "exit status 0"},
      {"exit 3", {"exit", "3"}, false, 3, "exit status 3"},
      {"SIGSEGV", {"segv"}, false, 128 + SIGSEGV, "killed by signal 11 (SIGSEGV)"},
      {"SIGKILL from outside", {}, true, 128 + SIGKILL, "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_);
    std::vector<std::string> argv{host};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(exitedWith(run(Run{.argv = argv}).status, 0));
    // The launch returns once the daemon holds the pid file; the daemon, orphaned, is ours.
    const pid_t daemon = static_cast<pid_t>(std::stol(readAll(pidFile_)));
    ASSERT_GT(daemon, 0);
    if (c.killFromOutside) {
      const pid_t task = waitForTask(daemon);
      ASSERT_GT(task, 0);
      ASSERT_EQ(kill(task, SIGKILL), 0);
    }
    const int status = waitExit(daemon);
    EXPECT_TRUE(exitedWith(status, c.status)) << "wait status " << status;
    // One line at warn, which a host logging at info sees, then the usual debug line; no
    // restart.
    const std::string text = log();
    const std::string warn = "] daemon : warn - Task ";
    EXPECT_EQ(count(text, warn), 1U) << text;
    const size_t at = text.find(warn);
    ASSERT_NE(at, std::string::npos);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(" ended on its own: " + c.ending), std::string::npos) << line;
    EXPECT_LT(at, text.find("] daemon : debug - Due to for loop \n")) << text;
    EXPECT_EQ(logged("daemon", "Due to for loop "), 1U) << text;
    EXPECT_EQ(logged("daemon", "Starting task new"), 1U) << text;
    EXPECT_EQ(logged("daemon", "Stop it"), 0U) << text;
  }
}

TEST_F(TolvaneDaemon, ATaskThatCannotBeStartedIsTriedAgainUntilItStarts) {
  PidsCgroup cgroup;
  const struct {
    const char* what;
    std::function<bool(pid_t daemon)> prevent;
    std::function<bool()> allow;
    std::string failure;
  } cases[] = {
      {"the program file removed, then installed again", [&](pid_t) { return fs::remove(demo_); },
       [&] {
         // A new file, as an upgrade would install it.
         fs::copy_file(DEMO_PATH, demo_);
         fs::permissions(demo_, fs::perms::owner_all);
         return true;
       },
       "execve " + demo_ + ": No such file or directory"},
      {"a process limit reached, then lifted",
       [&](pid_t daemon) { return cgroup.hold(daemon) && cgroup.limitToCurrent(); },
       [&] { return cgroup.lift(); }, "vfork " + demo_ + ": Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.failure.starts_with("vfork") && (geteuid() != 0 || !cgroup.usable())) {
      SKIP_OR_FAIL("a process limit that binds this user needs a pids cgroup, and root");
    }
    fs::remove(log_);
    const pid_t daemon = launch();
    ASSERT_GT(daemon, 0);
    const pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0);
    ASSERT_TRUE(c.prevent(daemon));
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    // Failed twice: the daemon stayed, and waited longer the second time.
    EXPECT_TRUE(waitLogged("daemon", "Start task failed: " + c.failure, 2, "error")) << log();
    EXPECT_EQ(logged("daemon", "Trying the task again in 1 s", "warn"), 1U) << log();
    EXPECT_TRUE(waitLogged("daemon", "Trying the task again in 2 s", 1, "warn")) << log();
    EXPECT_TRUE(alive(daemon));
    ASSERT_TRUE(c.allow());
    EXPECT_GT(waitForTask(daemon, task), 0);
    EXPECT_TRUE(waitFor([&] {
      return log().find("daemon : warn - Task started again after ") != std::string::npos;
    })) << log();
    EXPECT_TRUE(waitLogged("task", "task running")) << log();
    quit(daemon);
  }
}

// A host that logs at info sees every failure and retry of the kit, and none of its fixed
// debug texts.
TEST_F(TolvaneDaemon, FailuresAndRetriesAreLoggedWhereAHostLoggingAtInfoSeesThem) {
  const std::string host = copyHost();
  pidFile_ = dir_ + "/host.pid";
  writeAll(dir_ + "/log-at-info", "");
  ASSERT_TRUE(exitedWith(run(Run{.argv = {host}}).status, 0));
  const pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  ASSERT_TRUE(fs::remove(host));
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_TRUE(waitLogged(
      "daemon", "Start task failed: execve " + host + ": No such file or directory", 1, "error"))
      << log();
  EXPECT_TRUE(waitLogged("daemon", "Trying the task again in 1 s", 1, "warn")) << log();
  fs::copy_file(HOST_PATH, host);
  fs::permissions(host, fs::perms::owner_all);
  EXPECT_TRUE(waitLogged("daemon", "Task started again after 1 failure", 1, "warn")) << log();
  const pid_t again = waitForTask(daemon, task);
  ASSERT_GT(again, 0);
  ASSERT_EQ(kill(again, SIGKILL), 0);
  EXPECT_TRUE(exitedWith(waitExit(daemon), 128 + SIGKILL));
  EXPECT_EQ(
      logged("daemon",
             "Task " + std::to_string(again) + " ended on its own: killed by signal 9 (SIGKILL)",
             "warn"),
      1U)
      << log();
  EXPECT_EQ(count(log(), " : debug - "), 0U) << log();
  EXPECT_EQ(count(log(), " : info - "), 0U) << log();
}

// The signal thread's stack is the size tolvane.h states, whatever the stack limit: a StopFn
// that takes as much of it as the header allows runs to its end, on a reload and on a quit.
TEST_F(TolvaneDaemon, AStopFnTakesTheStackTheHeaderPromises) {
  const std::string host = copyHost();
  pidFile_ = dir_ + "/host.pid";
  writeAll(dir_ + "/deep-stop", "");
  ASSERT_TRUE(exitedWith(run(Run{.argv = {host}}).status, 0));
  const pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_TRUE(waitLogged("task", "stop used 192 kB of stack")) << log();
  EXPECT_GT(waitForTask(daemon, task), 0) << log();
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << log();
  EXPECT_EQ(logged("task", "stop used 192 kB of stack"), 2U) << log();
}

TEST_F(TolvaneDaemon, AQuitWhileATaskStartWaitsToBeTriedAgainEndsTheDaemon) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(fs::remove(demo_));
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_TRUE(waitLogged("daemon", "Trying the task again in 1 s", 1, "warn")) << log();
  // The master is gone with its file, so the quit is sent as its own master would send it.
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  EXPECT_EQ(logged("daemon", "Stop it"), 2U) << log();
  EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
}

// A reload during the wait before a retry tries again at once. The wait here is the third,
// 4 s long: a task started well before it is over can only have come from the reload.
TEST_F(TolvaneDaemon, AReloadWhileATaskStartWaitsToBeTriedAgainTriesAtOnce) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_TRUE(fs::remove(demo_));
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  ASSERT_TRUE(waitLogged("daemon", "Trying the task again in 4 s", 1, "warn")) << log();
  const auto waitBegan = std::chrono::steady_clock::now();
  fs::copy_file(DEMO_PATH, demo_);
  fs::permissions(demo_, fs::perms::owner_all);
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_GT(waitForTask(daemon, task), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - waitBegan, 4s) << log();
  // The line follows the start: the new task can be seen before it is written.
  EXPECT_TRUE(waitLogged("daemon", "Task started again after 3 failures", 1, "warn")) << log();
  EXPECT_EQ(logged("daemon", "Task started again after 3 failures", "warn"), 1U) << log();
  EXPECT_EQ(logged("daemon", "Stop it"), 2U) << log();
  quit(daemon);
}

TEST_F(TolvaneDaemon, AProgramWhoseOwnNameEndsInDeletedRunsItself) {
  ASSERT_TRUE(fs::remove(demo_));
  demo_ = dir_ + "/demo (deleted)";
  pidFile_ = dir_ + "/demo (deleted).pid";
  fs::copy_file(DEMO_PATH, demo_);
  fs::permissions(demo_, fs::perms::owner_all);
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  for (pid_t pid : {daemon, task}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), demo_);
  }
  EXPECT_EQ(master({"-s", "reload"}).out, sent(daemon, "hangup"));
  EXPECT_GT(waitForTask(daemon, task), 0);
  quit(daemon);
}

// Starts a process whose id is pid (free again), with clone3's set_tid; -1 where the kernel
// or a lack of privilege refuses it. The child only waits to be killed.
pid_t startWithId(pid_t pid) {
  struct {
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize;
  } args{};
  args.exitSignal = SIGCHLD;
  pid_t id = pid;
  args.setTid = reinterpret_cast<uint64_t>(&id);
  args.setTidSize = 1;
  const long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    for (;;) pause();
  }
  return static_cast<pid_t>(child);
}

TEST(TolvaneCommand, AReapedCommandNeverSignalsTheProcessThatGetsItsIdNext) {
  if (geteuid() != 0) SKIP_OR_FAIL("handing a process a chosen id needs root");
  const struct {
    const char* what;
    bool pidfd;
  } cases[] = {{"held by its id alone", false}, {"held by a pidfd", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t first = fork();
    if (first == 0) {
      for (;;) pause();
    }
    ASSERT_GT(first, 0);
    tolvane::Command command(
        first,
        quillet::UniqueFd(c.pidfd ? static_cast<int>(syscall(SYS_pidfd_open, first, 0U)) : -1));
    ASSERT_TRUE(command.Signal(SIGKILL));
    command.Wait();
    const pid_t second = startWithId(first);
    if (second < 0) SKIP_OR_FAIL(std::string("clone3 with set_tid: ") + std::strerror(errno));
    ASSERT_EQ(second, first);
    EXPECT_FALSE(command.Signal(SIGKILL));
    EXPECT_FALSE(command.Signal(0));
    int status = 0;
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the process with the id was signalled";
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
  }
}

TEST_F(TolvaneDaemon, InTheForegroundAsPid1ItReapsOrphansAndTakesCommandsFromInside) {
  if (geteuid() != 0) SKIP_OR_FAIL("a pid namespace of its own needs root");
  const std::string host = copyHost();
  // As a container runtime starts an entrypoint: the daemon's role given at once, PID 1.
  Master ns = start(Run{.argv = {"/usr/bin/unshare", "--pid", "--mount-proc", "--kill-child",
                                 "/usr/bin/env", "_tolvane=t_daemon", "t_args=orphans", host}});
  ASSERT_GT(ns.pid, 0);
  pid_t daemon = 0;  // as this test's pid namespace sees it
  ASSERT_TRUE(waitFor([&] {
    const std::vector<pid_t> kids = childrenOf(ns.pid, false);
    if (kids.size() == 1) daemon = kids[0];
    return daemon != 0 && childrenOf(daemon, false).size() >= 1;
  })) << finish(ns).err;
  const auto inside = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{
        "/usr/bin/nsenter", "--target", std::to_string(daemon), "--pid", "--mount",
        "--wd=" + dir_,     host};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(Run{.argv = argv});
  };
  // Each task leaves three orphans, which end once they have been handed to the daemon: only
  // the task is left among the daemon's children, zombies counted.
  pid_t task = 0;
  for (size_t round = 1; round <= 2; ++round) {
    task = waitForTask(daemon, task);
    ASSERT_GT(task, 0);
    EXPECT_TRUE(waitLogged("task", "orphans left", round)) << log();
    EXPECT_TRUE(waitFor([&] { return childrenOf(daemon, true) == std::vector<pid_t>{task}; }))
        << "zombies left: " << childrenOf(daemon, true).size() - 1;
    if (round == 1) {
      EXPECT_EQ(inside({"-s", "reload"}).out, sent(1, "hangup"));
    }
  }
  EXPECT_EQ(readAll(dir_ + "/host.pid"), "1");
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U) << log();
  EXPECT_EQ(inside({"-s", "quit"}).out, sent(1, "terminated"));
  EXPECT_TRUE(exitedWith(finish(ns).status, 0));
  EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
}

// A task that runs the service's own "-s quit" as it stops is what its daemon waits for: that
// quit, below the daemon, returns with status 0 once it has sent the signal, wherever the
// daemon runs: in the foreground without a session of its own (as a shell starts it), as PID 1
// of a pid namespace, or launched by a master (its session's leader). Without that, the quit
// would wait for the daemon, which waits for the task, until the quit gives up with status 1.
TEST_F(TolvaneDaemon, ATasksOwnQuitAsItStopsReturnsOnceSentWhereverTheDaemonRuns) {
  const std::string host = copyHost();
  for (const DaemonStart& c : daemonStarts(host, "quit-on-stop")) {
    SCOPED_TRACE(c.what);
    if (cannotTry(c)) continue;
    fs::remove(log_);
    Master started;
    const pid_t daemon = startDaemon(c, started);  // as this test's pid namespace sees it
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(waitLogged("task", "waiting for its stop")) << log();
    // The daemon's own manager stops it, as a service manager or a container runtime would.
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    if (c.byMaster) {
      EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
    } else {
      const Outcome o = finish(started);
      EXPECT_TRUE(exitedWith(o.status, 0)) << o.status << " " << o.err;
      // The task writes where its daemon does; as PID 1 the daemon is 1 to the quit.
      EXPECT_EQ(o.out, sent(c.pid1 ? 1 : daemon, "terminated"));
    }
    EXPECT_EQ(logged("task", "ran it: status 0"), 1U) << log();
    EXPECT_EQ(logged("daemon", "Due to for loop "), 0U) << log();
    EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
  }
}

// A quit run in the pid namespace whose PID 1 is the daemon, by a process that entered it from
// outside (as `nsenter` or a container runtime's exec does: its parent is outside, so it is no
// descendant of the daemon), returns with status 0 once it has sent the signal: the namespace,
// and every process in it, ends with its PID 1. Here the task ignores its stop, so the daemon
// is seen still running once the quit has returned. A quit from outside the service, beside a
// foreground daemon in the same session but not below it, still returns once the daemon has
// ended.
TEST_F(TolvaneDaemon,
       AQuitEnteringThePid1DaemonsNamespaceReturnsOnceSentAndOneFromOutsideAtTheEnd) {
  const std::string host = copyHost();
  const struct {
    const char* what;
    bool pid1;         // the daemon is PID 1 of a pid namespace, entered by the quit
    const char* task;  // the task's arguments
    bool endsFirst;    // the daemon has ended by the time the quit returns
  } cases[] = {
      {"entering the namespace whose PID 1 is the daemon", true, "stubborn", false},
      {"from outside, beside a foreground daemon", false, "slow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DaemonStart how = daemonStarts(host, c.task)[c.pid1 ? 1 : 0];
    if (cannotTry(how)) continue;
    Master started;
    const pid_t daemon = startDaemon(how, started);  // as this test's pid namespace sees it
    ASSERT_GT(daemon, 0);
    if (!c.endsFirst) {
      ASSERT_TRUE(waitLogged("task", "ignoring its stop")) << log();
    }
    std::vector<std::string> quit{host, "-s", "quit"};
    if (c.pid1) {
      quit.insert(quit.begin(), {"/usr/bin/nsenter", "--target", std::to_string(daemon), "--pid",
                                 "--mount", "--wd=" + dir_});
    }
    const Outcome o = run(Run{.argv = quit});
    EXPECT_TRUE(exitedWith(o.status, 0)) << o.status << " " << o.err;
    EXPECT_EQ(o.out, sent(c.pid1 ? 1 : daemon, "terminated"));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(alive(daemon), !c.endsFirst);
    if (c.endsFirst) {
      EXPECT_TRUE(exitedWith(finish(started).status, 0));
    } else {
      EXPECT_TRUE(waitLogged("daemon", "Stop it")) << log();
      ASSERT_EQ(kill(daemon, SIGKILL), 0);
      finish(started);
    }
    EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
  }
}

// A root supervisor that drops privileges starts the daemon's role as another user: the
// daemon may not look at its parent's program file, which proves no master, so it is in the
// foreground and runs on without the pid file that its directory does not let it claim.
TEST_F(TolvaneDaemon, InTheForegroundUnderARootParentThatIsAnotherProgramItRunsOnUnclaimed) {
  if (geteuid() != 0) SKIP_OR_FAIL("running the daemon as another user needs root");
  if (const std::string why = shareWithOtherUser(dir_, {demo_}); !why.empty()) SKIP_OR_FAIL(why);
  // The log is the one file of the directory that the daemon's user may write.
  writeAll(log_, "");
  ASSERT_EQ(chown(log_.c_str(), kOtherUid, kOtherGid), 0) << strerror(errno);
  Master daemon = start(Run{.argv = {"/usr/bin/env", "-i", "_tolvane=t_daemon", "t_args=", demo_},
                            .inChild = becomeOtherUser});
  ASSERT_GT(daemon.pid, 0);
  EXPECT_TRUE(waitLogged(
      "daemon", "Claim pid file failed: open " + pidFile_ + ".lock: Permission denied", 1, "warn"))
      << log();
  const pid_t task = waitForTask(daemon.pid);
  ASSERT_GT(task, 0) << log();
  EXPECT_TRUE(waitLogged("task", "task running")) << log();
  EXPECT_TRUE(alive(daemon.pid));
  EXPECT_EQ(count(log(), "Claim pid file failed"), 1U) << log();
  EXPECT_FALSE(fs::exists(pidFile_));
  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_TRUE(exitedWith(finish(daemon).status, 0));
  EXPECT_TRUE(waitFor([] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return childrenOf(getpid(), true).empty();
  }));
}

// Ctrl-C (SIGINT) quits a daemon in the foreground, StopFn first, even as PID 1, which the
// kernel spares every signal it does not take; a daemon launched by a master leaves SIGINT at
// its default.
TEST_F(TolvaneDaemon, InTheForegroundSigintQuitsAndLaunchedByAMasterItKeepsItsDefault) {
  const std::string host = copyHost();
  for (const DaemonStart& c : daemonStarts(host, "")) {
    SCOPED_TRACE(c.what);
    if (cannotTry(c)) continue;
    fs::remove(log_);
    Master started;
    const pid_t daemon = startDaemon(c, started);
    ASSERT_GT(daemon, 0);
    const pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0);
    ASSERT_EQ(kill(daemon, SIGINT), 0);
    if (c.byMaster) {
      const int status = waitExit(daemon);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
      EXPECT_EQ(logged("daemon", "Stop it"), 0U) << log();
      // The task, bound to its daemon, ends with it and is handed to this process.
      EXPECT_NE(waitExit(task), -1);
    } else {
      EXPECT_TRUE(exitedWith(finish(started).status, 0));
      EXPECT_EQ(logged("daemon", "Stop it"), 1U) << log();
    }
    EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
  }
}

// Receives datagrams on a socket bound to a path or (after '@') an abstract name.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& name)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    size_t length = name.size();
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      ++length;
    }
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    bound_ = fd_ && bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), size) == 0;
  }
  bool bound() const { return bound_; }
  // The next message, or "" when none comes within the tests' deadline.
  std::string next() const {
    pollfd wait{fd_.Get(), POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1)
      return "";
    char buffer[4096];
    const ssize_t n = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  bool empty() const {
    char buffer[16];
    return recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  quillet::UniqueFd fd_;
  bool bound_ = false;
};

uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

TEST_F(TolvaneDaemon, InTheForegroundTheTaskWritesWhereItsDaemonDoesAndOtherwiseToNull) {
  const std::string host = copyHost();
  const std::string pidFile = dir_ + "/host.pid";
  const struct {
    const char* what;
    std::vector<std::string> argv;
    bool passed;  // whether the task's output reaches the launcher's streams
  } cases[] = {
      // As a service manager or a container runtime starts it: the daemon's role at once.
      {"in the foreground", {"/usr/bin/env", "_tolvane=t_daemon", "t_args=say", host}, true},
      {"launched by a master", {host, "say"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_);
    fs::remove(pidFile);
    Master started = start(Run{.argv = c.argv});
    ASSERT_GT(started.pid, 0);
    pid_t daemon = 0;
    ASSERT_TRUE(waitFor([&] {
      const std::string text = readAll(pidFile);
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      daemon = static_cast<pid_t>(std::stol(text));
      return alive(daemon) && !childrenOf(daemon, false).empty();
    }));
    const pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0);
    EXPECT_TRUE(waitLogged("task", "said")) << log();
    const auto target = [](pid_t pid, int fd) {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
          .string();
    };
    EXPECT_EQ(target(task, 0), "/dev/null");
    for (const int fd : {1, 2}) {
      EXPECT_EQ(target(task, fd), target(daemon, fd)) << "stream " << fd;
      EXPECT_EQ(target(task, fd) == "/dev/null", !c.passed) << "stream " << fd;
    }
    EXPECT_EQ(run(Run{.argv = {host, "-s", "quit"}}).out, sent(daemon, "terminated"));
    // In the foreground the launcher's process is the daemon itself.
    const Outcome o = finish(started);
    EXPECT_TRUE(exitedWith(o.status, 0));
    EXPECT_EQ(o.out.find("task says out\n") != std::string::npos, c.passed) << o.out;
    EXPECT_EQ(o.err.find("task says err\n") != std::string::npos, c.passed) << o.err;
    EXPECT_EQ(o.out.find("task says err"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("task says out"), std::string::npos) << o.err;
    EXPECT_TRUE(waitFor([&] { return !alive(daemon) && !alive(task); }));
  }
}

TEST_F(TolvaneDaemon, InTheForegroundItTellsTheManagerWhenReadyReloadingAndStopping) {
  const std::string host = copyHost();
  const struct {
    const char* what;
    std::string name;
  } cases[] = {{"a path", dir_ + "/notify"},
               {"an abstract name", "@tolvane-test-notify-" + std::to_string(getpid())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_);
    const ManagerSocket manager(c.name);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    // As systemd starts a Type=notify service: the daemon's role given at once.
    Master started = start(Run{
        .argv = {"/usr/bin/env", "_tolvane=t_daemon", "t_args=", "NOTIFY_SOCKET=" + c.name, host}});
    const pid_t daemon = started.pid;
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(manager.next(), "READY=1\nMAINPID=" + std::to_string(daemon));
    const pid_t task = waitForTask(daemon);
    EXPECT_GT(task, 0);
    // A reload before the first task has logged would end it first.
    ASSERT_TRUE(waitLogged("task", "NOTIFY_SOCKET=unset")) << log();

    const uint64_t before = monotonicMicroseconds();
    EXPECT_EQ(run(Run{.argv = {host, "-s", "reload"}}).out, sent(daemon, "hangup"));
    const std::string reloading = manager.next();
    const uint64_t after = monotonicMicroseconds();
    const std::string stamp = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_TRUE(reloading.starts_with(stamp)) << reloading;
    const uint64_t at = std::stoull(reloading.substr(stamp.size()));
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_GT(waitForTask(daemon, task), 0);
    // The tasks never saw the manager's socket.
    EXPECT_TRUE(waitLogged("task", "NOTIFY_SOCKET=unset", 2)) << log();

    EXPECT_EQ(run(Run{.argv = {host, "-s", "quit"}}).out, sent(daemon, "terminated"));
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
    EXPECT_TRUE(manager.empty());
    EXPECT_EQ(logged("task", "NOTIFY_SOCKET=set"), 0U) << log();
    if (c.name[0] == '/') fs::remove(c.name);
  }
}

// A manager's socket that cannot be used is said once in the log, and the daemon runs on.
TEST_F(TolvaneDaemon, InTheForegroundAnUnusableManagerSocketIsLoggedOnce) {
  const std::string host = copyHost();
  const std::string longPath = "/" + std::string(200, 'n');
  const struct {
    std::string name;
    std::string logged;
  } cases[] = {
      {"relative/notify",
       "connect relative/notify: neither an absolute path nor an abstract socket name"},
      {longPath, "connect " + longPath + ": File name too long (a socket address holds 108 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    Master started = start(Run{
        .argv = {"/usr/bin/env", "_tolvane=t_daemon", "t_args=", "NOTIFY_SOCKET=" + c.name, host}});
    const pid_t daemon = started.pid;
    ASSERT_GT(daemon, 0);
    const pid_t task = waitForTask(daemon);
    EXPECT_GT(task, 0);
    EXPECT_EQ(run(Run{.argv = {host, "-s", "reload"}}).out, sent(daemon, "hangup"));
    EXPECT_GT(waitForTask(daemon, task), 0);
    EXPECT_EQ(run(Run{.argv = {host, "-s", "quit"}}).out, sent(daemon, "terminated"));
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
    EXPECT_EQ(logged("daemon", c.logged), 1U) << log();
  }
}

// The variables the host names reach the daemon a master launches and each task, after the
// protocol's entries and byte for byte, in the order they came and as the process started
// with them, whatever the host changed since; the protocol's own and the service manager's
// never do, named or not, and without a name the environments are the protocol's alone. Both ways
// a daemon starts: launched by a master, and in the foreground.
TEST_F(TolvaneDaemon, TheVariablesTheHostNamesReachEveryTaskAndNoOthers) {
  const std::string host = copyHost();
  const std::string pidFile = dir_ + "/host.pid";
  const std::string listFile = dir_ + "/pass-environment";
  const std::string taskEnviron = dir_ + "/task-environ";
  const std::string changeFile = dir_ + "/change-environment";
  // Every launch starts from an environment of the test's making; a sanitizer's options, when
  // the suite runs under one, go along.
  std::vector<std::string> given;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, entry.find('=')).ends_with("SAN_OPTIONS")) given.emplace_back(entry);
  }
  const std::string odd = "ODD=a=b\x01\n\t\x7f\xff\xfe\\;end";
  for (const std::string& entry :
       {std::string("GREETING=hello, world"), std::string("TZ=UTC"), odd, std::string("EMPTY="),
        std::string("LISTEN_PID=1"), std::string("LISTEN_FDS=1"), std::string("LISTEN_FDNAMES=x"),
        std::string("WATCHDOG_PID=1"), std::string("WATCHDOG_USEC=1000000")}) {
    given.push_back(entry);
  }
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  const std::set<std::string> never = {"_tolvane",       "t_args",       "t_pidfile",
                                       "NOTIFY_SOCKET",  "LISTEN_PID",   "LISTEN_FDS",
                                       "LISTEN_FDNAMES", "WATCHDOG_PID", "WATCHDOG_USEC"};
  const struct {
    const char* what;
    std::optional<std::string> list;  // what the host is told to pass on; none: no call
    std::set<std::string> names;      // what of the given environment it passes
    bool whole;                       // or every variable of it
    bool hostChanges = false;         // the host changes GREETING and removes TZ before Start
  } rows[] = {
      {"no call", std::nullopt, {}, false},
      {"names the host changed", "GREETING\nTZ\n", {"GREETING", "TZ"}, false, true},
      {"names, set and not",
       "GREETING\nODD\nEMPTY\nMISSING\n\nODD=\n",
       {"GREETING", "ODD", "EMPTY"},
       false},
      {"the protocol's and the manager's, named",
       "_tolvane\nt_args\nt_pidfile\nNOTIFY_SOCKET\nLISTEN_PID\nLISTEN_FDS\nLISTEN_FDNAMES\n"
       "WATCHDOG_PID\nWATCHDOG_USEC\nTZ\n",
       {"TZ"},
       false},
      {"every variable", "*\n", {}, true},
  };
  const struct {
    const char* what;
    bool foreground;
    std::vector<std::string> protocol;  // the protocol's variables the launcher sets as well
  } ways[] = {
      {"launched by a master",
       false,
       {"_tolvane=", "t_args=x", "t_pidfile=" + dir_ + "/elsewhere.pid", "NOTIFY_SOCKET=relative"}},
      {"in the foreground",
       true,
       {"_tolvane=t_daemon", "t_args=environ", "NOTIFY_SOCKET=relative"}},
  };
  const auto joined = [](const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) text += entry + '\0';
    return text;
  };
  for (const auto& way : ways) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(way.what) + ", " + row.what);
      for (const std::string& path : {pidFile, listFile, taskEnviron, changeFile}) {
        fs::remove(path);
      }
      if (row.list) writeAll(listFile, *row.list);
      if (row.hostChanges) writeAll(changeFile, "");
      std::vector<std::string> argv{"/usr/bin/env", "-i"};
      argv.insert(argv.end(), way.protocol.begin(), way.protocol.end());
      argv.insert(argv.end(), given.begin(), given.end());
      argv.push_back(host);
      if (!way.foreground) argv.push_back("environ");
      std::vector<std::string> passed;
      for (const std::string& entry : given) {
        const std::string name = nameOf(entry);
        if (!never.contains(name) && (row.whole || row.names.contains(name))) {
          passed.push_back(entry);
        }
      }

      Master started = start(Run{.argv = argv});
      ASSERT_GT(started.pid, 0);
      if (!way.foreground) {
        const Outcome launched = finish(started);
        ASSERT_TRUE(exitedWith(launched.status, 0)) << launched.err;
      }
      pid_t daemon = 0;
      ASSERT_TRUE(waitFor([&] {
        const std::string text = readAll(pidFile);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return false;
        }
        daemon = static_cast<pid_t>(std::stol(text));
        return alive(daemon);
      }));
      if (way.foreground) {
        EXPECT_EQ(daemon, started.pid);
      } else {
        EXPECT_EQ(readAll("/proc/" + std::to_string(daemon) + "/environ"),
                  joined({"_tolvane=t_daemon", "t_args=environ"}) + joined(passed));
      }
      // Each task as it was started, and as its main sees it; the next one just the same.
      pid_t task = 0;
      for (int n = 0; n < 2; ++n) {
        task = waitForTask(daemon, task);
        ASSERT_GT(task, 0);
        ASSERT_TRUE(waitFor([&] { return fs::exists(taskEnviron); })) << log();
        EXPECT_EQ(readAll("/proc/" + std::to_string(task) + "/environ"),
                  joined({"_tolvane=t_dtask"}) + joined(passed))
            << "task " << n;
        EXPECT_EQ(readAll(taskEnviron), joined(passed)) << "task " << n;
        fs::remove(taskEnviron);
        if (n == 0) {
          EXPECT_EQ(run(Run{.argv = {host, "-s", "reload"}}).out, sent(daemon, "hangup"));
        }
      }
      EXPECT_EQ(run(Run{.argv = {host, "-s", "quit"}}).out, sent(daemon, "terminated"));
      if (way.foreground) {
        EXPECT_TRUE(exitedWith(finish(started).status, 0));
      } else {
        EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
      }
    }
  }
}

}  // namespace
