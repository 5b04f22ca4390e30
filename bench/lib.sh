# Shared helpers of bench/run: processes under test, HTTP fetches, arithmetic and the result table.
# Sourced, not run. Expects BENCH_TMP (scratch folder) to be set by the caller.
# shellcheck shell=bash disable=SC2034  # the globals set here are read by bench/run

MIB=1048576

note() { printf '%s\n' "$*"; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

# Floating-point arithmetic: calc 'expression' (awk syntax, variables passed as name=value).
calc() {
  local expr=$1; shift
  awk "$@" "BEGIN { printf \"%.6f\", ($expr) }"
}

fmt() { printf "%.${2:-1}f" "$1"; }

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Polls `cmd...` every 100 ms until it succeeds or `seconds` have passed.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

http_code() { curl -s -o /dev/null -w '%{http_code}' "$1" || true; }
http_ok() { [[ $(http_code "$1") == 200 ]]; }
http_answers() { [[ $(http_code "$1") != 000 ]]; }

# fetch URL: one GET into /dev/null; prints "http_code bytes wall_seconds curl_bytes_per_second".
fetch() {
  local t0=$EPOCHREALTIME out code bytes speed
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$1") || true
  local t1=$EPOCHREALTIME
  read -r code bytes speed <<<"${out:-000 0 0}"
  printf '%s %s %s %s\n' "$code" "$bytes" "$(calc 'b - a' -v a="$t0" -v b="$t1")" "$speed"
}

# Stops a child process started by this script: SIGTERM, then SIGKILL after 10 s.
stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  if ! wait_for 10 eval "! kill -0 $pid 2>/dev/null"; then
    note "  (pid $pid ignored SIGTERM; killing it)"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

launcher_port_ready() {
  local appdir=$1
  [[ -s $appdir/port.txt ]] && http_ok "http://127.0.0.1:$(<"$appdir/port.txt")/api/list?path="
}

# start_launcher BUILD_DIR APPDIR FOLDER: sets LAUNCHER_PID and LAUNCHER_PORT.
start_launcher() {
  local build=$1 appdir=$2 folder=$3
  local exe=$build/launcher/corvia-files-launcher
  [[ -x $exe ]] || die "no launcher at $exe (build it first)"
  mkdir -p "$appdir"
  rm -f "$appdir/port.txt"
  printf '%s' "$folder" >"$appdir/folder.txt"
  HOME=$BENCH_TMP CORVIA_APPDIR=$appdir CORVIA_NO_AUTOSTART=1 \
    CORVIA_FILES_PORT=$(free_port) CORVIA_SERVICE_ORIGIN=http://127.0.0.1:9 \
    "$exe" --login >"$appdir/stdout.log" 2>&1 &
  LAUNCHER_PID=$!
  if ! wait_for 30 launcher_port_ready "$appdir"; then
    tail -n 20 "$appdir/stdout.log" "$appdir/launcher.log" 2>/dev/null >&2
    die "launcher did not come up within 30 s"
  fi
  LAUNCHER_PORT=$(<"$appdir/port.txt")
}

# start_nginx ROOT: serves ROOT on a free loopback port from a generated config; sets NGINX_PID
# and NGINX_PORT. One process (no master), so it runs as whoever starts it and stops with SIGTERM.
start_nginx() {
  local root=$1 prefix=$BENCH_TMP/nginx
  NGINX_PORT=$(free_port)
  mkdir -p "$prefix"
  cat >"$prefix/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
  }
}
EOF
  nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" >"$prefix/stdout.log" 2>&1 &
  NGINX_PID=$!
  if ! wait_for 15 http_answers "http://127.0.0.1:$NGINX_PORT/"; then
    tail -n 20 "$prefix/stdout.log" "$prefix/error.log" 2>/dev/null >&2
    die "nginx did not come up within 15 s"
  fi
}

vm_hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# record NAME OURS REFERENCE RATIO TARGET VERDICT: one row of the closing summary.
record() {
  printf '%s|%s|%s|%s|%s|%s\n' "$@" >>"$BENCH_TMP/results"
}

# verdict RATIO OP LIMIT: PASS or MISS for "ratio OP limit" (OP is >=, <= or <).
verdict() {
  awk -v r="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == ">=") ? r >= l : (op == "<=") ? r <= l : r < l
    print ok ? "PASS" : "MISS"
  }'
}

# print_summary [SUBJECT]: the table of recorded rows; SUBJECT names the measured program's
# column (the launcher unless said).
print_summary() {
  note ""
  note "== Summary =="
  {
    printf 'benchmark|%s|reference|ratio|target|result\n' "${1:-launcher}"
    cat "$BENCH_TMP/results"
  } | awk -F'|' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
      for (r = 1; r <= NR; r++) {
        line = ""
        for (i = 1; i <= 6; i++) line = line sprintf("%-" w[i] + 2 "s", cell[r, i])
        sub(/ +$/, "", line); print line
      }
    }'
}

