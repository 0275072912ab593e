#!/usr/bin/env bash
# Builds and tests everything, warnings as errors: the native build (build/),
# the native build with Clang (build-clang/) and in Release (build-release/),
# the MIPS builds under user-mode emulation (build-mipsel/, build-mips/; with
# Clang in build-clang-mipsel/, build-clang-mips/, unit tests only), the
# release sizes, the sanitizer build and the fuzz targets.
#
#   tools/test-all.sh             all stages
#   tools/test-all.sh STAGE...    only these (native clang release mipsel mips clang_mips
#                                 sizes sanitize fuzz)
#
# Every stage runs even when an earlier one failed; the exit status is 0 only
# when all passed. The last line says OK or FAILED with the failed stages, and
# totals the tests that CTest ran; a stage that fails without a failed test
# (its build, say) counts as one failure.
#
# Settings (environment): TEST_JOBS, the build's and CTest's parallel jobs
# (default: the number of processors).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
logdir=$(mktemp -d "${TMPDIR:-/tmp}/dvbsu-test-all.XXXXXX")
trap 'rm -rf "$logdir"' EXIT

passed=0
failed=0
failed_stages=()

# Configures DIR (warnings as errors), builds it and runs CTest there; CMake
# options follow, then "--", then CTest's (default: the whole suite).
ctest_stage() { # DIR CMAKE_ARGS... [-- CTEST_ARGS...]
    local dir=$1
    shift
    local cmake_args=() ctest_args=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        cmake_args+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift && ctest_args=("$@")
    cmake -S . -B "$dir" -DDVBSU_TESTS=ON -DDVBSU_STATIC=OFF -DDVBSU_SANITIZE=OFF -DDVBSU_FUZZ=OFF \
        -DDVBSU_WERROR=ON "${cmake_args[@]}" || { echo "test-all: configuring $dir failed"; return 1; }
    cmake --build "$dir" -j"$jobs" || { echo "test-all: building $dir failed"; return 1; }
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error "${ctest_args[@]}"
}

# The default build type; a build/ configured otherwise before (by hand) is
# set back to it.
stage_native() { ctest_stage build -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
# Clang in a folder of its own: CMake keeps the compiler a folder was
# configured with.
stage_clang() {
    CC=${CLANG_CC:-clang} CXX=${CLANG_CXX:-clang++} ctest_stage build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo
}
# What a packager builds: optimised, without debug information.
stage_release() { ctest_stage build-release -DCMAKE_BUILD_TYPE=Release; }
stage_mipsel() { ctest_stage build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel-linux-gnu.cmake; }
stage_mips() { ctest_stage build-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mips-linux-gnu.cmake; }
# Both MIPS targets with Clang in Release: the builds and the unit tests (the
# end-to-end suite runs on each target in the two stages above).
stage_clang_mips() {
    local rc=0 t
    for t in mipsel mips; do
        ctest_stage "build-clang-$t" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$t-linux-gnu.cmake" \
            -DDVBSU_CROSS_CLANG=ON -DCMAKE_BUILD_TYPE=Release -- -R '^unit_' || rc=1
    done
    return $rc
}
# Release builds of the server for every target, dynamic and static: they
# must build, run, and keep the mipsel server under its size limit.
stage_sizes() { tools/sizes.sh; }
# The native build with AddressSanitizer and UndefinedBehaviorSanitizer.
stage_sanitize() { tools/test-sanitize.sh; }
# The libFuzzer targets, each for a bounded time (FUZZ_SECONDS).
stage_fuzz() { tools/test-fuzz.sh; }

# A new stage is a stage_NAME function above and its name in this list.
all_stages=(native clang release mipsel mips clang_mips sizes sanitize fuzz)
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
    stage_failed=0
    while read -r f t; do
        passed=$((passed + t - f))
        stage_failed=$((stage_failed + f))
    done < <(sed -n -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$logdir/$s.log")
    if [ "$rc" -eq 0 ]; then
        echo "=== $s: passed in $((SECONDS - t0)) s"
    else
        echo "=== $s: FAILED (status $rc) after $((SECONDS - t0)) s"
        failed_stages+=("$s")
        # A stage that failed before or beside its tests (a build, a script).
        [ "$stage_failed" -gt 0 ] || stage_failed=1
    fi
    failed=$((failed + stage_failed))
done

echo
if [ ${#failed_stages[@]} -gt 0 ]; then
    echo "test-all: FAILED: ${failed_stages[*]} ($passed passed, $failed failed, $((SECONDS - start_all)) s)"
    exit 1
fi
echo "test-all: OK: ${stages[*]} ($passed passed, $failed failed, $((SECONDS - start_all)) s)"
