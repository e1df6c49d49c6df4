// End to end under hostile conditions: a pid file that lies, is not a file or is a hard link,
// another pid namespace, another user and a pid file it made or may write, a sandbox without
// pidfds or inotify, no /proc, a daemon that is killed, a quit sent at an awkward moment,
// output to a closed pipe, and a task that runs its own program and stops its own service.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <grp.h>

#include "tolvane_fixture.h"

namespace {

using namespace tolvane_test;

// Rewrites the file in place, as a careless or hostile writer would.
void rewriteInPlace(const std::string& path, const std::string& text) {
  quillet::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

pid_t startSleeper() {
  pid_t pid = 0;
  char path[] = "/bin/sleep";
  char duration[] = "600";
  char* argv[] = {path, duration, nullptr};
  char* envp[] = {nullptr};
  return posix_spawn(&pid, path, nullptr, nullptr, argv, envp) == 0 ? pid : -1;
}

void endAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A setting under /proc/sys for the life of the object, the old value put back after; root's.
class SysctlSetting {
 public:
  SysctlSetting(std::string path, const std::string& value)
      : path_(std::move(path)), old_(readAll(path_)) {
    set_ = !old_.empty() && writeText(value) && readAll(path_) == value + "\n";
  }
  ~SysctlSetting() {
    if (set_) writeText(old_);
  }
  SysctlSetting(const SysctlSetting&) = delete;
  SysctlSetting& operator=(const SysctlSetting&) = delete;

  bool set() const { return set_; }

 private:
  bool writeText(const std::string& text) const {
    const quillet::UniqueFd fd(open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  std::string path_;
  std::string old_;
  bool set_ = false;
};

// True when what, run in a child as the other user, returns true.
bool asOtherUser(const std::function<bool()>& what) {
  const pid_t child = fork();
  if (child == 0) _exit(becomeOtherUser() && what() ? 0 : 1);
  int status = -1;
  return child > 0 && waitpid(child, &status, 0) == child && exitedWith(status, 0);
}

class TolvaneHostile : public TolvaneService {
 protected:
  // The live daemon among this process's children (it has a task), whatever the pid file says.
  pid_t waitForAnyDaemon() {
    pid_t daemon = 0;
    waitFor([&] {
      for (pid_t kid : childrenOf(getpid(), false)) {
        if (!childrenOf(kid, false).empty()) daemon = kid;
      }
      return daemon != 0;
    });
    return daemon;
  }

  // Ends the service by a direct SIGTERM to its daemon and expects a clean end.
  void quitDirectly(pid_t daemon) {
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
    EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
  }
};

TEST_F(TolvaneHostile, ControlReachesOnlyTheProcessHoldingThePidFilesLock) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  const pid_t stranger = startSleeper();
  ASSERT_GT(stranger, 0);

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"an unrelated process", std::to_string(stranger)},
      {"the daemon's own task", std::to_string(task)},
      {"nobody", "0"},
  };
  for (const auto& c : cases) {
    rewriteInPlace(pidFile_, c.text);
    const Outcome quit = master({"-s", "quit"});
    EXPECT_TRUE(exitedWith(quit.status, 0)) << c.what;
    EXPECT_EQ(quit.out, "Daemon process not found\n") << c.what;
  }
  // The pid file naming the master that reads it: that master is never the daemon.
  const Outcome self =
      run(Run{.argv = {"/bin/sh", "-c", "printf %s $$ > demo.pid && exec ./demo -s quit"}});
  EXPECT_TRUE(exitedWith(self.status, 0)) << self.status;
  EXPECT_EQ(self.out, "Daemon process not found\n");

  int status = 0;
  EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0) << "the stranger was signalled";
  EXPECT_EQ(childrenOf(daemon, false), std::vector<pid_t>{task}) << "the task was signalled";
  EXPECT_EQ(logged("daemon", "Stop it"), 0U) << log();

  rewriteInPlace(pidFile_, std::to_string(daemon));
  EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  endAndReap(stranger);
}

