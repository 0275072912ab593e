"""End to end: a viewer who joins a running service starts at its last random
access point. A paced multiplex carries a picture every 100 ms, a random
access point every 0.5 s (set by the flag, or only I-picture headers), and
the PMT every 100 ms. A reference viewer watches from the start; viewers of
every kind join later and get their header, the PAT, the PMT, then the
stream from the newest random access point the ring held, and from there
every packet the reference got, without a gap. With -g 0 they start live."""
import unittest

from harness import LINE_A, REF_A, TIMEOUT, Rig, TempDir, Viewer, rtsp_split, table_line, ts_pid, ts_split
from test_pid0 import RtpViewer
from test_status import status
import tsmux

PMT, VIDEO = 0x100, 0x101


def stream_packets(viewer):
    """The transport packets a viewer received (behind its header, if the reader kept it)."""
    data = viewer.reader.data()
    if isinstance(viewer, RtpViewer):
        return viewer.packets()
    if viewer.kind == "rtsp":
        data = rtsp_split(data)[1]
    elif data.startswith(b"HTTP/"):
        data = data[data.index(b"\r\n\r\n") + 4:]
    return ts_split(data[:len(data) // 188 * 188])


class JoinAtPicture(unittest.TestCase):

    def rig(self, rap, args=()):
        tmp = TempDir()
        self.addCleanup(tmp.close)
        mux = tsmux.Mux(rap=rap)
        feed = tmp.join("mux.ts")
        mux.write(feed, periods=160)  # 16 s: the test ends before the file loops
        kbits = mux.rate_kbits(100)
        rig = Rig(self, table_line(REF_A, LINE_A, stream="file:%s@%d" % (feed, kbits)), args=args)
        return rig, kbits * 1000 // 8

    def test_joiners_start_at_the_last_random_access_point(self):
        for rap in ("flag", "picture"):
            rig, per_second = self.rig(rap)
            ref = Viewer(rig, "http")
            ref.reader.wait_size(per_second * 3 // 2)
            before = [p for p in stream_packets(ref) if ts_pid(p) != 0]
            raps = [i for i, p in enumerate(before) if ts_pid(p) == VIDEO and tsmux.is_rap(p)]
            self.assertGreaterEqual(len(raps), 2)
            joiners = [Viewer(rig, kind) for kind in ("http", "pair", "rtsp")] + [RtpViewer(rig, REF_A)]
            for j in joiners:
                j.reader.wait_size(per_second // 2)
            ref.reader.wait_size(ref.size() + per_second // 4)
            whole = [p for p in stream_packets(ref) if ts_pid(p) != 0]
            service = status(rig)["services"][0]
            self.assertTrue(service["join_at_rap"])
            self.assertGreater(service["gop_ms"], 0)
            for j in joiners:
                with self.subTest(feed=rap, viewer=repr(j)):
                    pkts = stream_packets(j)
                    self.assertEqual([ts_pid(p) for p in pkts[:8]], [0] * 7 + [PMT], "PAT burst, then the PMT")
                    rest = [p for p in pkts[8:] if ts_pid(p) != 0]
                    start = whole.index(rest[0])
                    n = min(len(rest), len(whole) - start)
                    self.assertGreater(n, 500)
                    self.assertTrue(rest[:n] == whole[start:start + n], "every packet from there on")
                    first_rap = next(i for i, p in enumerate(rest) if ts_pid(p) == VIDEO and tsmux.is_rap(p))
                    if isinstance(j, Viewer) and j.kind != "rtsp":  # bare viewers start at the packet, framed ones at its block
                        self.assertEqual(first_rap, 0)
                    self.assertLess(first_rap, 80, "within the block that holds it")
                    # Not older than the newest the ring held when the viewer came.
                    self.assertGreaterEqual(start + first_rap, raps[-1])

    def test_off_starts_live(self):
        rig, per_second = self.rig("flag", args=("-g", "0"))
        ref = Viewer(rig, "http")
        ref.reader.wait_size(per_second)
        seen = len([p for p in stream_packets(ref) if ts_pid(p) != 0])
        j = Viewer(rig, "http")
        j.reader.wait_size(per_second // 4)
        ref.reader.wait_size(ref.size() + per_second // 4)
        whole = [p for p in stream_packets(ref) if ts_pid(p) != 0]
        self.assertFalse(status(rig)["services"][0]["join_at_rap"])
        rest = [p for p in stream_packets(j)[7:] if ts_pid(p) != 0]
        self.assertGreaterEqual(whole.index(rest[0]), seen - 80, "from the live edge")


if __name__ == "__main__":
    unittest.main()
