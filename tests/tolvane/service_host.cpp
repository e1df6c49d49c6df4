// A service for the end-to-end tests, beside the demo: its task says what it sees of its role,
// of the protocol variables and of its pid file, then, when its arguments begin with "run",
// runs this same program with the arguments after "run", in the task's own environment, and
// waits for it to end, a SIGTERM meanwhile only marking the task as winding down (as a host
// that stops its own service with -s quit would); when they are "quit-on-stop", it says it
// waits for its stop's SIGTERM, and once that has come runs this same program with "-s quit"
// the same way, as a graceful stop that calls the service's own command would, and ends;
// when they are "orphans", it leaves three processes behind that end once their parent has
// gone (each a child's child, which the nearest reaper inherits); when they are "say", it
// writes a line to its standard output and one to its standard error; when they are
// "environ", it writes its environment as main sees it into the file "task-environ" (each
// entry ended by a null byte, the file renamed into place once whole); when they are "nobody"
// (or "nobody-unbound"), it becomes user and
// group 65534 and then binds itself to its daemon again (or does not); when they are "exit"
// and a number, it exits with that status, and when "segv", it is killed by SIGSEGV; then it
// waits to be stopped. A reload or a quit sends the task SIGTERM, which ends it at once, or a
// second later when its first argument is "slow" or "run", or never when it is "stubborn". Its
// daemon waits before it starts for as long as the file "hold-claim" exists in its directory.
// Every process of it logs at debug, or at info while the file "log-at-info" exists there; its
// stop is bounded by as many ms as the file "stop-timeout" there holds, its StopFn first
// writes to 192 kB of the stack it runs on while the file "deep-stop" exists there, and it
// passes on the variables the file "pass-environment" there names, one a line ("*": every
// variable), after changing GREETING and removing TZ in the master's and the daemon's own
// environment while the file "change-environment" exists there. A stubborn task says so once
// it ignores SIGTERM. Its daemon ignores SIGPIPE before Start while the file
// "ignore-in-daemon" exists there, and SIGUSR2 in each stop while "ignore-at-stop" does, as a
// host that changes its own signals would.
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/quillet.h"
#include "tolvane/tolvane.h"

extern char** environ;

namespace {

volatile sig_atomic_t terminating = 0;
bool deepStop = false;

std::string readFile(const char* path) {
  std::string text;
  if (FILE* file = std::fopen(path, "re")) {
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

void windDownOnTerm() {
  struct sigaction action {};
  action.sa_handler = [](int) { terminating = 1; };
  sigaction(SIGTERM, &action, nullptr);
}

// Waits until a SIGTERM has come (at once if one already has). SIGTERM stays blocked between
// the look at the flag and the wait, which unblocks it: one that came between the two would
// otherwise be spent before the wait began, and the task would never end. The task has no
// other thread that the signal could go to instead.
void awaitTerm() {
  sigset_t term;
  sigset_t before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &before);
  sigdelset(&before, SIGTERM);
  while (terminating == 0) sigsuspend(&before);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

// Runs this same program with args after argv0, in the task's own environment, waits for it
// to end and logs its wait status.
void runItself(char* argv0, std::vector<char*> args, const quillet::Logger& log) {
  args.insert(args.begin(), argv0);
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log.Debug("ran it: status ", status);
  }
}

void start(tolvane::Tolvane* self, int argc, char** argv) {
  const quillet::Logger log = quillet::GetLogger("task");
  log.Debug("role master=", tolvane::IsMaster(), " daemon=", tolvane::IsDaemon(),
            " _tolvane=", std::getenv("_tolvane") != nullptr ? "set" : "unset",
            " t_args=", std::getenv("t_args") != nullptr ? "set" : "unset",
            " t_pidfile=", std::getenv("t_pidfile") != nullptr ? "set" : "unset");
  log.Debug("pid file names my daemon=", self->GetPid() == getppid());
  log.Debug("NOTIFY_SOCKET=", std::getenv("NOTIFY_SOCKET") != nullptr ? "set" : "unset");
  log.Debug("environment ", environ == nullptr || environ[0] == nullptr ? "empty" : "not empty");
  if (argc > 1 && std::string_view(argv[1]) == "orphans") {
    for (int i = 0; i < 3; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        const pid_t parent = getpid();
        if (fork() == 0) {
          while (getppid() == parent) usleep(1000);
          _exit(0);
        }
        _exit(0);
      }
      if (child > 0) waitpid(child, nullptr, 0);
    }
    log.Debug("orphans left");
  }
  if (argc > 1 && std::string_view(argv[1]) == "say") {
    const std::string_view out = "task says out\n";
    const std::string_view err = "task says err\n";
    const bool said = write(STDOUT_FILENO, out.data(), out.size()) == ssize_t(out.size()) &&
                      write(STDERR_FILENO, err.data(), err.size()) == ssize_t(err.size());
    log.Debug(said ? "said" : "could not say");
  }
  if (argc > 1 && std::string_view(argv[1]) == "environ") {
    std::string entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      entries += *entry;
      entries += '\0';
    }
    if (FILE* file = std::fopen("task-environ.new", "we")) {
      const bool whole = std::fwrite(entries.data(), 1, entries.size(), file) == entries.size();
      if (std::fclose(file) == 0 && whole) std::rename("task-environ.new", "task-environ");
    }
  }
  if (argc > 1 && std::string_view(argv[1]).starts_with("nobody")) {
    const bool drop = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
    if (std::string_view(argv[1]) == "nobody") tolvane::BindTaskToDaemon();
    log.Debug(drop ? "became nobody" : "could not become nobody");
  }
  if (argc > 1 && std::string_view(argv[1]) == "run") {
    windDownOnTerm();
    runItself(argv[0], std::vector<char*>(argv + 2, argv + argc), log);
  }
  if (argc > 1 && std::string_view(argv[1]) == "quit-on-stop") {
    windDownOnTerm();
    log.Debug("waiting for its stop");
    awaitTerm();
    char quitFlag[] = "-s";
    char quit[] = "quit";
    runItself(argv[0], {quitFlag, quit}, log);
    return;
  }
  if (argc > 2 && std::string_view(argv[1]) == "exit") std::exit(std::atoi(argv[2]));
  if (argc > 1 && std::string_view(argv[1]) == "segv") {
    signal(SIGSEGV, SIG_DFL);  // past a sanitizer's handler
    raise(SIGSEGV);
  }
  const bool slow = argc > 1 && std::string_view(argv[1]) == "slow";
  if (slow) windDownOnTerm();
  if (argc > 1 && std::string_view(argv[1]) == "stubborn") {
    signal(SIGTERM, SIG_IGN);
    log.Debug("ignoring its stop");
  }
  awaitTerm();
  sleep(1);  // winding down
}

