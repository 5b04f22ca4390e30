#!/usr/bin/env bash
# Upload benchmark: a 512 MiB file into the launcher by the browser's chunk pipeline (48 KiB
# chunks, 6 in flight, /api/upload_chunk) and by one /api/upload_stream body, each side by side
# with cp of the same file on the same disk. Prints figures, ratios and targets; the exit status
# reflects only failed runs (a wrong reply, a damaged file), never a missed target.
#
# Usage: bench/upload_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/upload_bench.sh BUILD_DIR"
bench_start upload-bench "$1" curl cp cmp awk
SOURCE=$BENCH_TMP/source.bin

SIZE=$((512 * MIB))
RUNS=5
STREAM_TARGET=0.7
CHUNKS_TARGET=0.25

# Seconds for cp of the source into the share.
run_cp() {
  local t0=$EPOCHREALTIME
  cp "$SOURCE" "$SHARE/cp.bin"
  calc 'b - a' -v a="$t0" -v b="$EPOCHREALTIME"
  settle "$SHARE/cp.bin"
}

run_chunks() {
  /usr/bin/python3 "$here/upload_chunks.py" "$LAUNCHER_PORT" "$SOURCE" chunks.bin || return 1
  settle "$SHARE/chunks.bin" || { warn "  chunked file differs from its source"; return 1; }
}

report() {
  local row=$1 ours=$2 ref=$3 target=$4 ratio verdict_text
  ratio=$(calc 'a / b' -v a="$ref" -v b="$ours")
  verdict_text=$(verdict "$ratio" ">=" "$target")
  printf '  %s: cp %.1f MiB/s, launcher %.1f MiB/s, ratio %.2f, target >= %s: %s\n' "$row" \
    "$(mibps "$ref")" "$(mibps "$ours")" "$ratio" "$target" "$verdict_text"
  record "$row" "$(fmt "$(mibps "$ours")") MiB/s" "$(fmt "$(mibps "$ref")") MiB/s (cp)" "$(fmt "$ratio" 2)" \
    ">= $target" "$verdict_text"
}

start=$SECONDS
note "Corvia Files upload benchmark: $(nproc) cores, $(uname -r), launcher $BUILD_DIR/launcher/corvia-files-launcher"
note "references: $(cp --version | head -n 1), $(curl --version | awk 'NR == 1 { print $1, $2 }')"
note "== Preparing a $((SIZE / MIB)) MiB file in $BENCH_TMP =="
mkdir -p "$SHARE"
/usr/bin/python3 "$here/make_data.py" big "$SOURCE" "$SIZE"
cat "$SOURCE" >/dev/null
sync
: >"$BENCH_TMP/results"
start_launcher "$BUILD_DIR" "$BENCH_TMP/app" "$SHARE"

note ""
note "== Upload of $((SIZE / MIB)) MiB: one streamed body, 48 KiB chunks 6 in flight, vs cp (median of $RUNS) =="
cp_runs=() stream_runs=() chunks_runs=()
for ((i = 1; i <= RUNS; i++)); do
  cp_secs=$(run_cp) || { FAILED=1; break; }
  stream_secs=$(stream_upload_seconds stream.bin) || { FAILED=1; break; }
  chunks_secs=$(run_chunks) || { FAILED=1; break; }
  cp_runs+=("$cp_secs") stream_runs+=("$stream_secs") chunks_runs+=("$chunks_secs")
  printf '  run %d: cp %6.2f s (%7.1f MiB/s)   stream %6.2f s (%7.1f MiB/s)   chunks %6.2f s (%7.1f MiB/s)\n' "$i" \
    "$cp_secs" "$(mibps "$cp_secs")" "$stream_secs" "$(mibps "$stream_secs")" "$chunks_secs" "$(mibps "$chunks_secs")"
done

if ((FAILED)); then
  record "upload 512 MiB" "-" "-" "-" "-" "ERROR"
else
  cp_median=$(median "${cp_runs[@]}")
  report "upload_stream 512 MiB" "$(median "${stream_runs[@]}")" "$cp_median" "$STREAM_TARGET"
  report "upload_chunk 48 KiB x 6" "$(median "${chunks_runs[@]}")" "$cp_median" "$CHUNKS_TARGET"
fi
note "  (launcher peak RSS: VmHWM $(vm_hwm_kib "$LAUNCHER_PID") KiB)"
print_summary
note ""
note "total time $((SECONDS - start)) s"
exit "$FAILED"
