#!/usr/bin/env python3
"""Soak of the demo service: thousands of reloads, then a storm of them, watching the daemon.

Needs the Python standard library only.  By default it makes the long run, by hand; --quick
makes a short one that checks the same things, which the test suite runs (the CTest test
bench.soak, label "soak") with a --time-limit.  It copies the demo into a scratch directory
(the pid file lands beside the program file, flog.log in the working directory), launches the
service and runs three phases:

  master   `demo -s reload`, one after another; each waits until the daemon has a new task
           and the master has ended before the next (--master-reloads);
  signal   SIGHUP sent straight to the daemon, with the same wait (--signal-reloads);
  storm    rounds of many masters started at once (--storm-masters, --storm-rounds), each
           round only waiting for its masters to end; then a settle until the daemon has
           exactly one live task and is idle again.

Throughout, it watches the daemon: at every poll the live children of the daemon (zombies not
counted), and every --sample-every seconds and at each phase end its open descriptors
(/proc/<pid>/fd), threads (/proc/<pid>/task), VmRSS, and Pss and Anonymous from
smaps_rollup, and that the daemon lives and is the process the pid file names.  Every master's
exit status and output are checked ("Send signal: <daemon> hangup", nothing else, on standard
output or error).  At the end `demo -s quit` must end the daemon with status 0 and leave
nothing running; whatever is left is ended by its own pid and reaped.

Samples in the master and signal phases are taken between two reloads, once the daemon is
idle again: its only task is up and every thread sleeps where it slept when the service had
just started (its wchan), so that no sample catches a task start half done (the start holds
a pipe open for a moment).  Storm samples are taken between rounds without that wait, since
the storm does not pause; they are marked busy and stay out of the flatness verdict, which
compares the idle samples from the end of the warm-up (--warmup master reloads) onwards:

  descriptors, threads  every idle sample equals the first one after the warm-up;
  memory                VmRSS, Pss and Anonymous of every idle sample lie within
                        --mem-tolerance-kb of the first one after the warm-up.  Anonymous
                        is the daemon's own heap and stacks, where a leak would show.  Pss
                        also moves when other processes map or drop the same libraries (it
                        divides shared pages among their users, the task among them), so a
                        Pss drift with flat VmRSS and Anonymous is reported as that, not as
                        growth.

The copy of the demo is flushed to disk before the service starts: while its pages in the
page cache are dirty they count as the daemon's dirty memory, shared or private depending on
whether the task of the moment has touched them yet.

Reload rates leave out the time spent taking samples.  Polling loops yield the processor
between looks, and nap once a wait has gone on for a few milliseconds.  Every wait ends by a
deadline generous enough for a loaded machine, and with --time-limit the whole run does too:
past it the soak fails and ends the service as after any failure.  The script makes itself a
child subreaper, so that the daemon, once its master has ended, is its child: it ends each
process it started by its own id and leaves nothing running.
"""

import argparse
import os
import select
import shutil
import signal
import sys
import tempfile
import time

import procs
from procs import make_subreaper, own_children, program_id, exit_text

DEADLINE_S = 60.0  # for any one wait: a reload takes milliseconds, on a loaded machine more
YIELD_FOR_S = 0.005  # a wait yields the processor this long, then naps between looks
NAP_S = 0.0005
IDLE_STABLE_S = 0.002  # the daemon must look idle this long for a sample between reloads
SETTLE_STABLE_S = 0.25  # and this long, with the same task, to end the storm's settle
IDLE_PROBE_S = 0.1  # apart, two looks at the fresh daemon's wchans that must agree

QUICK = {"master_reloads": 1000, "signal_reloads": 2000, "storm_rounds": 20}
FULL = {"master_reloads": 2000, "signal_reloads": 5000, "storm_rounds": 100}

SERVICE_ENV = procs.service_env()

TASK_STARTED = b"] daemon : debug - Starting task new\n"
SIGNAL_TAKEN = b"] daemon : debug - Stop it\n"
# Lines the daemon writes only when something went wrong.
TROUBLE = (b"Due to for loop", b"Start task failed", b"Daemon judge error")


