#!/usr/bin/env bash
# The agent's idle cost: its resident size once connected to the (stand-in) service, and the
# processor time its idle signalling takes (WebSocket pings, heartbeats every 30 s, the TURN
# refresh), measured over AGENT_IDLE_SECONDS (300 by default) and scaled to one hour. There is
# no reference tool for this figure: the targets are absolute.
#
# Usage: bench/agent_idle.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/agent_idle.sh BUILD_DIR"
bench_start agent-idle "$1" awk curl
AGENT=$BUILD_DIR/launcher/corvos_agent  # built beside the launcher, which starts it
[[ -x $AGENT ]] || die "no agent at $AGENT (build it first)"
WINDOW=${AGENT_IDLE_SECONDS:-300}
RSS_LIMIT_MIB=16
CPU_LIMIT_SECONDS_PER_HOUR=1
DEVICE_ID=pc-BENCH01
SECRET=$(printf 'b%.0s' {1..64})

AGENT_PID=""
# shellcheck disable=SC2317  # runs from the trap
cleanup() {
  [[ -z $AGENT_PID ]] || stop_pid "$AGENT_PID"
  bench_cleanup
}
trap cleanup EXIT

# Nanoseconds on a processor summed over the agent's threads: idle costs stay below the 10 ms
# clock tick that /proc/PID/stat counts in.
cpu_seconds() { cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.6f", ns / 1e9 }'; }
vm_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

port=$(free_port)
start_service "$port"
curl -s -o /dev/null -X POST "http://127.0.0.1:$port/__test__/devices" \
  -H 'Content-Type: application/json' -d "{\"device_id\":\"$DEVICE_ID\",\"device_secret\":\"$SECRET\"}"

DEVICE_ID=$DEVICE_ID DEVICE_SECRET=$SECRET VPS_URL=http://127.0.0.1:$port CORVOS_CONFIG_DIR=$BENCH_TMP/creds \
  FLASK_URL=http://127.0.0.1:$port "$AGENT" 2>"$BENCH_TMP/agent.err" &
AGENT_PID=$!
wait_for 20 grep -q 'WS\] Connected!' "$BENCH_TMP/agent.err" || die "the agent did not connect: $(tail -5 "$BENCH_TMP/agent.err")"
# The heartbeat and the TURN fetch run at start; the idle state begins once they are done.
sleep 2

note "== Agent idle for $WINDOW s, connected to the devservice =="
rss_kib=$(vm_rss_kib "$AGENT_PID")
cpu_before=$(cpu_seconds "$AGENT_PID")
sleep "$WINDOW"
cpu_after=$(cpu_seconds "$AGENT_PID")
grep -q 'Disconnected' "$BENCH_TMP/agent.err" && note "  (the connection dropped during the window)"
rss_mib=$(calc 'k / 1024' -v k="$rss_kib")
per_hour=$(calc '(b - a) * 3600 / w' -v a="$cpu_before" -v b="$cpu_after" -v w="$WINDOW")
note "  resident size after start-up $(fmt "$rss_mib") MiB; CPU $(fmt "$per_hour" 3) s per hour"
record "agent RSS after start-up" "$(fmt "$rss_mib") MiB" "-" "-" "< $RSS_LIMIT_MIB MiB" \
  "$(verdict "$rss_mib" "<" "$RSS_LIMIT_MIB")"
record "agent idle CPU per hour" "$(fmt "$per_hour" 3) s" "-" "-" "< $CPU_LIMIT_SECONDS_PER_HOUR s" \
  "$(verdict "$per_hour" "<" "$CPU_LIMIT_SECONDS_PER_HOUR")"
print_summary agent
exit "$FAILED"
