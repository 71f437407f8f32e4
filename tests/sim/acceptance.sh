#!/usr/bin/env bash
# End-to-end acceptance: the real installer on the simulated module (sim/),
# driven from this machine the way it is driven in the field, and the flash
# read back afterwards.
#
#   acceptance.sh ZARN-SIM SIMCTL OUTDIR SCREENSHOTDIR http|window|failing
#
#   http     a production line: GET /images, POST /images with the id of
#            "Demo Linux" and "accept_all_licenses", GET /status until
#            "installed"; then the partition table, file systems, root file
#            system, raw files, boot loader environment and configuration
#            block; a peer that adds a feed of picture bombs (icons that claim
#            12000 x 12000 pixels) during the installation neither stops it
#            nor makes the installer's memory grow
#   window   a person at the module's screen: selects the USB stick's image,
#            Install, Yes, accepts licence and release notes, sees the slides
#            and "Image Installed", returns to the menu; then the flash
#   failing  an image whose content answers 404, requested over HTTP: one
#            error box, dismissed on the screen, status "failed", the
#            configuration block and the boot areas untouched
#
# Each scenario runs on a module of its own (a finished installation keeps
# the status that refuses the next POST /images). The screen is driven with
# xdotool inside the module's X display: clicks and the keys a user presses.
# Screenshots go to SCREENSHOTDIR/accept-*.png.
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: acceptance.sh ZARN-SIM SIMCTL OUTDIR SCREENSHOTDIR http|window|failing" >&2; exit 2; }
sim=$1 simctl=$2 out=$3 shots=$4 scenario=$5
case "$scenario" in http|window|failing) ;; *) echo "unknown scenario $scenario" >&2; exit 2 ;; esac
mkdir -p "$out" "$shots"
rm -f "$shots/accept-$scenario-failure.png"
state=$(mktemp -d "$out/accept-$scenario.XXXXXX")
testbed=$(cd "$(dirname "$0")/../../testbed" && pwd)
sim_pid= forward_pid= port=
t0=$SECONDS

say() { printf '[%3ds] %s\n' $((SECONDS - t0)) "$*"; }
cleanup() {
  trap - ERR
  set +e
  [ -n "$forward_pid" ] && kill "$forward_pid" 2>/dev/null
  cp "$state/zarn.log" "$out/accept-$scenario-zarn.log" 2>/dev/null
  "$simctl" stop "$state" 20 >/dev/null 2>&1
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
  rm -rf "$state"
}
trap cleanup EXIT
fail() {
  trap - ERR
  set +e
  echo "FAIL ($scenario): $*" >&2
  "$simctl" screenshot "$state" "$shots/accept-$scenario-failure.png" 2>/dev/null \
    && echo "screen at the failure: $shots/accept-$scenario-failure.png" >&2
  echo "visible windows: $(windows | tr '\n' '|')" >&2
  echo "--- end of the installer's log" >&2
  tail -n 40 "$state/zarn.log" >&2
  exit 1
}

# Any command that fails unexpectedly ends the test with the same report
# (once, from the script's own shell rather than from its subshells).
set -E
trap '[ "$BASHPID" = "$$" ] && fail "line $LINENO: $BASH_COMMAND failed"' ERR

. "$(dirname "$0")/simtest.sh"

# ------------------------------------------------------------- the module

start_module() {
  start_sim "$out/accept-$scenario-sim.log" --xvfb --hold "$@"
  # The HTTP interface from this machine, as a host on the line reaches it.
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$simctl" forward "$state" "$port" 8080 &
  forward_pid=$!
  say "module up; its HTTP interface at http://127.0.0.1:$port"
}

# ------------------------------------------------------------------- HTTP

api() { curl -sS --max-time 10 "$@"; }
url() { echo "http://127.0.0.1:$port$1"; }

status() {
  api "$(url /status)" 2>/dev/null | python3 -c 'import json, sys; print(json.load(sys.stdin)["status"])' 2>/dev/null \
    || echo "-"
}

# wait_status WANTED SECONDS ALLOWED...: fails at once on any other status.
wait_status() {
  local want=$1 limit=$2 st
  shift 2
  for ((i = 0; i < limit * 5; i++)); do
    st=$(status)
    [ "$st" = "$want" ] && return 0
    local ok=0
    for a in "$@" -; do [ "$st" = "$a" ] && ok=1; done
    [ $ok = 1 ] || fail "status \"$st\" while waiting for \"$want\""
    sleep 0.2
  done
  fail "status still \"$st\" after $limit s, not \"$want\""
}

