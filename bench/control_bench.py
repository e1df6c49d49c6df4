#!/usr/bin/env python3
"""The kit's control command against the floor: `demo -s reload` beside bench_sighup, a C
program that does nothing but read the daemon's id from the pid file and send it SIGHUP.

Run by hand, not in CI; needs the Python standard library only.  It launches the demo from a
scratch directory and runs the two commands in alternation, A B A B ..., so that a change in
the machine's load touches both alike.  Each run is timed as a whole process, from its spawn
to its reap (wall), with the CPU time the kernel accounts to it (user + system, from wait4).
Both commands make the daemon restart its task; before the next run the new task must exist
and have made its exec, so that no run overlaps the restart that the previous one caused.

It prints the median and quartiles of each figure for both, and the ratio kit / floor: of the
medians, and the median of the ratios of each pair (the robust one on a noisy machine).

With --fail-launch it also times a launch that fails: the demo copied into a directory it
cannot write as the user it runs as (a pid file that cannot be made), which must exit 1
with one line on standard error, and nothing left running.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import procs
from procs import make_subreaper, own_children, program_id

DEADLINE_S = 10.0
SERVICE_ENV = procs.service_env()


class BenchError(Exception):
    pass


def timed(argv, cwd, out_fd):
    """Runs argv in cwd to its end: (wall ns, CPU ns, exit code).

    This process moves into cwd before the clock starts, so that the time is the spawn's and
    the run's alone."""
    home = os.getcwd()
    os.chdir(cwd)
    try:
        t0 = time.perf_counter_ns()
        pid = procs.spawn(argv, SERVICE_ENV, stdin=procs.INHERIT, stdout=out_fd, stderr=out_fd)
        _, status, usage = os.wait4(pid, 0)
        t1 = time.perf_counter_ns()
    finally:
        os.chdir(home)
    cpu = round((usage.ru_utime + usage.ru_stime) * 1e9)
    return t1 - t0, cpu, os.waitstatus_to_exitcode(status)


def wait_for_task(daemon, old, ident):
    """The daemon's one task once it is not old and has made its exec."""
    kids = []

    def new_task():
        kids[:] = procs.children(daemon)
        return procs.new_task(kids, old, ident) if len(kids) == 1 else None

    task = procs.wait_for(new_task, DEADLINE_S, lambda: time.sleep(0.0005))
    if task is None:
        raise BenchError(f"the daemon {daemon} started no new task (children {kids})")
    return task


def fmt_us(values):
    st = procs.summary(values)
    return f"{st['median'] / 1e3:8.1f} us  ({st['q1'] / 1e3:.1f} - {st['q3'] / 1e3:.1f})"


