#!/usr/bin/env bash
# Runs the example service, and the test host where a check needs one of its modes, under
# podman with runc, offline: each container runs from a root file system directory made here
# from the build (the program, the libraries ldd names with their loader, `env` for the
# entrypoint, mount points and a minimal /etc), with no image and no network, the program as
# PID 1 in the daemon role, as the example's container recipe (contrib/container/) has it:
# the example runs as user 65534 with its pid file in the runtime directory the recipe makes,
# and logs to standard output. Each check is what a container's user relies on:
#   stop      `podman stop` ends it within the grace period, with status 0, and once removed
#             nothing of it is left;
#   logs      the example's lines, its task's greeting with the GREETING given by `podman run
#             -e` among them, are in `podman logs`;
#   reload    `podman exec CTR PROG -s reload` replaces the task and keeps the daemon;
#   quit      `podman exec CTR PROG -s quit` from inside returns 0 and ends the container with
#             status 0;
#   output    the task's standard output and standard error reach `podman logs`;
#   environ   a variable given with `podman run -e` reaches the task when the host passes it
#             on (by name, or every variable), and none does without that;
#   restart   a task that crashes ends its daemon with the crash's status (139), and
#             `--restart=on-failure` starts a new daemon with a task of its own;
#   orphans   a task whose children double-fork leaves no zombie: the daemon, PID 1, reaps
#             what it is handed.
# podman keeps its state in a directory of its own (storage, run state, events, logs), so
# nothing of the host's podman is seen or changed, and runs in a mount namespace of its own,
# so that what it mounts while a container runs (its /dev/shm, say) is not seen by the host or
# by the tests that run meanwhile; the containers' cgroups (and conmon's) are made below one
# cgroup of the test's own in each hierarchy, removed at the end. Every container has a
# unique name and is removed at the end, also on failure, and the end checks that none is
# left, that no process of that state is still running and that no new mount stayed.
# Needs root, podman and runc (`apt-get install podman runc`); runc is named explicitly, since
# crun, podman's other runtime, refuses a host whose cgroup hierarchies are mixed. Where podman
# with runc cannot run a trivial container here, or a tool is missing, it says so and is
# skipped (exit 77), unless TOLVANE_KIT_NO_SKIP is set, where it fails.
# Usage: podman_service.sh EXAMPLE HOST SCRATCH
set -euo pipefail
example=$(realpath "$1") host=$(realpath "$2") scratch=$(realpath -m "$3")

# The container a failure is about; a failure shows its state and its log.
current=
fail() {
  echo "FAILED: $*" >&2
  if [[ -n $current ]]; then
    pm ps -a >&2 || true
    pm logs "$current" >&2 || true
    local log
    for log in "$scratch/$current"/srv/*.log; do
      [[ -f $log ]] || continue
      echo "--- $log" >&2
      tail -n 40 "$log" >&2
    done
  fi
  exit 1
}
skip() {
  [[ -z ${TOLVANE_KIT_NO_SKIP:-} ]] || fail "cannot run: $*"
  echo "SKIPPED: $*"
  exit 77
}
((EUID == 0)) || skip "needs root (podman run as root)"
for tool in podman ldd timeout unshare; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (podman: apt-get install podman runc)"
done
runc=$(PATH=$PATH:/usr/sbin:/sbin command -v runc) || skip "runc is not installed (apt-get install runc)"
if [[ -z ${TOLVANE_KIT_PODMAN_MOUNTS:-} ]]; then
  TOLVANE_KIT_PODMAN_MOUNTS=private exec unshare --mount --propagation private -- bash "$0" "$@"
fi
env=$(type -P env)
# The example's path in its containers.
app=/app/${example##*/}

rm -rf "$scratch"
mkdir -p "$scratch"
mounts_before=$(awk '{print $5}' /proc/self/mountinfo | sort)

