// The daemon role; see internal/daemon.h.

#include "tolvane/internal/daemon.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quillet/quillet.h"
#include "tolvane/internal/control.h"
#include "tolvane/internal/pid_file.h"
#include "tolvane/internal/process.h"
#include "tolvane/internal/started.h"

namespace tolvane::internal {
namespace {

// A task start that fails is tried again after a delay that doubles from the first to the
// last: a program file missing for a moment during an upgrade, or a process or descriptor
// limit reached for a while, must not end the service.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{30};

quillet::Logger daemonLog() { return quillet::GetLogger("daemon"); }

// The signals the daemon takes on its signal thread: those of the control commands (and in
// the foreground the foreground signals), and SIGCHLD, which tells a daemon that reaps its
// orphans to look for them, and wakes the thread when the role ends.
sigset_t handledSignals(bool foreground) {
  sigset_t set;
  sigemptyset(&set);
  addControlSignals(set, foreground);
  sigaddset(&set, SIGCHLD);
  return set;
}

// A datagram socket connected to the service manager's NOTIFY_SOCKET: a path, or an abstract
// name after '@'. Empty when the variable is unset or names nothing that can be reached.
quillet::UniqueFd connectNotifySocket(const char* name) {
  if (name == nullptr) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  // An unusable address is said once, here; an empty one is no address at all.
  if (length == 0) return {};
  if ((name[0] != '/' && name[0] != '@') || length < 2) {
    daemonLog().Debug(
        Failure("connect", name, "neither an absolute path nor an abstract socket name").text());
    return {};
  }
  if (length > sizeof address.sun_path) {
    daemonLog().Debug(
        Failure("connect", name, ENAMETOOLONG,
                "a socket address holds " + std::to_string(sizeof address.sun_path) + " bytes")
            .text());
    return {};
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  // A path's length counts its terminating null only when it fits.
  const std::size_t pathLength =
      name[0] == '@' || length == sizeof address.sun_path ? length : length + 1;
  quillet::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    // A manager that cannot be reached is not told: the daemon runs on all the same.
    daemonLog().Warn(errnoFailure("connect", name).text());
    fd.Reset();
  }
  return fd;
}

// How a task ended, from its wait status, for the log: "exit status 3", "killed by signal 11
// (SIGSEGV)".
std::string describeEnding(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + " (SIG" +
           (abbrev != nullptr ? abbrev : "?") + ")" + (WCOREDUMP(status) ? ", core dumped" : "");
  }
  return "how is not known";
}

std::string monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::to_string(static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

// The signal thread's stack, on which StopFn runs: the bound tolvane.h states. What the
// daemon itself runs there (a log line, a readiness message, a wait) takes a few kilobytes.
constexpr std::size_t kSignalStackBytes = 256 * 1024;

// The thread-local blocks of the loaded objects, with their alignment: the C library carves a
// new thread's static ones out of the stack it is asked for, and a runtime loaded with the
// program (a sanitizer's, say) may hold a large one. One loaded later counts too, which only
// adds a margin.
std::size_t threadLocalBytes() {
  std::size_t total = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* sum) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_TLS) {
            *static_cast<std::size_t*>(sum) +=
                info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
          }
        }
        return 0;
      },
      &total);
  return total;
}

// A thread with a stack of a given size, below its guard page and besides the thread-local
// blocks, in place of the main thread's stack limit (8 MB as a rule) that std::thread gives
// every thread. Like std::thread, one that is destroyed unjoined ends the process.
class SizedThread {
 public:
  template <typename Fn>
  SizedThread(std::size_t stackBytes, Fn& fn) {
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
      error = ::pthread_attr_setstacksize(&attributes, stackBytes + threadLocalBytes());
      if (error == 0) {
        error = ::pthread_create(
            &handle, &attributes,
            [](void* run) -> void* {
              (*static_cast<Fn*>(run))();
              return nullptr;
            },
            &fn);
      }
      ::pthread_attr_destroy(&attributes);
    }
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    joinable = true;
  }
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  ~SizedThread() {
    if (joinable) std::terminate();
  }
  pthread_t nativeHandle() const { return handle; }
  void join() {
    ::pthread_join(handle, nullptr);
    joinable = false;
  }

 private:
  pthread_t handle{};
  bool joinable = false;
};

