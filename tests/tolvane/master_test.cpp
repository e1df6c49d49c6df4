// End to end, the pid file and the master: a pid file the host chose, in every role; a launch
// that fails says why at once; a launch that lost a race; a pid file that other users can read
// but not block; a quit that returns once the daemon has ended; a task that never outlives
// a daemon whose program gained privileges at its exec; and, after such an exec, protocol
// variables believed only from the program's own master or daemon, and a log file used only
// when it is the program's own.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tolvane_fixture.h"

namespace {

using namespace tolvane_test;

// The write lock a test process takes on a lock file, as a daemon would.
bool takeLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

constexpr unsigned long long kNetBindService = 1ULL << 10;

// The capability sets line name ("CapEff", say) of /proc/<pid>/status, as a number.
unsigned long long capabilities(pid_t pid, const std::string& name) {
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
  }
  return 0;
}

class TolvaneMaster : public TolvaneService {
 protected:
  // The program in the service directory under name (the demo is there already).
  std::string copyProgram(const char* from, const std::string& name) {
    const std::string to = dir_ + "/" + name;
    if (!fs::exists(to)) fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }

  // program with args, its master given RUNTIME_DIRECTORY=runtime (none when empty).
  Outcome runIn(const std::string& runtime, const std::string& program,
                std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "RUNTIME_DIRECTORY"};
    if (!runtime.empty()) argv.push_back("RUNTIME_DIRECTORY=" + runtime);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(Run{.argv = argv});
  }

  // How a copy of a program gains privileges at each of its execs, a secure one.
  enum class Privilege { kFileCapability, kSetUserIdRoot };

  static const char* nameOf(Privilege how) {
    return how == Privilege::kFileCapability ? "file capability" : "set-user-ID root";
  }

  // Makes program, a copy in the service directory, gain privileges at each exec as how says,
  // and lets the other user run it and write the service directory; "" or why that cannot be
  // done here.
  std::string makePrivileged(const std::string& program, Privilege how) {
    if (geteuid() != 0) return "giving a file privileges needs root";
    if (readAll("/proc/self/status").find("NoNewPrivs:\t1") != std::string::npos) {
      return "no new privileges here: a privileged program would gain none";
    }
    if (std::string why = shareWithOtherUser(dir_, {program}); !why.empty()) return why;
    fs::permissions(dir_, fs::perms(0777));  // the other user's daemon writes its files here
    const std::string name = fs::path(program).filename();
    if (how == Privilege::kFileCapability) {
      const Outcome setcap = run(Run{
          .argv = {"/bin/sh", "-c", "exec setcap cap_net_bind_service=+ep ./" + name + " 2>&1"}});
      if (!exitedWith(setcap.status, 0)) {
        return "setcap cannot give ./" + name + " a capability: " + setcap.out;
      }
      return "";
    }
    struct stat status {};
    struct statvfs mount {};
    if (chown(program.c_str(), 0, 0) != 0 || chmod(program.c_str(), 04755) != 0 ||
        stat(program.c_str(), &status) != 0 || (status.st_mode & S_ISUID) == 0 ||
        statvfs(program.c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0) {
      return "the file system of " + dir_ + " cannot hold a set-user-ID program";
    }
    return "";
  }

  // Gives the demo a file capability (see makePrivileged).
  std::string privilegedDemo() { return makePrivileged(demo_, Privilege::kFileCapability); }

  // Starts a master of program (argv[0]) with the rest of argv, as the other user.
  Outcome runAsOther(std::vector<std::string> argv) {
    return run(Run{.argv = std::move(argv), .inChild = becomeOtherUser});
  }
};

TEST_F(TolvaneMaster, AChosenPidFileServesEveryRole) {
  const struct {
    const char* program;
    std::string name;     // the copy's name
    std::string pidName;  // the pid file the host chooses in its runtime directory
    bool reportsTask;     // its task logs what it sees of the pid file
  } cases[] = {
      {DEMO_PATH, "demo", "tolvane-demo.pid", false},
      {HOST_PATH, "host", "host.pid", true},
  };
  for (const auto& c : cases) {
    const std::string program = copyProgram(c.program, c.name);
    const std::string runtime = dir_ + "/run-" + c.name;
    fs::create_directory(runtime);
    const std::string chosen = runtime + "/" + c.pidName;
    // The first entry of a list is the runtime directory.
    const Outcome launch = runIn(runtime + ":" + dir_ + "/elsewhere", program, {});
    EXPECT_TRUE(exitedWith(launch.status, 0)) << c.name << " " << launch.status << launch.err;
    EXPECT_EQ(launch.out, "") << c.name;
    pid_t daemon = 0;
    ASSERT_TRUE(waitFor([&] {
      const std::string text = readAll(chosen);
      daemon = text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
      return daemon > 0 && !childrenOf(daemon, false).empty();
    })) << c.name;
    EXPECT_FALSE(fs::exists(dir_ + "/" + c.name + ".pid")) << c.name;
    if (c.reportsTask) {
      EXPECT_TRUE(waitLogged("task", "pid file names my daemon=true")) << log();
      EXPECT_EQ(logged("task",
                       "role master=false daemon=false _tolvane=unset t_args=unset "
                       "t_pidfile=unset"),
                1U)
          << log();
    }

    EXPECT_EQ(runIn(runtime, program, {}).out,
              "daemon is running with pid: " + std::to_string(daemon) + "\n")
        << c.name;
    // A master whose host chose another place finds nothing there.
    EXPECT_EQ(runIn("", program, {"-s", "reload"}).out, "Daemon process not found\n") << c.name;
    const pid_t task = waitForTask(daemon);
    EXPECT_EQ(runIn(runtime, program, {"-s", "reload"}).out, sent(daemon, "hangup")) << c.name;
    EXPECT_GT(waitForTask(daemon, task), 0) << c.name;
    EXPECT_EQ(runIn(runtime, program, {"-s", "quit"}).out, sent(daemon, "terminated")) << c.name;
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << c.name;
    EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); })) << c.name;
  }
}

