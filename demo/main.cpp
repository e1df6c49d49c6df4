// The demo service: its task writes a heartbeat to "flog.log" every second, and a reload or a
// quit kills the task. The same program runs as master, daemon and task; Start tells them
// apart. Its pid file is "tolvane-demo.pid" in the runtime directory its service manager gives
// it (RUNTIME_DIRECTORY), or in "$XDG_RUNTIME_DIR/tolvane-demo/" when its own directory may not
// be written, or else beside the program.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "quillet/quillet.h"
#include "tolvane/tolvane.h"

namespace {

void start(tolvane::Tolvane*) {
  quillet::Logger log = quillet::GetLogger("task");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log.Debug("task running");
  }
}

// Runs on the daemon's signal thread.
void stop(tolvane::Tolvane* daemon) {
  quillet::Logger log = quillet::GetLogger("task");
  log.Debug("called stop");
  if (daemon == nullptr) {
    log.Debug("Daemon is nil");
    return;
  }
  std::shared_ptr<tolvane::Command> task = daemon->Running.load();
  if (!task) {
    log.Debug("task is nil");
    return;
  }
  log.Debug("To kill");
  task->Signal(SIGKILL);
}

}  // namespace

int main() {
  quillet::LoggersConfig config;
  // Following rotation costs a look at the path once a second at most, and lets the log be
  // rotated by moving it away (logrotate's create mode) as well as by copytruncate.
  config.Appenders["flog"] = {"file", {{"file", std::string("flog.log")}, {"reopen", true}}};
  config.Categories["default"] = {"debug", {"flog"}};
  quillet::Configure(config);

  std::shared_ptr<tolvane::Tolvane> service = tolvane::NewTolvane(start, stop);
  // In the service's runtime directory when it has one (see RuntimePidFile), else beside the
  // program.
  if (std::string path = tolvane::RuntimePidFile("tolvane-demo"); !path.empty()) {
    service->SetPidFile(std::move(path));
  }
  service->Start();
  return 0;
}
