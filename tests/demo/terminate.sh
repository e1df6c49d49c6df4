#!/usr/bin/env bash
# Checks that demo/terminate.cpp still does its job: the probe, linked like the demo, ends by
# SIGABRT with nothing on standard error when an exception escapes main (the runtime's verbose
# handler would name it), and neither the probe nor the demo holds the runtime's verbose
# handler or its name demangler, while both define the handler variable themselves.
# Usage: terminate.sh PROBE DEMO SCRATCH
set -euo pipefail
probe=$(realpath "$1") demo=$(realpath "$2") scratch=$(realpath -m "$3")

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
ulimit -c 0
status=0
"$probe" 2> "$scratch/stderr" || status=$?
((status == 128 + 6)) || fail "the probe ended with status $status: $(cat "$scratch/stderr")"
[[ ! -s $scratch/stderr ]] || fail "the probe wrote on standard error: $(cat "$scratch/stderr")"

for program in "$probe" "$demo"; do
  symbols=$(nm -C "$program") || fail "nm $program"
  grep -qE '^[0-9a-f]+ [DdBb] __cxxabiv1::__terminate_handler$' <<< "$symbols" ||
    fail "$program does not define __cxxabiv1::__terminate_handler"
  if grep -E '__cxa_demangle|__verbose_terminate_handler' <<< "$symbols"; then
    fail "$program holds the verbose terminate handler or the demangler"
  fi
done
echo "terminate handler: std::abort, silent; no demangler in the probe or the demo"
