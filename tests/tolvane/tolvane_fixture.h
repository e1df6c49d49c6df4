// The end-to-end fixture: the demo service copied into a fresh directory, driven the way a
// user drives it, and watched through its pid file, "flog.log" and /proc. The test process is
// a child subreaper, so every daemon becomes its child once the master has gone; each process
// started is ended by its own id and reaped.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

#include "other_user.h"
#include "quillet/quillet.h"
#include "test_support.h"

extern char** environ;

// A test that cannot run here is skipped, saying why; where every test must run
// (TOLVANE_KIT_NO_SKIP), it fails instead.
#define SKIP_OR_FAIL(why)                                               \
  do {                                                                  \
    if (std::getenv("TOLVANE_KIT_NO_SKIP") != nullptr) FAIL() << (why); \
    GTEST_SKIP() << (why);                                              \
  } while (0)

namespace tolvane_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::kDeadline;
using test_support::readAll;
using test_support::waitFor;

inline void writeAll(const std::string& path, const std::string& text) {
  quillet::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(write(fd.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The process holding the write lock on the daemon's lock file beside pidFile; 0 for none.
inline pid_t lockHolder(const std::string& pidFile) {
  quillet::UniqueFd fd(open((pidFile + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  if (!fd || fcntl(fd.Get(), F_GETLK, &lock) != 0 || lock.l_type != F_WRLCK) return 0;
  return lock.l_pid;
}

// A child that runs hold (taking locks, say), tells whether hold succeeded, and then waits to
// be ended by its id.
struct Holder {
  pid_t pid = -1;
  bool held = false;
};

inline Holder forkHolder(const std::function<bool()>& hold) {
  Holder holder;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return holder;
  holder.pid = fork();
  if (holder.pid == 0) {
    const char ok = hold() ? 1 : 0;
    [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  holder.held = holder.pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
  return holder;
}

// The usage text that help and option errors print for program.
inline std::string usageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n  -s string\n    \tsend signal to daemon. support: reload, quit and status\n";
}

inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

struct ProcStat {
  pid_t pid;
  pid_t ppid;
  char state;
};

inline std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> procs;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return procs;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = readAll(std::string("/proc/") + entry->d_name + "/stat");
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

inline std::vector<pid_t> childrenOf(pid_t parent, bool withZombies) {
  std::vector<pid_t> kids;
  for (const ProcStat& p : allProcesses()) {
    if (p.ppid == parent && (withZombies || p.state != 'Z')) kids.push_back(p.pid);
  }
  return kids;
}

inline char stateOf(pid_t pid) {
  for (const ProcStat& p : allProcesses()) {
    if (p.pid == pid) return p.state;
  }
  return 0;
}

// True while a SIGHUP sent to the process waits to be taken.
inline bool hangupPending(pid_t pid) {
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGHUP - 1))) != 0;
    }
  }
  return false;
}

inline bool alive(pid_t pid) {
  char s = stateOf(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Ends pid's descendants, then pid itself, each by its id.
inline void endTree(pid_t pid) {
  for (pid_t kid : childrenOf(pid, true)) endTree(kid);
  kill(pid, SIGKILL);
}

struct Outcome {
  int status = -1;  // the wait status
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

inline bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A master run and what it must give: its exit status and both streams, byte for byte.
struct MasterCase {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

inline void expectOutcome(const Outcome& o, const MasterCase& c) {
  EXPECT_TRUE(exitedWith(o.status, c.code)) << c.args[0] << " status " << o.status;
  EXPECT_EQ(o.out, c.out) << c.args[0];
  EXPECT_EQ(o.err, c.err) << c.args[0];
}

class TolvaneService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Daemons ended by SIGQUIT in the tests leave no core file behind.
    const rlimit noCore{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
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
      std::vector<pid_t> kids = childrenOf(getpid(), true);
      for (pid_t kid : kids) {
        endTree(kid);
        waitpid(kid, nullptr, 0);
      }
      return kids.empty();
    });
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  struct Master {
    pid_t pid = -1;
    quillet::UniqueFd out;
    quillet::UniqueFd err;
  };

  // How to start a master.
  struct Run {
    std::vector<std::string> args{};
    std::vector<std::string> argv{};  // the whole command line instead: argv[0] is run
    bool closedStdout = false;        // standard output is a pipe that nobody reads
    // Runs in the child before the program does (sandboxing it, say); the child is forked
    // for it, and exits with status 126 when it returns false.
    std::function<bool()> inChild{};
  };

  // Starts the copied demo with args, in the service directory, with this environment.
  Master startMaster(const std::vector<std::string>& args) { return start(Run{args}); }

  Master start(const Run& run) {
    Master m;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return m;
    m.out.Reset(outPipe[0]);
    m.err.Reset(errPipe[0]);
    quillet::UniqueFd outWrite(outPipe[1]);
    quillet::UniqueFd errWrite(errPipe[1]);
    std::vector<std::string> own = run.argv;
    if (own.empty()) {
      own.push_back(demo_);
      own.insert(own.end(), run.args.begin(), run.args.end());
    }
    std::vector<char*> argv;
    for (std::string& a : own) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("_tolvane=")) continue;
      envp.push_back(*e);
    }
    envp.push_back(nullptr);
    if (run.inChild) {
      m.pid = fork();
      if (m.pid == 0) {
        if (chdir(dir_.c_str()) != 0 || dup2(outWrite.Get(), 1) != 1 ||
            dup2(errWrite.Get(), 2) != 2 || !run.inChild()) {
          _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
    } else {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
      posix_spawn_file_actions_adddup2(&fa, outWrite.Get(), 1);
      posix_spawn_file_actions_adddup2(&fa, errWrite.Get(), 2);
      if (posix_spawn(&m.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        m.pid = -1;
      }
      posix_spawn_file_actions_destroy(&fa);
    }
    if (run.closedStdout) m.out.Reset();
    return m;
  }

  Outcome finish(Master& m) {
    Outcome o;
    if (m.pid <= 0) return o;
    o.status = waitExit(m.pid);
    if (o.status == -1) {  // hung: ended here, so that its output can be read and the test fail
      kill(m.pid, SIGKILL);
      waitpid(m.pid, nullptr, 0);
    }
    if (m.out) o.out = drain(m.out.Get());
    o.err = drain(m.err.Get());
    return o;
  }

  Outcome run(const Run& r) {
    Master m = start(r);
    return finish(m);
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
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      daemon = static_cast<pid_t>(std::stol(text));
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
      if (tasks.size() != 1 || tasks[0] == old) return false;
      task = tasks[0];
      return true;
    });
    return task;
  }

  std::string log() const { return readAll(log_); }
  // The lines of category at level (its name) that read message.
  size_t logged(const std::string& category, const std::string& message,
                const std::string& level = "debug") const {
    return count(log(), "] " + category + " : " + level + " - " + message + "\n");
  }
  bool waitLogged(const std::string& category, const std::string& message, size_t n = 1,
                  const std::string& level = "debug") {
    return waitFor([&] { return logged(category, message, level) >= n; });
  }

  std::string dir_;
  std::string demo_;
  std::string pidFile_;
  std::string log_;
};

inline std::string sent(pid_t daemon, const char* name) {
  return "Send signal: " + std::to_string(daemon) + " " + name + "\n";
}

}  // namespace tolvane_test
