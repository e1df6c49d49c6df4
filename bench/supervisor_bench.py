#!/usr/bin/env python3
"""Side-by-side benchmark of the tolvane demo service against runsv and s6-supervise.

Run by hand, not in CI; needs the Python standard library only.  It measures, in one run:

  command   from starting the control command (`demo -s reload`, `sv t DIR`, `s6-svc -r DIR`)
            to the moment the supervisor's new service process exists;
  reaction  from sending the control itself (SIGHUP to the daemon, the byte "t" or "r" written
            to DIR/supervise/control) to that same moment;
  launch    from starting the supervisor (`demo`, `runsv DIR`, `s6-supervise DIR`) to its
            first service process;
  idle      the supervisor's context switches over a quiet window, summed over its threads,
            and its memory: Pss from smaps_rollup beside VmRSS and the private pages;
  scale     the memory of N idle services on one host (--scale, N = 1, 10, 50 by default):
            total Pss and private pages of the N supervisors alone (demo daemons, runsv,
            s6-supervise) and with their service processes (demo tasks, the idle program).

"The new service process exists" is the first sighting, in
/proc/<supervisor>/task/<supervisor>/children, of a child other than the previous service
process whose /proc/<pid>/exe turns out to be the service's program file.  The program test
keeps helper children out (s6-supervise forks to try ./finish before it restarts ./run); the
time stamp stays the first sighting, so every supervisor is timed up to the creation of the
process, not up to the end of its exec.

Both peers throttle restarts, each from its own moment, and the restarts are spaced well past
both so that every supervisor is measured on its control path alone:
  runsv         waits a full second before restarting ./run when it ran for less than a
                second, so its throttle counts from the previous start of ./run (restarts 0.3
                to 0.95 s after it took about 1010 ms, 1.05 s after it 7 ms);
  s6-supervise  restarts at once only a service that has been ready for more than a second
                when it dies, and a service is ready only once it says so on the descriptor
                named in DIR/notification-fd.  Without that file every restart waits a full
                second from the death, however long the service ran (restarts 1.25 to 10 s
                after the previous start all took 1008 to 1017 ms).  With it, the delay counts
                from the previous readiness: 0.5 and 0.9 s after it the restart waited the
                rest of the second, 1.1 s after it none.
So the idle program under s6-supervise says it is ready as it starts (BENCH_READY_FD with
notification-fd 3), and each supervisor is restarted at least SPACING_S after the first
sighting of its previous service process, which comes just before that process's start and
readiness.  A peer sample that still took most of a second is counted and reported.

Every polling loop yields the processor between polls, so the benchmark never keeps the
measured processes from running.  The supervisors are measured in turn, round after round, so
that a change in the machine's load touches all of them alike; for the scale figures each
supervisor's N instances run alone, so that no other supervisor shares their pages.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import procs
from procs import make_subreaper, own_children, program_id, runs_program

DEADLINE_S = 10.0  # generous: a throttled restart alone takes a second
THROTTLE_S = 1.0  # the peers' restart delay
SPACING_S = 1.5  # between two restarts of one supervisor: well past both peers' throttles
SETTLE_S = 0.25  # between any two measurements, so that one restart has settled
SCALE_SETTLE_S = 2.0  # from the last launch of a scale group to its measurement
READY_FD = 3  # the descriptor on which the idle program tells s6-supervise it is ready
TARGET_COMMAND_RATIO = 0.5  # of the better peer's median
TARGET_REACTION_RATIO = 0.4  # of the better peer's median
TARGET_PSS_RATIO = 1.5  # of runsv's
TARGET_PRIVATE_RATIO = 1.0  # of runsv's

SERVICE_ENV = procs.service_env("BENCH_READY_FD")


def reap(pid, timeout_s=DEADLINE_S):
    return procs.reap(pid, timeout_s)


def kill_and_reap(pid):
    procs.kill_and_reap(pid, DEADLINE_S)


class BenchError(Exception):
    pass


def now_ns():
    return time.perf_counter_ns()



def end_orphan(pid):
    """Reaps pid if it has become this process's child (its parent has ended): it should have
    ended already, so it gets a moment and then SIGKILL.  One reaped elsewhere is left be."""
    procs.reap_or_kill(pid, 1.0, DEADLINE_S)


def wait_for_service(children, old, ident, t0, what):
    """Polls until a new child running `ident` exists; returns (pid, ns since t0, polls).

    One poll means the process was there at the first look, so the time is an upper bound."""
    first_seen = {}
    end = t0 + int(DEADLINE_S * 1e9)
    polls = 0
    while True:
        pids = children.pids()
        seen = now_ns()
        polls += 1
        for pid in pids:
            if pid != old:
                first_seen.setdefault(pid, seen)
        found = procs.new_task(pids, old, ident)
        if found is not None:
            return found, first_seen[found] - t0, polls
        if seen > end:
            raise BenchError(f"{what}: no new service process within {DEADLINE_S:.0f} s")
        os.sched_yield()


def thread_switches(pid):
    """Context switches (voluntary + nonvoluntary) per thread id, and each thread's wchan."""
    out = {}
    for tid in procs.thread_ids(pid):
        try:
            fields = procs.status_fields(pid, tid)
        except OSError:
            continue
        wchan = procs.wchan(pid, tid)
        if wchan is None:  # the thread has gone
            continue
        total = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
        out[tid] = (total, wchan or "-")
    return out


