#!/bin/bash
# scripts/setup.sh while another package manager holds one of apt's locks: it must say that it
# waits, naming the lock, for whichever lock it is (the package lists' while it updates them, dpkg's
# frontend lock and dpkg's own lock while it installs), and go on once the lock is free.
#
#   setup_waits_for_apt.sh WORK_DIR SETUP_SCRIPT
#
# Nothing is installed and the machine's own locks are never touched: a copy of setup.sh runs with
# a package list of one package that does not exist, and the real apt-get is pointed (APT_CONFIG)
# at a private root: its own dpkg status (a copy of the machine's), package lists, cache and locks,
# and no package sources. The test holds the private lock with an fcntl lock, as apt and dpkg do,
# until setup has said that it waits; then it lets go, and setup must go on to apt's answer for
# the missing package (not found, status 100) instead of waiting on. Runs inside a loopback-only
# network namespace (apt has no sources to fetch anyway). Exit 0 on success, 1 on failure, 77
# (with the reason on the last line) when apt-get, python3 or root are missing.
set -u
work=$1
setup=$2
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; for log in "$work"/*.log; do echo "--- $log"; cat "$log"; done; exit 1; }

command -v apt-get >/dev/null 2>&1 || skip "apt-get is not installed (not a Debian system)"
command -v dpkg-query >/dev/null 2>&1 || skip "dpkg-query is not installed"
[ -x /usr/bin/python3 ] || skip "python3 is not installed"
[ "$(id -u)" = 0 ] || skip "setup.sh runs apt-get as root (else through sudo)"

absent=ks-setup-test-absent-package
checkout=$work/checkout
root=$work/apt
mkdir -p "$checkout/scripts" "$root/dpkg/updates" "$root/lists/partial" "$root/cache/archives/partial" \
  "$root/state" "$root/etc/sources.list.d" "$root/etc/apt.conf.d" "$root/etc/preferences.d"
cp "$setup" "$checkout/scripts/setup.sh"
echo "$absent" >"$checkout/scripts/packages.run"
cp /var/lib/dpkg/status "$root/dpkg/status"
touch "$root/etc/sources.list"
cat >"$root/apt.conf" <<EOF
Dir::State "$root/state";
Dir::State::status "$root/dpkg/status";
Dir::State::Lists "$root/lists";
Dir::Cache "$root/cache";
Dir::Etc::SourceList "$root/etc/sources.list";
Dir::Etc::SourceParts "$root/etc/sources.list.d";
Dir::Etc::Parts "$root/etc/apt.conf.d";
Dir::Etc::Preferences "$root/etc/preferences";
Dir::Etc::PreferencesParts "$root/etc/preferences.d";
EOF
export APT_CONFIG=$root/apt.conf

holder=""
setup_pid=""
# setup runs in a process group of its own, so that its apt-get goes with it.
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$setup_pid" ] && kill -- "-$setup_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

wait_for_text() {  # file, seconds, text
  local end=$(( SECONDS + $2 ))
  while [ "$SECONDS" -le "$end" ]; do
    grep -q -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Holds an fcntl write lock on a file (as apt and dpkg lock theirs) until its standard input ends.
hold_lock() {  # lock file, log
  exec {release}> >(/usr/bin/python3 -c '
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()' "$1" >"$2" 2>&1)
  holder=$!
  wait_for_text "$2" 30 held || fail "could not lock $1"
}

# The lock, and the apt-get step that takes it.
cases=(
  "lists/lock|updating the package lists"
  "dpkg/lock-frontend|installing"
  "dpkg/lock|installing"
)
for case in "${cases[@]}"; do
  lock=$root/${case%%|*}
  name=$(echo "${case%%|*}" | tr / _)
  log=$work/setup-$name.log
  echo "--- $lock held (${case#*|})"
  hold_lock "$lock" "$work/holder-$name.log"
  # Without the holder's pipe, whose end is what lets the lock go.
  (cd "$checkout" && exec setsid bash scripts/setup.sh {release}>&-) >"$log" 2>&1 </dev/null &
  setup_pid=$!
  wait_for_text "$log" 60 "setup: waiting for another package manager" ||
    fail "setup did not say within 60 s that it waits for $lock"
  grep -m1 "setup: waiting" "$log"
  grep "setup: waiting" "$log" | grep -q -- "$lock" || fail "setup's line does not name $lock"
  kill -0 "$setup_pid" 2>/dev/null || fail "setup gave up instead of waiting for $lock"

  exec {release}>&-
  wait "$holder"
  holder=""
  status=0
  end=$(( SECONDS + 60 ))
  while [ "$SECONDS" -le "$end" ] && kill -0 "$setup_pid" 2>/dev/null; do sleep 0.1; done
  kill -0 "$setup_pid" 2>/dev/null && fail "setup did not go on within 60 s of $lock being free"
  wait "$setup_pid" || status=$?
  setup_pid=""
  [ "$status" = 100 ] || fail "setup ended with status $status, not apt's 100 for the missing package"
  grep -q "Unable to locate package $absent" "$log" || fail "setup did not go on to install after $lock was free"
  [ "$(grep -c "setup: waiting" "$log")" = 1 ] || fail "setup said more than once that it waits"
done
echo "OK"
exit 0
