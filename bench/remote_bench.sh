#!/usr/bin/env bash
# Remote access through the real agent and launcher, inside a network namespace of its own:
# Chromium holds a session with the agent through the devservice and moves files as the remote
# page does; each figure is set against a reference measured in the same run (median of RUNS,
# the two alternating):
# 1. download of 256 MiB (/api/download, 32 KiB frames on corvos_data) against the test peer's
#    stack sending 256 MiB to Chromium on one channel. Both are bound by the 2 cores, shared here
#    by Chromium (receiving, the larger share), the agent (SCTP, DTLS, reading the launcher) and,
#    for ours only, the launcher; the agent's frames are half the peer's 64 KiB messages.
# 2. the same download striped over 4 channels (corvos_data and 3 auxiliary connections) against
#    one channel, with 10 ms of delay added each way on the WebRTC traffic (20 ms round trip, made
#    by udp_delay.py, which takes a few CPU s per 256 MiB itself). One association is then bound
#    by loss recovery: Chromium's UDP socket overflows whenever its network thread falls behind on
#    the shared cores, each loss halves that association's congestion window and it regrows by
#    about a packet per round trip; 4 associations recover independently. Where the cores are the
#    bound instead, striping gains nothing.
# 3. upload of 256 MiB as one piped upload_stream (init, frames of 16 + 61440 bytes on
#    corvos_data under 2 MiB buffered, finish) against the same frames sent by Chromium to the
#    test peer's sink. Chromium's sending and our stack's receiving share the cores; ours adds
#    the agent's pipe into libcurl and the launcher writing the file.
# 4. the agent's peak resident size (VmHWM, reset before each transfer) during a 1 GiB download
#    and a 1 GiB upload: bounded by the buffered amounts (2 MiB per channel) and the pipe, not by
#    the file.
# Every transfer is checked: downloads by size and SHA-256, uploads by the replies and cmp.
# Prints figures, ratios and targets; the exit status reflects only failed runs.
#
# Usage: bench/remote_bench.sh BUILD_DIR [download] [stripes] [upload] [rss]   (all four when none
# is named; REMOTE_BENCH_RUNS: runs per figure, 3 unless set)

# shellcheck disable=SC2317  # the transfers run from the REF and OURS arrays
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${CORVIA_IN_NETNS:-} != 1 ]]; then
  exec "$here/../tests/rtc/run-in-netns" "$0" "$@"
fi
# shellcheck source=bench/lib.sh
source "$here/lib.sh"

