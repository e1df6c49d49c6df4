// Supervising one's own program: started once it launches itself as a background service that
// logs to "service.log" in the working directory; started again with -s reload it restarts
// the task, with -s quit it stops the service. Given a runtime directory by its service
// manager (RUNTIME_DIRECTORY), it keeps its pid file there.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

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
  if (const char* dir = std::getenv("RUNTIME_DIRECTORY")) {  // one directory, say
    service->SetPidFile(std::string(dir) + "/service.pid");
  }
  service->Start();  // master, daemon or task: Start knows which
  return 0;
}
