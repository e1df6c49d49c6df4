#!/usr/bin/env bash
# Rotates a log that a program is writing quickly through the file appender, with logrotate
# and the configuration of contrib/logrotate (only the log's path changed), and checks what
# copytruncate promises: the copy holds every line up to the copy, complete (a line being
# written as the copy ends may end it unfinished), the truncated file starts at offset 0
# with whole lines and no hole of zero bytes, and from there on no line is lost or torn. The
# lines written between the copy and the truncation are the only ones missing.
# Usage: logrotate.sh CONFIG WRITER SCRATCH
set -euo pipefail
config=$(realpath "$1") writer=$(realpath "$2") scratch=$(realpath -m "$3")

# shellcheck source=rotate_setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/rotate_setup.sh"

writer_pid=
cleanup() {
  if [[ -n $writer_pid ]]; then
    kill -KILL "$writer_pid" 2>/dev/null || true
    wait "$writer_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

lines() { [[ -f $1 ]] && wc -l < "$1" || echo 0; }
# Polls until the command holds, for up to a minute.
wait_until() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.01
  done
}
has_lines() { (($(lines "$log") >= $1)); }

"$writer" 2> writer.err &
writer_pid=$!
wait_until has_lines 2000 || fail "the writer wrote $(lines "$log") lines"

"$logrotate" --force --state "$scratch/state" rotate.conf || fail "logrotate failed"
[[ -f $log.1 ]] || fail "logrotate left no copy: $(ls)"

status=0
wait "$writer_pid" || status=$?
writer_pid=
((status == 0)) || fail "the writer ended with $status: $(cat writer.err)"

# No zero byte anywhere, and the first byte opens a line.
size=$(stat -c %s "$log")
nonzero=$(tr -d '\000' < "$log" | wc -c)
((nonzero == size)) || fail "flog.log holds $((size - nonzero)) zero bytes of $size"
[[ $(head -c 1 "$log") == "[" ]] || fail "flog.log does not start with a line: $(head -c 80 "$log" | od -c | head -3)"

line_re='^\\[[0-9-]+ [0-9:]+\\] writer : debug - '

# The copy: lines 0, 1, ... each whole, but for an unfinished one at the end.
copied=$(awk -v re="${line_re}line [0-9]+\$" -v whole="$(wc -l < "$log.1")" '
  BEGIN { want = 0 }
  $0 ~ re && $NF == want { want++; next }
  NR > whole { next }
  { printf "copy line %d: %s (wanted line %d)\n", NR, $0, want > "/dev/stderr"; exit 1 }
  END { print want - 1 }' "$log.1") || fail "the copy is not whole"

# The truncated file: consecutive whole lines from some number past the copy, then "end"
# naming the last of them.
range=$(awk -v re="${line_re}line [0-9]+\$" -v end_re="${line_re}end [0-9]+\$" '
  $0 ~ re && !ended && (NR == 1 || $NF == prev + 1) { if (NR == 1) first = $NF; prev = $NF; next }
  $0 ~ end_re && !ended && NR > 1 && $NF == prev { ended = 1; next }
  { printf "flog.log line %d: %s\n", NR, $0 > "/dev/stderr"; exit 1 }
  END { if (!ended) exit 1; print first, prev }' "$log") ||
  fail "flog.log is not whole from its first line to the end line"
read -r first last <<< "$range"
[[ $(tail -c 1 "$log") == "" ]] || fail "flog.log ends inside a line"

((first > copied)) || fail "flog.log starts at line $first, already in the copy up to $copied"
((last - first + 1 >= 5000)) || fail "flog.log holds only lines $first to $last"
echo "copy: lines 0 to $copied; truncated file: lines $first to $last;" \
  "lost between copy and truncation: $((first - copied - 1))"
