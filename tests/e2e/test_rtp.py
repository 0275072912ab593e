"""End to end: standard RTSP with RTP, chosen by the path /rtp/: the SDP, SETUP
over interleaved TCP and over UDP, PLAY, the RTP packets of every block and of
the PAT bursts, SETUP without DESCRIBE and by the URL the SDP's controls
resolve to, random sessions and SSRCs, RTCP both ways, the refusals and their
status codes, and the dialect beside it."""
import json
import re
import socket
import struct
import time
import unittest
import urllib.parse

import harness
from harness import (NOT_FOUND, SDP, TIMEOUT, Feeder, Rig, is_closed, pat_burst, read_rtsp_reply,
                     recv_exactly, recv_until_closed, rtsp_request, table_line, ts_block, wait_until)

REF = "1:0:1:6D6A:437:1:C00000:0:0:0:"       # service id 0x6D6A, PMT 0x100 on demux0
LINE = "+0:100:pmt,101:v\n"
SID, PMT, PID = 0x6D6A, 0x100, 0x101
REF2 = "1:0:1:6D6B:437:1:C00000:0:0:0:"      # another service, on demux1
LINE2 = "+1:200:pmt,201:v\n"
TCP = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
DATE = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"


def url(rig, ref=REF, path="/rtp/"):
    return "rtsp://127.0.0.1:%d%s?ref=%s" % (rig.srv.control_port, path, ref)


def base_of(rig, ref=REF):
    """The Content-Base a DESCRIBE of ref answers: the service in the path."""
    return "rtsp://127.0.0.1:%d/rtp/%s/" % (rig.srv.control_port, ref)


def headers(reply):
    """The header lines of a reply as a dict (names in lower case)."""
    head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    return head[0], {k.lower(): v for k, v in (l.split(": ", 1) for l in head[1:])}


def rtp_parts(packet):
    """(sequence number, timestamp, SSRC, payload) of an RTP packet; checks the
    fixed header: version 2, no padding, extension or CSRC, payload type 33."""
    if packet[0] != 0x80 or packet[1] != 33:
        raise AssertionError("not an RTP MP2T header: %s" % packet[:12].hex())
    return (int.from_bytes(packet[2:4], "big"), int.from_bytes(packet[4:8], "big"),
            int.from_bytes(packet[8:12], "big"), packet[12:])


def tcp_items(data):
    """A standard RTSP connection's bytes split: ([reply, ...], [(channel, RTP packet)],
    rest); each '$' frame whole."""
    replies, frames, at = [], [], 0
    while at < len(data):
        if data[at] == 0x24:
            if at + 4 > len(data):
                break
            end = at + 4 + int.from_bytes(data[at + 2:at + 4], "big")
            if end > len(data):
                break
            frames.append((data[at + 1], data[at + 4:end]))
            at = end
        else:
            head_end = data.find(b"\r\n\r\n", at)
            if head_end < 0:
                break
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[at:head_end + 2])
            end = head_end + 4 + (int(m.group(1)) if m else 0)
            if not data.startswith(b"RTSP/1.0 ", at):
                raise AssertionError("neither a frame nor a reply at %d: %r" % (at, data[at:at + 16]))
            if end > len(data):
                break
            replies.append(data[at:end])
            at = end
    return replies, frames, data[at:]


def status_body(rig):
    """The body of the server's /status.json."""
    with socket.create_connection(("127.0.0.1", rig.srv.control_port), timeout=TIMEOUT) as h:
        h.sendall(b"GET /status.json HTTP/1.0\r\n\r\n")
        return recv_until_closed(h).split(b"\r\n\r\n", 1)[1]


def udp_queue(port):
    """Bytes waiting in the receive queue of the UDP socket bound to port
    (/proc/net/udp and udp6)."""
    for line in harness.proc_net_lines("udp"):
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == port:
            return int(fields[4].split(":")[1], 16)
    raise AssertionError("no UDP socket on port %d" % port)


