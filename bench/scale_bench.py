#!/usr/bin/env python3
"""Memory of N idle services on one host: the demo's daemons beside a floor supervisor in C.

Run by hand, not in CI; needs the Python standard library only.  For each N (--scale, 1, 10,
50 and 200 by default) and each kind of supervisor, N instances run alone, each with its one
idle service, and the script reads smaps_rollup of every supervisor and every service process:
the total Pss and private pages (clean and dirty) of the supervisors alone and with their
services, and the same per service.

The kinds:
  tolvane       the demo: N daemons (each launched by its master, in its own directory), each
                with its task;
  floor         idle_floor (bench/idle_floor.c), the least a supervisor in C can be: one
                thread, no heap, sigwaitinfo, vfork and execve, supervising bench_idle;
  runsv, s6-supervise
                the peers of supervisor_bench.py, only when installed, supervising bench_idle.

After the totals of the largest N, the first supervisor of each kind is shown mapping by
mapping from /proc/<pid>/smaps (Rss, Pss and private kB of each), so that what the daemon
holds beyond the floor can be named.  Every process the script starts is ended by its own
id; the script is a child subreaper and reaps whatever it was handed."""

import argparse
import os
import shutil
import sys
import tempfile

import procs
import supervisor_bench as sb

FLOOR_NAME = "floor"


class Floor(sb.Supervisor):
    """idle_floor supervising the idle program; SIGTERM ends both."""

    name = FLOOR_NAME

    def __init__(self, floor, idle, directory):
        super().__init__()
        os.makedirs(directory)
        self.run = os.path.join(directory, "run")
        procs.place(idle, self.run)
        self.floor = floor
        self.ident = procs.program_id(self.run)

    def start(self):
        self.pid = procs.spawn([self.floor, self.run], sb.SERVICE_ENV)

    def shut(self):
        super().shut()
        if self.pid is None:
            return
        # The floor kills and reaps its child before it exits; kill_and_reap stands behind it.
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass
        if sb.reap(self.pid) is None:
            sb.kill_and_reap(self.pid)
        if self.service is not None:
            sb.end_orphan(self.service)
        self.pid = None
        self.service = None

    def close(self):
        pass


def mappings(pid):
    """Each mapping of pid: (name, perms, size, rss, pss, private) in kB, in address order."""
    out = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                name = head[5].strip() if len(head) > 5 else "[anonymous]"
                current = {"name": name, "perms": head[1], "size": (end - start) // 1024,
                           "rss": 0, "pss": 0, "private": 0}
                out.append(current)
            elif current is not None and head[0] in ("Rss:", "Pss:"):
                current[head[0][:-1].lower()] = int(head[1])
            elif current is not None and head[0] in ("Private_Clean:", "Private_Dirty:"):
                current["private"] += int(head[1])
    return out


def find_floor(demo):
    built = os.path.normpath(os.path.join(os.path.dirname(demo), "..", "bench", "idle_floor"))
    return built if os.access(built, os.X_OK) else None


def report(counts, names, scale, detail, missing):
    print()
    print("== N idle services on one host (kB; each kind's N instances alone) ==")
    sb.scale_table(counts, names, scale, missing, decimals=1)
    print()
    print("== Ratios per service, supervisors alone (Pss / private pages) ==")
    for name in names[1:]:
        parts = []
        for n in counts:
            mine, theirs = scale[(names[0], n)]["supervisors"], scale[(name, n)]["supervisors"]
            parts.append(f"N={n} {mine['pss'] / theirs['pss']:.2f} / "
                         f"{mine['private'] / theirs['private']:.2f}")
        print(f"  tolvane / {name}: {', '.join(parts)}")
    for name, (n, maps) in detail.items():
        print()
        print(f"== {name}: mappings of one supervisor of {n} (kB) ==")
        print(f"  {'size':>6s} {'Rss':>5s} {'Pss':>6s} {'priv':>5s} perms name")
        total = {"rss": 0, "pss": 0, "private": 0}
        for m in maps:
            for k in total:
                total[k] += m[k]
            print(f"  {m['size']:6d} {m['rss']:5d} {m['pss']:6d} {m['private']:5d} {m['perms']} "
                  f"{m['name']}")
        print(f"  {'':6s} {total['rss']:5d} {total['pss']:6d} {total['private']:5d} total")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--demo", default=procs.DEMO,
                    help="the demo binary (default: build/default/demo/demo)")
    ap.add_argument("--idle", default=None,
                    help="the idle service (default: bench/bench_idle of the demo's build tree)")
    ap.add_argument("--floor", default=None,
                    help="the floor supervisor (default: bench/idle_floor of the demo's build "
                         "tree; without one the floor is left out)")
    ap.add_argument("--scale", type=sb.parse_counts, default=[1, 10, 50, 200], metavar="N,N,...",
                    help="numbers of idle services (default 1,10,50,200)")
    args = ap.parse_args()
    demo = os.path.abspath(args.demo)
    if not os.access(demo, os.X_OK):
        sys.exit(f"no demo binary at {demo} (build it, or give --demo PATH)")
    floor = os.path.abspath(args.floor) if args.floor else find_floor(demo)
    idle_given = os.path.abspath(args.idle) if args.idle else None

    procs.make_subreaper()
    workdir = tempfile.mkdtemp(prefix="scale_bench.")
    home = os.getcwd()
    os.chdir(workdir)
    try:
        idle = idle_given or sb.build_idle(demo, workdir)
        demo_file = os.path.join(workdir, "demo.program")
        idle_file = os.path.join(workdir, "idle.program")
        procs.place(demo, demo_file)
        procs.place(idle, idle_file)
        kinds = [(sb.Tolvane.name, lambda d: sb.Tolvane(demo_file, d))]
        missing = []
        if floor is not None:
            kinds.append((FLOOR_NAME, lambda d: Floor(floor, idle_file, d)))
        else:
            print("floor: idle_floor not built (a C compiler is needed)")
            missing.append(FLOOR_NAME)
        for cls in sb.PEERS:
            if all(shutil.which(t) for t in cls.tools):
                kinds.append((cls.name, lambda d, cls=cls: cls(idle_file, d)))
            else:
                print(f"{cls.name}: not installed")
                missing.append(cls.name)
        print(f"demo {demo}\nidle {idle}\nfloor {floor}\nwork {workdir}", flush=True)
        detail = {}

        def inspect(name, n, group):
            if n == max(args.scale):
                detail[name] = (n, mappings(group[0].pid))

        scale = sb.measure_scale(args.scale, kinds, workdir, inspect)
        report(args.scale, [name for name, _ in kinds], scale, detail, missing)
    except sb.BenchError as e:
        print(f"benchmark failed: {e}", file=sys.stderr)
        return 1
    finally:
        procs.end_children(
            sb.DEADLINE_S,
            report=lambda pid: print(f"  left behind: pid {pid}; SIGKILL", flush=True))
        os.chdir(home)
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