def largest_mappings(pid, count):
    """The mappings of a process with the largest Pss, as (kB, name), largest first."""
    per_name = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and not head[0].endswith(":"):
                name = head[5].strip() if len(head) > 5 else "[anonymous]"
            elif head[0] == "Pss:":
                per_name[name] = per_name.get(name, 0) + int(head[1])
    return sorted(((kb, n) for n, kb in per_name.items()), reverse=True)[:count]


class Supervisor:
    """One supervisor under test; subclasses start it and send it its control."""

    name = ""
    command_text = ""
    reaction_text = ""

    def __init__(self):
        self.pid = None  # the supervising process
        self.service = None  # its current service process
        self.children = None
        self.last_restart = 0.0  # first sighting of the current service process
        self.samples = {"launch": [], "command": [], "reaction": []}
        self.late_launches = 0  # launches whose service was already there at the first look

    def launch(self):
        t0 = now_ns()
        self.start()
        self.children = procs.ChildrenFile(self.pid)
        self.service, ns, polls = wait_for_service(self.children, None, self.ident, t0,
                                                   f"{self.name} launch")
        self.samples["launch"].append(ns)
        if polls == 1:
            self.late_launches += 1
        self.last_restart = time.monotonic()
        self.after_launch()

    def restart(self, kind):
        old = self.service
        t0 = now_ns()
        helper = self.send_command() if kind == "command" else self.send_reaction()
        self.service, ns, _ = wait_for_service(self.children, old, self.ident, t0,
                                               f"{self.name} {kind}")
        self.samples[kind].append(ns)
        self.last_restart = time.monotonic()
        if helper is not None:
            status = reap(helper)
            if status is None or os.waitstatus_to_exitcode(status) != 0:
                raise BenchError(f"{self.name}: control command failed ({status})")

    def after_launch(self):
        pass

    def shut(self):
        if self.children is not None:
            self.children.close()
            self.children = None


class Tolvane(Supervisor):
    name = "tolvane"
    command_text = "demo -s reload"
    reaction_text = "kill(daemon, SIGHUP)"

    def __init__(self, demo, directory):
        super().__init__()
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.demo = os.path.join(directory, "demo")
        procs.place(demo, self.demo)  # the pid file lands next to the program file
        self.pid_file = self.demo + ".pid"
        self.ident = program_id(self.demo)
        self.previous_daemon = None
        self.master = None
        self.out = os.open(os.path.join(directory, "master.out"),
                           os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)

    def run_demo(self, *args):
        # Each service works in its own directory, where its "flog.log" lands.
        return procs.spawn([self.demo, *args], SERVICE_ENV, stdout=self.out, cwd=self.dir)

    def start(self):
        # The daemon is looked for from its birth, as the master's child and, once the master
        # has ended, as this process's adopted child, so that its first task is never missed.
        # Other services of the same program file may already be this process's children.
        known = set(own_children())
        master = self.run_demo()

        def find_daemon():
            # The master's children are read first: the daemon is born there.
            for look in (lambda: procs.children(master), own_children):
                for pid in look():
                    if pid in known or pid in (master, self.previous_daemon):
                        continue
                    if runs_program(pid, self.ident):
                        return pid
            return None

        self.pid = procs.wait_for(find_daemon, DEADLINE_S, os.sched_yield)
        if self.pid is None:
            reap(master, 0)
            raise BenchError("tolvane launch: no daemon appeared")
        self.master = master

    def after_launch(self):
        # Once the master has gone, the daemon is this process's child (it is a subreaper).
        if reap(self.master) is None:
            raise BenchError("tolvane launch: the master did not end")
        if not procs.wait_for(lambda: procs.read_pid_file(self.pid_file) == self.pid,
                              DEADLINE_S):
            raise BenchError(f"tolvane launch: {self.pid_file} does not name the daemon")

    def send_command(self):
        return self.run_demo("-s", "reload")

    def send_reaction(self):
        os.kill(self.pid, signal.SIGHUP)
        return None

    def shut(self):
        super().shut()
        if self.pid is None:
            return
        task = self.service
        reap(self.run_demo("-s", "quit"))
        status = reap(self.pid)
        if status is None:  # the daemon did not end: end it and its task by their ids
            print(f"  tolvane: daemon {self.pid} still alive after quit; SIGKILL", flush=True)
            kill_and_reap(self.pid)
        elif os.waitstatus_to_exitcode(status) != 0:
            print(f"  tolvane: daemon exit status {os.waitstatus_to_exitcode(status)}",
                  flush=True)
        if task is not None:
            end_orphan(task)
        self.previous_daemon = self.pid
        self.pid = None
        self.service = None

    def close(self):
        os.close(self.out)

    def sent_lines(self):
        with open(os.path.join(self.dir, "master.out")) as f:
            return f.read().splitlines()


