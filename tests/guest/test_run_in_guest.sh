#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/run-in-guest given bad input, a guest that does not boot in time,
# a command that does not end, or no QEMU: each ends with a clear message
# and its own exit status, never a hang, and leaves no process behind (each
# run gets a session of its own, which must be empty once it has ended).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/guest-tests-wanted"
zr_guest_test_wanted test_run_in_guest
rig=$here/../../scripts/run-in-guest
work=$(mktemp -d /tmp/zr-rig-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# check STATUS MESSAGE [VAR=VALUE...] ::: RUN-IN-GUEST-ARGS...
check() {
  local want=$1 message=$2 envs=() sid status left
  shift 2
  while [ "$1" != ::: ]; do envs+=("$1"); shift; done
  shift
  setsid -w env "${envs[@]}" bash -c 'echo $$ >"$0"; exec "$@"' "$work/sid" "$rig" "$@" \
    >"$work/out" 2>&1 </dev/null
  status=$?
  sid=$(cat "$work/sid")
  left=$(ps -e -o sid=,pid=,args= | awk -v s="$sid" '$1 == s')
  if [ "$status" != "$want" ] || ! grep -qF -- "$message" "$work/out" || [ -n "$left" ]; then
    echo "FAIL: run-in-guest $* (${envs[*]}): status $status, wanted $want with \"$message\"; said:"
    sed 's/^/  | /' "$work/out"
    [ -n "$left" ] && echo "  left behind: $left"
    failures=$((failures + 1))
  else
    echo "ok: run-in-guest $* -> $status: $(grep -F -- "$message" "$work/out" | head -1)"
  fi
}

# A PATH with everything but QEMU.
mkdir "$work/bin"
for f in /usr/bin/* /usr/sbin/*; do
  [ "$(basename "$f")" = qemu-system-x86_64 ] || ln -sf "$f" "$work/bin/" 2>/dev/null
done
echo 'exit 0' >"$work/in-tmp" && chmod +x "$work/in-tmp"

# Refused before any guest starts.
check 125 "no command given" ::: --
check 125 "unknown option --frobnicate" ::: --frobnicate -- /bin/true
check 125 "not a number: x" ::: --adapters x -- /bin/true
check 125 "at most 3 UARTs" ::: --uarts 4 -- /bin/true
check 127 "no such executable" ::: -- /nonexistent/zr-no-such-program
check 127 "command not found" ::: -- zr-no-such-program
check 127 "does not see it there" ::: -- "$work/in-tmp"
check 77 "qemu-system-x86_64 not found" PATH="$work/bin" CI=false ::: -- /bin/true
check 1 "cannot run the guest under CI" PATH="$work/bin" CI=true ::: -- /bin/true

# With a guest: its command's status and output, and the time limits.
if "$rig" --boot-timeout 1 -- /bin/true >"$work/probe" 2>&1; [ $? = 77 ]; then
  echo "guest cases skipped: $(cat "$work/probe")"
  [ $failures = 0 ] && exit 77
  exit 1
fi
# Checked once the rig is known to be there.
check 125 "no port uart2" ::: --uarts 1 --link uart1:uart2 -- /bin/true
check 125 "uart1 is linked twice" ::: --uarts 3 --link uart1:uart2 --link uart1:uart3 -- /bin/true
check 125 "letters and digits only" ::: --adapters 1 --serials 'a;b' -- /bin/true
check 3 "said in the guest" ::: -- /bin/sh -c 'echo said in the guest; exit 3'
check 124 "did not boot within 1s" ::: --boot-timeout 1 -- /bin/true
check 124 "did not end within 2s" ::: --timeout 2 -- /bin/sleep 600

# Killed while its guest boots: the guest goes with it.
rm -f "$work/sid"
setsid -w bash -c 'echo $$ >"$0"; exec "$@"' "$work/sid" "$rig" -- /bin/true >"$work/out" 2>&1 &
runner=$!
for _ in $(seq 50); do [ -s "$work/sid" ] && pgrep -s "$(cat "$work/sid")" -f qemu-system >/dev/null 2>&1 && break; sleep 0.1; done
sid=$(cat "$work/sid")
kill -TERM "$sid" # the session's leader is run-in-guest itself
wait "$runner"
status=$?
sleep 0.5
left=$(ps -e -o sid=,pid=,args= | awk -v s="$sid" '$1 == s')
if [ "$status" = 143 ] && [ -z "$left" ]; then
  echo "ok: run-in-guest killed while booting -> $status, nothing left"
else
  echo "FAIL: run-in-guest killed while booting: status $status; left behind: $left"
  failures=$((failures + 1))
fi

[ $failures = 0 ] || { echo "$failures failed"; exit 1; }
echo "all passed"