// A launch that cannot succeed says so on one line, exits 1, and starts nothing: no daemon is
// left, and no bound is waited for.
TEST_F(TolvaneMaster, ALaunchThatCannotSucceedSaysWhyAtOnce) {
  std::vector<std::string> many(20000, "abcdefgh");
  const std::size_t tArgs = std::string("t_args=").size() + 20000 * 9;  // its NUL included
  const struct {
    const char* what;
    std::function<std::string()> prepare;  // "" or why the case cannot run here
    std::vector<std::string> args;
    bool asOther;
    std::string err;
  } cases[] = {
      {"task arguments over one environment string", [] { return std::string(); }, many, false,
       "execve " + demo_ + ": Argument list too long (t_args is " + std::to_string(tArgs) +
           " bytes, one environment string at most 131072)\n"},
      {"a directory its user cannot write",
       [&] {
         if (geteuid() != 0) return std::string("running the demo as another user needs root");
         return shareWithOtherUser(dir_, {demo_});
       },
       {},
       true,
       "open " + pidFile_ + ".lock: Permission denied\n"},
      {"a lock file of another user",
       [&] {
         if (geteuid() != 0) return std::string("giving a file to another user needs root");
         writeAll(pidFile_ + ".lock", "");
         return chown((pidFile_ + ".lock").c_str(), kOtherUid, kOtherGid) == 0
                    ? std::string()
                    : std::string("chown: ") + strerror(errno);
       },
       {},
       false,
       "open " + pidFile_ + ".lock: owned by another user\n"},
  };
  for (const auto& c : cases) {
    if (const std::string why = c.prepare(); !why.empty()) SKIP_OR_FAIL(why);
    std::vector<std::string> argv{demo_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto began = std::chrono::steady_clock::now();
    const Outcome o = c.asOther ? runAsOther(argv) : run(Run{.argv = argv});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(exitedWith(o.status, 1)) << c.what << " " << o.status;
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    // Nothing was started: no process is left, and the launch's two-second bound for a
    // daemon to appear was never waited for.
    EXPECT_TRUE(childrenOf(getpid(), true).empty()) << c.what;
    EXPECT_LT(took, 2s) << c.what;
    EXPECT_FALSE(fs::exists(pidFile_)) << c.what;
    EXPECT_EQ(log(), "") << c.what;
    std::error_code ignored;
    fs::remove(pidFile_ + ".lock", ignored);
  }
}

// A master takes no pid file from its environment: t_pidfile naming another service's pid file
// neither reaches that service nor keeps the program's own launch from its own pid file.
TEST_F(TolvaneMaster, AMasterTakesNoPidFileFromItsEnvironment) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const std::string intruder = copyProgram(DEMO_PATH, "intruder");
  const auto withPidFile = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "t_pidfile=" + pidFile_, intruder};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(Run{.argv = argv});
  };
  for (const char* command : {"reload", "quit"}) {
    const Outcome o = withPidFile({"-s", command});
    EXPECT_TRUE(exitedWith(o.status, 0)) << command << " " << o.status;
    EXPECT_EQ(o.out, "Daemon process not found\n") << command;
  }
  const Outcome launched = withPidFile({});
  EXPECT_TRUE(exitedWith(launched.status, 0)) << launched.status << launched.err;
  EXPECT_EQ(launched.out, "");
  pid_t own = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::string text = readAll(dir_ + "/intruder.pid");
    own = text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
    return own > 0 && !childrenOf(own, false).empty();
  }));
  EXPECT_NE(own, daemon);
  EXPECT_EQ(readAll(pidFile_), std::to_string(daemon));
  EXPECT_EQ(logged("daemon", "Stop it"), 0U) << log();
  EXPECT_EQ(run(Run{.argv = {intruder, "-s", "quit"}}).out, sent(own, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(own), 0));
  EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
}