// A control command takes only the files a claim would: a lock file or pid file with a second
// link (one planted where hard links are not protected makes another process's lock seem the
// service's), a pid file whose owner is not the lock file's, or, for root, a lock holder that
// runs as another user than the files' owner, names no daemon, and nothing is signalled.
TEST_F(TolvaneHostile, AControlCommandTakesOnlyFilesTheClaimWouldTake) {
  const std::string lockFile = pidFile_ + ".lock";
  const std::string other = dir_ + "/other.lock";
  const struct {
    const char* what;
    bool needsRoot;
    std::function<bool()> plant;  // lays the files out around the holder's lock on `other`
  } cases[] = {
      {"a lock file with a second link", false,
       [&] { return link(other.c_str(), lockFile.c_str()) == 0; }},
      {"a pid file with a second link", false,
       [&] {
         return rename(other.c_str(), lockFile.c_str()) == 0 &&
                link(pidFile_.c_str(), (dir_ + "/second-name").c_str()) == 0;
       }},
      {"a pid file of another user than the lock file's", true,
       [&] {
         return rename(other.c_str(), lockFile.c_str()) == 0 &&
                chown(pidFile_.c_str(), kOtherUid, kOtherGid) == 0;
       }},
      {"files of a user the holder does not run as", true,
       [&] {
         return rename(other.c_str(), lockFile.c_str()) == 0 &&
                chown(pidFile_.c_str(), kOtherUid, kOtherGid) == 0 &&
                chown(lockFile.c_str(), kOtherUid, kOtherGid) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "skipped " << c.what << ": giving a file to another user needs root\n";
      continue;
    }
    writeAll(other, "");
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    // Another service's daemon: a process holding the write lock on a file of its own.
    const Holder locked = forkHolder([&] {
      const int fd = open(other.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
    });
    const pid_t holder = locked.pid;
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(locked.held);
    writeAll(pidFile_, std::to_string(holder));
    ASSERT_TRUE(c.plant());
    for (const char* command : {"reload", "quit"}) {
      const Outcome o = master({"-s", command});
      EXPECT_TRUE(exitedWith(o.status, 0)) << command << " " << o.status;
      EXPECT_EQ(o.out, "Daemon process not found\n") << command;
      EXPECT_EQ(o.err, "") << command;
    }
    EXPECT_TRUE(alive(holder));
    endAndReap(holder);
    std::error_code ignored;
    for (const std::string& path : {pidFile_, lockFile, other, dir_ + "/second-name"}) {
      fs::remove(path, ignored);
    }
  }
}

TEST_F(TolvaneHostile, AQuitFromAnotherPidNamespaceReachesNothingThere) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  // In a pid namespace of its own that shares the directory, a sleeper is given the daemon's
  // id; a master there reads that id from the pid file.
  const std::string id = std::to_string(daemon);
  const std::string script = "echo " + std::to_string(daemon - 1) +
                             " > /proc/sys/kernel/ns_last_pid || exit 3\n"
                             "sleep 600 & s=$!\n"
                             "[ \"$s\" = " +
                             id +
                             " ] || { kill $s; exit 4; }\n"
                             "./demo -s quit\n"
                             "kill -0 $s && echo the sleeper lives\n"
                             "kill $s\n";
  const Outcome o = run(Run{
      .argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script}});
  if (o.err.find("unshare failed") != std::string::npos || exitedWith(o.status, 3)) {
    GTEST_SKIP() << "no pid namespace of our own here: " << o.err;
  }
  EXPECT_TRUE(exitedWith(o.status, 0)) << o.status << " " << o.err;
  EXPECT_EQ(o.out, "Daemon process not found\nthe sleeper lives\n");
  EXPECT_TRUE(alive(daemon));
  EXPECT_EQ(childrenOf(daemon, false), std::vector<pid_t>{task});
  EXPECT_EQ(logged("daemon", "Stop it"), 0U);
}

