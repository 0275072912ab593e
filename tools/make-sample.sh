#!/bin/sh
# Makes the demo's sample streams in demo/ with ffmpeg: two services of one
# multiplex, each a test pattern with a tone, MPEG-2 video and MPEG-1 layer II
# audio in an MPEG transport stream at a constant rate (null packets fill it),
# 15 seconds long so that the simulated receiver can loop them: each file is
# exactly 15 seconds at its rate, its PCRs follow the packets' positions and
# come at least every 30 ms up to the file's end.
#
# The program numbers, PMT PIDs and stream PIDs must agree with the PID lines
# in demo/receiver.table, the transport stream id and network with its
# references. Each file is what a receiver's demux gives for its service: the
# multiplex's PAT on PID 0 (both programs, every 100 ms), the service's PMT
# (the muxer's) and the other program's PMT, the service information (NIT,
# SDT, EIT present/following of the service), the service's video and audio,
# and the null packets that are left. The simulated receiver moves counters
# and timestamps on from lap to lap, so the files carry no discontinuity.
#
#   tools/make-sample.sh [OUTDIR]     (default: demo/ of this repository)
#
# The files are committed; run this only to change them.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/demo}
seconds=15
# 4500 packets in 15 s: a lap of whole packets whose clock runs 90000 ticks
# (27 MHz) a packet
muxrate=451200
tsid=1079   # 0x437
onid=1

command -v ffmpeg >/dev/null 2>&1 || { echo "make-sample.sh: ffmpeg not found (Debian: apt install ffmpeg)" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "make-sample.sh: python3 not found" >&2; exit 1; }
mkdir -p "$out"