class Service:
    """One copy of a demo build, launched from a directory of its own."""

    def __init__(self, demo, directory):
        os.makedirs(directory)
        self.dir = directory
        self.program = os.path.join(directory, "demo")
        shutil.copy2(demo, self.program)
        self.ident = program_id(self.program)
        self.pid_file = os.path.join(directory, "demo.pid")
        self.out = os.open(os.path.join(directory, "commands.out"),
                           os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        self.daemon = None
        self.task = None

    def launch(self):
        _, _, code = timed([self.program], self.dir, self.out)
        if code != 0:
            raise BenchError(f"the launch of {self.program} exited {code}")
        named = procs.read_pid_file(self.pid_file)
        if not isinstance(named, int) or named not in own_children():
            raise BenchError(f"the pid file names {named!r}, not a child of this process")
        self.daemon = named
        self.task = wait_for_task(self.daemon, None, self.ident)

    def run(self, argv):
        """Runs a command that restarts the task; its figures once the new task runs."""
        wall, cpu, code = timed(argv, self.dir, self.out)
        if code != 0:
            raise BenchError(f"{' '.join(argv)} exited {code}")
        self.task = wait_for_task(self.daemon, self.task, self.ident)
        return wall, cpu

    def close(self):
        if self.daemon is not None:
            timed([self.program, "-s", "quit"], self.dir, self.out)
            procs.reap_or_kill(self.daemon, DEADLINE_S, DEADLINE_S)
            self.daemon = None
        os.close(self.out)


def measure(demos, sighup, rounds, warmup, workdir):
    """For each demo build, the (wall, cpu) samples of its command and of the floor."""
    services = []
    samples = [{"kit": ([], []), "floor": ([], [])} for _ in demos]
    try:
        for i, demo in enumerate(demos):
            services.append(Service(demo, os.path.join(workdir, f"service-{i}")))
            services[-1].launch()
        for i in range(warmup + rounds):
            for service, sample in zip(services, samples):
                kit = ("kit", [service.program, "-s", "reload"])
                floor = ("floor", [sighup, service.pid_file])
                # Which goes first alternates too, so that neither always follows the other.
                for name, argv in (kit, floor) if i % 2 == 0 else (floor, kit):
                    wall, cpu = service.run(argv)
                    if i >= warmup:
                        sample[name][0].append(wall)
                        sample[name][1].append(cpu)
    finally:
        for service in services:
            service.close()
        procs.end_children(DEADLINE_S)  # a task orphaned by a failure: ended by its id
    return samples


def measure_failed_launch(demo, rounds, workdir):
    """A launch whose pid file cannot be made: the demo in a directory this user cannot write."""
    directory = os.path.join(workdir, "readonly")
    os.makedirs(directory)
    program = os.path.join(directory, "demo")
    shutil.copy2(demo, program)
    os.chmod(directory, 0o555)
    run_as = None
    if os.geteuid() == 0:  # root writes anywhere: the launch runs as nobody instead
        run_as = 65534
    errors = os.path.join(workdir, "failed-launch.err")
    walls = []
    try:
        for _ in range(rounds):
            err = os.open(errors, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
            t0 = time.perf_counter_ns()
            pid = os.fork()
            if pid == 0:
                try:
                    os.chdir(workdir)
                    os.dup2(err, 2)
                    if run_as is not None:
                        os.setgroups([])
                        os.setgid(run_as)
                        os.setuid(run_as)
                    os.execv(program, [program])
                finally:
                    os._exit(127)
            _, status = os.waitpid(pid, 0)
            walls.append(time.perf_counter_ns() - t0)
            os.close(err)
            code = os.waitstatus_to_exitcode(status)
            with open(errors) as f:
                lines = f.read().splitlines()
            if code != 1 or len(lines) != 1:
                raise BenchError(f"a failed launch exited {code} and printed {lines!r}")
            if own_children():
                raise BenchError(f"a failed launch left {own_children()} running")
    finally:
        os.chmod(directory, 0o755)
        procs.end_children(DEADLINE_S)
    return walls, lines[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_demo = procs.DEMO
    ap.add_argument("--demo", action="append",
                    help=f"the demo build; more than one are measured side by side, each with "
                         f"its own service (default {default_demo})")
    ap.add_argument("--sighup", default=os.path.join(procs.BUILD_DIR, "bench", "bench_sighup"))
    ap.add_argument("--rounds", type=int, default=400, help="pairs counted (default 400)")
    ap.add_argument("--warmup", type=int, default=20, help="pairs not counted, first")
    ap.add_argument("--fail-launch", type=int, default=0, metavar="N",
                    help="also time N launches that fail")
    args = ap.parse_args()
    for path in (args.demo or [default_demo]) + [args.sighup]:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not built (cmake --build --preset default --target "
                     "tolvane_kit_demo tolvane_kit_bench_sighup)")
    make_subreaper()
    workdir = tempfile.mkdtemp(prefix="tolvane-control-")
    os.chmod(workdir, 0o755)
    try:
        demos = [os.path.abspath(d) for d in args.demo or [default_demo]]
        all_samples = measure(demos, os.path.abspath(args.sighup), args.rounds, args.warmup,
                              workdir)
        print(f"{args.rounds} pairs in alternation, after {args.warmup} not counted "
              "(median, quartiles)")
        for demo, samples in zip(demos, all_samples):
            kit_wall, kit_cpu = samples["kit"]
            floor_wall, floor_cpu = samples["floor"]
            if len(demos) > 1:
                print(demo)
            print(f"  demo -s reload   wall {fmt_us(kit_wall)}   cpu {fmt_us(kit_cpu)}")
            print(f"  bench_sighup     wall {fmt_us(floor_wall)}   cpu {fmt_us(floor_cpu)}")
            for what, kit, floor in (("wall", kit_wall, floor_wall),
                                     ("cpu", kit_cpu, floor_cpu)):
                pairs = [k / f for k, f in zip(kit, floor) if f > 0]
                print(f"  kit / floor {what:4}: "
                      f"{statistics.median(kit) / statistics.median(floor):.3f} of the medians, "
                      f"{statistics.median(pairs):.3f} median of the pairs")
        if args.fail_launch:
            walls, line = measure_failed_launch(demos[0], args.fail_launch, workdir)
            print(f"a launch that fails, {args.fail_launch} runs: wall {fmt_us(walls)}")
            print(f"  it says: {line}")
    except BenchError as e:
        sys.exit(f"control_bench: {e}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
