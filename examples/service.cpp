// Supervising one's own program: started once it launches itself as a background service that
// logs to "service.log" in the working directory; started again with -s reload it restarts
// the task, with -s quit it stops the service. Given a runtime directory by its service
// manager (RUNTIME_DIRECTORY), or installed where its user may not write, it keeps its pid file
// in a runtime directory.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "quillet/quillet.h"
#include "tolvane/tolvane.h"

int main() {
  quillet::LoggersConfig config;
  config.Appenders["file"] = {"file", {{"file", std::string("service.log")}}};
  config.Categories["default"] = {"debug", {"file"}};
  quillet::Configure(config);

  auto service = tolvane::NewTolvane(
      [](tolvane::Tolvane*) {  // the task's job
        quillet::GetLogger("worker").Debug("working");
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(5));
          quillet::GetLogger("worker").Debug("still working");
        }
      },
      [](tolvane::Tolvane* t) {  // on reload or quit, in the daemon
        if (t == nullptr) return;
        if (auto task = t->Running.load()) task->Signal(SIGTERM);
      });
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
