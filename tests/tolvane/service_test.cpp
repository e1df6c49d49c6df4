// End to end: the demo service launched, reloaded, quit and watched as a user would.
#include "tolvane_fixture.h"

namespace {

using namespace tolvane_test;

// "[YYYY-MM-DD hh:mm:ss] task : debug - task running"
bool isBeat(const std::string& line) {
  // Each '#' stands for one digit and every other byte must match exactly.
  const std::string shape = "[####-##-## ##:##:##] task : debug - task running";
  // Equal lengths let one index walk both strings, and they also reject a line with anything
  // before the timestamp or after "running".
  if (line.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '#' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST_F(TolvaneService, LaunchWritesThePidFileAndTheTaskBeatsEverySecond) {
  // A launch prints nothing. The call also shows that the daemon lets go of its launcher's output,
  // because finish() reads both pipes up to end of file, which comes only when every process
  // holding a write end has closed it.
  Outcome launch = master({});
  EXPECT_TRUE(exitedWith(launch.status, 0));
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(launch.err, "");
  pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  // The comparison is byte for byte: digits alone, with no newline.
  EXPECT_EQ(readAll(pidFile_), std::to_string(daemon));
  EXPECT_EQ(logged("daemon", "Starting task new"), 1U);

  ASSERT_TRUE(waitLogged("task", "task running", 2)) << log();
  // logged() matches from the "]" onward, so the count above says nothing about the timestamps.
  // This pass checks each beat as a whole line.
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("task running") != std::string::npos) {
      EXPECT_TRUE(isBeat(line)) << line;
    }
  }

  Outcome again = master({});
  EXPECT_TRUE(exitedWith(again.status, 0));
  EXPECT_EQ(again.out, "daemon is running with pid: " + std::to_string(daemon) + "\n");
  // Zombies are counted too, so the second master must have been reaped and have left no daemon of
  // its own, not even an ended one.
  EXPECT_EQ(childrenOf(getpid(), true), std::vector<pid_t>{daemon});
}

TEST_F(TolvaneService, ReloadReplacesTheTaskEachTime) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  pid_t task = waitForTask(daemon);
  for (size_t round = 1; round <= 2; ++round) {
    EXPECT_EQ(master({"-s", "reload"}).out, sent(daemon, "hangup"));
    // Without the old id, the wait could return at once with the task that the hangup is about to
    // replace.
    pid_t next = waitForTask(daemon, task);
    ASSERT_GT(next, 0) << "round " << round;
    // A state of 0 means that /proc has no entry any more. An ended task that the daemon had not
    // yet waited for would still show 'Z'.
    EXPECT_TRUE(waitFor([&] { return stateOf(task) == 0; })) << "the old task is reaped";
    task = next;
    // The launch logged the first start, so round 1 expects two. This line is polled, while the
    // counts below are read once after it.
    ASSERT_TRUE(waitLogged("daemon", "Starting task new", round + 1)) << log();
    EXPECT_EQ(logged("daemon", "Stop it"), round);
    EXPECT_EQ(logged("task", "called stop"), round);
    EXPECT_EQ(logged("task", "To kill"), round);
  }
  // logged() wants the newline right after the message, so the trailing space is part of the text.
  // Without it this count would be 0 whatever the daemon wrote.
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U);
  EXPECT_TRUE(alive(daemon));
}

// The pid file is named after the program file, whatever name starts the program: launched
// through a symlink elsewhere, the service keeps it beside the file, and a control command
// started by a relative name, a name through "..", the symlink or the full path finds the
// same daemon. The last command's standard output is a regular file, not a pipe.
TEST_F(TolvaneService, EveryNameOfTheProgramFileFindsTheSameDaemon) {
  const std::string links = dir_ + "/links";
  fs::create_directory(links);
  fs::create_symlink(demo_, links + "/service");
  ASSERT_TRUE(exitedWith(run(Run{.argv = {links + "/service"}}).status, 0));
  const pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_FALSE(fs::exists(links + "/service.pid"));
  for (const std::string& name :
       {std::string("./demo"), std::string("links/../demo"), links + "/service", demo_}) {
    // The child changes to the service directory before the program is run, so the relative names
    // are resolved from there.
    const Outcome o = run(Run{.argv = {name, "-s", "reload"}});
    EXPECT_TRUE(exitedWith(o.status, 0)) << name;
    EXPECT_EQ(o.out, sent(daemon, "hangup")) << name;
  }
  const std::string file = dir_ + "/out.txt";
  // inChild runs after the pipes are in place, so this dup2 replaces the standard output pipe. The
  // copy at descriptor 1 does not inherit O_CLOEXEC and stays open across the exec.
  const Outcome toFile = run(Run{.args = {"-s", "reload"}, .inChild = [&] {
                                   const int fd =
                                       open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                                   return fd >= 0 && dup2(fd, 1) == 1;
                                 }});
  EXPECT_TRUE(exitedWith(toFile.status, 0));
  EXPECT_EQ(readAll(file), sent(daemon, "hangup"));
  EXPECT_TRUE(alive(daemon));
}