// A launch refused for the pid file the host chose leaves nothing behind: a path naming a
// directory is refused before anything is made, and the lock file made for a pid file that is
// no regular file is removed.
TEST_F(TolvaneMaster, ALaunchRefusedForItsPidFileMakesNothing) {
  const std::string host = copyProgram(HOST_PATH, "host");
  fs::create_directory(dir_ + "/sub");
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  const bool devNullLockAbsent = !fs::exists("/dev/null.lock");
  const struct {
    std::string pidFile;
    std::string err;
  } cases[] = {
      {dir_ + "/sub/", "open " + dir_ + "/sub/: Is a directory\n"},
      {dir_ + "/sub", "open " + dir_ + "/sub: Is a directory\n"},
      {dir_ + "/fifo", "open " + dir_ + "/fifo: not a regular file\n"},
      {"/dev/null", geteuid() == 0 ? "open /dev/null: not a regular file\n"
                                   : "open /dev/null.lock: Permission denied\n"},
  };
  const auto entries = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) names.insert(entry.path());
    return names;
  };
  const std::set<std::string> before = entries();
  for (const auto& c : cases) {
    const Outcome o = run(Run{.argv = {"/usr/bin/env", "HOST_PID_FILE=" + c.pidFile, host}});
    EXPECT_TRUE(exitedWith(o.status, 1)) << c.pidFile << " " << o.status;
    EXPECT_EQ(o.out, "") << c.pidFile;
    EXPECT_EQ(o.err, c.err) << c.pidFile;
    EXPECT_EQ(entries(), before) << c.pidFile;
    EXPECT_TRUE(childrenOf(getpid(), true).empty()) << c.pidFile;
  }
  if (devNullLockAbsent) {
    EXPECT_FALSE(fs::exists("/dev/null.lock"));
  }
}

