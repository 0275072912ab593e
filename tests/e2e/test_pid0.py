"""End to end: the server owns PID 0 of every stream it sends. On a multiplex
whose broadcast carries its own PAT every 100 ms (every program, its own
transport stream id, version and counter), bare (HTTP), framed (the dialect's
RTSP) and RTP output (in frames and in datagrams), and a viewer that joins
late, each pass a stream monitor's first-priority checks over a minute of
stream: one table on PID 0, at most half a second apart, the program's PMT as
often, every counter unbroken; the same on the simulated receiver's realistic
profile. Long (a minute of real time): every viewer of the three servers runs
at once."""
import os
import re
import socket
import threading
import unittest

from harness import (LINE_A, REF_A, TIMEOUT, TempDir, Rig, Viewer, read_rtsp_reply, rtsp_request,
                     rtsp_split, table_line, ts_split, wait_until, whole_packets)
import tr101290
import tsmux

SECONDS = int(os.environ.get("DVBSU_PID0_SECONDS", "60"))


def after_reply(data, cseq):
    """The bytes behind the server's reply with this CSeq."""
    at = data.index(b"RTSP/1.0 200 OK\r\nServer: RUX_K7Q4\r\nCSeq: %d\r\n" % cseq)
    return data[data.index(b"\r\n\r\n", at) + 4:]


def rtp_session(rig, sock, ref, transport):
    """DESCRIBE, SETUP with transport and PLAY of ref on sock; the session and
    the base URL. The PLAY reply is left unread."""
    base = "rtsp://127.0.0.1:%d/rtp/?ref=%s" % (rig.srv.control_port, ref)
    session = None
    for cseq, (method, url, extra) in enumerate((
            ("DESCRIBE", base, ""),
            ("SETUP", base + "/track0", "Transport: %s\r\n" % transport),
            ("PLAY", base + "/", None)), 1):
        if extra is None:
            extra = "Session: %s\r\n" % session
        sock.sendall(rtsp_request(method, url, cseq, extra))
        if method == "PLAY":
            break
        reply = read_rtsp_reply(sock)
        if not reply.startswith(b"RTSP/1.0 200 OK\r\n"):
            raise AssertionError(reply)
        m = re.search(rb"\r\nSession: ([^;\r]+)", reply)
        session = m.group(1).decode() if m else session
    return session, base


def rtp_payload(rtp, where):
    """The transport packets of an RTP packet; checks its MP2T header."""
    if rtp[0] != 0x80 or rtp[1] != 33:
        raise AssertionError("not an RTP MP2T packet at %s" % where)
    return rtp[12:]


class RtpViewer:
    """A standard RTSP client with RTP in interleaved frames on its connection."""

    def __init__(self, rig, ref):
        self.sock = rig.connect()
        rtp_session(rig, self.sock, ref, "RTP/AVP/TCP;unicast;interleaved=0-1")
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
            if data[at + 1] == 0:
                payload += rtp_payload(data[at + 4:end], at)
            at = end
        return ts_split(bytes(payload))


class UdpRtpViewer:
    """A standard RTSP client with RTP in datagrams; its RTSP connection says
    GET_PARAMETER now and then, as players keep a UDP session alive."""

    KEEPALIVE_S = 10

    def __init__(self, test, rig, ref):
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        test.addCleanup(self.rtp.close)
        self.rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.rtp.bind(("127.0.0.1", 0))
        self.rtp.settimeout(0.2)
        port = self.rtp.getsockname()[1]
        self.sock = rig.connect()
        self.session, self.base = rtp_session(rig, self.sock, ref,
                                              "RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1))
        self.replies = rig.reader(self.sock)
        self.datagrams, self.bytes = [], 0
        self.stop = threading.Event()
        test.addCleanup(self.stop.set)
        for run in (self._receive, self._keepalive):
            threading.Thread(target=run, daemon=True).start()
        self.reader = self

    def __repr__(self):
        return "RTP viewer over UDP"

    def _receive(self):
        while not self.stop.is_set():
            try:
                d = self.rtp.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.datagrams.append(d)
            self.bytes += len(d) - 12

    def _keepalive(self):
        cseq = 10
        while not self.stop.wait(self.KEEPALIVE_S):
            cseq += 1
            try:
                self.sock.sendall(rtsp_request("GET_PARAMETER", self.base + "/", cseq,
                                               "Session: %s\r\n" % self.session))
            except OSError:
                return

    def wait_size(self, n, timeout=None):
        wait_until(lambda: self.bytes >= n, timeout, "%d bytes of RTP over UDP" % n)

    def packets(self):
        got = list(self.datagrams)
        seqs = [int.from_bytes(d[2:4], "big") for d in got]
        lost = [(a, b) for a, b in zip(seqs, seqs[1:]) if b != (a + 1) & 0xFFFF]
        if lost:
            raise AssertionError("datagrams lost or reordered on loopback: %r" % lost[:4])
        return ts_split(b"".join(rtp_payload(d, "datagram %d" % k) for k, d in enumerate(got)))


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
        per_second = kbits * 1000 // 8
        own = table_line(REF_A, LINE_A, stream="file:%s@%d" % (feed, kbits))
        # The receiver's realistic profile: its own multiplex around the service, at
        # the same rate, after a tuner-lock delay.
        real = table_line(REF_A, LINE_A, stream="gen@%d" % kbits)
        setups = []
        for name, table, profile, repeat in (("own multiplex", own, "clean", None),
                                             ("own multiplex, -P 0", own, "clean", 0),
                                             ("realistic receiver", real, "real", None)):
            rig = Rig(self, table, pat_repeat=repeat, profile=profile)
            views = [Viewer(rig, "http"), DialectViewer(rig, "rtsp"), RtpViewer(rig, REF_A),
                     UdpRtpViewer(self, rig, REF_A)]
            setups.append((name, rig, views))
        first = setups[0][2][0]
        first.reader.wait_size(per_second * SECONDS // 2, timeout=SECONDS + TIMEOUT)
        late = 4
        for name, rig, views in setups:
            views.append(Viewer(rig, "http"))  # joins half-way
        for name, rig, views in setups:
            for v in views[:late]:
                v.reader.wait_size(per_second * SECONDS, timeout=SECONDS + 2 * TIMEOUT)
            views[late].reader.wait_size(per_second * SECONDS // 2 - per_second,
                                         timeout=SECONDS + 2 * TIMEOUT)
        for name, rig, views in setups:
            for n, v in enumerate(views):
                with self.subTest(feed=name, viewer=repr(v) + (" (late)" if n == late else "")):
                    pkts = v.packets()
                    self.assertGreater(len(pkts), per_second * SECONDS // 2 // 188 - 2000)
                    errors = tr101290.check(pkts, kbits).summary()
                    if errors:
                        self.fail(errors)
                    pats = {tr101290.pat_of(p) for p in pkts if tr101290.pid_of(p) == 0}
                    self.assertEqual(pats, {(0x451, 4, ((1, 0x100),))}, "the server's PAT alone")


if __name__ == "__main__":
    unittest.main()
