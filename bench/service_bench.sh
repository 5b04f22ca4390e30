#!/usr/bin/env bash
# The service under a fleet: SERVICE_BENCH_DEVICES (10 000) devices hold the signalling WebSocket
# and beat every 30 s as the agent does (a WebSocket ping and the sync POST, spread evenly over the
# period), all from one load process (bench/service_load.py). Once a full period has passed, for
# 60 s: the service's resident size and processor use, and the latency of 200 offers a signed-in
# browser sends to one of the devices. The reference is a bare aiohttp relay (no store, no checks)
# under the same fleet in the same run. The exit status reflects only failed runs (a device that
# could not connect, an offer lost, a failed sync, a socket lost), never a missed target.
#
# Usage: bench/service_bench.sh
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 0)) || die "usage: bench/service_bench.sh"
# The service runs from the source tree: the repository stands where the build folder would.
bench_start service-bench "$here/.." awk curl
DEVICES=${SERVICE_BENCH_DEVICES:-10000}
RSS_LIMIT_MIB=1024
CPU_LIMIT_PERCENT=20
P99_LIMIT_MS=50
OFFERS=200  # as bench/service_load.py sends

# Each process holds a descriptor per device, and the service one more per sync in flight.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= DEVICES + 2048)) || die "$(ulimit -n) open files allowed; $DEVICES devices need $((DEVICES + 2048))"

RELAY_PID=""
# shellcheck disable=SC2317  # runs from the trap
cleanup() {
  [[ -z $RELAY_PID ]] || stop_pid "$RELAY_PID"
  bench_cleanup
}
trap cleanup EXIT

load() { /usr/bin/python3 "$here/service_load.py" "$@"; }
# shellcheck disable=SC2317  # called through wait_for
port_ready() { [[ -s $1 ]] && http_answers "http://127.0.0.1:$(<"$1")/"; }

# run_fleet MODE ORIGIN PID: the fleet's two lines into BENCH_TMP/MODE, or a failed run.
run_fleet() {
  if ! load "$1" "$2" "$3" "$DEVICES" >"$BENCH_TMP/$1"; then
    note "  ERROR: the $1 fleet stopped"
    FAILED=1
    return 1
  fi
  local connected lost failed_syncs lost_sockets
  read -r connected lost failed_syncs lost_sockets < <(sed -n 2p "$BENCH_TMP/$1")
  note "  $connected of $DEVICES connected; offers lost $lost, failed syncs $failed_syncs, sockets lost $lost_sockets"
  if ((connected != DEVICES || lost || failed_syncs || lost_sockets)); then FAILED=1; fi
}

note "Corvia service fleet benchmark: $(nproc) cores, $(uname -r), $(/usr/bin/python3 --version)," \
  "aiohttp $(/usr/bin/python3 -c 'import aiohttp; print(aiohttp.__version__)')"
: >"$BENCH_TMP/results"

note ""
note "== 1. corvia-service under $DEVICES devices =="
/usr/bin/python3 "$here/../service/corvia-service" --test-hooks --host 127.0.0.1 --port 0 \
  --port-file "$BENCH_TMP/service.port" --data-dir "$BENCH_TMP/service-data" >"$BENCH_TMP/service.out" 2>&1 &
SERVICE_PID=$!
wait_for 20 port_ready "$BENCH_TMP/service.port" || die "the service did not start: $(tail -3 "$BENCH_TMP/service.out")"
ours_ok=1
run_fleet service "http://127.0.0.1:$(<"$BENCH_TMP/service.port")" "$SERVICE_PID" || ours_ok=0
if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
  note "  ERROR: the service exited: $(tail -3 "$BENCH_TMP/service.out")"
  FAILED=1
fi
stop_pid "$SERVICE_PID"
SERVICE_PID=""

note ""
note "== 2. Reference: a bare aiohttp relay under the same fleet =="
/usr/bin/python3 "$here/service_load.py" relay "$BENCH_TMP/relay.port" 2>"$BENCH_TMP/relay.err" &
RELAY_PID=$!
wait_for 20 port_ready "$BENCH_TMP/relay.port" || die "the relay did not start: $(tail -3 "$BENCH_TMP/relay.err")"
reference_ok=1
run_fleet reference "http://127.0.0.1:$(<"$BENCH_TMP/relay.port")" "$RELAY_PID" || reference_ok=0

# figures MODE: "rss_mib growth_mib cpu_percent p50_ms p99_ms" of that fleet's run.
figures() {
  awk 'NR == 1 { printf "%f %f %s %s %s\n", $1 / 1024, $2 / 1024, $3, $4, $5 }' "$BENCH_TMP/$1"
}

# describe WHO MODE: that fleet's run in one line.
describe() {
  awk -v who="$1" 'NR == 1 {
    printf "  %-8s RSS %.1f MiB (%+.1f MiB over the window), CPU %.1f%%, %s syncs/s answered, " \
      "offer latency p50 %.2f ms p99 %.2f ms max %.2f ms; load process CPU %.1f%%\n", who, $1 / 1024, $2 / 1024, \
      $3, $8, $4, $5, $6, $7
  }' "$BENCH_TMP/$2"
}

# row NAME OURS REFERENCE UNIT DIGITS [OP LIMIT]: a summary row, judged against the limit if any.
row() {
  local ratio target="-" result="-"
  ratio=$(calc 'b > 0 ? a / b : 0' -v a="$2" -v b="$3")
  if (($# == 7)); then target="$6 $7 $4" result=$(verdict "$2" "$6" "$7"); fi
  record "$1" "$(fmt "$2" "$5") $4" "$(fmt "$3" "$5") $4 (aiohttp relay)" "$(fmt "$ratio" 2)" "$target" "$result"
}

if ((ours_ok && reference_ok)); then
  read -r rss growth cpu p50 p99 < <(figures service)
  read -r ref_rss ref_growth ref_cpu ref_p50 ref_p99 < <(figures reference)
  note ""
  describe service: service
  describe relay: reference
  # Both ends of an offer live in the load process, which shares the two cores with the server
  # and uses about as much processor as it does: the latencies include the load process's own
  # turn of its event loop, and any pause of the server's (a full garbage collection over the
  # objects of 10 000 sockets takes a second on this machine) that falls in the 20 s of offers.
  row "service RSS, $DEVICES devices" "$rss" "$ref_rss" MiB 1 "<" "$RSS_LIMIT_MIB"
  row "service RSS growth over the 60 s window" "$growth" "$ref_growth" MiB 1
  row "service CPU (% of one core), 60 s" "$cpu" "$ref_cpu" % 1 "<" "$CPU_LIMIT_PERCENT"
  row "offer to device socket, p50 of $OFFERS" "$p50" "$ref_p50" ms 2
  row "offer to device socket, p99 of $OFFERS" "$p99" "$ref_p99" ms 2 "<" "$P99_LIMIT_MS"
else
  fail_row "service under $DEVICES devices" "a fleet stopped; see the lines above"
fi
print_summary service
exit "$FAILED"
