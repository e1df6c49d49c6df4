#!/usr/bin/env bash
# Runs the demo service under a real systemd: systemd boots as PID 1 of a throw-away container
# (the host's own /usr on a volatile root, no network), the unit of contrib/ is installed there
# with the built demo at the path the unit names, and through a few rounds of start, reload
# and stop the unit is checked the way an administrator would see it:
#   start   succeeds, and MainPID is the id in the pid file;
#   reload  replaces the task and keeps MainPID;
#   stop    leaves the unit inactive with none of the service's processes running;
# and the unit's journal has no line about the pid file.
# The container is started from a private mount namespace with a tmpfs of its own on /run and
# from a cgroup of its own in every cgroup hierarchy of this process; it is torn down by the
# id of its PID 1, and the cgroups are removed, so nothing is left on the host.
# Needs root and systemd-nspawn; without them it says so and is skipped (exit 77), unless
# TOLVANE_KIT_NO_SKIP is set, where it fails.
# Usage: systemd_service.sh UNIT DEMO SCRATCH
set -euo pipefail
unit=$(realpath "$1") demo=$(realpath "$2") scratch=$(realpath -m "$3")
name=tolvane-demo.service
rounds=3

fail() {
  echo "FAILED: $*" >&2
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

value() { sed -n "s/^$1=//p" "$unit"; }
program=$(value ExecStart)
pid_file=$(value PIDFile)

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
      --private-network -b systemd.firstboot=off' < /dev/null > "$scratch/container.log" 2>&1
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

# The unit as shipped, and the built demo where it says the program is.
mkdir -p "/proc/$leader/root${program%/*}"
cp "$demo" "/proc/$leader/root$program"
cp "$unit" "/proc/$leader/root/etc/systemd/system/$name"
ct systemctl daemon-reload
out=$(ct systemd-analyze verify "/etc/systemd/system/$name" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify in the container: $out"

show() { ct systemctl show --property "$1" --value "$name"; }
children() { ct cat "/proc/$1/task/$1/children" 2> /dev/null || true; }
one_task() {
  local kids
  kids=$(children "$1")
  [[ $kids =~ ^[0-9]+\ ?$ && ${kids% } != "${2:-}" ]] && task=${kids% }
}
demo_processes() {
  ct bash -c 'for exe in /proc/[0-9]*/exe; do
      [[ $(readlink "$exe") == "$0" ]] && echo "${exe//[^0-9]/}"
    done; true' "$program"
}

for ((round = 1; round <= rounds; round++)); do
  ct systemctl start "$name" || fail "round $round: systemctl start failed: $(ct systemctl status --no-pager "$name")"
  [[ $(show ActiveState) == active ]] || fail "round $round: not active after start"
  main=$(show MainPID)
  recorded=$(cat "/proc/$leader/root$pid_file")
  ((main != 0)) && [[ $main == "$recorded" ]] ||
    fail "round $round: MainPID $main, the pid file says '$recorded'"
  task=
  wait_until one_task "$main" || fail "round $round: the daemon $main runs no task"
  first=$task

  ct systemctl reload "$name" || fail "round $round: systemctl reload failed"
  wait_until one_task "$main" "$first" || fail "round $round: the task $first was not replaced"
  [[ $(show MainPID) == "$main" ]] || fail "round $round: MainPID became $(show MainPID)"
  [[ $(show ActiveState) == active ]] || fail "round $round: not active after reload"

  ct systemctl stop "$name" || fail "round $round: systemctl stop failed"
  [[ $(show ActiveState) == inactive ]] || fail "round $round: $(show ActiveState) after stop"
  [[ $(show MainPID) == 0 ]] || fail "round $round: MainPID $(show MainPID) after stop"
  left=$(demo_processes)
  [[ -z $left ]] || fail "round $round: still running after stop: $left"
  echo "round $round: daemon $main, task $first then $task, stopped"
done

ct journalctl --sync || true
ct journalctl --no-pager --output=cat --unit "$name" > "$scratch/journal"
if grep -iE 'PID file|parse PID' "$scratch/journal" > "$scratch/pid-file-lines"; then
  if [[ -n ${TOLVANE_KIT_SYSTEMD_IGNORE_PID_FILE_LINES:-} ]]; then
    echo "IGNORED (TOLVANE_KIT_SYSTEMD_IGNORE_PID_FILE_LINES): $(cat "$scratch/pid-file-lines")"
  else
    fail "the journal of $name has lines about the pid file: $(cat "$scratch/pid-file-lines")"
  fi
else
  echo "journal of $name: $(wc -l < "$scratch/journal") lines, none about the pid file"
fi