// The C library's malloc defaults for these two, as they stand until a program sets them.
constexpr int kDefaultMmapThreshold = 128 * 1024;
constexpr int kDefaultTopPad = 128 * 1024;
// Below the emergency pool that a C++ runtime linked in statically allocates at start-up
// (72,704 bytes in libstdc++ 12 on x86-64), above anything else the start-up asks for.
constexpr int kStartUpMmapThreshold = 64 * 1024;

}  // namespace

// A C++ runtime linked in statically (the demo's) allocates its emergency pool for exceptions
// thrown when malloc fails among its initialisers, before anything of the daemon's: carved
// from the top of the heap, it came first, and every later allocation past its untouched
// 71 kB, so that the few kilobytes the daemon keeps alive were spread over pages of their own
// after the pool's first one. With the heap's top trimmed to what is in use and no padding
// added as it grows, the pool no longer fits there and malloc maps it instead: it costs the
// one page of its header it writes, out of the way, and the live data starts on the heap's
// first page. run() sets both settings back to the C library's defaults; only the adjustment
// malloc makes to them as it frees mapped blocks stays off. With a shared runtime the pool is
// allocated before this library's initialisers run, and this changes nothing but that.
void keepStartUpHeapSmall() {
  ::mallopt(M_TOP_PAD, 0);
  ::mallopt(M_MMAP_THRESHOLD, kStartUpMmapThreshold);
  ::malloc_trim(0);
}

Daemon::State Daemon::next(State from, Event event) {
  switch (event) {
    case Event::kTaskStarted:
      return State::kRunning;
    case Event::kHangup:
      return State::kRestart;
    case Event::kTerminate:
      return State::kStopped;
    case Event::kTaskEnded:
      // A task that ended while still marked running ended on its own: no restart.
      return from == State::kRunning ? State::kEnded : from;
    case Event::kStartFailed:
      return State::kRetry;
    case Event::kRetryDue:
      // A signal taken during the wait has decided already.
      return from == State::kRetry ? State::kRestart : from;
  }
  return from;
}

Daemon::Daemon(Tolvane& record, const std::string& pidFile, bool pidFileChosen, bool byMaster,
               std::optional<std::chrono::milliseconds> stopTimeout,
               std::vector<std::string> passed)
    : record(record),
      pidFile(pidFile),
      pidFileChosen(pidFileChosen),
      byMaster(byMaster),
      stopTimeout(stopTimeout),
      passed(std::move(passed)) {}