class FifoSupervisor(Supervisor):
    """A peer that supervises DIR/run and takes one control byte on DIR/supervise/control."""

    binary = ""
    control_byte = b""
    command_argv = []
    tools = ()

    def __init__(self, idle, directory):
        super().__init__()
        self.dir = directory
        os.makedirs(self.dir)
        run = os.path.join(self.dir, "run")
        procs.place(idle, run)  # the run file is the idle program itself: no shell between
        self.ident = program_id(run)
        self.control = None

    def env(self):
        return SERVICE_ENV

    def start(self):
        self.pid = procs.spawn([shutil.which(self.binary), self.dir], self.env())

    def after_launch(self):
        self.control = os.open(os.path.join(self.dir, "supervise", "control"),
                               os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)

    def send_command(self):
        return procs.spawn(
            [shutil.which(self.command_argv[0])] + self.command_argv[1:] + [self.dir], SERVICE_ENV)

    def send_reaction(self):
        os.write(self.control, self.control_byte)
        return None

    def shut(self):
        super().shut()
        if self.control is not None:
            os.close(self.control)
            self.control = None
        if self.pid is None:
            return
        # The supervisor first, so that it starts nothing more; then its service, which this
        # process has adopted by then.
        kill_and_reap(self.pid)
        if self.service is not None:
            kill_and_reap(self.service)
        self.pid = None
        self.service = None

    def close(self):
        pass


class Runsv(FifoSupervisor):
    name = "runsv"
    binary = "runsv"
    control_byte = b"t"
    command_argv = ["sv", "t"]
    command_text = "sv t DIR"
    reaction_text = "write 't' to control"
    tools = ("runsv", "sv")


class S6(FifoSupervisor):
    name = "s6-supervise"
    binary = "s6-supervise"
    control_byte = b"r"
    command_argv = ["s6-svc", "-r"]
    command_text = "s6-svc -r DIR"
    reaction_text = "write 'r' to control"
    tools = ("s6-supervise", "s6-svc", "s6-svstat")

    def __init__(self, idle, directory):
        super().__init__(idle, directory)
        # Without readiness every restart would wait a second (see the top of this file).
        with open(os.path.join(self.dir, "notification-fd"), "w") as f:
            f.write(f"{READY_FD}\n")

    def env(self):
        return dict(SERVICE_ENV, BENCH_READY_FD=str(READY_FD))

    def after_launch(self):
        super().after_launch()
        svstat = shutil.which("s6-svstat")
        out = []

        def ready():
            out[:] = subprocess.run([svstat, "-o", "up,ready", self.dir], capture_output=True,
                                    text=True, check=False).stdout.split()
            return out == ["true", "true"]

        if not procs.wait_for(ready, DEADLINE_S, lambda: time.sleep(0.005)):
            raise BenchError(f"s6-supervise: {self.dir} never reported ready "
                             f"(s6-svstat -o up,ready: {' '.join(out)}); every restart "
                             f"would wait a second")


PEERS = (Runsv, S6)


