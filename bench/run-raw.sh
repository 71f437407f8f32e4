#!/bin/bash
# Raw-write benchmark: a raw image (.img.zst, half random, half zeros) and a
# 4 MiB raw file at an offset (4 KiB-aligned and unaligned), installed onto a
# loop device through the real engine and written with the best hand-written
# pipeline, in the same run. Prints "ratio <case>: <engine time /
# hand-written time>" and the installer's peak memory. Needs root (the test
# sandbox: namespaces, loop devices); touches no device of the machine.
#
#   bench/run-raw.sh [IMAGE_MIB [ROUNDS]]     (defaults: 1024, 9)
#   BUILD_DIR=... to use another build tree (default: ./build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
size_mib=${1:-1024}
rounds=${2:-9}
driver=$build/bench/zarn_bench_raw
[ -x "$driver" ] || { echo "build zarn_bench_raw first: cmake --build $build --target zarn_bench_raw" >&2; exit 2; }

work=$(mktemp -d /tmp/zarn-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/image"

half=$((size_mib / 2))
echo "preparing ${size_mib} MiB image..."
{ head -c "${half}M" /dev/urandom; head -c "$((size_mib - half))M" /dev/zero; } | zstd -q -T0 -o "$work/image/image.img.zst"
head -c 4M /dev/urandom > "$work/image/blob.bin"
# The engine syncs at its end; what this script just wrote must not be
# flushed on its account.
sync

/usr/bin/time -f "largest process of the whole run (driver, tools): %M KiB max RSS" \
    "$driver" "$work" "$((size_mib * 1048576))" "$rounds"
