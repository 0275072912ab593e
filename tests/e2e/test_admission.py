"""End to end: who keeps a slot in a household. Connections that hold nothing
stay evictable whatever they said; a viewer whose tune runs is never idle; one
host may hold a dozen streams; a paused player and a paused RTSP session come
back. Clients come from several loopback addresses (127.0.0.x)."""
import re
import socket
import threading
import time
import unittest

import harness
from harness import (accept_from, accepted, OK, REF_A, SETTUNER_A, STREAM_HEADER, TIMEOUT, PortArg, Rig, control_line,
                     is_closed, read_rtsp_reply, recv_exactly, rtsp_request, table_line, wait_until)

GIVES = r"^client (\d+) gives its slot to a new connection$"


def service(n):
    """Reference and PID line of test service n (service id n + 1, PMT 0x100 + n on demux<n>)."""
    return "1:0:1:%X:7:1:C00000:0:0:0:" % (n + 1), "+%d:%x:pmt,%x:v\n" % (n, 0x100 + n, 0x180 + n)


def slow(seconds):
    """A receiver mode that answers a stream request after `seconds` (head first, the
    PID lines then), as a tuner that takes that long to lock."""
    return "lines;at=head;pause=%d" % int(seconds * 1000)


def http_viewer(test, srv, ref, source):
    """An HTTP stream request for ref from source; the socket, after the stream header
    and the first transport packet."""
    s, _ = accept_from(test, srv, source)
    s.sendall(harness.http_stream_request(ref))
    test.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER, source)
    test.assertEqual(recv_exactly(s, 188)[0], 0x47)
    return s


def own_ports():
    """Port options alone, so that the server runs with its own defaults otherwise."""
    return ["-p", PortArg("control"), "-s", PortArg("stream"), "-d", PortArg("discovery")]


