/* The floor for a supervisor's reaction, for bench/reaction_bench.py: a C program that starts
   PROGRAM [ARG...] as the kit's daemon starts a task (with the one environment string
   "_tolvane=t_dtask"), waits for SIGHUP or SIGTERM with sigwaitinfo, sends its child SIGKILL,
   reaps it, and on SIGHUP starts it again with vfork and execve. Nothing else: no log, no
   pidfd, no check of how the child ended, no watch for a child that ends by itself. SIGTERM
   ends it with status 0 once its child is reaped; a child that cannot be started ends it
   with status 1. */
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <sys/wait.h>
#include <unistd.h>

static char taskRole[] = "_tolvane=t_dtask";
static char* taskEnv[] = {taskRole, NULL};

static pid_t startTask(char* const argv[], const sigset_t* empty) {
  pid_t pid = vfork();
  if (pid == 0) {
    /* The signals this process waits for would stay blocked in the task. */
    sigprocmask(SIG_SETMASK, empty, NULL);
    execve(argv[0], argv, taskEnv);
    _exit(127);
  }
  return pid;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t wanted;
  sigset_t empty;
  sigemptyset(&wanted);
  sigemptyset(&empty);
  sigaddset(&wanted, SIGHUP);
  sigaddset(&wanted, SIGTERM);
  sigprocmask(SIG_BLOCK, &wanted, NULL);
  pid_t child = startTask(argv + 1, &empty);
  if (child < 0) return 1;
  for (;;) {
    int sig = sigwaitinfo(&wanted, NULL);
    if (sig < 0) continue;
    kill(child, SIGKILL);
    while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
    }
    if (sig == SIGTERM) return 0;
    child = startTask(argv + 1, &empty);
    if (child < 0) return 1;
  }
}