TEST_F(TolvaneHostile, APidFileThatIsNoRegularFileIsNeitherFollowedNorWaitedFor) {
  const std::string victim = dir_ + "/victim";
  const std::string nowhere = dir_ + "/nowhere";
  const std::string notRegular = "open " + pidFile_ + ": not a regular file\n";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::function<bool()> untouched;
    std::string launchErr;  // empty: the daemon takes it as its pid file
  } cases[] = {
      {"a symlink to another's file", [&] { symlink(victim.c_str(), pidFile_.c_str()); },
       [&] { return readAll(victim) == "someone else's\n" && fs::is_symlink(pidFile_); },
       notRegular},
      {"a dangling symlink", [&] { symlink(nowhere.c_str(), pidFile_.c_str()); },
       [&] { return !fs::exists(nowhere) && fs::is_symlink(pidFile_); }, notRegular},
      {"a FIFO", [&] { mkfifo(pidFile_.c_str(), 0644); }, [&] { return fs::is_fifo(pidFile_); },
       notRegular},
      {"a symlink to /dev/zero", [&] { symlink("/dev/zero", pidFile_.c_str()); },
       [&] { return fs::is_symlink(pidFile_); }, notRegular},
      {"a huge file", [&] { writeAll(pidFile_, "1" + std::string(4 << 20, '0')); },
       [] { return true; }, ""},
      // Where the kernel does not protect hard links, anyone who can write the directory can
      // plant a link to another file of the service's user.
      {"a hard link to another's file", [&] { link(victim.c_str(), pidFile_.c_str()); },
       [&] { return readAll(victim) == "someone else's\n" && fs::hard_link_count(victim) == 2; },
       "open " + pidFile_ + ": Too many links\n"},
      {"a lock file that is a hard link to another's file",
       [&] {
         fs::permissions(victim, fs::perms(0644));
         link(victim.c_str(), (pidFile_ + ".lock").c_str());
       },
       [&] {
         return readAll(victim) == "someone else's\n" &&
                fs::status(victim).permissions() == fs::perms(0644);
       },
       "open " + pidFile_ + ".lock: Too many links\n"},
  };
  for (const auto& c : cases) {
    writeAll(victim, "someone else's\n");
    c.plant();
    const Outcome reload = master({"-s", "reload"});
    EXPECT_TRUE(exitedWith(reload.status, 0)) << c.what;
    EXPECT_EQ(reload.out, "Daemon process not found\n") << c.what;

    // A pid file that cannot be taken fails the launch before anything starts.
    const Outcome launch = master({});
    EXPECT_TRUE(exitedWith(launch.status, c.launchErr.empty() ? 0 : 1)) << c.what;
    EXPECT_EQ(launch.out, "") << c.what;
    EXPECT_EQ(launch.err, c.launchErr) << c.what;
    EXPECT_TRUE(c.untouched()) << c.what;
    if (c.launchErr.empty()) {
      const pid_t daemon = waitForDaemon();
      ASSERT_GT(daemon, 0) << c.what;
      EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated")) << c.what;
      EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << c.what;
    }
    EXPECT_TRUE(childrenOf(getpid(), true).empty()) << c.what;
    std::error_code ignored;
    fs::remove(pidFile_, ignored);
    fs::remove(pidFile_ + ".lock", ignored);
  }
}

TEST_F(TolvaneHostile, AnotherUsersLaunchNeitherStartsNorDisturbsTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a master as another user needs root";
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  ASSERT_GT(waitForTask(daemon), 0);
  // Another user may run the program and read the pid file, but not write it, nor open the
  // daemon's private lock file: its launch says so and starts nothing.
  if (const std::string why = shareWithOtherUser(dir_, {demo_}); !why.empty()) GTEST_SKIP() << why;
  fs::permissions(log_, fs::perms(0666));
  const Outcome other = run(Run{.inChild = becomeOtherUser});
  EXPECT_TRUE(exitedWith(other.status, 1)) << other.status;
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "open " + pidFile_ + ".lock: Permission denied\n");
  EXPECT_EQ(childrenOf(getpid(), true), std::vector<pid_t>{daemon});
  EXPECT_EQ(childrenOf(daemon, false).size(), 1U) << "one task";
  EXPECT_EQ(readAll(pidFile_), std::to_string(daemon));
  EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated"));
}

