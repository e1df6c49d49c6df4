// End to end: the demo service copied into a fresh directory, driven the way a user drives
// it, and watched through its pid file, "flog.log" and /proc. The test process is a child
// subreaper, so every daemon becomes its child once the master has gone; each process
// started is ended by its own id and reaped.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillet/quillet.h"

// POSIX leaves it to the program to declare this; startMaster() copies it entry by entry for the
// child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sanitized builds start processes slowly; every wait polls against this.
constexpr auto kDeadline = 30s;

// Files are opened close-on-exec here too, since the test starts processes.
std::string readAll(const std::string& path) {
  // A file that can't be opened reads as empty text, so callers that poll treat a missing file and
  // an empty one alike.
  std::string text;
  quillet::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[4096];
  for (;;) {
    // Read to end of file, not to a size asked for beforehand, since files under /proc report a
    // size of zero.
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The assertions return from this function only, so a caller runs on after a failure here, with
// the test marked as failed.
void writeAll(const std::string& path, const std::string& text) {
  quillet::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character past the last hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Polls until done() holds or the deadline passes; returns done()'s last answer.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    // The deadline is looked at only after done() has said no, so a condition that already holds
    // costs no sleep, and one that comes true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The fields of /proc/PID/stat that the tests need; state is the kernel's letter, such as 'Z' for
// a process that has ended but is not yet reaped.
struct ProcStat {
  pid_t pid;
  pid_t ppid;
  char state;
};

// The processes are read one after another, so the list is no single moment's picture. One that
// goes away between readdir() and the read gives empty text and is skipped.
std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> procs;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return procs;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = readAll(std::string("/proc/") + entry->d_name + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one. In "42 (a) b) S 7" that leaves "S 7": the state, then the parent.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    procs.push_back({static_cast<pid_t>(std::atoi(entry->d_name)), ppid, state});
  }
  closedir(proc);
  return procs;
}

// With zombies, an empty result means that each child has been reaped as well as ended; without
// them, only running work counts.
std::vector<pid_t> childrenOf(pid_t parent, bool withZombies) {
  std::vector<pid_t> kids;
  for (const ProcStat& p : allProcesses()) {
    if (p.ppid == parent && (withZombies || p.state != 'Z')) kids.push_back(p.pid);
  }
  return kids;
}

// 0 means that no such process is left, not even a zombie, which is how a test tells "reaped" from
// "ended".
char stateOf(pid_t pid) {
  for (const ProcStat& p : allProcesses()) {
    if (p.pid == pid) return p.state;
  }
  return 0;
}

// True while a SIGHUP sent to the process waits to be taken.
bool hangupPending(pid_t pid) {
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      // The label is 7 characters long and a hexadecimal mask follows, in which signal n is bit n
      // - 1; SIGHUP is 1, so the lowest bit is tested. ShdPnd covers signals sent to the whole
      // process, as kill() sends them.
      return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGHUP - 1))) != 0;
    }
  }
  return false;
}

