// The service that the supervisor benchmark puts under runsv and s6-supervise: it does nothing
// until a signal ends it, so that every context switch and restart measured is the supervisor's.
//
// s6-supervise restarts a service at once only when it has been ready for a second; one that
// never says it is ready waits a second before every restart. So when the environment names
// a readiness descriptor (BENCH_READY_FD, set for s6-supervise alone, matching the service
// directory's notification-fd file), the program says it is ready as it starts: one newline,
// then the descriptor is closed.
#include <cstdlib>

#include <unistd.h>

int main() {
  if (const char* text = std::getenv("BENCH_READY_FD"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    if (*end == '\0' && fd > 2 && fd < 1024) {
      const int n = static_cast<int>(fd);
      // Should the write fail, the supervisor only goes on waiting before restarts, which
      // the benchmark finds out and reports.
      const ssize_t written = ::write(n, "\n", 1);
      (void)written;
      ::close(n);
    }
  }
  for (;;) {
    pause();
  }
}
