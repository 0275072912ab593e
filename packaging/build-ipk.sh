#!/bin/bash
# Builds the receiver package of the server from a build folder:
#
#   packaging/build-ipk.sh BUILD_DIR ARCH OUTDIR
#
# BUILD_DIR is a configured and built CMake folder (any target, dynamic or
# DVBSU_STATIC), ARCH the package architecture (mipsel, mips, ...). Writes
# OUTDIR/dvbsu_VERSION_ARCH.ipk and prints its path. The package is an ar
# archive of debian-binary, control.tar.gz and data.tar.gz, as opkg reads it:
#
#   usr/bin/dvbsu          the server, stripped
#   etc/init.d/dvbsu       the init script
#   etc/default/dvbsu      the settings (a conffile)
#   usr/share/dvbsu/       the folder HTTP files are served from
#
# Needs bash, cmake, binutils (ar, readelf), tar and gzip. Environment:
#   MAINTAINER         the Maintainer field
#   SOURCE_DATE_EPOCH  time stamp of the packaged files (default: now)
#   CMAKE              the cmake command (default: cmake)
set -euo pipefail

usage() {
    echo "usage: $0 BUILD_DIR ARCH OUTDIR" >&2
    exit 2
}
die() {
    echo "build-ipk: $*" >&2
    exit 1
}

[ $# -eq 3 ] || usage
build=$1
arch=$2
outdir=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cmake_cmd=${CMAKE:-cmake}
maintainer=${MAINTAINER:-"dvbsu developers <dvbsu@localhost>"}
stamp=${SOURCE_DATE_EPOCH:-$(date +%s)}

case "$arch" in
'' | *[!A-Za-z0-9_.+-]*) die "bad architecture '$arch'" ;;
esac
[ -f "$build/CMakeCache.txt" ] || die "$build is no CMake build folder"
[ -f "$build/dvbsu" ] || die "$build/dvbsu is not built"

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1
}

case "$(cache_value DVBSU_SANITIZE)" in
ON | on | TRUE | true | 1 | YES | yes) die "$build is a sanitizer build, which is not for receivers" ;;
esac

version=$(sed -n 's/^project(dvbsu VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt" | head -n 1)
[ -n "$version" ] || die "no project version in $root/CMakeLists.txt"

readelf=$(cache_value CMAKE_READELF)
if [ -z "$readelf" ] || ! command -v "$readelf" >/dev/null; then
    readelf=readelf
fi

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/dvbsu-ipk.XXXXXX")
trap 'rm -rf "$work"' EXIT
data=$work/data
control=$work/control
mkdir -p "$data/usr/bin" "$data/usr/share/dvbsu" "$data/etc/init.d" "$data/etc/default" "$control"

# The server through the build's own install rule, stripped with the
# target's strip.
"$cmake_cmd" --install "$build" --prefix "$work/inst" --strip >"$work/install.log" ||
    { cat "$work/install.log" >&2; die "cmake --install failed"; }
[ -f "$work/inst/bin/dvbsu" ] || die "cmake --install put no bin/dvbsu"
install -m 0755 "$work/inst/bin/dvbsu" "$data/usr/bin/dvbsu"
install -m 0755 "$here/dvbsu.init" "$data/etc/init.d/dvbsu"
install -m 0644 "$here/dvbsu.conf" "$data/etc/default/dvbsu"
server=$data/usr/bin/dvbsu

# The architecture must be the server's: ELF byte 5 is the byte order
# (1 little, 2 big endian), bytes 18..19 the machine in that order.
elf_byte() {
    od -A n -t u1 -j "$1" -N 1 "$server" | tr -d ' '
}
[ "$(od -A n -t x1 -N 4 "$server" | tr -d ' ')" = 7f454c46 ] || die "the server is no ELF file"
order=$(elf_byte 5)
if [ "$order" = 1 ]; then
    machine=$(($(elf_byte 18) + 256 * $(elf_byte 19)))
else
    machine=$((256 * $(elf_byte 18) + $(elf_byte 19)))
fi
case "$arch" in
mipsel | mips32el | mipsel-*) want="8 1" ;;
mips | mips32 | mips-*) want="8 2" ;;
x86_64 | amd64) want="62 1" ;;
aarch64 | arm64) want="183 1" ;;
arm*) want="40 1" ;;
i?86) want="3 1" ;;
*) want="" ;;
esac
if [ -n "$want" ] && [ "$want" != "$machine $order" ]; then
    die "the server (ELF machine $machine, byte order $order) is not for $arch"
fi

# Depends: the C library at the newest symbol version that the server uses;
# nothing for a static server.
needed=$("$readelf" -d "$server" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
depends=""
if [ -n "$needed" ]; then
    for lib in $needed; do
        case "$lib" in
        libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld*.so*) ;;
        *) die "the server needs $lib beyond the C library" ;;
        esac
    done
    glibc=$("$readelf" -V "$server" | sed -n 's/.*Name: GLIBC_\([0-9][0-9.]*\).*/\1/p' | sort -t . -k 1,1n -k 2,2n -k 3,3n | tail -n 1)
    depends="libc6${glibc:+ (>= $glibc)}"
fi

installed_kb=$(du -sk "$data" | cut -f 1)
esc() {
    printf '%s' "$1" | sed 's/[|&\\]/\\&/g'
}
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$(esc "$maintainer")|" \
    -e "s|@INSTALLED_SIZE@|$installed_kb|" -e "s|@DEPENDS@|$depends|" \
    -e '/^Depends: *$/d' "$here/control.in" >"$control/control"
echo /etc/default/dvbsu >"$control/conffiles"
install -m 0755 "$here/postinst" "$control/postinst"
install -m 0755 "$here/prerm" "$control/prerm"

# Owned by root, stamped alike, in name order: the same inputs give the
# same package.
pack() {
    find "$1" -exec touch -h -d "@$stamp" {} +
    tar -C "$1" --format=ustar --owner=0 --group=0 --numeric-owner --sort=name \
        -cf - . | gzip -9n >"$2"
}
printf '2.0\n' >"$work/debian-binary"
pack "$control" "$work/control.tar.gz"
pack "$data" "$work/data.tar.gz"

mkdir -p "$outdir"
ipk=$outdir/dvbsu_${version}_${arch}.ipk
rm -f "$ipk"
(cd "$work" && ar rcD "$work/out.ipk" debian-binary control.tar.gz data.tar.gz)
mv "$work/out.ipk" "$ipk"
echo "$ipk"