// In a shared sticky directory where the kernel does not protect regular files
// (fs.protected_regular=0), a pid file made there beforehand by another user, or one that
// others may write, is never written into and kept: a daemon that may replace it puts a file of
// its own in its place, which the other user cannot write and root's commands find; one that
// may not (another user's file in a sticky directory) refuses it. A launch then says so on one
// line and starts nothing; a daemon in the foreground logs it and runs on; the file is left as
// it was either way. A file of the daemon's own in a directory that it may not write, where it
// can be neither replaced nor refused, is narrowed to 0644 in place.
TEST_F(TolvaneHostile, APidFileThatAnotherUserOwnsOrMayWriteIsReplacedOrRefused) {
  if (geteuid() != 0) SKIP_OR_FAIL("making files as another user needs root");
  const SysctlSetting unprotected("/proc/sys/fs/protected_regular", "0");
  if (!unprotected.set()) SKIP_OR_FAIL("fs.protected_regular cannot be set to 0 here");
  const std::string host = dir_ + "/host";
  fs::copy_file(HOST_PATH, host);
  if (const std::string why = shareWithOtherUser(dir_, {host}); !why.empty()) SKIP_OR_FAIL(why);
  // dir_ is root's and closed to the other user's writes; shared is everyone's, and sticky.
  const std::string shared = dir_ + "/shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const std::string sharedPidFile = shared + "/host.pid";
  const std::string refused =
      "replace " + sharedPidFile + ": Operation not permitted (owned by another user)";
  enum class Then { kReplaced, kNarrowed, kRefused };
  const struct {
    const char* what;
    std::string pidFile;
    bool plantedByOther;  // else by root
    bool startedByOther;  // else by root
    bool foreground;      // the daemon started directly, else by a master
    Then then;
    std::string failure{};  // the refusal's
  } cases[] = {
      {"another user's file, root's launch", sharedPidFile, true, false, false, Then::kReplaced},
      {"root's own file that others may write, root's launch", sharedPidFile, false, false, false,
       Then::kReplaced},
      {"root's file, another user's launch", sharedPidFile, false, true, false, Then::kRefused,
       refused},
      {"root's file, another user's daemon in the foreground", sharedPidFile, false, true, true,
       Then::kRefused, refused},
      {"the user's own file that others may write, where it may not make files", host + ".pid",
       true, true, false, Then::kNarrowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& pidFile = c.pidFile;
    const auto plant = [&] {
      const quillet::UniqueFd fd(open(pidFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC));
      return fd && fchmod(fd.Get(), 0666) == 0 && write(fd.Get(), "1", 1) == 1;
    };
    if (c.then != Then::kNarrowed) {
      ASSERT_TRUE(c.plantedByOther ? asOtherUser(plant) : plant());
    } else {
      // Made for the other user where it may not make files, with the lock file it needs.
      writeAll(pidFile + ".lock", "");
      ASSERT_TRUE(plant());
      ASSERT_EQ(chown(pidFile.c_str(), kOtherUid, kOtherGid), 0);
      ASSERT_EQ(chown((pidFile + ".lock").c_str(), kOtherUid, kOtherGid), 0);
    }
    struct stat planted {};
    ASSERT_EQ(stat(pidFile.c_str(), &planted), 0);
    std::vector<std::string> argv{"/usr/bin/env", "HOST_PID_FILE=" + pidFile, host};
    if (c.foreground) {
      // Started by a shell of the same user, which its daemon can see is another program.
      argv = {"/bin/sh", "-c",
              "/usr/bin/env _tolvane=t_daemon t_args= HOST_PID_FILE=" + pidFile + " " + host +
                  "; exit $?"};
    }
    Run how{.argv = argv};
    // The other user works in the shared directory, where it may write its log.
    if (c.startedByOther) {
      how.inChild = [&] { return chdir(shared.c_str()) == 0 && becomeOtherUser(); };
    }
    struct stat now {};
    if (c.then != Then::kRefused) {
      const Outcome o = run(how);
      EXPECT_TRUE(exitedWith(o.status, 0)) << o.status;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "");
      pidFile_ = pidFile;
      const pid_t daemon = waitForDaemon();
      ASSERT_GT(daemon, 0) << readAll(shared + "/flog.log") << log();
      ASSERT_EQ(stat(pidFile.c_str(), &now), 0);
      if (c.then == Then::kReplaced) {
        EXPECT_NE(now.st_ino, planted.st_ino) << "written into";
      } else {
        EXPECT_EQ(now.st_ino, planted.st_ino);
      }
      EXPECT_EQ(now.st_uid, c.startedByOther ? kOtherUid : 0U);
      EXPECT_EQ(now.st_mode & 07777, 0644U);
      if (!c.startedByOther) {
        EXPECT_TRUE(
            asOtherUser([&] { return open(pidFile.c_str(), O_WRONLY) < 0 && errno == EACCES; }));
      }
      const Outcome quit =
          run(Run{.argv = {"/usr/bin/env", "HOST_PID_FILE=" + pidFile, host, "-s", "quit"}});
      EXPECT_TRUE(exitedWith(quit.status, 0)) << quit.status << quit.err;
      EXPECT_EQ(quit.out, sent(daemon, "terminated"));
      EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
    } else if (!c.foreground) {
      const Outcome o = run(how);
      EXPECT_TRUE(exitedWith(o.status, 1)) << o.status;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.failure + "\n");
      EXPECT_FALSE(fs::exists(pidFile + ".lock")) << "the launch left its lock file";
    } else {
      Master started = start(how);
      ASSERT_GT(started.pid, 0);
      const std::string line = "] daemon : warn - Claim pid file failed: " + c.failure + "\n";
      EXPECT_TRUE(waitFor([&] { return count(readAll(shared + "/flog.log"), line) == 1; }))
          << readAll(shared + "/flog.log");
      pid_t daemon = 0;  // the shell's one child, once it runs a task
      waitFor([&] {
        const std::vector<pid_t> kids = childrenOf(started.pid, false);
        daemon = kids.size() == 1 ? kids[0] : 0;
        return daemon > 0 && !childrenOf(daemon, false).empty();
      });
      ASSERT_GT(daemon, 0);
      EXPECT_EQ(kill(daemon, SIGTERM), 0);
      EXPECT_TRUE(exitedWith(finish(started).status, 0));
    }
    if (c.then == Then::kRefused) {
      ASSERT_EQ(stat(pidFile.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, planted.st_ino);
      EXPECT_EQ(now.st_uid, planted.st_uid);
      EXPECT_EQ(now.st_mode, planted.st_mode);
      EXPECT_EQ(readAll(pidFile), "1");
    }
    EXPECT_TRUE(waitFor([] { return childrenOf(getpid(), true).empty(); }));
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(shared)) fs::remove(entry.path(), ignored);
    fs::remove(pidFile, ignored);
    fs::remove(pidFile + ".lock", ignored);
  }
}