# sample NAME PATTERN TONE_HZ SERVICE_ID PMT_PID FIRST_STREAM_PID OTHER_SID OTHER_PMT_PID
sample() {
    name=$1 pattern=$2 tone=$3 sid=$4 pmt=$5 first=$6 other_sid=$7 other_pmt=$8
    tmp="$out/.$name.full.ts"
    ffmpeg -hide_banner -loglevel error -nostdin -y \
        -f lavfi -i "$pattern=size=320x240:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=$tone:sample_rate=48000:duration=$seconds" \
        -map 0:v -map 1:a \
        -c:v mpeg2video -pix_fmt yuv420p -b:v 220k -minrate 220k -maxrate 220k -bufsize 440k \
        -g 12 -bf 2 -sc_threshold 1000000000 \
        -c:a mp2 -ac 1 -b:a 64k \
        -fflags +bitexact -flags:v +bitexact+cgop -flags:a +bitexact \
        -f mpegts -muxrate "$muxrate" -pcr_period 30 \
        -mpegts_transport_stream_id "$tsid" -mpegts_original_network_id "$onid" \
        -mpegts_service_id "$sid" -mpegts_pmt_start_pid "$pmt" -mpegts_start_pid "$first" \
        "$tmp"
    python3 - "$tmp" "$out/$name.ts" "$seconds" "$muxrate" "$tsid" "$onid" "$sid" "$pmt" "$first" \
        "$other_sid" "$other_pmt" <<'EOF'
import sys

src, dst = sys.argv[1:3]
seconds, muxrate, tsid, onid, sid, pmt, video, other_sid, other_pmt = (int(a) for a in sys.argv[3:])
audio = video + 1
data = open(src, "rb").read()
if len(data) % 188:
    sys.exit("%s: not whole 188-byte packets" % src)


def crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = (crc << 1 ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def section(table_id, flags, ext, body, number=0, last=0, version=3):
    """A long-form section with its length and CRC."""
    head = bytes([table_id, 0, 0, ext >> 8, ext & 0xFF, 0xC1 | version << 1, number, last])
    sec = bytearray(head + body)
    length = len(sec) - 3 + 4
    sec[1], sec[2] = flags | length >> 8, length & 0xFF
    return bytes(sec) + crc32(sec).to_bytes(4, "big")


def u16(v):
    return v.to_bytes(2, "big")


def text(s):
    return bytes([len(s)]) + s.encode()


def loop(body):
    return u16(0xF000 | len(body)) + body


programs = sorted([(sid, pmt), (other_sid, other_pmt)])
names = {28006: "Test pattern", 28007: "Test pattern 2"}
pat = section(0x00, 0xB0, tsid, u16(0) + u16(0xE010) + b"".join(u16(p) + u16(0xE000 | m) for p, m in programs))
# the other program's PMT: MPEG-2 video (PCR) and MPEG-1 audio on the PIDs behind it
pmt_other = section(0x02, 0xB0, other_sid, u16(0xE000 | other_pmt + 1) + u16(0xF000)
                    + bytes([0x02]) + u16(0xE000 | other_pmt + 1) + u16(0xF000)
                    + bytes([0x03]) + u16(0xE000 | other_pmt + 2) + u16(0xF000))
services = b""
for p, _ in programs:
    d = bytes([0x01]) + text("dvbsu demo") + text(names.get(p, "Service %d" % p))
    d = bytes([0x48, len(d)]) + d
    services += u16(p) + bytes([0xFD, 0x80 | len(d) >> 8, len(d)]) + d
sdt = section(0x42, 0xF0, tsid, u16(onid) + b"\xff" + services)
nit = section(0x40, 0xF0, onid, loop(bytes([0x40]) + text("dvbsu demo network"))
              + loop(u16(tsid) + u16(onid) + u16(0xF000)))


def eit(number):
    event = (u16(0x100 + number) + u16(61407) + bytes([0x18 + number, 0, 0, 1, 0, 0]))
    d = b"eng" + text("Next programme" if number else "Test pattern") + text("")
    d = bytes([0x4D, len(d)]) + d
    event += bytes([(1 if number else 4) << 5 | len(d) >> 8, len(d)]) + d
    return section(0x4E, 0xF0, sid, u16(tsid) + u16(onid) + bytes([1, 0x4E]) + event, number, 1)


# PID, section(s) in turn, period in ms
tables = [(0x00, [pat], 100), (other_pmt, [pmt_other], 400), (0x11, [sdt], 500),
          (0x12, [eit(0), eit(1)], 500), (0x10, [nit], 1000)]
for _, sections, _ in tables:
    for s in sections:
        if len(s) > 183:
            sys.exit("a table does not fit in one packet")

keep = {pmt, video, audio}
packets = []  # the service's packets, None where the muxer put something else
for at in range(0, len(data), 188):
    p = data[at:at + 188]
    if p[0] != 0x47:
        sys.exit("%s: no sync byte at %d" % (src, at))
    pid = (p[1] & 0x1F) << 8 | p[2]
    packets.append(bytearray(p) if pid in keep else None)
if {(p[1] & 0x1F) << 8 | p[2] for p in packets if p} != keep:
    sys.exit("%s: PIDs missing" % src)

# The tables as they fall due, in a free slot or else in front of the
# service's packet there (a later free slot is then left out), null packets in
# the other free slots; then exactly one lap of packets at the rate, free
# slots taken off (or added at) the end.
tick = 1504 * 27000000 // muxrate  # 27 MHz ticks a packet
lap = seconds * muxrate // 1504
cc = {}
due = {pid: 0 for pid, _, _ in tables}
turn = {pid: 0 for pid, _, _ in tables}


# The muxer's PCRs come on video packets, so its last pictures leave the
# file's end without one: where 30 ms pass without a PCR, a PCR alone on the
# video PID (its counter that of the video packet before) comes like a table.
pcr_gap = 30 * 27000 // tick
clock = {"last": None, "cc": None}  # where the last PCR went, the video PID's counter


def has_pcr(p):
    return bool(p[3] & 0x20 and p[4] >= 7 and p[5] & 0x10)


def add(p):
    """Appends p to out_packets, noting its PCR and the video PID's counter."""
    if has_pcr(p):
        clock["last"] = len(out_packets)
    if (p[1] & 0x1F) << 8 | p[2] == video and p[3] & 0x10:
        clock["cc"] = p[3] & 0x0F
    out_packets.append(p)


def due_table(n):
    """The packet of the table due at output position n (or of a PCR alone), or None."""
    if clock["last"] is not None and clock["cc"] is not None and n - clock["last"] > pcr_gap:
        return bytearray([0x47, video >> 8, video & 0xFF, 0x20 | clock["cc"], 183, 0x10]) + bytes(6) + b"\xff" * 176
    now = n * tick // 27000
    for tpid, sections, period in tables:
        if now >= due[tpid]:
            due[tpid] = max(due[tpid] + period, now)
            sec = sections[turn[tpid] % len(sections)]
            turn[tpid] += 1
            c = cc.get(tpid, 0)
            cc[tpid] = (c + 1) % 16
            return bytearray([0x47, 0x40 | tpid >> 8, tpid & 0xFF, 0x10 | c, 0]) + sec + b"\xff" * (183 - len(sec))
    return None


NULL = b"\x47\x1f\xff\x10" + b"\xff" * 184
out_packets, free = [], []  # free: positions of null packets in out_packets
debt = 0
for p in packets:
    while p is not None:
        t = due_table(len(out_packets))
        if t is None:
            break
        add(t)
        debt += 1
    if p is not None:
        add(p)
    elif debt:
        debt -= 1
    else:
        t = due_table(len(out_packets))
        if t is None:
            free.append(len(out_packets))
        add(t if t is not None else bytearray(NULL))
while len(out_packets) > lap:
    if not free or free[-1] < lap // 2:
        sys.exit("%s: more than %d packets of the service and its tables" % (src, lap))
    del out_packets[free.pop()]
while len(out_packets) < lap:
    t = due_table(len(out_packets))
    add(t if t is not None else bytearray(NULL))
packets = out_packets
nulls = sum(p[1] == 0x1F and p[2] == 0xFF for p in packets)
if nulls < lap // 20:
    sys.exit("%s: too little room left at %d bit/s" % (src, muxrate))

# The PCRs where the packets now are, from the clock of the first one.
def pcr_at(p):
    if p[3] & 0x20 and p[4] >= 7 and p[5] & 0x10:
        return (int.from_bytes(p[6:10], "big") << 1 | p[10] >> 7) * 300 + ((p[10] & 1) << 8 | p[11])
    return None

first = next(n for n, p in enumerate(packets) if pcr_at(p) is not None)
start = pcr_at(packets[first]) - first * tick
for n, p in enumerate(packets):
    if pcr_at(p) is not None:
        v = start + n * tick
        base, ext = v // 300 % (1 << 33), v % 300
        p[6:12] = (base >> 1).to_bytes(4, "big") + bytes([(base & 1) << 7 | 0x7E | ext >> 8, ext & 0xFF])
out = b"".join(packets)
open(dst, "wb").write(out)
EOF
    rm -f "$tmp"
    echo "$out/$name.ts: $(wc -c <"$out/$name.ts") bytes, service $sid, PMT PID $pmt, video $first, audio $((first + 1))"
}

# Service ids 0x6D66 and 0x6D67; PMT PIDs 0x1F4 and 0x258.
sample sample1 testsrc 440 28006 500 501 28007 600
sample sample2 testsrc2 880 28007 600 601 28006 500