// A launch whose daemon lost the pid file to another's answers like a second launch: the
// other daemon here is this test process, which holds the lock before naming itself.
TEST_F(TolvaneMaster, ALaunchThatLostTheRaceNamesTheWinner) {
  quillet::UniqueFd lock(open((pidFile_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_TRUE(takeLock(lock.Get()));
  Master m = startMaster({});
  ASSERT_TRUE(waitLogged("daemon", "Daemon judge error")) << log();
  writeAll(pidFile_, std::to_string(getpid()));
  const Outcome o = finish(m);
  EXPECT_TRUE(exitedWith(o.status, 0)) << o.status << o.err;
  EXPECT_EQ(o.out, "daemon is running with pid: " + std::to_string(getpid()) + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(childrenOf(getpid(), true).empty()) << "the losing daemon was reaped";
}

// Anyone may read the pid file, and so lock it for reading; that neither keeps a daemon from
// claiming it across an ordinary restart nor hides the daemon from its masters.
TEST_F(TolvaneMaster, AReadLockOnThePidFileByAnotherUserBlocksNothing) {
  if (geteuid() != 0) SKIP_OR_FAIL("running a process as another user needs root");
  if (const std::string why = shareWithOtherUser(dir_, {}); !why.empty()) SKIP_OR_FAIL(why);
  const pid_t first = launch();
  ASSERT_GT(first, 0);
  // Both kinds of read lock, each held until the holder is ended.
  const Holder locks = forkHolder([this] {
    if (!becomeOtherUser()) return false;
    const quillet::UniqueFd lockFile(open((pidFile_ + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
    const int posix = open(pidFile_.c_str(), O_RDONLY | O_CLOEXEC);
    const int ofd = open(pidFile_.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return !lockFile && posix >= 0 && fcntl(posix, F_SETLK, &lock) == 0 && ofd >= 0 &&
           fcntl(ofd, F_OFD_SETLK, &lock) == 0;
  });
  const pid_t holder = locks.pid;
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(locks.held) << "the other user could not take its read locks";

  // An ordinary restart, then the control commands, reach the new daemon.
  const Outcome quit = master({"-s", "quit"});
  EXPECT_TRUE(exitedWith(quit.status, 0)) << quit.err;
  EXPECT_EQ(quit.out, sent(first, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(first), 0));
  const Outcome again = master({});
  EXPECT_TRUE(exitedWith(again.status, 0)) << again.err;
  EXPECT_EQ(again.out, "");
  const pid_t daemon = waitForDaemon({first});
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  EXPECT_EQ(master({"-s", "reload"}).out, sent(daemon, "hangup"));
  EXPECT_GT(waitForTask(daemon, task), 0);
  EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  EXPECT_EQ(logged("daemon", "Daemon judge error"), 0U) << log();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(childrenOf(getpid(), true).empty());
}

// -s quit returns once the daemon has ended, so that a launch right after it starts the
// service again; a daemon that has not ended within the bound is reported.
// A status names the daemon and its task, and leaves both alone; once the daemon has ended,
// its pid file left behind, it says that none runs.
TEST_F(TolvaneMaster, StatusSaysWhetherTheDaemonRunsAndDisturbsNothing) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  for (int round = 0; round < 3; ++round) {
    const Outcome o = master({"-s", "status"});
    EXPECT_TRUE(exitedWith(o.status, 0)) << o.status << o.err;
    EXPECT_EQ(o.out, "daemon is running with pid: " + std::to_string(daemon) +
                         ", task pid: " + std::to_string(task) + "\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_EQ(childrenOf(daemon, true), std::vector<pid_t>{task});
  EXPECT_FALSE(hangupPending(daemon));
  EXPECT_EQ(logged("daemon", "Stop it"), 0U) << log();
  EXPECT_EQ(logged("task", "called stop"), 0U) << log();
  EXPECT_EQ(logged("daemon", "Starting task new"), 1U) << log();

  EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  ASSERT_EQ(readAll(pidFile_), std::to_string(daemon)) << "the stale pid file";
  const Outcome gone = master({"-s", "status"});
  EXPECT_TRUE(exitedWith(gone.status, 3)) << gone.status;
  EXPECT_EQ(gone.out, "Daemon process not found\n");
}

// A task that ignores its stop: with a stop timeout it is killed once the timeout has passed
// and the reload and the quit go on; without one the daemon waits until it ends.
TEST_F(TolvaneMaster, AStopTimeoutKillsAStubbornTaskAndTheCommandGoesOn) {
  const std::string host = copyProgram(HOST_PATH, "host");
  pidFile_ = dir_ + "/host.pid";
  const auto killed = [](pid_t task) {
    return "Task " + std::to_string(task) + " did not end within 200 ms of the stop: killed " +
           "(SIGKILL)";
  };

  writeAll(dir_ + "/stop-timeout", "200");
  ASSERT_TRUE(exitedWith(run(Run{.argv = {host, "stubborn"}}).status, 0));
  pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  const pid_t first = waitForTask(daemon);
  ASSERT_GT(first, 0);
  // Each stop is sent only once the task ignores it: a task still starting would end at it.
  ASSERT_TRUE(waitLogged("task", "ignoring its stop")) << log();
  EXPECT_EQ(run(Run{.argv = {host, "-s", "reload"}}).out, sent(daemon, "hangup"));
  const pid_t second = waitForTask(daemon, first);
  EXPECT_GT(second, 0) << log();
  EXPECT_TRUE(waitLogged("daemon", killed(first), 1, "warn")) << log();
  ASSERT_TRUE(waitLogged("task", "ignoring its stop", 2)) << log();
  const Outcome quit = run(Run{.argv = {host, "-s", "quit"}});
  EXPECT_TRUE(exitedWith(quit.status, 0)) << quit.status << quit.err;
  EXPECT_EQ(quit.out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  EXPECT_EQ(logged("daemon", killed(second), "warn"), 1U) << log();
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U) << log();

  // Without it the reload waits for the task's own end, here a SIGKILL from outside.
  fs::remove(dir_ + "/stop-timeout");
  fs::remove(log_);
  ASSERT_TRUE(exitedWith(run(Run{.argv = {host, "stubborn"}}).status, 0));
  daemon = waitForDaemon({daemon});
  ASSERT_GT(daemon, 0);
  const pid_t stubborn = waitForTask(daemon);
  ASSERT_GT(stubborn, 0);
  ASSERT_TRUE(waitLogged("task", "ignoring its stop")) << log();
  EXPECT_EQ(run(Run{.argv = {host, "-s", "reload"}}).out, sent(daemon, "hangup"));
  EXPECT_TRUE(waitLogged("daemon", "Stop it")) << log();
  EXPECT_TRUE(alive(stubborn));
  ASSERT_EQ(kill(stubborn, SIGKILL), 0);
  EXPECT_GT(waitForTask(daemon, stubborn), 0) << log();
  EXPECT_EQ(count(log(), "did not end within"), 0U) << log();
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(WIFSIGNALED(waitExit(daemon)));
}

TEST_F(TolvaneMaster, AQuitReturnsOnceTheDaemonHasEnded) {
  const std::string host = copyProgram(HOST_PATH, "host");
  const auto hostRun = [&](std::vector<std::string> args) {
    args.insert(args.begin(), host);
    return run(Run{.argv = args});
  };
  const auto hostDaemon = [&](const std::set<pid_t>& old) {
    pidFile_ = dir_ + "/host.pid";
    return waitForDaemon(old);
  };
  ASSERT_TRUE(exitedWith(hostRun({"slow"}).status, 0));
  const pid_t daemon = hostDaemon({});
  ASSERT_GT(daemon, 0);
  // The task takes a second to wind down after the stop callback's SIGTERM.
  const Outcome quit = hostRun({"-s", "quit"});
  EXPECT_TRUE(exitedWith(quit.status, 0)) << quit.status << quit.err;
  EXPECT_EQ(quit.out, sent(daemon, "terminated"));
  EXPECT_FALSE(alive(daemon)) << "the quit returned before its daemon had ended";
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  const Outcome again = hostRun({"slow"});
  EXPECT_TRUE(exitedWith(again.status, 0));
  EXPECT_EQ(again.out, "");
  const pid_t next = hostDaemon({daemon});
  ASSERT_GT(next, 0);
  EXPECT_EQ(hostRun({"-s", "quit"}).out, sent(next, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(next), 0));

  // A task that ignores the stop keeps its daemon: the quit gives up after its bound.
  ASSERT_TRUE(exitedWith(hostRun({"stubborn"}).status, 0));
  const pid_t stuck = hostDaemon({daemon, next});
  ASSERT_GT(stuck, 0);
  const Outcome late = hostRun({"-s", "quit"});
  EXPECT_TRUE(exitedWith(late.status, 1)) << late.status;
  EXPECT_EQ(late.out, sent(stuck, "terminated"));
  EXPECT_EQ(late.err, "daemon " + std::to_string(stuck) + " is still ending after 10 s\n");
  EXPECT_TRUE(alive(stuck));
  kill(stuck, SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(waitExit(stuck)));
  EXPECT_TRUE(waitFor([] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return childrenOf(getpid(), true).empty();
  }));
}

// A program with a file capability gains privileges at each exec, and the kernel then clears
// the task's parent-death signal: the task must still end with its daemon.
TEST_F(TolvaneMaster, ThePrivilegedTaskNeverOutlivesItsDaemon) {
#ifdef KIT_SHARED_LIBS
  GTEST_SKIP() << "a program that gains privileges ignores $ORIGIN, where a shared build's "
                  "copy finds its libraries";
#endif
  if (const std::string why = privilegedDemo(); !why.empty()) SKIP_OR_FAIL(why);
  const Outcome launch = runAsOther({demo_});
  EXPECT_TRUE(exitedWith(launch.status, 0)) << launch.status << launch.err;
  const pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0) << log();
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  ASSERT_EQ(capabilities(task, "CapEff") & kNetBindService, kNetBindService)
      << "the task did not gain the capability";
  EXPECT_EQ(master({"-s", "reload"}).out, sent(daemon, "hangup")) << "root's master finds it";
  const pid_t next = waitForTask(daemon, task);
  ASSERT_GT(next, 0);
  // Killed once it runs StartFn, its binding made: a daemon that dies while its task's
  // constructors still look at it proves nothing to the task, which then ends as a master.
  // The first task has ended by now, so the next line is the new one's.
  ASSERT_TRUE(waitLogged("task", "task running", logged("task", "task running") + 1)) << log();
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  const int status = waitExit(daemon);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const int taskStatus = waitExit(next);
  EXPECT_TRUE(WIFSIGNALED(taskStatus) && WTERMSIG(taskStatus) == SIGKILL) << taskStatus;
  EXPECT_TRUE(childrenOf(getpid(), true).empty());
}

// A task that gained privileges at its exec starts with nothing of the environment it was
// given, whoever started it: here another user, handing it PATH and HOME of its own and an
// empty t_pidfile under a parent that runs the same program with the same effective user (root,
// running it as a task of its own, in a directory of its own). Its binding to that parent is
// still made: it ends with it.
TEST_F(TolvaneMaster, APrivilegedTaskKeepsNothingOfTheEnvironmentItWasGiven) {
#ifdef KIT_SHARED_LIBS
  GTEST_SKIP() << "a program that gains privileges ignores $ORIGIN, where a shared build's "
                  "copy finds its libraries";
#endif
  const std::string host = copyProgram(HOST_PATH, "host");
  if (const std::string why = makePrivileged(host, Privilege::kSetUserIdRoot); !why.empty()) {
    SKIP_OR_FAIL(why);
  }
  const std::string parentDir = dir_ + "/parent";
  fs::create_directory(parentDir);
  std::string program = host;
  std::string role = "_tolvane=t_dtask";
  std::vector<std::string> forged{role, "t_pidfile=", "PATH=/forged", "HOME=/forged"};
  char* argv[] = {program.data(), nullptr};
  char* parentEnv[] = {role.data(), nullptr};
  std::vector<char*> childEnv;
  for (std::string& entry : forged) childEnv.push_back(entry.data());
  childEnv.push_back(nullptr);
  int execed[2];
  ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
  const pid_t parent = fork();
  if (parent == 0) {
    // The child waits for the parent's exec, which closes the pipe's write end.
    const pid_t child = fork();
    if (child == 0) {
      close(execed[1]);
      char byte = 0;
      while (read(execed[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (chdir(dir_.c_str()) != 0 || !becomeOtherUser()) _exit(126);
      execve(argv[0], argv, childEnv.data());
      _exit(127);
    }
    if (child < 0 || chdir(parentDir.c_str()) != 0) _exit(126);
    execve(argv[0], argv, parentEnv);
    _exit(127);
  }
  close(execed[0]);
  close(execed[1]);
  ASSERT_GT(parent, 0);
  pid_t task = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::vector<pid_t> kids = childrenOf(parent, false);
    task = kids.size() == 1 ? kids[0] : 0;
    return task != 0;
  }));
  EXPECT_TRUE(waitLogged("task", "environment empty")) << log();
  EXPECT_EQ(logged("task", "environment not empty"), 0U) << log();
  EXPECT_EQ(
      logged("task", "role master=false daemon=false _tolvane=unset t_args=unset t_pidfile=unset"),
      1U)
      << log();
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  EXPECT_TRUE(WIFSIGNALED(waitExit(parent)));
  const int status = waitExit(task);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(childrenOf(getpid(), true).empty());
}

// After a secure exec the protocol variables are the invoking user's unless the parent is
// proven to run this program: another user who hands the privileged program a role, a task's
// or a daemon's with a pid file of root's, gets a master, which runs no StartFn, touches no pid
// file, and launches nothing. A legitimate chain, master, daemon and task, proves itself at
// each step, with either privilege.
TEST_F(TolvaneMaster, AfterASecureExecOnlyTheProgramsOwnChainIsBelieved) {
#ifdef KIT_SHARED_LIBS
  GTEST_SKIP() << "a program that gains privileges ignores $ORIGIN, where a shared build's "
                  "copy finds its libraries";
#endif
  const std::string host = copyProgram(HOST_PATH, "host");
  pidFile_ = dir_ + "/host.pid";
  const std::string secret = dir_ + "/secret";
  fs::create_directory(secret);
  fs::permissions(secret, fs::perms::owner_all);
  const std::string rootsPidFile = secret + "/other.pid";
  writeAll(rootsPidFile, "4242");
  fs::permissions(rootsPidFile, fs::perms::owner_read | fs::perms::owner_write);
  const std::string refused =
      "start daemon " + host + ": its role came from a parent not proven to run this program\n";
  const struct {
    const char* what;
    std::vector<std::string> argv;
  } forgeries[] = {
      {"a task's role",
       {"/usr/bin/env", "-i", "_tolvane=t_dtask", "t_pidfile=", "PATH=/forged", "HOME=/forged",
        host}},
      {"a daemon's role with root's pid file",
       {"/usr/bin/env", "-i", "_tolvane=t_daemon", "t_args=", "t_pidfile=" + rootsPidFile, host}},
      // A parent of the same user that it can look at, and that runs another program.
      {"a daemon's role under a shell",
       {"/bin/sh", "-c", "/usr/bin/env -i _tolvane=t_daemon t_args= " + host + "; exit $?"}},
  };
  for (const Privilege how : {Privilege::kFileCapability, Privilege::kSetUserIdRoot}) {
    SCOPED_TRACE(nameOf(how));
    if (const std::string why = makePrivileged(host, how); !why.empty()) SKIP_OR_FAIL(why);
    for (const auto& forgery : forgeries) {
      const Outcome o = runAsOther(forgery.argv);
      EXPECT_TRUE(exitedWith(o.status, 1)) << forgery.what << " " << o.status;
      EXPECT_EQ(o.out, "") << forgery.what;
      EXPECT_EQ(o.err, refused) << forgery.what;
      EXPECT_EQ(readAll(rootsPidFile), "4242") << forgery.what;
      EXPECT_FALSE(fs::exists(rootsPidFile + ".lock")) << forgery.what;
      EXPECT_FALSE(fs::exists(pidFile_ + ".lock")) << forgery.what;
      EXPECT_EQ(logged("task", "environment empty"), 0U) << forgery.what << log();
      EXPECT_EQ(logged("daemon", "Starting task new"), 0U) << forgery.what << log();
    }

    // The chain launched by the other user runs as it should, once: one daemon, one task.
    const Outcome launch = runAsOther({host});
    EXPECT_TRUE(exitedWith(launch.status, 0)) << launch.status << launch.err;
    const pid_t daemon = waitForDaemon();
    ASSERT_GT(daemon, 0) << log();
    const pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0) << log();
    EXPECT_TRUE(waitLogged("task", "environment empty")) << log();
    EXPECT_EQ(logged("task",
                     "role master=false daemon=false _tolvane=unset t_args=unset t_pidfile=unset"),
              1U)
        << log();
    EXPECT_EQ(childrenOf(getpid(), false), std::vector<pid_t>{daemon});
    EXPECT_EQ(childrenOf(daemon, false), std::vector<pid_t>{task});
    EXPECT_EQ(run(Run{.argv = {host, "-s", "quit"}}).out, sent(daemon, "terminated"));
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
    EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
    // The next round starts afresh: a pid file the daemon leaves is its user's.
    for (const std::string& left : {pidFile_, pidFile_ + ".lock", log_}) fs::remove(left);
  }
}

// A privileged program's log file is neither followed through a symbolic link nor appended to
// when another user owns it, whatever its invoking user planted in the working directory; with
// nothing planted there, the program makes a file of its own and logs to it.
TEST_F(TolvaneMaster, APrivilegedProgramLogsOnlyToAFileOfItsOwn) {
#ifdef KIT_SHARED_LIBS
  GTEST_SKIP() << "a program that gains privileges ignores $ORIGIN, where a shared build's "
                  "copy finds its libraries";
#endif
  const std::string secret = dir_ + "/secret";
  fs::create_directory(secret);
  fs::permissions(secret, fs::perms::owner_all);
  const std::string rootOnly = secret + "/root-only";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string victim;  // the file that must stay as it was; empty: the log must be written
  } cases[] = {
      {"a symbolic link to a root-only file", [&] { fs::create_symlink(rootOnly, log_); },
       rootOnly},
      {"a file of another user that anyone may write",
       [&] {
         writeAll(log_, "keep");
         ASSERT_EQ(chown(log_.c_str(), 4242, 4242), 0) << strerror(errno);
         fs::permissions(log_, fs::perms(0666));
       },
       log_},
      {"nothing", [] {}, ""},
  };
  for (const Privilege how : {Privilege::kFileCapability, Privilege::kSetUserIdRoot}) {
    SCOPED_TRACE(nameOf(how));
    if (const std::string why = makePrivileged(demo_, how); !why.empty()) SKIP_OR_FAIL(why);
    for (const auto& c : cases) {
      writeAll(rootOnly, "keep");
      fs::permissions(rootOnly, fs::perms::owner_read | fs::perms::owner_write);
      c.plant();
      const Outcome launch = runAsOther({demo_});
      EXPECT_TRUE(exitedWith(launch.status, 0)) << c.what << " " << launch.status << launch.err;
      // The daemon logs "Starting task new" before it starts the task.
      const pid_t daemon = waitForDaemon();
      ASSERT_GT(daemon, 0) << c.what;
      if (c.victim.empty()) {
        EXPECT_TRUE(waitLogged("daemon", "Starting task new")) << c.what << log();
      } else {
        EXPECT_EQ(readAll(c.victim), "keep") << c.what;
      }
      EXPECT_EQ(readAll(rootOnly), "keep") << c.what;
      EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated")) << c.what;
      EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << c.what;
      EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); })) << c.what;
      for (const std::string& left : {pidFile_, pidFile_ + ".lock", log_}) fs::remove(left);
    }
  }
}

// The kernel forgets the task's parent-death signal when the task changes its own user or
// group: a task that binds itself to its daemon again afterwards still ends with it, while one
// that does not outlives it (and is then ended by this test's SIGTERM).
TEST_F(TolvaneMaster, ATaskThatChangesItsUserAndBindsAgainEndsWithItsDaemon) {
  if (geteuid() != 0) SKIP_OR_FAIL("a task that changes its user needs root");
  const std::string host = copyProgram(HOST_PATH, "host");
  pidFile_ = dir_ + "/host.pid";
  const struct {
    const char* mode;
    int endedBy;
  } cases[] = {{"nobody", SIGKILL}, {"nobody-unbound", SIGTERM}};
  std::set<pid_t> old;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(log_);
    ASSERT_TRUE(exitedWith(run(Run{.argv = {host, c.mode}}).status, 0));
    const pid_t daemon = waitForDaemon(old);
    ASSERT_GT(daemon, 0);
    old.insert(daemon);
    const pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0);
    ASSERT_TRUE(waitLogged("task", "became nobody")) << log();
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    EXPECT_TRUE(WIFSIGNALED(waitExit(daemon)));
    // Reaped, the daemon has gone: a parent-death signal was sent before that.
    kill(task, SIGTERM);
    const int status = waitExit(task);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy) << status;
    EXPECT_TRUE(childrenOf(getpid(), true).empty());
  }
}

