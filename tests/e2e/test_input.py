"""End to end: how the server assembles what clients send and whom it admits.
Requests and lines split over many writes (each piece read by the server on its
own), over-long messages, silent connections that would lock others out, the
idle limit, the cap per peer address, peers that vanish without a word (seen by
TCP keepalive, in network namespaces of the test's own), client text in the
log, signals while waiting, the ports that discovery names, and what file
requests may open."""
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import time
import unittest

import harness
from harness import (accept_from, accepted, FAILED, LINE_A, NOT_FOUND, OK, REF_A, SETTUNER_A, STREAM_HEADER,
                     TIMEOUT, PortArg, Rig, Server, TempDir, control_line, is_closed, log_escape,
                     describe_reply, options_reply, pat_burst, read_rtsp_reply, recv_exactly,
                     rtsp_frame, rtsp_head, rtsp_request, rtsp_session, table_line, wait_until)

REF = "1:0:1:1:7:1:C00000:0:0:0:"      # service id 1
LINE = "+0:100:pmt,101:v\n"             # PMT 0x100, data 0x101 on demux0
BURST = pat_burst(1, 1, 0x100)          # what a new viewer of REF gets first
INPUT_MAX = 2047                        # the longest message a connection may send
TOO_LONG_RTSP = b"RTSP/1.0 413 Request Entity Too Large\r\n\r\n"
TOO_LONG_HTTP = b"HTTP/1.0 413 Request Entity Too Large\r\n\r\n"


# ---------------------------------------------------------------------------
# Pieces that the server reads one by one.

def _server_side_rx_queue(sock):
    """Bytes waiting in the server's socket of the connection sock (not read by the
    server yet), from /proc/net/tcp and tcp6; 0 when the connection is not listed."""
    local, peer = sock.getsockname()[1], sock.getpeername()[1]
    want_local, want_peer = ":%04X" % peer, ":%04X" % local
    for line in harness.proc_net_lines("tcp"):
        fields = line.split()
        if fields[1].endswith(want_local) and fields[2].endswith(want_peer):
            return int(fields[4].split(":")[1], 16)
    return 0


def _unsent(sock):
    """Bytes that sock sent and its peer's kernel has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0" * 4))[0]


def wait_read(sock, what="the server to read what was sent"):
    """Waits until the server has read everything sent on sock so far."""
    wait_until(lambda: _unsent(sock) == 0 and _server_side_rx_queue(sock) == 0, what=what)


def send_pieces(sock, pieces):
    """Sends each piece in a write of its own and waits until the server has read it
    before the next, so that every piece reaches the server as a read of its own."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for n, piece in enumerate(pieces):
        sock.sendall(piece)
        wait_read(sock, "the server to read piece %d %r" % (n, piece[:40]))


def byte_pieces(data):
    return [data[i:i + 1] for i in range(len(data))]


def line_pieces(data):
    """data cut behind every line feed (a lone CR ends a piece too)."""
    return [p for p in re.split(rb"(?<=\n)|(?<=\r)(?!\n)", data) if p]


def split_end(data):
    """data (ending in CR LF CR LF) cut inside its empty line: ...CR | LF CR | LF."""
    return [data[:-3], data[-3:-1], data[-1:]]


def split_at(data, *marks):
    """data cut before the first occurrence of each mark (in order)."""
    out, at = [], 0
    for m in marks:
        cut = data.index(m, at)
        out.append(data[at:cut])
        at = cut
    out.append(data[at:])
    return [p for p in out if p]


# ---------------------------------------------------------------------------
# Connections and what the log says about them.

def read_to_close(sock, limit=1 << 20):
    """Reads until the peer closes (an orderly close or a reset: a server that closes
    with input unread resets the connection); what arrived before. Stops after limit
    bytes, so that an endless answer ends the read too."""
    buf = bytearray()
    while len(buf) <= limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        buf += chunk
    return bytes(buf)


def read_lines(sock, count):
    """Reads until count replies (lines ending in CR LF) arrived; all bytes read."""
    buf = b""
    while buf.count(b"\r\n") < count:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("closed after %r" % buf)
        buf += chunk
    return buf


def http_viewer_check(test, sock, what):
    """sock, which sent an HTTP stream request for REF, gets the stream header and
    then the stream, which opens with its first PAT burst."""
    test.assertEqual(recv_exactly(sock, len(STREAM_HEADER)), STREAM_HEADER, what)
    test.assertEqual(recv_exactly(sock, len(BURST)), BURST, what)


def own_ports():
    """Port options for a server started with ports=False: the harness's own add
    "-n 0" (no cap per address), which these take away."""
    return ["-p", PortArg("control"), "-s", PortArg("stream"), "-d", PortArg("discovery")]


def log_lines(srv):
    return srv.out().split("\n")


class ServerCase(unittest.TestCase):
    """A folder per test; servers started through server() are killed at its end."""

    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.close)

    def server(self, args=(), **kw):
        srv = Server(self.tmp, list(args), **kw)
        self.addCleanup(srv.kill)
        return srv


# ---------------------------------------------------------------------------
# Messages in pieces

