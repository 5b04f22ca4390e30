#!/usr/bin/env bash
# Thumbnail benchmarks: /api/thumb on 24-megapixel JPEGs at s=96 with a cold cache, side by side
# with the vipsthumbnail command line and a full-decode reference (ImageMagick convert -resize),
# and the launcher's peak RSS while four such builds are asked for at once. Prints figures,
# ratios and targets; the exit status reflects only failed runs, never a missed target.
#
# Usage: bench/thumb_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/thumb_bench.sh BUILD_DIR"
bench_start thumb-bench "$1" vips vipsthumbnail convert curl awk

PHOTOS=12          # files per timed run
CONVERT_PHOTOS=3   # the full-decode reference is slow: fewer files, same per-file rate
RUNS=5
SIZE=96
RSS_BUILDS=4
RSS_LIMIT_MIB=400



# A 6000x4000 picture with the structure of a photograph: smooth colour fields from upscaled
# noise, plus fine grain, saved as a quality-90 JPEG (about 11 MB, like a camera's).
make_photo() {
  local out=$1 work=$BENCH_TMP/gen
  mkdir -p "$work"
  for band in 1 2 3; do
    vips gaussnoise "$work/b$band.v" 600 400 --sigma 50 --mean 128 --seed "$band"
  done
  vips bandjoin "$work/b1.v $work/b2.v $work/b3.v" "$work/low.v"
  vips resize "$work/low.v" "$work/mid.v" 10 --kernel cubic
  vips gaussnoise "$work/grain.v" 6000 4000 --sigma 4 --mean 0 --seed 4
  vips add "$work/mid.v" "$work/grain.v" "$work/sum.v"
  vips cast "$work/sum.v" "$work/u8.v" uchar
  vips copy "$work/u8.v" "${out}[Q=90]" --interpretation srgb
  rm -rf "$work"
}