// Whether a master started the daemon is settled before the daemon's main, while its launch
// still waits: a daemon slower than that wait, which then cannot claim its pid file, must not
// take itself for one in the foreground and run on out of every command's reach.
TEST_F(TolvaneMaster, ADaemonSlowerThanItsLaunchStillEndsWhenItCannotClaim) {
  const std::string host = copyProgram(HOST_PATH, "host");
  const std::string hold = dir_ + "/hold-claim";
  writeAll(hold, "");
  const Outcome launch = run(Run{.argv = {host}});
  EXPECT_TRUE(exitedWith(launch.status, 0)) << launch.status << launch.err;
  const std::vector<pid_t> kids = childrenOf(getpid(), false);
  ASSERT_EQ(kids.size(), 1U) << "the held daemon";
  ASSERT_EQ(mkfifo((dir_ + "/host.pid").c_str(), 0644), 0);
  fs::remove(hold);
  EXPECT_TRUE(exitedWith(waitExit(kids[0]), 1));
  EXPECT_EQ(
      logged("daemon", "Claim pid file failed: open " + dir_ + "/host.pid: not a regular file",
             "error"),
      1U)
      << log();
  EXPECT_EQ(logged("daemon", "Starting task new"), 0U);
  EXPECT_TRUE(childrenOf(getpid(), true).empty());
}

