#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined
# behaviour sanitizers) in build-fuzz/ and runs each for a bounded time.
# Fails when a target finds a crash, a sanitizer report or a broken invariant;
# the input that did it is kept in build-fuzz/artifacts/<target>/.
#
#   tools/test-fuzz.sh                       # every target, 60 s each, side by side (CI)
#   FUZZ_SECONDS=600 tools/test-fuzz.sh      # longer runs
#   FUZZ_TARGETS="rtsp control" tools/test-fuzz.sh
#
# Settings: FUZZ_SECONDS (per target, default 60), FUZZ_TARGETS (default all),
# FUZZ_JOBS (targets run at the same time, default 5),
# FUZZ_BUILD_DIR (default build-fuzz), FUZZ_CC/FUZZ_CXX (default clang, clang++;
# clang-14 and clang++-14 when those are missing).
# The corpus a run grows is kept in build-fuzz/corpus/<target>/ and used by the
# next run; the seeds in fuzz/corpus/ are only read.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"control stream rtsp receiver pidlines"}
parallel=${FUZZ_JOBS:-5}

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

# Runs target $1 for the set time, its output in build-fuzz/fuzz-<target>.log,
# libFuzzer's exit status in build-fuzz/fuzz-<target>.status.
run_target() { # TARGET
    local t=$1
    local exe="$build/fuzz/fuzz_$t" corpus="$build/corpus/$t" artifacts="$build/artifacts/$t"
    local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2560
                -max_len="$(max_len "$t")" -artifact_prefix="$artifacts/")
    [[ -f "$root/fuzz/dict/$t.dict" ]] && args+=(-dict="$root/fuzz/dict/$t.dict")
    local rc=0
    (cd "$build" && "$exe" "${args[@]}" "$corpus" "$root/fuzz/corpus/$t") >"$build/fuzz-$t.log" 2>&1 || rc=$?
    echo "$rc" >"$build/fuzz-$t.status"
}

# One line of figures for target $1 with exit status $2; the log's tail and
# the input that did it when it failed.
report_target() { # TARGET STATUS
    local t=$1 rc=$2 log="$build/fuzz-$t.log" artifacts="$build/artifacts/$t"
    local runs rate cov line
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -a -o 'cov: [0-9]*' "$log" | tail -1 || true)
    line="fuzz_$t: ${runs:-?} executions in ${seconds}s (${rate:-?}/s), ${cov:-cov: ?}, corpus $(ls "$build/corpus/$t" | wc -l)"
    if [[ $rc != 0 ]]; then
        line="$line: FAILED (exit $rc)"
        echo "---- fuzz_$t log (tail) ----"
        grep -a -v -E '^#[0-9]+' "$log" | tail -60
        echo "---- input: $(ls -t "$artifacts" | head -1 | sed "s|^|$artifacts/|")"
        echo "     replay: $build/fuzz/fuzz_$t <input>"
    fi
    summary+=("$line")
}

# The targets run side by side, up to FUZZ_JOBS at a time; each on one core.
failed=()
summary=()
for t in $targets; do
    [[ -x "$build/fuzz/fuzz_$t" ]] || { echo "test-fuzz: no target $t" >&2; exit 2; }
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
    rm -f "$build/fuzz-$t.status"
done
for t in $targets; do
    while [[ $(jobs -rp | wc -l) -ge $parallel ]]; do
        wait -n || true
    done
    echo "== test-fuzz: fuzz_$t for ${seconds}s"
    run_target "$t" &
done
wait
for t in $targets; do
    rc=$(cat "$build/fuzz-$t.status" 2>/dev/null || echo "?")
    report_target "$t" "$rc"
    [[ $rc == 0 ]] || failed+=("$t")
done

echo "== test-fuzz summary"
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
    echo "test-fuzz: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "test-fuzz: OK"
