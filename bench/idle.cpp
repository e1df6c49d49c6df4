// The service that the supervisor benchmark puts under runsv and s6-supervise: it does nothing
// until a signal ends it, so that every context switch and restart measured is the supervisor's.
#include <unistd.h>

int main() {
  for (;;) {
    pause();
  }
}