// A daemon that is PID 1 (a container's entrypoint) or a child subreaper is handed every
// orphan of its task's tree and reaps each at once, all but its task: the task stays unreaped
// until the loop's own wait has seen its end, so that its id is never another's meanwhile.
// Other children of the daemon are reaped only when they end while no callback of the host
// runs (StopFn runs under mu, the sweep too), so a StopFn that waits for what it starts loses
// nothing; one that leaves a child running past its return leaves it to this reaper.
void Daemon::run() {
  // The time zone is read here, ahead of the daemon's own allocations, instead of for its
  // first log line: the buffers of the file's read, freed at once, then leave a gap that those
  // allocations fill, not one between live blocks that keeps the idle daemon's heap a page
  // longer. No code of the host runs between here and that line.
  ::tzset();
  // Blocked before the pid file names this process, so that a master that signals at once
  // finds the signals waiting for the signal thread instead of ending the daemon; threads
  // started from here on inherit the mask.
  sigset_t signals = handledSignals(!byMaster);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // An ignored SIGCHLD (a launcher's, in the foreground) would reap the task behind the
  // loop's back.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &byDefault, nullptr);
  int subreaper = 0;
  reaping = ::getpid() == 1 || (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
  // A daemon that lost the pid file to another ends at once, leaving the winner's id in place.
  // One that could not claim it otherwise ends too when a master started it, which would not
  // find it; one in the foreground runs on without it (its manager holds it directly).
  PidFileClaim claim = claimPidFile(pidFile);
  if (claim.heldByAnother) {
    daemonLog().Debug("Daemon judge error");
    std::exit(1);
  }
  // The kit's own lines about failures and retries go at warn or error, where a host logging
  // at info sees them; the fixed texts above and in the loop stay at debug.
  if (claim.failure) {
    if (byMaster) {
      daemonLog().Error("Claim pid file failed: ", claim.failure->text());
      std::exit(1);
    }
    daemonLog().Warn("Claim pid file failed: ", claim.failure->text());
  }
  const quillet::UniqueFd pidFileLock = std::move(claim.lock);
  holdsLock = static_cast<bool>(pidFileLock);
  notifySocket = connectNotifySocket(started().notifySocket);
  // Made once, so that a restart goes from the old task's end to the new one's start with as
  // little as can be between them.
  const char* joined = started().taskArgs;
  plan.emplace(programPath(), splitArgs(joined != nullptr ? joined : ""), taskEnvironment());
  notAtDefault = signalsNotAtDefault();
  prepared = true;  // as prepareStart leaves it
  nullDevice = openNullDevice();
  stopComing.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  // The signal thread allocates a little on every signal (log lines, StopFn); sharing the
  // main thread's heap spares the daemon a second malloc arena, which would hold its own
  // pages for the whole life of an idle service.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, kDefaultMmapThreshold);
  ::mallopt(M_TOP_PAD, kDefaultTopPad);
  auto serve = [this] { serveSignal(); };
  SizedThread signalThread(kSignalStackBytes, serve);
  quietChildSignal();
  const std::optional<int> ended = superviseLoop();
  {
    std::lock_guard<std::mutex> lock(mu);
    quitting = true;
  }
  // Wakes the signal thread out of its wait; it sees quitting and returns.
  ::pthread_kill(signalThread.nativeHandle(), SIGCHLD);
  signalThread.join();
  // A task that ended on its own ends the daemon with a status that tells the daemon's own
  // supervisor how: the task's status, or 128 plus the signal that ended it, as a shell
  // reports a command. A stop, and a task that exited 0, leave the host's own status.
  if (!ended) return;
  int status = 1;  // an ending that could not be seen is no success either
  if (WIFEXITED(*ended)) status = WEXITSTATUS(*ended);
  if (WIFSIGNALED(*ended)) status = 128 + WTERMSIG(*ended);
  if (status != 0) std::exit(status);
}

std::optional<int> Daemon::superviseLoop() {
  quillet::Logger log = daemonLog();
  std::unique_lock<std::mutex> lock(mu);
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetry);
  auto retryAt = std::chrono::steady_clock::now();
  int failures = 0;
  bool announced = false;
  bool settled = false;  // the start-up's free pages have gone back
  int ended = -1;        // the last task's wait status
  pid_t endedTask = 0;
  for (;;) {
    // Decided under the same hold of the lock as the start below, so that a quit taken before
    // the first task or between two tasks is never overwritten by "running".
    if (state == State::kStopped) return std::nullopt;
    if (state == State::kEnded) {
      log.Warn("Task ", endedTask, " ended on its own: ", describeEnding(ended));
      log.Debug("Due to for loop ");
      return ended;
    }
    if (state == State::kRetry) {
      // A reload ends the wait at once and tries again; a quit ends the daemon.
      if (!wake.wait_until(lock, retryAt, [this] { return state != State::kRetry; })) {
        state = next(state, Event::kRetryDue);
      }
      continue;
    }
    log.Debug("Starting task new");
    // Looked at while the last task ended, when a stop ended it; else now.
    if (!prepared) prepareStart();
    Result<std::shared_ptr<Command>> task = startTask();
    prepared = false;
    if (!task) {
      // Logged, and tried again later: what failed may come right by itself.
      log.Error("Start task failed: ", task.failure().text());
      log.Warn("Trying the task again in ",
               std::chrono::duration_cast<std::chrono::seconds>(delay).count(), " s");
      ++failures;
      retryAt = std::chrono::steady_clock::now() + delay;
      delay = std::min(delay * 2, std::chrono::duration_cast<decltype(delay)>(kLastRetry));
      state = next(state, Event::kStartFailed);
      continue;
    }
    if (failures > 0) {
      log.Warn("Task started again after ", failures, failures == 1 ? " failure" : " failures");
      failures = 0;
      delay = std::chrono::duration_cast<decltype(delay)>(kFirstRetry);
    }
    record.Running.store(*task);
    taskPid = (*task)->Pid();
    state = next(state, Event::kTaskStarted);
    if (announceReady) {
      // The first names the main process: the manager may not know which one it is.
      notifyManager(announced ? "READY=1" : "READY=1\nMAINPID=" + std::to_string(::getpid()));
      announceReady = false;
      announced = true;
    }
    const pid_t running = taskPid;
    lock.unlock();
    // The start-up's passing buffers (a file appender's look at the working directory as it
    // opens its file, and the like) left written pages in the heap that nothing holds; they go
    // back once, while the first task runs, and the idle daemon keeps only its live data.
    if (!std::exchange(settled, true)) ::malloc_trim(0);
    awaitEndOrStop(running);
    ended = (*task)->Wait();
    lock.lock();
    endedTask = taskPid;
    taskPid = 0;
    ++tasksEnded;
    wake.notify_all();
    // Orphans that ended while the task was a zombie ahead of them in the list are seen now.
    reapOrphans();
    state = next(state, Event::kTaskEnded);
  }
}

