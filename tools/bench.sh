#!/usr/bin/env bash
# The fan-out benchmark: builds the server, the test doubles and the benchmark
# programs in Release in build-bench/, then runs bench/bench.py, which prints
# the table of one run (a few minutes). It is a benchmark, not a test.
#
#   tools/bench.sh [bench.py options]     e.g. --clients 1,8 --protocols http
#   tools/bench.sh hol [hol.py options]   the head-of-line benchmark (bench/hol.py),
#                                         e.g. --rates 8 --viewers 4 --peers stop,half
#   tools/bench.sh paced [paced.py options]  a live stream at its own rate (bench/paced.py),
#                                         e.g. --rates 8 --viewers 64 --services 0
#
# DVBSU_BENCH_BUILD names another build folder than build-bench/.
#
# Needs python3; perf for the system-call counts and strace for the PAT-burst
# count (each column shows '-' without them); hol and paced need unshare and
# ip for their network namespace. See bench/README.md.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${DVBSU_BENCH_BUILD:-$root/build-bench}"
jobs=$(nproc 2>/dev/null || echo 2)
log="$build/bench-build.log"

script="$root/bench/bench.py"
targets=(dvbsu simrecv fakedmx bench_writer bench_clients bench_ref benchalloc)
if [ "${1:-}" = hol ]; then
    shift
    script="$root/bench/hol.py"
    targets=(dvbsu simrecv fakedmx bench_hol_device bench_hol_viewers)
elif [ "${1:-}" = paced ]; then
    shift
    script="$root/bench/paced.py"
    targets=(dvbsu simrecv fakedmx bench_hol_device bench_hol_viewers bench_ref)
fi

# Help needs no build: this script's usage, then the driver's options.
for a in "$@"; do
    case $a in
    -h | --help)
        sed -n '2,/^$/{/^set /d;s/^# \{0,1\}//;p}' "$0"
        exec python3 "$script" --help
        ;;
    esac
done

mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDVBSU_TESTS=OFF -DDVBSU_BENCH=ON \
        -DDVBSU_SANITIZE=OFF -DDVBSU_STATIC=OFF &&
       cmake --build "$build" -j"$jobs" --target "${targets[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench: build failed (log: $log)" >&2
    exit 1
fi
exec python3 "$script" --build "$build" "$@"
