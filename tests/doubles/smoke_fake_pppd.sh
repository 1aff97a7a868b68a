#!/bin/bash
# Checks fake_pppd: log lines, exit statuses, sysfs files and the argument log.
# Exit status 0 on success.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/smoke-pppd.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export FAKE_PPPD_PEERS=$tmp/peers FAKE_PPPD_SYSFS=$tmp/sys FAKE_PPPD_ARGS_LOG=$tmp/args
mkdir -p "$FAKE_PPPD_PEERS"
printf '/dev/ttyUSB1\n115200\n# fake: ok\n# fake: rate 50000\n# fake: delay 20\n' >"$FAKE_PPPD_PEERS/office"
printf '# fake: connect-fail\n# fake: delay 20\n' >"$FAKE_PPPD_PEERS/busy"
printf '# fake: auth-fail\n# fake: auth chap\n# fake: delay 20\n' >"$FAKE_PPPD_PEERS/badpw"
printf '# fake: hangup-after 200\n# fake: delay 20\n' >"$FAKE_PPPD_PEERS/flaky"
printf '# fake: ignore-term\n# fake: delay 20\n' >"$FAKE_PPPD_PEERS/stuck"
failed=0

expect() { # NAME EXPECTED-STATUS ACTUAL-STATUS EXPECTED-OUTPUT-FILE ACTUAL-OUTPUT-FILE
    if [[ $2 == "$3" ]] && diff -u "$4" "$5" >"$tmp/diff"; then
        echo "ok   $1 (exit $3)"
    else
        echo "FAIL $1: exit $3, expected $2"; cat "$tmp/diff"; failed=1
    fi
}

wait_for_line() { # FILE TEXT: bounded wait for a log line of a background run
    local i
    for ((i = 0; i < 100; i++)); do grep -qxF "$2" "$1" && return 0; sleep 0.05; done
    return 1
}

# A dial that comes up and is hung up with SIGTERM.
"$here/fake_pppd" call office nodetach logfd 1 debug >"$tmp/out" 2>"$tmp/err" &
pid=$!
wait_for_line "$tmp/out" 'remote IP address 10.0.0.1'
read -r state tx1 _ < <("$here/sysfs_net.py" "$FAKE_PPPD_SYSFS" ppp0 show)
sleep 0.3
read -r _ tx2 _ < <("$here/sysfs_net.py" "$FAKE_PPPD_SYSFS" ppp0 show)
if [[ $state == up && $tx2 -gt $tx1 ]]; then echo "ok   ppp0 up, tx $tx1 -> $tx2"; else echo "FAIL sysfs: $state $tx1 $tx2"; failed=1; fi
kill -TERM "$pid"; wait "$pid"; status=$?
grep -v '^Connect time\|^Sent ' "$tmp/out" >"$tmp/got"
printf '%s\n' 'Serial connection established.' 'Using interface ppp0' 'Connect: ppp0 <--> /dev/ttyUSB1' \
    'PAP authentication succeeded' 'local  IP address 10.0.0.2' 'remote IP address 10.0.0.1' \
    'Terminating on signal 15.' 'Connection terminated.' >"$tmp/want"
expect 'hang-up by SIGTERM' 5 $status "$tmp/want" "$tmp/got"
[[ -e $FAKE_PPPD_SYSFS/ppp0 ]] && { echo "FAIL ppp0 left behind"; failed=1; }
printf '["%s", "call", "office", "nodetach", "logfd", "1", "debug"]\n' "$here/fake_pppd" >"$tmp/want"
expect 'argument log' 0 0 "$tmp/want" "$tmp/args"

"$here/fake_pppd" call busy nodetach >"$tmp/got"; status=$?
echo 'Connect script failed' >"$tmp/want"
expect 'connect script fails' 8 $status "$tmp/want" "$tmp/got"
# `file PATH` reads that file, whatever the peers directory of `call` is.
FAKE_PPPD_PEERS=/nonexistent FAKE_PPPD_OPENED_LOG=$tmp/opened \
    "$here/fake_pppd" file "$tmp/peers/busy" nodetach >"$tmp/got"; status=$?
expect 'file PATH' 8 $status "$tmp/want" "$tmp/got"
echo "$tmp/peers/busy" >"$tmp/want"
expect 'opened file log' 0 0 "$tmp/want" "$tmp/opened"

"$here/fake_pppd" call badpw nodetach >"$tmp/got"; status=$?
printf '%s\n' 'Serial connection established.' 'Using interface ppp0' 'Connect: ppp0 <--> /dev/ttyS0' \
    'CHAP authentication failed' 'Connection terminated.' >"$tmp/want"
expect 'authentication fails' 19 $status "$tmp/want" "$tmp/got"

"$here/fake_pppd" call flaky nodetach logfd 2 2>"$tmp/err" >"$tmp/out"; status=$?
grep -v '^Connect time\|^Sent ' "$tmp/err" | tail -n 2 >"$tmp/got"
printf '%s\n' 'Modem hangup' 'Connection terminated.' >"$tmp/want"
expect 'modem hangs up, log on fd 2' 16 $status "$tmp/want" "$tmp/got"
[[ -s $tmp/out ]] && { echo "FAIL logfd 2 still wrote to stdout"; failed=1; }

: >"$tmp/want"
"$here/fake_pppd" call nosuch nodetach >"$tmp/got" 2>/dev/null; status=$?
expect 'unknown peer' 2 $status "$tmp/want" "$tmp/got"
"$here/fake_pppd" call ../peers/office nodetach >"$tmp/got" 2>/dev/null; status=$?
expect 'peer name with a slash' 2 $status "$tmp/want" "$tmp/got"
"$here/fake_pppd" call office >"$tmp/got" 2>/dev/null; status=$?
expect 'without nodetach' 2 $status "$tmp/want" "$tmp/got"

"$here/fake_pppd" call stuck nodetach >"$tmp/out" &
pid=$!
wait_for_line "$tmp/out" 'remote IP address 10.0.0.1'
kill -TERM "$pid"; sleep 0.3
if kill -0 "$pid" 2>/dev/null && grep -qxF 'Terminating on signal 15.' "$tmp/out"; then
    echo "ok   ignore-term survives SIGTERM"
else
    echo "FAIL ignore-term"; failed=1
fi
kill -KILL "$pid"; wait "$pid" 2>/dev/null

exit $failed