std::vector<std::string> Daemon::taskEnvironment() const {
  // The task is told a chosen pid file too, so that it finds its daemon's. A daemon that holds
  // no lock tells it "no pid file" (an empty value): the task of a program that gained
  // privileges at its exec then does not look for its daemon's lock, which a lock file left
  // behind there would say is nobody's.
  std::vector<std::string> env{"_tolvane=t_dtask"};
  if (!holdsLock) {
    env.push_back(std::string(kPidFileVar) + "=");
  } else if (pidFileChosen) {
    env.push_back(std::string(kPidFileVar) + "=" + pidFile);
  }
  env.insert(env.end(), passed.begin(), passed.end());
  return env;
}

void Daemon::prepareStart() {
  // Looked up again, so that the file started is the one at the running file's path now.
  plan->setPath(programPath());
  // The host's code (StopFn) may have handled or ignored a signal since the last look.
  notAtDefault = signalsNotAtDefault();
  quietChildSignal();
  prepared = true;
}

void Daemon::quietChildSignal() const {
  // A daemon that reaps nothing but its task has no use for the SIGCHLD of the task's end,
  // which would wake the signal thread at the moment the loop wakes for that end, and keep
  // the new task waiting for a processor. Unblocked in this thread, the loop's, which starts
  // the tasks and so is their parent, and left at its default action, it is discarded as it
  // is sent. The signal thread still blocks it, and is woken by it at the role's end. A
  // handler that the host's code has set meanwhile is kept from this thread, as before.
  if (reaping) return;
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  const bool atDefault = sigismember(&notAtDefault, SIGCHLD) == 0;
  ::pthread_sigmask(atDefault ? SIG_UNBLOCK : SIG_BLOCK, &child, nullptr);
}

Result<std::shared_ptr<Command>> Daemon::startTask() {
  // In the foreground the task writes where its daemon does (the journal, a container's log);
  // a daemon that a master launched has the null device there, and its task too.
  const Result<pid_t> pid =
      spawnProcess(*plan, true, !byMaster, StartShortcuts{&notAtDefault, nullDevice.Get()});
  if (!pid) return pid.failure();
  // Opened at once: the task is our unreaped child, so the id cannot have been reused yet.
  quillet::UniqueFd pidfd(openPidfd(*pid));
  taskPidfd.Reset(pidfd ? ::fcntl(pidfd.Get(), F_DUPFD_CLOEXEC, 0) : -1);
  return std::make_shared<Command>(*pid, std::move(pidfd));
}