# podman's state, short paths (its sockets live there), with an empty configuration, so that
# neither the host's containers nor its containers.conf play a part.
state=$(mktemp -d /tmp/tolvane-kit-podman.XXXXXX)
: > "$state/containers.conf"
export CONTAINERS_CONF=$state/containers.conf
tag=tolvane-kit-podman-$$-$RANDOM
names=()
pm() {
  timeout 120 podman --root "$state/storage" --runroot "$state/run" --tmpdir "$state/tmp" \
    --storage-driver vfs --events-backend file --cgroup-manager cgroupfs --runtime "$runc" "$@"
}
# The test's cgroup in each hierarchy: podman's cgroup manager makes it, as the containers'
# parent, at one path in every hierarchy mounted here.
cgroups() {
  local mount
  awk '{ for (i = 7; $i != "-"; i++) {} } $(i + 1) == "cgroup" || $(i + 1) == "cgroup2" {print $5}' \
    /proc/self/mountinfo | while read -r mount; do
    if [[ -d $mount/$tag ]]; then
      echo "$mount/$tag"
    fi
  done
}
# The processes of this test's podman: conmon and cleanup commands name its state directory.
state_processes() {
  local proc
  for proc in /proc/[0-9]*; do
    [[ $proc == "/proc/$$" || $proc == "/proc/$BASHPID" ]] && continue
    tr '\0' ' ' 2> /dev/null < "$proc/cmdline" | grep -qF -- "$state" && echo "${proc#/proc/}"
  done
  true
}

teardown() {
  local status=$? name left deadline
  for name in "${names[@]}"; do
    pm rm -f -t 0 "$name" > /dev/null 2>&1 || true
  done
  left=$(pm ps -a --format '{{.Names}}' 2>&1) || left="podman ps -a: $left"
  if [[ -n $left ]]; then
    echo "FAILED: containers left: $left" >&2
    status=1
  fi
  deadline=$((SECONDS + 60))
  while left=$(state_processes) && [[ -n $left ]] && ((SECONDS < deadline)); do
    sleep 0.05
  done
  if [[ -n $left ]]; then
    echo "FAILED: processes of podman still running: $left" >&2
    for name in $left; do
      kill -KILL "$name" 2> /dev/null || true
    done
    status=1
  fi
  local dir
  for dir in $(cgroups); do
    find "$dir" -depth -type d -exec rmdir {} + 2> /dev/null || true
    if [[ -e $dir ]]; then
      echo "FAILED: the cgroup $dir could not be removed" >&2
      status=1
    fi
  done
  local mounts_new
  mounts_new=$(comm -13 <(echo "$mounts_before") <(awk '{print $5}' /proc/self/mountinfo | sort))
  if [[ -n $mounts_new ]]; then
    echo "FAILED: new mounts left: $mounts_new" >&2
    status=1
  else
    rm -rf "$state"
  fi
  exit "$status"
}
trap teardown EXIT

# Polls until the command holds, for up to a minute.
wait_until() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# The libraries a program is linked with, the loader included (none for a static one).
libraries() {
  local out
  out=$(ldd "$1" 2>&1) || return 0
  ! grep -q 'not found' <<< "$out" || fail "ldd $1: $out"
  awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// && $2 ~ /^\(/ {print $1}' <<< "$out"
}
# make_rootfs DIR PROGRAM...: a root file system with each program in /app, env in /usr/bin
# and their libraries where ldd found them; /srv is the working directory, /run/service the
# runtime directory of user 65534, as the container recipe makes it.
make_rootfs() {
  local dir=$1 prog libs
  shift
  mkdir -p "$dir"/{app,dev,etc,proc,run/service,srv,sys,tmp,usr/bin}
  chmod 1777 "$dir/tmp"
  chmod 0700 "$dir/run/service"
  chown 65534:65534 "$dir/run/service"
  printf '%s\n' 'root:x:0:0:root:/root:/bin/false' 'nobody:x:65534:65534:nobody:/:/bin/false' \
    > "$dir/etc/passwd"
  printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' > "$dir/etc/group"
  cp "$env" "$dir/usr/bin/env"
  for prog; do
    cp "$prog" "$dir/app/"
  done
  for prog in "$env" "$@"; do
    libs=$(libraries "$prog")
    [[ -z $libs ]] || xargs cp -L --parents -t "$dir/" <<< "$libs"
  done
}

# The runtime cannot raise a resource limit here (root lacks CAP_SYS_RESOURCE), and podman
# asks for higher ones than the test has: the containers get modest ones within this shell's.
limit() {
  local soft=$1
  if [[ $soft == unlimited ]] || ((soft > 1024)); then
    soft=1024
  fi
  echo "$soft:$soft"
}
limits=(--ulimit "nofile=$(limit "$(ulimit -Sn)")" --ulimit "nproc=$(limit "$(ulimit -Su)")")

