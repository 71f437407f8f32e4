#!/bin/bash
# Raw-write benchmark: a raw image (.img.zst, half random, half zeros), a
# 4 MiB raw file at an offset (4 KiB-aligned and unaligned) and a multi-block
# ".img.xz" of programs and libraries, installed onto a loop device (its
# backing file in memory) through the real engine and written with the best
# hand-written pipelines, in turns, in the same run; and dd's two ways of
# writing (buffered with a final flush, direct) side by side. Prints for each
# case the median ratio (engine / hand-written) with its spread, for CPU time
# (user + system of every process of the installation) and wall time. Needs
# root (the test sandbox: namespaces, loop devices); touches no device of the
# machine.
#
#   bench/run-raw.sh [IMAGE_MIB [ROUNDS [XZ_MIB [XZ_ROUNDS]]]]
#       defaults: 128 MiB, 61 rounds (a seventh of them, at least 3, on four
#       CPUs), 64 MiB, 9 rounds; XZ_ROUNDS=0 leaves the xz row out
#   BUILD_DIR=...          another build tree (default: ./build)
#   ZARN_BENCH_CPU=N       the CPU of the CPU-time rounds (default: the last)
#   ZARN_BENCH_CPUS=LIST   the CPUs of the module-like rounds (taskset list;
#                          default: the last four)
#
# Three groups of rounds, each held to its CPUs (taskset):
# - CPU time, on one CPU: the image and the offsets. CPU time is what the
#   engine controls, and what a module with slower cores pays. On one CPU it
#   is the work done and nothing else; spread over several CPUs of this
#   shared machine the same work costs from round to round up to a third
#   more or less, depending on where its processes and the other guests'
#   land, which no number of rounds averages out within a few minutes.
# - Four CPUs, as on a four-core module, where the stages of a pipeline run
#   side by side: the image again (its wall time), and dd's two ways of
#   writing.
# - xz, on the same four CPUs: "xz -T0" starts a thread per CPU it may use.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
size_mib=${1:-128}
rounds=${2:-61}
xz_mib=${3:-64}
xz_rounds=${4:-9}
wide_rounds=$(( (rounds + 6) / 7 > 3 ? (rounds + 6) / 7 : 3 ))
driver=$build/bench/zarn_bench_raw
[ -x "$driver" ] || { echo "build zarn_bench_raw first: cmake --build $build --target zarn_bench_raw" >&2; exit 2; }

last=$(( $(nproc) - 1 ))
one=${ZARN_BENCH_CPU:-$last}
four=${ZARN_BENCH_CPUS:-$(( last >= 3 ? last - 3 : 0 ))-$last}

work=$(mktemp -d /tmp/zarn-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/image"

half=$((size_mib / 2))
echo "preparing a ${size_mib} MiB image..."
{ head -c "${half}M" /dev/urandom; head -c "$((size_mib - half))M" /dev/zero; } | zstd -q -T0 -o "$work/image/image.img.zst"
head -c 4M /dev/urandom > "$work/image/blob.bin"

xz_bytes=0
if [ "$xz_rounds" -gt 0 ]; then
    echo "preparing a ${xz_mib} MiB multi-block .img.xz..."
    # Programs and libraries compress (and decompress) as a root file system
    # image does, unlike random bytes or zeros, which xz only copies.
    { tar -C /usr -cf - lib bin share 2>/dev/null || true; } | head -c "${xz_mib}M" > "$work/xzdata"
    xz_bytes=$(stat -c %s "$work/xzdata")
    # Blocks are what lets the decoder use more than one core; xz -T0 cuts
    # them at three times the dictionary (24 MiB at -6), smaller ones here so
    # that a small image has enough of them for four cores.
    xz -T0 -6 --block-size=8MiB -c "$work/xzdata" > "$work/image/image.img.xz"
    rm "$work/xzdata"
    xz --robot -l "$work/image/image.img.xz" | awk -F'\t' '$1 == "totals" { printf "  %d xz blocks\n", $3 }'
fi
# The engine syncs at its end; what this script just wrote must not be
# flushed on its account.
sync

bench() { # CPUS CASES ROUNDS
    taskset -c "$1" "$driver" "$work" "$((size_mib * 1048576))" "$xz_bytes" "$2" "$3"
}
echo
echo "=== CPU time: image and offsets on CPU $one ==="
bench "$one" image,offsets "$rounds"
echo
echo "=== a four-core module: image and dd's writer on CPUs $four ==="
bench "$four" image,writer "$wide_rounds"
if [ "$xz_rounds" -gt 0 ]; then
    echo
    echo "=== xz on CPUs $four ==="
    bench "$four" xz "$xz_rounds"
fi
