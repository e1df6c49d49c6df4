# Sourced by the logrotate tests: their skip and failure rules, logrotate itself, an empty
# scratch directory to work in, and the shipped configuration with only the log's path
# changed. Expects config and scratch to be set; sets logrotate and log, and leaves the
# configuration in rotate.conf of the scratch directory, which becomes the working one.

skip() {
  if [[ -n ${TOLVANE_KIT_NO_SKIP:-} ]]; then
    echo "cannot run: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# Installed in /usr/sbin, which an ordinary user's PATH often leaves out.
logrotate=$(PATH=$PATH:/usr/sbin:/sbin command -v logrotate || true)
[[ -n $logrotate ]] || skip "logrotate is not installed"

rm -rf "$scratch"
mkdir -p "$scratch"
chmod 0755 "$scratch"
cd "$scratch"
log=$scratch/flog.log
grep -q '^/var/log/tolvane-demo/flog.log {$' "$config" || fail "$config names another log"
sed "s|^/var/log/tolvane-demo/flog.log {\$|\"$log\" {|" "$config" > rotate.conf
chmod 0644 rotate.conf
