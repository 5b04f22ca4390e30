#!/usr/bin/env bash
# Page benchmarks in headless Chromium, each side by side with a reference in the same run: the
# first row of a 5000-entry folder vs the first row of nginx's autoindex page of the same folder,
# and a 1 GiB upload through the page's chunk pipeline vs one curl body to /api/upload_stream.
# Prints figures, ratios and targets; the exit status reflects only failed runs, never a missed
# target.
#
# Usage: bench/page_bench.sh BUILD_DIR [list] [upload]     (both when none is named)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# >= 1)) || die "usage: bench/page_bench.sh BUILD_DIR [list] [upload]"
bench_start page-bench "$1" curl node cmp awk nginx
shift
selected=("$@")
((${#selected[@]})) || selected=(list upload)
for name in "${selected[@]}"; do
  [[ $name =~ ^(list|upload)$ ]] || die "unknown benchmark $name"
done
wants() { [[ " ${selected[*]} " == *" $1 "* ]]; }
[[ -x /usr/bin/chromium ]] || die "/usr/bin/chromium is missing (run scripts/install-deps)"

SIZE=$((1024 * MIB))
ENTRIES=5000
LIST_RUNS=9
UPLOAD_TARGET=0.3
LIST_TARGET=1.5
SOURCE=$BENCH_TMP/page-upload.bin

run_page_upload() {
  node "$here/page_bench.mjs" upload "http://127.0.0.1:$LAUNCHER_PORT/" "$SOURCE" || return 1
  settle "$SHARE/page-upload.bin" || { note "  the page's upload differs from its source" >&2; return 1; }
}

# nginx's autoindex page of SHARE: one link per entry after "../".
check_autoindex() {
  local links
  links=$(curl -s "http://127.0.0.1:$NGINX_PORT/" | grep -c '<a href=') || true
  ((links == ENTRIES + 1)) && return 0
  note "  nginx's autoindex page has $links links, not $((ENTRIES + 1))" >&2
  return 1
}

bench_list() {
  local row="first row of $ENTRIES entries" page_runs=() ref_runs=() page ref page_ms ref_ms ratio verdict_text
  note ""
  note "== First row of a $ENTRIES-entry folder in Chromium: the page vs nginx's autoindex page (median of $LIST_RUNS, alternating) =="
  # start_nginx writes its argument after "root", so the listing directive rides along with it.
  start_nginx "$SHARE; autoindex on"
  check_autoindex || { fail_row "$row" "nginx autoindex"; return; }
  while read -r page ref; do
    page_runs+=("$page")
    ref_runs+=("$ref")
  done < <(node "$here/page_bench.mjs" firstrow "http://127.0.0.1:$LAUNCHER_PORT/" "http://127.0.0.1:$NGINX_PORT/" \
    "$LIST_RUNS" || true)
  stop_pid "$NGINX_PID"
  NGINX_PID=""
  ((${#page_runs[@]} == LIST_RUNS)) || { fail_row "$row" "browser runs failed"; return; }
  note "  page ms:  ${page_runs[*]}"
  note "  nginx ms: ${ref_runs[*]}"
  page_ms=$(median "${page_runs[@]}")
  ref_ms=$(median "${ref_runs[@]}")
  ratio=$(calc 'a / b' -v a="$page_ms" -v b="$ref_ms")
  verdict_text=$(verdict "$ratio" "<=" "$LIST_TARGET")
  printf '  page %.1f ms, nginx autoindex %.1f ms, ratio %.2f, target <= %s: %s\n' "$page_ms" "$ref_ms" "$ratio" \
    "$LIST_TARGET" "$verdict_text"
  record "$row" "$(fmt "$page_ms") ms" "$(fmt "$ref_ms") ms (nginx autoindex)" "$(fmt "$ratio" 2)" "<= $LIST_TARGET" \
    "$verdict_text"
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
note "references: $(nginx -v 2>&1 | sed 's/.*: //'), $(curl --version | awk 'NR == 1 { print $1, $2 }'), $(/usr/bin/chromium --version 2>/dev/null || echo chromium)"
note "== Preparing $ENTRIES entries$(wants upload && printf " and a %d MiB file" $((SIZE / MIB))) in $BENCH_TMP =="
/usr/bin/python3 "$here/make_data.py" wide "$SHARE" "$ENTRIES"
if wants upload; then
  /usr/bin/python3 "$here/make_data.py" big "$SOURCE" "$SIZE"
  cat "$SOURCE" >/dev/null
fi
sync
: >"$BENCH_TMP/results"
start_launcher "$BUILD_DIR" "$BENCH_TMP/app" "$SHARE"

if wants list; then bench_list; fi
if wants upload; then bench_upload; fi
print_summary
note ""
note "total time $((SECONDS - start)) s"
exit "$FAILED"