// A zombie still has its id and its /proc entry, so being listed is not enough.
bool alive(pid_t pid) {
  char s = stateOf(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Ends pid's descendants, then pid itself, each by its id.
void endTree(pid_t pid) {
  // The children are listed while pid still lives: once it dies they get another parent, and the
  // link that leads to them is lost.
  for (pid_t kid : childrenOf(pid, true)) endTree(kid);
  kill(pid, SIGKILL);
}

// A status of -1 stays when the program never started or did not end in time, and exitedWith() is
// false for it whatever the code.
struct Outcome {
  int status = -1;  // the wait status
  std::string out;
  std::string err;
};

// The read ends only when each copy of the pipe's write end is closed, so a daemon that kept its
// master's output open would hold the test here.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// An exit with code 2 gives the wait status 512 and passes for 2; death by SIGKILL gives 9, which
// is no exit at all.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Gives each test a fresh directory with its own copy of the demo, and the means to start masters
// and to watch what they leave behind. A test runs master() or launch(), finds the daemon through
// the pid file and the task as the daemon's child, then checks the log. Daemons outlive their
// masters, so a test ends them and collects them with waitExit(), and TearDown() takes whatever
// remains.
class TolvaneService : public ::testing::Test {
 protected:
  // Without this an orphaned daemon would go to another parent, and neither waitpid() nor
  // childrenOf(getpid()) would see it. It must be set before the first master starts.
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-e2e-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in tmpl itself, hence the writable data().
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Symbolic links are resolved because the tests compare demo_ character by character with
    // paths that the program prints or passes on.
    dir_ = fs::canonical(tmpl).string();
    demo_ = dir_ + "/demo";
    fs::copy_file(DEMO_PATH, demo_);
    fs::permissions(demo_, fs::perms::owner_all);
    pidFile_ = dir_ + "/demo.pid";
    log_ = dir_ + "/flog.log";
  }

  void TearDown() override {
    // Whatever a failed test left behind: every descendant, by its id, then reaped.
    waitFor([] {
      // Killing a daemon can hand its task to this process, so one pass may not be enough. The
      // list is taken before the killing, and only a pass that finds no child at the start ends
      // the wait.
      std::vector<pid_t> kids = childrenOf(getpid(), true);
      for (pid_t kid : kids) {
        endTree(kid);
        waitpid(kid, nullptr, 0);
      }
      return kids.empty();
    });
    std::error_code ignored;
    // Removed last, when the processes that write there have been ended.
    fs::remove_all(dir_, ignored);
  }

  // Owns the read ends of the master's output and error pipes; a pid of -1 means that nothing was
  // started.
  struct Master {
    pid_t pid = -1;
    quillet::UniqueFd out;
    quillet::UniqueFd err;
  };

  // Starts the copied demo with args, in the service directory, with this environment.
  Master startMaster(const std::vector<std::string>& args) {
    Master m;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps masters started side by side from inheriting each other's pipes; the
    // dup2 copies at 1 and 2 do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return m;
    m.out.reset(outPipe[0]);
    m.err.reset(errPipe[0]);
    // These close this process's write ends on return; if one stayed open, drain() would never
    // reach the end of the pipe.
    quillet::UniqueFd outWrite(outPipe[1]);
    quillet::UniqueFd errWrite(errPipe[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, errWrite.get(), 2);
    std::vector<char*> argv{demo_.data()};
    // posix_spawn() wants writable strings, and argv only points into this copy, so it must stay
    // alive and unresized until the spawn.
    std::vector<std::string> own(args);
    for (std::string& a : own) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      // The daemon and the task are each started with a _tolvane value of their own, so one
      // inherited from the test's environment must not reach a master.
      if (std::string_view(*e).starts_with("_tolvane=")) continue;
      envp.push_back(*e);
    }
    envp.push_back(nullptr);
    if (posix_spawn(&m.pid, demo_.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      // After a failed posix_spawn() the id is unspecified, so it is set back to the value
      // finish() rejects.
      m.pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return m;
  }

  Outcome finish(Master& m) {
    Outcome o;
    if (m.pid <= 0) return o;
    // The exit is awaited before the pipes are read, so the output has to fit in a pipe's buffer.
    o.status = waitExit(m.pid);
    o.out = drain(m.out.get());
    o.err = drain(m.err.get());
    return o;
  }

  Outcome master(const std::vector<std::string>& args) {
    Master m = startMaster(args);
    return finish(m);
  }

  // The wait status of pid, a child of this process, once it has ended; -1 on timeout.
  static int waitExit(pid_t pid) {
    int status = -1;
    waitFor([&] {
      int s = 0;
      // 0 (still running) and -1 (not, or not yet, a child of this process) both mean try again.
      // Success reaps the process, so a given id can be collected once.
      if (waitpid(pid, &s, WNOHANG) != pid) return false;
      status = s;
      return true;
    });
    return status;
  }

  // The daemon named by the pid file once it runs a task; not one of the ids in old.
  pid_t waitForDaemon(const std::set<pid_t>& old = {}) {
    pid_t daemon = 0;
    waitFor([&] {
      std::string text = readAll(pidFile_);
      // The file may be seen before its text is written, and anything but digits is no id.
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      daemon = static_cast<pid_t>(std::stol(text));
      // A live child is required because the pid file alone does not show that the daemon has got
      // as far as its task.
      return !old.contains(daemon) && alive(daemon) && !childrenOf(daemon, false).empty();
    });
    return daemon;
  }

  // Launches the service with no arguments; the new daemon's id once it runs a task, or 0.
  pid_t launch() {
    EXPECT_TRUE(exitedWith(master({}).status, 0)) << "the launching master failed";
    return waitForDaemon();
  }

  // The daemon's live task, once it has exactly one and that is not old.
  static pid_t waitForTask(pid_t daemon, pid_t old = 0) {
    pid_t task = 0;
    waitFor([&] {
      std::vector<pid_t> tasks = childrenOf(daemon, false);
      // Around a reload the daemon may have no child or still the old one, so only a single,
      // different child is taken. The default old of 0 matches no process.
      if (tasks.size() != 1 || tasks[0] == old) return false;
      task = tasks[0];
      return true;
    });
    return task;
  }

  std::string log() const { return readAll(log_); }
  size_t logged(const std::string& category, const std::string& message) const {
    // The "] " that closes the time stamp and the final newline tie the match to a whole message,
    // so a trailing space, as in "Due to for loop ", counts.
    return count(log(), "] " + category + " : debug - " + message + "\n");
  }
  // Waits for at least n; tests that need an exact number check logged() afterwards.
  bool waitLogged(const std::string& category, const std::string& message, size_t n = 1) {
    return waitFor([&] { return logged(category, message) >= n; });
  }

  std::string dir_;
  std::string demo_;
  std::string pidFile_;
  std::string log_;
};

std::string sent(pid_t daemon, const char* name) {
  return "Send signal: " + std::to_string(daemon) + " " + name + "\n";
}

// "[YYYY-MM-DD hh:mm:ss] task : debug - task running"
bool isBeat(const std::string& line) {
  const std::string shape = "[####-##-## ##:##:##] task : debug - task running";
  if (line.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // '#' stands for one digit and any other character for itself; the equal lengths checked above
    // keep line[i] in range.
    bool ok = shape[i] == '#' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST_F(TolvaneService, LaunchWritesThePidFileAndTheTaskBeatsEverySecond) {
  Outcome launch = master({});
  EXPECT_TRUE(exitedWith(launch.status, 0));
  EXPECT_EQ(launch.out, "");
  EXPECT_EQ(launch.err, "");
  pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(readAll(pidFile_), std::to_string(daemon));
  EXPECT_EQ(logged("daemon", "Starting task new"), 1U);

  ASSERT_TRUE(waitLogged("task", "task running", 2)) << log();
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("task running") != std::string::npos) {
      EXPECT_TRUE(isBeat(line)) << line;
    }
  }

  Outcome again = master({});
  EXPECT_TRUE(exitedWith(again.status, 0));
  EXPECT_EQ(again.out, "daemon is running with pid: " + std::to_string(daemon) + "\n");
  // The second master was reaped by finish(), so the first daemon as sole child shows that no
  // other was started.
  EXPECT_EQ(childrenOf(getpid(), true), std::vector<pid_t>{daemon});
}

TEST_F(TolvaneService, ReloadReplacesTheTaskEachTime) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  pid_t task = waitForTask(daemon);
  for (size_t round = 1; round <= 2; ++round) {
    EXPECT_EQ(master({"-s", "reload"}).out, sent(daemon, "hangup"));
    pid_t next = waitForTask(daemon, task);
    ASSERT_GT(next, 0) << "round " << round;
    // State 0, not 'Z': the daemon must have collected the old task, not merely ended it.
    EXPECT_TRUE(waitFor([&] { return stateOf(task) == 0; })) << "the old task is reaped";
    task = next;
    // The launch logged the first start, so round 1 expects 2 and round 2 expects 3; the log keeps
    // growing through the test.
    ASSERT_TRUE(waitLogged("daemon", "Starting task new", round + 1)) << log();
    EXPECT_EQ(logged("daemon", "Stop it"), round);
    EXPECT_EQ(logged("task", "called stop"), round);
    EXPECT_EQ(logged("task", "To kill"), round);
  }
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U);
  EXPECT_TRUE(alive(daemon));
}

TEST_F(TolvaneService, QuitEndsTaskAndDaemonAndLeavesThePidFile) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  Outcome quit = master({"-s", "quit"});
  EXPECT_TRUE(exitedWith(quit.status, 0));
  EXPECT_EQ(quit.out, sent(daemon, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  // The file still names the ended daemon, so a later master can't take its presence as a sign of
  // life.
  EXPECT_EQ(readAll(pidFile_), std::to_string(daemon));
  EXPECT_EQ(logged("daemon", "Stop it"), 1U);
  EXPECT_EQ(logged("task", "To kill"), 1U);
  EXPECT_EQ(logged("daemon", "Due to for loop "), 0U);
  EXPECT_TRUE(childrenOf(getpid(), true).empty()) << "the task was ended and reaped";
}

TEST_F(TolvaneService, MasterCommandsWithoutADaemon) {
  const std::string usage = "Usage of " + demo_ +
                            ":\n  -s string\n    \tsend signal to daemon. support: reload and "
                            "quit\n";
  // One or two dashes and "-s x" or "-s=x" mean the same. An unknown signal name is reported on
  // the output with code 0, while a malformed flag goes to the error stream with code 2.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-s", "reload"}, 0, "Daemon process not found\n", ""},
      {{"--s=quit"}, 0, "Daemon process not found\n", ""},
      {{"-s", "RELOAD"}, 0, "Not supported signal\n", ""},
      {{"-h"}, 0, "", usage},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"-s"}, 2, "", "flag needs an argument: -s\n" + usage},
      {{"---s"}, 2, "", "bad flag syntax: ---s\n" + usage},
  };
  for (const auto& c : cases) {
    Outcome o = master(c.args);
    EXPECT_TRUE(exitedWith(o.status, c.code)) << c.args[0] << " status " << o.status;
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
  EXPECT_TRUE(childrenOf(getpid(), true).empty()) << "nothing was started";
  EXPECT_FALSE(fs::exists(pidFile_));
}

