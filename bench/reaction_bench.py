#!/usr/bin/env python3
"""The kit's reaction to a reload against a floor supervisor: SIGHUP to the supervisor, up to
the new task's own clock read at the start of its StartFn.

Run by hand, not in CI; needs the Python standard library only.  Both supervisors run the
same program file, bench_reaction_host ([reaction_host.cpp]), as the same task: the kit's
daemon starts it as a launch of it does, and bench_floor_supervisor ([floor_supervisor.c])
starts it with the one environment string "_tolvane=t_dtask", as the daemon does.  The task
reads CLOCK_MONOTONIC first thing in StartFn and writes it to a FIFO named by its argument;
the benchmark reads the same clock just before it sends SIGHUP, so a sample is the whole
reaction: the supervisor's wake-up, the old task's kill and reap, the new task's start, and
the new task's own start-up up to StartFn, which both pay alike.

The supervisors take turns, round after round (floor, kit, floor, kit... and with --host
given more than once, a floor and a kit service for each build), so that a change in the
machine's load touches all of them alike.  It prints the median and quartiles of each and
the ratio kit / floor: of the medians, and the median of the ratios of each round's pair.
"""

import argparse
import os
import select
import shutil
import signal
import statistics
import struct
import sys
import tempfile
import time

import procs
from procs import make_subreaper

DEADLINE_S = 10.0
SERVICE_ENV = procs.service_env()
BENCH_DIR = os.path.join(procs.BUILD_DIR, "bench")
MARK = struct.Struct("=q")  # the task's clock, as reaction_host.cpp writes it


class BenchError(Exception):
    pass



class Service:
    """One supervisor and its task, in a directory of its own, with the FIFO of its marks."""

    def __init__(self, name, host, directory):
        self.name = name
        self.dir = directory
        os.makedirs(directory)
        self.program = os.path.join(directory, "host")
        procs.place(host, self.program)
        self.fifo = os.path.join(directory, "mark.fifo")
        os.mkfifo(self.fifo, 0o600)
        # Read and write: the FIFO stays open between two tasks, and a task's open for writing
        # never waits for a reader.
        self.fd = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        self.pid = None  # the supervising process
        self.samples = []

    def read_mark(self):
        """The next task's clock, waited for up to DEADLINE_S."""
        ready, _, _ = select.select([self.fd], [], [], DEADLINE_S)
        if not ready:
            raise BenchError(f"{self.name}: no task reached StartFn within {DEADLINE_S:.0f} s")
        data = os.read(self.fd, MARK.size)
        if len(data) != MARK.size:
            raise BenchError(f"{self.name}: a mark of {len(data)} bytes")
        return MARK.unpack(data)[0]

    def drain(self):
        try:
            while os.read(self.fd, 4096):
                pass
        except BlockingIOError:
            pass

    def react(self):
        """One reload: SIGHUP, then the new task's mark; the sample in ns."""
        self.drain()
        t0 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        os.kill(self.pid, signal.SIGHUP)
        return self.read_mark() - t0

    def stop(self):
        """SIGTERM to the supervisor, which ends its task; both are reaped, by their ids."""
        if self.pid is None:
            return
        os.kill(self.pid, signal.SIGTERM)
        if procs.reap(self.pid, DEADLINE_S) is None:
            print(f"  {self.name}: {self.pid} still alive after SIGTERM; SIGKILL", flush=True)
            procs.kill_and_reap(self.pid, DEADLINE_S)
        self.pid = None

    def close(self):
        os.close(self.fd)


class Kit(Service):
    def launch(self):
        # The master launches the daemon and ends; the daemon is then this process's child.
        master = procs.spawn([self.program, self.fifo], SERVICE_ENV, cwd=self.dir)
        status = procs.reap(master, DEADLINE_S)
        if status is None or os.waitstatus_to_exitcode(status) != 0:
            raise BenchError(f"{self.name}: the launch ended with {procs.exit_text(status)}")
        pid_file = self.program + ".pid"
        self.pid = procs.wait_for(lambda: procs.read_pid_file(pid_file), DEADLINE_S)
        if not isinstance(self.pid, int):
            raise BenchError(f"{self.name}: {pid_file} names no daemon ({self.pid!r})")
        self.read_mark()