class Flood:
    """Connections that send nothing, opened from several addresses at a steady rate
    in a background thread and held open (the server may close them)."""

    def __init__(self, test, port, sources, per_second):
        self.port, self.sources, self.gap = port, sources, 1.0 / per_second
        self.opened = 0
        self._stop = threading.Event()
        self._socks = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        test.addCleanup(self.stop)

    def _run(self):
        next_at = time.monotonic()
        while not self._stop.is_set():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind((self.sources[self.opened % len(self.sources)], 0))
                s.connect(("127.0.0.1", self.port))
            except OSError:
                s.close()
                continue
            self._socks.append(s)
            if len(self._socks) > 2 * 64:  # long evicted by the server
                self._socks.pop(0).close()
            self.opened += 1
            next_at += self.gap
            self._stop.wait(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self._stop.set()
        self._thread.join(TIMEOUT)
        for s in self._socks:
            s.close()


class Admission(unittest.TestCase):

    def test_one_word_does_not_hold_a_slot(self):
        # 8 addresses x 8 connections that each said one word and got its answer,
        # then went quiet: a viewer from a ninth address still gets in.
        options = rtsp_request("OPTIONS", "rtsp://x/", 1)
        ref, line = service(0)
        # what SETTUNER builds for ref: transport stream 7, network 1, service 1
        settuner = b"SETTUNER 1 12582912 %d 1 0 0 0 0 0 0 0 1\r\n" % (7 << 16 | 1)
        words = [
            ("SETID on the control port", "control", b"SETID w%d\r\n", OK),
            ("SETID on the stream port", "stream", b"SETID w%d\r\n", STREAM_HEADER),
            ("RTSP OPTIONS", "control", options, None),
            # a tuned control connection that no stream connection ever joins
            ("SETTUNER without a partner", "control", b"SETID w%d\r\n" + settuner, OK + OK),
            # a dialect RTSP client tuned by DESCRIBE that never asks for SETUP or PLAY
            ("dialect DESCRIBE", "control", rtsp_request("DESCRIBE", "rtsp://x/?ref=" + ref, 1), None),
        ]
        for name, port, word, answer in words:
            with self.subTest(name):
                rig = Rig(self, table_line(ref, line, "gen@1000"), args=["-i", "0"])
                srv = rig.srv
                held = []
                for a in range(8):
                    for k in range(8):
                        s, fd = accept_from(self, srv, "127.0.0.%d" % (a + 1),
                                             getattr(srv, port + "_port"))
                        s.sendall(word % (8 * a + k) if b"%d" in word else word)
                        if answer is None:
                            reply = read_rtsp_reply(s)
                            self.assertTrue(reply.startswith(b"RTSP/1.0 200 OK\r\n"), reply)
                        else:
                            self.assertEqual(recv_exactly(s, len(answer)), answer)
                        held.append((s, fd))
                http_viewer(self, srv, ref, "127.0.0.9")
                # every address held 8: the one silent longest gave its slot
                srv.wait_out(r"client %d gives its slot to a new connection\n" % held[0][1])
                self.assertTrue(is_closed(held[0][0]))
                self.assertNotIn("no more info available", srv.out())
                rig.srv.kill()
                rig.recv.kill()

    def test_a_flood_of_silent_connections_does_not_evict_viewers_mid_tune(self):
        # Each service takes 0.5 s to tune; meanwhile 8 addresses open 200
        # connections a second that say nothing, which keep the table full.
        count = 10
        services = [service(n) for n in range(count)]
        table = "".join(table_line(ref, line, "gen@500", mode=slow(0.5)) for ref, line in services)
        rig = Rig(self, table, args=["-i", "0"], fifos=count)
        flood = Flood(self, rig.srv.control_port, ["127.0.1.%d" % (a + 1) for a in range(8)], 200)
        rig.wait_count(GIVES, 1, "the flood to fill the table")
        opened = flood.opened
        # one viewer after another, each of its own service: every tune faces
        # a hundred new connections
        viewers = [http_viewer(self, rig.srv, ref, "127.0.0.%d" % (n + 1))
                   for n, (ref, _) in enumerate(services)]
        self.assertGreater(flood.opened - opened, count * 50, "the flood ran through the tunes")
        flood.stop()
        for s in viewers:
            harness.ts_split(recv_exactly(s, 188 * 20))

    def test_a_slow_tune_is_not_idle(self):
        # The receiver takes 2.5 s to answer; the idle limit is 1 s.
        rows = [
            ("HTTP", lambda rig, s: (s.sendall(harness.http_stream_request(REF_A)),
                                     recv_exactly(s, len(STREAM_HEADER)) == STREAM_HEADER)),
            ("SETTUNER", lambda rig, s: (control_line(s, "SETID slow"),
                                         control_line(s, SETTUNER_A) == OK)),
            ("dialect DESCRIBE", lambda rig, s: (
                s.sendall(rtsp_request("DESCRIBE", "rtsp://127.0.0.1/?ref=" + REF_A, 1)),
                read_rtsp_reply(s).startswith(b"RTSP/1.0 200 OK\r\n"))),
            ("standard DESCRIBE", lambda rig, s: (
                s.sendall(rtsp_request("DESCRIBE", "rtsp://127.0.0.1/rtp/?ref=" + REF_A, 1)),
                read_rtsp_reply(s).startswith(b"RTSP/1.0 200 OK\r\n"))),
        ]
        def join(rig, s):
            # a second viewer asks while the first one's tune runs, and waits for it
            s.sendall(harness.http_stream_request(REF_A))
            rig.srv.wait_out(r">>GET /web/stream")
            other, _ = accept_from(self, rig.srv, "127.0.0.3")
            other.sendall(harness.http_stream_request(REF_A))
            return None, all(recv_exactly(c, len(STREAM_HEADER)) == STREAM_HEADER for c in (s, other))
        rows.append(("HTTP joining a tune that runs", join))
        for name, ask in rows:
            with self.subTest(name):
                # the slow answer is this test's tuner lock
                rig = Rig(self, table_line(REF_A, harness.LINE_A, mode=slow(2.5)), args=["-i", "1"], lock=0)
                s, fd = accept_from(self, rig.srv, "127.0.0.2")
                self.assertTrue(ask(rig, s)[1], name)
                self.assertNotIn("client %d sent no whole request" % fd, rig.srv.out())
                rig.srv.kill()
                rig.recv.kill()

    def test_malformed_lines_get_an_answer_or_a_close(self):
        # A NUL inside a line: its handler would read only the text before it.
        tmp = harness.TempDir()
        self.addCleanup(tmp.close)
        srv = harness.Server(tmp)
        self.addCleanup(srv.kill)
        c, _ = accept_from(self, srv, "127.0.0.6")
        self.assertEqual(control_line(c, "SETID a"), OK)
        c.sendall(b"GETTIME\0 x\r\n")
        self.assertEqual(recv_exactly(c, len(harness.FAILED)), harness.FAILED)
        s, _ = accept_from(self, srv, "127.0.0.6", srv.stream_port)
        s.sendall(b"SETID a\0b\r\n")
        self.assertEqual(harness.recv_until_closed(s), b"", "closed, no stream header")

    def test_one_host_holds_a_dozen_streams(self):
        # A relay box: one address, twelve streams, with the server's defaults.
        ref, line = service(0)
        rig = Rig(self, table_line(ref, line, "gen@500"), args=own_ports(), server_kw={"ports": False})
        viewers = [http_viewer(self, rig.srv, ref, "127.0.0.5") for _ in range(12)]
        for s in viewers:
            self.assertEqual(recv_exactly(s, 188 * 10)[0], 0x47)
        self.assertNotRegex(rig.srv.out(), r"refused|gives its slot")

    def test_discovery_promises_what_one_device_may_hold(self):
        for args, count in (([], 64), (["-n", "8"], 8), (["-n", "100"], 64)):
            with self.subTest(args=args):
                tmp = harness.TempDir()
                self.addCleanup(tmp.close)
                srv = harness.Server(tmp, own_ports() + args, ports=False)
                self.addCleanup(srv.kill)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.settimeout(TIMEOUT)
                    u.sendto(b"?", ("127.0.0.1", srv.discovery_port))
                    reply = u.recvfrom(256)[0]
                self.assertEqual(reply.rsplit(b"|", 1)[1], b"%d" % count)


class Household(unittest.TestCase):
    """One home with the server's defaults: a relay box (one address, a dozen
    streams), four phones (a standard RTSP session and a spare connection
    each), a client box with three tuners (a control and a stream connection
    each); then a flood of silent connections from other addresses."""

    def test_a_home_watches_through_a_flood(self):
        services = [(REF_A, harness.LINE_A)] + [service(n) for n in (1, 2)]
        table = "".join(table_line(ref, line, "gen@300") for ref, line in services)
        rig = Rig(self, table, args=own_ports(), server_kw={"ports": False})
        srv = rig.srv
        readers = []
        for n in range(12):
            readers.append(rig.reader(http_viewer(self, srv, services[n % 3][0], "127.0.0.20")))
        spare = []
        for n in range(4):
            phone = "127.0.0.%d" % (21 + n)
            s, _ = accept_from(self, srv, phone)
            url = "rtsp://127.0.0.1/rtp/?ref=" + services[n % 3][0]
            session = None
            for cseq, (method, extra) in enumerate((("DESCRIBE", ""), (
                    "SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), ("PLAY", None)), 1):
                s.sendall(rtsp_request(method, url, cseq, "Session: %s\r\n" % session if extra is None else extra))
                reply = read_until_reply(s, cseq)[0]
                self.assertTrue(reply.startswith(b"RTSP/1.0 200 OK\r\n"), reply)
                if method == "SETUP":
                    session = re.search(rb"\r\nSession: ([0-9A-F]+);", reply).group(1).decode()
            readers.append(rig.reader(s))
            o, _ = accept_from(self, srv, phone)
            o.sendall(rtsp_request("OPTIONS", url, 1))
            self.assertTrue(read_rtsp_reply(o).startswith(b"RTSP/1.0 200 OK\r\n"))
            spare.append(o)
        for n in range(3):
            ctl, _ = accept_from(self, srv, "127.0.0.25")
            self.assertEqual(control_line(ctl, "SETID box%d" % n), OK)
            self.assertEqual(control_line(ctl, SETTUNER_A), OK)
            st, _ = accept_from(self, srv, "127.0.0.25", srv.stream_port)
            st.sendall(b"SETID box%d\r\n" % n)
            self.assertEqual(recv_exactly(st, len(STREAM_HEADER)), STREAM_HEADER)
            self.assertEqual(control_line(ctl, "ADDPID 257"), OK)
            readers.append(rig.reader(st))

        def all_grow(what):
            sizes = [r.size() for r in readers]
            wait_until(lambda: all(r.size() > n for r, n in zip(readers, sizes)), what=what)
        all_grow("every viewer of the home to receive")
        self.assertNotRegex(srv.out(), r"refused|gives its slot")

        flood = Flood(self, srv.control_port, ["127.0.1.%d" % (a + 1) for a in range(8)], 200)
        rig.wait_count(GIVES, 100, "the flood to evict a hundred times")
        flood.stop()
        all_grow("every viewer of the home to receive after the flood")
        self.assertEqual([r for r in readers if r.closed], [])


class Pauses(unittest.TestCase):
    """Pauses of real players, with the server's defaults."""

    def test_a_player_paused_ten_seconds_comes_back(self):
        ref, line = service(0)
        rig = Rig(self, table_line(ref, line, "gen@16000"), args=own_ports(), server_kw={"ports": False})
        s, fd = accept_from(self, rig.srv, "127.0.0.3")
        s.sendall(harness.http_stream_request(ref))
        self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
        before = recv_exactly(s, 188 * 100)
        time.sleep(10)  # the player pauses: its socket fills, the server's sends stop
        self.assertIn("client %d fell a ring behind" % fd, rig.srv.out(), "the socket was full")
        self.assertNotIn("client %d accepted no data" % fd, rig.srv.out())
        # it plays on, in whole packets: past the jump the skip made, the stream
        # runs on without a gap
        self.assertGreaterEqual(packets_after_jump(s, before, 0x180, 2000), 2000)


class RtspSessions(unittest.TestCase):

    def test_a_paused_session_lives_its_timeout(self):
        # Told timeout=60 at SETUP, a paused session outlives the 10 s idle limit.
        ref, line = service(0)
        rig = Rig(self, table_line(ref, line, "gen@500"), args=own_ports(), server_kw={"ports": False})
        url = "rtsp://127.0.0.1:%d/rtp/?ref=%s" % (rig.srv.control_port, ref)
        transports = {
            "tcp": "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n",
            "udp": "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n",
        }
        sessions = {}
        for n, (kind, transport) in enumerate(transports.items()):
            s, _ = accept_from(self, rig.srv, "127.0.0.%d" % (n + 4))
            udp = None
            if kind == "udp":
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.addCleanup(udp.close)
                udp.bind(("127.0.0.%d" % (n + 4), 0))
                port = udp.getsockname()[1]
                transport = transport % (port, port + 1)
            replies = []
            for cseq, (method, extra) in enumerate((("DESCRIBE", ""), ("SETUP", transport),
                                                     ("PLAY", None), ("PAUSE", None)), 1):
                if extra is None:
                    extra = "Session: %s\r\n" % session
                s.sendall(rtsp_request(method, url, cseq, extra))
                replies.append(read_until_reply(s, cseq)[0])
                if method == "SETUP":
                    session = re.search(rb"\r\nSession: ([0-9A-F]+);", replies[-1]).group(1).decode()
            self.assertIn(b"timeout=60", replies[1])
            sessions[kind] = (s, udp, session)
        # A viewer of the same service comes and goes meanwhile: the paused
        # sessions keep the service it was the last one to receive.
        viewer = http_viewer(self, rig.srv, ref, "127.0.0.7")
        fd = [fd for a, fd in accepted(rig.srv) if a == "127.0.0.7"][0]
        viewer.close()
        rig.srv.wait_out(r"client %d close\n" % fd)
        time.sleep(15)
        for kind, (s, udp, session) in sessions.items():
            with self.subTest(kind):
                s.sendall(rtsp_request("PLAY", url, 9, "Session: %s\r\n" % session))
                reply, rest = read_until_reply(s, 9)
                self.assertTrue(reply.startswith(b"RTSP/1.0 200 OK\r\n"), reply)
                # and the stream flows again: RTP right behind the reply
                if udp:
                    self.assertEqual(udp.recv(2048)[:2], b"\x80\x21")
                else:
                    frame = rest + recv_exactly(s, max(0, 6 - len(rest)))
                    self.assertEqual(frame[:2] + frame[4:6], b"$\x00\x80\x21")
        self.assertNotIn("no PLAY or keep-alive", rig.srv.out())


def packets_after_jump(sock, data, pid, want, limit=1 << 26):
    """Reads sock (after data, which it received first) until `want` packets of the
    generator's data on pid came in sequence behind the first jump of their
    sequence numbers; each packet must begin with the sync byte. How many came."""
    buf, at, prev, jumped, after = bytearray(data), 0, None, False, 0
    while after < want and len(buf) < limit:
        while at + 188 <= len(buf) and after < want:
            p = buf[at:at + 188]
            if p[0] != 0x47:
                raise AssertionError("no sync byte at %d" % at)
            at += 188
            if harness.ts_pid(p) != pid:
                continue
            seq = harness.ts_seq(p)
            expect = None if prev is None else prev + 1 + (2 if (prev + 1) % 28 == 0 else 0)
            if expect is not None and seq != expect:
                jumped = True
            elif jumped:
                after += 1
            prev = seq
        if after < want:
            chunk = sock.recv(1 << 16)
            if not chunk:
                raise AssertionError("closed after %d bytes" % len(buf))
            buf += chunk
    return after


def read_until_reply(sock, cseq):
    """Reads an RTSP connection until the reply with cseq (frames before it dropped):
    its head, and the bytes read behind it."""
    buf = b""
    while True:
        m = re.search(rb"RTSP/1\.0 [^\r]*\r\n(?:[^\r]+\r\n)*?CSeq: %d\r\n(?:[^\r]+\r\n)*\r\n" % cseq, buf)
        if m:
            head = m.group(0)
            length = re.search(rb"Content-Length: (\d+)", head)
            body_end = m.end() + (int(length.group(1)) if length else 0)
            while len(buf) < body_end:
                buf += sock.recv(65536)
            return head, buf[body_end:]
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before the reply to %d: %r" % (cseq, buf[-200:]))
        buf += chunk


if __name__ == "__main__":
    unittest.main()