(($# >= 1)) || die "usage: bench/remote_bench.sh BUILD_DIR [download] [stripes] [upload] [rss]"
bench_start remote-bench "$1" node awk curl turnserver tc sha256sum cmp pgrep
shift
selected=("$@")
((${#selected[@]})) || selected=(download stripes upload rss)
for name in "${selected[@]}"; do
  [[ $name =~ ^(download|stripes|upload|rss)$ ]] || die "unknown benchmark $name"
done
wants() { [[ " ${selected[*]} " == *" $1 "* ]]; }
AGENT=$BUILD_DIR/launcher/corvos_agent
LAUNCHER=$BUILD_DIR/launcher/corvia-files-launcher
PEER=$BUILD_DIR/tests/peer/corvia_test_peer
[[ -x $AGENT && -x $LAUNCHER && -x $PEER ]] || die "build corvos_agent, corvia-files-launcher and corvia_test_peer first"
SIZE=$((256 * MIB))
BIG=$((1024 * MIB))
RUNS=${REMOTE_BENCH_RUNS:-3}
DELAY_MS=10
STRIPES=4
ADDRESS=10.231.0.1
APPDIR=$BENCH_TMP/app
DELAYER_PID=""
PIDS=()
trap 'for pid in "${PIDS[@]}"; do stop_pid "$pid"; done; bench_cleanup' EXIT


start_devservice() {
  local port
  port=$(free_port)
  start_service "$port" --turn-secret bench
  ORIGIN=http://127.0.0.1:$port
}

# The launcher serving SHARE, registered with the devservice; the agent it starts inherits the
# ICE servers. Sets LAUNCHER_PID, AGENT_PID and DEVICE_ID.
start_remote_launcher() {
  local settings=(HOME="$BENCH_TMP" CORVIA_APPDIR="$APPDIR" CORVIA_NO_AUTOSTART=1 CORVIA_SERVICE_ORIGIN="$ORIGIN"
    CORVOS_TURN_HOST="$ADDRESS" CORVOS_STUN_HOSTS="$ADDRESS")
  mkdir -p "$APPDIR"
  env "${settings[@]}" "$LAUNCHER" --provision --dir "$SHARE" >/dev/null
  env "${settings[@]}" CORVIA_FILES_PORT="$(free_port)" "$LAUNCHER" --login >"$BENCH_TMP/launcher.out" 2>&1 &
  LAUNCHER_PID=$!
  if ! wait_for 30 grep -qs 'WS\] Connected!' "$APPDIR/agent.log"; then
    tail -n 20 "$APPDIR/launcher.log" "$APPDIR/agent.log" 2>/dev/null >&2
    die "the agent did not connect within 30 s"
  fi
  AGENT_PID=$(pgrep -P "$LAUNCHER_PID" -x corvos_agent) || die "no agent under the launcher"
  DEVICE_ID=$(<"$APPDIR/device.id")
}

start_peer() {
  "$PEER" --port-file "$BENCH_TMP/peer.port" --address $ADDRESS >"$BENCH_TMP/peer.log" 2>&1 &
  PEER_PID=$!
  PIDS+=("$PEER_PID")
  wait_for 10 test -s "$BENCH_TMP/peer.port" || die "the test peer did not start"
  PEER_URL=http://127.0.0.1:$(<"$BENCH_TMP/peer.port")
}

prepare_data() {
  note "== Preparing data in $SHARE =="
  mkdir -p "$SHARE"
  /usr/bin/python3 "$here/make_data.py" big "$SHARE/remote-256m.bin" "$SIZE"
  SUM_256M=$(sha256sum "$SHARE/remote-256m.bin" | awk '{ print $1 }')
  if wants rss; then
    /usr/bin/python3 "$here/make_data.py" big "$SHARE/remote-1g.bin" "$BIG"
    SUM_1G=$(sha256sum "$SHARE/remote-1g.bin" | awk '{ print $1 }')
  fi
  sync
}

# --- the browser, one command at a time --------------------------------------------------------

# ask COMMAND...: the browser's one-line answer in ANSWER; fails on an error answer or silence.
ask() {
  printf '%s\n' "$*" >&"${BROWSER[1]}"
  if ! read -r -t 900 ANSWER <&"${BROWSER[0]}"; then
    ANSWER="error no answer within 900 s"
  fi
  [[ $ANSWER != error* ]] || { note "  $1: $ANSWER"; return 1; }
}

cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
# UDP datagrams the namespace dropped for a full socket buffer, and packets the delayer's device
# dropped: SCTP slows down for every loss.
udp_drops() {
  local device
  device=$(awk -F'[: ]+' '$2 == "dl0" { print $14 }' /proc/net/dev)
  awk -v d="${device:-0}" '/^Udp:/ && ++n == 2 { print $6 + d }' /proc/net/snmp
}
# Busy and total jiffies of the whole machine (other work on it included).
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }

# measured COMMAND...: `ask`, with a line in USAGE of the UDP drops, the processor time the agent,
# the launcher, the test peer and the delayer (when on) spent, and how busy the whole machine was
# meanwhile.
measured() {
  local names=(agent launcher "test peer") procs=("$AGENT_PID" "$LAUNCHER_PID" "$PEER_PID") before=()
  local busy0 total0 busy1 total1 drops0 i
  [[ -z $DELAYER_PID ]] || { names+=(delayer); procs+=("$DELAYER_PID"); }
  for i in "${!procs[@]}"; do before+=("$(cpu_of "${procs[i]}")"); done
  read -r busy0 total0 < <(machine_ticks)
  drops0=$(udp_drops)
  ask "$@" || return 1
  read -r busy1 total1 < <(machine_ticks)
  USAGE="$(($(udp_drops) - drops0)) UDP drops, "
  for i in "${!procs[@]}"; do
    USAGE+=$(printf '%s %.1f CPU s, ' "${names[i]}" "$(calc 'b - a' -v a="${before[i]}" -v b="$(cpu_of "${procs[i]}")")")
  done
  USAGE+=$(printf 'machine %.0f%% busy' \
    "$(calc '(b1 - b0) / (t1 - t0) * 100' -v b0="$busy0" -v b1="$busy1" -v t0="$total0" -v t1="$total1")")
}

mbps() { calc 'b / s / 1e6' -v b="$1" -v s="$2"; }

# remote_download URL BYTES CHANNELS SHA256: one download through the agent, checked; its
# seconds in SECONDS_TAKEN.
remote_download() {
  local seconds digest used
  measured download "$1" "$2" "$3" || return 1
  read -r seconds digest used <<<"$ANSWER"
  [[ $digest == "$4" ]] || { note "  download of $1: SHA-256 $digest, expected $4"; return 1; }
  [[ $used == "$3" ]] || { note "  download of $1 went over $used channels, not $3"; return 1; }
  SECONDS_TAKEN=$seconds
}

# remote_upload SOURCE: one upload through the agent, checked against SOURCE and removed; its
# seconds in SECONDS_TAKEN.
remote_upload() {
  local name=up-$RANDOM.bin seconds saved
  measured upload "$1" "$name" || return 1
  read -r seconds saved <<<"$ANSWER"
  [[ $saved == "$name" ]] || { note "  upload saved as $saved, not $name"; return 1; }
  if ! cmp -s "$1" "$SHARE/$name"; then
    note "  the uploaded $name differs from its source"
    rm -f "$SHARE/$name"
    return 1
  fi
  rm -f "$SHARE/$name"
  sync
  SECONDS_TAKEN=$seconds
}

# peer_transfer COMMAND...: a transfer with the test peer; its seconds in SECONDS_TAKEN.
peer_transfer() {
  measured "$@" || return 1
  SECONDS_TAKEN=$ANSWER
}

# rounds ROW TARGET OURS_NAME REF_NAME: RUNS rounds of the commands in the arrays REF and OURS
# (each sets SECONDS_TAKEN and USAGE), then the ratio of their median rates (ours / reference)
# against TARGET (>=), printed and recorded.
rounds() {
  local row=$1 target=$2 ours_name=$3 ref_name=$4 ours=() refs=() i
  for ((i = 1; i <= RUNS; i++)); do
    "${REF[@]}" || { fail_row "$row" "the $ref_name transfer failed"; return 1; }
    refs+=("$SECONDS_TAKEN")
    printf '  run %d: %-11s %5.1f MB/s (%s)\n' "$i" "$ref_name" "$(mbps "$SIZE" "$SECONDS_TAKEN")" "$USAGE"
    "${OURS[@]}" || { fail_row "$row" "the $ours_name transfer failed"; return 1; }
    ours+=("$SECONDS_TAKEN")
    printf '  run %d: %-11s %5.1f MB/s (%s)\n' "$i" "$ours_name" "$(mbps "$SIZE" "$SECONDS_TAKEN")" "$USAGE"
  done
  local ours_rate ref_rate ratio verdict_text
  ours_rate=$(mbps "$SIZE" "$(median "${ours[@]}")")
  ref_rate=$(mbps "$SIZE" "$(median "${refs[@]}")")
  ratio=$(calc 'a / b' -v a="$ours_rate" -v b="$ref_rate")
  verdict_text=$(verdict "$ratio" ">=" "$target")
  printf '  %s %.1f MB/s, %s %.1f MB/s (median of %d), ratio %.2f, target >= %s: %s\n' "$ref_name" "$ref_rate" \
    "$ours_name" "$ours_rate" "$RUNS" "$ratio" "$target" "$verdict_text"
  record "$row" "$(fmt "$ours_rate") MB/s" "$(fmt "$ref_rate") MB/s ($ref_name)" "$(fmt "$ratio" 2)" ">= $target" \
    "$verdict_text"
}

# --- the figures -------------------------------------------------------------------------------

bench_download() {
  note ""
  note "== 1. Download of 256 MiB through the agent vs the test peer's stack -> Chromium, one channel =="
  REF=(peer_transfer peer-download "$PEER_URL" "$SIZE")
  OURS=(remote_download "/api/download?path=remote-256m.bin" "$SIZE" 1 "$SUM_256M")
  rounds "remote download 256 MiB" 0.8 remote "test peer" || true
}

# DELAY_MS each way on the UDP packets between the namespace's addresses. The kernel has no
# netem, so a tun device's process holds them: every such packet leaving by loopback or the veth
# pair (libnice pins its sockets to an interface, so routing rules would miss its packets) is
# redirected into the device and, once written back, received from it.
add_delay() {
  local dev
  /usr/bin/python3 "$here/udp_delay.py" dl0 "$DELAY_MS" >"$BENCH_TMP/delay.out" 2>&1 &
  DELAYER_PID=$!
  PIDS+=("$DELAYER_PID")
  wait_for 10 grep -qs ready "$BENCH_TMP/delay.out" || return 1
  # Room for bursts while the delayer waits for a core, as netem's queue would have.
  ip link set dl0 up mtu 65535 txqueuelen 100000
  sysctl -q -w net.ipv4.conf.dl0.accept_local=1 net.ipv4.conf.dl0.rp_filter=0
  for dev in lo ct0 ct1; do
    tc qdisc add dev "$dev" clsact
    tc filter add dev "$dev" egress protocol ip prio 1 u32 match ip protocol 17 0xff \
      match ip dst 10.231.0.0/24 action mirred egress redirect dev dl0
  done
}
clear_delay() {
  local dev
  for dev in lo ct0 ct1; do tc qdisc del dev "$dev" clsact 2>/dev/null || true; done
  stop_pid "$DELAYER_PID"
  DELAYER_PID=""
}

bench_stripes() {
  local row="striped download, 4 channels, 20 ms RTT"
  note ""
  note "== 2. Download of 256 MiB striped over $STRIPES channels vs one channel, ${DELAY_MS} ms added each way =="
  ask aux $((STRIPES - 1)) || { fail_row "$row" "the auxiliary connections did not open"; return; }
  add_delay || { fail_row "$row" "the delay could not be set up"; return; }
  REF=(remote_download "/api/download?path=remote-256m.bin" "$SIZE" 1 "$SUM_256M")
  OURS=(remote_download "/api/download?path=remote-256m.bin" "$SIZE" "$STRIPES" "$SUM_256M")
  if rounds "$row" 1.3 "$STRIPES channels" "one channel"; then
    # Chromium measures the round trip by its connectivity checks, every few seconds.
    if ask rtt; then note "  round trip of the primary connection, last measured: $ANSWER ms"; fi
  fi
  clear_delay
}

bench_upload() {
  note ""
  note "== 3. Upload of 256 MiB as one relay stream vs Chromium -> the test peer's stack, the same frames =="
  REF=(peer_transfer peer-upload "$PEER_URL" "$SHARE/remote-256m.bin")
  OURS=(remote_upload "$SHARE/remote-256m.bin")
  rounds "remote upload 256 MiB" 0.8 remote "test peer" || true
}

# peak_during ROW TRANSFER ARGS...: the agent's VmHWM over one transfer, from a reset peak.
peak_during() {
  local row=$1 peak_mib verdict_text
  shift
  echo 5 >"/proc/$AGENT_PID/clear_refs"
  "$@" || { fail_row "$row" "the transfer failed"; return; }
  peak_mib=$(calc 'k / 1024' -v k="$(vm_hwm_kib "$AGENT_PID")")
  verdict_text=$(verdict "$peak_mib" "<" 64)
  printf '  %s: %.1f MiB at the peak, %.1f MB/s (%s), target < 64 MiB: %s\n' "$row" "$peak_mib" \
    "$(mbps "$BIG" "$SECONDS_TAKEN")" "$USAGE" "$verdict_text"
  record "$row" "$(fmt "$peak_mib") MiB" "-" "-" "< 64 MiB" "$verdict_text"
}

bench_rss() {
  note ""
  note "== 4. The agent's peak resident size during a 1 GiB download and a 1 GiB upload =="
  note "  at rest: $(fmt "$(calc 'k / 1024' -v k="$(awk '/^VmRSS:/ { print $2 }' "/proc/$AGENT_PID/status")")") MiB"
  peak_during "agent peak RSS, 1 GiB download" remote_download "/api/download?path=remote-1g.bin" "$BIG" 1 "$SUM_1G"
  peak_during "agent peak RSS, 1 GiB upload" remote_upload "$SHARE/remote-1g.bin"
}

note "Corvia Files remote access benchmark: $(nproc) cores, $(uname -r), $(/usr/bin/chromium --version 2>/dev/null)"
note "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shares the cores)"
prepare_data
: >"$BENCH_TMP/results"
start_coturn "$ADDRESS" 19302
start_coturn "$ADDRESS" 3478
start_devservice
start_remote_launcher
start_peer

coproc BROWSER { exec node "$here/remote_bench.mjs" "$ORIGIN" "$DEVICE_ID"; }
PIDS+=("$BROWSER_PID")
read -r -t 120 ready <&"${BROWSER[0]}" || true
[[ ${ready:-} == ready ]] || die "the browser did not open a session with the agent"

if wants download; then bench_download; fi
if wants stripes; then bench_stripes; fi
if wants upload; then bench_upload; fi
if wants rss; then bench_rss; fi

# shellcheck disable=SC1083,SC2093  # closing the coproc's input, which ends the browser
exec {BROWSER[1]}>&-
wait "$BROWSER_PID" 2>/dev/null || true
print_summary remote
exit "$FAILED"
