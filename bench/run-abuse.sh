#!/usr/bin/env bash
# Abuse benchmark: the real installer on the simulated module (sim/, with its
# virtual screen) while hostile peers work on it, one abuse per row, each on
# a module of its own. Per row it prints the installer's peak memory (VmHWM)
# at rest and under the abuse, and the latency of GET /status (p50, p99, and
# the requests that failed) that a production line on another address sees
# meanwhile, against the same probe at rest, and what the installer's RAM
# disk ("/var/volatile") holds before and after. The goal: in every row the
# peak at most 150 MB above rest, p99 under 100 ms, and the RAM disk back to
# what it held at rest.
#
#   bench/run-abuse.sh [SECONDS] [ROW...]     (default 20 s per phase; rows:
#                                              pictures feeds slow slowbodies
#                                              slowheads pipelined refused)
#   BUILD_DIR=... to use another build tree (default: ./build)
#
# Needs root (the simulator). Nothing of this machine changes: the peers run
# in the module's network namespace, the installer's status is read through
# /proc of this machine, and every module is removed after its row.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${BUILD_DIR:-$here/../build}" && pwd)
sim=$build/sim/zarn-sim
simctl=$here/../sim/simctl
abuse=$here/abuse.py
fail() { echo "$*" >&2; exit 1; }
. "$here/../tests/sim/simtest.sh"
[ -x "$sim" ] || { echo "build the simulator first: scripts/build" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run-abuse.sh needs root (the simulated module)" >&2; exit 2; }

seconds=${1:-20}
shift || true
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(pictures feeds slow slowbodies slowheads pipelined refused)

work=$(mktemp -d "$build/abuse.XXXXXX")
state= sim_pid= probe_pid=
cleanup() {
  set +e
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
  [ -n "$state" ] && "$simctl" stop "$state" 20 >/dev/null 2>&1
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The files every row serves, made for the module's product: picture-bomb
# feeds (three images each, icons that claim 12000 x 12000 pixels), a feed of
# 300 small descriptions (GET /images then answers about 50 KB), and a
# description for another product.
fixtures=$work/served
make_fixtures() {
  local product=$1
  [ -d "$fixtures" ] && return 0
  "$here/../testbed/make-picture-bomb-feed" "$product" 3 "$fixtures"/abuse/bomb/{0..7}
  mkdir -p "$fixtures/abuse/many"
  local list= i
  for i in $(seq 0 299); do
    sed -e "s/Picture bomb 0 0/Listed image $i/" -e '/"icon"/d' "$fixtures/abuse/bomb/0/img0/image.json" \
      > "$fixtures/abuse/many/img$i.json"
    list+="${list:+, }\"img$i.json\""
  done
  printf '{ "config_format": 1, "images": [ %s ] }\n' "$list" > "$fixtures/abuse/many/image_list.json"
  mkdir -p "$fixtures/abuse/other"
  cat > "$fixtures/abuse/other/image.json" <<'EOF'
{
    "config_format": 1,
    "name": "For another module",
    "description": "Its product ids name no module of this run",
    "version": "1.0",
    "release_date": "2024-01-01",
    "supported_product_ids": [ "9999" ],
    "nominal_size": 1,
    "blockdevs": [ { "name": "emmc", "content": { "filesystem_type": "raw",
                     "rawfiles": [ { "filename": "none.img", "offset": 0 } ] } } ]
}
EOF
}

# ---------------------------------------------------------------- a module

start_module() {
  state=$(mktemp -d "$work/module.XXXXXX")
  start_sim "$state.log" --xvfb --hold
  module=$("$simctl" pid "$state")
  make_fixtures "$SIM_PRODUCT_NUMBER"
  tar -C "$fixtures" -cf - abuse | "$simctl" exec "$state" tar -C "$SIM_IMAGE_SERVER_ROOT" -xf -
  zarn=$(installer_pid) || fail "the installer did not start"
  # At rest: the catalogue has every demo image and has settled.
  local previous= now
  for ((i = 0; i < 150; i++)); do
    now=$(in_net curl -s --max-time 5 http://127.0.0.1:8080/images || true)
    if [ -n "$now" ] && [ "$now" = "$previous" ] && [ "$(grep -c '"name"' <<< "$now")" -ge 4 ]; then
      return 0
    fi
    previous=$now
    sleep 1
  done
  echo "the catalogue did not settle" >&2
  exit 1
}

stop_module() {
  "$simctl" stop "$state" 20 >/dev/null 2>&1 || true
  wait "$sim_pid" 2>/dev/null || true
  state= sim_pid=
}

# A command in the module's network namespace only: it reaches the
# installer's port, and sees this machine's files.
in_net() { nsenter --target "$module" --net -- "$@"; }

# What the installer keeps in its RAM disk, in KiB.
volatile_kb() { "$simctl" exec "$state" du -sk /var/volatile 2>/dev/null | awk '{ print $1 }'; }

reset_hwm() { echo 5 > "/proc/$zarn/clear_refs"; }

# probe_stats FILE: "p50 p99 failures", latencies in ms.
probe_stats() {
  python3 - "$1" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
l = sorted(d["latencies"]) or [0.0]
pick = lambda q: l[min(len(l) - 1, int(q * len(l)))] * 1000
print("%.1f %.1f %d/%d" % (pick(0.5), pick(0.99), d["failures"], len(d["latencies"])))
EOF
}

# phase NAME ABUSE-COMMAND...: the probe beside the abuse (none for "rest"),
# for $seconds and at least as long as the abuse runs; sets peak and stats.
phase() {
  local name=$1
  shift
  reset_hwm
  rm -f "$work/$name.done"
  in_net python3 "$abuse" probe "$seconds" "$work/$name.json" "$work/$name.done" &
  probe_pid=$!
  abuser=
  if [ $# -gt 0 ]; then
    timeout 300 nsenter --target "$module" --net -- python3 "$abuse" "$@" > "$work/$name.out" 2>&1 || true
    abuser=$(tail -n 1 "$work/$name.out")
  fi
  touch "$work/$name.done"
  wait "$probe_pid"
  probe_pid=
  if ! kill -0 "$zarn" 2>/dev/null; then
    peak=gone
  else
    peak=$(peak_mb "$zarn")
  fi
  stats=$(probe_stats "$work/$name.json")
}

printf '%-10s %9s %9s %7s   %-24s %-24s %13s   %s\n' row "rest MB" "abuse MB" "+MB" \
  "rest p50/p99 ms, fail" "abuse p50/p99 ms, fail" "RAM disk KiB" "what the peers saw"
for row in "${rows[@]}"; do
  start_module
  server=http://$SIM_IMAGE_SERVER_HOST
  # Unread answers are as large as the catalogue: give it 300 entries.
  if [ "$row" = pipelined ]; then
    in_net curl -s -o /dev/null -d "{\"feed_url\": \"$server/abuse/many/image_list.json\"}" http://127.0.0.1:8080/feeds
    for ((i = 0; i < 120; i++)); do
      [ "$(in_net curl -s --max-time 5 http://127.0.0.1:8080/images | grep -c '"name"')" -ge 300 ] && break
      sleep 1
    done
  fi
  phase "$row-rest"
  rest_peak=$peak rest_stats=$stats rest_disk=$(volatile_kb)
  case "$row" in
    pictures)  phase "$row" bombfeeds 8 "$server/abuse/bomb" ;;
    feeds)     phase "$row" feeds 2000 "$server/abuse/flood" ;;
    slow)      phase "$row" slow 150 "$seconds" ;;
    # Every address at its cap and the installer's slots all taken.
    slowbodies) phase "$row" slowbodies 150 "$seconds" ;;
    # The probe's own address at its cap.
    slowheads) phase "$row" slowheads 40 "$seconds" ;;
    pipelined) phase "$row" pipelined 100 "$seconds" ;;
    refused)   phase "$row" refused 200 "$server/abuse/other/image.json" ;;
    *) echo "unknown row $row" >&2; exit 2 ;;
  esac
  if [ "$peak" = gone ]; then
    delta=gone
  else
    delta=$((peak - rest_peak))
  fi
  read -r rp50 rp99 rfail <<< "$rest_stats"
  read -r ap50 ap99 afail <<< "$stats"
  # Settled: what the abuse left behind, not what is still in flight (the
  # RAM disk has not changed for two seconds, within 30).
  disk=$(volatile_kb) steady=0
  for ((i = 0; i < 30 && steady < 2; i++)); do
    sleep 1
    now=$(volatile_kb)
    if [ "$now" = "$disk" ]; then steady=$((steady + 1)); else steady=0 disk=$now; fi
  done
  printf '%-10s %9s %9s %7s   %-24s %-24s %13s   %s\n' "$row" "$rest_peak" "$peak" "$delta" \
    "$rp50/$rp99, $rfail" "$ap50/$ap99, $afail" "$rest_disk -> $disk" "$abuser"
  stop_module
done