TEST_F(TolvaneService, QuitEndsTaskAndDaemonAndLeavesThePidFile) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  Outcome quit = master({"-s", "quit"});
  EXPECT_TRUE(exitedWith(quit.status, 0));
  EXPECT_EQ(quit.out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  // The file still holds the ended daemon's id, so a later start has to cope with a stale one.
  EXPECT_EQ(readAll(pidFile_), std::to_string(daemon));
  EXPECT_EQ(logged("daemon", "Stop it"), 1U);
  EXPECT_EQ(logged("task", "To kill"), 1U);
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U);
  // A task that outlived its daemon would be handed to this process, the subreaper, and appear in
  // this list.
  EXPECT_TRUE(childrenOf(getpid(), true).empty()) << "the task was ended and reaped";
}

TEST_F(TolvaneService, MasterCommandsWithoutADaemon) {
  const std::string usage = usageOf(demo_);
  // Signal names are matched with their case: "status" without a daemon exits with 3, while
  // "STATUS" is merely unsupported and exits with 0.
  const MasterCase cases[] = {
      {{"-s", "reload"}, 0, "Daemon process not found\n", ""},
      {{"--s=quit"}, 0, "Daemon process not found\n", ""},
      {{"-s", "status"}, 3, "Daemon process not found\n", ""},
      {{"-s", "STATUS"}, 0, "Not supported signal\n", ""},
      {{"-s", "RELOAD"}, 0, "Not supported signal\n", ""},
      {{"-h"}, 0, "", usage},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"-s"}, 2, "", "flag needs an argument: -s\n" + usage},
      {{"---s"}, 2, "", "bad flag syntax: ---s\n" + usage},
  };
  for (const auto& c : cases) {
    // expectOutcome() labels its failures with args[0], so every row needs at least one argument.
    Outcome o = master(c.args);
    expectOutcome(o, c);
  }
  EXPECT_TRUE(childrenOf(getpid(), true).empty()) << "nothing was started";
  EXPECT_FALSE(fs::exists(pidFile_));
}

