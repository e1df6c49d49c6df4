/* The memory floor of bench/scale_bench.py: the least a supervisor of one service can be, in
 * C. "idle_floor PROGRAM [ARG...]" starts PROGRAM with vfork and execve and then sleeps in
 * sigwaitinfo: on SIGHUP it kills its child (SIGKILL), reaps it and starts it again; when the
 * child ends on its own it is started again; on SIGTERM or SIGINT the child is killed and
 * reaped, and the supervisor exits 0. One thread, no heap, nothing but the C library: what it
 * maps while idle is what any supervisor process on this machine must pay. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static pid_t start(char** argv, const sigset_t* old) {
  pid_t pid = vfork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, old, NULL);
    execve(argv[0], argv, environ);
    _exit(127);
  }
  if (pid < 0) perror("vfork");
  return pid;
}

static void end(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  while (waitpid(child, NULL, 0) < 0) {
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    fprintf(stderr, "usage: idle_floor /PATH/TO/PROGRAM [ARG...]\n");
    return 2;
  }
  sigset_t set;
  sigset_t old;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, &old);
  pid_t child = start(argv + 1, &old);
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig == SIGHUP) {
      end(child);
      child = start(argv + 1, &old);
    } else if (sig == SIGCHLD) {
      int status;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == child) child = start(argv + 1, &old);
      }
    } else if (sig == SIGTERM || sig == SIGINT) {
      end(child);
      return 0;
    }
  }
}