TEST_F(TolvaneService, ArgumentsReachTheTaskWhichGetsNothingElse) {
  // Arguments travel to the daemon joined by ';' and are split there again for the task, so a ';'
  // inside one divides it: "alpha;;beta" arrives as three arguments, the middle one empty.
  const struct {
    std::vector<std::string> args;
    std::string tArgs;
    std::vector<std::string> taskArgs;
  } cases[] = {
      {{"alpha", "beta"}, "alpha;beta", {"alpha", "beta"}},
      {{"alpha;;beta"}, "alpha;;beta", {"alpha", "", "beta"}},
      {{"-s="}, "-s=", {"-s="}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    const std::string row = c.tArgs.empty() ? "(none)" : c.tArgs;
    ASSERT_TRUE(exitedWith(master(c.args).status, 0)) << row;
    pid_t daemon = waitForDaemon();
    ASSERT_GT(daemon, 0) << row;
    pid_t task = waitForTask(daemon);
    ASSERT_GT(task, 0) << row;

    // The kernel shows the arguments one after another, each ended by a NUL, so an empty argument
    // is a lone NUL.
    std::string cmdline = demo_ + '\0';
    for (const std::string& a : c.taskArgs) cmdline += a + '\0';
    EXPECT_EQ(readAll("/proc/" + std::to_string(task) + "/cmdline"), cmdline) << row;
    // The length is given because the text holds a NUL, where a plain C string would stop: 17
    // characters, the NUL and the 7 of "t_args=" make 25.
    EXPECT_EQ(readAll("/proc/" + std::to_string(daemon) + "/environ"),
              std::string("_tolvane=t_daemon\0t_args=", 25) + c.tArgs + '\0')
        << row;
    EXPECT_EQ(readAll("/proc/" + std::to_string(task) + "/environ"),
              std::string("_tolvane=t_dtask\0", 17))
        << row;
    // Polled: a sanitizer runtime in the task may hold a file of its own for a moment.
    std::map<std::string, std::string> fds;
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

    EXPECT_EQ(master({"-s", "quit"}).out, sent(daemon, "terminated")) << row;
    // Once reaped, this daemon is no longer alive(), so the next row's waitForDaemon() can't
    // accept the id left in the pid file.
    EXPECT_TRUE(exitedWith(waitExit(daemon), 0)) << row;
  }
}

TEST_F(TolvaneService, ATaskKilledFromOutsideEndsTheDaemon) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  pid_t task = waitForTask(daemon);
  ASSERT_GT(task, 0);
  ASSERT_EQ(kill(task, SIGKILL), 0);
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  // This message marks a task that ended unasked; the reload and quit tests expect none. The
  // daemon then ends and starts no replacement.
  EXPECT_EQ(logged("daemon", "Due to for loop "), 1U) << log();
  EXPECT_EQ(logged("daemon", "Starting task new"), 1U);
  EXPECT_EQ(logged("daemon", "Stop it"), 0U);
}