class Floor(Service):
    def __init__(self, name, host, floor, directory):
        super().__init__(name, host, directory)
        self.floor = floor

    def launch(self):
        self.pid = procs.spawn([self.floor, self.program, self.fifo], SERVICE_ENV, cwd=self.dir)
        self.read_mark()


def us(ns):
    return ns / 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", action="append", default=None,
                    help="a build of bench_reaction_host (default: the default preset's); given "
                         "more than once, each build is measured with a floor of its own")
    ap.add_argument("--floor", default=os.path.join(BENCH_DIR, "bench_floor_supervisor"),
                    help="bench_floor_supervisor (default: the default preset's)")
    ap.add_argument("--rounds", type=int, default=300, help="measured rounds (default 300)")
    ap.add_argument("--warmup", type=int, default=20, help="rounds not counted (default 20)")
    ap.add_argument("--gap-ms", type=float, default=20.0,
                    help="pause before each reload, so that the last one has settled "
                         "(default 20)")
    args = ap.parse_args()
    hosts = [os.path.abspath(h) for h in
             (args.host or [os.path.join(BENCH_DIR, "bench_reaction_host")])]
    floor = os.path.abspath(args.floor)
    for path in hosts + [floor]:
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path} (build the targets tolvane_kit_bench_reaction_host "
                     f"and tolvane_kit_bench_floor_supervisor, or give --host / --floor)")
    if args.rounds < 1 or args.warmup < 0 or args.gap_ms < 0:
        sys.exit("--rounds must be positive, --warmup and --gap-ms not negative")

    make_subreaper()
    workdir = tempfile.mkdtemp(prefix="reaction_bench.")
    services = []
    pairs = []
    try:
        for i, host in enumerate(hosts):
            tag = f" #{i + 1}" if len(hosts) > 1 else ""
            pair = (Floor(f"floor{tag}", host, floor, os.path.join(workdir, f"floor{i}")),
                    Kit(f"kit{tag}", host, os.path.join(workdir, f"kit{i}")))
            pairs.append(pair)
            services.extend(pair)
        print(f"floor {floor}")
        for i, host in enumerate(hosts):
            print(f"host{' #' + str(i + 1) if len(hosts) > 1 else ''} {host}")
        print(f"work {workdir}\n{args.warmup} + {args.rounds} reloads each, in turn, "
              f"{args.gap_ms:g} ms apart", flush=True)
        for s in services:
            s.launch()
        for r in range(args.warmup + args.rounds):
            for s in services:
                time.sleep(args.gap_ms / 1e3)
                ns = s.react()
                if r >= args.warmup:
                    s.samples.append(ns)
            if (r + 1) % 100 == 0:
                print(f"  round {r + 1}/{args.warmup + args.rounds} done", flush=True)
        for s in services:
            s.stop()

        print()
        print("== SIGHUP to the new task's StartFn (us) ==")
        for s in services:
            st = procs.summary(s.samples)
            print(f"  {s.name:9s} median {us(st['median']):8.1f}  quartiles "
                  f"{us(st['q1']):8.1f} - {us(st['q3']):8.1f}  min {us(st['min']):8.1f}  "
                  f"p90 {us(st['p90']):8.1f}  (n={st['n']})")
        for floor_s, kit_s in pairs:
            of_medians = statistics.median(kit_s.samples) / statistics.median(floor_s.samples)
            of_pairs = statistics.median(k / f for k, f in zip(kit_s.samples, floor_s.samples))
            print(f"  {kit_s.name} / {floor_s.name}: {of_medians:.3f} of the medians; "
                  f"{of_pairs:.3f} median of the pairs")
    except BenchError as e:
        print(f"benchmark failed: {e}", file=sys.stderr)
        return 1
    finally:
        for s in services:
            try:
                s.stop()
            except ProcessLookupError:
                pass
            s.close()
        # Whatever descendant this process has adopted and not yet reaped (a task whose
        # supervisor was killed), by its pid.
        procs.end_children(
            DEADLINE_S, report=lambda pid: print(f"  left behind: pid {pid}; SIGKILL", flush=True))
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