# bench_start NAME BUILD_DIR TOOL...: the common start of a benchmark script. Sets BUILD_DIR,
# checks the tools, makes BENCH_TMP (with SHARE inside it) and removes it at exit, stopping
# the launcher, nginx and the service if they still run.
bench_start() {
  local name=$1 dir=$2 tool
  shift 2
  [[ -d $dir ]] || die "no build directory $dir"
  BUILD_DIR=$(cd "$dir" && pwd)
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing (run scripts/install-deps)"
  done
  BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/corvia-$name.XXXXXX")
  SHARE=$BENCH_TMP/share
  LAUNCHER_PID=""
  NGINX_PID=""
  SERVICE_PID=""
  FAILED=0
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# shellcheck disable=SC2317  # runs from the trap
bench_cleanup() {
  [[ -z $LAUNCHER_PID ]] || stop_pid "$LAUNCHER_PID"
  [[ -z $NGINX_PID ]] || stop_pid "$NGINX_PID"
  [[ -z $SERVICE_PID ]] || stop_pid "$SERVICE_PID"
  rm -rf "$BENCH_TMP"
}

# --- uploads (SIZE and SOURCE set by the caller, the launcher started) ------------------------

warn() { note "$@" >&2; }
mibps() { calc 'b / s / m' -v b="$SIZE" -v s="$1" -v m="$MIB"; }
# The middle value: reference tools swing several-fold from run to run, and a best-of would
# compare against their luckiest run.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
api() { printf 'http://127.0.0.1:%s/api/%s' "$LAUNCHER_PORT" "$1"; }

# post URL [curl options]: prints the reply's body, a blank and its HTTP status.
post() {
  local url=$1 code
  shift
  code=$(curl -s -o "$BENCH_TMP/reply" -w '%{http_code}' -X POST "$@" "$url") || true
  printf '%s %s' "$(<"$BENCH_TMP/reply")" "$code"
}

# settle FILE: checks an upload against the source, removes it and flushes it to disk, so that
# no run pays for the write-back of the one before.
settle() {
  local ok=0
  cmp -s "$SOURCE" "$1" || ok=1
  rm -f "$1"
  sync
  return "$ok"
}

# stream_upload_seconds NAME: seconds for init, one streamed body of SOURCE and finish as NAME
# in the share; fails on any unexpected reply or a damaged file.
stream_upload_seconds() {
  local name=$1 id=stream-$RANDOM$RANDOM t0 reply
  t0=$EPOCHREALTIME
  reply=$(post "$(api upload_init)?total=$SIZE&id=$id&path=")
  [[ $reply == '{"ok":true} 200' ]] || { warn "  upload_init answered $reply"; return 1; }
  # -T streams the file as it sends; --data-binary @file would first load all of it into curl
  # (and curl refuses that for 1 GiB).
  reply=$(post "$(api upload_stream)?off=0&id=$id&path=" -H 'Content-Type: application/octet-stream' -T "$SOURCE")
  [[ $reply == "{\"n\":$SIZE,\"ok\":true} 200" ]] || { warn "  upload_stream answered $reply"; return 1; }
  reply=$(post "$(api upload_finish)?total=$SIZE&name=$name&id=$id&path=")
  [[ $reply == "{\"saved\":\"$name\"} 200" ]] || { warn "  upload_finish answered $reply"; return 1; }
  calc 'b - a' -v a="$t0" -v b="$EPOCHREALTIME"
  settle "$SHARE/$name" || { warn "  $name differs from its source"; return 1; }
}

# fail_row NAME MESSAGE: a run that produced no valid figure.
fail_row() {
  note "  ERROR: $2"
  record "$1" "-" "-" "-" "-" "ERROR"
  FAILED=1
}

# coturn answering STUN and TURN (shared secret "bench") on ADDRESS:PORT, as nobody; its pid joins
# the caller's PIDS, which the caller stops at exit.
start_coturn() {
  local address=$1 port=$2
  local dir=$BENCH_TMP/turn-$port
  chmod o+x "$BENCH_TMP"
  mkdir -p "$dir" && chmod 777 "$dir"
  : >"$dir/out"
  turnserver -c /dev/null -n --listening-ip="$address" --relay-ip="$address" --listening-port="$port" \
    --min-port=$((40000 + port % 1000 * 10)) --max-port=$((40009 + port % 1000 * 10)) --realm=corvia.test \
    --use-auth-secret --static-auth-secret=bench --no-tls --no-dtls --no-cli --db="$dir/db" \
    --pidfile="$dir/pid" --log-file=stdout --simple-log --proc-user=nobody --proc-group=nogroup \
    >"$dir/out" 2>&1 &
  PIDS+=($!)
  wait_for 10 grep -q "Total General servers" "$dir/out" || die "coturn did not start on $port"
}

# corvia-service with its test hooks on 127.0.0.1:PORT, the flags after PORT added; its data and
# output in BENCH_TMP. Sets SERVICE_PID; bench_cleanup stops it.
start_service() {
  local port=$1
  shift
  /usr/bin/python3 "$here/../service/corvia-service" --test-hooks --host 127.0.0.1 --port "$port" \
    --data-dir "$BENCH_TMP/service-data" "$@" >"$BENCH_TMP/service.out" 2>&1 &
  SERVICE_PID=$!
  wait_for 20 http_ok "http://127.0.0.1:$port/healthz" \
    || die "the service did not start: $(tail -3 "$BENCH_TMP/service.out")"
}

# The service on 127.0.0.1 with DEVICE_ID and SECRET registered, behind coturn on ADDRESS
# (STUN on 19302 as the agent's first host would be, STUN and TURN on 3478); sets ORIGIN.
start_bench_service() {
  start_coturn "$ADDRESS" 19302
  start_coturn "$ADDRESS" 3478
  local port
  port=$(free_port)
  start_service "$port" --turn-secret bench
  ORIGIN=http://127.0.0.1:$port
  curl -s -o /dev/null -X POST "$ORIGIN/__test__/devices" -H 'Content-Type: application/json' \
    -d "{\"device_id\":\"$DEVICE_ID\",\"device_secret\":\"$SECRET\"}"
}