def build_idle(demo, workdir):
    """The built bench_idle next to the demo's build tree, else one compiled here."""
    built = os.path.normpath(os.path.join(os.path.dirname(demo), "..", "bench", "bench_idle"))
    if os.access(built, os.X_OK):
        return built
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        raise BenchError(f"{built} is missing and there is no C++ compiler to build it")
    out = os.path.join(workdir, "idle.built")
    source = os.path.join(procs.SOURCE_DIR, "bench", "idle.cpp")
    subprocess.run([compiler, "-O2", "-o", out, source], check=True)
    return out


def ms(ns):
    return ns / 1e6


def fmt_lat(st):
    if st is None:
        return "-"
    return (f"median {ms(st['median']):8.3f}  p90 {ms(st['p90']):8.3f}  "
            f"min {ms(st['min']):8.3f}  max {ms(st['max']):8.3f}  (n={st['n']})")


def verdict(ok):
    return "MET" if ok else "MISSED"


def measure_rounds(systems, reloads):
    last_measure = 0.0
    for i in range(reloads):
        for kind in ("command", "reaction"):
            for s in systems:
                wait = max(last_measure + SETTLE_S, s.last_restart + SPACING_S) - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                s.restart(kind)
                last_measure = time.monotonic()
        print(f"  round {i + 1}/{reloads} done", flush=True)


def measure_idle(systems, seconds):
    # The window opens well after the last restart of every supervisor.
    quiet = max(s.last_restart for s in systems) + 2 * SPACING_S - time.monotonic()
    if quiet > 0:
        time.sleep(quiet)
    before = {s.name: thread_switches(s.pid) for s in systems}
    time.sleep(seconds)
    result = {}
    for s in systems:
        after = thread_switches(s.pid)
        per_thread = {}
        for tid, (total, wchan) in after.items():
            per_thread[tid] = (total - before[s.name].get(tid, (0, ""))[0], wchan)
        result[s.name] = {
            "switches": sum(d for d, _ in per_thread.values()),
            "threads": per_thread,
            "memory": procs.memory_kb(s.pid),
            "mappings": largest_mappings(s.pid, 6),
        }
    return result


def measure_scale(counts, kinds, workdir, inspect=None):
    """Memory of n idle services of each kind, each kind's group running alone.

    kinds: (name, make) pairs, make(directory) giving a new Supervisor.  Returns
    {(name, n): {"supervisors": {pss, private}, "services": {pss, private}}}.  inspect, when
    given, is called as inspect(name, n, group) while the group still runs, after the totals
    were read."""
    result = {}
    for n in counts:
        for name, make in kinds:
            group = []
            try:
                for k in range(n):
                    s = make(os.path.join(workdir, "scale", f"{name}-{n}", str(k)))
                    group.append(s)
                    s.launch()
                time.sleep(SCALE_SETTLE_S)
                totals = {"supervisors": {"pss": 0, "private": 0},
                          "services": {"pss": 0, "private": 0}}
                for s in group:
                    for part, pid in (("supervisors", s.pid), ("services", s.service)):
                        m = procs.memory_kb(pid)
                        totals[part]["pss"] += m["pss"]
                        totals[part]["private"] += m["private"]
                result[(name, n)] = totals
                if inspect is not None:
                    inspect(name, n, group)
            finally:
                for s in group:
                    s.shut()
                    s.close()
            print(f"  scale: {n} x {name} done", flush=True)
    return result


def ratio_line(what, mine, theirs, peer, target=None, target_text=""):
    ratio = mine / theirs
    line = f"  {what} tolvane / {peer}: {ratio:.3f}"
    if target is not None:
        line += f"; target <= {target_text}: {verdict(ratio <= target)}"
    print(line)