void Daemon::awaitEndOrStop(pid_t task) {
  if (!taskPidfd || !stopComing) return;
  // A thread that has slept through a task's whole life is slow to wake on a virtual machine
  // and on an idle processor; woken by the signal thread once StopFn has returned, the loop is
  // awake again by the time the task ends, and its wait for the end is a short one.
  pollfd watched[2] = {{taskPidfd.Get(), POLLIN, 0}, {stopComing.Get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(watched, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (watched[0].revents != 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(stopComing.Get(), &count, sizeof count);
    // A count left by the stop of the task before (a second signal while it ended) is not
    // this task's.
    if (stopAsked != task) continue;
    // StopFn has returned, and the task is ending: the next start is prepared meanwhile.
    prepareStart();
    return;
  }
}

void Daemon::reapOrphans() const {
  if (!reaping) return;
  for (;;) {
    // Looked at before it is reaped: the task is left to the loop, and the first ended child
    // in the kernel's list hides the others until it is gone.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (info.si_pid == taskPid) return;
    siginfo_t reaped{};
    ::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED | WNOHANG);
  }
}

void Daemon::notifyManager(const std::string& message) const {
  if (!notifySocket) return;
  // A manager that is slow to read loses a message rather than stall the daemon.
  [[maybe_unused]] ssize_t n =
      ::send(notifySocket.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Daemon::serveSignal() {
  quillet::Logger log = daemonLog();
  const sigset_t signals = handledSignals(!byMaster);
  {
    // Children handed over before the daemon started are looked at once.
    std::lock_guard<std::mutex> lock(mu);
    reapOrphans();
  }
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&signals, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      // Only a daemon that reaps orphans sees the task's own end here (see run); it leaves the
      // lock to the loop otherwise, which wants it at that very moment.
      if (quitting) return;
      if (!reaping) continue;
      const std::lock_guard<std::mutex> lock(mu);
      if (quitting) return;
      reapOrphans();
      continue;
    }
    std::unique_lock<std::mutex> lock(mu);
    if (quitting) return;
    switch (daemonActionOf(sig, !byMaster)) {
      case DaemonAction::kNone:  // no other signal is waited for
        continue;
      case DaemonAction::kRestart:
        state = next(state, Event::kHangup);
        if (notifySocket) notifyManager("RELOADING=1\nMONOTONIC_USEC=" + monotonicMicroseconds());
        announceReady = true;
        break;
      case DaemonAction::kStop:
        state = next(state, Event::kTerminate);
        notifyManager("STOPPING=1");
        break;
    }
    wake.notify_all();
    log.Debug("Stop it");
    if (record.StopFn) record.StopFn(&record);
    // After StopFn, which is what ends the task: a stop of a task is waited for with the loop
    // awake (see awaitEndOrStop). The loop is woken once the lock is free, which it wants as
    // soon as the task has ended: woken first, it would take the processor from this thread
    // and then wait for the lock this thread holds.
    const pid_t stopped = taskPid;
    if (stopped != 0) stopAsked = stopped;
    lock.unlock();
    if (stopped != 0 && stopComing) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t put = ::write(stopComing.Get(), &one, sizeof one);
    }
    if (stopTimeout) {
      lock.lock();
      boundStop(lock, stopped);
    }
  }
}

void Daemon::boundStop(std::unique_lock<std::mutex>& lock, pid_t stopped) {
  const std::shared_ptr<Command> task = record.Running.load();
  // No task ran, or it has ended (and another may run) while the lock was free.
  if (stopped == 0 || taskPid != stopped || !task || task->Pid() != stopped) return;
  const unsigned seen = tasksEnded;
  // mu is given up meanwhile, so that the loop can take the task's end.
  if (wake.wait_for(lock, *stopTimeout, [&] { return tasksEnded != seen; })) return;
  // Through the Command: once reaped, the id is never signalled.
  if (task->Signal(SIGKILL)) {
    daemonLog().Warn("Task ", task->Pid(), " did not end within ", stopTimeout->count(),
                     " ms of the stop: killed (SIGKILL)");
  }
}

}  // namespace tolvane::internal
