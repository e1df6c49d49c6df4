#!/usr/bin/env bash
# Rotates the log of a running service with logrotate in create mode and the configuration
# of contrib/logrotate (only the log's path changed), while the service's daemon and its task
# both write numbered lines quickly into it through a file appender that follows rotation,
# and checks what that promises: the moved file and the new one together hold every line of
# each writer once, each whole; each writer's lines run 0, 1, ... from the moved file into
# the new one, so that from its first line in the new file none went into the moved one; and
# its last line in the moved file is from within two seconds of the rotation.
# Runs under the subreaper launcher, so that the daemon is this shell's to reap.
# Usage: logrotate_create.sh CONFIG SERVICE SCRATCH
set -euo pipefail
config=$(realpath "$1") service=$(realpath "$2") scratch=$(realpath -m "$3")
unset TZ  # the service's processes read the time in the system's zone, and so does date here

# shellcheck source=rotate_setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/rotate_setup.sh"
grep -q '^ *create$' "$config" || fail "$config does not rotate in create mode"
# A copy of its own, so that its pid file (beside the program) is this test's alone.
cp "$service" ./service

# The daemon's id, once its pid file names a live process of ours; empty before.
daemon_pid() {
  local pid
  pid=$(cat service.pid 2>/dev/null) || return 0
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
  return 0
}
task_pid() { cat "/proc/$1/task/$1/children" 2>/dev/null | awk '{ print $1 }'; }
# Polls until the command holds, for up to a minute.
wait_until() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.01
  done
}

daemon=
cleanup() {
  [[ -n $daemon ]] || return 0
  ./service -s quit > /dev/null 2>&1 || true
  if ! wait_until gone "$daemon"; then
    local task
    task=$(task_pid "$daemon")
    [[ -z $task ]] || kill -KILL "$task" 2>/dev/null || true
    kill -KILL "$daemon" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
}
# Gone once reaped: this shell, the daemon's subreaper, reaps it as it ends.
gone() { ! kill -0 "$1" 2>/dev/null; }
trap cleanup EXIT

./service > master.out 2>&1 || fail "the master ended with $?: $(cat master.out)"
wait_until test -n "$(daemon_pid)" || fail "no daemon started: $(cat master.out)"
daemon=$(daemon_pid)

count() { grep -s -c " $1 : debug - n " "$2" || true; }
both_have() { (($(count dwriter "$1") >= $2 && $(count twriter "$1") >= $2)); }
wait_until both_have "$log" 2000 || fail "the writers wrote $(count dwriter "$log") and $(count twriter "$log") lines"

"$logrotate" --force --state "$scratch/state" rotate.conf || fail "logrotate failed"
rotated=$(date +%s)
[[ -f $log.1 && -f $log ]] || fail "logrotate left no moved and new file: $(ls)"

wait_until both_have "$log" 2000 || fail "the new file holds $(count dwriter "$log") and $(count twriter "$log") lines"
touch stop
ends() { (($(grep -c -E ' [dt]writer : debug - end [0-9]+$' "$log") == 2)); }
wait_until ends || fail "the writers did not end their lines"
./service -s quit > quit.out 2>&1 || fail "-s quit ended with $?: $(cat quit.out)"
wait_until gone "$daemon" || fail "the daemon did not end"
daemon=

for f in "$log.1" "$log"; do
  [[ $(tail -c 1 "$f") == "" ]] || fail "$f ends inside a line"
done

# Every line whole; the writers' lines consecutive per writer across the moved file and
# then the new one, ending in "end" in the new file; the supervisor's own lines allowed.
# Prints, per writer, its last line in the moved file and that line's time.
summary=$(awk '
  FNR == 1 { file++ }
  !/^\[[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] [a-z]+ : debug - / {
    printf "%s line %d is not a whole line: %s\n", FILENAME, FNR, $0 > "/dev/stderr"; exit 1
  }
  $3 != "dwriter" && $3 != "twriter" { next }
  NF == 8 && $7 == "n" && !($3 in ended) && $8 == next_n[$3] + 0 {
    next_n[$3]++
    if (file == 1) { last_old[$3] = $8; time_old[$3] = substr($1, 2) " " substr($2, 1, 8) }
    else if (!($3 in first_new)) first_new[$3] = $8
    next
  }
  NF == 8 && $7 == "end" && file == 2 && !($3 in ended) && $8 == next_n[$3] - 1 {
    ended[$3] = 1
    next
  }
  { printf "%s line %d out of order: %s\n", FILENAME, FNR, $0 > "/dev/stderr"; exit 1 }
  END {
    for (w in next_n) {
      if (!(w in ended) || !(w in last_old) || !(w in first_new)) exit 1
      print w, last_old[w], next_n[w] - 1, time_old[w]
    }
  }' "$log.1" "$log") || fail "the two files are not every line once, in order"
(($(wc -l <<< "$summary") == 2)) || fail "not both writers wrote: $summary"

while read -r writer last_old last time_old; do
  moved_at=$(date -d "$time_old" +%s)
  ((moved_at <= rotated + 2)) ||
    fail "$writer wrote into the moved file $((moved_at - rotated)) s after the rotation"
  echo "$writer: lines 0 to $last_old in the moved file (the last at $time_old)," \
    "$((last_old + 1)) to $last in the new one"
done <<< "$summary"