# The probe: a container that runs true, from a root file system of its own.
mkdir -p "$scratch/probe"
make_rootfs "$scratch/probe"
true_program=$(type -P true)
cp --parents "$true_program" "$scratch/probe/"
names+=("$tag-probe")
if ! out=$(pm run --rm --name "$tag-probe" --network none "${limits[@]}" --cgroup-parent "/$tag" \
  --rootfs "$scratch/probe" "$true_program" 2>&1); then
  skip "podman with $runc cannot run a container here: $out"
fi
echo "podman $(podman --version | awk '{print $3}') with $runc ($("$runc" --version | head -n 1)) runs a trivial container"

# run NAME [PODMAN-RUN-OPTION...] -- PROGRAM [TASK-ARGUMENT...]: a container NAME from a root
# file system of its own (made here unless it is there already), detached, with PROGRAM (a
# path in the build) as its entrypoint in the daemon role and the task's arguments in t_args
# (none with a ';', a '\' or empty here).
run() {
  local name=$1 opts=() args
  shift
  while [[ $1 != -- ]]; do
    opts+=("$1")
    shift
  done
  shift
  local prog=$1
  shift
  args=$(IFS=';'; echo "$*")
  [[ -d $scratch/$name ]] || make_rootfs "$scratch/$name" "$prog"
  names+=("$name")
  current=$name
  pm run -d --name "$name" --network none --log-driver k8s-file "${limits[@]}" \
    --cgroup-parent "/$tag" --workdir /srv \
    "${opts[@]}" --rootfs "$scratch/$name" /usr/bin/env _tolvane=t_daemon "t_args=$args" \
    "/app/${prog##*/}" > /dev/null || fail "$name: podman run failed"
}
inspect() { pm inspect --format "$2" "$1"; }
# The container's PID 1 as the host sees it, once it runs.
daemon_of() {
  local pid
  pid=$(inspect "$1" '{{.State.Pid}}') && [[ $pid =~ ^[1-9][0-9]*$ ]] && echo "$pid"
}
# Holds once the daemon (a host pid) runs one task that is not the one given; sets task.
one_task() {
  local kids
  kids=$(cat "/proc/$1/task/$1/children" 2> /dev/null) || return 1
  [[ $kids =~ ^[0-9]+\ ?$ && ${kids% } != "${2:-}" ]] || return 1
  task=${kids% }
}
# The processes of the daemon's pid namespace, as "pid state" lines: those /proc shows in it,
# and the daemon's descendants, zombies included, whatever a kernel shows of a zombie's
# namespace.
namespace_processes() {
  local ns proc letter
  ns=$(readlink "/proc/$1/ns/pid") || return 0
  {
    for proc in /proc/[0-9]*; do
      if [[ $(readlink "$proc/ns/pid" 2> /dev/null) == "$ns" ]]; then
        echo "${proc#/proc/}"
      fi
    done
    descendants "$1"
  } | sort -nu | while read -r proc; do
    if letter=$(sed 's/.*) \(.\).*/\1/' "/proc/$proc/stat" 2> /dev/null); then
      echo "$proc $letter"
    fi
  done
}
descendants() {
  local kids kid
  kids=$(cat "/proc/$1"/task/*/children 2> /dev/null) || true
  for kid in $kids; do
    echo "$kid"
    descendants "$kid"
  done
}
# podman stop within a generous grace period, then the status the container ended with.
stop_status() {
  pm stop -t 60 "$1" > /dev/null || fail "$1: podman stop failed"
  inspect "$1" '{{.State.Status}} {{.State.ExitCode}}'
}
# Removes the container and checks that podman no longer knows it.
remove() {
  pm rm "$1" > /dev/null || fail "$1: podman rm failed"
  [[ -z $(pm ps -a --filter "name=^$1\$" --format '{{.Names}}') ]] || fail "$1: still listed after rm"
}
# The example as its container recipe runs it: as user 65534, with its pid file in its runtime
# directory, plain lines on standard output, and a GREETING for its task.
example_options=(--user 65534:65534 -e RUNTIME_DIRECTORY=/run/service -e NO_COLOR=1
  -e 'GREETING=hello from podman')
# The example's log: its standard output and standard error, as podman keeps them.
service_log() { pm logs "$1" 2>&1 || true; }
starts() { service_log "$1" | grep -c ' daemon : debug - Starting task new$' || true; }
greetings() { service_log "$1" | grep -c ' worker : info - greeting: hello from podman$' || true; }
# Holds once the log has as many starts of a task and as many greetings of a task as given.
started_times() { (($(starts "$1") >= $2 && $(greetings "$1") >= $2)); }

# Stop, after two reloads from inside.
name=$tag-stop
run "$name" "${example_options[@]}" -- "$example"
daemon=$(wait_until daemon_of "$name") || fail "$name: no daemon came up"
task=
wait_until one_task "$daemon" || fail "$name: the daemon $daemon runs no task"
first=$task
wait_until started_times "$name" 1 || fail "$name: no start of a task and its greeting in podman logs"
uid=$(awk '/^Uid:/ {print $2, $3}' "/proc/$daemon/status")
[[ $uid == '65534 65534' ]] || fail "$name: the daemon runs as uid $uid, not the recipe's 65534"
recorded=$(cat "$scratch/$name/run/service/service.pid" 2> /dev/null) || true
[[ $recorded == 1 ]] || fail "$name: the pid file in the runtime directory says '$recorded', not 1"
for round in 1 2; do
  out=$(pm exec "$name" "$app" -s reload 2>&1) || fail "$name: -s reload from inside: status $?: $out"
  [[ $out == 'Send signal: 1 hangup' ]] || fail "$name: -s reload from inside said: $out"
  previous=$task
  wait_until one_task "$daemon" "$previous" || fail "$name: reload $round did not replace the task $previous"
  wait_until started_times "$name" $((round + 1)) ||
    fail "$name: reload $round: $(starts "$name") starts of a task, $(greetings "$name") greetings in podman logs"
  [[ $(daemon_of "$name") == "$daemon" ]] || fail "$name: reload $round replaced the daemon"
done
echo "$name: daemon $daemon, task $first replaced twice by -s reload from inside (now $task); each task's greeting in podman logs"
before=$(namespace_processes "$daemon")
ended=$(stop_status "$name")
[[ $ended == 'exited 0' ]] || fail "$name: podman stop -t 60 left it $ended (137: killed at the end of the grace period)"
service_log "$name" | grep -q ' daemon : debug - Stop it$' || fail "$name: no 'Stop it' in podman logs"
left=$(namespace_processes "$daemon")
[[ -z $left ]] || fail "$name: still running after podman stop: $left"
remove "$name"
echo "$name: podman stop ended it with status 0; its processes ($(wc -l <<< "$before")) are gone and it is removed"

# Quit from inside: the container ends by itself, with status 0.
name=$tag-quit
run "$name" "${example_options[@]}" -- "$example"
daemon=$(wait_until daemon_of "$name") || fail "$name: no daemon came up"
wait_until one_task "$daemon" || fail "$name: the daemon $daemon runs no task"
# The command's process is in the namespace that ends with its PID 1, the daemon: it returns
# once it has sent the signal, before the kernel would kill it with the namespace (137).
out=$(pm exec "$name" "$app" -s quit 2>&1) || fail "$name: -s quit from inside: status $?: $out"
[[ $out == 'Send signal: 1 terminated' ]] || fail "$name: -s quit from inside said: $out"
exited() { [[ $(inspect "$1" '{{.State.Status}}') == exited ]]; }
wait_until exited "$name" || fail "$name: still $(inspect "$name" '{{.State.Status}}') after -s quit from inside"
code=$(inspect "$name" '{{.State.ExitCode}}')
[[ $code == 0 ]] || fail "$name: ended with status $code after -s quit from inside"
remove "$name"
echo "$name: -s quit from inside returned 0 and ended the container with status 0"

# A crash: the daemon ends with the task's status, and the restart policy starts it again.
name=$tag-restart
run "$name" --restart=on-failure "${example_options[@]}" -- "$example"
daemon=$(wait_until daemon_of "$name") || fail "$name: no daemon came up"
task=
wait_until one_task "$daemon" || fail "$name: the daemon $daemon runs no task"
crashed=$task
kill -SEGV "$crashed"
restarted() {
  local now
  now=$(daemon_of "$name") && [[ $now != "$daemon" && $(inspect "$name" '{{.RestartCount}}') == 1 ]]
}
wait_until restarted || fail "$name: not restarted after the task $crashed crashed"
again=$(daemon_of "$name")
wait_until one_task "$again" "$crashed" || fail "$name: the new daemon $again runs no task"
died=$(pm events --stream=false --filter "container=$name" --filter event=died \
  --format '{{.ContainerExitCode}}' | tr '\n' ' ')
[[ $died == '139 ' ]] || fail "$name: the daemon ended with '$died', not the crash's 139"
service_log "$name" | grep -qE ' daemon : warn - Task [0-9]+ ended on its own: killed by signal 11 \(SIGSEGV\)$' ||
  fail "$name: the crash is not in podman logs"
ended=$(stop_status "$name")
[[ $ended == 'exited 0' ]] || fail "$name: podman stop after the restart left it $ended"
remove "$name"
echo "$name: the task $crashed crashed, the daemon $daemon ended with 139, the new daemon $again runs task $task"

# The task's standard output and standard error in the container's log.
name=$tag-output
run "$name" -- "$host" say
said() {
  pm logs "$name" > "$scratch/$name.out" 2> "$scratch/$name.err" &&
    grep -qx 'task says out' "$scratch/$name.out" && grep -qx 'task says err' "$scratch/$name.err"
}
wait_until said || fail "$name: podman logs: $(cat "$scratch/$name.out" "$scratch/$name.err")"
ended=$(stop_status "$name")
[[ $ended == 'exited 0' ]] || fail "$name: podman stop left it $ended"
remove "$name"
echo "$name: the task's standard output and standard error are in podman logs"

# The variables given with -e reach the task as the host passes them on: those it names (the
# test host's file "pass-environment", one a line), every one ("*", the protocol's own
# excepted), or, without the call, none.
environ_case() {
  local case=$1 passed=$2 want=$3 got
  name=$tag-environ-$case
  make_rootfs "$scratch/$name" "$host"
  [[ -z $passed ]] || printf '%s\n' "$passed" > "$scratch/$name/srv/pass-environment"
  run "$name" -e 'GREETING=hello from podman' -e 'UNNAMED=kept back' -- "$host" environ
  environ_written() { [[ -f $scratch/$name/srv/task-environ ]]; }
  wait_until environ_written || fail "$name: the task wrote no environment"
  got=$(tr '\0' '\n' < "$scratch/$name/srv/task-environ")
  if [[ $want == '*' ]]; then
    if ! grep -qx 'GREETING=hello from podman' <<< "$got" || ! grep -qx 'UNNAMED=kept back' <<< "$got" ||
      ! grep -q '^PATH=' <<< "$got" || grep -qE '^(_tolvane|t_args|t_pidfile)=' <<< "$got"; then
      fail "$name: passing every variable, the task has: $got"
    fi
  else
    [[ $got == "$want" ]] || fail "$name: passing '$passed', the task has '$got', not '$want'"
  fi
  ended=$(stop_status "$name")
  [[ $ended == 'exited 0' ]] || fail "$name: podman stop left it $ended"
  remove "$name"
  echo "$name: passing '${passed:-nothing}', the task has $(grep -c . <<< "$got") variables as it should"
}
environ_case named GREETING 'GREETING=hello from podman'
environ_case every '*' '*'
environ_case none '' ''

# Orphans: a task whose children double-fork leaves no zombie.
name=$tag-orphans
run "$name" -- "$host" orphans
daemon=$(wait_until daemon_of "$name") || fail "$name: no daemon came up"
task=
wait_until one_task "$daemon" || fail "$name: the daemon $daemon runs no task"
orphaned() { grep -q ' task : debug - orphans left$' "$scratch/$name/srv/flog.log" 2> /dev/null; }
wait_until orphaned || fail "$name: the task left no orphans"
# Only the daemon and its task, neither of them a zombie.
reaped() {
  local procs
  procs=$(namespace_processes "$daemon")
  [[ $(awk '{print $1}' <<< "$procs" | sort -n) == "$(printf '%s\n' "$daemon" "$task" | sort -n)" ]] &&
    ! awk '{print $2}' <<< "$procs" | grep -qx Z
}
wait_until reaped || fail "$name: in the container: $(namespace_processes "$daemon" | tr '\n' ' ')"
ended=$(stop_status "$name")
[[ $ended == 'exited 0' ]] || fail "$name: podman stop left it $ended"
remove "$name"
echo "$name: the orphans of task $task were reaped; only the daemon and the task ran"

current=
