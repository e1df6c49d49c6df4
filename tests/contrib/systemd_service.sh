#!/usr/bin/env bash
# Runs a service of the kit (the demo, or the example) under a real systemd: systemd boots as
# PID 1 of a throw-away container (the host's own /usr on a volatile root, no network), the
# built program is installed there at the path the units name, and each unit of contrib/ given
# is installed as shipped and, through a few rounds of start, reload and stop, checked the way
# an administrator would see it:
#   start   succeeds; MainPID is the daemon (the program, running one task, its id in the pid
#           file, the one in the unit's runtime directory), and it does not run as root;
#   reload  replaces the task and keeps MainPID;
#   stop    leaves the unit inactive with none of the service's processes running;
# then the unit's journal has no warning (priority warning or worse) and no line about the pid
# file, and, with --task-line, each task's line (a message of the unit's journal, as the task
# logs it with its configuration from the unit's Environment=) once a task; its exposure under `systemd-analyze security --offline=true` is at most the figure
# given with it. Last, the daemon is killed (SIGKILL), then the task is (SIGSEGV): each time
# the unit starts a new daemon and task by itself, the crash is logged at warn, and a stop
# then still leaves nothing running. The crash is looked for in flog.log in the unit's logs
# directory, or in the journal for a unit without one.
# The container boots basic.target only: what the host's packages hang on multi-user.target
# (a wait for a network that the private network never brings, say) is not started.
# The container is started from a private mount namespace with a tmpfs of its own on /run and
# from a cgroup of its own in every cgroup hierarchy of this process; it is torn down by the
# id of its PID 1, and the cgroups are removed, so nothing is left on the host.
# Needs root and systemd-nspawn; without them it says so and is skipped (exit 77), unless
# TOLVANE_KIT_NO_SKIP is set, where it fails.
# Usage: systemd_service.sh [--task-line TEXT] PROGRAM SCRATCH UNIT MAX-EXPOSURE [UNIT MAX-EXPOSURE]...
set -euo pipefail
task_line=
if [[ ${1:-} == --task-line ]]; then
  task_line=$2
  shift 2
