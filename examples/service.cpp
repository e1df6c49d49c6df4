// Supervising one's own program, as a template for a real service: started once it launches
// itself as a background service; started again with -s reload it restarts the task, with
// -s quit it stops the service. It logs to the journal when systemd started it, to standard
// output in a container's foreground (or any daemon in the foreground without systemd), and
// else to "service.log" in the working directory. Its configuration (GREETING, TZ, LANG,
// NO_COLOR) reaches the task, which logs a greeting with GREETING. A task that ignores its
// stop is killed 5 s after it. Given a runtime directory by its service manager
// (RUNTIME_DIRECTORY), or installed where its user may not write, it keeps its pid file in a
// runtime directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "quillet/quillet.h"
#include "quillet/systemlog.h"
#include "tolvane/tolvane.h"

namespace {

// True when standard output leads somewhere: open, and not the null device, which is where a
// daemon launched by a master and its task have it.
bool outputIsSeen() {
  struct stat out {};
  return ::fstat(STDOUT_FILENO, &out) == 0 &&
         !(S_ISCHR(out.st_mode) && major(out.st_rdev) == 1 && minor(out.st_rdev) == 3);
}

// systemd sets INVOCATION_ID for every unit it starts, whatever the unit's output is connected
// to (JOURNAL_STREAM is set only when it is the journal, and a forking unit's daemon has the
// null device there), and the journal takes entries over its own socket either way. The
// variable is passed on below, so the daemon and the task of a unit see it too.
quillet::LogAppenderConfig appenderFor() {
  if (const char* id = std::getenv("INVOCATION_ID"); id != nullptr && *id != '\0') {
    quillet::RegistJournalAppender();
    return {"journal", {{"identifier", std::string("tolvane-example")}}};
  }
  // A container's entrypoint is PID 1; a daemon in the foreground (and its task) writes where
  // its runtime reads, which a master's daemon does not have.
  if (::getpid() == 1 || (!tolvane::IsMaster() && outputIsSeen())) return {"console", {}};
  return {"file", {{"file", std::string("service.log")}}};
}

}  // namespace

int main() {
  quillet::LoggersConfig config;
  config.Appenders["log"] = appenderFor();
  config.Categories["default"] = {"debug", {"log"}};
  quillet::Configure(config);

  auto service = tolvane::NewTolvane(
      [](tolvane::Tolvane*) {  // the task's job
        const quillet::Logger log = quillet::GetLogger("worker");
        log.Debug("working");
        const char* greeting = std::getenv("GREETING");
        log.Info("greeting: ", greeting != nullptr ? greeting : "hello");
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(5));
          log.Debug("still working");
        }
      },
      [](tolvane::Tolvane* t) {  // on reload or quit, in the daemon
        if (t == nullptr) return;
        if (auto task = t->Running.load()) task->Signal(SIGTERM);
      });
  // The configuration the unit (Environment=) or the container (-e) gives the service, and how
  // it logs, reach the daemon a master launches and every task.
  service->PassEnvironment({"GREETING", "TZ", "LANG", "NO_COLOR", "INVOCATION_ID"});
  // A task that does not end within 5 s of the SIGTERM is killed: a reload or a quit never
  // hangs on it.
  service->SetStopTimeout(std::chrono::seconds(5));
  // In the runtime directory: the service manager's, or the login's when the program's own
  // directory may not be written; else beside the program.
  if (std::string path = tolvane::RuntimePidFile("service"); !path.empty()) {
    service->SetPidFile(std::move(path));
  }
  service->Start();  // master, daemon or task: Start knows which
  return 0;
}
