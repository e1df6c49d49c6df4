// The supervisor's top: the record (NewTolvane, SetPidFile, GetPid), Start's dispatch to the
// roles, the role tests and BindTaskToDaemon, and what is decided before main from what the
// process started with. The roles and the layers below them live in their own files, each
// calling only those beneath it: failure and started at the bottom, then process, pid_file,
// control, and the two roles, master and daemon; only this file calls the roles.

#include "tolvane/tolvane.h"

#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "tolvane/internal/daemon.h"
#include "tolvane/internal/master.h"
#include "tolvane/internal/pid_file.h"
#include "tolvane/internal/process.h"
#include "tolvane/internal/started.h"

namespace tolvane {
namespace {

using internal::Role;
using internal::roleOf;
using internal::started;

// What is decided before main, from what the process started with. Constant-initialised: no
// constructor runs for it.
struct BeforeMain {
  // In the daemon: whether a master of this program started it. Decided before main, while a
  // launching master still waits for its daemon: one that has given up and gone by the time
  // the daemon claims its pid file must not make the daemon take itself for one in the
  // foreground.
  bool byMaster = false;
  // In the task: its daemon, the parent it was bound to before main; 0 when not known.
  pid_t daemon = 0;
  bool decided = false;
};
constinit BeforeMain beforeMain;

// In the task: arms the parent-death signal again, and ends the task when its daemon has
// already gone, as if that signal had come; a task that cannot arm it ends at once too.
void bindTaskOrEnd(const char* pidFile) {
  const internal::Result<internal::Binding> binding =
      internal::bindTaskToDaemon(pidFile, beforeMain.daemon);
  if (!binding) ::_exit(127);
  if (*binding == internal::Binding::kDaemonGone) ::kill(::getpid(), SIGKILL);
}

// Early among the constructors, so that the host's own constructors already see the cleaned
// environment, and a task whose daemon has gone runs none of them.
__attribute__((constructor(101))) void captureProcessStart(int argc, char** argv, char**) {
  internal::captureStart(argc, argv);
  const Role role = roleOf(started().role);
  if (role == Role::kDaemon) beforeMain.byMaster = internal::startedByMaster();
  beforeMain.decided = true;
  if (role != Role::kTask) return;
  // The kernel clears the parent-death signal at a secure exec (set-user-ID, set-group-ID or
  // a file capability), which the task's exec then was. Such a task keeps nothing of the
  // environment it was given beyond the protocol's variables, already taken: its daemon gives
  // it no other, and whoever else started it must not steer a privileged StartFn with PATH,
  // HOME or the like.
  if (::getauxval(AT_SECURE) != 0) {
    // Emptied rather than cleared, which would leave environ null for code that walks it.
    static char* nothing[] = {nullptr};
    environ = nothing;
    bindTaskOrEnd(started().pidFile);
  }
  // Bound from here on: had the daemon gone, the parent-death signal would have ended the
  // task as the kernel handed it to another parent, so this parent is the daemon.
  beforeMain.daemon = ::getppid();
}

// Whether a master started this daemon. Only a loader that skipped the constructor gets here
// undecided; the question is then asked now.
bool daemonStartedByMaster() {
  if (!beforeMain.decided) {
    beforeMain.byMaster = roleOf(started().role) == Role::kDaemon && internal::startedByMaster();
    beforeMain.decided = true;
  }
  return beforeMain.byMaster;
}

}  // namespace

bool IsMaster() { return roleOf(started().role) == Role::kMaster; }

bool IsDaemon() { return roleOf(started().role) == Role::kDaemon; }

void BindTaskToDaemon() {
  if (roleOf(started().role) == Role::kTask) bindTaskOrEnd(started().pidFile);
}

std::string RuntimePidFile(std::string_view name) {
  return internal::runtimePidFile(name, ::secure_getenv("RUNTIME_DIRECTORY"),
                                  ::secure_getenv("XDG_RUNTIME_DIR"),
                                  internal::startedProgramPath());
}

std::shared_ptr<Tolvane> NewTolvane(Callback start, Callback stop) {
  return std::make_shared<Tolvane>(Tolvane::Key{}, std::move(start), std::move(stop));
}

Tolvane::Tolvane(Key, Callback start, Callback stop)
    : StartFn(std::move(start)), StopFn(std::move(stop)) {
  SetPidFile({});
  // A path handed on by the process that started this one is this process's default. A master
  // is started by its user, whose environment names no pid file: only the host chooses one.
  if (const char* handed = started().pidFile; !IsMaster() && handed != nullptr && *handed != '\0') {
    SetPidFile(handed);
  }
}

void Tolvane::SetPidFile(std::string path) {
  pidFileChosen = !path.empty();
  pidFile = pidFileChosen ? std::move(path) : internal::pidFilePath(internal::startedProgramPath());
}

void Tolvane::SetStopTimeout(std::chrono::milliseconds timeout) {
  stopTimeout = std::max(timeout, std::chrono::milliseconds::zero());
}

void Tolvane::PassEnvironment(std::vector<std::string> names) {
  passedNames.insert(passedNames.end(), std::make_move_iterator(names.begin()),
                     std::make_move_iterator(names.end()));
}

void Tolvane::PassWholeEnvironment() { passWhole = true; }

int64_t Tolvane::GetPid() const { return internal::readPidFile(pidFile); }

void Tolvane::Start() {
  if (!flag) flag.emplace();
  if (IsMaster()) {
    internal::runMaster(pidFile, pidFileChosen, *flag,
                        internal::passedEnvironment(passWhole, passedNames));
  } else if (IsDaemon()) {
    internal::Daemon(*this, pidFile, pidFileChosen, daemonStartedByMaster(), stopTimeout,
                     internal::passedEnvironment(passWhole, passedNames))
        .run();
  } else if (StartFn) {
    StartFn(this);
  }
}

}  // namespace tolvane