class SoakError(Exception):
    pass


class Interrupted(Exception):
    pass


def interrupted(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


def new_pause():
    """The pause of one wait (make one for each): a yield at first, then a short nap."""
    return procs.Pause(YIELD_FOR_S, NAP_S)


def reap(pid, timeout_s=DEADLINE_S):
    return procs.reap(pid, timeout_s, new_pause())


def kill_and_reap(pid):
    procs.kill_and_reap(pid, DEADLINE_S, new_pause())


class Master:
    """One `demo` command with its standard output and error on a pipe of its own."""

    def __init__(self, demo, *args):
        read_end, write_end = os.pipe2(os.O_CLOEXEC)
        try:
            self.pid = procs.spawn([demo, *args], SERVICE_ENV, stdout=write_end,
                                   stderr=write_end)
        except OSError:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)
        os.set_blocking(read_end, False)
        self.out = read_end
        self.output = b""
        self.status = None

    def _drain(self):
        while True:
            try:
                chunk = os.read(self.out, 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.output += chunk

    def poll(self):
        """True once the master has ended and been reaped."""
        if self.status is not None:
            return True
        self._drain()
        got, status = os.waitpid(self.pid, os.WNOHANG)
        if got != self.pid:
            return False
        self.status = status
        self._drain()
        os.close(self.out)
        self.out = None
        return True

    def ok(self, expected):
        return (self.status is not None and os.waitstatus_to_exitcode(self.status) == 0
                and self.output == expected)

    def describe(self):
        return f"{exit_text(self.status)}, output {self.output!r}"

    def abandon(self):
        """Ends a master that is still running, by its pid."""
        if self.status is None:
            kill_and_reap(self.pid)
            self.status = -1
        if self.out is not None:
            os.close(self.out)
            self.out = None


class Daemon:
    """Looks at the daemon through /proc: its live children, threads, descriptors, memory."""

    def __init__(self, pid):
        self.pid = pid
        self.children_files = {}  # thread id -> its procs.ChildrenFile
        self.idle_wchans = None  # thread id -> where it sleeps when the daemon is idle
        self.threads()

    def threads(self):
        """The thread ids; keeps a children file open for each, since any thread may fork."""
        tids = procs.thread_ids(self.pid)
        for tid in list(self.children_files):
            if tid not in tids:
                self.children_files.pop(tid).close()
        for tid in tids:
            if tid not in self.children_files:
                try:
                    self.children_files[tid] = procs.ChildrenFile(self.pid, tid)
                except OSError:
                    pass
        return tids

    def children(self):
        """(live children, ended children not yet reaped)."""
        live, ended = [], 0
        for children in self.children_files.values():
            for pid in children.pids():
                state = procs.process_state(pid)
                if state in ("Z", "X"):
                    ended += 1
                elif state is not None:
                    live.append(pid)
        return live, ended

    def descriptors(self):
        out = []
        for fd in sorted(os.listdir(f"/proc/{self.pid}/fd"), key=int):
            try:
                out.append(f"{fd} {os.readlink(f'/proc/{self.pid}/fd/{fd}')}")
            except OSError:
                pass
        return out

    def wchans(self):
        return {tid: procs.wchan(self.pid, tid) for tid in self.children_files}

    def asleep(self):
        """Every thread sleeping, each where it slept when the daemon was known to be idle."""
        for tid in self.children_files:
            if procs.process_state(self.pid, tid) != "S":
                return False
        return self.idle_wchans is None or self.wchans() == self.idle_wchans

    def measure(self):
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        threads = len(self.threads())
        m = procs.memory_kb(self.pid)
        return {"fds": fds, "threads": threads, "rss": m["rss"], "pss": m["pss"],
                "anon": m["anon"]}

    def close(self):
        for children in self.children_files.values():
            children.close()
        self.children_files = {}


class Phase:
    def __init__(self, name):
        self.name = name
        self.began = time.monotonic()
        self.finished = False
        self.reloads = 0  # commands or signals sent
        self.busy_s = 0.0  # the phase's time, less the time spent taking samples
        self.settle_s = None
        self.polls = {}  # live tasks seen at one look -> number of looks
        self.new_tasks = 0  # task ids first seen in this phase
        self.unreaped_looks = 0  # looks that found an ended task the daemon had not reaped
        self.bad_masters = []  # (index, description)
        self.masters = 0
        self.log_tasks = 0  # "Starting task new" lines written during the phase
        self.log_signals = 0  # "Stop it" lines

    def most_tasks(self):
        return max(self.polls) if self.polls else 0

    def rate(self):
        return self.reloads / self.busy_s if self.busy_s > 0 else 0.0


class Soak:
    def __init__(self, args, demo, workdir):
        self.args = args
        self.demo = demo
        self.ident = program_id(demo)
        self.pid_file = os.path.splitext(demo)[0] + ".pid"
        self.log = os.path.join(workdir, "flog.log")
        self.daemon = None
        self.daemon_status = None  # the wait status once the daemon has been reaped
        self.task = None  # the daemon's current task, as last seen
        self.masters = []  # started and not yet checked
        self.phases = []
        self.phase = None
        self.samples = []
        self.t0 = time.monotonic()
        self.stop_at = None if args.time_limit is None else self.t0 + args.time_limit
        self.next_sample = 0.0
        self.since_sample = 0  # most live tasks at one look since the last sample
        self.sampling_s = 0.0  # within the current phase
        self.log_counts = (0, 0)
        self.trouble = []
        self.failure = None  # what cut the soak short

    # ---- looking at the daemon ----

    def look(self):
        """One look at the daemon's live children, counted for the phase; returns them.

        Every wait on the service looks, so this is where the time limit is kept."""
        if self.stop_at is not None and time.monotonic() > self.stop_at:
            raise SoakError(f"the time limit of {self.args.time_limit:g} s passed during the "
                            f"{self.phase.name if self.phase else 'launch'} phase")
        live, ended = self.daemon.children()
        n = len(live)
        if self.phase is not None:
            self.phase.polls[n] = self.phase.polls.get(n, 0) + 1
            if ended:
                self.phase.unreaped_looks += 1
        self.since_sample = max(self.since_sample, n)
        for pid in live:
            if pid != self.task:
                if self.phase is not None:
                    self.phase.new_tasks += 1
                self.task = pid
        if n == 0:
            self.check_alive()
        return live

    def check_alive(self):
        if self.daemon_status is None:
            got, status = os.waitpid(self.daemon.pid, os.WNOHANG)
            if got == self.daemon.pid:
                self.daemon_status = status
        if self.daemon_status is not None:
            raise SoakError(f"the daemon {self.daemon.pid} ended ({exit_text(self.daemon_status)})"
                            f" during the {self.phase.name if self.phase else 'launch'} phase")

    def wait_new_task(self, old, what, master=None):
        end = time.monotonic() + DEADLINE_S
        pause = new_pause()
        while True:
            live = self.look()
            if procs.new_task(live, old) is not None:
                return
            if master is not None and master.poll() and not master.ok(self.expected_reload):
                raise SoakError(f"{what}: the master ended with {master.describe()} and no new "
                                f"task came")
            if time.monotonic() > end:
                raise SoakError(f"{what}: no new task within {DEADLINE_S:.0f} s")
            pause()

    def wait_idle(self, stable_s, what):
        """Waits until the daemon has exactly one live task and sleeps where an idle daemon
        sleeps, both unchanged for stable_s."""
        end = time.monotonic() + DEADLINE_S
        since = None
        task = None
        pause = new_pause()
        while True:
            live = self.look()
            now = time.monotonic()
            if len(live) == 1 and self.daemon.asleep():
                if since is None or live[0] != task:
                    since, task = now, live[0]
                elif now - since >= stable_s:
                    return
            else:
                since = None
            if now > end:
                raise SoakError(f"{what}: the daemon was not idle with one task within "
                                f"{DEADLINE_S:.0f} s (live children {live})")
            pause()

    def learn_idle(self):
        """Records where each thread of the freshly started daemon sleeps."""
        end = time.monotonic() + DEADLINE_S
        while True:
            self.wait_idle(SETTLE_STABLE_S, "launch")
            first = self.daemon.wchans()
            time.sleep(IDLE_PROBE_S)
            if self.daemon.wchans() == first and len(self.look()) == 1:
                break
            if time.monotonic() > end:
                raise SoakError("launch: the daemon's threads never settled")
        usable = all(w not in (None, "", "0") for w in first.values())
        self.daemon.idle_wchans = first if usable else None
        return first, usable

    def sample(self, note="", quiet=True, force=False):
        now = time.monotonic()
        if not force and now < self.next_sample:
            return
        began = now
        if quiet:
            self.wait_idle(IDLE_STABLE_S, f"{self.phase.name if self.phase else 'launch'} "
                                          f"sample")
        m = self.daemon.measure()
        named = procs.read_pid_file(self.pid_file)
        self.check_alive()
        m.update({"t": time.monotonic() - self.t0,
                  "phase": self.phase.name if self.phase else "launch",
                  "reloads": self.phase.reloads if self.phase else 0,
                  "tasks": self.since_sample, "quiet": quiet, "note": note,
                  "pid_file_ok": named == self.daemon.pid, "pid_file": named})
        self.samples.append(m)
        if note:
            m["descriptors"] = self.daemon.descriptors()
        self.since_sample = len(self.daemon.children()[0])
        done = time.monotonic()
        self.sampling_s += done - began
        self.next_sample = done + self.args.sample_every

    def count_log(self):
        try:
            with open(self.log, "rb") as f:
                data = f.read()
        except OSError:
            data = b""
        for line in TROUBLE:
            if line in data and line not in self.trouble:
                self.trouble.append(line)
        counts = (data.count(TASK_STARTED), data.count(SIGNAL_TAKEN))
        delta = (counts[0] - self.log_counts[0], counts[1] - self.log_counts[1])
        self.log_counts = counts
        return delta

    # ---- phases ----

    def launch(self):
        master = Master(self.demo)
        if not procs.wait_for(master.poll, DEADLINE_S, new_pause()):
            master.abandon()
            raise SoakError("launch: the master did not end")
        if not master.ok(b""):
            raise SoakError(f"launch: the master ended with {master.describe()}")
        named = procs.read_pid_file(self.pid_file)
        if not isinstance(named, int) or named not in own_children():
            raise SoakError(f"launch: {self.pid_file} names {named!r}, which is not a daemon "
                            f"adopted by this process")
        self.daemon = Daemon(named)
        self.expected_reload = f"Send signal: {named} hangup\n".encode()
        self.wait_new_task(None, "launch")
        wchans, usable = self.learn_idle()
        self.count_log()
        self.sample("launch", force=True)
        return wchans, usable

    def begin(self, name):
        self.phase = Phase(name)
        self.phases.append(self.phase)
        self.sampling_s = 0.0
        print(f"{name}: ...", end="", flush=True)

    def stop_clock(self):
        self.phase.busy_s = time.monotonic() - self.phase.began - self.sampling_s

    def end(self, quiet_end=True):
        p = self.phase
        self.stop_clock()
        p.finished = True
        if not quiet_end:
            settle = time.monotonic()
            self.wait_idle(SETTLE_STABLE_S, f"{p.name} settle")
            p.settle_s = time.monotonic() - settle
        self.sample("end", force=True)
        p.log_tasks, p.log_signals = self.count_log()
        print(f" {p.reloads} reloads at {p.rate():.0f}/s", flush=True)

    def check_master(self, master, index):
        self.phase.masters += 1
        if not master.ok(self.expected_reload):
            self.phase.bad_masters.append((index, master.describe()))

    def run_master_phase(self, count):
        self.begin("master")
        for i in range(count):
            old = self.task
            master = Master(self.demo, "-s", "reload")
            self.masters.append(master)
            self.phase.reloads += 1
            self.wait_new_task(old, f"master reload {i + 1}", master)
            end = time.monotonic() + DEADLINE_S
            pause = new_pause()
            while not master.poll():
                if time.monotonic() > end:
                    raise SoakError(f"master reload {i + 1}: the master did not end")
                self.look()
                pause()
            self.masters.remove(master)
            self.check_master(master, i + 1)
            if i + 1 == self.args.warmup:
                self.sample("warm-up", force=True)
            else:
                self.sample()
        self.end()

    def run_signal_phase(self, count):
        self.begin("signal")
        for i in range(count):
            old = self.task
            os.kill(self.daemon.pid, signal.SIGHUP)
            self.phase.reloads += 1
            self.wait_new_task(old, f"signal reload {i + 1}")
            self.sample()
        self.end()

    def run_storm(self, rounds, width):
        self.begin("storm")
        for r in range(rounds):
            batch = []
            for _ in range(width):
                batch.append(Master(self.demo, "-s", "reload"))
                self.masters.append(batch[-1])
                self.look()
            self.phase.reloads += width
            # A master's pipe hangs up when it exits: one poll finds the ones worth reaping.
            pending = {m.out: m for m in batch}
            watch = select.poll()
            for fd in pending:
                watch.register(fd, select.POLLIN)
            end = time.monotonic() + DEADLINE_S
            pause = new_pause()
            while pending:
                self.look()
                for fd, _ in watch.poll(0):
                    master = pending[fd]
                    if master.poll():
                        watch.unregister(fd)
                        del pending[fd]
                        self.masters.remove(master)
                        self.check_master(master, r * width + batch.index(master) + 1)
                if pending and time.monotonic() > end:
                    raise SoakError(f"storm round {r + 1}: {len(pending)} masters did not end")
                pause()
            self.sample(quiet=False)
        self.end(quiet_end=False)

    def quit(self):
        """`demo -s quit`; returns (master ok, daemon's wait status, left behind pids)."""
        master = Master(self.demo, "-s", "quit")
        self.masters.append(master)
        procs.wait_for(master.poll, DEADLINE_S, new_pause())
        expected = f"Send signal: {self.daemon.pid} terminated\n".encode()
        quit_ok = master.ok(expected)
        quit_text = master.describe()
        if master.status is not None:
            self.masters.remove(master)
        if self.daemon_status is None:
            self.daemon_status = reap(self.daemon.pid)
        self.daemon.close()
        # The daemon reaps its task before it ends; anything left is a fault.
        left = sorted(set(own_children() + procs.running_program(self.ident)))
        self.count_log()
        return quit_ok, quit_text, left

    def cleanup(self):
        for master in self.masters:
            master.abandon()
        self.masters = []
        if self.daemon is not None:
            self.daemon.close()
            if self.daemon_status is None:
                print(f"  ending the daemon {self.daemon.pid} (SIGKILL)", flush=True)
                kill_and_reap(self.daemon.pid)
                self.daemon_status = -1
        # What is left of the service descends from this process, and each orphan becomes its
        # child (it is a subreaper), so children are ended by their ids until none is left.
        left = procs.end_children(
            DEADLINE_S, report=lambda pid: print(f"  left behind: pid {pid}; SIGKILL", flush=True))
        # Anything else that runs this copy of the program is reported, not ended.
        for pid in procs.running_program(self.ident):
            if pid not in left:
                print(f"  still running the program: pid {pid}", flush=True)
                left.append(pid)
        return left


# ---- the report ----

def pick_rows(samples, rows):
    """Indexes of the samples to show: every marked one, and others spread evenly."""
    marked = [i for i, s in enumerate(samples) if s["note"]]
    others = [i for i, s in enumerate(samples) if not s["note"]]
    room = max(0, rows - len(marked))
    if len(others) > room:
        others = [others[round(k * (len(others) - 1) / max(1, room - 1))]
                  for k in range(room)] if room else []
    return sorted(set(marked + others))


def print_table(samples, rows):
    print()
    shown = pick_rows(samples, rows)
    print(f"== Daemon over time ({len(shown)} of {len(samples)} samples; * busy: taken during "
          f"the storm, outside the verdict) ==")
    print(f"  {'t (s)':>7s}  {'phase':7s} {'reloads':>7s} {'fds':>4s} {'thr':>4s} "
          f"{'VmRSS kB':>9s} {'Pss kB':>7s} {'anon kB':>8s} {'tasks':>5s}  note")
    for i in shown:
        s = samples[i]
        mark = " " if s["quiet"] else "*"
        print(f" {mark}{s['t']:7.1f}  {s['phase']:7s} {s['reloads']:7d} {s['fds']:4d} "
              f"{s['threads']:4d} {s['rss']:9d} {s['pss']:7d} {s['anon']:8d} {s['tasks']:5d}  "
              f"{s['note']}")
    print("  (tasks: most live tasks of the daemon at one look since the previous sample; "
          "anon: Anonymous of smaps_rollup)")


def write_csv(path, samples):
    keys = ["t", "phase", "reloads", "fds", "threads", "rss", "pss", "anon", "tasks", "quiet",
            "note"]
    with open(path, "w") as f:
        f.write(",".join(keys) + "\n")
        for s in samples:
            f.write(",".join(f"{s[k]:.3f}" if k == "t" else str(s[k]) for k in keys) + "\n")


def print_phases(soak):
    print()
    print("== Phases ==")
    for p in soak.phases:
        line = (f"  {p.name:7s} {p.reloads:6d} reloads in {p.busy_s:7.2f} s: {p.rate():7.0f} "
                f"reloads/s")
        if not p.finished:
            line += " (cut short)"
        if p.settle_s is not None:
            line += f"; settled in {p.settle_s * 1e3:.0f} ms"
        print(line)
        looks = ", ".join(f"{n}: {c}" for n, c in sorted(p.polls.items()))
        print(f"  {'':7s} looks by live tasks seen ({looks}); most at once {p.most_tasks()}; "
              f"looks with an ended task not yet reaped {p.unreaped_looks}")
        print(f"  {'':7s} tasks started (flog.log) {p.log_tasks}, signals taken (\"Stop it\") "
              f"{p.log_signals}, new task ids the looks saw {p.new_tasks}")
        if p.masters:
            print(f"  {'':7s} masters {p.masters}, not status 0 with \"Send signal: "
                  f"{soak.daemon.pid} hangup\": {len(p.bad_masters)}")
            for index, text in p.bad_masters[:5]:
                print(f"  {'':9s} #{index}: {text}")


def flat_verdict(soak, tolerance):
    """(ok, lines) over the idle samples from the warm-up on."""
    idle = [s for s in soak.samples if s["quiet"]]
    start = next((i for i, s in enumerate(idle) if s["note"] == "warm-up"), 0)
    idle = idle[start:]
    base, last = idle[0], idle[-1]
    busy = [s for s in soak.samples if not s["quiet"]]
    lines = []
    ok = True
    for key, what in (("fds", "descriptors"), ("threads", "threads")):
        values = sorted({s[key] for s in idle})
        flat = values == [base[key]]
        ok &= flat
        text = (f"{what:11s} {'flat' if flat else 'NOT FLAT'}: {base[key]} after the warm-up, "
                f"{last[key]} at the end, idle samples {values[0]}..{values[-1]}")
        if busy:
            text += f" (busy storm samples {min(s[key] for s in busy)}.."
            text += f"{max(s[key] for s in busy)})"
        lines.append(text)
    moved = {}
    for key in ("rss", "pss", "anon"):
        deltas = [s[key] - base[key] for s in idle]
        moved[key] = (min(deltas), max(deltas), last[key] - base[key])
    within = {k: -tolerance <= lo and hi <= tolerance for k, (lo, hi, _) in moved.items()}
    text = ", ".join(f"{name} {base[k]} -> {last[k]} kB ({moved[k][2]:+d}; idle samples "
                     f"{moved[k][0]:+d}..{moved[k][1]:+d})"
                     for k, name in (("rss", "VmRSS"), ("pss", "Pss"), ("anon", "Anonymous")))
    if all(within.values()):
        lines.append(f"memory      flat: {text}")
    elif within["rss"] and within["anon"]:
        lines.append(f"memory      flat (Pss alone moved, with VmRSS and Anonymous flat: "
                     f"the sharing of its pages changed): {text}")
    else:
        ok = False
        lines.append(f"memory      NOT FLAT: {text}")
    lines.append(f"            (flat: every idle sample from the warm-up on has the same counts,"
                 f" and memory within {tolerance} kB)")
    first = soak.samples[0]["descriptors"]
    final = next(s["descriptors"] for s in reversed(soak.samples) if "descriptors" in s)
    lines.append(f"descriptors at launch: {'; '.join(first)}")
    # The numbers alternate as each task's pidfd is opened before the last one is closed.
    if sorted(d.split(" ", 1)[1] for d in final) != sorted(d.split(" ", 1)[1] for d in first):
        lines.append(f"descriptors at the end: {'; '.join(final)}")
    return ok, lines


def print_verdict(soak, args, quit_result, left_after_cleanup):
    print()
    print("== Verdict ==")
    failures = []
    ok, lines = flat_verdict(soak, args.mem_tolerance_kb)
    for line in lines:
        print(f"  {line}")
    if not ok:
        failures.append("not flat")

    most = max(p.most_tasks() for p in soak.phases)
    per_phase = ", ".join(f"{p.name} {p.most_tasks()}" for p in soak.phases)
    looks_two = sum(c for p in soak.phases for n, c in p.polls.items() if n >= 2)
    text = f"most tasks at once {most} ({per_phase}; expected 1)"
    if most > 1:
        text += f": {looks_two} look(s) saw more than one live task"
        failures.append("more than one task")
    print(f"  {text}")

    bad = sum(len(p.bad_masters) for p in soak.phases)
    total = sum(p.masters for p in soak.phases)
    print(f"  masters: {total - bad} of {total} ended with status 0 and printed exactly "
          f"\"Send signal: {soak.daemon.pid} hangup\"")
    if bad:
        failures.append(f"{bad} master mismatches")

    mismatched = [p for p in soak.phases
                  if p.finished and p.name != "storm" and p.log_tasks != p.reloads]
    for p in mismatched:
        print(f"  {p.name}: {p.reloads} reloads started {p.log_tasks} tasks")
        failures.append(f"{p.name} task count")

    named = [s for s in soak.samples if not s["pid_file_ok"]]
    alive = "alive" if quit_result is not None else "alive up to the failure"
    print(f"  daemon {soak.daemon.pid} {alive} at every sample ({len(soak.samples)}); the pid "
          f"file named it at {len(soak.samples) - len(named)} of them")
    if named:
        failures.append("pid file")
        print(f"    first other content: {named[0]['pid_file']!r} at {named[0]['t']:.1f} s")

    if soak.trouble:
        print(f"  flog.log holds: {', '.join(t.decode() for t in soak.trouble)}")
        failures.append("trouble in flog.log")

    if quit_result is not None:
        quit_ok, quit_text, left = quit_result
        daemon_ok = (soak.daemon_status is not None and soak.daemon_status != -1
                     and os.waitstatus_to_exitcode(soak.daemon_status) == 0)
        print(f"  quit: master {quit_text}; daemon {exit_text(soak.daemon_status)}; left "
              f"running: {', '.join(map(str, left)) if left else 'nothing'}")
        if not quit_ok:
            failures.append("quit master")
        if not daemon_ok:
            failures.append("daemon exit")
        if left:
            failures.append("processes left")
    if left_after_cleanup:
        failures.append("processes ended at cleanup")
    if soak.failure:
        print(f"  cut short: {soak.failure}")
        failures.append("cut short")
    print()
    print("verdict: " + ("PASS" if not failures else "FAIL (" + "; ".join(failures) + ")"))
    return not failures


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive count: {text!r}")
    return value


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--demo", default=procs.DEMO,
                    help="the demo binary (default: build/default/demo/demo)")
    ap.add_argument("--quick", action="store_true",
                    help=f"the short run the test suite makes: {QUICK['master_reloads']} master "
                         f"reloads, {QUICK['signal_reloads']} signals, {QUICK['storm_rounds']} "
                         f"storm rounds")
    ap.add_argument("--master-reloads", type=positive,
                    help=f"reloads by `demo -s reload` (default {FULL['master_reloads']})")
    ap.add_argument("--signal-reloads", type=positive,
                    help=f"reloads by SIGHUP (default {FULL['signal_reloads']})")
    ap.add_argument("--storm-masters", type=positive, default=32,
                    help="masters started at once in each storm round (default 32)")
    ap.add_argument("--storm-rounds", type=positive,
                    help=f"storm rounds (default {FULL['storm_rounds']})")
    ap.add_argument("--warmup", type=positive, default=50,
                    help="master reloads before the baseline sample (default 50)")
    ap.add_argument("--sample-every", type=float, default=0.5, metavar="S",
                    help="seconds between samples (default 0.5)")
    ap.add_argument("--mem-tolerance-kb", type=int, default=16,
                    help="memory drift still counted as flat (default 16 kB)")
    ap.add_argument("--time-limit", type=positive, metavar="S",
                    help="fail, ending the service, once the run has taken S seconds "
                         "(default: no limit)")
    ap.add_argument("--rows", type=positive, default=24, help="rows of the table (default 24)")
    ap.add_argument("--csv", metavar="PATH", help="write every sample to PATH")
    ap.add_argument("--keep", action="store_true",
                    help="keep the scratch directory (its flog.log) and print its path")
    args = ap.parse_args()
    sizes = QUICK if args.quick else FULL
    for key, value in sizes.items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    args.warmup = min(args.warmup, args.master_reloads)
    demo_built = os.path.abspath(args.demo)
    if not os.access(demo_built, os.X_OK):
        sys.exit(f"no demo binary at {demo_built} (build it, or give --demo PATH)")
    if args.sample_every <= 0:
        sys.exit("--sample-every must be positive")
    csv_path = os.path.abspath(args.csv) if args.csv else None

    make_subreaper()
    # A soak stopped from outside still ends the service it started.
    signal.signal(signal.SIGTERM, interrupted)
    workdir = tempfile.mkdtemp(prefix="soak.")
    home = os.getcwd()
    os.chdir(workdir)  # every process of the service logs into flog.log here
    demo = os.path.join(workdir, "demo")
    shutil.copy2(demo_built, demo)
    with open(demo, "rb") as f:
        os.fsync(f.fileno())
    soak = Soak(args, demo, workdir)
    passed = False
    quit_result = None
    left = []
    try:
        print(f"demo {demo_built}\nwork {workdir}")
        print(f"{args.master_reloads} master reloads (warm-up {args.warmup}), "
              f"{args.signal_reloads} signal reloads, storm {args.storm_rounds} x "
              f"{args.storm_masters} masters; a sample every {args.sample_every} s", flush=True)
        wchans, usable = soak.launch()
        where = ", ".join(f"{tid} {w}" for tid, w in sorted(wchans.items()))
        print(f"daemon {soak.daemon.pid}, idle threads: {where}"
              + ("" if usable else " (wchan unreadable: idle means asleep and steady)"),
              flush=True)
        soak.run_master_phase(args.master_reloads)
        soak.run_signal_phase(args.signal_reloads)
        soak.run_storm(args.storm_rounds, args.storm_masters)
        print("quit: ...", end="", flush=True)
        quit_result = soak.quit()
        print(" done", flush=True)
    except SoakError as e:
        print(f"\nsoak failed: {e}", file=sys.stderr, flush=True)
        soak.failure = str(e)
        if soak.phase is not None and not soak.phase.finished:
            soak.stop_clock()
            soak.phase.log_tasks, soak.phase.log_signals = soak.count_log()
    except (KeyboardInterrupt, Interrupted) as e:
        print(f"\ninterrupted ({e or 'SIGINT'}); ending the service", file=sys.stderr, flush=True)
        soak.phases = []  # a phase cut short has no figures to report
    finally:
        # A second stop from outside would cut the cleanup short and leave the service running.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        left = soak.cleanup()
        os.chdir(home)
    try:
        if soak.daemon is not None and soak.phases:
            print_phases(soak)
            print_table(soak.samples, args.rows)
            if csv_path:
                write_csv(csv_path, soak.samples)
                print(f"  every sample: {csv_path}")
            passed = print_verdict(soak, args, quit_result, left) and quit_result is not None
    finally:
        if args.keep:
            print(f"scratch directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
