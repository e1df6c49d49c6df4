// The service of bench/reaction_bench.py, one program file for the kit and for the floor
// supervisor alike. As a task it reads CLOCK_MONOTONIC first thing in StartFn and writes it,
// as 8 bytes in this machine's byte order, to the FIFO its first argument names, then pauses
// until a signal ends it: the benchmark's end mark, taken by the new task itself. Its
// logging is the demo's ("flog.log", reopen, every level from debug), so that the daemon's
// lines cost what they cost the demo; its StopFn sends the running task SIGKILL, as the
// demo's does, without the demo's own lines.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quillet/quillet.h"
#include "tolvane/tolvane.h"

int main(int argc, char** argv) {
  quillet::LoggersConfig config;
  config.Appenders["flog"] = {"file", {{"file", std::string("flog.log")}, {"reopen", true}}};
  config.Categories["default"] = {"debug", {"flog"}};
  quillet::Configure(config);

  const char* mark = argc > 1 ? argv[1] : nullptr;
  const auto start = [mark](tolvane::Tolvane*) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (mark != nullptr) {
      const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
      const int fd = ::open(mark, O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        // A mark that cannot be written shows as a round that times out.
        [[maybe_unused]] const ssize_t n = ::write(fd, &ns, sizeof ns);
        ::close(fd);
      }
    }
    for (;;) ::pause();
  };
  const auto stop = [](tolvane::Tolvane* daemon) {
    if (daemon == nullptr) return;
    if (const std::shared_ptr<tolvane::Command> task = daemon->Running.load()) {
      task->Signal(SIGKILL);
    }
  };
  tolvane::NewTolvane(start, stop)->Start();
  return 0;
}