class SplitHttp(unittest.TestCase):

    def test_stream_request_in_pieces(self):
        rig = Rig(self, table_line(REF, LINE, "gen@2000"), args=["-i", "0"])
        request = ("GET /?ref=%s HTTP/1.0\r\nUser-Agent: split\r\n\r\n" % REF).encode()
        lf = request.replace(b"\r\n", b"\n")
        cases = [
            ("one write", request, [request]),
            ("one byte per write", request, byte_pieces(request)),
            ("one line per write", request, line_pieces(request)),
            ("inside the ref", request, split_at(request, b"7:1:C0")),
            ("inside the empty line", request, split_end(request)),
            ("LF line ends, one line per write", lf, line_pieces(lf)),
            ("LF line ends, one byte per write", lf, byte_pieces(lf)),
            # what a player sends behind its stream request is no request: the
            # stream is what the connection gets
            ("a second stream request behind it", request * 2, [request * 2]),
            ("a page request behind it", request + b"GET /status HTTP/1.0\r\n\r\n",
             [request + b"GET /status HTTP/1.0\r\n\r\n"]),
        ]
        for name, data, pieces in cases:
            with self.subTest(name):
                self.assertEqual(b"".join(pieces), data)
                s = rig.connect()
                send_pieces(s, pieces)
                http_viewer_check(self, s, name)
                s.close()
        self.assertEqual(rig.count(r"^http req '/\?ref=%s'$" % re.escape(REF)), len(cases))


class SplitRtsp(unittest.TestCase):

    def setUp(self):
        self.rig = Rig(self, table_line(REF, LINE), args=["-i", "0"])
        self.base = "rtsp://127.0.0.1:%d/" % self.rig.srv.control_port

    def test_options_and_describe_in_pieces(self):
        options = rtsp_request("OPTIONS", self.base, 12)
        url = self.base + "?ref=" + REF
        describe = rtsp_request("DESCRIBE", url, 3, "User-Agent: split\r\n")
        describe_lf = describe.replace(b"\r\n", b"\n")
        cases = [
            # name, request, pieces, CSeq
            ("OPTIONS, one byte per write", options, byte_pieces(options), 12),
            ("OPTIONS, split inside the CSeq", options, split_at(options, b"2\r\n"), 12),
            ("OPTIONS, one line per write", options, line_pieces(options), 12),
            ("DESCRIBE, one line per write", describe, line_pieces(describe), 3),
            ("DESCRIBE, inside the ref", describe, split_at(describe, b"1:C00000"), 3),
            ("DESCRIBE, inside the empty line", describe, split_end(describe), 3),
            ("DESCRIBE, LF line ends, one byte per write", describe_lf, byte_pieces(describe_lf), 3),
        ]
        for name, request, pieces, cseq in cases:
            with self.subTest(name):
                self.assertEqual(b"".join(pieces), request)
                s = self.rig.connect()   # kept open: later DESCRIBEs share the first one's tune
                send_pieces(s, pieces)
                reply = read_rtsp_reply(s)
                if request.startswith(b"OPTIONS"):
                    self.assertEqual(reply, options_reply(s, cseq))
                else:
                    self.assertEqual(reply, describe_reply(cseq, rtsp_session(s), url))
        self.assertEqual(self.rig.recv.requests(), ["stream " + REF])

    def test_bodies_and_interleaved_frames_are_not_requests(self):
        # A Content-Length body and a '$' frame from the client are skipped whole,
        # even when they look like a request or come in pieces.
        base = self.base
        fake = b"OPTIONS %s RTSP/1.0\r\nCSeq: 99\r\n\r\n" % base.encode()
        body = b"CSeq: 77\r\n"
        with_body = (b"SET_PARAMETER %s RTSP/1.0\r\nCSeq: 4\r\nContent-Length: %d\r\n\r\n"
                     % (base.encode(), len(body)) + body)
        cases = [
            # name, pieces, replies: (CSeq, OPTIONS?) in order
            ("body, then a request in the same write",
             [with_body + rtsp_request("OPTIONS", base, 5)], [(4, False), (5, True)]),
            ("body in pieces",
             split_at(with_body, body, body[4:]) + [rtsp_request("OPTIONS", base, 6)],
             [(4, False), (6, True)]),
            ("frame holding a request, then a request",
             [rtsp_frame(fake, 1) + rtsp_request("OPTIONS", base, 7)], [(7, True)]),
            ("frame in pieces",
             [rtsp_frame(fake, 1)[:2], rtsp_frame(fake, 1)[2:14], rtsp_frame(fake, 1)[14:],
              rtsp_request("OPTIONS", base, 8)], [(8, True)]),
            ("request, frame and request in one write",
             [rtsp_request("OPTIONS", base, 9) + rtsp_frame(fake, 1) + rtsp_request("OPTIONS", base, 10)],
             [(9, True), (10, True)]),
        ]
        for name, pieces, want in cases:
            with self.subTest(name):
                s = self.rig.connect()
                s.sendall(rtsp_request("OPTIONS", base, 1))
                self.assertEqual(read_rtsp_reply(s), options_reply(s, 1))
                send_pieces(s, pieces)
                for cseq, is_options in want:
                    reply = read_rtsp_reply(s)
                    if is_options:
                        self.assertEqual(reply, options_reply(s, cseq))
                    else:
                        self.assertEqual(reply, rtsp_head(200, cseq, rtsp_session(s)) + b"\r\n")
                # nothing else was answered: the next reply is that of the next request
                s.sendall(rtsp_request("OPTIONS", base, 50))
                self.assertEqual(read_rtsp_reply(s), options_reply(s, 50))
                s.close()