class StandardRtsp(unittest.TestCase):

    def request(self, sock, method, target, cseq, extra=""):
        sock.sendall(rtsp_request(method, target, cseq, extra))
        reply = read_rtsp_reply(sock)
        status, hdrs = headers(reply)
        self.assertEqual(hdrs.get("cseq"), str(cseq), reply)
        return status, hdrs, reply

    def describe(self, rig, sock, ref=REF):
        status, hdrs, reply = self.request(sock, "DESCRIBE", url(rig, ref), 2,
                                           "Accept: application/sdp\r\n")
        self.assertEqual(status, "RTSP/1.0 200 OK", reply)
        return hdrs, reply.split(b"\r\n\r\n", 1)[1]

    def setup(self, rig, sock, cseq, target=None, transport=TCP, play=True):
        """SETUP (and PLAY) of target on sock; the session id."""
        status, hdrs, reply = self.request(sock, "SETUP", target or url(rig) + "/track0", cseq, transport)
        self.assertEqual(status, "RTSP/1.0 200 OK", reply)
        session = hdrs["session"].split(";")[0]
        if play:
            status, _, reply = self.request(sock, "PLAY", target or url(rig) + "/", cseq + 1,
                                            "Session: %s\r\n" % session)
            self.assertEqual(status, "RTSP/1.0 200 OK", reply)
        return session, hdrs

    def assert_plays(self, rig, sock):
        """sock, playing over TCP, gets the PAT burst and the next block in two RTP frames."""
        Feeder(rig.writer(0), PID, SID, PMT).block(7)
        _, frames, _ = tcp_items(recv_exactly(sock, 2 * (16 + 7 * 188)))
        self.assertEqual([rtp_parts(f)[3] for _, f in frames], [pat_burst(1, SID, PMT), ts_block(PID, 7, 0)])

    def test_interleaved_session(self):
        rig = Rig(self, table_line(REF, LINE))
        s = rig.connect()
        status, hdrs, _ = self.request(s, "OPTIONS", url(rig), 1)
        self.assertEqual(status, "RTSP/1.0 200 OK")
        self.assertEqual(hdrs["public"],
                         "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER")

        hdrs, body = self.describe(rig, s)
        self.assertEqual(hdrs["content-type"], "application/sdp")
        self.assertEqual(hdrs["content-base"], base_of(rig))
        self.assertEqual(int(hdrs["content-length"]), len(body))
        sdp = body.decode().split("\r\n")
        self.assertEqual(sdp[0], "v=0")
        self.assertEqual(sdp[-1], "")
        media = sdp.index("m=video 0 RTP/AVP 33")
        self.assertIn("a=control:*", sdp[:media], "session control")
        self.assertEqual(sdp[media + 1:-1], ["a=rtpmap:33 MP2T/90000", "a=control:track0"])
        self.assertEqual(rig.recv.requests(), ["stream " + REF])

        status, hdrs, reply = self.request(s, "SETUP", url(rig) + "/track0", 3,
                                           "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
        self.assertEqual(status, "RTSP/1.0 200 OK", reply)
        self.assertRegex(hdrs["date"], DATE)
        m = re.fullmatch(r"RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=([0-9A-F]{8})", hdrs["transport"])
        self.assertIsNotNone(m, hdrs["transport"])
        ssrc = int(m.group(1), 16)
        session, _, timeout = hdrs["session"].partition(";")
        self.assertEqual(timeout, "timeout=60")

        status, hdrs, reply = self.request(s, "PLAY", url(rig) + "/", 4, "Session: %s\r\n" % session)
        self.assertEqual(status, "RTSP/1.0 200 OK", reply)
        self.assertEqual(hdrs["session"].split(";")[0], session)
        self.assertEqual(hdrs["range"], "npt=0.000-")
        m = re.fullmatch(r"url=(\S+);seq=(\d+);rtptime=(\d+)", hdrs["rtp-info"])
        self.assertIsNotNone(m, hdrs["rtp-info"])
        self.assertEqual(m.group(1), url(rig) + "/")
        seq = int(m.group(2))

        # Blocks of 20, 3 and 14 packets: seven to an RTP packet, a block's last one
        # shorter; the first blocks each behind a burst of seven PATs in one packet.
        feed = Feeder(rig.writer(0), PID, SID, PMT)
        parts = []
        for n, count in enumerate((20, 3, 14)):
            block = ts_block(PID, count, feed.seq)
            feed.block(count)
            wants = [pat_burst(1 + 7 * n, SID, PMT)] + [block[i:i + 7 * 188]
                                                        for i in range(0, len(block), 7 * 188)]
            data = recv_exactly(s, sum(4 + 12 + len(p) for p in wants))
            replies, frames, rest = tcp_items(data)
            self.assertEqual((replies, rest), ([], b""))
            self.assertEqual([ch for ch, _ in frames], [2] * len(wants))
            got = [rtp_parts(f) for _, f in frames]
            self.assertEqual([p[3] for p in got], wants, "block %d" % n)
            parts += got
        self.assertEqual([p[0] for p in parts], [(seq + k) & 0xFFFF for k in range(len(parts))])
        self.assertEqual({p[2] for p in parts}, {ssrc})

        status, hdrs, _ = self.request(s, "GET_PARAMETER", url(rig) + "/", 5, "Session: %s\r\n" % session)
        self.assertEqual((status, hdrs["session"].split(";")[0]), ("RTSP/1.0 200 OK", session))
        status, _, _ = self.request(s, "TEARDOWN", url(rig) + "/", 6, "Session: %s\r\n" % session)
        self.assertEqual(status, "RTSP/1.0 200 OK")
        self.assertEqual(s.recv(65536), b"", "closed after the TEARDOWN reply")
        wait_until(lambda: "closed " + REF in rig.recv.out(), what="the stream given back")

    def test_udp_after_setup_without_describe_in_lower_case(self):
        rig = Rig(self, table_line(REF, LINE))
        s = rig.connect()
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rtp.close)
        rtp.bind((s.getsockname()[0], 0))  # RTP goes to the RTSP connection's address
        rtp.settimeout(TIMEOUT)
        port = rtp.getsockname()[1]
        status, hdrs, reply = self.request(s, "SETUP", url(rig, REF.lower()), 1,
                                           "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (port, port + 1))
        self.assertEqual(status, "RTSP/1.0 200 OK", reply)
        self.assertEqual(rig.recv.requests(), ["stream " + REF], "tuned, hex digits in upper case")
        m = re.fullmatch(r"RTP/AVP;unicast;client_port=%d-%d;server_port=(\d+)-(\d+);ssrc=([0-9A-F]{8})"
                         % (port, port + 1), hdrs["transport"])
        self.assertIsNotNone(m, hdrs["transport"])
        server_port = int(m.group(1))
        self.assertEqual(int(m.group(2)), server_port + 1)
        session = hdrs["session"].split(";")[0]
        status, _, _ = self.request(s, "PLAY", "rtsp://127.0.0.1/stream=0", 2, "Session: %s\r\n" % session)
        self.assertEqual(status, "RTSP/1.0 200 OK")
        feed = Feeder(rig.writer(0), PID, SID, PMT)
        block = ts_block(PID, 9, 0)
        feed.block(9)
        wants = [pat_burst(1, SID, PMT), block[:7 * 188], block[7 * 188:]]
        got = []
        for _ in wants:
            data, source = rtp.recvfrom(65536)
            self.assertEqual(source, ("127.0.0.1", server_port))
            got.append(rtp_parts(data))
        self.assertEqual([g[3] for g in got], wants)
        self.assertEqual([g[0] for g in got], [(got[0][0] + k) & 0xFFFF for k in range(3)])
        self.assertEqual(len({g[2] for g in got}), 1)
        # The RTSP connection carries only the replies.
        status, _, _ = self.request(s, "OPTIONS", "rtsp://127.0.0.1/stream=0", 3)
        self.assertEqual(status, "RTSP/1.0 200 OK")

    def test_refusals(self):
        gone = "1:0:1:6D6B:0:0:0:0:0:0:"
        rig = Rig(self, table_line(REF, LINE) + table_line(REF2, LINE2) + table_line(gone, mode="error"))
        ours, other = "Session: {s}\r\n", "Session: 0123456789ABCDEF\r\n"
        setup = ("SETUP", url(rig), TCP)
        cases = [
            # requests on one connection ({s}: the session SETUP gave), the status of the last one
            ("unknown service", [("DESCRIBE", url(rig, gone), "")], 404),
            ("no reference", [("DESCRIBE", "rtsp://127.0.0.1/rtp/", "")], 404),
            ("PLAY before SETUP", [("DESCRIBE", url(rig), ""), ("PLAY", url(rig), "")], 455),
            ("PLAY without the session", [setup, ("PLAY", url(rig), "")], 454),
            ("PLAY of another session", [setup, ("PLAY", url(rig), other)], 454),
            ("PLAY of a session before SETUP", [("DESCRIBE", url(rig), ""), ("PLAY", url(rig), other)], 454),
            ("PAUSE of another session", [setup, ("PAUSE", url(rig), other)], 454),
            ("TEARDOWN of another session", [setup, ("TEARDOWN", url(rig), other)], 454),
            ("GET_PARAMETER of another session", [setup, ("GET_PARAMETER", url(rig), other)], 454),
            ("GET_PARAMETER without one: a ping", [setup, ("GET_PARAMETER", url(rig), "")], 200),
            ("a second SETUP of another session", [setup, ("SETUP", url(rig), TCP + other)], 454),
            ("SETUP of a session on a fresh connection", [("SETUP", url(rig), TCP + other)], 454),
            ("a second SETUP of the same session", [setup, ("SETUP", url(rig), TCP + ours)], 200),
            ("the session's SETUP of another service", [setup, ("SETUP", url(rig, REF2), TCP + ours)], 459),
            ("an option we do not know", [("OPTIONS", url(rig), "Require: play.basic, x-y\r\n")], 551),
            ("an option of control bytes alone", [("OPTIONS", url(rig), "Require: \x18\x18\r\n")], 551),
            ("the dialect's transport", [("SETUP", url(rig), "Transport: MP2T/TCP;interleaved=0-1\r\n")], 461),
            ("multicast", [("SETUP", url(rig), "Transport: RTP/AVP;multicast;client_port=5000-5001\r\n")], 461),
            ("client port past 2^64", [("SETUP", url(rig),
                                        "Transport: RTP/AVP;unicast;client_port=99999999999999999999-5001\r\n")], 461),
            ("client port 0", [("SETUP", url(rig), "Transport: RTP/AVP;unicast;client_port=0-1\r\n")], 461),
            ("channel 255 without a pair", [("SETUP", url(rig), "Transport: RTP/AVP/TCP;interleaved=255\r\n")], 461),
            ("no transport", [("SETUP", url(rig), "")], 461),
            ("unknown method", [setup, ("RECORD", url(rig), "")], 501),
            ("control bytes in the URL", [("OPTIONS", url(rig) + "\x7f", "")], 400),
        ]
        for name, requests, want in cases:
            with self.subTest(name):
                s = rig.connect()
                session = None
                for cseq, (method, target, extra) in enumerate(requests, 1):
                    status, hdrs, reply = self.request(s, method, target, cseq, extra.replace("{s}", session or ""))
                    self.assertRegex(hdrs.get("date", ""), DATE, reply)
                    if method == "SETUP" and status.endswith(" 200 OK"):
                        session = hdrs["session"].split(";")[0]
                self.assertEqual(status.split(" ")[1], str(want), reply)
                if want == 551:  # the tags asked for, and no Unsupported line without one
                    tags = "play.basic, x-y" if "play.basic" in extra else None
                    self.assertEqual(hdrs.get("unsupported"), tags, reply)
                if want == 459:
                    self.assertEqual(rig.recv.requests().count("stream " + REF2), 0, "nothing tuned for it")
                # a refusal leaves the connection as it was
                status, _, reply = self.request(s, "OPTIONS", url(rig), 99)
                self.assertEqual(status, "RTSP/1.0 200 OK", reply)
                s.close()
        # Requests no version-1.0 server can read: another version (answered, the
        # connection stays), no CSeq (answered without one, closed).
        s = rig.connect()
        s.sendall(("OPTIONS %s RTSP/2.0\r\nCSeq: 7\r\n\r\n" % url(rig)).encode())
        status, hdrs = headers(read_rtsp_reply(s))
        self.assertEqual((status, hdrs.get("cseq")), ("RTSP/1.0 505 RTSP Version Not Supported", "7"))
        self.assertRegex(hdrs["date"], DATE)
        self.assertEqual(self.request(s, "OPTIONS", url(rig), 8)[0], "RTSP/1.0 200 OK")
        # So on a URL of the receivers' own RTSP; the connection stays with it.
        d = rig.connect()
        d.sendall(("OPTIONS %s RTSP/2.0\r\nCSeq: 3\r\n\r\n" % url(rig, path="/")).encode())
        status, hdrs = headers(read_rtsp_reply(d))
        self.assertEqual((status, hdrs.get("cseq")), ("RTSP/1.0 505 RTSP Version Not Supported", "3"))
        d.sendall(rtsp_request("DESCRIBE", url(rig, path="/"), 4))
        reply = read_rtsp_reply(d)
        self.assertTrue(reply.endswith(b"\r\n" + SDP), reply)
        self.assertIn(b"\r\nServer: RUX_K7Q4\r\n", reply)
        for name, bad in (("no CSeq", "OPTIONS %s RTSP/1.0\r\n\r\n"),
                          ("a NUL in the head", "OPTIONS %s\0 RTSP/1.0\r\nCSeq: 9\r\n\r\n")):
            with self.subTest(name):
                if s is None:
                    s = rig.connect()
                    self.assertEqual(self.request(s, "OPTIONS", url(rig), 8)[0], "RTSP/1.0 200 OK")
                s.sendall((bad % url(rig)).encode())
                status, hdrs = headers(recv_until_closed(s))
                self.assertEqual(status, "RTSP/1.0 400 Bad Request")
                self.assertNotIn("cseq", hdrs)
                self.assertRegex(hdrs["date"], DATE)
                s = None

    def test_setup_by_the_url_the_sdp_resolves_to_on_a_fresh_connection(self):
        rig = Rig(self, table_line(REF, LINE))
        first = rig.connect()
        hdrs, body = self.describe(rig, first)
        base = hdrs["content-base"]
        self.assertEqual(base, base_of(rig))
        controls = re.findall(r"^a=control:(\S+)\r$", body.decode(), re.M)
        self.assertEqual(controls, ["*", "track0"])
        # RFC 3986's rules, as players apply them; the query form's base lost the service.
        track = urllib.parse.urljoin(base, controls[1])
        self.assertEqual(track, base + "track0")
        self.assertEqual(urllib.parse.urljoin(url(rig) + "/", "track0"),
                         "rtsp://127.0.0.1:%d/rtp/track0" % rig.srv.control_port)
        # The path form is a URL of its own: DESCRIBE on another connection, in lower case too.
        other = rig.connect()
        status, hdrs, reply = self.request(other, "DESCRIBE", base_of(rig, REF.lower()), 2)
        self.assertEqual((status, hdrs.get("content-base")), ("RTSP/1.0 200 OK", base), reply)
        fresh = rig.connect()
        session, _ = self.setup(rig, fresh, 1, target=track, play=False)
        status, _, reply = self.request(fresh, "PLAY", base, 2, "Session: %s\r\n" % session)
        self.assertEqual(status, "RTSP/1.0 200 OK", reply)
        self.assertEqual(rig.recv.requests(), ["stream " + REF], "one tune, shared")
        self.assert_plays(rig, fresh)

    def test_sessions_and_ssrcs_are_random(self):
        rig = Rig(self, table_line(REF, LINE))
        got = []
        for n in range(3):
            s = rig.connect()
            session, hdrs = self.setup(rig, s, 1, play=False)
            ssrc = int(re.search(r"ssrc=([0-9A-F]{8})", hdrs["transport"]).group(1), 16)
            port = s.getsockname()[1]
            from_addr = (0x0100007F + ((port >> 8) | (port & 0xFF) << 8)) & 0xFFFFFFFF
            self.assertRegex(session, r"\A[0-9A-F]{16}\Z")
            self.assertNotIn("%08X" % from_addr, session, "not the peer's address and port")
            self.assertNotIn(ssrc, (from_addr, from_addr ^ 0x44565355))
            got.append((session, ssrc))
        self.assertEqual(len({g[0] for g in got}), 3, got)
        self.assertEqual(len({g[1] for g in got}), 3, got)

    def test_rtcp_receiver_reports_read_and_sender_reports_sent(self):
        rig = Rig(self, table_line(REF, LINE))
        rtp, rtcp = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        for u in (rtp, rtcp):
            self.addCleanup(u.close)
            u.bind(("127.0.0.1", 0))
            u.settimeout(TIMEOUT)
        s = rig.connect()
        ports = (rtp.getsockname()[1], rtcp.getsockname()[1])
        session, hdrs = self.setup(rig, s, 1, transport="Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % ports)
        m = re.search(r"server_port=(\d+)-(\d+);ssrc=([0-9A-F]{8})", hdrs["transport"])
        server_rtp, server_rtcp, ssrc = int(m.group(1)), int(m.group(2)), int(m.group(3), 16)
        feed = Feeder(rig.writer(0), PID, SID, PMT)
        feed.block(9)
        packets = [rtp.recvfrom(65536)[0] for _ in range(3)]  # the PAT burst and 7 + 2 packets
        octets = sum(len(p) - 12 for p in packets)
        # A receiver report with a block about our stream: 25 % lost, jitter 900 (10 ms).
        block = struct.pack("!IB3sIIII", ssrc, 64, (5).to_bytes(3, "big"), 1000, 900, 0, 0)
        rr = struct.pack("!BBHI", 0x81, 201, 7, 0x12345678) + block
        rtcp.sendto(rr, ("127.0.0.1", server_rtcp))

        def viewer():
            doc = json.loads(status_body(rig))
            return next(v for v in doc["viewers"] if v["kind"] == "RTSP UDP")
        v = wait_until(lambda: viewer()["rtcp"] and viewer(), what="the report on the status page")
        self.assertEqual(v["rtcp"], {"reports": 1, "loss_percent": 25.0, "lost": 5, "jitter_ms": 10})
        # A sender report from the RTCP port, within its period, counting what was sent.
        sr, source = rtcp.recvfrom(2048)
        self.assertEqual(source, ("127.0.0.1", server_rtcp))
        self.assertEqual((sr[0], sr[1]), (0x80, 200), sr.hex())
        fields = struct.unpack("!IIIIII", sr[4:28])  # SSRC, NTP time, RTP time, packets, octets
        self.assertEqual(fields[0], ssrc)
        self.assertLess(abs(fields[1] - 2208988800 - time.time()), 120, "NTP seconds of the wall clock")
        self.assertEqual(fields[4:], (3, octets))
        self.assertEqual(sr[29], 202, "an SDES behind it")
        # What comes to the RTP port is read and dropped.
        for _ in range(50):
            rtp.sendto(b"\x80\x21" + bytes(10), ("127.0.0.1", server_rtp))
        wait_until(lambda: udp_queue(server_rtp) == 0, what="the RTP socket emptied")
        status, _, _ = self.request(s, "OPTIONS", url(rig), 9)
        self.assertEqual(status, "RTSP/1.0 200 OK")

    def test_rtcp_in_interleaved_frames_is_read_as_a_receiver_report(self):
        rig = Rig(self, table_line(REF, LINE))
        s = rig.connect()
        session, hdrs = self.setup(rig, s, 1, transport="Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n")
        ssrc = int(re.search(r"ssrc=([0-9A-F]{8})", hdrs["transport"]).group(1), 16)
        self.assert_plays(rig, s)
        # A receiver report on channel 3, split over two sends, then one on the
        # RTP channel itself, which is no report; the next request is answered.
        block = struct.pack("!IB3sIIII", ssrc, 64, (5).to_bytes(3, "big"), 1000, 900, 0, 0)
        rr = struct.pack("!BBHI", 0x81, 201, 7, 0x12345678) + block
        frame = b"$\x03" + len(rr).to_bytes(2, "big") + rr
        s.sendall(frame[:6])
        s.sendall(frame[6:] + b"$\x02" + len(rr).to_bytes(2, "big") + rr)

        def viewer():
            doc = json.loads(status_body(rig))
            return next(v for v in doc["viewers"] if v["kind"] == "RTSP TCP")
        v = wait_until(lambda: viewer()["rtcp"] and viewer(), what="the report on the status page")
        self.assertEqual(v["rtcp"], {"reports": 1, "loss_percent": 25.0, "lost": 5, "jitter_ms": 10})
        s.sendall(rtsp_request("GET_PARAMETER", url(rig) + "/", 9, "Session: %s\r\n" % session))
        data, replies = b"", []
        while not replies:
            chunk = s.recv(65536)  # bounded: the socket's time limit
            self.assertTrue(chunk, "closed before the reply")
            data += chunk
            replies, _, _ = tcp_items(data)
        self.assertTrue(replies[0].startswith(b"RTSP/1.0 200 OK\r\nCSeq: 9\r\n"), replies[0])
        self.assertEqual(viewer()["rtcp"]["reports"], 1, "the frame on the RTP channel was no report")

    def test_a_client_that_never_sets_up_keeps_its_slot_only_for_the_idle_limit(self):
        # the player's DESCRIBE tunes for longer than -i: the limit starts at its reply
        rig = Rig(self, table_line(REF, LINE), args=["-i", "0.5"])
        player = rig.connect()
        self.describe(rig, player)
        self.setup(rig, player, 3)
        idle = rig.connect()
        self.describe(rig, idle)
        self.assertTrue(is_closed(idle), "closed without SETUP")
        rig.srv.wait_out(r"client %d held nothing for 500 ms, closed\n" % rig.fd_of[idle])
        # The one that plays stays, past the limit.
        self.assert_plays(rig, player)

    def test_the_dialect_stays_beside_it(self):
        rig = Rig(self, table_line(REF, LINE))
        s = rig.connect()
        s.sendall(rtsp_request("DESCRIBE", url(rig, path="/"), 1))
        reply = read_rtsp_reply(s)
        self.assertTrue(reply.endswith(b"\r\n" + SDP), reply)
        self.assertIn(b"\r\nServer: RUX_K7Q4\r\n", reply)
        # An HTTP request on the same path is no RTSP at all.
        h = rig.connect()
        h.sendall(b"GET /rtp/?ref= HTTP/1.0\r\n\r\n")
        self.assertEqual(recv_exactly(h, len(NOT_FOUND)), NOT_FOUND)


if __name__ == "__main__":
    unittest.main()
