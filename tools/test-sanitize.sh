#!/usr/bin/env bash
# Builds natively with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DDVBSU_SANITIZE=ON) in build-sanitize/ and runs the whole CTest suite, unit
# and end-to-end, with every program under the sanitizers: the server, the
# unit-test programs, the simulated receiver and dvbtune.
#
# Any sanitizer report fails the run. Reports are written to files (log_path)
# as well as ending the process, so that a report in a server that an
# end-to-end test started, whose standard error the test may not look at, is
# seen all the same: the run fails when any report file exists after CTest.
#
#   tools/test-sanitize.sh
#   SANITIZE_BUILD_DIR=/tmp/bs tools/test-sanitize.sh -R unit_   # extra args go to ctest
#
# The compiler is CMake's choice (CC/CXX from the environment as usual).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$root/build-sanitize}
reports="$build/sanitizer-reports"
start=$(date +%s)

echo "== test-sanitize: configuring and building in $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVBSU_SANITIZE=ON -DDVBSU_STATIC=OFF -DDVBSU_FUZZ=OFF -DDVBSU_WERROR=ON \
    -DDVBSU_TESTS=ON >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 2; }
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 || { tail -60 "$build/build.log" >&2; exit 2; }

rm -rf "$reports"
mkdir -p "$reports"

# verify_asan_link_order=0: the tests preload libfakedmx.so ahead of the
# sanitizer runtime of GCC (a shared library); the double only answers the
# demux ioctls and passes everything else on, so the order does no harm.
common="halt_on_error=1:print_stacktrace=1:handle_segv=1:handle_abort=1"
# Stack use after return is left to the fuzz targets (tools/test-fuzz.sh): its
# fake stacks grow the resident memory that the soak tests compare.
export ASAN_OPTIONS="$common:log_path=$reports/asan:verify_asan_link_order=0:abort_on_error=0:exitcode=86:detect_leaks=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1"
export UBSAN_OPTIONS="$common:log_path=$reports/ubsan:exitcode=87"
export LSAN_OPTIONS="exitcode=88"

echo "== test-sanitize: ctest -j$(nproc) $*"
rc=0
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --no-tests=error "$@" || rc=$?

found=$(find "$reports" -type f | sort)
if [[ -n "$found" ]]; then
    echo "== test-sanitize: sanitizer reports:"
    for f in $found; do
        echo "---- $f"
        cat "$f"
    done
fi
echo "== test-sanitize: $(( $(date +%s) - start )) s"
if [[ -n "$found" ]]; then
    echo "test-sanitize: FAILED: $(echo "$found" | wc -l) sanitizer report(s)" >&2
    exit 1
fi
if [[ $rc -ne 0 ]]; then
    echo "test-sanitize: FAILED: ctest exit $rc" >&2
    exit "$rc"
fi
echo "test-sanitize: OK"