def report(systems, idle, peers_missing):
    tol = systems[0]
    peers = systems[1:]
    stats = {s.name: {k: procs.summary(v) for k, v in s.samples.items()} for s in systems}

    print()
    print("== Latency (ms) ==")
    for kind in ("command", "reaction", "launch"):
        print(f"{kind}:")
        for s in systems:
            how = {"command": s.command_text, "reaction": s.reaction_text,
                   "launch": "start supervisor"}[kind]
            print(f"  {s.name:13s} {how:24s} {fmt_lat(stats[s.name][kind])}")
        for name in peers_missing:
            print(f"  {name:13s} not installed")
    for s in systems:
        if s.late_launches:
            print(f"  ({s.name}: {s.late_launches} launch(es) found the service at the first "
                  f"look; those times are upper bounds)")
    for s in peers:
        slow = sum(1 for kind in ("command", "reaction") for ns in s.samples[kind]
                   if ns >= 0.9 * THROTTLE_S * 1e9)
        if slow:
            print(f"  ({s.name}: {slow} restart(s) took most of a second: its throttle, not "
                  f"its control path)")

    print()
    print(f"== Idle supervisor over {idle['seconds']} s ==")
    for s in systems:
        r = idle[s.name]
        m = r["memory"]
        print(f"  {s.name:13s} context switches {r['switches']:5d}   "
              f"Pss {m['pss']:6d} kB   VmRSS {m['rss']:6d} kB   private {m['private']:6d} kB")
        for tid, (delta, wchan) in sorted(r["threads"].items()):
            print(f"  {'':13s}   thread {tid:7d}: {delta:4d} switches, sleeping in {wchan}")
        shares = ", ".join(f"{os.path.basename(n) or n} {kb}" for kb, n in r["mappings"])
        print(f"  {'':13s}   largest Pss (kB): {shares}")
    for name in peers_missing:
        print(f"  {name:13s} not installed")

    print()
    print("== Ratios and targets ==")
    t = stats[tol.name]
    switches = idle[tol.name]["switches"]
    print(f"  idle daemon context switches {switches}; target 0: {verdict(switches == 0)}")
    if not peers:
        print("  latency and memory ratios: no peer installed (apt-get install runit s6)")
        return
    targets = {"command": (TARGET_COMMAND_RATIO, f"{TARGET_COMMAND_RATIO}"),
               "reaction": (TARGET_REACTION_RATIO, f"{TARGET_REACTION_RATIO}"),
               "launch": (None, "")}
    for kind in ("command", "reaction", "launch"):
        best = min(peers, key=lambda p: stats[p.name][kind]["median"])
        target, text = targets[kind]
        ratio_line(f"{kind} latency", t[kind]["median"], stats[best.name][kind]["median"],
                   f"{best.name} (better peer)", target, text)
    runsv = next((p for p in peers if p.name == Runsv.name), None)
    if runsv is None:
        print("  Pss and private pages against runsv: runsv not installed")
    else:
        mine, theirs = idle[tol.name]["memory"], idle[runsv.name]["memory"]
        ratio_line("Pss", mine["pss"], theirs["pss"], "runsv", TARGET_PSS_RATIO,
                   f"{TARGET_PSS_RATIO}")
        # Pss charges a shared library's pages to all its users on the machine, so it moves
        # with what else runs; the private pages do not, and show what each alone pays.
        ratio_line("private pages", mine["private"], theirs["private"], "runsv",
                   TARGET_PRIVATE_RATIO, f"{TARGET_PRIVATE_RATIO}")
    sent = tol.sent_lines()
    hup = sum(1 for line in sent if line.startswith("Send signal:") and line.endswith("hangup"))
    print(f"  (tolvane masters printed {hup} \"Send signal: ... hangup\" lines for "
          f"{len(tol.samples['command'])} reload commands)")


def scale_table(counts, names, scale, missing, decimals=0):
    """The totals and per-service figures of measure_scale, a row per N and kind."""
    print(f"  {'':3s}  {'':13s} | {'supervisors alone':^33s} | {'supervisors + services':^33s}")
    cols = f"{'Pss':>8s} {'per one':>7s} {'private':>8s} {'per one':>7s}"
    print(f"  {'N':>3s}  {'':13s} | {cols} | {cols}")
    for n in counts:
        for name in names:
            r = scale[(name, n)]
            sup = r["supervisors"]
            both = {k: r["supervisors"][k] + r["services"][k] for k in ("pss", "private")}
            row = [f"{m['pss']:8d} {m['pss'] / n:7.{decimals}f} {m['private']:8d} "
                   f"{m['private'] / n:7.{decimals}f}" for m in (sup, both)]
            print(f"  {n:3d}  {name:13s} | {row[0]} | {row[1]}")
        for name in missing:
            print(f"  {n:3d}  {name:13s} | not installed")


