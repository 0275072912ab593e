"""The first-priority checks of the DVB measurement guidelines (TR 101 290) on
a received transport stream, as a stream monitor makes them: sync bytes, the
PAT (at most 0.5 s apart, one table: one transport stream id, one version,
one program list), the PMT of every program it names (at most 0.5 s apart),
and the continuity counter of every PID. Time is stream time: a packet's
place at the stream's rate."""

TS = 188
NULL_PID = 0x1FFF


def pid_of(p):
    return (p[1] & 0x1F) << 8 | p[2]


def pat_of(p):
    """(transport stream id, version, ((program, PMT PID), ...)) of a PAT packet
    (one section, starting in it), or None when it holds none."""
    if not p[1] & 0x40 or p[3] & 0x30 not in (0x10, 0x30):
        return None
    at = 4 + (1 + p[4] if p[3] & 0x20 else 0)
    at += 1 + p[at]
    s = p[at:]
    if len(s) < 12 or s[0] != 0x00:
        return None
    length = (s[1] & 0x0F) << 8 | s[2]
    entries = s[8:3 + length - 4]
    progs = tuple((entries[i] << 8 | entries[i + 1], (entries[i + 2] & 0x1F) << 8 | entries[i + 3])
                  for i in range(0, len(entries) - 3, 4))
    return (s[3] << 8 | s[4], (s[5] >> 1) & 0x1F, progs)


class Report:
    def __init__(self):
        self.errors = {}

    def add(self, kind, text):
        self.errors.setdefault(kind, []).append(text)

    def summary(self):
        """'' when no check failed, else each failing check, its count and first cases."""
        return "; ".join("%s x%d: %s" % (k, len(v), ", ".join(v[:4])) for k, v in sorted(self.errors.items()))


def gaps(where, total, limit, kind, report):
    """Reports every stretch without an occurrence longer than limit packets
    (from the start, between occurrences, to the end)."""
    marks = [-1] + where + [total]
    for a, b in zip(marks, marks[1:]):
        if b - a > limit:
            report.add(kind, "packets %d..%d" % (a + 1, b))


def check(pkts, rate_kbits, max_gap_s=0.5):
    """Runs the checks on a list of 188-byte packets sent at rate_kbits; a Report."""
    r = Report()
    limit = max_gap_s * rate_kbits * 1000 / 8 / TS
    pat_at, tables, last_cc, dup = [], {}, {}, {}
    by_pid = {}
    for n, p in enumerate(pkts):
        if len(p) != TS or p[0] != 0x47:
            r.add("sync_byte_error", "packet %d" % n)
            continue
        pid = pid_of(p)
        by_pid.setdefault(pid, []).append(n)
        if pid == 0:
            pat_at.append(n)
            t = pat_of(p)
            if t is None or p[3] & 0xC0:
                r.add("PAT_error", "packet %d is no PAT" % n)
            else:
                tables.setdefault(t, n)
        if pid == NULL_PID:
            continue
        afc = (p[3] >> 4) & 3
        cc = p[3] & 0x0F
        if afc & 2 and p[4] and p[5] & 0x80:  # discontinuity indicator
            last_cc.pop(pid, None)
        if pid in last_cc:
            prev = last_cc[pid]
            if not afc & 1:
                ok = cc == prev
            elif cc == prev and not dup.get(pid):
                ok, dup[pid] = True, True  # one repeated packet is allowed
            else:
                ok, dup[pid] = cc == (prev + 1) & 0x0F, False
            if not ok:
                r.add("continuity_count_error", "PID %#x at %d: %d after %d" % (pid, n, cc, prev))
        last_cc[pid] = cc
    gaps(pat_at, len(pkts), limit, "PAT_error", r)
    if len(tables) > 1:
        r.add("PAT_error", "%d tables: %s" % (len(tables), ", ".join(
            "ts id %#x v%d %r from %d" % (t[0], t[1], t[2], n) for t, n in tables.items())))
    for programs in {t[2] for t in tables}:
        for number, pmt in programs:
            if number:
                gaps(by_pid.get(pmt, []), len(pkts), limit, "PMT_error", r)
    return r