TEST_F(TolvaneHostile, TheTaskNeverOutlivesItsDaemon) {
  for (int sig : {SIGKILL, SIGINT, SIGQUIT, SIGUSR1, SIGPIPE}) {
    const pid_t daemon = launch();
    ASSERT_GT(daemon, 0) << strsignal(sig);
    const pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0) << strsignal(sig);
    ASSERT_EQ(kill(daemon, sig), 0);
    const int status = waitExit(daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << status;
    // Orphaned, the task became this process's child; it was killed with its daemon. A task
    // found before it had bound itself to its daemon sees the daemon gone at its binding and
    // exits 127 without running anything of the host's.
    const int taskStatus = waitExit(task);
    EXPECT_TRUE((WIFSIGNALED(taskStatus) && WTERMSIG(taskStatus) == SIGKILL) ||
                exitedWith(taskStatus, 127))
        << strsignal(sig) << " " << taskStatus;
    EXPECT_TRUE(childrenOf(getpid(), true).empty()) << strsignal(sig);
  }
}

TEST_F(TolvaneHostile, AQuitRightAfterLaunchOrAReloadIsNeverLost) {
  for (int round = 0; round < 20; ++round) {
    const Outcome launch = master({});
    ASSERT_TRUE(exitedWith(launch.status, 0)) << round;
    // The launching master has returned: the pid file names its daemon, which holds it.
    const std::string text = readAll(pidFile_);
    const pid_t daemon = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    const std::vector<pid_t> kids = childrenOf(getpid(), false);
    ASSERT_TRUE(daemon > 0 && std::find(kids.begin(), kids.end(), daemon) != kids.end())
        << round << ": pid file '" << text << "'";
    EXPECT_EQ(lockHolder(pidFile_), daemon) << round;
    if (round % 2 == 1) {
      ASSERT_EQ(kill(daemon, SIGHUP), 0);
    }
    EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated")) << round;
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << round << "\n" << log();
    EXPECT_TRUE(childrenOf(getpid(), true).empty()) << round;
  }
}

