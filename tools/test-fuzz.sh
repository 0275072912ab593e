#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined
# behaviour sanitizers) in build-fuzz/ and runs each for a bounded time.
# Fails when a target finds a crash, a sanitizer report or a broken invariant;
# the input that did it is kept in build-fuzz/artifacts/<target>/.
#
#   tools/test-fuzz.sh                       # every target, 20 s each (CI)
#   FUZZ_SECONDS=600 tools/test-fuzz.sh      # longer runs
#   FUZZ_TARGETS="rtsp control" tools/test-fuzz.sh
#
# Settings: FUZZ_SECONDS (per target, default 20), FUZZ_TARGETS (default all),
# FUZZ_BUILD_DIR (default build-fuzz), FUZZ_CC/FUZZ_CXX (default clang, clang++;
# clang-14 and clang++-14 when those are missing).
# The corpus a run grows is kept in build-fuzz/corpus/<target>/ and used by the
# next run; the seeds in fuzz/corpus/ are only read.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
targets=${FUZZ_TARGETS:-"control stream rtsp receiver pidlines"}

pick() {
    for c in "$@"; do
        if command -v "$c" >/dev/null 2>&1; then
            command -v "$c"
            return 0
        fi
    done
    return 1
}
cc=${FUZZ_CC:-$(pick clang clang-14 || true)}
cxx=${FUZZ_CXX:-$(pick clang++ clang++-14 || true)}
if [[ -z "$cc" || -z "$cxx" ]]; then
    echo "test-fuzz: clang is not installed (Debian: apt-get install clang-14 libclang-rt-14-dev)" >&2
    exit 2
fi

echo "== test-fuzz: building with $cxx in $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DDVBSU_FUZZ=ON -DDVBSU_TESTS=OFF -DDVBSU_WERROR=ON >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 2; }
cmake --build "$build" --target fuzz -j"$(nproc)" >"$build/build.log" 2>&1 ||
    { tail -50 "$build/build.log" >&2; exit 2; }

# Longest input per target: the session targets carry several messages.
max_len() {
    case "$1" in
    receiver) echo 2100 ;;
    pidlines) echo 4096 ;;
    *) echo 4096 ;;
    esac
}

# A report ends the run with the input that caused it; stack use after
# return is checked here (the sanitizer build of the suite leaves it out).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_stack_use_after_return=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1:halt_on_error=1"

failed=()
summary=()
for t in $targets; do
    exe="$build/fuzz/fuzz_$t"
    seeds="$root/fuzz/corpus/$t"
    corpus="$build/corpus/$t"
    artifacts="$build/artifacts/$t"
    log="$build/fuzz-$t.log"
    [[ -x "$exe" ]] || { echo "test-fuzz: no target $t" >&2; exit 2; }
    mkdir -p "$corpus" "$artifacts"
    args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2560
          -max_len="$(max_len "$t")" -artifact_prefix="$artifacts/")
    [[ -f "$root/fuzz/dict/$t.dict" ]] && args+=(-dict="$root/fuzz/dict/$t.dict")
    echo "== test-fuzz: fuzz_$t for ${seconds}s"
    rc=0
    (cd "$build" && "$exe" "${args[@]}" "$corpus" "$seeds") >"$log" 2>&1 || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -a -o 'cov: [0-9]*' "$log" | tail -1 || true)
    line="fuzz_$t: ${runs:-?} executions in ${seconds}s (${rate:-?}/s), ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l)"
    if [[ $rc -ne 0 ]]; then
        line="$line: FAILED (exit $rc)"
        failed+=("$t")
        echo "---- fuzz_$t log (tail) ----"
        grep -a -v -E '^#[0-9]+' "$log" | tail -60
        echo "---- input: $(ls -t "$artifacts" | head -1 | sed "s|^|$artifacts/|")"
        echo "     replay: $exe <input>"
    fi
    echo "$line"
    summary+=("$line")
done

echo "== test-fuzz summary"
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "test-fuzz: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "test-fuzz: OK"
