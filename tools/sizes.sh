#!/usr/bin/env bash
# Prints, per target, the stripped size of the server and the libraries it
# needs, and checks that each one runs (under the emulator for MIPS); then the
# same figures as the README's table (Markdown), to paste there.
#
#   tools/sizes.sh                 release builds of the server in build-sizes/
#                                  for native, mipsel and mips, dynamic and static
#   tools/sizes.sh BUILD_DIR...    the servers of these (built) folders
#
# Environment: BUILD_TYPE (default Release), MIPSEL_LIMIT_KB (default 144): the
# script fails when a dynamic mipsel server is larger, stripped.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_type=${BUILD_TYPE:-Release}
limit_kb=${MIPSEL_LIMIT_KB:-144}
jobs=$(nproc 2>/dev/null || echo 2)

cache_value() { # DIR NAME
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1
}

# Configures and builds the server only, without tests.
build_one() { # DIR TOOLCHAIN(or empty) STATIC(ON/OFF)
    local dir=$1 toolchain=$2 static=$3
    local args=(-S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$build_type" -DDVBSU_TESTS=OFF
        -DDVBSU_STATIC="$static" -DDVBSU_SANITIZE=OFF -DDVBSU_WERROR=ON)
    [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain")
    if ! { cmake "${args[@]}" && cmake --build "$dir" -j"$jobs" --target dvbsu; } >"$dir.log" 2>&1; then
        cat "$dir.log" >&2
        echo "sizes: building $dir failed" >&2
        return 1
    fi
}

# Bytes with thousands separated by commas.
grouped() { # NUMBER
    echo "$1" | sed -e ':a' -e 's/\B[0-9]\{3\}\>/,&/' -e 'ta'
}

status=0
declare -A size_of needed_of
targets_seen=()
dirs=()
pids=()
if [ $# -gt 0 ]; then
    dirs=("$@")
else
    out=$root/build-sizes
    mkdir -p "$out"
    for t in native mipsel mips; do
        toolchain=""
        if [ "$t" != native ]; then
            toolchain=toolchain-$t-linux-gnu.cmake
            if ! command -v "$t-linux-gnu-g++" >/dev/null; then
                echo "sizes: $t-linux-gnu-g++ is not installed, $t skipped" >&2
                continue
            fi
        fi
        for link in dynamic static; do
            static=OFF
            [ $link = static ] && static=ON
            build_one "$out/$t-$link" "$toolchain" $static &
            pids+=($!)
            dirs+=("$out/$t-$link")
        done
    done
    for p in "${pids[@]}"; do
        wait "$p" || status=1
    done
fi

printf '%-8s %-8s %-15s %10s %8s  %-4s  %s\n' target linkage build stripped KB runs NEEDED
for dir in "${dirs[@]}"; do
    if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$dir/dvbsu" ]; then
        echo "sizes: no built server in $dir" >&2
        status=1
        continue
    fi
    target=native
    if [ -n "$(cache_value "$dir" CMAKE_TOOLCHAIN_FILE)" ]; then
        target=$(sed -n 's/^set(CMAKE_SYSTEM_PROCESSOR "\(.*\)")/\1/p' "$dir"/CMakeFiles/*/CMakeSystem.cmake | head -n 1)
    fi
    linkage=dynamic
    case "$(cache_value "$dir" DVBSU_STATIC)" in ON | on | TRUE | true | 1 | YES | yes) linkage=static ;; esac
    strip_cmd=$(cache_value "$dir" CMAKE_STRIP)
    readelf_cmd=$(cache_value "$dir" CMAKE_READELF)
    command -v "${readelf_cmd:-x}" >/dev/null || readelf_cmd=readelf
    stripped=$(mktemp)
    "${strip_cmd:-strip}" -o "$stripped" "$dir/dvbsu"
    bytes=$(stat -c %s "$stripped")
    needed=$("$readelf_cmd" -d "$stripped" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    # The stripped copy must still run: -h prints the usage and exits 0.
    emu=()
    if [ "$target" != native ]; then
        emu=("$(cache_value "$dir" DVBSU_QEMU)" -L "/usr/$target-linux-gnu")
    fi
    runs=no
    usage=$("${emu[@]}" "$stripped" -h 2>&1) || usage="exit $?: $usage"
    if [[ $usage == "usage: dvbsu "* ]]; then
        runs=yes
    else
        status=1
    fi
    rm -f "$stripped"
    name=$target
    [ "$target" = native ] && name=$(uname -m | tr _ -)
    [ -n "${needed_of[$name-dynamic]+x}${needed_of[$name-static]+x}" ] || targets_seen+=("$name")
    size_of[$name-$linkage]=$bytes
    needed_of[$name-$linkage]=${needed:-(none)}
    build=$(cache_value "$dir" CMAKE_BUILD_TYPE)
    printf '%-8s %-8s %-15s %10d %8.1f  %-4s  %s\n' "$target" "$linkage" \
        "${build:-default}" "$bytes" "$(echo "$bytes" | awk '{print $1 / 1024}')" \
        "$runs" "${needed:-(none)}"
    if [ "$target" = mipsel ] && [ "$linkage" = dynamic ] && [ "$bytes" -gt $((limit_kb * 1024)) ]; then
        echo "sizes: the mipsel server is over ${limit_kb} KB stripped" >&2
        status=1
    fi
done

echo
echo "| target | stripped, dynamic | needs | stripped, static |"
echo "|---|---|---|---|"
for name in "${targets_seen[@]}"; do
    dyn=-
    stat=-
    needs=-
    if [ -n "${size_of[$name-dynamic]+x}" ]; then
        dyn="$(grouped "${size_of[$name-dynamic]}") B"
        needs=$(echo "${needed_of[$name-dynamic]}" | sed 's/ *$//; s/ /, /g')
    fi
    [ -n "${size_of[$name-static]+x}" ] && stat="$(grouped "${size_of[$name-static]}") B"
    echo "| $name | $dyn | $needs | $stat |"
done
exit $status
