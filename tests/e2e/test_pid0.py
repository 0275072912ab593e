"""End to end: the server owns PID 0 of every stream it sends. On a multiplex
whose broadcast carries its own PAT every 100 ms (every program, its own
transport stream id, version and counter), bare (HTTP), framed (the dialect's
RTSP) and RTP output, and a viewer that joins late, each pass a stream
monitor's first-priority checks over a minute of stream: one table on PID 0,
at most half a second apart, the program's PMT as often, every counter
unbroken. Long (a minute of real time): every viewer of both servers runs at
once."""
import os
import re
import unittest

from harness import (LINE_A, REF_A, TIMEOUT, TempDir, Rig, Viewer, read_rtsp_reply, rtsp_request,
                     rtsp_split, table_line, ts_split, whole_packets)
import tr101290
import tsmux

SECONDS = int(os.environ.get("DVBSU_PID0_SECONDS", "60"))


def after_reply(data, cseq):
    """The bytes behind the server's reply with this CSeq."""
    at = data.index(b"RTSP/1.0 200 OK\r\nServer: RUX_K7Q4\r\nCSeq: %d\r\n" % cseq)
    return data[data.index(b"\r\n\r\n", at) + 4:]


class RtpViewer:
    """A standard RTSP client with RTP in interleaved frames on its connection."""

    def __init__(self, rig, ref):
        self.sock = rig.connect()
        base = "rtsp://127.0.0.1:%d/rtp/?ref=%s" % (rig.srv.control_port, ref)
        session = None
        for cseq, (method, url, extra) in enumerate((
                ("DESCRIBE", base, ""),
                ("SETUP", base + "/track0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
                ("PLAY", base + "/", None)), 1):
            if extra is None:
                extra = "Session: %s\r\n" % session
            self.sock.sendall(rtsp_request(method, url, cseq, extra))
            if method == "PLAY":
                break
            reply = read_rtsp_reply(self.sock)
            if not reply.startswith(b"RTSP/1.0 200 OK\r\n"):
                raise AssertionError(reply)
            m = re.search(rb"\r\nSession: ([^;\r]+)", reply)
            session = m.group(1).decode() if m else session
        self.reader = rig.reader(self.sock)

    def __repr__(self):
        return "RTP viewer"

    def packets(self):
        data = self.reader.data()
        head_end = data.index(b"\r\n\r\n") + 4  # the PLAY reply
        payload, at = bytearray(), head_end
        while at + 4 <= len(data):
            if data[at] != 0x24:
                raise AssertionError("no '$' frame at %d" % at)
            end = at + 4 + int.from_bytes(data[at + 2:at + 4], "big")
            if end > len(data):
                break
            rtp = data[at + 4:end]
            if data[at + 1] == 0:
                if rtp[0] != 0x80 or rtp[1] != 33:
                    raise AssertionError("not an RTP MP2T packet at %d" % at)
                payload += rtp[12:]
            at = end
        return ts_split(bytes(payload))


class DialectViewer(Viewer):
    """The dialect's RTSP viewer, its stream from PLAY on (PLAY starts the bursts)."""

    def packets(self):
        return whole_packets(rtsp_split(after_reply(self.reader.data(), 3))[1])


class OnePat(unittest.TestCase):

    def test_one_table_on_pid_zero_for_every_output_over_a_minute(self):
        tmp = TempDir()
        self.addCleanup(tmp.close)
        mux = tsmux.Mux()  # PAT of four programs, ts id 0x42, version 7, every 100 ms
        feed = tmp.join("mux.ts")
        mux.write(feed)
        kbits = mux.rate_kbits(100)
        table = table_line(REF_A, LINE_A, stream="file:%s@%d" % (feed, kbits))
        per_second = kbits * 1000 // 8
        viewers = []
        for repeat in (None, 0):  # the default repeat, and none: ours where theirs was
            rig = Rig(self, table, pat_repeat=repeat)
            views = [Viewer(rig, "http"), DialectViewer(rig, "rtsp"), RtpViewer(rig, REF_A)]
            viewers.append((rig, repeat, views))
        first = viewers[0][2][0]
        first.reader.wait_size(per_second * SECONDS // 2, timeout=SECONDS + TIMEOUT)
        for rig, repeat, views in viewers:
            views.append(Viewer(rig, "http"))  # joins half-way
        for rig, repeat, views in viewers:
            for v in views[:3]:
                v.reader.wait_size(per_second * SECONDS, timeout=SECONDS + 2 * TIMEOUT)
            views[3].reader.wait_size(per_second * SECONDS // 2 - per_second,
                                      timeout=SECONDS + 2 * TIMEOUT)
        for rig, repeat, views in viewers:
            for n, v in enumerate(views):
                with self.subTest(repeat=repeat, viewer=repr(v) + (" (late)" if n == 3 else "")):
                    pkts = v.packets()
                    self.assertGreater(len(pkts), per_second * SECONDS // 2 // 188 - 2000)
                    errors = tr101290.check(pkts, kbits).summary()
                    if errors:
                        self.fail(errors)
                    pats = {tr101290.pat_of(p) for p in pkts if tr101290.pid_of(p) == 0}
                    self.assertEqual(pats, {(0x451, 4, ((1, 0x100),))}, "the server's PAT alone")


if __name__ == "__main__":
    unittest.main()
