"""What the benchmark scripts share about the processes they start and watch: this script as a
child subreaper, the children of a pid, a program file's identity and its placing, what /proc
tells of a pid,
starting a program with its streams set, waits that end by a deadline, ending and reaping a
process by its id, and the summary of timed samples.

Every process is ended by its own id; nothing here looks for processes by name.  Every wait
polls until a deadline; what it does between two looks is a callable given by the caller
(nap, os.sched_yield, a Pause), since how hard a script polls is part of what it measures."""

import ctypes
import errno
import os
import shutil
import signal
import statistics
import time

PR_SET_CHILD_SUBREAPER = 36

# The variables by which the kit's processes tell their role; a service started from this
# script must not inherit them from whatever started the script.
PROTOCOL_VARIABLES = ("_tolvane", "t_args")

INHERIT = -1  # for spawn: the stream stays this process's own

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(SOURCE_DIR, "build", "default")  # the default preset's build tree
DEMO = os.path.join(BUILD_DIR, "demo", "demo")  # the scripts' default demo build


def make_subreaper():
    """Makes orphaned descendants this process's children, so that it can reap them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def service_env(*drop):
    """This process's environment less the kit's protocol variables and the names in drop."""
    gone = PROTOCOL_VARIABLES + drop
    return {k: v for k, v in os.environ.items() if k not in gone}


# ---- children, threads and program files ----

def proc_path(pid, tid=None, name=""):
    """/proc/<pid>/<name>, or /proc/<pid>/task/<tid>/<name> for one thread."""
    base = f"/proc/{pid}" if tid is None else f"/proc/{pid}/task/{tid}"
    return f"{base}/{name}" if name else base


def children(pid, tid=None):
    """The children of one thread of pid (its main thread by default); [] once it has gone."""
    try:
        with open(proc_path(pid, pid if tid is None else tid, "children"), "rb") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def own_children():
    return children(os.getpid())


class ChildrenFile:
    """The children file of one thread, held open and read afresh with one pread a look, so
    that a tight poll makes no open or close."""

    def __init__(self, pid, tid=None):
        self.fd = os.open(proc_path(pid, pid if tid is None else tid, "children"),
                          os.O_RDONLY | os.O_CLOEXEC)

    def pids(self):
        """The thread's children; [] once it has gone."""
        try:
            return [int(p) for p in os.pread(self.fd, 65536, 0).split()]
        except OSError:
            return []

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def thread_ids(pid):
    return sorted(int(t) for t in os.listdir(proc_path(pid, name="task")))


def program_id(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino)


def place(src, dst):
    """Puts the program file src at dst: a hard link, so that every copy of a service shares
    the program's pages as one installed program does; a copy only across file systems."""
    try:
        os.link(src, dst)
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        shutil.copy2(src, dst)


def runs_program(pid, ident):
    """Whether pid runs the program file whose program_id is ident."""
    try:
        return program_id(proc_path(pid, name="exe")) == ident
    except OSError:  # gone, a zombie, a kernel thread, or not yet readable
        return False


def new_task(pids, old, ident=None):
    """The first of pids that is not old (the task a restart replaced) and, when ident is
    given, runs that program file; None when there is none yet."""
    for pid in pids:
        if pid != old and (ident is None or runs_program(pid, ident)):
            return pid
    return None


