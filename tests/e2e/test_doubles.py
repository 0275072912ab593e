"""The simulated receiver on its own, read as the server would read it: the
realistic profile's lock delay and multiplex, and a file that loops without a
seam. The other tests trust what it plays."""
import os
import socket
import threading
import time
import unittest

import harness
import tr101290
from harness import (TIMEOUT, Receiver, TempDir, crc32_mpeg, gen_sequence_breaks, table_line, ts_cc,
                     ts_payload, ts_pcr, ts_pid, ts_section, wait_until, whole_packets)

REF = "1:0:1:6D66:437:1:C00000:0:0:0:"  # program 0x6D66 of TS 0x437, network 1
LINE = "+0:1f4:pmt,1f5:video,1f6:audio\n"


class FifoReader:
    """Reads a demux FIFO in a background thread, as the server's device."""

    def __init__(self, test, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        test.addCleanup(os.close, self.fd)
        self.buf = bytearray()
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        test.addCleanup(self._join)

    def _run(self):
        import select
        while not self.stop:
            if select.select([self.fd], [], [], 0.1)[0]:
                try:
                    chunk = os.read(self.fd, 65536)
                except BlockingIOError:
                    continue
                with self.lock:
                    self.buf += chunk

    def _join(self):
        self.stop = True
        self.thread.join(TIMEOUT)

    def packets(self):
        with self.lock:
            return whole_packets(bytes(self.buf))


def stream_request(recv, ref, path="/web/stream?StreamService="):
    """Sends the server's request for ref to the receiver; the open connection."""
    s = socket.create_connection(("127.0.0.1", recv.port), TIMEOUT)
    s.settimeout(TIMEOUT)
    s.sendall(("GET %s%s HTTP/1.0\r\n\r\n" % (path, ref.replace(":", "%3a"))).encode())
    return s


def clock_span_ms(pkts):
    """How much of the stream's clock (its first PCR PID) pkts cover, in ms."""
    pcrs = [ts_pcr(p) for p in pkts if ts_pcr(p) is not None]
    return (pcrs[-1] - pcrs[0]) // 27000 if len(pcrs) > 1 else 0


def table_times(pkts, pid):
    """The clock (ms, by the latest PCR) at each section start on pid."""
    now, out = None, []
    for p in pkts:
        if ts_pcr(p) is not None:
            now = ts_pcr(p) // 27000
        if ts_pid(p) == pid and ts_section(p) is not None and now is not None:
            out.append(now)
    return out


class LockDelayTest(unittest.TestCase):
    """The answer to a stream or zap request waits out the tuner-lock delay: the
    realistic profile's -L, a service's lock=MS in any profile; none when clean."""

    def test_answer_after_lock(self):
        cases = [("real, -L 700", "real", 700, "lines", "/web/stream?StreamService=", 0.7),
                 ("real, zap", "real", 700, "lines", "/web/zap?sRef=", 0.7),
                 ("clean, lock=400", "clean", None, "lines;lock=400", "/web/stream?StreamService=", 0.4)]
        for name, profile, lock, mode, path, least in cases:
            with self.subTest(name):
                tmp = TempDir()
                self.addCleanup(tmp.close)
                recv = Receiver(tmp, table_line(REF, LINE, mode=mode), tmp.fifos(1), profile, lock)
                self.addCleanup(recv.kill)
                start = time.monotonic()
                with stream_request(recv, REF, path) as s:
                    first = s.recv(1)
                    self.assertEqual(first, b"H")
                    self.assertGreaterEqual(time.monotonic() - start, least)


class MultiplexTest(unittest.TestCase):
    """The realistic profile's generated feed: the service's numbered packets
    inside a multiplex that a TR 101 290 check passes."""

    def test_generated_multiplex(self):
        tmp = TempDir()
        self.addCleanup(tmp.close)
        adapter = tmp.fifos(1)
        recv = Receiver(tmp, table_line(REF, LINE, "gen@2000"), adapter, "real", 0)
        self.addCleanup(recv.kill)
        feed = FifoReader(self, os.path.join(adapter, "demux0"))
        s = stream_request(recv, REF)
        self.addCleanup(s.close)
        wait_until(lambda: clock_span_ms(feed.packets()) >= 2500, what="2.5 s of the feed")
        pkts = feed.packets()

        self.assertEqual(tr101290.check(pkts, 2000).summary(), "")
        self.assertEqual(gen_sequence_breaks(pkts, 0x1F5), [])
        tsid, _, programs = tr101290.pat_of(next(p for p in pkts if ts_pid(p) == 0))
        self.assertEqual(tsid, 0x437)
        programs = dict(programs)
        self.assertEqual(programs[0], 0x10)
        self.assertEqual(programs[0x6D66], 0x1F4)
        self.assertGreaterEqual(len(programs), 4, programs)
        # the PAT and the service information, each whole, with a good CRC, as
        # often as they should come (measured by the latest PCR: 30 ms more)
        for pid, table_id, most_ms in ((0, 0, 130), (0x10, 0x40, 1030), (0x11, 0x42, 530), (0x12, 0x4E, 530)):
            sections = [ts_section(p) for p in pkts if ts_pid(p) == pid]
            self.assertTrue(sections, "nothing on PID %d" % pid)
            for sec in sections:
                self.assertEqual((sec[0], crc32_mpeg(sec)), (table_id, 0), "PID %d" % pid)
            times = table_times(pkts, pid)
            self.assertLessEqual(max(b - a for a, b in zip(times, times[1:])), most_ms, "PID %d" % pid)
        # the PCR every 30 ms on the data PID, which the PMT names
        pmt = next(ts_section(p) for p in pkts if ts_pid(p) == 0x1F4)
        self.assertEqual((pmt[8] & 0x1F) << 8 | pmt[9], 0x1F5)
        pcrs = [ts_pcr(p) for p in pkts if ts_pcr(p) is not None]
        self.assertTrue(all(ts_pid(p) == 0x1F5 for p in pkts if ts_pcr(p) is not None))
        self.assertLessEqual(max(b - a for a, b in zip(pcrs, pcrs[1:])), 40 * 27000)
        nulls = sum(ts_pid(p) == 0x1FFF for p in pkts)
        self.assertGreater(nulls, len(pkts) // 40)

    def test_clean_service_in_real_profile(self):
        """A service marked clean plays the old cycle of 28 packets: its PAT alone
        on PID 0, nothing of other programs."""
        tmp = TempDir()
        self.addCleanup(tmp.close)
        adapter = tmp.fifos(1)
        recv = Receiver(tmp, table_line(REF, LINE, "gen@2000", mode="lines;clean"), adapter, "real")
        self.addCleanup(recv.kill)
        feed = FifoReader(self, os.path.join(adapter, "demux0"))
        s = stream_request(recv, REF)
        self.addCleanup(s.close)
        wait_until(lambda: len(feed.packets()) >= 56, what="two cycles")
        pkts = feed.packets()[:56]
        self.assertEqual([ts_pid(p) for p in pkts[:28]], [0, 0x1F4] + [0x1F5] * 26)
        self.assertEqual(tr101290.pat_of(pkts[0])[2], ((0x6D66, 0x1F4),))


def pes_packet(pid, cc, pts, dts, pcr=None):
    """A packet that starts a video PES with PTS and DTS (90 kHz), with a PCR in
    its adaptation field when pcr is given."""
    def stamp(prefix, t):
        return bytes([prefix << 4 | (t >> 29 & 0x0E) | 1, t >> 22 & 0xFF, (t >> 14 & 0xFE) | 1,
                      t >> 7 & 0xFF, (t << 1 & 0xFE) | 1])
    pes = b"\x00\x00\x01\xe0\x00\x00\x80\xc0\x0a" + stamp(3, pts) + stamp(1, dts)
    if pcr is None:
        head = bytes([0x47, 0x40 | pid >> 8, pid & 0xFF, 0x10 | cc])
        return head + pes + b"\xee" * (184 - len(pes))
    base = pcr // 300
    af = bytes([7, 0x10]) + (base >> 1).to_bytes(4, "big") + bytes([(base & 1) << 7 | 0x7E, 0])
    head = bytes([0x47, 0x40 | pid >> 8, pid & 0xFF, 0x30 | cc])
    return head + af + pes + b"\xee" * (184 - len(af) - len(pes))


class FileLoopTest(unittest.TestCase):
    """A looped file goes on from its last lap: counters, PCR, PTS and DTS."""

    def test_laps_join(self):
        tmp = TempDir()
        self.addCleanup(tmp.close)
        adapter = tmp.fifos(1)
        # five frames 40 ms apart, B-frame order (PTS ahead of DTS), PCR on
        # every frame, a PCR alone (no payload, so the counter stays) after the
        # first: counters of 10 and 5 a lap
        pkts = []
        for n in range(5):
            pkts.append(pes_packet(0x1F5, (2 * n) % 16, 5000 + 3600 * (n + 2), 5000 + 3600 * n,
                                   (5000 + 3600 * n - 900) * 300))
            pkts.append(harness.ts_packet(0x1F5, 2 * n + 1, n))
        pcr_alone = bytearray(pes_packet(0x1F5, 1, 0, 0, 5000 * 300 + 900 * 300))
        pcr_alone[1] &= ~0x40
        pcr_alone[3] = 0x20 | 1
        pcr_alone[4] = 183
        pcr_alone[12:] = b"\xff" * 176
        pkts.insert(2, bytes(pcr_alone))
        pkts += [harness.ts_packet(0x1F6, n, n) for n in range(5)]
        pkts.insert(3, b"\x47\x1f\xff\x10" + b"\xff" * 184)  # a null packet counts nothing
        tmp.write("loop.ts", b"".join(pkts), "wb")
        recv = Receiver(tmp, table_line(REF, "+0:1f5:video,1f6:audio\n", "file:loop.ts@0"), adapter,
                        "clean")
        self.addCleanup(recv.kill)
        feed = FifoReader(self, os.path.join(adapter, "demux0"))
        s = stream_request(recv, REF)
        self.addCleanup(s.close)
        wait_until(lambda: len(feed.packets()) >= 4 * len(pkts), what="four laps")
        got = feed.packets()[:4 * len(pkts)]

        self.assertEqual(got[:len(pkts)], pkts)
        self.assertNotIn("continuity_count_error", tr101290.check(got, 1000).errors)
        for pid in (0x1F5, 0x1F6):
            ccs = [ts_cc(p) for p in got if ts_pid(p) == pid and p[3] & 0x10]
            self.assertEqual(ccs, [n % 16 for n in range(len(ccs))], "PID %d" % pid)
        heads = [ts_payload(p) for p in got if p[1] & 0x40]
        read = lambda b: ((b[0] & 0x0E) << 29 | b[1] << 22 | (b[2] & 0xFE) << 14 | b[3] << 7 | b[4] >> 1)
        dts = [read(h[14:19]) for h in heads]
        pts = [read(h[9:14]) for h in heads]
        self.assertEqual(dts, [5000 + 3600 * n for n in range(20)])
        self.assertEqual(pts, [d + 7200 for d in dts])
        pcrs = [ts_pcr(p) for p in got if ts_pcr(p) is not None]
        self.assertEqual(pcrs[0::6], [(d - 900) * 300 for d in dts[0::5]])
        self.assertTrue(all(a < b for a, b in zip(pcrs, pcrs[1:])), pcrs)

    def test_demo_samples_loop_without_a_seam(self):
        """The demo's samples, played fast through two joins: one PAT, counters on
        every PID, the PCR and each PID's decode times rising without a jump."""
        demo = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))
        for name, line in (("sample1.ts", LINE), ("sample2.ts", "+1:258:pmt,259:video,25a:audio\n")):
            with self.subTest(name):
                tmp = TempDir()
                self.addCleanup(tmp.close)
                adapter = tmp.fifos(2)
                path = os.path.join(demo, name)
                lap = os.path.getsize(path) // 188
                recv = Receiver(tmp, table_line(REF, line, "file:%s@40000" % path), adapter, "real", 0)
                self.addCleanup(recv.kill)
                feed = FifoReader(self, os.path.join(adapter, "demux%s" % line[1]))
                s = stream_request(recv, REF)
                self.addCleanup(s.close)
                wait_until(lambda: len(feed.packets()) >= 2 * lap + 2000, what="two laps and more")
                pkts = feed.packets()
                self.assertEqual(tr101290.check(pkts, 451).summary(), "")
                pcrs = [ts_pcr(p) for p in pkts if ts_pcr(p) is not None]
                # the PCR rises, never more than 100 ms apart
                self.assertEqual([(a, b) for a, b in zip(pcrs, pcrs[1:]) if not 0 < b - a <= 100 * 27000], [])
                for pid in {ts_pid(p) for p in pkts if p[1] & 0x40 and ts_payload(p)[:3] == b"\0\0\1"}:
                    dts = [decode_time(ts_payload(p)) for p in pkts
                           if ts_pid(p) == pid and p[1] & 0x40 and ts_payload(p)[:3] == b"\0\0\1"]
                    # rising, and across a join no step longer than the usual one (an
                    # audio PES at the file's end may hold fewer frames)
                    steps = [b - a for a, b in zip(dts, dts[1:])]
                    usual = max(set(steps), key=steps.count)
                    self.assertTrue(min(steps) > 0 and max(steps) == usual, "PID %d: steps %s" % (pid, sorted(set(steps))))


def decode_time(pes):
    """The DTS of a PES header (its PTS when it has no DTS)."""
    at = 14 if pes[7] >> 6 == 3 else 9
    b = pes[at:at + 5]
    return (b[0] & 0x0E) << 29 | b[1] << 22 | (b[2] & 0xFE) << 14 | b[3] << 7 | b[4] >> 1


if __name__ == "__main__":
    unittest.main()
