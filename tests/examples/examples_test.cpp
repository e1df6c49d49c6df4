// The example programs, run the way the README tells a reader to run them: the logging one
// writes the lines the README shows, the service one launches, reloads and quits. The test
// process is a child subreaper, so the service's daemon becomes its child once the master has
// gone; whatever is left at the end is ended by its own id and reaped.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillet/quillet.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::readAll;
using test_support::waitFor;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of each line: what follows the "[date time] " prefix.
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : linesOf(text)) {
    size_t end = line.find("] ");
    out.push_back(line.starts_with("[") && end != std::string::npos ? line.substr(end + 2)
                                                                    : "unparsed: " + line);
  }
  return out;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> kids;
  const std::string id = std::to_string(pid);
  std::istringstream in(readAll("/proc/" + id + "/task/" + id + "/children"));
  for (pid_t kid = 0; in >> kid;) kids.push_back(kid);
  return kids;
}

struct Finished {
  int status = -1;
  std::string out;
};

// Runs program with args in dir, with this process's environment less the role marker (and
// less systemd's INVOCATION_ID, with which the service example logs to the journal), and
// waits for it; its standard output is collected.
Finished run(const std::string& dir, const std::string& program,
             const std::vector<std::string>& args = {}) {
  Finished r;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return r;
  quillet::UniqueFd readEnd(pipeFds[0]);
  quillet::UniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), 1);
  std::vector<std::string> own{program};
  own.insert(own.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : own) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("_tolvane=") && !entry.starts_with("INVOCATION_ID=")) {
      envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  writeEnd.Reset();
  char buf[4096];
  for (ssize_t n; (n = read(readEnd.Get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  waitpid(pid, &r.status, 0);
  return r;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

class Examples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-examples-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }

  void TearDown() override {
    // A daemon that a failed test left behind, and its task, by their ids; then reaped.
    waitFor([] {
      std::vector<pid_t> kids = childrenOf(getpid());
      for (pid_t kid : kids) {
        for (pid_t grandchild : childrenOf(kid)) kill(grandchild, SIGKILL);
        kill(kid, SIGKILL);
        waitpid(kid, nullptr, 0);
      }
      return kids.empty();
    });
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string dir_;
};

TEST_F(Examples, LoggingWritesTheLinesTheReadmeShows) {
  Finished r = run(dir_, LOGGING_EXAMPLE);
  EXPECT_TRUE(exitedWith(r.status, 0)) << r.status;
  EXPECT_EQ(r.out, "");
  // The directory of the log file is made on the first line; the info line of "net" is
  // below its level.
  EXPECT_EQ(messagesOf(readAll(dir_ + "/logs/app.log")),
            (std::vector<std::string>{"worker : debug - started with 4 threads",
                                      "worker : error - open failed: Permission denied",
                                      "net : warn - retrying in 2.5 s"}));
}

TEST_F(Examples, ServiceLaunchesReloadsAndQuits) {
  // A copy of its own, since the pid file lands beside the program file.
  const std::string service = dir_ + "/service";
  fs::copy_file(SERVICE_EXAMPLE, service);
  const std::string pidFile = dir_ + "/service.pid";
  const std::string log = dir_ + "/service.log";
  auto working = [&] {
    size_t n = 0;
    for (const std::string& m : messagesOf(readAll(log))) n += m == "worker : debug - working";
    return n;
  };

  Finished launch = run(dir_, service);
  ASSERT_TRUE(exitedWith(launch.status, 0)) << launch.status;
  EXPECT_EQ(launch.out, "");

  pid_t daemon = 0;
  pid_t task = 0;
  ASSERT_TRUE(waitFor([&] {
    daemon = static_cast<pid_t>(std::atol(readAll(pidFile).c_str()));
    std::vector<pid_t> kids = daemon > 0 ? childrenOf(daemon) : std::vector<pid_t>{};
    task = kids.size() == 1 ? kids[0] : 0;
    return task != 0 && working() == 1;
  })) << readAll(log);
  // The master has gone, so the daemon is this process's child now.
  EXPECT_EQ(childrenOf(getpid()), std::vector<pid_t>{daemon});

  Finished reload = run(dir_, service, {"-s", "reload"});
  EXPECT_TRUE(exitedWith(reload.status, 0)) << reload.status;
  EXPECT_EQ(reload.out, "Send signal: " + std::to_string(daemon) + " hangup\n");
  EXPECT_TRUE(waitFor([&] {
    std::vector<pid_t> kids = childrenOf(daemon);
    return kids.size() == 1 && kids[0] != task && working() == 2;
  })) << readAll(log);

  Finished quit = run(dir_, service, {"-s", "quit"});
  EXPECT_TRUE(exitedWith(quit.status, 0)) << quit.status;
  EXPECT_EQ(quit.out, "Send signal: " + std::to_string(daemon) + " terminated\n");
  int status = -1;
  EXPECT_TRUE(waitFor([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }));
  EXPECT_TRUE(exitedWith(status, 0)) << status;
}

// The service's configuration reaches its task, which logs a greeting with it: into
// service.log when a master launched it, on standard output when the daemon runs in the
// foreground (a container's entrypoint), where every line of the service then goes (a file
// here, so that the greeting can be waited for before the quit).
TEST_F(Examples, ServiceConfigurationReachesTheTaskWhereverItLogs) {
  const std::string service = dir_ + "/service";
  fs::copy_file(SERVICE_EXAMPLE, service);
  const std::string pidFile = dir_ + "/service.pid";
  const std::string log = dir_ + "/service.log";
  const std::string out = dir_ + "/foreground.out";
  const std::string greeting = "worker : info - greeting: hello from the test";
  const struct {
    const char* what;
    bool foreground;
  } cases[] = {{"launched by a master", false}, {"in the foreground", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {log, out, pidFile}) fs::remove(path);
    std::vector<std::string> args{"/usr/bin/env", "GREETING=hello from the test", "NO_COLOR=1",
                                  service};
    if (c.foreground) {
      args.insert(args.begin() + 1, "_tolvane=t_daemon");
      args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" > " + out, "sh"});
    }
    // In the foreground the launch is the daemon, which ends with the quit.
    Finished launch;
    std::thread launcher([&] { launch = run(dir_, args[0], {args.begin() + 1, args.end()}); });
    if (!c.foreground) launcher.join();
    const std::string& where = c.foreground ? out : log;
    pid_t daemon = 0;
    const bool started = waitFor([&] {
      daemon = static_cast<pid_t>(std::atol(readAll(pidFile).c_str()));
      return daemon > 0 && childrenOf(daemon).size() == 1 &&
             readAll(where).find(greeting) != std::string::npos;
    });
    EXPECT_TRUE(started) << readAll(where);
    if (daemon > 0) {
      Finished quit = run(dir_, service, {"-s", "quit"});
      EXPECT_EQ(quit.out, "Send signal: " + std::to_string(daemon) + " terminated\n");
    } else if (c.foreground) {
      // A daemon that never named itself is still this process's child: ended by its id, so
      // that the launch returns.
      for (pid_t kid : childrenOf(getpid())) kill(kid, SIGKILL);
    }
    if (c.foreground) launcher.join();
    EXPECT_TRUE(exitedWith(launch.status, 0)) << launch.status;
    EXPECT_EQ(launch.out, "");
    const std::vector<std::string> lines = messagesOf(readAll(where));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), greeting), 1) << readAll(where);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "daemon : debug - Starting task new"), 1);
    if (c.foreground) {
      EXPECT_FALSE(fs::exists(log));
    } else {
      int status = -1;
      EXPECT_TRUE(waitFor([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }));
      EXPECT_TRUE(exitedWith(status, 0)) << status;
    }
  }
}

}  // namespace
