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

// Decides, once, whether the protocol variables are believed, and in the daemon whether a
// master started it; gives a task's proven parent (0 when none is needed or it is not proven).
// After a secure exec (set-user-ID, set-group-ID or a file capability) the environment is the
// invoking user's: the variables count only when the parent is proven to run this program with
// this effective user, the master for a daemon and the daemon for a task (see provenParent),
// and are otherwise dropped, which makes the process a master. Without the exec, whoever set
// them could have run the program with its own privileges anyway.
pid_t decideRole() {
  if (beforeMain.decided) return 0;
  beforeMain.decided = true;
  const bool secure = ::getauxval(AT_SECURE) != 0;
  pid_t parent = 0;
  switch (roleOf(started().role)) {
    case Role::kMaster:
      break;
    case Role::kDaemon:
      beforeMain.byMaster = internal::startedByMaster();
      if (secure && !beforeMain.byMaster) internal::dropProtocolVariables();
      break;
    case Role::kTask:
      if (secure && (parent = internal::provenParent()) == 0) internal::dropProtocolVariables();
      break;
  }
  return parent;
}

// Early among the constructors, so that the host's own constructors already see the cleaned
// environment, and a task whose daemon has gone runs none of them.
__attribute__((constructor(101))) void captureProcessStart(int argc, char** argv, char**) {
  internal::captureStart(argc, argv);
  const pid_t provenDaemon = decideRole();
  const Role role = roleOf(started().role);
  if (role == Role::kDaemon) internal::keepStartUpHeapSmall();
  if (role != Role::kTask) return;
  // The kernel clears the parent-death signal at a secure exec, which the task's exec then
  // was. Such a task keeps nothing of the environment it was given beyond the protocol's
  // variables, already taken: its daemon gives it no other, and whoever else started it must
  // not steer a privileged StartFn with PATH, HOME or the like. Its binding is checked against
  // the parent proven to be its daemon, whatever t_pidfile says: an empty or unusable one
  // must not spare a task whose daemon has gone.
  if (::getauxval(AT_SECURE) != 0) {
    // Emptied rather than cleared, which would leave environ null for code that walks it.
    static char* nothing[] = {nullptr};
    environ = nothing;
    beforeMain.daemon = provenDaemon;
    bindTaskOrEnd(started().pidFile);
  }
  // Bound from here on: had the daemon gone, the parent-death signal would have ended the
  // task as the kernel handed it to another parent, so this parent is the daemon.
  beforeMain.daemon = ::getppid();
}

// The role, decided. Only a loader that skipped the constructor gets here undecided; the
// question is then asked now.
Role decidedRole() {
  decideRole();
  return roleOf(started().role);
}

}  // namespace

bool IsMaster() { return decidedRole() == Role::kMaster; }

bool IsDaemon() { return decidedRole() == Role::kDaemon; }

void BindTaskToDaemon() {
  if (decidedRole() == Role::kTask) bindTaskOrEnd(started().pidFile);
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
  const bool master = IsMaster();  // decided before the variable is looked at
  if (const char* handed = started().pidFile; !master && handed != nullptr && *handed != '\0') {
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
    internal::Daemon(*this, pidFile, pidFileChosen, beforeMain.byMaster, stopTimeout,
                     internal::passedEnvironment(passWhole, passedNames))
        .run();
  } else if (StartFn) {
    StartFn(this);
  }
}

}  // namespace tolvane