TEST_F(TolvaneHostile, ATaskThatRunsItsOwnProgramStartsAnOrdinaryMaster) {
  const std::string host = dir_ + "/host";
  fs::copy_file(HOST_PATH, host);
  fs::permissions(host, fs::perms::owner_all);
  // The task runs "host -s quit" in its own environment: that is a master, which stops the
  // service, and not one more task. The task waits for that master, and the daemon for the
  // task: the master, in the daemon's session, returns once it has sent the signal.
  const Outcome launch = run(Run{.argv = {host, "run", "-s", "quit"}});
  EXPECT_TRUE(exitedWith(launch.status, 0));
  EXPECT_EQ(launch.out, "");
  const std::string text = readAll(dir_ + "/host.pid");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(exitedWith(waitExit(static_cast<pid_t>(std::stol(text))), 0)) << log();
  EXPECT_EQ(logged("task", "ran it: status 0"), 1U) << log();
  EXPECT_EQ(
      logged("task", "role master=false daemon=false _tolvane=unset t_args=unset t_pidfile=unset"),
      1U)
      << log();
  EXPECT_EQ(logged("daemon", "Starting task new"), 1U);
  EXPECT_EQ(logged("daemon", "Stop it"), 1U);
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U);
}

TEST_F(TolvaneHostile, ACommandWhoseOutputIsAClosedPipeIsStillCarriedOut) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  const Outcome reload = run(Run{.args = {"-s", "reload"}, .closedStdout = true});
  EXPECT_TRUE(exitedWith(reload.status, 0)) << reload.status;
  EXPECT_GT(waitForTask(daemon, task), 0);
  EXPECT_EQ(logged("daemon", "Stop it"), 1U);
}

TEST_F(TolvaneHostile, ACommandThatCannotLookSaysWhyAndSignalsNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes in the demo report their own errors when out of "
                  "descriptors";
#endif
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  const pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  // With the standard streams open, four descriptors leave the lock file unopened, and five
  // the pidfd of the daemon found.
  for (const rlim_t limit : {4, 5}) {
    for (const char* command : {"reload", "quit"}) {
      // Descriptors the test's own runner left open would count against the limit.
      const auto fewDescriptors = [limit] {
        const rlimit few{limit, limit};
        return syscall(SYS_close_range, 3U, ~0U, 0U) == 0 && setrlimit(RLIMIT_NOFILE, &few) == 0;
      };
      const Outcome o = run(Run{.args = {"-s", command}, .inChild = fewDescriptors});
      EXPECT_TRUE(exitedWith(o.status, 1)) << limit << " " << command << ": " << o.status;
      EXPECT_EQ(o.out, "") << limit << " " << command;
      EXPECT_TRUE(o.err.starts_with("look for daemon: ") &&
                  o.err.ends_with(": Too many open files\n") && count(o.err, "\n") == 1)
          << limit << " " << command << ": " << o.err;
    }
  }
  EXPECT_EQ(logged("daemon", "Stop it"), 0U);
  EXPECT_TRUE(alive(daemon));
  EXPECT_EQ(childrenOf(daemon, false), std::vector<pid_t>{task});
  quitDirectly(daemon);
}

TEST_F(TolvaneHostile, WithoutProcTheCommandLineStillRules) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes in the demo cannot start without /proc";
#endif
  const auto noProc = [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
  };
  const std::string usage = usageOf(demo_);
  const MasterCase cases[] = {
      {{"-h"}, 0, "", usage},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"-s", "reload"}, 0, "Daemon process not found\n", ""},
      {{},
       1,
       "",
       "start daemon " + demo_ +
           ": the running program file is unknown: /proc/self/exe cannot be read\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(Run{.args = c.args, .inChild = noProc});
    if (exitedWith(o.status, 126)) GTEST_SKIP() << "cannot hide /proc here";
    expectOutcome(o, c);
    // A launch that failed leaves no lock file behind.
    EXPECT_FALSE(fs::exists(pidFile_ + ".lock"));
  }
}

#if defined(__x86_64__)
// A system call that a sandbox refuses with an error, as container runtimes' filters do and as
// an older kernel would; with a first argument given, only calls with it are refused.
struct Refusal {
  long call;
  int error;
  long firstArg = -1;
};

