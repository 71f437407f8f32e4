#!/bin/bash
# HTTP load benchmark: wrk against GET /status of the real installer window
# while it installs an image onto the simulated eMMC (a loop device), and
# against a hand-written fixed-answer server in the same event loop, in the
# same run. Prints requests/s, p99 latency and errors of both and their
# ratios; the goal is 0 errors and a p99 under 5 ms. Needs root (the test
# sandbox: namespaces, loop devices); port 8080 is the sandbox's own.
#
#   bench/run-http.sh [SECONDS [CONNECTIONS]]     (defaults: 5, 16)
#   BUILD_DIR=... to use another build tree (default: ./build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build}
driver=$build/bench/zarn_bench_http
[ -x "$driver" ] || { echo "build zarn_bench_http first: cmake --build $build --target zarn_bench_http" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 2; }

QT_QPA_PLATFORM=offscreen "$driver" "${1:-5}" "${2:-16}"
