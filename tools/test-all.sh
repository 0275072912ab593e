#!/usr/bin/env bash
# Builds and tests everything: the native build (build/), the MIPS builds
# under user-mode emulation (build-mipsel/, build-mips/), the release sizes,
# the sanitizer build and the fuzz targets.
#
#   tools/test-all.sh             all stages
#   tools/test-all.sh STAGE...    only these (native mipsel mips sizes sanitize fuzz)
#
# Every stage runs even when an earlier one failed; the exit status is 0 only
# when all passed. The last line totals the tests that CTest ran.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
logdir=$(mktemp -d "${TMPDIR:-/tmp}/dvbsu-test-all.XXXXXX")
trap 'rm -rf "$logdir"' EXIT

passed=0
failed=0
failed_stages=()

# Configures, builds and runs the whole suite in DIR; CMake options follow.
ctest_stage() { # DIR CMAKE_ARGS...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DDVBSU_TESTS=ON -DDVBSU_STATIC=OFF -DDVBSU_SANITIZE=OFF "$@" || return 1
    cmake --build "$dir" -j"$jobs" || return 1
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error
}

stage_native() { ctest_stage build; }
stage_mipsel() { ctest_stage build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel-linux-gnu.cmake; }
stage_mips() { ctest_stage build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips-linux-gnu.cmake; }
# Release builds of the server for every target, dynamic and static: they
# must build, run, and keep the mipsel server under its size limit.
stage_sizes() { tools/sizes.sh; }
# The native build with AddressSanitizer and UndefinedBehaviorSanitizer.
stage_sanitize() { tools/test-sanitize.sh; }
# The libFuzzer targets, each for a bounded time (FUZZ_SECONDS).
stage_fuzz() { tools/test-fuzz.sh; }

# A new stage is a stage_NAME function above and its name in this list.
all_stages=(native mipsel mips sizes sanitize fuzz)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")

for s in "${stages[@]}"; do
    if ! declare -F "stage_$s" >/dev/null; then
        echo "test-all: unknown stage '$s' (stages: ${all_stages[*]})" >&2
        exit 2
    fi
done

start_all=$SECONDS
for s in "${stages[@]}"; do
    echo "=== $s"
    t0=$SECONDS
    set +e
    "stage_$s" 2>&1 | tee "$logdir/$s.log"
    rc=${PIPESTATUS[0]}
    set -e
    # CTest closes each run with "100% tests passed, 0 tests failed out of 57".
    while read -r f t; do
        passed=$((passed + t - f))
        failed=$((failed + f))
    done < <(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$logdir/$s.log")
    if [ "$rc" -eq 0 ]; then
        echo "=== $s: passed in $((SECONDS - t0)) s"
    else
        echo "=== $s: FAILED (status $rc) after $((SECONDS - t0)) s"
        failed_stages+=("$s")
    fi
done

echo
echo "test-all: $((SECONDS - start_all)) s"
if [ ${#failed_stages[@]} -gt 0 ]; then
    echo "test-all: failed stages: ${failed_stages[*]}"
fi
echo "ctest: $passed passed, $failed failed"
[ ${#failed_stages[@]} -eq 0 ]
