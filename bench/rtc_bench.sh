#!/usr/bin/env bash
# The WebRTC stack's benchmarks, inside a network namespace of their own:
# - our stack to our stack (two peer connections in one process): MB/s, the stack's ceiling;
# - the test peer → Chromium and Chromium → the test peer, 256 MiB of 64 KiB messages paced by
#   bufferedAmount, against two Chromium peer connections in one page moving the same (the
#   browser is the bottleneck of both), with our side's CPU seconds per GiB;
# - the test peer → aiortc; the test peer's resident size with 5 idle connections.
# Prints figures, ratios and targets; the exit status reflects only failed runs.
#
# Usage: bench/rtc_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${CORVIA_IN_NETNS:-} != 1 ]]; then
  exec "$here/../tests/rtc/run-in-netns" "$0" "$@"
fi
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/rtc_bench.sh BUILD_DIR"
bench_start rtc-bench "$1" node awk
PEER=$BUILD_DIR/tests/peer/corvia_test_peer
PAIR=$BUILD_DIR/bench/corvia_rtc_pair
[[ -x $PEER && -x $PAIR ]] || die "build corvia_test_peer and corvia_rtc_pair first"
SIZE=$((256 * MIB))
PAIR_SIZE=$((1024 * MIB))
PEER_PID=""
PEER_URL=""

start_peer() {
  rm -f "$BENCH_TMP/peer.port"
  "$PEER" --port-file "$BENCH_TMP/peer.port" --address 10.231.0.1 >"$BENCH_TMP/peer.log" 2>&1 &
  PEER_PID=$!
  wait_for 10 test -s "$BENCH_TMP/peer.port" || die "the test peer did not start"
  PEER_URL=http://127.0.0.1:$(<"$BENCH_TMP/peer.port")
}
stop_peer() { [[ -z $PEER_PID ]] || stop_pid "$PEER_PID"; PEER_PID=""; }
trap 'stop_peer; bench_cleanup' EXIT

# Processor seconds the process has used (user + system).
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
mbps() { calc 'b / s / 1e6' -v b="$1" -v s="$2"; }

note "Corvia Files WebRTC benchmark: $(nproc) cores, $(uname -r), $(/usr/bin/chromium --version 2>/dev/null)"
: >"$BENCH_TMP/results"

note ""
note "== Our stack to our stack, one process, $((PAIR_SIZE / MIB)) MiB on one channel =="
read -r bytes secs cpu < <("$PAIR" "$PAIR_SIZE") || die "corvia_rtc_pair failed"
pair_rate=$(mbps "$bytes" "$secs")
printf '  %.1f MB/s, %.2f CPU s per GiB (both ends)\n' "$pair_rate" "$(calc 'c / b * 1073741824' -v c="$cpu" -v b="$bytes")"
record "stack to stack" "$(fmt "$pair_rate") MB/s" "-" "-" ">= 100 MB/s" "$(verdict "$pair_rate" ">=" 100)"

note ""
note "== Reference: two Chromium peer connections in one page, $((SIZE / MIB)) MiB =="
ref_secs=$(node "$here/rtc_bench.mjs" browser-pair "$SIZE") || die "the Chromium pair failed"
ref_rate=$(mbps "$SIZE" "$ref_secs")
printf '  %.1f MB/s\n' "$ref_rate"

one_way() {
  local name=$1 mode=$2 secs cpu_before cpu_after rate ratio
  start_peer
  cpu_before=$(cpu_of "$PEER_PID")
  secs=$(node "$here/rtc_bench.mjs" "$mode" "$PEER_URL" "$SIZE") || { record "$name" failed - - - FAIL; FAILED=1; stop_peer; return; }
  cpu_after=$(cpu_of "$PEER_PID")
  stop_peer
  rate=$(mbps "$SIZE" "$secs")
  ratio=$(calc 'a / b' -v a="$rate" -v b="$ref_rate")
  printf '  %s: %.1f MB/s, ratio %.2f to the Chromium pair, our side %.2f CPU s per GiB\n' "$name" "$rate" "$ratio" \
    "$(calc '(a - b) / s * 1073741824' -v a="$cpu_after" -v b="$cpu_before" -v s="$SIZE")"
  record "$name" "$(fmt "$rate") MB/s" "$(fmt "$ref_rate") MB/s (Chromium pair)" "$(fmt "$ratio" 2)" ">= 1.0" \
    "$(verdict "$ratio" ">=" 1.0)"
}

note ""
note "== The test peer and Chromium, $((SIZE / MIB)) MiB each way =="
one_way "test peer -> Chromium" from-peer
one_way "Chromium -> test peer" to-peer

note ""
note "== The test peer -> aiortc, 64 MiB =="
start_peer
if secs=$(/usr/bin/python3 "$here/rtc_aiortc.py" "$PEER_URL" $((64 * MIB))); then
  printf '  %.1f MB/s (aiortc is the bottleneck)\n' "$(mbps $((64 * MIB)) "$secs")"
  record "test peer -> aiortc" "$(fmt "$(mbps $((64 * MIB)) "$secs")") MB/s" "-" "-" "-" "-"
else
  record "test peer -> aiortc" failed - - - FAIL
  FAILED=1
fi
stop_peer

note ""
note "== The test peer's resident size with 5 idle connections =="
start_peer
coproc IDLE { node "$here/rtc_bench.mjs" idle "$PEER_URL" 5; }
read -r ready <&"${IDLE[0]}" || true
if [[ ${ready:-} == ready ]]; then
  rss_mib=$(calc 'k / 1024' -v k="$(awk '/^VmRSS:/ { print $2 }' "/proc/$PEER_PID/status")")
  printf '  %.1f MiB\n' "$rss_mib"
  record "RSS, 5 idle connections" "$(fmt "$rss_mib") MiB" "-" "-" "< 32 MiB" "$(verdict "$rss_mib" "<" 32)"
else
  record "RSS, 5 idle connections" failed - - - FAIL
  FAILED=1
fi
exec {IDLE[1]}>&-
wait "$IDLE_PID" 2>/dev/null || true
stop_peer

print_summary "ours"
exit "$FAILED"
