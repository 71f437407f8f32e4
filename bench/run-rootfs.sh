#!/bin/bash
# Root file system benchmark: a tree of many small files and a few large ones
# (about 500 MB) as ".tar.zst", installed into an ext4 partition of a loop
# device through the real engine and by hand into the same partition, in
# turns, in the same run: the engine's own steps by hand (its commands and
# arguments, its pipeline "cat | zstd -dc | pv -b -n | tar -x" with tar's
# options for extended attributes, numeric owners, ACLs and warnings), and
# plain "mkfs.ext4", "mount", "zstd -dc | tar -x", "umount" with and without
# the partition table. Prints "ratio rootfs" (engine / each hand-written
# row, the median of the rounds' ratios with its spread) for CPU time (user
# + system of every process of the installation) and wall time, and what of
# the engine's CPU time its own process spent. Against its own steps by hand
# the ratio is the engine's own cost; against plain "zstd -dc | tar -x" it
# adds what its pipeline's stages and options cost. Needs root (the test
# sandbox: namespaces, loop devices); touches no device of the machine.
#
#   bench/run-rootfs.sh [TREE_MB [ROUNDS]]     (defaults: 500, 5)
#   BUILD_DIR=... to use another build tree (default: ./build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
tree_mb=${1:-500}
rounds=${2:-5}
driver=$build/bench/zarn_bench_rootfs
[ -x "$driver" ] || { echo "build zarn_bench_rootfs first: cmake --build $build --target zarn_bench_rootfs" >&2; exit 2; }

work=$(mktemp -d /tmp/zarn-bench-rootfs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/image" "$work/tree"

echo "preparing a ${tree_mb} MB tree..."
# Two fifths in many small files (1 to 16 KiB, text-like and random, in a
# few hundred directories, some with links), three fifths in four large
# files (half random, half zeros).
python3 - "$work/tree" "$tree_mb" <<'PY'
import os, random, sys
root, total_mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(5)
small_budget = total_mb * 2 // 5 * 1024 * 1024
words = [b"zarn", b"module", b"eMMC", b"partition", b"install", b"image", b"kernel", b"config"]
written = n = 0
while written < small_budget:
    d = os.path.join(root, "usr", "share", "d%03d" % (n // 150))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 16384)
    if n % 3:
        data = b" ".join(rnd.choice(words) for _ in range(size // 6))[:size]
    else:
        data = rnd.randbytes(size)
    p = os.path.join(d, "f%06d" % n)
    with open(p, "wb") as f:
        f.write(data)
    if n % 50 == 0:
        os.symlink("f%06d" % n, p + ".link")
    written += size
    n += 1
large = total_mb * 3 // 5 // 4
os.makedirs(os.path.join(root, "opt", "big"), exist_ok=True)
for i in range(4):
    with open(os.path.join(root, "opt", "big", "blob%d.bin" % i), "wb") as f:
        f.write(rnd.randbytes(large * 512 * 1024))
        f.write(bytes(large * 512 * 1024))
print("%d small files, 4 large files" % n)
PY
tar -C "$work/tree" -cf - . | zstd -q -T0 -o "$work/image/rootfs.tar.zst"
rm -rf "$work/tree"
# The engine syncs at its end; what this script just wrote must not be
# flushed on its account.
sync

# The partition: the tree plus room for ext4's own structures.
"$driver" "$work" "$((tree_mb * 3 / 2 + 64))" "$rounds"
