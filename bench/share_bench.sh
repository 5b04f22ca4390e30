#!/usr/bin/env bash
# Shared-link relay benchmark: the agent relays a 1 GiB file from a local application (nginx) to
# the devservice's chunk endpoint (8 MiB chunks, 3 uploads in parallel), side by side with one
# `curl -T` upload of the same file to the same endpoint; and the agent's peak resident size
# (VmHWM) over the relays. Rounds alternate; medians are compared. The exit status reflects only
# failed runs (a wrong answer, bytes missing), never a missed target.
#
# Usage: bench/share_bench.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# == 1)) || die "usage: bench/share_bench.sh BUILD_DIR"
bench_start share-bench "$1" curl nginx awk
AGENT=$BUILD_DIR/launcher/corvos_agent  # built beside the launcher, which starts it
[[ -x $AGENT ]] || die "no agent at $AGENT (build it first)"
SIZE=$((1024 * MIB))
RUNS=3
RATIO_TARGET=1.0
RSS_LIMIT_MIB=80
DEVICE_ID=pc-BENCH02
SECRET=$(printf 's%.0s' {1..64})
# nginx serves the file at the local application's route, whatever the token.
APP_ROOT=$BENCH_TMP/app
SOURCE=$APP_ROOT/api/internal/public_download

AGENT_PID=""
# shellcheck disable=SC2317  # runs from the trap
cleanup() {
  [[ -z $AGENT_PID ]] || stop_pid "$AGENT_PID"
  bench_cleanup
}
trap cleanup EXIT

service() { printf 'http://127.0.0.1:%s%s' "$SERVICE_PORT" "$1"; }
hook() { curl -s -X POST -H 'Content-Type: application/json' -d "$2" "$(service "/__test__/$1")" >/dev/null; }

# Bytes the devservice accepted (status 200) under a request id, once its marker is in.
accepted_bytes() {
  curl -s "$(service "/__test__/share/transfers?request_id=$1&wait=600")" | /usr/bin/python3 -c '
import json, sys
uploads = json.load(sys.stdin)["transfers"][0]["uploads"]
print(sum(u["length"] for u in uploads if u["offset"] is not None and u["status"] == 200))'
}

# Seconds from the request to the relay's marker; fails unless every byte arrived.
run_relay() {
  local id=relay-$1 t0 bytes
  t0=$EPOCHREALTIME
  hook signal/queue "{\"device_id\":\"$DEVICE_ID\",\"messages\":[{\"type\":\"share_download_request\",
    \"payload\":{\"token\":\"bench\",\"request_id\":\"$id\",\"chunk_size\":8388608,\"num_streams\":3}}]}"
  bytes=$(accepted_bytes "$id")
  calc 'b - a' -v a="$t0" -v b="$EPOCHREALTIME"
  [[ $bytes == "$SIZE" ]] || { warn "  relay $id delivered $bytes bytes"; return 1; }
}

# Seconds for one upload of the whole file as a single chunk at offset 0.
run_curl() {
  local t0 code
  t0=$EPOCHREALTIME
  # No Expect: 100-continue, as the agent sends none.
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -T "$SOURCE" -H 'Content-Type: application/octet-stream' \
    -H 'Expect:' -H "X-Request-Id: curl-$1" -H 'X-Offset: 0' "$(service /api/share/upload_chunk_bin)") || true
  calc 'b - a' -v a="$t0" -v b="$EPOCHREALTIME"
  [[ $code == 200 ]] || { warn "  curl upload answered $code"; return 1; }
}

note "Corvia Files share relay benchmark: $(nproc) cores, $(uname -r), agent $AGENT"
note "references: $(curl --version | awk 'NR == 1 { print $1, $2 }'), $(nginx -v 2>&1)"
note "== Preparing a $((SIZE / MIB)) MiB file in $BENCH_TMP =="
mkdir -p "$(dirname "$SOURCE")"
/usr/bin/python3 "$here/make_data.py" big "$SOURCE" "$SIZE"
cat "$SOURCE" >/dev/null
: >"$BENCH_TMP/results"
start_nginx "$APP_ROOT"

SERVICE_PORT=$(free_port)
start_service "$SERVICE_PORT"
hook devices "{\"device_id\":\"$DEVICE_ID\",\"device_secret\":\"$SECRET\"}"
DEVICE_ID=$DEVICE_ID DEVICE_SECRET=$SECRET VPS_URL=$(service "") CORVOS_CONFIG_DIR=$BENCH_TMP/creds \
  FLASK_URL=http://127.0.0.1:$NGINX_PORT "$AGENT" 2>"$BENCH_TMP/agent.err" &
AGENT_PID=$!
wait_for 20 grep -q 'WS\] Connected!' "$BENCH_TMP/agent.err" || die "the agent did not connect: $(tail -5 "$BENCH_TMP/agent.err")"

note ""
note "== Relay of $((SIZE / MIB)) MiB to the devservice vs one curl -T upload (median of $RUNS) =="
relay_runs=() curl_runs=()
for ((i = 1; i <= RUNS; i++)); do
  if relay=$(run_relay "$i"); then relay_runs+=("$relay"); else FAILED=1; fi
  if reference=$(run_curl "$i"); then curl_runs+=("$reference"); else FAILED=1; fi
  note "  round $i: relay $(fmt "$(mibps "$relay")") MiB/s, curl $(fmt "$(mibps "$reference")") MiB/s"
done
hwm_mib=$(calc 'k / 1024' -v k="$(vm_hwm_kib "$AGENT_PID")")
grep -q 'Relay FAILED\|Read error\|EOF signal error' "$BENCH_TMP/agent.err" && FAILED=1

if ((${#relay_runs[@]} == RUNS && ${#curl_runs[@]} == RUNS)); then
  relay=$(median "${relay_runs[@]}")
  reference=$(median "${curl_runs[@]}")
  ratio=$(calc 'a / b' -v a="$reference" -v b="$relay")
  result=$(verdict "$ratio" ">=" "$RATIO_TARGET")
  note "  median: relay $(fmt "$(mibps "$relay")") MiB/s, curl $(fmt "$(mibps "$reference")") MiB/s, ratio $(fmt "$ratio" 2)"
  record "relay of 1 GiB to the devservice" "$(fmt "$(mibps "$relay")") MiB/s" \
    "$(fmt "$(mibps "$reference")") MiB/s (curl -T)" "$(fmt "$ratio" 2)" ">= $RATIO_TARGET" "$result"
else
  fail_row "relay of 1 GiB to the devservice" "a run failed; see the lines above and $BENCH_TMP/agent.err"
fi
note "  agent peak resident size $(fmt "$hwm_mib") MiB"
record "agent peak RSS during the relays" "$(fmt "$hwm_mib") MiB" "-" "-" "< $RSS_LIMIT_MIB MiB" \
  "$(verdict "$hwm_mib" "<" "$RSS_LIMIT_MIB")"
print_summary agent
exit "$FAILED"