def report_scale(counts, names, scale, peers_missing):
    print()
    print("== Scale: N idle services on one host (kB; each kind's N instances alone) ==")
    print("  supervisors: the demo daemons, runsv or s6-supervise; services: the demo tasks, "
          "or the idle program under the peers")
    scale_table(counts, names, scale, peers_missing)
    for name in names[1:]:
        parts = []
        for n in counts:
            mine, theirs = scale[(names[0], n)], scale[(name, n)]
            alone = mine["supervisors"]["pss"] / theirs["supervisors"]["pss"]
            both = ((mine["supervisors"]["pss"] + mine["services"]["pss"])
                    / (theirs["supervisors"]["pss"] + theirs["services"]["pss"]))
            parts.append(f"N={n} {alone:.2f} / {both:.2f}")
        print(f"  Pss tolvane / {name} (supervisors / with services): {', '.join(parts)}")


def parse_counts(text):
    try:
        counts = [int(c) for c in text.split(",") if c.strip()]
    except ValueError:
        counts = []
    if not counts or any(c < 1 for c in counts):
        raise argparse.ArgumentTypeError(f"not a list of positive counts: {text!r}")
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--demo", default=procs.DEMO,
                    help="the demo binary (default: build/default/demo/demo)")
    ap.add_argument("--idle", default=None,
                    help="the idle service for the peers (default: bench/bench_idle of the "
                         "demo's build tree, else compiled from bench/idle.cpp)")
    ap.add_argument("--reloads", type=int, default=30, help="restarts of each kind (default 30)")
    ap.add_argument("--launches", type=int, default=5, help="launches of each (default 5)")
    ap.add_argument("--idle-seconds", type=float, default=10, help="idle window (default 10)")
    ap.add_argument("--scale", type=parse_counts, default=[1, 10, 50], metavar="N,N,...",
                    help="numbers of idle services for the scale figures (default 1,10,50)")
    ap.add_argument("--no-scale", dest="scale", action="store_const", const=[],
                    help="leave the scale figures out")
    args = ap.parse_args()
    demo = os.path.abspath(args.demo)
    if not os.access(demo, os.X_OK):
        sys.exit(f"no demo binary at {demo} (build it, or give --demo PATH)")
    if args.reloads < 1 or args.launches < 1 or args.idle_seconds <= 0:
        sys.exit("--reloads, --launches and --idle-seconds must be positive")

    make_subreaper()
    workdir = tempfile.mkdtemp(prefix="supervisor_bench.")
    home = os.getcwd()
    os.chdir(workdir)
    systems = []
    try:
        idle_built = os.path.abspath(args.idle) if args.idle else build_idle(demo, workdir)
        # One program file of each kind in the work directory; every service links to it.
        demo_file = os.path.join(workdir, "demo.program")
        idle_file = os.path.join(workdir, "idle.program")
        procs.place(demo, demo_file)
        procs.place(idle_built, idle_file)
        systems.append(Tolvane(demo_file, os.path.join(workdir, "tolvane")))
        peers = []
        peers_missing = []
        for cls in PEERS:
            if all(shutil.which(t) for t in cls.tools):
                peers.append(cls)
                systems.append(cls(idle_file, os.path.join(workdir, cls.name, "svc")))
            else:
                print(f"{cls.name}: not installed (apt-get install runit s6)")
                peers_missing.append(cls.name)

        print(f"demo {demo}\nidle {idle_built}\nwork {workdir}")
        print(f"{args.reloads} commands and {args.reloads} reactions per supervisor, restarts "
              f"{SPACING_S} s apart, measured in turn", flush=True)
        for s in systems:
            s.launch()
        measure_rounds(systems, args.reloads)
        idle_result = measure_idle(systems, args.idle_seconds)
        idle_result["seconds"] = args.idle_seconds
        for _ in range(args.launches - 1):
            for s in systems:
                s.shut()
                s.launch()
        for s in systems:
            s.shut()

        scale = None
        if args.scale:
            kinds = [(Tolvane.name, lambda d: Tolvane(demo_file, d))]
            kinds += [(cls.name, lambda d, cls=cls: cls(idle_file, d)) for cls in peers]
            scale = measure_scale(args.scale, kinds, workdir)

        report(systems, idle_result, peers_missing)
        if scale is not None:
            report_scale(args.scale, [name for name, _ in kinds], scale, peers_missing)
    except BenchError as e:
        print(f"benchmark failed: {e}", file=sys.stderr)
        return 1
    finally:
        for s in systems:
            s.shut()
            s.close()
        # Whatever descendant this process has adopted and not yet reaped, by its pid.
        procs.end_children(
            DEADLINE_S, report=lambda pid: print(f"  left behind: pid {pid}; SIGKILL", flush=True))
        os.chdir(home)
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
