/* The floor for a control command: a C program that does nothing but read a daemon's id from
   its pid file (the first argument) and send it SIGHUP. No check that the id is the daemon's:
   that is the kit's own work, and part of what bench/control_bench.py measures. Exits 1 when
   the file cannot be read or holds no id, 2 when the signal cannot be sent. */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char text[32];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  long pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
    pid = pid * 10 + (text[i] - '0');
  if (pid <= 0) return 1;
  return kill((pid_t)pid, SIGHUP) == 0 ? 0 : 2;
}