class SplitControl(unittest.TestCase):

    def test_lines_in_pieces_each_get_their_reply(self):
        rig = Rig(self, "", args=["-i", "0"])
        # replies: O for OK., F for FAILED., T for the GETTIME reply "<seconds> OK."
        forms = {"O": re.escape(OK), "F": re.escape(FAILED), "T": rb"\d+ OK\.\r\n"}
        cases = [
            # name, id, pieces, replies
            ("SETID split in the word", "abc", [b"SET", b"ID ab", b"c\r\n"], "O"),
            ("one byte per write", "b1", byte_pieces(b"SETID b1\r\nHELLO x\r\n"), "OO"),
            ("GETTIME, then more lines in the same write", "g1",
             [b"SETID g1\r\nGETTIME 0\r\nHELLO x\r\nGETTIME 0\r\nADDPID 5\r\n"], "OTOTF"),
            ("CR, LF and CR LF line ends", "m1", [b"SETID m1\rHELLO a\nHELLO b\r\nHELLO c\r"], "OOOO"),
            ("a CR LF split over two writes", "c1", [b"SETID c1\r", b"\nHELLO a\r", b"\n", b"HELLO b\n"],
             "OOO"),
            ("a line completed by the next write", "t1", [b"SETID t1\r\nHEL", b"LO b\r\n"], "OO"),
        ]
        for name, id_, pieces, replies in cases:
            with self.subTest(name):
                c = rig.connect()
                fd = rig.fd_of[c]
                send_pieces(c, pieces)
                got = read_lines(c, len(replies))
                self.assertRegex(got, b"^" + b"".join(forms[k] for k in replies) + b"$")
                # Nothing more is due: the next reply is that of the next line.
                self.assertEqual(control_line(c, "HELLO end"), OK)
                # The id was read whole: a stream connection with it pairs.
                base = len(rig.srv.out())
                rig.stream_channel(id_)
                rig.srv.wait_out(r"connect to ctl %d 0x0\n" % fd, start=base)

    def test_settuner_numbers_split_from_the_word(self):
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-i", "0"])
        line = (SETTUNER_A + "\r\n").encode()
        cases = [
            ("word, then the numbers", split_at(line, b" 1 1258")),
            ("inside a number", split_at(line, b"2912")),
            ("one byte per write", byte_pieces(line)),
            ("LF line end, numbers in two writes", split_at(line.replace(b"\r\n", b"\n"), b"0 0 0 1")),
        ]
        tuned = r"^OnSetTuner ref: %s sid: 1 freq: 0$" % re.escape(REF_A)
        for n, (name, pieces) in enumerate(cases):
            with self.subTest(name):
                c = rig.control("tuner%d" % n)
                send_pieces(c, pieces)
                self.assertEqual(recv_exactly(c, len(OK)), OK)
                rig.wait_count(tuned, n + 1)
                self.assertEqual(rig.count(r"^freq: c00000, type:1 symrate:10001 LFH: 1$"), n + 1)
                self.assertEqual(control_line(c, "HELLO end"), OK)
        self.assertEqual(rig.recv.requests(), ["stream " + REF_A])


class SplitStreamChannel(unittest.TestCase):

    def test_setid_in_pieces_gets_the_header_and_pairs(self):
        rig = Rig(self, "", args=["-i", "0"])
        cases = [
            # name, id, pieces, stream headers due
            ("split in the word", "s1", [b"SET", b"ID s1\r\n"], 1),
            ("one byte per write", "s2", byte_pieces(b"SETID s2\r\n"), 1),
            ("LF line end", "s3", [b"SETID ", b"s3\n"], 1),
            ("CR line end", "s4", [b"SETID s4\r"], 1),
            ("a CR LF split over two writes, then SETID again", "s5",
             [b"SETID s5\r", b"\n", b"SETID s5\r\n"], 2),
        ]
        for name, id_, pieces, headers in cases:
            with self.subTest(name):
                c = rig.control(id_)
                base = len(rig.srv.out())
                s = rig.connect(rig.srv.stream_port)
                send_pieces(s, pieces)
                self.assertEqual(recv_exactly(s, headers * len(STREAM_HEADER)), STREAM_HEADER * headers)
                rig.wait_count(r"^connect to ctl %d 0x0$" % rig.fd_of[c], headers)
                # still open and paired: SETID once more gets the header again
                s.sendall(b"SETID %s\r\n" % id_.encode())
                self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
                self.assertNotIn("client %d close\n" % rig.fd_of[s], rig.srv.out()[base:])
                s.close()
                c.close()


