#!/usr/bin/env bash
# The simulator from the host, as scripts/run uses it: the module comes up
# headless, the installer starts in it, sees the module and shows its window, the image server
# answers the maker's default feeds inside the module, the forwarder reaches
# the module from this machine's loopback (the installer's HTTP interface
# among it), the screen can be saved, and
# after the stop no process, loop device or mount of the run is left.
#
#   smoke.sh ZARN-SIM SIMCTL OUTDIR
set -euo pipefail

sim=$1 simctl=$2 out=$3
mkdir -p "$out"
state=$(mktemp -d "$out/smoke.XXXXXX")
forward_pid=
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/simtest.sh"
cleanup() {
  # Everything below runs, whatever fails (a forwarder may have ended by
  # itself).
  set +e
  [ -n "$forward_pid" ] && kill "$forward_pid" 2>/dev/null
  "$simctl" stop "$state" 10 >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

start_sim "$out/smoke-sim.log" --xvfb --hold
outer=$(cat "$state/host.pid")
[ "$outer" = "$sim_pid" ] || fail "host.pid $outer is not the simulator's process $sim_pid"

# The installer ran on the module and found it: it read the configuration
# block (its serial number is in the zeroconf host name it sets) and scanned
# the USB stick. It keeps running with its window open.
for ((i = 0; i < 300; i++)); do
  grep -q "zarn-module-$SIM_SERIAL" "$state/zarn.log" 2>/dev/null && grep -q "demo-lite" "$state/zarn.log" && break
  [ -s "$state/zarn.exit" ] && break
  sleep 0.1
done
grep -q "avahi-set-host-name.*$SIM_HOSTNAME-$SIM_SERIAL" "$state/zarn.log" \
  || fail "the installer did not read the configuration block: $(cat "$state/zarn.log")"
grep -q 'Adding image "demo-lite"' "$state/zarn.log" || fail "the installer did not read the USB stick: $(cat "$state/zarn.log")"
! [ -s "$state/zarn.exit" ] || fail "the installer ended with $(cat "$state/zarn.exit"): $(cat "$state/zarn.log")"

# The module as the installer sees it.
[ "$(inside cat /sys/bus/soc/devices/soc0/soc_id)" = i.MX8MM ] || fail "soc_id"
[ "$(inside readlink /dev/emmc)" = mmcblk0 ] || fail "/dev/emmc"
[ "$(inside hostname)" = "$SIM_HOSTNAME" ] || fail "host name"
[ "$(hostname)" != "$SIM_HOSTNAME" ] || fail "the host's name changed"
block=$(inside dd if=/dev/emmc-boot0 bs=512 skip=$((SIM_CONFIG_BLOCK_OFFSET / 512)) count=1 status=none | od -An -tx1 -N4)
[ "$(echo $block)" = "00 40 01 cf" ] || fail "no configuration block at the end of boot area 0: $block"
[ "$(inside cat /sys/block/sda/removable)" = 1 ] || fail "the USB stick is not removable"
inside blkid -p -o export /dev/sda1 | grep -qx "LABEL=ZARNSIMUSB" || fail "the USB stick's file system"
inside ip -4 -o addr show dev eth0 | grep -q "inet $SIM_ETH0_ADDRESS" || fail "eth0 has no address"

# Partition nodes appear as udev would make them, also for a command that
# entered the module from the host (the sandbox's udev stand-in).
printf 'size=8M, type=83\n' | inside sfdisk -q /dev/emmc >/dev/null 2>&1 || true
inside udevadm settle
inside test -b /dev/mmcblk0p1 || fail "no partition node after udevadm settle"

# The maker's three default feeds, by the image server's name, with the
# module's product number.
for feed in image_list.json image_list_3rdparty.json image_list_ci.json; do
  list=$(inside curl -sf --max-time 10 "http://$SIM_IMAGE_SERVER_HOST/$feed?PID8=$SIM_PID8") \
    || fail "GET /$feed failed"
  echo "$list" | grep -q '"images"' || fail "/$feed is no image list: $list"
done
inside curl -sf --max-time 10 "http://$SIM_IMAGE_SERVER_HOST/image_list.json?PID8=$SIM_PID8" \
  | grep -q '"demo-linux/image.json"' || fail "the maker's feed does not list Demo Linux"
inside curl -sf --max-time 10 "http://$SIM_IMAGE_SERVER_HOST/demo-linux/image.json" \
  | grep -q "\"$SIM_PRODUCT_NUMBER\"" || fail "Demo Linux is not made for product $SIM_PRODUCT_NUMBER"
grep -q "^GET /image_list.json?PID8=$SIM_PID8 " "$SIM_HTTP_LOG" || fail "the request log lacks the feed request"

# The zeroconf lab feed, where avahi runs.
if [ "$SIM_ZEROCONF" = 1 ]; then
  inside timeout 10 avahi-browse -rtp _zarn._tcp | grep -q '"path=/lab/image_list.json"' \
    || fail "the lab feed is not announced"
fi

# This machine's loopback reaches the module through the forwarder.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$simctl" forward "$state" "$port" 80 &
forward_pid=$!
for ((i = 0; i < 50; i++)); do
  list=$(curl -sf --max-time 5 "http://127.0.0.1:$port/image_list_ci.json" 2>/dev/null) && break
  sleep 0.1
done
echo "${list:-}" | grep -q '"demo-raw/image.json"' || fail "the forwarder did not reach the module"
kill "$forward_pid"
forward_pid=

# The installer's HTTP interface (port 8080 inside the module) through the
# forwarder, as scripts/run offers it: the status, and the catalogue with
# the maker's images, which it loaded once eth0 was up and the image
# server's name resolved.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$simctl" forward "$state" "$port" &
forward_pid=$!
status=
for ((i = 0; i < 50; i++)); do
  status=$(curl -sf --max-time 5 "http://127.0.0.1:$port/status" 2>/dev/null) && break
  sleep 0.1
done
echo "$status" | grep -Eq '^\{$' || fail "GET /status gave no JSON object: $status"
echo "$status" | grep -Eq '"status": "(idle|scanning)"' || fail "GET /status: $status"
for ((i = 0; i < 100; i++)); do
  images=$(curl -sf --max-time 5 "http://127.0.0.1:$port/images" 2>/dev/null) || images=
  echo "$images" | grep -q '"name": "Demo Linux"' && break
  sleep 0.1
done
echo "$images" | grep -q '"name": "Demo Linux"' || fail "GET /images does not list Demo Linux: $images"
curl -sf --max-time 5 "http://127.0.0.1:$port/feeds" | grep -q "\"url\": \"http://$SIM_IMAGE_SERVER_HOST/image_list.json?PID8=$SIM_PID8\"" \
  || fail "GET /feeds lacks the maker's feed"
[ "$(curl -s --max-time 5 "http://127.0.0.1:$port/")" = "Kelvane Flashcraft 5.7.7-devel HTTP API" ] \
  || fail "the banner"
kill "$forward_pid"
forward_pid=

# The virtual screen.
"$simctl" screenshot "$state" "$out/smoke-screen.png"
[ "$(identify -format '%wx%h' "$out/smoke-screen.png")" = 1280x800 ] || fail "the screenshot"
# The installer's window is on it: the screen is not one flat colour.
[ "$(convert "$out/smoke-screen.png" -format '%[fx:standard_deviation > 0.01]' info:)" = 1 ] \
  || fail "the screen shows no window"

# A mount of the module's stick outside /run/media, as an installer or a
# look into the module stopped halfway leaves one: the stop takes it away
# before it releases the stick.
inside sh -c 'mkdir -p /tmp/left && mount -o ro /dev/sda1 /tmp/left' || fail "cannot mount the stick in the module"

# Stop: nothing of the run is left on this machine.
stop_sim
# Nor partitions of its loop devices (the eMMC got one above, the stick has
# one): the kernel keeps those of a released loop device unless they are
# dropped first. A device that another run has taken since has its own.
for loop in "$SIM_EMMC_LOOP" "$SIM_EMMC_BOOT0_LOOP" "$SIM_EMMC_BOOT1_LOOP" "$SIM_USB_LOOP"; do
  name=${loop#/dev/}
  parts=$(cd /sys/class/block && ls -d "${name}p"* 2>/dev/null) || true
  [ -z "$parts" ] || [ -e "/sys/block/$name/loop/backing_file" ] \
    || fail "partitions left on the released $name: $(echo $parts)"
done
echo "PASS: simulator smoke test"
