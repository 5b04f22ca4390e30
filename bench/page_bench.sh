#!/usr/bin/env bash
# Page benchmarks in headless Chromium, each side by side with curl in the same run: a 1 GiB
# upload through the page's chunk pipeline vs one curl body to /api/upload_stream, and
# the first listing of a 5000-entry folder vs the /api/list request alone. Prints figures,
# ratios and targets; the exit status reflects only failed runs, never a missed target.
#
# Usage: bench/page_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/page_bench.sh BUILD_DIR"
bench_start page-bench "$1" curl node cmp awk
[[ -x /usr/bin/chromium ]] || die "/usr/bin/chromium is missing (run scripts/install-deps)"

SIZE=$((1024 * MIB))
ENTRIES=5000
LIST_RUNS=7
UPLOAD_TARGET=0.3
LIST_TARGET=3
SOURCE=$BENCH_TMP/page-upload.bin

run_page_upload() {
  node "$here/page_bench.mjs" upload "http://127.0.0.1:$LAUNCHER_PORT/" "$SOURCE" || return 1
  settle "$SHARE/page-upload.bin" || { note "  the page's upload differs from its source" >&2; return 1; }
}

# Seconds of one GET /api/list of the root, by curl.
run_curl_list() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$(api list)?path=") || true
  [[ $out == 200\ * ]] || { note "  /api/list answered ${out%% *}" >&2; return 1; }
  printf '%s\n' "${out#* }"
}

bench_list() {
  local curl_runs=() page_runs=() i secs page_ms curl_ms ratio verdict_text
  note ""
  note "== First listing of $ENTRIES entries: the page in Chromium vs curl of /api/list (median of $LIST_RUNS) =="
  for ((i = 0; i < LIST_RUNS; i++)); do
    secs=$(run_curl_list) || { fail_row "first listing $ENTRIES entries" "curl run failed"; return; }
    curl_runs+=("$secs")
  done
  mapfile -t page_runs < <(node "$here/page_bench.mjs" list "http://127.0.0.1:$LAUNCHER_PORT/" "$LIST_RUNS") || true
  ((${#page_runs[@]} == LIST_RUNS)) || { fail_row "first listing $ENTRIES entries" "browser runs failed"; return; }
  note "  page ms: ${page_runs[*]}"
  note "  curl ms: $(for s in "${curl_runs[@]}"; do printf '%.1f ' "$(calc 's * 1000' -v s="$s")"; done)"
  page_ms=$(median "${page_runs[@]}")
  curl_ms=$(calc 's * 1000' -v s="$(median "${curl_runs[@]}")")
  ratio=$(calc 'a / b' -v a="$page_ms" -v b="$curl_ms")
  verdict_text=$(verdict "$ratio" "<=" "$LIST_TARGET")
  printf '  page %.1f ms, /api/list %.1f ms, ratio %.2f, target <= %s: %s\n' "$page_ms" "$curl_ms" "$ratio" "$LIST_TARGET" "$verdict_text"
  record "first listing $ENTRIES entries" "$(fmt "$page_ms") ms" "$(fmt "$curl_ms") ms (curl)" "$(fmt "$ratio" 2)" \
    "<= $LIST_TARGET" "$verdict_text"
}

bench_upload() {
  local page_secs curl_secs ratio verdict_text
  note ""
  note "== Upload of $((SIZE / MIB)) MiB: the page's chunk pipeline in Chromium vs one curl body =="
  page_secs=$(run_page_upload) || { fail_row "page upload 1 GiB" "browser run failed"; return; }
  printf '  page %.2f s (%.1f MiB/s)\n' "$page_secs" "$(mibps "$page_secs")"
  curl_secs=$(stream_upload_seconds curl-upload.bin) || { fail_row "page upload 1 GiB" "curl run failed"; return; }
  ratio=$(calc 'c / p' -v p="$page_secs" -v c="$curl_secs")
  verdict_text=$(verdict "$ratio" ">=" "$UPLOAD_TARGET")
  printf '  page %.2f s (%.1f MiB/s), curl %.2f s (%.1f MiB/s), ratio %.2f, target >= %s: %s\n' \
    "$page_secs" "$(mibps "$page_secs")" "$curl_secs" "$(mibps "$curl_secs")" "$ratio" "$UPLOAD_TARGET" "$verdict_text"
  record "page upload 1 GiB" "$(fmt "$(mibps "$page_secs")") MiB/s" "$(fmt "$(mibps "$curl_secs")") MiB/s (curl)" \
    "$(fmt "$ratio" 2)" ">= $UPLOAD_TARGET" "$verdict_text"
  local rate
  rate=$(node "$here/page_bench.mjs" fetchrate "http://127.0.0.1:$LAUNCHER_PORT/") || return 0
  printf "  Chromium's own ceiling: %s small GETs/s with 6 in flight, so at most %.1f MiB/s in 48 KiB chunks\n" \
    "$rate" "$(calc 'r * 49152 / m' -v r="$rate" -v m="$MIB")"
}

start=$SECONDS
note "Corvia Files page benchmark: $(nproc) cores, $(uname -r), launcher $BUILD_DIR/launcher/corvia-files-launcher"
note "references: $(curl --version | awk 'NR == 1 { print $1, $2 }'), $(/usr/bin/chromium --version 2>/dev/null || echo chromium)"
note "== Preparing $ENTRIES entries and a $((SIZE / MIB)) MiB file in $BENCH_TMP =="
/usr/bin/python3 "$here/make_data.py" wide "$SHARE" "$ENTRIES"
/usr/bin/python3 "$here/make_data.py" big "$SOURCE" "$SIZE"
cat "$SOURCE" >/dev/null
sync
: >"$BENCH_TMP/results"
start_launcher "$BUILD_DIR" "$BENCH_TMP/app" "$SHARE"

bench_list
bench_upload
print_summary
note ""
note "total time $((SECONDS - start)) s"
exit "$FAILED"
