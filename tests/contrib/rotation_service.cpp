// A service whose daemon and task both log numbered lines quickly into "flog.log" in the
// working directory, through one file appender that follows rotation: the daemon from a
// thread of its own as "dwriter", the task as "twriter", each "n 0", "n 1", ... in bursts of
// 64 lines a millisecond at most. Once a file "stop" exists in the working directory, each
// writer logs "end N" naming its last line and then idles until the service is stopped.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "quillet/quillet.h"
#include "tolvane/tolvane.h"

namespace {

constexpr std::uint64_t kBurst = 64;

[[noreturn]] void writeLines(const char* category) {
  const quillet::Logger log = quillet::GetLogger(category);
  std::uint64_t n = 0;
  for (;; ++n) {
    log.Debug("n ", n);
    if (n % kBurst != kBurst - 1) continue;
    if (::access("stop", F_OK) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log.Debug("end ", n);
  for (;;) ::pause();
}

void stop(tolvane::Tolvane* daemon) {
  if (daemon == nullptr) return;
  if (std::shared_ptr<tolvane::Command> task = daemon->Running.load()) task->Signal(SIGKILL);
}

}  // namespace

int main() {
  quillet::LoggersConfig config;
  config.Appenders["flog"] = {"file", {{"file", std::string("flog.log")}, {"reopen", true}}};
  config.Categories["default"] = {"debug", {"flog"}};
  quillet::Configure(config);
  if (tolvane::IsDaemon()) {
    std::thread([] {
      // The daemon's control signals are for its own signal thread, not this one.
      sigset_t control;
      sigemptyset(&control);
      sigaddset(&control, SIGHUP);
      sigaddset(&control, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &control, nullptr);
      writeLines("dwriter");
    }).detach();
  }
  std::shared_ptr<tolvane::Tolvane> service =
      tolvane::NewTolvane([](tolvane::Tolvane*) { writeLines("twriter"); }, stop);
  service->Start();
  return 0;
}