class TooLong(unittest.TestCase):

    def test_messages_longer_than_the_buffer_are_refused_and_closed(self):
        rig = Rig(self, "", args=["-i", "0"])
        pad = b"a" * 2100
        rtsp_start = rtsp_request("OPTIONS", "rtsp://x/", 2)[:-2]  # the head without its end
        cases = [
            # name, port, first message (answered), pieces of the long one, answer before the close
            ("control line, one write", "control", b"SETID long1\r\n", [b"HELLO " + pad], FAILED),
            ("control line in three writes", "control", b"SETID long2\r\n",
             [b"HELLO " + pad[:800], pad[800:1600], pad[1600:]], FAILED),
            ("control line with its end, one write", "control", b"SETID long3\r\n",
             [b"HELLO " + pad + b"\r\n"], FAILED),
            ("RTSP request", "control", rtsp_request("OPTIONS", "rtsp://x/", 1),
             [rtsp_start + b"X-Pad: " + pad], TOO_LONG_RTSP),
            ("RTSP request in pieces", "control", rtsp_request("OPTIONS", "rtsp://x/", 1),
             [rtsp_start, b"X-Pad: " + pad[:1000], pad[1000:]], TOO_LONG_RTSP),
            # a body length that is no decimal number alone: the request's end cannot be known
            ("Content-Length with a sign", "control", rtsp_request("OPTIONS", "rtsp://x/", 1),
             [rtsp_start + b"Content-Length: +5\r\n\r\n"], TOO_LONG_RTSP),
            ("Content-Length with text behind it", "control", rtsp_request("OPTIONS", "rtsp://x/", 1),
             [rtsp_start + b"Content-Length: 5x\r\n\r\nhello"], TOO_LONG_RTSP),
            ("HTTP request as first message", "control", None,
             [b"GET /x HTTP/1.0\r\nX-Pad: " + pad], TOO_LONG_HTTP),
            ("HTTP request on the stream port", "stream", None,
             [b"GET /x HTTP/1.0\r\n", b"X-Pad: " + pad], TOO_LONG_HTTP),
            ("stream channel line", "stream", b"SETID long4\r\n", [b"SETID " + pad], b""),
        ]
        for name, port, first, pieces, answer in cases:
            with self.subTest(name):
                s = rig.connect(rig.srv.stream_port if port == "stream" else None)
                fd = rig.fd_of[s]
                if first is not None:
                    s.sendall(first)
                    if first.startswith(b"OPTIONS"):
                        self.assertEqual(read_rtsp_reply(s), options_reply(s, 1))
                    elif port == "stream":
                        self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
                    else:
                        self.assertEqual(recv_exactly(s, len(OK)), OK)
                base = len(rig.srv.out())
                send_pieces(s, pieces[:-1])   # each read on its own: the length adds up
                s.sendall(pieces[-1])
                self.assertEqual(read_to_close(s), answer)
                rig.srv.wait_out(r"client %d: request longer than %d bytes, refused\n" % (fd, INPUT_MAX),
                                 start=base)
                s.close()

    def test_longest_rtsp_request_is_answered(self):
        rig = Rig(self, "", args=["-i", "0"])
        head = rtsp_request("OPTIONS", "rtsp://x/", 3)[:-2]
        for total, fits in ((INPUT_MAX, True), (INPUT_MAX + 1, False)):
            with self.subTest(length=total):
                pad = b"X-Pad: " + b"p" * (total - len(head) - len(b"X-Pad: \r\n\r\n")) + b"\r\n\r\n"
                request = head + pad
                self.assertEqual(len(request), total)
                s = rig.connect()
                s.sendall(request)
                if fits:
                    self.assertEqual(read_rtsp_reply(s), options_reply(s, 3))
                    s.sendall(rtsp_request("OPTIONS", "rtsp://x/", 4))
                    self.assertEqual(read_rtsp_reply(s), options_reply(s, 4))
                else:
                    self.assertEqual(read_to_close(s), TOO_LONG_RTSP)
                    rig.srv.wait_out(r"client %d: request longer than %d bytes, refused\n"
                                     % (rig.fd_of[s], INPUT_MAX))


# ---------------------------------------------------------------------------
# Admission

class LockOut(ServerCase):
    """Connections that never send a whole request cannot keep viewers out."""

    def viewer(self, rig, source):
        s, fd = accept_from(self, rig.srv, source)
        s.sendall(harness.http_stream_request(REF))
        http_viewer_check(self, s, "viewer from " + source)
        return fd

    def fill(self, rig, sent):
        """64 connections from 127.0.0.1 that sent `sent` (no whole request); their
        (socket, descriptor), oldest first."""
        conns = []
        for _ in range(64):
            s, fd = accept_from(self, rig.srv)
            if sent:
                s.sendall(sent)
                wait_read(s)
            conns.append((s, fd))
        return conns

    def test_full_table_of_silent_connections(self):
        for sent in (b"", b"G"):
            with self.subTest(sent=sent):
                rig = Rig(self, table_line(REF, LINE, "gen@1000"), args=["-i", "0"])
                conns = self.fill(rig, sent)
                self.assertEqual(rig.count(r"^no more info available$"), 0)
                # The table is full: each viewer takes the slot of the oldest silent one.
                for n, source in enumerate(("127.0.0.2", "127.0.0.1")):
                    self.viewer(rig, source)
                    old, old_fd = conns[n]
                    self.assertTrue(is_closed(old), "the oldest silent connection is closed")
                    rig.srv.wait_out(r"client %d gives its slot to a new connection\n" % old_fd)
                self.assertEqual(rig.count(r"^client \d+ gives its slot to a new connection$"), 2)
                self.assertEqual(rig.count(r"^no more info available$"), 0)
                rig.srv.kill()
                rig.recv.kill()

    def test_silent_connections_from_one_address_keep_to_their_cap(self):
        # With a cap of 8 connections per address, from the 9th on the oldest
        # silent one of 127.0.0.1 gives its slot, so others find the table open.
        rig = Rig(self, table_line(REF, LINE, "gen@1000"), args=["-n", "8", "-i", "0"])
        conns = self.fill(rig, b"")
        gives = r"^client \d+ gives its slot to a new connection$"
        rig.wait_count(gives, 56)
        self.viewer(rig, "127.0.0.2")
        self.viewer(rig, "127.0.0.1")
        rig.wait_count(gives, 57)
        self.assertEqual(rig.count(gives), 57)
        # Each time the oldest silent connection of 127.0.0.1 gave its slot (also
        # when connections came within the same millisecond).
        gave = [int(v) for v in re.findall(r"^client (\d+) gives its slot", rig.srv.out(), re.M)]
        self.assertEqual(gave, [fd for _, fd in conns[:57]])
        for s, _ in conns[:57]:
            self.assertTrue(is_closed(s))
        # those left are open connections that may yet send a request
        s, _ = conns[63]
        s.sendall(rtsp_request("OPTIONS", "rtsp://x/", 1))
        self.assertEqual(read_rtsp_reply(s), options_reply(s, 1))

    def test_idle_limit_closes_connections_that_hold_nothing(self):
        rig = Rig(self, table_line(REF, LINE, "gen@1000"), args=["-i", "1"])
        srv = rig.srv
        # A viewer holds its stream: the limit spares it.
        viewer, viewer_fd = accept_from(self, srv)
        viewer.sendall(harness.http_stream_request(REF))
        http_viewer_check(self, viewer, "viewer")
        options = rtsp_request("OPTIONS", "rtsp://x/", 1)
        cases = [
            # (name, port, what it sends, its answer, the log line's words)
            ("nothing", "control", b"", b"", "sent no whole request in"),
            ("part of a request", "control", b"GET /x HTTP/1.0\r\n", b"", "sent no whole request in"),
            ("part of a control line", "control", b"SETID half", b"", "sent no whole request in"),
            ("a control SETID", "control", b"SETID x\r\n", OK, "held nothing for"),
            ("a stream SETID", "stream", b"SETID y\r\n", STREAM_HEADER, "held nothing for"),
            ("an RTSP OPTIONS", "control", options, None, "held nothing for"),
        ]
        for name, port, sent, answer, words in cases:
            with self.subTest(name):
                t0 = time.monotonic()
                s, fd = accept_from(self, srv, port=getattr(srv, port + "_port"))
                if sent:
                    s.sendall(sent)
                if answer is None:
                    self.assertEqual(read_rtsp_reply(s), options_reply(s, 1))
                elif answer:
                    self.assertEqual(recv_exactly(s, len(answer)), answer)
                self.assertTrue(is_closed(s, TIMEOUT))
                self.assertGreaterEqual(time.monotonic() - t0, 0.95, "closed before the limit")
                srv.wait_out(r"client %d %s 1000 ms, closed\n" % (fd, words))
        self.assertNotRegex(srv.out(), r"client %d (sent no|held nothing)" % viewer_fd)
        self.assertEqual(recv_exactly(viewer, 188)[0], 0x47, "the viewer still streams")
        self.assertEqual(len(re.findall(r"(sent no whole request|held nothing) ", srv.out())), len(cases))