TEST_F(TolvaneService, ArgumentsReachTheTaskWhichGetsNothingElse) {
  // tArgs is the value the daemon carries in t_args, and taskArgs is what the task finds after its
  // program name. For "a;b", "c d" and an empty argument the value is a\;b;c d; where the last
  // semicolon introduces the empty one.
  const struct {
    std::vector<std::string> args;
    std::string tArgs;
    std::vector<std::string> taskArgs;
  } cases[] = {
      {{"alpha", "beta"}, "alpha;beta", {"alpha", "beta"}},
      {{"alpha", "", "beta"}, "alpha;;beta", {"alpha", "", "beta"}},
      {{"alpha;;beta"}, "alpha\\;\\;beta", {"alpha;;beta"}},
      {{"a;b", "c d", ""}, "a\\;b;c d;", {"a;b", "c d", ""}},
      {{""}, "\\", {""}},
      {{"-s="}, "-s=", {"-s="}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    const std::string row = c.tArgs.empty() ? "(none)" : c.tArgs;
    ASSERT_TRUE(exitedWith(master(c.args).status, 0)) << row;
    // The pid file still names the previous row's daemon until the new one writes it. That id is
    // not taken for the new daemon, because the previous row reaped it and alive() is false for
    // it.
    pid_t daemon = waitForDaemon();
    ASSERT_GT(daemon, 0) << row;
    pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0) << row;

    // Until its exec a task is the daemon's vfork child and shows the daemon's command line
    // and environment; its own environment says that the exec is made.
    const auto execed = [](pid_t pid) {
      // The length is given because the text holds a NUL: 16 characters and the NUL make 17.
      // Equality, not a search, shows that t_args is gone as well.
      return waitFor([pid] {
        return readAll("/proc/" + std::to_string(pid) + "/environ") ==
               std::string("_tolvane=t_dtask\0", 17);
      });
    };
    // /proc ends each argument with a NUL, so an empty argument shows as two NULs in a row.
    std::string cmdline = demo_ + '\0';
    for (const std::string& a : c.taskArgs) cmdline += a + '\0';
    EXPECT_TRUE(execed(task)) << row << ": the task's environment";
    EXPECT_EQ(readAll("/proc/" + std::to_string(task) + "/cmdline"), cmdline) << row;
    // "_tolvane=t_daemon" with its NUL is 18 bytes and "t_args=" adds 7, hence 25. These two
    // entries are the whole environment, so nothing of the launcher's comes through.
    EXPECT_EQ(readAll("/proc/" + std::to_string(daemon) + "/environ"),
              std::string("_tolvane=t_daemon\0t_args=", 25) + c.tArgs + '\0')
        << row;
    // Polled: a sanitizer runtime in the task may hold a file of its own for a moment.
    std::map<std::string, std::string> fds;
    // The map is cleared on each try, or a descriptor closed since would stay in it. It lives
    // outside the lambda so that a failure can print what was seen last.
    EXPECT_TRUE(waitFor([&] {
      fds.clear();
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(task) + "/fd", ec)) {
        fds[fd.path().filename().string()] = fs::read_symlink(fd.path(), ec).string();
      }
      return fds == std::map<std::string, std::string>{
                        {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    })) << row
        << ": " << ::testing::PrintToString(fds);

    // The daemon keeps the task's arguments for every later task.
    EXPECT_EQ(master({"-s", "reload"}).out, sent(daemon, "hangup")) << row;
    const pid_t next = waitForTask(daemon, task);
    ASSERT_GT(next, 0) << row;
    EXPECT_TRUE(execed(next)) << row << ": the next task's environment";
    EXPECT_EQ(readAll("/proc/" + std::to_string(next) + "/cmdline"), cmdline) << row;

    // The daemon must be gone before the next row, whose launch would otherwise find it running
    // and start nothing.
    EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated")) << row;
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << row;
  }
}

TEST_F(TolvaneService, ATaskKilledFromOutsideEndsTheDaemon) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  ASSERT_EQ(kill(task, SIGKILL), 0);
  // The daemon passes on its task's end in the shell's way: 128 + 9 gives 137.
  EXPECT_TRUE(exitedWith(waitExit(daemon), 128 + SIGKILL));
  EXPECT_EQ(logged("daemon", "Due to for loop "), 1U) << log();
  EXPECT_EQ(logged("daemon", "Starting task new"), 1U);
  EXPECT_EQ(logged("daemon", "Stop it"), 0U);
}

TEST_F(TolvaneService, MastersStartedAtOnceLeaveExactlyOneDaemon) {
  constexpr int kMasters = 8;
  std::vector<Master> masters;
  // All are started before any is waited for, so that they overlap.
  for (int i = 0; i < kMasters; ++i) masters.push_back(startMaster({}));
  // One master launches; every other either finds that daemon or, having lost the race
  // for the pid file with a daemon of its own, answers the same way once its daemon has ended
  // (with status 1, after saying why).
  int launched = 0;
  std::vector<Outcome> outcomes;
  for (Master& m : masters) {
    Outcome o = finish(m);
    EXPECT_TRUE(exitedWith(o.status, 0));
    EXPECT_EQ(o.err, "");
    // Only a master that launched prints nothing.
    if (o.out.empty()) ++launched;
    // The outcomes are kept because the daemon's id, which the other answers must name, is looked
    // up only after all the masters have finished.
    outcomes.push_back(o);
  }
  ASSERT_EQ(launched, 1);
  pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  for (const Outcome& o : outcomes) {
    if (!o.out.empty()) {
      EXPECT_EQ(o.out, "daemon is running with pid: " + std::to_string(daemon) + "\n");
    }
  }
  // Zombies count here, so the daemons that lost the race must have been reaped too.
  EXPECT_EQ(childrenOf(getpid(), true), std::vector<pid_t>{daemon});
  EXPECT_EQ(logged("daemon", "Starting task new"), 1U) << log();
  EXPECT_GT(waitForTask(daemon), 0);
  EXPECT_EQ(readAll(pidFile_), std::to_string(daemon));
}

