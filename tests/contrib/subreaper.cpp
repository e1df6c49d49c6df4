// Runs a program as a child subreaper: the daemons it starts, whose parents exit, are
// reparented to it (the attribute survives the exec), so that a shell script can reap them.
// Usage: subreaper PROGRAM [ARG...]
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: subreaper PROGRAM [ARG...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "prctl PR_SET_CHILD_SUBREAPER: %s\n", std::strerror(errno));
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "exec %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