class AddressCap(ServerCase):

    def open_as(self, srv, kind, n):
        """A connection from 127.0.0.1: a "viewer" of REF, one that "said" SETID, one
        that is "silent", or one that is silent now and says SETID "late" (once all
        are open); (socket, descriptor)."""
        s, fd = accept_from(self, srv)
        if kind == "viewer":
            s.sendall(harness.http_stream_request(REF))
            http_viewer_check(self, s, "viewer %d" % n)
        elif kind == "said":
            self.assertEqual(control_line(s, "SETID cap%d" % n), OK)
        return s, fd

    def refused(self, srv, source="127.0.0.1"):
        """A connection that the server must refuse for its address; it is closed."""
        before = srv.out().count("refused: ")
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.bind((source, 0))
        s.settimeout(TIMEOUT)
        s.connect(("127.0.0.1", srv.control_port))
        wait_until(lambda: srv.out().count("refused: ") > before, what="the refusal")
        self.assertTrue(is_closed(s))

    def test_cap_per_address(self):
        cases = [
            # the two connections 127.0.0.1 has, oldest first; which gives its slot
            # (None: refused): a viewer never, else the one silent longest
            (("viewer", "viewer"), None),
            (("viewer", "said"), 1),
            (("said", "viewer"), 0),
            (("said", "silent"), 0),
            (("silent", "said"), 0),
            (("silent", "silent"), 0),
            (("late", "silent"), 1),
        ]
        for kinds, gives in cases:
            with self.subTest(kinds=kinds):
                rig = Rig(self, table_line(REF, LINE, "gen@1000"), args=["-n", "2", "-i", "0"])
                srv = rig.srv
                held = [self.open_as(srv, k, n) for n, k in enumerate(kinds)]
                if "late" in kinds:
                    time.sleep(0.01)  # what it says comes a clock tick after the last accept
                for n, (s, _) in enumerate(held):
                    if kinds[n] == "late":
                        self.assertEqual(control_line(s, "SETID late%d" % n), OK)
                if gives is None:
                    self.refused(srv)
                    srv.wait_out(r"connection from 127\.0\.0\.1 refused: 2 connections from that address\n")
                    other, _ = accept_from(self, srv, "127.0.0.2")  # another address is let in
                    self.assertEqual(control_line(other, "SETID other"), OK)
                else:
                    s, _ = accept_from(self, srv)
                    self.assertEqual(control_line(s, "SETID new"), OK)
                    srv.wait_out(r"client %d gives its slot to a new connection\n" % held[gives][1])
                    self.assertTrue(is_closed(held[gives][0]))
                for n, (s, _) in enumerate(held):
                    if n == gives:
                        continue
                    if kinds[n] == "viewer":
                        self.assertEqual(recv_exactly(s, 188)[0], 0x47, "viewer %d kept" % n)
                    elif kinds[n] != "silent":
                        self.assertEqual(control_line(s, "HELLO x"), OK, "connection %d kept" % n)
                srv.kill()
                rig.recv.kill()


# ---------------------------------------------------------------------------
# Peers that vanish: a second network namespace joined to the server's by a veth
# pair; cutting the pair leaves the client's socket open but unreachable, so
# nothing (no FIN, no RST) ever tells the server.

SERVER_ADDR, CLIENT_ADDR = "192.0.2.1", "192.0.2.2"   # a documentation network, in our namespaces only

# Runs in the client's own namespace: brings its end of the veth pair up,
# connects, introduces itself as a control connection and then holds the
# socket until its standard input closes.
_CLIENT = r'''
import socket, subprocess, sys, time
port, timeout = int(sys.argv[1]), float(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", "%s/24", "dev", "vc1"],
            ["ip", "link", "set", "vc1", "up"]):
    subprocess.run(cmd, check=True)
deadline = time.monotonic() + timeout
while True:
    try:
        s = socket.create_connection(("%s", port), timeout)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.05)
s.settimeout(timeout)
s.sendall(b"SETID gone\r\n")
print("connected %%r" %% s.recv(16), flush=True)
sys.stdin.read()
''' % (CLIENT_ADDR, SERVER_ADDR)