TEST_F(TolvaneService, ABurstOfHangupsLeavesOneTaskAndQuitLeavesNothing) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  pid_t first = waitForTask(daemon);
  ASSERT_GT(first, 0);
  // Each hangup is sent as soon as the daemon has taken the one before, so that many land
  // while the loop is starting the next task.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    // A standard signal is not queued: a second SIGHUP sent while one is pending merges with it,
    // and the log would then show fewer than 100 stops.
    ASSERT_TRUE(waitFor([&] { return !hangupPending(daemon); }));
  }
  EXPECT_TRUE(waitLogged("daemon", "Stop it", 100));
  EXPECT_GT(waitForTask(daemon, first), 0);
  EXPECT_TRUE(alive(daemon));
  // The wait above accepts 100 or more. This count rules out extra stops.
  EXPECT_EQ(logged("daemon", "Stop it"), 100U);

  EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U) << log();
  EXPECT_TRUE(childrenOf(getpid(), true).empty()) << "no task outlived the daemon";
}

TEST_F(TolvaneService, APidFileNamingAnUnrelatedProcessIsNoDaemon) {
  pid_t stranger = 0;
  char sleepPath[] = "/bin/sleep";
  char duration[] = "600";
  char* argv[] = {sleepPath, duration, nullptr};
  char* envp[] = {nullptr};
  ASSERT_EQ(posix_spawn(&stranger, sleepPath, nullptr, nullptr, argv, envp), 0);
  // The id belongs to a live process, so its mere existence must not be enough to make it the
  // daemon.
  writeAll(pidFile_, std::to_string(stranger));

  EXPECT_EQ(master({"-s", "quit"}).out, "Daemon process not found\n");
  EXPECT_EQ(master({"-s", "reload"}).out, "Daemon process not found\n");
  const Outcome asked = master({"-s", "status"});
  EXPECT_TRUE(exitedWith(asked.status, 3)) << asked.status;
  EXPECT_EQ(asked.out, "Daemon process not found\n");
  Outcome launch = master({});
  EXPECT_EQ(launch.out, "");
  pid_t daemon = waitForDaemon({stranger});
  EXPECT_GT(daemon, 0);
  EXPECT_TRUE(alive(stranger));
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0) << "the stranger was not signalled";

  ASSERT_EQ(kill(stranger, SIGKILL), 0);
  EXPECT_EQ(waitpid(stranger, &status, 0), stranger);
}

TEST_F(TolvaneService, AZombieDaemonNeverBlocksARestart) {
  const pid_t first = launch();
  ASSERT_GT(first, 0);
  // The daemon is not waited for here, so it stays a zombie child of this process: its id remains
  // taken and the pid file still names it.
  EXPECT_EQ(master({"-s", "quit"}).out, sent(first, "terminated"));
  ASSERT_TRUE(waitFor([&] { return stateOf(first) == 'Z'; }));

  Outcome relaunch = master({});
  EXPECT_EQ(relaunch.out, "");
  pid_t second = waitForDaemon({first});
  ASSERT_GT(second, 0);
  EXPECT_GT(waitForTask(second), 0);
  EXPECT_EQ(master({"-s", "reload"}).out, sent(second, "hangup"));
  // Both daemons write to the same log: one start from each launch and one from the reload make
  // three.
  EXPECT_TRUE(waitLogged("daemon", "Starting task new", 3));
  EXPECT_EQ(stateOf(first), 'Z');

  EXPECT_EQ(master({"-s", "quit"}).out, sent(second, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(second), 0));
  // The zombie kept its exit status until this wait.
  EXPECT_TRUE(exitedWith(waitExit(first), 0));
}

}  // namespace
