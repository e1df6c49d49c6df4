#!/usr/bin/env bash
# Verifies the systemd units of a program of the kit (the demo's, or the example's) with
# systemd-analyze verify, with their program paths pointed at the built program, and checks
# what each kind of unit must say: the foreground unit starts the daemon role itself and is
# told readiness by it; the forking unit starts the program and reads the pid file in its
# runtime directory; all run as an unprivileged user, keep the pid file in their runtime
# directory, and reload through the program's own control command; a unit with a logs
# directory works in it (the demo's log there), one without has no working directory of its
# own either (the example's log goes to the journal). Any remark of systemd-analyze fails.
# Usage: systemd_verify.sh PROGRAM SCRATCH UNIT...
set -euo pipefail
demo=$(realpath "$1") scratch=$(realpath -m "$2")
shift 2

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
if ! command -v systemd-analyze > /dev/null; then
  [[ -z ${TOLVANE_KIT_NO_SKIP:-} ]] || fail "systemd-analyze is not installed"
  echo "SKIPPED: systemd-analyze is not installed"
  exit 77
fi

rm -rf "$scratch"
mkdir -p "$scratch"
for unit in "$@"; do
  unit=$(realpath "$unit")
  name=${unit##*/}
  value() { sed -n "s/^$1=//p" "$unit"; }
  start=$(value ExecStart)
  program=${start##* }
  runtime=$(value RuntimeDirectory)
  logs=$(value LogsDirectory)
  case $(value Type) in
    notify)
      [[ $start == "/usr/bin/env _tolvane=t_daemon $program" ]] || fail "$name: ExecStart=$start"
      [[ $(value NotifyAccess) == main ]] || fail "$name: NotifyAccess=$(value NotifyAccess)"
      [[ -z $(value PIDFile) ]] || fail "$name: a PIDFile= in the foreground" ;;
    forking)
      [[ $start == "$program" ]] || fail "$name: ExecStart=$start"
      [[ $(value PIDFile) == "/run/$runtime/tolvane-demo.pid" ]] ||
        fail "$name: PIDFile=$(value PIDFile) is not the pid file in /run/$runtime" ;;
    *) fail "$name: Type=$(value Type)" ;;
  esac
  [[ -n $runtime ]] || fail "$name: no RuntimeDirectory="
  if [[ -n $logs ]]; then
    [[ $(value WorkingDirectory) == "/var/log/$logs" ]] ||
      fail "$name: the working directory is not the logs directory"
  else
    [[ -z $(value WorkingDirectory) ]] ||
      fail "$name: a working directory of its own without a logs directory"
  fi
  [[ $(value DynamicUser) == yes || -n $(value User) ]] || fail "$name runs as root"
  [[ $(value ExecReload) == "$program -s reload" ]] || fail "$name: ExecReload=$(value ExecReload)"
  [[ $(value KillMode) == mixed ]] || fail "$name: KillMode=$(value KillMode)"

  sed "s|$program|$demo|g" "$unit" > "$scratch/$name"
  out=$(systemd-analyze verify "$scratch/$name" 2>&1) || fail "systemd-analyze verify: $out"
  [[ -z $out ]] || fail "systemd-analyze verify $name: $out"
  echo "verified $name: Type=$(value Type), pid file in /run/$runtime, log in ${logs:+/var/log/}${logs:-the journal}"
done