TEST_F(TolvaneService, MastersStartedAtOnceLeaveExactlyOneDaemon) {
  constexpr int kMasters = 8;
  std::vector<Master> masters;
  // All are started before any is awaited, so that they overlap.
  for (int i = 0; i < kMasters; ++i) masters.push_back(startMaster({}));
  int launched = 0;
  std::vector<Outcome> outcomes;
  for (Master& m : masters) {
    Outcome o = finish(m);
    EXPECT_TRUE(exitedWith(o.status, 0));
    EXPECT_EQ(o.err, "");
    // A master that prints nothing has launched a daemon; the others report the one they found.
    if (o.out.empty()) ++launched;
    outcomes.push_back(o);
  }
  ASSERT_GE(launched, 1);
  pid_t daemon = waitForDaemon();
  ASSERT_GT(daemon, 0);
  for (const Outcome& o : outcomes) {
    if (!o.out.empty()) {
      EXPECT_EQ(o.out, "daemon is running with pid: " + std::to_string(daemon) + "\n");
    }
  }

  // Every other daemon ends with status 1, and only after it has said why.
  std::vector<int> losers;
  EXPECT_TRUE(waitFor([&] {
    for (pid_t kid : childrenOf(getpid(), true)) {
      int status = 0;
      // The survivor is left out before waitpid() is called, so it is not reaped by accident. If 5
      // of the 8 masters launched, 4 losers are collected, over as many polls as it takes.
      if (kid != daemon && waitpid(kid, &status, WNOHANG) == kid) losers.push_back(status);
    }
    return static_cast<int>(losers.size()) == launched - 1;
  }));
  for (int status : losers) EXPECT_TRUE(exitedWith(status, 1)) << status;
  EXPECT_EQ(logged("daemon", "Daemon judge error"), losers.size());
  EXPECT_EQ(childrenOf(getpid(), true), std::vector<pid_t>{daemon});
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
    // A second SIGHUP merges with one still pending, so without this wait fewer than 100 would be
    // delivered and the exact count below would fail.
    ASSERT_TRUE(waitFor([&] { return !hangupPending(daemon); }));
  }
  EXPECT_TRUE(waitLogged("daemon", "Stop it", 100));
  EXPECT_GT(waitForTask(daemon, first), 0);
  EXPECT_TRUE(alive(daemon));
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
  writeAll(pidFile_, std::to_string(stranger));

  EXPECT_EQ(master({"-s", "quit"}).out, "Daemon process not found\n");
  EXPECT_EQ(master({"-s", "reload"}).out, "Daemon process not found\n");
  Outcome launch = master({});
  EXPECT_EQ(launch.out, "");
  // The pid file names the stranger until the new daemon writes its own id.
  pid_t daemon = waitForDaemon({stranger});
  EXPECT_GT(daemon, 0);
  EXPECT_TRUE(alive(stranger));
  int status = 0;
  // 0 means that the child exists and has not ended.
  EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0) << "the stranger was not signalled";

  ASSERT_EQ(kill(stranger, SIGKILL), 0);
  EXPECT_EQ(waitpid(stranger, &status, 0), stranger);
}

