#!/usr/bin/env bash
# Stock browsers' mDNS host candidates, inside a network namespace of its own where no mDNS
# name resolves (the resolver's limit, 2 s, bounds every lookup): the time from an offer leaving
# Chromium to both channels ("corvos" and "corvos_data") being open, median of 10 sessions,
# with Chromium as shipped (mDNS on) against the same agent in the same run with mDNS off,
# where Chromium shows its addresses raw. With a baseline agent (BASELINE_AGENT, an earlier
# build's corvos_agent) the stock figure is also measured against it: "before". The offer carries every candidate, as session_bench.sh sends it.
#
# Usage: bench/mdns_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${CORVIA_IN_NETNS:-} != 1 ]]; then
  exec "$here/../tests/rtc/run-in-netns" "$0" "$@"
fi
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/mdns_bench.sh BUILD_DIR"
bench_start mdns-bench "$1" node awk curl turnserver
AGENT=$BUILD_DIR/launcher/corvos_agent
[[ -x $AGENT ]] || die "no agent at $AGENT (build it first)"
BASELINE=${BASELINE_AGENT:-}
RUNS=10
TARGET=1.5
DEVICE_ID=pc-BENCH03
SECRET=$(printf 's%.0s' {1..64})
ADDRESS=10.231.0.1
PIDS=()
trap 'for pid in "${PIDS[@]}"; do stop_pid "$pid"; done; bench_cleanup' EXIT

start_bench_service

# Median offer-to-open time of RUNS sessions with `program`, Chromium's mDNS on or off.
sessions_ms() {
  local program=$1 mdns=$2 log=$BENCH_TMP/agent-$3.err pid
  : >"$log"
  DEVICE_ID=$DEVICE_ID DEVICE_SECRET=$SECRET VPS_URL=$ORIGIN CORVOS_CONFIG_DIR=$BENCH_TMP/creds-$3 FLASK_URL=$ORIGIN/ \
    CORVOS_STUN_HOSTS=$ADDRESS CORVOS_TURN_HOST=$ADDRESS "$program" 2>"$log" &
  pid=$!
  wait_for 20 grep -q 'WS\] Connected!' "$log" || { stop_pid "$pid"; die "the agent ($3) did not connect"; }
  BENCH_MDNS=$mdns node "$here/session_bench.mjs" "$ORIGIN" "$DEVICE_ID" "$RUNS" agent-only >"$BENCH_TMP/runs-$3" ||
    { stop_pid "$pid"; die "the browser runs ($3) failed"; }
  stop_pid "$pid"
  mapfile -t open < <(awk '$1 == "agent" { print $3 }' "$BENCH_TMP/runs-$3")
  median "${open[@]}"
}

note "Corvia Files mDNS candidate benchmark: $(nproc) cores, $(/usr/bin/chromium --version 2>/dev/null)"
: >"$BENCH_TMP/results"
after_ms=$(sessions_ms "$AGENT" on after)
reference_ms=$(sessions_ms "$AGENT" off reference)
if [[ -x $BASELINE ]]; then
  before_ms=$(sessions_ms "$BASELINE" on before)
  printf '  offer to both channels open, stock Chromium: before %.1f ms, after %.1f ms (median of %d)\n' \
    "$before_ms" "$after_ms" "$RUNS"
  record "offer to both channels open, mDNS candidates, baseline agent" "$(fmt "$before_ms") ms" - - - -
else
  note "  no baseline agent (BASELINE_AGENT): the before figure is left out"
fi
ratio=$(calc 'a / b' -v a="$after_ms" -v b="$reference_ms")
printf '  offer to both channels open: mDNS on %.1f ms, mDNS off %.1f ms, ratio %.2f\n' "$after_ms" "$reference_ms" "$ratio"
record "offer to both channels open, stock Chromium (mDNS candidates)" "$(fmt "$after_ms") ms" \
  "$(fmt "$reference_ms") ms (mDNS off)" "$(fmt "$ratio" 2)" "<= $TARGET" "$(verdict "$ratio" "<=" "$TARGET")"

print_summary agent
exit "$FAILED"