// As much of the signal thread's stack as tolvane.h lets a StopFn take, every page written.
[[gnu::noinline]] void useStack() {
  volatile char deep[192 * 1024];
  for (std::size_t at = 0; at < sizeof deep; at += 256) deep[at] = 1;
  quillet::GetLogger("task").Debug("stop used ", sizeof deep / 1024, " kB of stack");
}

void stop(tolvane::Tolvane* daemon) {
  if (deepStop) useStack();
  if (access("ignore-at-stop", F_OK) == 0) signal(SIGUSR2, SIG_IGN);
  if (daemon == nullptr) return;
  if (std::shared_ptr<tolvane::Command> task = daemon->Running.load()) task->Signal(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  quillet::LoggersConfig config;
  config.Appenders["flog"] = {"file", {{"file", std::string("flog.log")}}};
  // At info, as a production host would log, while "log-at-info" exists in its directory.
  config.Categories["default"] = {access("log-at-info", F_OK) == 0 ? "info" : "debug", {"flog"}};
  quillet::Configure(config);
  deepStop = access("deep-stop", F_OK) == 0;
  std::shared_ptr<tolvane::Tolvane> service =
      tolvane::NewTolvane([argc, argv](tolvane::Tolvane* t) { start(t, argc, argv); }, stop);
  // A daemon held back from claiming its pid file while "hold-claim" exists in its directory,
  // as one slower than its launch's wait would be.
  while (tolvane::IsDaemon() && access("hold-claim", F_OK) == 0) usleep(1000);
  if (tolvane::IsDaemon() && access("ignore-in-daemon", F_OK) == 0) signal(SIGPIPE, SIG_IGN);
  // Like the demo: the pid file in the runtime directory, when the master is given one.
  if (const char* dirs = std::getenv("RUNTIME_DIRECTORY")) {
    const std::string_view all(dirs);
    service->SetPidFile(std::string(all.substr(0, all.find(':'))) + "/host.pid");
  }
  // A bounded stop, of as many ms as the file "stop-timeout" in its directory says.
  if (const std::string ms = readFile("stop-timeout"); !ms.empty()) {
    service->SetStopTimeout(std::chrono::milliseconds(std::atoi(ms.c_str())));
  }
  // The variables to pass on, as the file "pass-environment" in its directory names them.
  std::vector<std::string> names;
  const std::string list = readFile("pass-environment");
  for (std::string_view listed = list; !listed.empty();) {
    const std::string_view name = listed.substr(0, listed.find('\n'));
    listed.remove_prefix(std::min(listed.size(), name.size() + 1));
    if (name == "*") {
      service->PassWholeEnvironment();
    } else {
      names.emplace_back(name);
    }
  }
  if (!names.empty()) service->PassEnvironment(std::move(names));
  if ((tolvane::IsMaster() || tolvane::IsDaemon()) && access("change-environment", F_OK) == 0) {
    setenv("GREETING", "changed by the host", 1);
    unsetenv("TZ");
  }
  // A pid file at exactly the path given, as a host that names its own would choose it.
  if (const char* path = std::getenv("HOST_PID_FILE")) service->SetPidFile(path);
  service->Start();
  return 0;
}