# The catalogue once it lists every demo image this module offers and has
# stayed the same for a second: a line picks an id only from a catalogue
# that has settled, since ids are positions in it.
wait_catalogue() {
  local want=("Demo Linux Lite (USB stick)" "Demo Linux" "Demo Raw Disk" "$@") previous= now
  [ "${SIM_ZEROCONF:-0}" = 1 ] && want+=("Demo Linux (lab build)")
  for ((i = 0; i < 150; i++)); do
    now=$(api "$(url /images)" 2>/dev/null || true)
    if [ -n "$now" ] && python3 -c '
import json, sys
names = [i["name"] for i in json.loads(sys.argv[1])]
sys.exit(0 if all(w in names for w in sys.argv[2:]) else 1)' "$now" "${want[@]}" 2>/dev/null; then
      [ "$now" = "$previous" ] && { catalogue=$now; return 0; }
      previous=$now
      sleep 1
      continue
    fi
    previous=
    sleep 0.2
  done
  fail "the catalogue did not settle with ${want[*]}: ${now:-nothing}"
}

# image_id NAME URI: the position of that entry in the settled catalogue.
image_id() {
  python3 -c '
import json, sys
images = json.loads(sys.argv[1])
ids = [n for n, i in enumerate(images) if i["name"] == sys.argv[2] and i["uri"] == sys.argv[3]]
if len(ids) != 1:
    sys.exit("%d entries %s at %s in %s" % (len(ids), sys.argv[2], sys.argv[3], sys.argv[1]))
print(ids[0])' "$catalogue" "$1" "$2"
}

post_image() {
  curl -sS --max-time 90 -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -d "{\"image_id\": $1, \"accept_all_licenses\": true}" "$(url /images)"
}

# ----------------------------------------------------------------- screen

# Names of the installer's visible windows, one a line (the slideshow's is
# empty).
windows() { inside xdotool search --onlyvisible --class '^zarn$' getwindowname %@ 2>/dev/null || true; }
window_total() { inside xdotool search --onlyvisible --class '^zarn$' 2>/dev/null | wc -l; }
window_count() { windows | grep -cx -- "$1" || true; }
main_window_visible() { windows | grep -q '^Kelvane Flashcraft'; }

wait_window() {
  local title=$1 limit=$2
  for ((i = 0; i < limit * 10; i++)); do
    [ "$(window_count "$title")" -ge 1 ] && { sleep 0.3; return 0; }   # and painted
    sleep 0.1
  done
  fail "no window \"$title\" after $limit s"
}

wait_main_window() {
  for ((i = 0; i < $1 * 10; i++)); do
    main_window_visible && { sleep 0.3; return 0; }
    sleep 0.1
  done
  fail "the main window did not come back"
}

# press TITLE KEY...: keys typed into that window, made the active one first.
press() {
  local title=$1
  shift
  inside xdotool search --onlyvisible --name "^$title\$" windowactivate --sync >/dev/null 2>&1 || true
  inside xdotool key --delay 50 "$@"
}

shot() {
  "$simctl" screenshot "$state" "$shots/$1.png"
  [ "$(convert "$shots/$1.png" -format '%[fx:standard_deviation > 0.01]' info:)" = 1 ] || fail "$1.png is blank"
  say "screenshot $shots/$1.png"
}

# ------------------------------------------------------------------ flash

block_sum() { inside dd if="$1" bs=512 skip="$2" count="$3" status=none | sha256sum | cut -d' ' -f1; }
config_block_sum() { block_sum /dev/emmc-boot0 $((SIM_CONFIG_BLOCK_OFFSET / 512)) 1; }
area_sum() { inside sha256sum "$1" | cut -d' ' -f1; }

remember_boot_areas() {
  local magic
  magic=$(inside dd if=/dev/emmc-boot0 bs=512 skip=$((SIM_CONFIG_BLOCK_OFFSET / 512)) count=1 status=none | od -An -tx1 -N4)
  [ "$(echo $magic)" = "00 40 01 cf" ] || fail "no configuration block before the installation: $magic"
  config_before=$(config_block_sum)
  boot0_before=$(area_sum /dev/emmc-boot0)
  boot1_before=$(area_sum /dev/emmc-boot1)
}

check_config_block() {
  [ "$(config_block_sum)" = "$config_before" ] || fail "the configuration block changed"
  say "configuration block intact"
}