// The filter is made here, in the test process; the returned check only installs it, in the
// forked child.
std::function<bool()> sandbox(std::initializer_list<Refusal> refusals) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Refusal& r : refusals) {
    const auto call = static_cast<unsigned>(r.call);
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (r.firstArg < 0) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    } else {
      // The low half of the first argument (little-endian), then the same test on it.
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3));
      filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
      filter.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.firstArg), 0, 1));
    }
    filter.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(r.error) & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return [filter]() mutable {
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  };
}

TEST_F(TolvaneHostile, WithoutPidfdsTheIdTiedToTheLockServes) {
  const struct {
    const char* what;
    std::function<bool()> inChild;
  } cases[] = {
      {"pidfds refused with ENOSYS",
       sandbox({{SYS_pidfd_open, ENOSYS}, {SYS_pidfd_send_signal, ENOSYS}})},
      {"pidfds refused with EPERM",
       sandbox({{SYS_pidfd_open, EPERM}, {SYS_pidfd_send_signal, EPERM}})},
      {"pidfds that cannot be waited on", sandbox({{SYS_waitid, EINVAL, P_PIDFD}})},
  };
  for (const auto& c : cases) {
    const Run sandboxed{.inChild = c.inChild};
    const auto with = [&](std::vector<std::string> args) {
      Run r = sandboxed;
      r.args = std::move(args);
      return run(r);
    };
    const Outcome launch = with({});
    if (exitedWith(launch.status, 126)) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_TRUE(exitedWith(launch.status, 0)) << c.what;
    const pid_t daemon = waitForDaemon();
    ASSERT_GT(daemon, 0) << c.what;
    const pid_t task = waitForTask(daemon);
    EXPECT_NE(readAll("/proc/" + std::to_string(daemon) + "/status").find("Seccomp:\t2"),
              std::string::npos)
        << "the daemon runs in the sandbox too";

    EXPECT_EQ(with({}).out, "daemon is running with pid: " + std::to_string(daemon) + "\n")
        << c.what;
    EXPECT_EQ(with({"-s", "reload"}).out, sent(daemon, "hangup")) << c.what;
    EXPECT_GT(waitForTask(daemon, task), 0) << c.what;
    EXPECT_EQ(with({"-s", "quit"}).out, sent(daemon, "terminated")) << c.what;
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << c.what;
    EXPECT_EQ(logged("daemon", "Due to for loop "), 0U) << c.what << ": a task seen as ended";
    EXPECT_TRUE(childrenOf(getpid(), true).empty()) << c.what;
  }
}

// A daemon that cannot write its id (here every ftruncate fails) ends before it holds the pid
// file, and its launch says so.
TEST_F(TolvaneHostile, ALaunchWhoseDaemonEndsBeforeHoldingThePidFileSaysSo) {
  const Outcome launch = run(Run{.inChild = sandbox({{SYS_ftruncate, EIO}})});
  if (exitedWith(launch.status, 126)) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_TRUE(exitedWith(launch.status, 1)) << "status " << launch.status;
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(launch.err,
            "start daemon " + demo_ + ": exited with status 1 before it held " + pidFile_ + "\n");
  EXPECT_EQ(logged("daemon", "Claim pid file failed: write " + pidFile_ + ": Input/output error",
                   "error"),
            1U)
      << log();
  EXPECT_EQ(logged("daemon", "Starting task new"), 0U);
  EXPECT_TRUE(childrenOf(getpid(), true).empty());
  // What the failed launch made, it removed.
  EXPECT_FALSE(fs::exists(pidFile_));
  EXPECT_FALSE(fs::exists(pidFile_ + ".lock"));
}

// Without inotify the launch looks at the pid file now and then, and still returns once the
// daemon holds it.
TEST_F(TolvaneHostile, WithoutInotifyALaunchStillEnds) {
  const Outcome launch = run(Run{.inChild = sandbox({{SYS_inotify_init1, EMFILE}})});
  if (exitedWith(launch.status, 126)) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_TRUE(exitedWith(launch.status, 0)) << "status " << launch.status;
  EXPECT_EQ(launch.out, "");
  const std::string text = readAll(pidFile_);
  ASSERT_FALSE(text.empty()) << "the launch returned before the daemon held its pid file";
  const pid_t daemon = static_cast<pid_t>(std::stol(text));
  EXPECT_EQ(lockHolder(pidFile_), daemon);
  quitDirectly(daemon);
}
#endif

}  // namespace