TEST_F(TolvaneService, AZombieDaemonNeverBlocksARestart) {
  const pid_t first = launch();
  ASSERT_GT(first, 0);
  EXPECT_EQ(master({"-s", "quit"}).out, sent(first, "terminated"));
  // The daemon is deliberately not reaped, so the id in the pid file still belongs to a process
  // entry.
  ASSERT_TRUE(waitFor([&] { return stateOf(first) == 'Z'; }));

  Outcome relaunch = master({});
  EXPECT_EQ(relaunch.out, "");
  pid_t second = waitForDaemon({first});
  ASSERT_GT(second, 0);
  EXPECT_GT(waitForTask(second), 0);
  EXPECT_EQ(master({"-s", "reload"}).out, sent(second, "hangup"));
  // Both daemons write to the same log: two launches and one reload make 3.
  EXPECT_TRUE(waitLogged("daemon", "Starting task new", 3));
  EXPECT_EQ(stateOf(first), 'Z');

  EXPECT_EQ(master({"-s", "quit"}).out, sent(second, "terminated"));
  EXPECT_TRUE(exitedWith(waitExit(second), 0));
  EXPECT_TRUE(exitedWith(waitExit(first), 0));
}

TEST_F(TolvaneService, ADaemonThatCannotStartTheTaskSaysWhyAndEnds) {
  const pid_t daemon = launch();
  ASSERT_GT(daemon, 0);
  // The running daemon keeps its program although the name is gone, but it can't start another
  // from that path. No master can be started either, so the signal is sent directly.
  ASSERT_TRUE(fs::remove(demo_));
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_TRUE(exitedWith(waitExit(daemon), 0));
  EXPECT_EQ(
      logged("daemon", "Start task failed: posix_spawn " + demo_ + ": No such file or directory"),
      1U)
      << log();
  // The start is logged before its outcome is known, so the failed attempt counts as the second.
  EXPECT_EQ(logged("daemon", "Starting task new"), 2U);
}

}  // namespace