# check_table "start size type flags" ...: the eMMC's partition table as
# sfdisk dumps it, maximised partitions ending at the end of the device.
check_table() {
  local dump got want=()
  dump=$(inside sfdisk -d /dev/emmc) || fail "sfdisk -d /dev/emmc failed"
  echo "$dump" | grep -qx 'label: dos' || fail "not a dos table: $dump"
  got=$(echo "$dump" | sed -n 's/^[^:]* : start= *\([0-9]*\), size= *\([0-9]*\), type=\([0-9a-f]*\)\(, bootable\)\{0,1\}$/\1 \2 \3\4/p')
  want=$(printf '%s\n' "$@")
  [ "$got" = "$want" ] || fail "partition table: got
$got
wanted
$want
($dump)"
  say "partition table: $(echo $got)"
}

# check_fs DEVICE TYPE LABEL
check_fs() {
  local info
  info=$(inside blkid -p -o export "$1") || fail "blkid -p $1 found nothing"
  echo "$info" | grep -qx "TYPE=$2" || fail "$1 is not $2: $info"
  echo "$info" | grep -qx "LABEL=$3" || fail "$1 is not labelled $3: $info"
  say "$1: $2, $3"
}

# check_root DEVICE TARBALL [EXTRA-FILE DEST]...: the file system mounted
# read-only in the module holds the tarball's tree (names, types, modes,
# owners, sizes, contents) plus the extra files, and nothing else but
# lost+found.
check_root() {
  inside bash -s "$@" <<'SCRIPT' || fail "the root file system on $1 differs from $2 (above)"
set -euo pipefail
dev=$1 tarball=$2
shift 2
d=$(mktemp -d /tmp/accept-root.XXXXXX)
mkdir "$d/want" "$d/got"
trap 'umount "$d/got" 2>/dev/null; rm -rf "$d"' EXIT
tar -xzf "$tarball" -C "$d/want" --numeric-owner --same-permissions
while [ $# -ge 2 ]; do cp -p "$1" "$d/want$2/"; shift 2; done
# noload: a read-only look must not replay a journal.
mount -o ro,noload "$dev" "$d/got"
tree() {
  (cd "$1" && find . -path ./lost+found -prune -o -type d -printf '%p d %m %U %G\n' -o -printf '%p %y %m %U %G %s %l\n' \
     | LC_ALL=C sort)
}
diff <(tree "$d/want") <(tree "$d/got")
diff -r --no-dereference -x lost+found "$d/want" "$d/got"
SCRIPT
  say "root file system on $1 holds $(basename "$2") file by file"
}

# The installer's peak memory (VmHWM) in MB, read on this machine.
installer_peak_mb() {
  local zarn
  zarn=$(installer_pid) || return 1
  peak_mb "$zarn"
}

# serve_picture_bombs NAME: a feed of three images on the image server whose
# icons claim 12000 x 12000 pixels (about 570 MB each, decoded whole); its URL.
serve_picture_bombs() {
  local d
  d=$(mktemp -d "$state/served.XXXXXX")
  "$testbed/make-picture-bomb-feed" "$SIM_PRODUCT_NUMBER" 3 "$d/$1"
  tar -C "$d" -cf - "$1" | inside tar -C "$SIM_IMAGE_SERVER_ROOT" -xf -
  rm -rf "$d"
  echo "http://$SIM_IMAGE_SERVER_HOST/$1/image_list.json"
}

# --------------------------------------------------------------- scenarios

scenario_http() {
  # The root file system (about 200 KB) comes slowly enough to catch the
  # slideshow and post a feed during it: some 13 s, where those take a
  # second or two on a busy machine (at 60 KB/s, the 3 s it took did not
  # always leave the screenshot room).
  start_module --throttle demo-linux/rootfs.tar.gz=15000
  local bombs
  bombs=$(serve_picture_bombs bombs)
  wait_catalogue
  remember_boot_areas
  wait_main_window 10
  shot accept-main
  local id code
  id=$(image_id "Demo Linux" "http://$SIM_IMAGE_SERVER_HOST/demo-linux/") || fail "no single Demo Linux entry"
  say "POST /images {\"image_id\": $id, \"accept_all_licenses\": true}"
  code=$(post_image "$id")
  [ "$code" = 200 ] || fail "POST /images answered $code"
  [ "$(status)" = installing ] || fail "status after POST /images is \"$(status)\", not \"installing\""
  grep -q '^Installation [0-9]* begins: installation of "Demo Linux" ' "$state/zarn.log" \
    || fail "the installer did not start installing Demo Linux"

  # The slides while the root file system downloads: the main window is
  # hidden, the status says installing.
  for ((i = 0; i < 300; i++)); do
    grep -q '^GET /demo-linux/rootfs.tar.gz ' "$SIM_HTTP_LOG" && break
    [ "$(status)" = installing ] || fail "status \"$(status)\" before the root file system was fetched"
    sleep 0.1
  done
  grep -q '^GET /demo-linux/rootfs.tar.gz ' "$SIM_HTTP_LOG" || fail "the root file system was never fetched"
  sleep 1
  ! main_window_visible || fail "the main window is shown during the installation"
  [ "$(window_total)" = 1 ] || fail "not one window (the slideshow) on the screen: $(windows | tr '\n' '|')"
  shot accept-slideshow
  [ "$(status)" = installing ] || fail "the slideshow screenshot was not taken during the installation"

  # A peer adds a feed of picture bombs while the installation runs.
  code=$(api -o /dev/null -w '%{http_code}' -d "{\"feed_url\": \"$bombs\"}" "$(url /feeds)")
  [ "$code" = 200 ] || fail "POST /feeds answered $code"
  [ "$(status)" = installing ] || fail "the feed of picture bombs came after the installation"
  say "POST /feeds of picture bombs during the installation"

  wait_status installed 60 installing
  say "status installed"
  wait_window "Image Installed" 10
  [ "$(windows)" = "Image Installed" ] || fail "other windows beside the completion box: $(windows | tr '\n' '|')"
  shot accept-installed
  # A finished installation takes no second one.
  code=$(post_image "$id")
  [ "$code" = 400 ] || fail "a second POST /images answered $code, not 400"

  # The flash.
  local sectors
  sectors=$(inside blockdev --getsz /dev/emmc)
  check_table "8192 98304 c, bootable" "106496 $((sectors - 106496)) 83"
  check_fs /dev/mmcblk0p1 vfat DEMOBOOT
  check_fs /dev/mmcblk0p2 ext4 DEMOROOT
  local root=$SIM_IMAGE_SERVER_ROOT/demo-linux
  check_root /dev/mmcblk0p2 "$root/rootfs.tar.gz" "$root/issue" /etc
  # The boot partition is written raw from boot.vfat.gz.
  inside bash -c "set -o pipefail; n=\$(gunzip -c '$root/boot.vfat.gz' | wc -c); gunzip -c '$root/boot.vfat.gz' | cmp -n \$n - /dev/mmcblk0p1" \
    || fail "the boot partition does not hold boot.vfat.gz"
  say "boot partition holds boot.vfat.gz byte for byte"
  inside bash -c "cmp -n \$(stat -c %s '$root/imx-boot-demo.bin') '$root/imx-boot-demo.bin' /dev/emmc-boot0 0 33792" \
    || fail "the boot loader is not at 33792 in boot area 0"
  say "boot loader at byte 33792 of boot area 0"
  local env want_env
  env=$(inside fw_printenv -c /etc/fw_env.config | LC_ALL=C sort) || fail "fw_printenv failed"
  want_env=$(inside cat "$root/u-boot-env.txt" | grep -v '^#' | grep . | LC_ALL=C sort)
  [ "$env" = "$want_env" ] || fail "boot loader environment:
$env
wanted
$want_env"
  say "boot loader environment: $(echo "$env" | cut -d= -f1 | tr '\n' ' ')"
  grep -q "Demo Linux installed on product $SIM_PRODUCT_NUMBER $SIM_VERSION, serial number $SIM_SERIAL" "$state/zarn.log" \
    || fail "the wrap-up script did not run with the module's identity"
  check_config_block
  [ "$(area_sum /dev/emmc-boot1)" = "$boot1_before" ] || fail "boot area 1 changed"

  # Back in the menu, the picture bombs' feed loads: the images are listed
  # with the default icon, their icons never decoded at the size they claim.
  press "Image Installed" m
  wait_main_window 10
  local listed= icons=
  for ((i = 0; i < 150; i++)); do
    listed=$(api "$(url /images)" | grep -c '"Picture bomb bombs' || true)
    icons=$(grep -c '^GET /bombs/img[0-9]/icon.png ' "$SIM_HTTP_LOG" || true)
    [ "$listed" = 3 ] && [ "$icons" -ge 3 ] && break
    sleep 0.2
  done
  [ "$listed" = 3 ] || fail "$listed of the 3 picture bombs listed"
  [ "$icons" -ge 3 ] || fail "$icons of the 3 picture bombs' icons fetched"
  sleep 1
  shot accept-picture-bombs
  local peak
  peak=$(installer_peak_mb) || fail "no installer to read the memory of"
  # At rest the installer takes about 95 MB on this module; one bomb decoded
  # at its size takes 570 MB.
  [ "$peak" -le 250 ] || fail "the installer's peak memory reached $peak MB"
  say "picture bombs listed; the installer's peak memory $peak MB"
}

scenario_window() {
  start_module
  wait_catalogue
  remember_boot_areas
  wait_main_window 10
  local row
  row=$(image_id "Demo Linux Lite (USB stick)" "usb:/demo-lite") || fail "no single USB stick entry"
  # A click on the list's first row, then down to the stick's image.
  local main
  main=$(inside xdotool search --onlyvisible --name '^Kelvane Flashcraft' | head -n 1)
  inside xdotool mousemove --window "$main" 400 115 click 1
  sleep 0.3
  inside xdotool key Home
  for ((i = 0; i < row; i++)); do inside xdotool key Down; done
  sleep 0.3
  shot accept-main-selected
  say "selected row $row, Install (i)"
  press "Kelvane Flashcraft.*" i
  wait_window Confirm 10
  shot accept-confirm
  press Confirm y
  wait_window "Demo Linux Lite licence agreement" 10
  shot accept-licence
  press "Demo Linux Lite licence agreement" c
  wait_window "Demo Linux Lite release notes" 10
  # Abort is the default; the user moves to OK and presses it.
  press "Demo Linux Lite release notes" shift+Tab Return
  grep -q '^Installation [0-9]* begins: installation of "Demo Linux Lite (USB stick)" (Install action)' "$state/zarn.log" \
    || fail "the installer did not install the USB stick's image"
  wait_status installed 60 idle installing
  wait_window "Image Installed" 10
  shot accept-window-installed
  press "Image Installed" m
  wait_main_window 10
  [ "$(windows)" = "$(windows | grep '^Kelvane Flashcraft')" ] || fail "windows left besides the main window: $(windows)"
  shot accept-window-menu
  [ "$(status)" = installed ] || fail "status \"$(status)\" after the return to the menu"
  grep -q '^Installation [0-9]* ended' "$state/zarn.log" || fail "the installation did not end"
  say "back in the menu, status installed"

  local sectors
  sectors=$(inside blockdev --getsz /dev/emmc)
  check_table "8192 $((sectors - 8192)) 83"
  check_fs /dev/mmcblk0p1 ext4 LITEROOT
  # The tarball as it is on the stick.
  local tarball=/tmp/accept-lite.tar.gz
  inside debugfs -R "dump /demo-lite/rootfs-lite.tar.gz $tarball" /dev/sda1 >/dev/null 2>&1 \
    || fail "cannot read the stick's tarball"
  check_root /dev/mmcblk0p1 "$tarball"
  check_config_block
  [ "$(area_sum /dev/emmc-boot0)" = "$boot0_before" ] || fail "boot area 0 changed"
  [ "$(area_sum /dev/emmc-boot1)" = "$boot1_before" ] || fail "boot area 1 changed"
}

scenario_failing() {
  start_module --failing-image
  wait_catalogue "Demo Broken Download"
  remember_boot_areas
  wait_main_window 10
  local id code
  id=$(image_id "Demo Broken Download" "http://$SIM_IMAGE_SERVER_HOST/demo-broken/") || fail "no single broken entry"
  # An image without side files is installed inside the request: the
  # answer comes once the installation has ended, error box included.
  say "POST /images {\"image_id\": $id, \"accept_all_licenses\": true}"
  post_image "$id" > "$state/post.code" 2>&1 &
  local post_pid=$!
  wait_window Error 60
  # Until the box is closed the installation is not over.
  [ "$(status)" = installing ] || fail "status \"$(status)\" while the error box is open"
  grep -q '^GET /demo-broken/rootfs.tar.gz ' "$SIM_HTTP_LOG" || fail "the content was never asked for"
  [ "$(window_count Error)" = 1 ] || fail "$(window_count Error) error boxes"
  shot accept-failed
  press Error Return
  wait_status failed 10 installing
  wait "$post_pid" || true
  [ "$(cat "$state/post.code")" = 200 ] || fail "POST /images answered $(cat "$state/post.code")"
  wait_main_window 10
  # One box only: nothing else comes up after the first was closed.
  sleep 1.5
  [ "$(windows)" = "$(windows | grep '^Kelvane Flashcraft')" ] || fail "more boxes after the error box: $(windows)"
  [ "$(grep -c '^Error:' "$state/zarn.log")" = 1 ] || fail "the installer reported $(grep -c '^Error:' "$state/zarn.log") errors"
  grep -q '^Installation [0-9]* ended' "$state/zarn.log" || fail "the installation did not end"
  shot accept-failed-menu
  say "status failed, one error box"
  check_config_block
  [ "$(area_sum /dev/emmc-boot0)" = "$boot0_before" ] || fail "boot area 0 changed"
  [ "$(area_sum /dev/emmc-boot1)" = "$boot1_before" ] || fail "boot area 1 changed"
}

"scenario_$scenario"
say "PASS: acceptance, $scenario"