prepare_data() {
  local t0=$SECONDS i
  note "== Preparing $PHOTOS 24-megapixel JPEGs in $BENCH_TMP =="
  mkdir -p "$SHARE"
  make_photo "$SHARE/photo-00.jpg"
  for ((i = 1; i < PHOTOS; i++)); do cp "$SHARE/photo-00.jpg" "$(printf '%s/photo-%02d.jpg' "$SHARE" "$i")"; done
  cat "$SHARE"/*.jpg >/dev/null
  sync
  note "  $(du -h "$SHARE/photo-00.jpg" | cut -f1) each, done in $((SECONDS - t0)) s"
}

thumb_url() { printf 'http://127.0.0.1:%s/api/thumb?path=%s&s=%s' "$LAUNCHER_PORT" "$1" "$SIZE"; }

# One keep-alive connection asking for every photo in turn. New modification times give new
# cache keys, so each run starts cold. Prints the wall time; fails on any reply that is not a JPEG.
time_launcher() {
  local args=() name t0 t1 code type bad=0
  touch "$SHARE"/*.jpg
  for name in "$SHARE"/*.jpg; do args+=(-o /dev/null "$(thumb_url "$(basename "$name")")"); done
  t0=$EPOCHREALTIME
  while read -r code type; do
    [[ $code == 200 && $type == image/jpeg ]] || bad=1
  done < <(curl -s -w '%{http_code} %{content_type}\n' "${args[@]}")
  t1=$EPOCHREALTIME
  ((bad == 0)) || return 1
  calc 'b - a' -v a="$t0" -v b="$t1"
}

time_vipsthumbnail() {
  local out=$BENCH_TMP/vt t0
  rm -rf "$out" && mkdir -p "$out"
  t0=$EPOCHREALTIME
  vipsthumbnail --size "$SIZE" -o "$out/%s.jpg[Q=75,strip]" "$SHARE"/*.jpg || return 1
  calc 'b - a' -v a="$t0" -v b="$EPOCHREALTIME"
}

time_convert() {
  local out=$BENCH_TMP/im t0 i
  rm -rf "$out" && mkdir -p "$out"
  t0=$EPOCHREALTIME
  for ((i = 0; i < CONVERT_PHOTOS; i++)); do
    convert "$(printf '%s/photo-%02d.jpg' "$SHARE" "$i")" -resize "${SIZE}x$SIZE" -quality 75 "$out/$i.jpg" || return 1
  done
  calc 'b - a' -v a="$t0" -v b="$EPOCHREALTIME"
}

best_of() { calc 'b == "" || a < b ? a : b' -v a="$1" -v b="$2"; }

bench_rate() {
  local ours="" vt="" im="" secs i vt_run ours_run
  note ""
  note "== 1. 24-megapixel JPEGs at s=$SIZE, cold cache: /api/thumb vs vipsthumbnail, convert (best of $RUNS) =="
  for ((i = 1; i <= RUNS; i++)); do
    secs=$(time_vipsthumbnail) || { fail_row "thumbnails vs vipsthumbnail" "vipsthumbnail failed"; return; }
    vt=$(best_of "$secs" "$vt")
    vt_run=$secs
    secs=$(time_launcher) || { fail_row "thumbnails vs vipsthumbnail" "launcher reply was not a JPEG"; return; }
    ours=$(best_of "$secs" "$ours")
    ours_run=$secs
    secs=$(time_convert) || { fail_row "thumbnails vs convert" "convert failed"; return; }
    im=$(best_of "$secs" "$im")
    printf '  run %d: vipsthumbnail %.2f img/s   launcher %.2f img/s   convert %.2f img/s\n' "$i" \
      "$(calc 'n / s' -v n="$PHOTOS" -v s="$vt_run")" "$(calc 'n / s' -v n="$PHOTOS" -v s="$ours_run")" \
      "$(calc 'n / s' -v n="$CONVERT_PHOTOS" -v s="$secs")"
  done
  local ours_rate vt_rate im_rate vs_vt vs_im
  ours_rate=$(calc 'n / s' -v n="$PHOTOS" -v s="$ours")
  vt_rate=$(calc 'n / s' -v n="$PHOTOS" -v s="$vt")
  im_rate=$(calc 'n / s' -v n="$CONVERT_PHOTOS" -v s="$im")
  vs_vt=$(calc 'a / b' -v a="$ours_rate" -v b="$vt_rate")
  vs_im=$(calc 'a / b' -v a="$ours_rate" -v b="$im_rate")
  printf '  launcher %.2f img/s, vipsthumbnail %.2f img/s: ratio %.2f, target >= 0.80: %s\n' \
    "$ours_rate" "$vt_rate" "$vs_vt" "$(verdict "$vs_vt" ">=" 0.8)"
  printf '  launcher %.2f img/s, convert %.2f img/s: ratio %.2f, target >= 5.00: %s\n' \
    "$ours_rate" "$im_rate" "$vs_im" "$(verdict "$vs_im" ">=" 5)"
  record "thumbnails vs vipsthumbnail" "$(fmt "$ours_rate" 2) img/s" "$(fmt "$vt_rate" 2) img/s (vipsthumbnail)" \
    "$(fmt "$vs_vt" 2)" ">= 0.8" "$(verdict "$vs_vt" ">=" 0.8)"
  record "thumbnails vs convert" "$(fmt "$ours_rate" 2) img/s" "$(fmt "$im_rate" 2) img/s (convert)" \
    "$(fmt "$vs_im" 2)" ">= 5" "$(verdict "$vs_im" ">=" 5)"
}

# A fresh launcher, so that its peak resident size belongs to these builds alone.
bench_rss() {
  local row="peak RSS, $RSS_BUILDS builds" before after i pids=() bad=0
  note ""
  note "== 2. Launcher peak RSS while $RSS_BUILDS thumbnails of 24-megapixel JPEGs are asked for at once =="
  [[ -z $LAUNCHER_PID ]] || stop_pid "$LAUNCHER_PID"
  touch "$SHARE"/*.jpg
  start_launcher "$BUILD_DIR" "$BENCH_TMP/app-rss" "$SHARE"
  before=$(vm_hwm_kib "$LAUNCHER_PID")
  for ((i = 0; i < RSS_BUILDS; i++)); do
    curl -s -o /dev/null -w '%{http_code}\n' "$(thumb_url "$(printf 'photo-%02d.jpg' "$i")")" >"$BENCH_TMP/rss-$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || bad=1; done
  for ((i = 0; i < RSS_BUILDS; i++)); do [[ $(<"$BENCH_TMP/rss-$i") == 200 ]] || bad=1; done
  ((bad == 0)) || { fail_row "$row" "a launcher reply was not 200"; return; }
  after=$(vm_hwm_kib "$LAUNCHER_PID")
  local peak_mib verdict_text
  peak_mib=$(calc 'a / 1024' -v a="$after")
  verdict_text=$(verdict "$peak_mib" "<" "$RSS_LIMIT_MIB")
  printf '  VmHWM before %.1f MiB, after %.1f MiB, target < %d MiB: %s\n' \
    "$(calc 'a / 1024' -v a="$before")" "$peak_mib" "$RSS_LIMIT_MIB" "$verdict_text"
  record "$row" "$(fmt "$peak_mib") MiB" "-" "-" "< $RSS_LIMIT_MIB MiB" "$verdict_text"
}

start=$SECONDS
cores=$(nproc)
slots=$((cores / 2 < 1 ? 1 : (cores / 2 > 4 ? 4 : cores / 2)))
note "Corvia Files thumbnail benchmarks: $cores cores ($slots build slots), $(uname -r)"
note "references: $(vips --version), $(convert -version | awk 'NR == 1 { print $2, $3 }')"
prepare_data
: >"$BENCH_TMP/results"
start_launcher "$BUILD_DIR" "$BENCH_TMP/app" "$SHARE"
bench_rate
bench_rss
print_summary
note ""
note "total time $((SECONDS - start)) s"
exit "$FAILED"