def _readline(proc, timeout):
    """A line of proc's standard output within timeout, or '' at its end."""
    fd = proc.stdout.fileno()
    if not select.select([fd], [], [], timeout)[0]:
        raise AssertionError("no line from the client within %s s" % timeout)
    return proc.stdout.readline()


def vanished_peer_probe():
    """Runs inside a private network namespace: a server with keepalive after 1 s,
    a client in a namespace of its own that connects over a veth pair, then the pair
    is deleted. What happened, for the test to judge."""
    tmp = TempDir()
    seen = {}
    client = None
    srv = None
    try:
        srv = Server(tmp, ["-k", "1", "-i", "0"])
        client = subprocess.Popen(["unshare", "-n", sys.executable, "-c", _CLIENT,
                                   str(srv.control_port), str(TIMEOUT)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if _readline(client, TIMEOUT) != "ready\n":
            seen["unavailable"] = "a second network namespace cannot be made inside the first"
            return seen
        made = subprocess.run(["ip", "link", "add", "vc0", "type", "veth", "peer", "name", "vc1",
                               "netns", str(client.pid)], capture_output=True, text=True,
                              timeout=TIMEOUT)
        if made.returncode != 0:
            seen["unavailable"] = "no veth pair can be made here: " + made.stderr.strip()
            return seen
        for cmd in (["ip", "addr", "add", SERVER_ADDR + "/24", "dev", "vc0"],
                    ["ip", "link", "set", "vc0", "up"]):
            subprocess.run(cmd, check=True, capture_output=True, timeout=TIMEOUT)
        client.stdin.write("go\n")
        client.stdin.flush()
        seen["connected"] = _readline(client, TIMEOUT)
        m = srv.wait_out(r"New Control socket from %s on socket (\d+)==>" % re.escape(CLIENT_ADDR))
        fd = int(m.group(1))
        seen["fd"] = fd
        mark = len(srv.out())
        subprocess.run(["ip", "link", "del", "vc0"], check=True, capture_output=True, timeout=TIMEOUT)
        t0 = time.monotonic()
        try:
            srv.wait_out(r"client %d close\n" % fd, start=mark)
            seen["closed_after"] = time.monotonic() - t0
        except AssertionError:
            seen["closed_after"] = None
        seen["client_alive"] = client.poll() is None
        with socket.create_connection(("127.0.0.1", srv.control_port), TIMEOUT) as c:
            c.settimeout(TIMEOUT)
            c.sendall(rtsp_request("OPTIONS", "rtsp://x/", 1))
            seen["options_ok"] = read_rtsp_reply(c) == options_reply(c, 1)
        seen["rc"] = srv.stop()
        seen["tail"] = srv.out()[mark:]
    finally:
        if client is not None:
            client.kill()
            client.wait(TIMEOUT)
        if srv is not None:
            seen.setdefault("tail", srv.out()[-3000:])
            seen.setdefault("err", srv.err()[-2000:])
            srv.kill()
        tmp.close()
    return seen


class VanishedPeer(unittest.TestCase):

    def test_keepalive_frees_the_slot_of_a_peer_that_vanished(self):
        if not harness.namespaces_available():
            self.skipTest("private network namespaces (unshare -rn) are not available here")
        if not shutil.which("ip"):
            self.skipTest("the ip tool (iproute2) is needed for the veth pair")
        r = harness.run_in_namespace(
            "import json, test_input\nprint(json.dumps(test_input.vanished_peer_probe()))")
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        seen = json.loads(r.stdout.splitlines()[-1])
        if "unavailable" in seen:
            self.skipTest(seen["unavailable"])
        self.assertEqual(seen["connected"], "connected %r\n" % OK)
        self.assertTrue(seen["client_alive"], "the client must hold its socket to the end")
        self.assertIsNotNone(seen["closed_after"],
                             "the server kept the vanished peer's slot:\n" + seen["tail"])
        # a failed receive (keepalive's timeout), not an orderly close by the peer
        self.assertIn("Socket close/error -1 socket:%d\n" % seen["fd"], seen["tail"])
        self.assertNotIn("sent no whole request", seen["tail"])
        self.assertTrue(seen["options_ok"])
        self.assertEqual(seen["rc"], 0)


# ---------------------------------------------------------------------------
# Client text in the log

class LogEscaping(ServerCase):

    def test_client_text_is_escaped_and_cut(self):
        www = self.tmp.join("www")
        os.makedirs(www)
        srv = self.server(["-w", www, "-i", "0"])
        odd = b"z\x01\\\t\x7f\xe9q"            # no hex digit first: nothing is tuned
        http = b"GET /?ref=" + odd + b" HTTP/1.0\r\nX: y\r\n\r\n"
        forged = (b"GET /forge HTTP/1.0\r\nX: a\r\nclient 77 close\nNew Control socket from "
                  b"6.6.6.6 on socket 77==>3\r\n\r\n")
        rtsp = b"OPTIONS rtsp://x/" + odd + b" RTSP/1.0\r\nCSeq: 5\r\n\r\n"
        word = b"HE\x01L\\L\tO\x1b"
        long_word = b"Y" * 1996
        long_url = b"/" + b"z" * 1982
        long_http = b"GET " + long_url + b" HTTP/1.0\r\n\r\n"
        self.assertEqual(len(long_http), 2000)
        cases = [
            # name, control line first (or None), what is sent, log lines due (%d: the descriptor)
            ("odd bytes in an HTTP ref", None, http,
             ["%d <<" + log_escape(http) + "<<", "http req '" + log_escape(b"/?ref=" + odd) + "'",
              "tune to '" + log_escape(odd) + "'"]),
            ("lines forged in a request", None, forged, ["%d <<" + log_escape(forged) + "<<"]),
            ("odd bytes in a control command", b"SETID e1\r\n", word + b" x\r\n",
             ["fd:%d cmd '" + log_escape(word) + "'"]),
            ("odd bytes in an RTSP URL (its reply is logged too)", None, rtsp,
             ["%d <<" + log_escape(rtsp) + "<<",
              "Get 'OPTIONS' '" + log_escape(b"rtsp://x/" + odd) + "' cseq: 5"]),
            ("2000-byte control line", b"SETID e2\r\n", long_word + b" x\r\n",
             ["fd:%d cmd '" + "Y" * 200 + "[+1796 bytes]'"]),
            ("2000-byte HTTP request", None, long_http,
             ["%d <<GET /" + "z" * 195 + "[+1800 bytes]<<",
              "http req '/" + "z" * 199 + "[+1783 bytes]'"]),
        ]
        for name, first, data, lines in cases:
            with self.subTest(name):
                s, fd = accept_from(self, srv)
                if first:
                    s.sendall(first)
                    self.assertEqual(recv_exactly(s, len(OK)), OK)
                base = len(srv.out())
                s.sendall(data)
                if first:
                    self.assertEqual(recv_exactly(s, len(OK)), OK)
                elif data.startswith(b"OPTIONS"):
                    self.assertEqual(read_rtsp_reply(s), options_reply(s, 5))
                else:
                    self.assertIn(read_to_close(s), (b"", NOT_FOUND))
                for line in lines:
                    want = line % fd if "%d" in line else line
                    wait_until(lambda: want in srv.out()[base:].split("\n"),
                               what="the log line %r" % want[:120])
        out = srv.out()
        for n, line in enumerate(log_lines(srv)):
            self.assertFalse(line.startswith(("client 77 close", "New Control socket from 6.6.6.6")),
                             "forged line %d: %r" % (n, line))
        raw = [(i, ch) for i, ch in enumerate(out) if not (" " <= ch <= "~" or ch == "\n")]
        self.assertEqual(raw, [], "raw bytes in the log")


# ---------------------------------------------------------------------------
# Signals while the server waits

def signal_pending(pid, sig):
    """True while sig is pending for process pid (not yet handled)."""
    bit = 1 << (sig - 1)
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("SigPnd:", "ShdPnd:")) and int(line.split()[1], 16) & bit:
                return True
    return False


def read_until(stream, text):
    """Reads the pipe stream until text has come (the bytes so far) or the pipe ends (None)."""
    fd = stream.fileno()
    buf = b""
    deadline = time.monotonic() + TIMEOUT
    while text not in buf:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("no %r on the pipe: %r" % (text, buf[-500:]))
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        buf += chunk
    return buf


def stop_process(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(TIMEOUT)
    if proc.stdout and not proc.stdout.closed:
        proc.stdout.close()


class Signals(ServerCase):

    def test_sigpipe_while_waiting_does_not_end_the_server(self):
        srv = self.server()
        c = srv.connect()
        self.addCleanup(c.close)
        for n in range(1, 4):
            harness.wait_sleeping(srv.proc)       # back in select()
            srv.signal(signal.SIGPIPE)
            wait_until(lambda: not signal_pending(srv.proc.pid, signal.SIGPIPE), what="SIGPIPE handled")
            c.sendall(rtsp_request("OPTIONS", "rtsp://x/", n))
            self.assertEqual(read_rtsp_reply(c), options_reply(c, n), "served after SIGPIPE %d" % n)
            self.assertIsNone(srv.proc.poll())
        fresh = srv.connect()
        self.addCleanup(fresh.close)
        fresh.sendall(rtsp_request("OPTIONS", "rtsp://x/", 9))
        self.assertEqual(read_rtsp_reply(fresh), options_reply(fresh, 9))
        harness.wait_sleeping(srv.proc)
        self.assertEqual(srv.stop(), 0)
        self.assertIn("ctrl +c\n", srv.out())
        self.assertTrue(srv.out().endswith("\nclosing app\n"), srv.out()[-300:])

    def test_log_pipe_without_reader_does_not_stop_the_server(self):
        # The server's output is a pipe whose reader goes away (a log writer that
        # died): each line it writes then raises SIGPIPE. It must go on serving.
        for attempt in range(8):
            cp, sp, dp = harness.distinct_free_ports()
            lib = harness.FAKEDMX
            argv = ["-p", str(cp), "-s", str(sp), "-d", str(dp)]
            proc = subprocess.Popen(harness.command(harness.BIN, argv, lib),
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL, env=harness.environment(lib))
            self.addCleanup(stop_process, proc)
            head = read_until(proc.stdout, b"Server-listen() at %d ," % sp)
            if head is not None:
                break
            self.assertEqual(proc.wait(TIMEOUT), 255, "the server ended at its start")
        else:
            self.fail("no free ports")
        proc.stdout.close()        # the reader is gone
        for n in range(1, 4):
            with socket.create_connection(("127.0.0.1", cp), TIMEOUT) as c:
                c.settimeout(TIMEOUT)
                c.sendall(rtsp_request("OPTIONS", "rtsp://x/", n))
                self.assertEqual(read_rtsp_reply(c), options_reply(c, n), "request %d" % n)
        harness.wait_sleeping(proc)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(TIMEOUT), 0)

    def test_stream_goes_on_across_sigpipe(self):
        rig = Rig(self, table_line(REF, LINE, "gen@400"))
        r = rig.reader(rig.http_stream(REF))
        r.wait_size(188 * 40)
        for _ in range(3):
            harness.wait_sleeping(rig.srv.proc)
            rig.srv.signal(signal.SIGPIPE)
            wait_until(lambda: not signal_pending(rig.srv.proc.pid, signal.SIGPIPE), what="SIGPIPE handled")
            r.wait_size(r.size() + 188 * 20)
        pkts = harness.whole_packets(r.data())
        self.assertEqual(harness.gen_sequence_breaks(pkts, 0x101), [])
        self.assertIsNone(rig.srv.proc.poll())
        self.assertEqual(rig.srv.stop(), 0)


# ---------------------------------------------------------------------------
# The ports that discovery names

class PlusArg(PortArg):
    """A port option given as the drawn port plus `plus` (e.g. 65536 more), or a
    fixed value."""

    def __init__(self, which, plus=0, fixed=None):
        super().__init__(which)
        self.plus, self.fixed = plus, fixed

    def fill(self, srv):
        if self.fixed is not None:
            return str(self.fixed)
        return str(getattr(srv, self.which + "_port") + self.plus)


def discover_retry(port, deadline):
    """Asks the discovery port until it answers (the server may still be starting); the reply."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        u.settimeout(0.2)
        while True:
            try:
                u.sendto(b"?", ("127.0.0.1", port))
                return u.recvfrom(4096)[0]
            except (socket.timeout, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise AssertionError("no discovery reply")


class DiscoveryPorts(ServerCase):

    def test_reply_names_the_ports_really_bound(self):
        cases = [
            # name, control and stream port options, ports then bound (None: the kernel's choice)
            ("port 0: ports of the kernel's choice", 0, 0, False),
        ]
        for name, cplus, splus, drawn in cases:
            with self.subTest(name):
                for attempt in range(8):
                    args = ["-p", PlusArg("control", cplus, None if drawn else 0),
                            "-s", PlusArg("stream", splus, None if drawn else 0),
                            "-d", PortArg("discovery")]
                    srv = self.server(args, ports=False, wait=False, name="disc%d" % attempt)
                    try:
                        reply = discover_retry(srv.discovery_port, time.monotonic() + TIMEOUT)
                        break
                    except AssertionError:
                        if srv.proc.poll() == 255:
                            srv.kill()
                            continue   # a drawn port was taken meanwhile
                        raise
                else:
                    self.fail("no free ports")
                m = re.match(rb"^Tunebrook\|34\|U\|0\.0\.0\.0\|(\d+)\|C\|0\.0\.0\.0\|(\d+)\|64$", reply)
                self.assertIsNotNone(m, reply)
                stream, control = int(m.group(1)), int(m.group(2))
                if drawn:
                    self.assertEqual((control, stream), (srv.control_port, srv.stream_port), reply)
                else:
                    self.assertNotIn(0, (control, stream))
                # The named ports are the server's: RTSP on the one, the stream channel on the other.
                with socket.create_connection(("127.0.0.1", control), TIMEOUT) as c:
                    c.settimeout(TIMEOUT)
                    c.sendall(rtsp_request("OPTIONS", "rtsp://x/", 1))
                    self.assertEqual(read_rtsp_reply(c), options_reply(c, 1))
                with socket.create_connection(("127.0.0.1", stream), TIMEOUT) as s:
                    s.settimeout(TIMEOUT)
                    s.sendall(b"SETID disc\r\n")
                    self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
                self.assertEqual(srv.stop(), 0)


# ---------------------------------------------------------------------------
# What file requests may open

def in_folder(folder, remove=False):
    """A command prefix that runs the server in folder (removed first with remove)."""
    script = 'cd "$1" || exit 9; %s shift; exec "$@"' % ('rmdir "$1" || exit 9;' if remove else "")
    return ["/bin/sh", "-c", script, "sh", folder]


class FileRequests(ServerCase):

    def get(self, srv, path):
        with socket.create_connection(("127.0.0.1", srv.control_port), TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
            return read_to_close(s, 1 << 16)

    def test_without_w_no_file_is_served(self):
        # The working folder holds a file, and one like those of a source tree:
        # without -w neither is served, nor is any other path.
        folder = self.tmp.join("cwd")
        os.makedirs(folder)
        for name in ("page", "README.md"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("here\n")
        srv = self.server(wrapper=in_folder(folder), name="cwd")
        for path in ("/page", "/README.md", "/", folder + "/page", "/etc/passwd"):
            with self.subTest(path=path):
                self.assertEqual(self.get(srv, path), NOT_FOUND)
        c = srv.connect()
        c.sendall(rtsp_request("OPTIONS", "rtsp://x/", 1))
        self.assertEqual(read_rtsp_reply(c), options_reply(c, 1))
        c.close()
        self.assertEqual(srv.stop(), 0)

    def test_only_regular_files_are_served(self):
        www = self.tmp.join("www")
        os.makedirs(www)
        os.mkfifo(os.path.join(www, "fifo"))
        with open(os.path.join(www, "plain"), "w") as f:
            f.write("plain\n")
        cases = [
            # -w, path, answer
            ("/", "/dev/zero", NOT_FOUND),
            ("/", "/dev/null", NOT_FOUND),
            ("/", "/dev/full", NOT_FOUND),
            ("/", www + "/fifo", NOT_FOUND),
            (www, "/fifo", NOT_FOUND),
            (www, "/plain", b"HTTP/1.0 200 OK\r\n\r\nplain\n"),
        ]
        servers = {}
        for root, path, want in cases:
            with self.subTest(w=root, path=path):
                if root not in servers:
                    servers[root] = self.server(["-w", root], name="www%d" % len(servers))
                srv = servers[root]
                self.assertEqual(self.get(srv, path), want)
                # and the server goes on
                self.assertEqual(self.get(srv, "/no-such-file"), NOT_FOUND)


if __name__ == "__main__":
    unittest.main()
