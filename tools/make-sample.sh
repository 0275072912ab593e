#!/bin/sh
# Makes the demo's sample streams in demo/ with ffmpeg: two services, each a
# test pattern with a tone, MPEG-2 video and MPEG-1 layer II audio in an
# MPEG transport stream, 15 seconds long so that the simulated receiver can
# loop them.
#
# The program numbers, PMT PIDs and stream PIDs must agree with the PID lines
# in demo/receiver.table. Each file carries only its PMT, video and audio
# PIDs: the muxer's own PAT and SDT are dropped, so that a player can learn
# the program only from the PAT that the server puts in front of the stream.
#
#   tools/make-sample.sh [OUTDIR]     (default: demo/ of this repository)
#
# The files are committed; run this only to change them.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/demo}
seconds=15

command -v ffmpeg >/dev/null 2>&1 || { echo "make-sample.sh: ffmpeg not found (Debian: apt install ffmpeg)" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "make-sample.sh: python3 not found" >&2; exit 1; }
mkdir -p "$out"

# sample NAME PATTERN TONE_HZ SERVICE_ID PMT_PID FIRST_STREAM_PID
sample() {
    name=$1 pattern=$2 tone=$3 sid=$4 pmt=$5 first=$6
    tmp="$out/.$name.full.ts"
    ffmpeg -hide_banner -loglevel error -nostdin -y \
        -f lavfi -i "$pattern=size=320x240:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=$tone:sample_rate=48000:duration=$seconds" \
        -map 0:v -map 1:a \
        -c:v mpeg2video -pix_fmt yuv420p -b:v 220k -minrate 220k -maxrate 220k -bufsize 440k \
        -g 12 -bf 2 -sc_threshold 1000000000 \
        -c:a mp2 -ac 1 -b:a 64k \
        -fflags +bitexact -flags:v +bitexact+cgop -flags:a +bitexact \
        -f mpegts -mpegts_service_id "$sid" -mpegts_pmt_start_pid "$pmt" \
        -mpegts_start_pid "$first" \
        "$tmp"
    # Keep the service's own PIDs only (PMT, video, audio), and mark the first
    # packet of each PID as a discontinuity: the receiver loops the file, and
    # the continuity counters and clock jump where it starts again.
    python3 - "$tmp" "$out/$name.ts" "$pmt" "$first" "$((first + 1))" <<'EOF'
import sys
src, dst, *pids = sys.argv[1:]
keep = {int(p) for p in pids}
data = open(src, "rb").read()
if len(data) % 188:
    sys.exit("%s: not whole 188-byte packets" % src)

def discontinuity(p):
    afc = (p[3] >> 4) & 3
    if afc & 2 and p[4] > 0:
        p[5] |= 0x80
        return p
    # No adaptation field: make room for one by dropping two bytes of the
    # 0xFF filler behind a table section.
    if afc != 1 or p[186:188] != b"\xff\xff":
        sys.exit("%s: cannot mark the first packet of PID %d" % (src, pid))
    return p[:3] + bytes([0x30 | (p[3] & 0x0F), 1, 0x80]) + p[4:186]

out = bytearray()
seen = set()
for at in range(0, len(data), 188):
    p = bytearray(data[at:at + 188])
    if p[0] != 0x47:
        sys.exit("%s: no sync byte at %d" % (src, at))
    pid = (p[1] & 0x1F) << 8 | p[2]
    if pid not in keep:
        continue
    if pid not in seen:
        seen.add(pid)
        p = discontinuity(p)
    out += p
if seen != keep:
    sys.exit("%s: PIDs %s missing" % (src, sorted(keep - seen)))
open(dst, "wb").write(out)
EOF
    rm -f "$tmp"
    echo "$out/$name.ts: $(wc -c <"$out/$name.ts") bytes, service $sid, PMT PID $pmt, video $first, audio $((first + 1))"
}

# Service ids 0x6D66 and 0x6D67; PMT PIDs 0x1F4 and 0x258.
sample sample1 testsrc 440 28006 500 501
sample sample2 testsrc2 880 28007 600 601
