// End to end, the pid file and the master: a pid file the host chose, in every role.
#include "tolvane_fixture.h"

namespace {

using namespace tolvane_test;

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

}  // namespace