def descendants(pid):
    """The processes below pid, children of any of its threads and theirs in turn; [] for
    those that have gone meanwhile."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tids = os.listdir(proc_path(parent, name="task"))
        except OSError:
            continue
        for tid in tids:
            for child in children(parent, tid):
                if child not in found:
                    found.append(child)
                    todo.append(child)
    return found


def running_program(ident):
    """This script's descendants whose program file is ident, for a report of what is left of
    a run. Only its own tree is looked at: a subreaper, it adopts every orphan of the service,
    so nothing of a run can be elsewhere. Nothing here signals them (the scripts end only their
    own children, by id)."""
    return [pid for pid in descendants(os.getpid()) if runs_program(pid, ident)]


def read_pid_file(path):
    """The id a pid file names; its bytes as they are when they are not a decimal id; None
    when it cannot be read."""
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        return None
    return int(text) if text.isdigit() else text


# ---- what /proc tells of a process or one of its threads ----

def process_state(pid, tid=None):
    """The one-letter state from the stat file, or None when the process is gone."""
    try:
        with open(proc_path(pid, tid, "stat"), "rb") as f:
            data = f.read()
    except OSError:
        return None
    # The command name in parentheses may hold anything, a ")" too: the state follows the
    # last one.
    return data[data.rfind(b")") + 2:][:1].decode() or None


def wchan(pid, tid=None):
    """Where the thread sleeps in the kernel ("0" or "" when it runs), or None once gone."""
    try:
        with open(proc_path(pid, tid, "wchan")) as f:
            return f.read().strip()
    except OSError:
        return None


def status_fields(pid, tid=None):
    """The fields of the status file, each value stripped."""
    with open(proc_path(pid, tid, "status")) as f:
        return {k: v.strip() for k, v in (line.split(":", 1) for line in f if ":" in line)}


def smaps_rollup(pid):
    """The kB figures of smaps_rollup by name (Rss, Pss, Anonymous, Private_Dirty...)."""
    rollup = {}
    with open(proc_path(pid, name="smaps_rollup")) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                rollup[parts[0][:-1]] = int(parts[1])
    return rollup


def memory_kb(pid):
    """VmRSS, and from smaps_rollup Pss, the private pages (clean and dirty) and Anonymous."""
    rollup = smaps_rollup(pid)
    rss = int(status_fields(pid)["VmRSS"].split()[0])
    private = rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)
    return {"rss": rss, "pss": rollup["Pss"], "private": private,
            "anon": rollup.get("Anonymous", 0)}


# ---- starting a program ----

def spawn(argv, env, stdin=None, stdout=None, stderr=None, cwd=None):
    """Starts argv[0] (an absolute path) with no shell and returns its pid.

    Each stream is a descriptor to put there, None for the null device, or INHERIT.  cwd,
    when given, is the child's working directory: this process changes its own around the
    spawn, which is safe only because the scripts are single-threaded."""
    actions = []
    for fd, given, mode in ((0, stdin, os.O_RDONLY), (1, stdout, os.O_WRONLY),
                            (2, stderr, os.O_WRONLY)):
        if given is None:
            actions.append((os.POSIX_SPAWN_OPEN, fd, os.devnull, mode, 0))
        elif given != INHERIT:
            actions.append((os.POSIX_SPAWN_DUP2, given, fd))
    home = None
    if cwd is not None:
        home = os.getcwd()
        os.chdir(cwd)
    try:
        return os.posix_spawn(argv[0], argv, env, file_actions=actions)
    finally:
        if home is not None:
            os.chdir(home)


# ---- waits and ends ----

def nap():
    time.sleep(0.001)


class Pause:
    """The pause between two looks of one wait: a yield of the processor at first, then, once
    the wait has gone on for yield_s, a nap of nap_s.  Make one for each wait."""

    def __init__(self, yield_s, nap_s):
        self.naps_from = time.monotonic() + yield_s
        self.nap_s = nap_s

    def __call__(self):
        if time.monotonic() < self.naps_from:
            os.sched_yield()
        else:
            time.sleep(self.nap_s)


def wait_for(check, timeout_s, pause=nap):
    """Looks with check() until it gives a true value, and returns that value; returns None
    once timeout_s has passed without one.  pause runs between two looks."""
    end = time.monotonic() + timeout_s
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > end:
            return None
        pause()


def reap(pid, timeout_s, pause=nap):
    """Waits for a child of this process; returns its wait status, or None when not ended (or
    not a child of this process)."""
    end = time.monotonic() + timeout_s
    while True:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if got == pid:
            return status
        if time.monotonic() > end:
            return None
        pause()


def kill_and_reap(pid, timeout_s, pause=nap):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    reap(pid, timeout_s, pause)


def reap_or_kill(pid, grace_s, timeout_s, pause=nap):
    """Gives a child that should end by itself grace_s to do so, else ends it with SIGKILL;
    returns its wait status, or None when it had to be killed or was no child of this
    process."""
    ended = reap(pid, grace_s, pause)
    # Only a child of this process is killed: an id that is not (one reaped elsewhere) may
    # have been given to another process since.
    if ended is None and pid in own_children():
        kill_and_reap(pid, timeout_s, pause)
    return ended


def end_children(timeout_s, pause=nap, report=None, rounds=10):
    """Ends every child of this process by its id (SIGKILL) and reaps it; returns their ids.

    Round after round, since each one ended hands its own children to this process, a
    subreaper.  report(pid), when given, is called before each is ended."""
    ended = []
    for _ in range(rounds):
        left = own_children()
        if not left:
            break
        for pid in left:
            if report is not None:
                report(pid)
            kill_and_reap(pid, timeout_s, pause)
            ended.append(pid)
    return ended


def exit_text(status):
    """A wait status in words: "status N", "killed by signal N", or "not ended" for None."""
    if status is None:
        return "not ended"
    code = os.waitstatus_to_exitcode(status)
    return f"status {code}" if code >= 0 else f"killed by signal {-code}"


# ---- figures ----

def summary(samples):
    """The median, quartiles, 90th percentile (nearest rank), least, greatest and count of
    samples; None when there are none."""
    if not samples:
        return None
    s = sorted(samples)
    n = len(s)
    # statistics.quantiles wants two values; of one, every quantile is that value.
    q1, _, q3 = statistics.quantiles(s, n=4) if n > 1 else (s[0], s[0], s[0])
    return {"median": statistics.median(s), "q1": q1, "q3": q3,
            "p90": s[min(n - 1, int(round(0.9 * (n - 1))))], "min": s[0], "max": s[-1],
            "n": n}
