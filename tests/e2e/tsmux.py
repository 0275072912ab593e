"""A small multiplex as a broadcast carries it, written to a file that the
simulated receiver loops (its `file:PATH@KBITS` feed): the broadcast's own PAT
on PID 0 (every program of the multiplex, its own transport stream id and
version, a network PID), a PMT per program, NIT, SDT and EIT, each program's
data and null packets.

The stream is cut in periods of equal make-up; the file holds 16 of them, so
that every PID's continuity counter runs on unbroken where the file loops."""

TS = 188
PERIODS = 16        # a multiple of 16: the counters wrap where the file does


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def section(table_id, ext, version, body):
    """A long-form section: header, body, CRC."""
    length = 5 + len(body) + 4
    head = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF, ext >> 8, ext & 0xFF,
                  0xC1 | (version & 0x1F) << 1, 0, 0])
    data = head + body
    return data + crc32_mpeg(data).to_bytes(4, "big")


def packet(pid, cc, payload, start=False):
    """One payload-only packet; a section gets its pointer field; 0xFF stuffing."""
    head = bytes([0x47, (0x40 if start else 0) | pid >> 8, pid & 0xFF, 0x10 | (cc & 0x0F)])
    body = (b"\x00" + payload) if start else payload
    if len(head) + len(body) > TS:
        raise ValueError("payload too long for one packet")
    return head + body + b"\xff" * (TS - len(head) - len(body))


def video_packet(pid, cc, n, intra, flag):
    """The first packet of a period's picture: a video PES head and an MPEG-2
    picture header (I when intra, else P), the period number n behind it; with
    flag an adaptation field whose random_access_indicator is intra."""
    pes = bytes([0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0])
    picture = bytes([0, 0, 1, 0x00, 0x00, (1 if intra and not flag else 2) << 3 | 0x07, 0xFF, 0xF8])
    body = pes + picture + n.to_bytes(4, "big")
    if not flag:
        return packet(pid, cc, body, True)[:4] + body + b"\xff" * (TS - 4 - len(body))
    head = bytes([0x47, 0x40 | pid >> 8, pid & 0xFF, 0x30 | (cc & 0x0F), 1, 0x40 if intra else 0])
    return head + body + b"\xff" * (TS - len(head) - len(body))


def is_rap(p):
    """True for a video_packet that starts a random access point, either way."""
    if p[3] & 0x20:
        return bool(p[5] & 0x40)
    return p[1] & 0x40 and p[4:8] == b"\x00\x00\x01\xe0" and p[13:17] == b"\x00\x00\x01\x00" \
        and (p[18] >> 3) & 7 == 1


def period_of(p):
    """The period number a video_packet carries."""
    at = 6 if p[3] & 0x20 else 4
    return int.from_bytes(p[at + 17:at + 21], "big")


class Program:
    def __init__(self, number, pmt, data, share):
        self.number, self.pmt, self.data, self.share = number, pmt, data, share


class Mux:
    """The make-up of one period: each PID and how many packets it has."""

    def __init__(self, tsid=0x0042, version=7, programs=None, period_packets=133, nulls=10,
                 rap=None, rap_every=5):
        """rap: None (the data are no pictures), "flag" (pictures, random access
        points set by the flag) or "picture" (I-picture headers only); the first
        program's data PID then carries a picture a period, every rap_every-th
        of them a random access point."""
        self.tsid, self.version, self.rap, self.rap_every = tsid, version, rap, rap_every
        self.programs = programs or [Program(1, 0x100, 0x101, 60), Program(0x2F, 0x200, 0x201, 50),
                                     Program(0x30, 0x300, 0x301, 6)]
        tables = 4 + len(self.programs)  # PAT, NIT, SDT, EIT and the PMTs
        used = tables + sum(p.share for p in self.programs) + nulls
        if used > period_packets:
            raise ValueError("the period is too short for its packets")
        self.nulls = nulls + period_packets - used
        self.period_packets = period_packets

    def pat(self):
        body = b"".join(bytes([p.number >> 8, p.number & 0xFF, 0xE0 | p.pmt >> 8, p.pmt & 0xFF])
                        for p in self.programs)
        return section(0x00, self.tsid, self.version, bytes([0, 0, 0xE0, 0x10]) + body)

    def pmt(self, p):
        es = bytes([0x02, 0xE0 | p.data >> 8, p.data & 0xFF, 0xF0, 0x00])
        return section(0x02, p.number, 3, bytes([0xE0 | p.data >> 8, p.data & 0xFF, 0xF0, 0x00]) + es)

    def period(self, n, cc):
        """The packets of period n; cc holds each PID's next counter."""
        def put(pid, payload, start=False):
            c = cc.get(pid, 0)
            cc[pid] = (c + 1) & 0x0F
            return packet(pid, c, payload, start)
        out = [put(0x0000, self.pat(), True)]
        out += [put(p.pmt, self.pmt(p), True) for p in self.programs]
        out.append(put(0x0010, section(0x40, 1, 1, bytes([0xF0, 0x00, 0xF0, 0x00])), True))
        out.append(put(0x0011, section(0x42, self.tsid, 1, bytes([0, 1, 0xFF])), True))
        out.append(put(0x0012, section(0x4E, self.programs[0].number, 1, bytes(6)), True))
        for p in self.programs:
            for k in range(p.share):
                if k == 0 and self.rap and p is self.programs[0]:
                    c = cc.get(p.data, 0)
                    cc[p.data] = (c + 1) & 0x0F
                    out.append(video_packet(p.data, c, n, n % self.rap_every == 0, self.rap == "flag"))
                    continue
                out.append(put(p.data, (n * 1000 + k).to_bytes(4, "big") + b"\xaa" * 8, k == 0))
        out += [packet(0x1FFF, 0, b"")] * self.nulls
        return out

    def write(self, path, periods=PERIODS):
        """Writes periods (a multiple of 16) periods to path; the packet count."""
        cc = {}
        pkts = [p for n in range(periods) for p in self.period(n, cc)]
        with open(path, "wb") as f:
            f.write(b"".join(pkts))
        return len(pkts)

    def rate_kbits(self, period_ms=100):
        """The rate at which one period lasts period_ms."""
        return self.period_packets * TS * 8 // period_ms
