#!/usr/bin/env bash
# Long-lived connections: event streams watching one folder of 100 000 entries (the launcher's
# processor use with 100 streams against one stream), and 5000 connections opened and left
# silent (the launcher's resident size beside them, and a small listing's latency beside them
# against without them). Each launcher is fresh, so its figures belong to its benchmark alone.
# Prints figures, ratios and targets; the exit status reflects only failed runs, never a missed
# target.
#
# Usage: bench/streams_bench.sh BUILD_DIR [events] [idle]     (both when none is named)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# >= 1)) || die "usage: bench/streams_bench.sh BUILD_DIR [events] [idle]"
bench_start streams-bench "$1" awk curl
shift
selected=("$@")
((${#selected[@]})) || selected=(events idle)
for name in "${selected[@]}"; do
  [[ $name =~ ^(events|idle)$ ]] || die "unknown benchmark $name"
done
wants() { [[ " ${selected[*]} " == *" $1 "* ]]; }

ENTRIES=100000
STREAMS=100
WINDOW=8            # seconds of measurement, ten ticks of the streams
CPU_RATIO_LIMIT=2
IDLE=5000
REQUESTS=600
RSS_LIMIT_MIB=64
LATENCY_RATIO_LIMIT=1.5

load() { /usr/bin/python3 "$here/stream_load.py" "$@"; }

prepare_data() {
  local t0=$SECONDS
  note "== Preparing data in $BENCH_TMP =="
  mkdir -p "$SHARE"
  if wants events; then /usr/bin/python3 "$here/make_data.py" wide "$SHARE/wide" "$ENTRIES"; fi
  if wants idle; then /usr/bin/python3 "$here/make_data.py" wide "$SHARE/small" 20; fi
  sync
  note "  done in $((SECONDS - t0)) s"
}

fresh_launcher() {
  [[ -z $LAUNCHER_PID ]] || stop_pid "$LAUNCHER_PID"
  start_launcher "$BUILD_DIR" "$BENCH_TMP/app-$1" "$SHARE"
}

bench_events() {
  local row="$STREAMS event streams, $ENTRIES entries" one many one_events many_events
  note ""
  note "== 1. Launcher CPU (seconds per wall second) while event streams watch a folder of $ENTRIES entries: $STREAMS streams vs 1 ($WINDOW s each) =="
  fresh_launcher events
  if ! read -r one many one_events many_events < <(load events "$LAUNCHER_PORT" "$LAUNCHER_PID" wide "$STREAMS" "$WINDOW"); then
    fail_row "$row" "event streams failed"
    return
  fi
  local ratio verdict_text
  ratio=$(calc 'b > 0 ? a / b : 0' -v a="$many" -v b="$one")
  verdict_text=$(verdict "$ratio" "<=" "$CPU_RATIO_LIMIT")
  printf '  1 stream %.3f, %d streams %.3f (fewest events of a stream in %d s: %d and %d), ratio %.2f, target <= %.2f: %s\n' \
    "$one" "$STREAMS" "$many" "$WINDOW" "$one_events" "$many_events" "$ratio" "$CPU_RATIO_LIMIT" "$verdict_text"
  record "$row" "$(fmt "$many" 3) CPU s/s" "$(fmt "$one" 3) CPU s/s (1 stream)" "$(fmt "$ratio" 2)" \
    "<= $CPU_RATIO_LIMIT" "$verdict_text"
}

bench_idle() {
  local rss_row="RSS beside $IDLE idle connections" latency_row="list beside $IDLE idle connections, median"
  local alone beside rss_alone_kib rss_kib threads held limit
  note ""
  note "== 2. $IDLE connections opened and left silent: launcher RSS, and /api/list of 20 entries beside them vs without (median of $REQUESTS) =="
  fresh_launcher idle
  limit=$(awk '/^Max open files/ { print $4 }' "/proc/$LAUNCHER_PID/limits")
  if ! read -r alone beside rss_alone_kib rss_kib threads held < <(load idle "$LAUNCHER_PORT" "$LAUNCHER_PID" small "$IDLE" "$REQUESTS"); then
    fail_row "$rss_row" "idle connections failed"
    return
  fi
  local rss_mib ratio rss_verdict latency_verdict
  rss_mib=$(calc 'a / 1024' -v a="$rss_kib")
  ratio=$(calc 'a / b' -v a="$beside" -v b="$alone")
  rss_verdict=$(verdict "$rss_mib" "<" "$RSS_LIMIT_MIB")
  latency_verdict=$(verdict "$ratio" "<=" "$LATENCY_RATIO_LIMIT")
  printf '  launcher: %d threads, %d of %d connections still open after the requests, open-file limit %s\n' \
    "$threads" "$held" "$IDLE" "$limit"
  printf '  VmRSS %.1f MiB beside them (%.1f MiB before), target < %d MiB: %s\n' "$rss_mib" \
    "$(calc 'a / 1024' -v a="$rss_alone_kib")" "$RSS_LIMIT_MIB" "$rss_verdict"
  printf '  alone %.3f ms, beside them %.3f ms, ratio %.2f, target <= %.2f: %s\n' \
    "$alone" "$beside" "$ratio" "$LATENCY_RATIO_LIMIT" "$latency_verdict"
  record "$rss_row" "$(fmt "$rss_mib") MiB" "-" "-" "< $RSS_LIMIT_MIB MiB" "$rss_verdict"
  record "$latency_row" "$(fmt "$beside" 3) ms" "$(fmt "$alone" 3) ms (alone)" "$(fmt "$ratio" 2)" \
    "<= $LATENCY_RATIO_LIMIT" "$latency_verdict"
}

start=$SECONDS
note "Corvia Files stream benchmarks: $(nproc) cores, $(uname -r), launcher $BUILD_DIR/launcher/corvia-files-launcher"
prepare_data
: >"$BENCH_TMP/results"
if wants events; then bench_events; fi
if wants idle; then bench_idle; fi
print_summary
note ""
note "total time $((SECONDS - start)) s"
exit "$FAILED"