fi
demo=$(realpath "$1") scratch=$(realpath -m "$2")
shift 2
(($# >= 2 && $# % 2 == 0)) || { echo "usage: $0 DEMO SCRATCH UNIT MAX-EXPOSURE..." >&2; exit 2; }
rounds=3
# Once a unit is being tried, a failure shows its status, its journal and its log too.
current=
fail() {
  echo "FAILED: $*" >&2
  if [[ -n $current ]]; then
    ct systemctl status --no-pager "$current" >&2 || true
    ct journalctl --no-pager --unit "$current" >&2 || true
    local logs
    logs=$(value "$current_file" LogsDirectory)
    if [[ -n $logs ]]; then
      echo "--- /var/log/$logs/flog.log" >&2
      ct tail -n 40 "/var/log/$logs/flog.log" >&2 || true
    fi
  fi
  exit 1
}
skip() {
  [[ -z ${TOLVANE_KIT_NO_SKIP:-} ]] || fail "cannot run: $*"
  echo "SKIPPED: $*"
  exit 77
}
((EUID == 0)) || skip "needs root"
for tool in systemd-nspawn nsenter unshare timeout; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (systemd-nspawn: systemd-container)"
done
[[ -x /usr/lib/systemd/systemd ]] || skip "systemd is not installed"

value() { sed -n "s/^$2=//p" "$1"; }
# The program is the last word of the first unit's ExecStart, and every unit runs the same.
program=$(value "$(realpath "$1")" ExecStart)
program=${program##* }

rm -rf "$scratch"
mkdir -p "$scratch"
mounts_before=$(awk '{print $5}' /proc/self/mountinfo | sort)

# A cgroup of the container's own below this process's cgroup, in every hierarchy.
tag=tolvane-kit-systemd-$$-$RANDOM
cgroups=()
while IFS=: read -r _ controllers path; do
  # The mount point and mounted root of this hierarchy: cgroup2 for the empty controller
  # list, else the cgroup mount whose options hold every listed controller.
  read -r root mount < <(awk -v want="$controllers" '{
      for (i = 7; $i != "-"; i++) {}
      type = $(i + 1); n = split($(i + 3), opts, ","); m = split(want, w, ",")
      if (want == "" && type != "cgroup2") next
      if (want != "" && type != "cgroup") next
      ok = 1
      for (j = 1; j <= m; j++) { f = 0; for (k = 1; k <= n; k++) if (opts[k] == w[j]) f = 1; if (!f) ok = 0 }
      if (ok) { print $4, $5; exit }
    }' /proc/self/mountinfo) || true
  [[ -n ${mount:-} ]] || skip "the cgroup hierarchy '$controllers' is not mounted here"
  [[ $root == / ]] || path=${path#"$root"}
  dir=$mount${path%/}/$tag
  mkdir "$dir" || skip "cannot make the cgroup $dir"
  cgroups+=("$dir")
  if [[ -f $dir/cpuset.cpus && -z $(cat "$dir/cpuset.cpus") ]]; then
    cat "${dir%/*}/cpuset.cpus" > "$dir/cpuset.cpus"
    cat "${dir%/*}/cpuset.mems" > "$dir/cpuset.mems"
  fi
  unset root mount
done < /proc/self/cgroup

nspawn=
leader=
teardown() {
  local status=$?
  if [[ -n $leader ]]; then
    # The container's PID 1: with it every process of the container ends.
    kill -KILL "$leader" 2> /dev/null || true
  fi
  if [[ -n $nspawn ]]; then
    local deadline=$((SECONDS + 30))
    while kill -0 "$nspawn" 2> /dev/null && [[ $(awk '{print $3}' "/proc/$nspawn/stat" 2>/dev/null) != Z ]]; do
      if ((SECONDS > deadline)); then
        kill -KILL "$nspawn" 2> /dev/null || true
        break
      fi
      sleep 0.05
    done
    wait "$nspawn" 2> /dev/null || true
  fi
  local dir deadline=$((SECONDS + 30))
  for dir in "${cgroups[@]}"; do
    while [[ -n $(find "$dir" -name cgroup.procs -exec cat {} + 2> /dev/null) ]]; do
      ((SECONDS < deadline)) || break
      sleep 0.05
    done
    find "$dir" -depth -type d -exec rmdir {} + 2> /dev/null || true
    if [[ -e $dir ]]; then
      echo "FAILED: the cgroup $dir could not be removed" >&2
      status=1
    fi
  done
  local mounts_new
  mounts_new=$(comm -13 <(echo "$mounts_before") <(awk '{print $5}' /proc/self/mountinfo | sort))
  if [[ -n $mounts_new ]]; then
    echo "FAILED: new mounts on the host: $mounts_new" >&2
    status=1
  fi
  exit "$status"
}
trap teardown EXIT

(
  for dir in "${cgroups[@]}"; do
    echo "$BASHPID" > "$dir/cgroup.procs"
  done
  exec unshare --mount --propagation private -- bash -c '
    mount -t tmpfs -o mode=0755 tmpfs /run &&
    exec systemd-nspawn --directory=/ --volatile=yes --register=no --keep-unit \
      --private-network -b systemd.firstboot=off systemd.unit=basic.target' \
      < /dev/null > "$scratch/container.log" 2>&1
) &
nspawn=$!

# Polls until the command holds, for up to a minute.
wait_until() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}
# The container's PID 1: a child of systemd-nspawn whose id in its own namespace is 1, once it
# runs systemd.
find_leader() {
  local kid
  for kid in $(cat "/proc/$nspawn/task/$nspawn/children" 2> /dev/null); do
    if grep -qE '^NSpid:\s+[0-9]+\s+1$' "/proc/$kid/status" 2> /dev/null &&
      [[ $(tr '\0' ' ' < "/proc/$kid/cmdline") == */systemd\ * ]]; then
      leader=$kid
      return 0
    fi
  done
  kill -0 "$nspawn" 2> /dev/null || fail "the container did not start: $(cat "$scratch/container.log")"
  return 1
}
wait_until find_leader || fail "no container came up: $(cat "$scratch/container.log")"

ct() { timeout 60 nsenter --target "$leader" --all -- "$@"; }
booted() {
  local state
  state=$(ct systemctl is-system-running --wait 2> /dev/null) || true
  [[ $state == running || $state == degraded ]]
}
wait_until booted || fail "systemd did not finish booting: $(ct systemctl is-system-running 2>&1)"
ct systemctl --no-pager --failed --plain --no-legend > "$scratch/failed-units" || true

mkdir -p "/proc/$leader/root${program%/*}"
cp "$demo" "/proc/$leader/root$program"
chmod 0755 "/proc/$leader/root$program"

show() { ct systemctl show --property "$1" --value "$name"; }
children() { ct cat "/proc/$1/task/$1/children" 2> /dev/null || true; }
one_task() {
  local kids
  kids=$(children "$1")
  [[ $kids =~ ^[0-9]+\ ?$ && ${kids% } != "${2:-}" ]] && task=${kids% }
}
is_active() { [[ $(show ActiveState) == active ]]; }
demo_processes() {
  ct bash -c 'for exe in /proc/[0-9]*/exe; do
      [[ $(readlink "$exe") == "$0" ]] && echo "${exe//[^0-9]/}"
    done; true' "$program"
}
# The process's real and effective user ids, and its program file.
uids() { ct cat "/proc/$1/status" | awk '/^Uid:/ {print $2, $3}'; }
exe() { ct readlink "/proc/$1/exe"; }

run_unit() {
  local unit=$1 max=$2 name round main first recorded runtime pid_file out exposure
  name=${unit##*/}
  current=$name current_file=$unit
  cp "$unit" "/proc/$leader/root/etc/systemd/system/$name"
  ct systemctl daemon-reload
  out=$(ct systemd-analyze verify "/etc/systemd/system/$name" 2>&1) || fail "$name: systemd-analyze verify: $out"
  [[ -z $out ]] || fail "$name: systemd-analyze verify in the container: $out"
  runtime=$(value "$unit" RuntimeDirectory)
  [[ -n $runtime ]] || fail "$name has no RuntimeDirectory="
  # The program names its pid file; it is the only one in the runtime directory.
  pid_file=/run/$runtime/*.pid

  for ((round = 1; round <= rounds; round++)); do
    ct systemctl start "$name" || fail "$name round $round: systemctl start failed: $(ct systemctl status --no-pager "$name")"
    is_active || fail "$name round $round: $(show ActiveState) after start"
    main=$(show MainPID)
    ((main != 0)) || fail "$name round $round: no MainPID"
    [[ $(exe "$main") == "$program" ]] || fail "$name round $round: MainPID $main runs $(exe "$main")"
    recorded=$(ct bash -c "cat $pid_file" 2> /dev/null) || true
    [[ $main == "$recorded" ]] || fail "$name round $round: MainPID $main, $pid_file says '$recorded'"
    read -r ruid euid < <(uids "$main")
    ((ruid != 0 && euid != 0)) || fail "$name round $round: the daemon $main runs as uid $ruid/$euid"
    task=
    wait_until one_task "$main" || fail "$name round $round: the daemon $main runs no task"
    first=$task
    [[ $(exe "$first") == "$program" ]] || fail "$name round $round: the task $first runs $(exe "$first")"
    ! ct cat "/proc/$first/environ" | tr '\0' '\n' | grep -q '^NOTIFY_SOCKET=' ||
      fail "$name round $round: NOTIFY_SOCKET reached the task"

    ct systemctl reload "$name" || fail "$name round $round: systemctl reload failed"
    wait_until one_task "$main" "$first" || fail "$name round $round: the task $first was not replaced"
    [[ $(show MainPID) == "$main" ]] || fail "$name round $round: MainPID became $(show MainPID)"
    wait_until is_active || fail "$name round $round: $(show ActiveState) after reload"

    ct systemctl stop "$name" || fail "$name round $round: systemctl stop failed"
    [[ $(show ActiveState) == inactive ]] || fail "$name round $round: $(show ActiveState) after stop"
    [[ $(show MainPID) == 0 ]] || fail "$name round $round: MainPID $(show MainPID) after stop"
    [[ $(show Result) == success ]] || fail "$name round $round: result $(show Result) after stop"
    left=$(demo_processes)
    [[ -z $left ]] || fail "$name round $round: still running after stop: $left"
    echo "$name round $round: daemon $main (uid $euid), task $first then $task, stopped"
  done

  ct journalctl --sync || true
  ct journalctl --no-pager --output=short-monotonic --unit "$name" > "$scratch/$name.journal"
  ct journalctl --no-pager --output=short-monotonic --unit "$name" --priority warning \
    > "$scratch/$name.warnings" || true
  grep -v '^-- ' "$scratch/$name.warnings" > "$scratch/$name.warnings.only" || true
  [[ ! -s $scratch/$name.warnings.only ]] ||
    fail "the journal of $name has warnings: $(cat "$scratch/$name.warnings.only")"
  if grep -iE 'PID file|parse PID' "$scratch/$name.journal" > "$scratch/$name.pid-file-lines"; then
    fail "the journal of $name has lines about the pid file: $(cat "$scratch/$name.pid-file-lines")"
  fi
  echo "journal of $name: $(grep -vc '^-- ' "$scratch/$name.journal") lines, no warning, none about the pid file"
  if [[ -n $task_line ]]; then
    # Two tasks a round, the first and the one the reload started, each with its line.
    task_lines() {
      ct journalctl --sync || true
      seen=$(ct journalctl --no-pager --output=cat --unit "$name" | grep -cxF -- "$task_line") || true
      ((seen >= 2 * rounds))
    }
    local seen=0
    wait_until task_lines || fail "$name: '$task_line' is in the journal $seen times, not $((2 * rounds))"
    ((seen == 2 * rounds)) || fail "$name: '$task_line' is in the journal $seen times, not $((2 * rounds))"
    echo "journal of $name: '$task_line' from each of the $seen tasks"
  fi

  out=$(ct systemd-analyze security --offline=true --no-pager "/etc/systemd/system/$name" 2>&1) ||
    fail "$name: systemd-analyze security: $out"
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<< "$out")
  [[ -n $exposure ]] || fail "$name: no exposure figure in: $out"
  awk -v e="$exposure" -v m="$max" 'BEGIN { exit !(e <= m) }' ||
    fail "$name: exposure $exposure, above $max: $(grep -v "✓" <<< "$out")"
  echo "$name: exposure $exposure (at most $max)"

  # A daemon that dies is replaced: a new MainPID with a task of its own, after RestartSec=.
  ct systemctl start "$name" || fail "$name: systemctl start before the kill failed"
  main=$(show MainPID)
  task=
  wait_until one_task "$main" || fail "$name: the daemon $main runs no task before the kill"
  first=$task
  ct kill -KILL "$main"
  restarted() {
    local now
    now=$(show MainPID)
    [[ $now != 0 && $now != "$main" && $(show ActiveState) == active ]]
  }
  wait_until restarted || fail "$name: no new daemon after the kill of $main ($(show ActiveState))"
  [[ $(show NRestarts) == 1 ]] || fail "$name: $(show NRestarts) restarts after one kill"
  local again
  again=$(show MainPID)
  wait_until one_task "$again" "$first" || fail "$name: the new daemon $again runs no new task"
  echo "$name: killed daemon $main replaced by $again (task $task)"

  # A task that crashes ends its daemon in failure, which the unit sees and undoes: a new
  # daemon (a new MainPID) with a task of its own, after RestartSec=, and the crash in the log.
  local crashed=$task logs
  main=$again
  ct kill -SEGV "$crashed"
  wait_until restarted || fail "$name: no new daemon after the task $crashed crashed ($(show ActiveState))"
  [[ $(show NRestarts) == 2 ]] || fail "$name: $(show NRestarts) restarts after a kill and a crash"
  again=$(show MainPID)
  wait_until one_task "$again" "$crashed" || fail "$name: the new daemon $again runs no new task"
  logs=$(value "$unit" LogsDirectory)
  # A sanitizer's build takes the SIGSEGV itself and exits with a failing status instead.
  local ending="Task $crashed ended on its own: (killed by signal 11 \(SIGSEGV\)|exit status [1-9][0-9]*)"
  if [[ -n $logs ]]; then
    ct grep -qE "daemon : warn - $ending$" "/var/log/$logs/flog.log" ||
      fail "$name: the crash of the task $crashed is not logged at warn"
  else
    crash_logged() {
      ct journalctl --sync || true
      ct journalctl --no-pager --output=cat --unit "$name" QUILLET_CATEGORY=daemon \
        QUILLET_LEVEL=warn | grep -qE "^$ending$"
    }
    wait_until crash_logged || fail "$name: the crash of the task $crashed is not in the journal at warn"
  fi
  ct systemctl stop "$name" || fail "$name: systemctl stop after the restarts failed"
  [[ $(show ActiveState) == inactive ]] || fail "$name: $(show ActiveState) after the last stop"
  left=$(demo_processes)
  [[ -z $left ]] || fail "$name: still running after the last stop: $left"
  echo "$name: daemon $main of the crashed task $crashed replaced by $again (task $task), stopped"
  current=
}

while (($#)); do
  run_unit "$(realpath "$1")" "$2"
  shift 2
done