// A daemon started by another program (here this test, as a service manager would) is in the
// foreground: a pid file it cannot claim is logged and it runs on; another live daemon's lock
// still ends it.
TEST_F(TolvaneMaster, AForegroundDaemonRunsOnWithoutAPidFileButYieldsToALiveOne) {
  const Run daemonRole{.argv = {"/usr/bin/env", "-i", "_tolvane=t_daemon", "t_args=", demo_}};
  const std::string other = dir_ + "/other";
  const struct {
    const char* what;
    std::function<int()> plant;
    std::string reason;
  } cases[] = {
      {"a FIFO", [&] { return mkfifo(pidFile_.c_str(), 0644); }, "not a regular file"},
      {"a hard link to another file",
       [&] {
         writeAll(other, "kept\n");
         return link(other.c_str(), pidFile_.c_str());
       },
       "Too many links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_);
    ASSERT_EQ(c.plant(), 0);
    Master m = start(daemonRole);
    ASSERT_GT(m.pid, 0);
    EXPECT_TRUE(waitLogged("daemon", "Claim pid file failed: open " + pidFile_ + ": " + c.reason, 1,
                           "warn"))
        << log();
    const pid_t task = waitForTask(m.pid);
    EXPECT_GT(task, 0) << "the foreground daemon ran on";
    EXPECT_EQ(lockHolder(pidFile_), m.pid) << "and keeps its lock";
    ASSERT_EQ(kill(m.pid, SIGTERM), 0);
    EXPECT_TRUE(exitedWith(waitExit(m.pid), 0));
    EXPECT_TRUE(waitFor([] {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return childrenOf(getpid(), true).empty();
    }));
    ASSERT_EQ(unlink(pidFile_.c_str()), 0);
  }
  EXPECT_EQ(readAll(other), "kept\n");

  // A live daemon's lock (this test's, taken as a daemon would).
  fs::remove(log_);
  quillet::UniqueFd lock(open((pidFile_ + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_TRUE(takeLock(lock.Get()));
  const Outcome judged = run(daemonRole);
  EXPECT_TRUE(exitedWith(judged.status, 1)) << judged.status;
  EXPECT_EQ(logged("daemon", "Daemon judge error"), 1U) << log();
  EXPECT_EQ(logged("daemon", "Starting task new"), 0U) << "the judged daemon started no task";
}

}  // namespace

// A program installed where its user may not write keeps its pid file in the login's runtime
// directory, and every command of that user in that login finds it there; where the program's
// directory may be written, the pid file stays beside it.
TEST_F(TolvaneMaster, APidFileInTheLoginsRuntimeDirectoryWhereTheProgramsMayNotBeWritten) {
  if (geteuid() != 0) SKIP_OR_FAIL("running the demo as another user needs root");
  if (std::string why = shareWithOtherUser(dir_, {demo_}); !why.empty()) SKIP_OR_FAIL(why);
  const std::string xdg = dir_ + "/xdg";
  fs::create_directory(xdg);
  fs::permissions(xdg, fs::perms::owner_all);
  ASSERT_EQ(chown(xdg.c_str(), kOtherUid, kOtherGid), 0) << strerror(errno);
  const std::string pidFile = xdg + "/tolvane-demo/tolvane-demo.pid";
  const auto asOther = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "RUNTIME_DIRECTORY",
                                  "XDG_RUNTIME_DIR=" + xdg, demo_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runAsOther(std::move(argv));
  };
  const Outcome launched = asOther({});
  ASSERT_TRUE(exitedWith(launched.status, 0)) << launched.status << launched.err;
  const std::string text = readAll(pidFile);
  ASSERT_FALSE(text.empty()) << "no " << pidFile;
  const pid_t daemon = static_cast<pid_t>(std::stol(text));
  EXPECT_FALSE(fs::exists(pidFile_));
  struct stat status {};
  ASSERT_EQ(stat((xdg + "/tolvane-demo").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOtherUid);
  EXPECT_EQ(status.st_mode & 07777, 0700U);
  const Outcome running = asOther({"-s", "status"});
  EXPECT_TRUE(exitedWith(running.status, 0)) << running.status << running.err;
  EXPECT_TRUE(running.out.starts_with("daemon is running with pid: " + std::to_string(daemon)))
      << running.out;
  EXPECT_EQ(asOther({"-s", "quit"}).out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  EXPECT_TRUE(childrenOf(getpid(), true).empty());

  // Where the program's directory may be written (root's here), the login's runtime directory
  // is not used.
  fs::remove_all(xdg + "/tolvane-demo");
  const Outcome beside = run(
      Run{.argv = {"/usr/bin/env", "-u", "RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR=" + xdg, demo_}});
  ASSERT_TRUE(exitedWith(beside.status, 0)) << beside.status << beside.err;
  const std::string besideText = readAll(pidFile_);
  ASSERT_FALSE(besideText.empty());
  EXPECT_FALSE(fs::exists(xdg + "/tolvane-demo"));
  const pid_t second = static_cast<pid_t>(std::stol(besideText));
  EXPECT_EQ(master({"-s", "quit"}).out, sent(second, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(second), 0));
}
