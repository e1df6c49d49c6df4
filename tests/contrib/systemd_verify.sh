#!/usr/bin/env bash
# Verifies the demo's systemd unit with systemd-analyze verify, with its program paths pointed
# at the built demo, and checks that it names the pid file beside the program and the
# program's own control commands. Any remark of systemd-analyze fails the test.
# Usage: systemd_verify.sh UNIT DEMO SCRATCH
set -euo pipefail
unit=$(realpath "$1") demo=$(realpath "$2") scratch=$(realpath -m "$3")

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
if ! command -v systemd-analyze > /dev/null; then
  [[ -z ${TOLVANE_KIT_NO_SKIP:-} ]] || fail "systemd-analyze is not installed"
  echo "SKIPPED: systemd-analyze is not installed"
  exit 77
fi

value() { sed -n "s/^$1=//p" "$unit"; }
program=$(value ExecStart)
base=${program##*/}
[[ $(value Type) == forking ]] || fail "the unit is not Type=forking"
[[ $(value PIDFile) == "${program%/*}/${base%.*}.pid" ]] ||
  fail "PIDFile=$(value PIDFile) is not the pid file beside $program"
[[ $(value ExecReload) == "$program -s reload" ]] || fail "ExecReload=$(value ExecReload)"
[[ $(value ExecStop) == "$program -s quit" ]] || fail "ExecStop=$(value ExecStop)"

rm -rf "$scratch"
mkdir -p "$scratch"
sed "s|$program|$demo|g" "$unit" > "$scratch/tolvane-demo.service"
out=$(systemd-analyze verify "$scratch/tolvane-demo.service" 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"
echo "verified: Type=forking, PIDFile beside $program, reload and quit through the program"
