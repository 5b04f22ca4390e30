#!/usr/bin/env bash
# Remote sessions with the real agent, inside a network namespace of its own: the time from an
# offer leaving Chromium to the agent's answer, and to both channels being open, median of 20
# sessions, against Chromium answering Chromium in the same page (both sides gather every
# candidate before answering, the answering one from the agent's STUN and TURN servers); and the agent's resident size with 5 sessions connected and
# idle. STUN is served at the namespace's own address by coturn (ports 19302 and 3478), so
# gathering waits on no unreachable server.
#
# Usage: bench/session_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${CORVIA_IN_NETNS:-} != 1 ]]; then
  exec "$here/../tests/rtc/run-in-netns" "$0" "$@"
fi
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/session_bench.sh BUILD_DIR"
bench_start session-bench "$1" node awk curl turnserver
AGENT=$BUILD_DIR/launcher/corvos_agent
[[ -x $AGENT ]] || die "no agent at $AGENT (build it first)"
RUNS=20
TARGET=1.5
DEVICE_ID=pc-BENCH02
SECRET=$(printf 's%.0s' {1..64})
ADDRESS=10.231.0.1
PIDS=()
trap 'for pid in "${PIDS[@]}"; do stop_pid "$pid"; done; bench_cleanup' EXIT

start_bench_service
DEVICE_ID=$DEVICE_ID DEVICE_SECRET=$SECRET VPS_URL=$ORIGIN CORVOS_CONFIG_DIR=$BENCH_TMP/creds FLASK_URL=$ORIGIN/ \
  CORVOS_STUN_HOSTS=$ADDRESS CORVOS_TURN_HOST=$ADDRESS "$AGENT" 2>"$BENCH_TMP/agent.err" &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
wait_for 20 grep -q 'WS\] Connected!' "$BENCH_TMP/agent.err" || die "the agent did not connect"

note "Corvia Files session benchmark: $(nproc) cores, $(/usr/bin/chromium --version 2>/dev/null)"
: >"$BENCH_TMP/results"
BENCH_ICE_ADDRESS=$ADDRESS BENCH_TURN_SECRET=bench node "$here/session_bench.mjs" "$ORIGIN" "$DEVICE_ID" "$RUNS" >"$BENCH_TMP/runs" || die "the browser runs failed"
column() { awk -v who="$1" -v field="$2" '$1 == who { print $field }' "$BENCH_TMP/runs"; }
for measure in "answer:2" "channels open:3"; do
  name=${measure%%:*} field=${measure##*:}
  mapfile -t ours < <(column agent "$field")
  mapfile -t theirs < <(column chromium "$field")
  ours_ms=$(median "${ours[@]}")
  ref_ms=$(median "${theirs[@]}")
  ratio=$(calc 'a / b' -v a="$ours_ms" -v b="$ref_ms")
  printf '  offer to %s: agent %.1f ms, Chromium %.1f ms, ratio %.2f (median of %d)\n' "$name" "$ours_ms" "$ref_ms" "$ratio" "$RUNS"
  record "offer to $name" "$(fmt "$ours_ms") ms" "$(fmt "$ref_ms") ms (Chromium)" "$(fmt "$ratio" 2)" "<= $TARGET" \
    "$(verdict "$ratio" "<=" "$TARGET")"
done

coproc HOLD { node "$here/session_bench.mjs" "$ORIGIN" "$DEVICE_ID" hold 5; }
read -r ready <&"${HOLD[0]}" || true
if [[ ${ready:-} == ready ]]; then
  sleep 2
  rss_mib=$(calc 'k / 1024' -v k="$(awk '/^VmRSS:/ { print $2 }' "/proc/$AGENT_PID/status")")
  printf '  agent resident size with 5 sessions: %.1f MiB\n' "$rss_mib"
  record "agent RSS, 5 idle sessions" "$(fmt "$rss_mib") MiB" "-" "-" "< 48 MiB" "$(verdict "$rss_mib" "<" 48)"
else
  record "agent RSS, 5 idle sessions" failed - - - FAIL
  FAILED=1
fi
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true

print_summary agent
exit "$FAILED"
