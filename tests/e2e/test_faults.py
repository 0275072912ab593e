"""End to end: the server goes on serving through faults. A receiver that refuses,
hangs or answers half a header, an em2 socket closed under a stream, device reads
that fail, clients that reset, stall, send garbage or split their requests, a full
client table, SIGPIPE and SIGINT in the middle of streaming. Viewers watch a live
service through each fault; they must not lose a single packet."""
import json
import os
import re
import signal
import unittest

from harness import (FAILED, HTTP_STATUS, LINE_A, LINE_B, NOT_FOUND, OK, REF_A, REF_B, SETTUNER_A,
                     STREAM_HEADER, Feeder, Rig, TempDir, Viewer, b_viewer, control_line,
                     http_stream_request, is_closed, live_table, open_fds, options_reply, pat_burst,
                     process_state, read_rtsp_reply, recv_exactly, recv_until_closed, reset_socket,
                     rtsp_frame, rtsp_request, rtsp_url, table_line, wait_until)


class FaultTest(unittest.TestCase):

    def assert_served(self, viewers, more=188 * 300):
        """Each viewer receives more bytes and has lost nothing so far."""
        marks = [v.size() for v in viewers]
        for v, mark in zip(viewers, marks):
            v.reader.wait_size(mark + more, what="more data for %r" % v)
        for v in viewers:
            v.check(self)
            self.assertFalse(v.reader.closed, v)

    def assert_not_logged(self, text, log, why=""):
        if text in log:
            at = log.index(text)
            self.fail("%r in the log%s:\n%s" % (text, " (%s)" % why if why else "",
                                                 log[max(0, at - 1500):at + 200]))

    def assert_alive(self, rig):
        self.assertIsNone(rig.srv.proc.poll(), "the server ended:\n" + rig.srv.out()[-2000:])
        self.assertNotIn("select() error!", rig.srv.err())

    def sync(self, rig):
        """Returns once the server has finished what it was doing: an OPTIONS
        round trip on a connection of its own."""
        if not hasattr(rig, "probe"):
            rig.probe = rig.connect()
            rig.probe_cseq = 100
        rig.probe_cseq += 1
        rig.probe.sendall(rtsp_request("OPTIONS", rtsp_url(), rig.probe_cseq))
        self.assertEqual(read_rtsp_reply(rig.probe), options_reply(rig.probe, rig.probe_cseq))


class ReceiverFaults(FaultTest):

    def test_receiver_faults_fail_only_the_tune(self):
        ref_c = "1:0:1:C:0:0:0:0:0:0:"      # fed by the test, on demux2
        refs = {"hang": "1:0:1:D1:0:0:0:0:0:0:", "half": "1:0:1:D2:0:0:0:0:0:0:"}
        table = (live_table(8000) + table_line(ref_c, "+2:300:pmt,301:v\n")
                 + "".join(table_line(ref, mode=mode) for mode, ref in refs.items()))
        # no tuner lock: -R 0.5 leaves it no room
        rig = Rig(self, table, args=["-R", "0.5"], lock=0)
        viewers = [Viewer(rig, "http"), Viewer(rig, "rtsp"), b_viewer(rig)]
        c = rig.http_stream(ref_c)
        feed = Feeder(rig.writer(2), 0x301, 0xC, 0x300)
        want = feed.block()
        self.assertEqual(recv_exactly(c, len(want)), want)
        self.assert_served(viewers)

        # A receiver that hangs holds the loop for the -R limit, one that answers half
        # a header fails at once: the tune fails, nothing else is lost.
        for mode, log in (("hang", r"http read failed -1\n"), ("half", r"close http socket \d+\n")):
            with self.subTest(mode):
                mark = len(rig.srv.out())
                s = rig.http_get(refs[mode])
                self.assertEqual(recv_until_closed(s), HTTP_STATUS[503])
                rig.srv.wait_out(r"tune failed -1\n", start=mark)
                self.assertRegex(rig.srv.out()[mark:], log)
                want = feed.block()
                self.assertEqual(recv_exactly(c, len(want)), want)
                self.assert_served(viewers)

        with self.subTest("em2 socket closed"):
            mark = len(rig.srv.out())
            rig.recv.command("close " + ref_c)
            rig.srv.wait_out(r"recv failed, close em2 socket\n", start=mark)
            for _ in range(4):
                want = feed.block()
                self.assertEqual(recv_exactly(c, len(want)), want)
            self.assert_served(viewers)

        with self.subTest("receiver gone: nothing listens at -r"):
            mark = len(rig.srv.out())
            rig.recv.kill()
            rig.srv.wait_out(r"(?s)recv failed, close em2 socket\n.*recv failed, close em2 socket\n",
                             start=mark)
            s = rig.http_get("1:0:1:D3:0:0:0:0:0:0:")
            self.assertEqual(recv_until_closed(s), HTTP_STATUS[503])
            rig.srv.wait_out(r"tune failed -1\n", start=mark)
            self.assertIn("cannot connect to the server %s" % rig.recv.address, rig.srv.err())
            # The services keep their devices: what reaches the FIFO is still served.
            for _ in range(3):
                want = feed.block()
                self.assertEqual(recv_exactly(c, len(want)), want)
            self.sync(rig)
            for v in viewers:
                v.check(self)
                self.assertFalse(v.reader.closed, v)
        out = rig.srv.out()
        self.assert_not_logged("close demux", out)
        self.assert_not_logged("no client at all", out)
        self.assert_alive(rig)


class DeviceFaults(FaultTest):

    def test_21_failed_reads_tolerated_the_22nd_gives_only_that_demux_up(self):
        # One FIFO is one pipe: two services that the receiver puts on demux0 compete
        # for its data. Each block the test writes is read whole by the slot with the
        # lower descriptor, and the read of the other slot finds nothing: it fails.
        # (The server opens its devices read-write, so a FIFO never reads end-of-file.)
        ref_x, ref_y = "1:0:1:E1:0:0:0:0:0:0:", "1:0:1:E2:0:0:0:0:0:0:"
        table = (table_line(ref_x, "+0:300:pmt,301:v\n") + table_line(ref_y, "+0:400:pmt,401:v\n")
                 + table_line(REF_A, "+2:100:pmt,101:v\n", "gen@4000"))
        # -D 0: the slot that read last must not rest, or the other would read first
        rig = Rig(self, table, args=["-D", "0"])
        viewers = [Viewer(rig, "http"), Viewer(rig, "rtsp")]
        opened = r"Demux '%s' opened fd: (\d+)\n" % re.escape(rig.fifo(0))
        x = rig.http_stream(ref_x)
        y_http = rig.reader(rig.http_stream(ref_y))
        y_rtsp = rig.connect()
        for cseq, method in enumerate(("DESCRIBE", "SETUP", "PLAY"), 1):
            y_rtsp.sendall(rtsp_request(method, rtsp_url(ref_y), cseq))
            self.assertTrue(read_rtsp_reply(y_rtsp).startswith(b"RTSP/1.0 200 OK\r\n"))
        y_rtsp = rig.reader(y_rtsp)
        fd_x, fd_y = [int(f) for f in re.findall(opened, rig.srv.out())]
        self.assertLess(fd_x, fd_y, "the slot of X must read the FIFO first")
        w = rig.writer(0)
        feed = Feeder(w, 0x301, 0xE1, 0x300)
        failed = r"^read failed -?\d+$"
        failures = [0]

        def lose_one():
            want = feed.block()
            failures[0] += 1
            rig.wait_count(failed, failures[0])
            self.assertEqual(recv_exactly(x, len(want)), want, "X gets every block")

        def tolerated(why):
            for _ in range(21):
                lose_one()
            self.sync(rig)
            self.assert_not_logged("close demux %d 0\n" % fd_y, rig.srv.out(), why)
            self.assertFalse(y_http.closed or y_rtsp.closed)
            self.assert_served(viewers)

        tolerated("21 failures are tolerated")
        self.assertIn("in read demux", rig.srv.err())
        self.assertEqual(y_http.size() + y_rtsp.size(), 0, "Y never read a block")

        # A good read of Y resets its count: X leaves, Y reads a block alone; then a
        # new slot of X reads the FIFO first again.
        x.close()
        rig.srv.wait_out(r"close demux %d 0\n" % fd_x)
        good = Feeder(w, 0x401, 0xE2, 0x400).block()
        framed = rtsp_frame(good[:1316]) + rtsp_frame(good[1316:])
        self.assertEqual(y_http.wait_size(len(good)), good)
        self.assertEqual(y_rtsp.wait_size(len(framed)), framed)
        self.assertEqual(rig.count(failed), 21)
        x = rig.http_stream(ref_x)
        reopened = len(rig.srv.out())
        fd_x = int(re.findall(opened, rig.srv.out())[2])
        self.assertLess(fd_x, fd_y, "the new slot of X must read the FIFO first")
        feed = Feeder(w, 0x301, 0xE1, 0x300)
        tolerated("21 failures after a good read are tolerated")

        # The 22nd failure in a row gives the demux up with its clients and em2 socket.
        lose_one()
        y_http.wait_closed()
        y_rtsp.wait_closed()
        rig.srv.wait_out(r"close demux %d 0\n" % fd_y)
        wait_until(lambda: "closed " + ref_y in rig.recv.out(), what="the em2 socket of Y closed")
        self.assertEqual((y_http.data(), y_rtsp.data()), (good, framed), "Y read the good block only")
        # The other slot on the same FIFO and the other device go on.
        for _ in range(3):
            want = feed.block()
            self.assertEqual(recv_exactly(x, len(want)), want)
        self.assertEqual(rig.count(failed), 21 + 22)
        self.assert_served(viewers)
        self.assert_not_logged("close demux %d 0\n" % fd_x, rig.srv.out()[reopened:])
        self.assertEqual(rig.recv.out().count("closed " + ref_x), 1, "only the first slot of X closed")
        self.assertNotIn("closed " + REF_A, rig.recv.out())
        # The service given up can be tuned again.
        rig.http_stream(ref_y)
        self.assertEqual(rig.recv.requests().count("stream " + ref_y), 2)
        self.assert_alive(rig)


class ClientFaults(FaultTest):

    def test_client_reset_mid_stream_others_keep_every_block(self):
        cases = [
            # name, the chain of clients in order, which one resets
            ("HTTP client first on the chain", ["http", "http", "rtsp"], 0),
            ("RTSP client in the middle", ["http", "rtsp", "http"], 1),
            ("stream channel last: its control partner goes too", ["rtsp", "http", "pair"], 2),
        ]
        for name, chain, faulty in cases:
            with self.subTest(name):
                rig = Rig(self, live_table())
                clients = [Viewer(rig, kind) for kind in chain]
                self.assertEqual(rig.recv.requests(), ["stream " + REF_A], "one stream request for the chain")
                other = b_viewer(rig)
                self.assert_served(clients + [other])
                bad = clients[faulty]
                mark = len(rig.srv.out())
                bad.reset()
                rig.srv.wait_out(r"client %d close\n" % bad.fd, start=mark)
                if bad.partner:
                    self.assertTrue(is_closed(bad.partner), "the control partner is closed too")
                rest = [c for c in clients if c is not bad]
                self.assert_served(rest + [other], more=188 * 600)
                out = rig.srv.out()
                self.assert_not_logged("no client at all", out)
                self.assert_not_logged("close demux", out)
                self.assertNotIn("closed " + REF_A, rig.recv.out())
                self.assert_alive(rig)
                rig.srv.kill()
                rig.recv.kill()

    def test_control_connection_reset_closes_its_stream_partner_only(self):
        rig = Rig(self, live_table())
        viewers = [Viewer(rig, "http"), Viewer(rig, "rtsp")]
        pair = Viewer(rig, "pair")
        self.assert_served(viewers + [pair])
        reset_socket(pair.partner)
        rig.srv.wait_out(r"Socket close/error -1 socket:%d\n" % rig.fd_of[pair.partner])
        pair.reader.wait_closed()
        self.assert_served(viewers, more=188 * 600)
        self.assert_not_logged("close demux", rig.srv.out())
        self.assert_alive(rig)

    def test_stream_partner_never_joins_a_slot_reused_for_another_service(self):
        rig = Rig(self, live_table())
        viewer = Viewer(rig, "http")
        self.assert_served([viewer])
        ctl = rig.control("late", SETTUNER_A)                     # shares the demux of A
        mark = len(rig.srv.out())
        viewer.reader.stop()                                       # A's only viewer leaves
        rig.srv.wait_out(r"have one client only, close it\n", start=mark)
        other = b_viewer(rig)                                      # B takes the freed slot
        rig.stream_channel("late")
        # A's demux went with its last viewer, and with it the control
        # connection's link to it: the PID command fails instead of feeding B.
        self.assertEqual(control_line(ctl, "ADDPID 257"), FAILED)
        self.assertRegex(rig.srv.out()[mark:], r"connect to ctl \d+ 0x0\n")
        self.assert_not_logged("connect stream", rig.srv.out()[mark:])
        self.assert_served([other])
        self.assert_alive(rig)

    def test_stalled_client_closed_after_the_send_limit_others_resume(self):
        # The server's end of a stalled connection takes a few MB before a send
        # blocks; a fast stream gets there soon.
        rig = Rig(self, table_line(REF_A, LINE_A, "gen@16000") + table_line(REF_B, LINE_B, "gen@4000"),
                  args=["-c", "1"])
        viewers = [Viewer(rig, "http"), Viewer(rig, "rtsp"), Viewer(rig, "pair"), b_viewer(rig)]
        self.assert_served(viewers)
        for kind in ("http", "rtsp", "pair"):
            with self.subTest(kind):
                # Reads nothing after its handshake, with a small receive buffer.
                mark = len(rig.srv.out())
                stalled = Viewer(rig, kind, read=False, rcvbuf=4096)
                rig.srv.wait_out(r"client %d close\n" % stalled.fd, start=mark)
                self.assertTrue(is_closed(stalled.sock))
                if stalled.partner:
                    self.assertTrue(is_closed(stalled.partner), "the control partner is closed too")
                self.assert_served(viewers, more=188 * 600)
        out = rig.srv.out()
        self.assert_not_logged("no client at all", out)
        self.assert_not_logged("close demux", out)
        self.assertNotIn("closed " + REF_A, rig.recv.out())
        self.assert_alive(rig)

    def test_64_streaming_clients_and_the_65th_refused(self):
        rig = Rig(self, table_line(REF_A, LINE_A, "gen@1000"))
        viewers = [Viewer(rig, "http") for _ in range(64)]
        self.assertEqual(rig.recv.requests(), ["stream " + REF_A], "one stream request for all")
        self.assert_served(viewers, more=188 * 100)
        for port in (rig.srv.control_port, rig.srv.stream_port):
            n = rig.srv.out().count("no more info available\n") + 1
            refused = rig.srv.connect(port)
            self.addCleanup(refused.close)
            wait_until(lambda: rig.srv.out().count("no more info available\n") >= n, what="the refusal")
            self.assertTrue(is_closed(refused))
            self.assert_served(viewers, more=188 * 100)
        # A viewer that leaves frees its slot for the next one.
        mark = len(rig.srv.out())
        viewers[10].reader.stop()
        rig.srv.wait_out(r"client %d close\n" % viewers[10].fd, start=mark)
        mark = len(rig.srv.out())
        viewers[10] = Viewer(rig, "http")
        self.assertIn("return client info index: 10\n", rig.srv.out()[mark:])
        self.assert_served(viewers, more=188 * 100)
        self.assertEqual(rig.recv.requests(), ["stream " + REF_A])
        self.assert_alive(rig)


    def test_slots_turn_over_as_last_viewers_leave_and_others_arrive(self):
        # Each round the viewers of a service leave at once (closed or reset)
        # and, as they go, a viewer of the same or the other service arrives from
        # another address. More rounds than there are slots: a slot kept or half
        # released after its viewers left would run the table out or feed the
        # newcomer nothing. A short tuner lock keeps the many tunes quick.
        rig = Rig(self, live_table(), lock="20-100")
        before = open_fds(rig.srv.proc.pid)

        def viewer(kind, ref):
            return Viewer(rig, kind) if ref == REF_A else b_viewer(rig) if kind == "http" else \
                Viewer(rig, kind, REF_B, sid=0xB, pmt=0x200, data_pid=0x201)
        shapes = [
            # the viewers that leave, their service, whether they reset, the newcomer's service
            (["http"], REF_A, False, REF_A),
            (["rtsp"], REF_B, True, REF_B),
            (["pair"], REF_A, False, REF_B),
            (["http", "rtsp", "pair"], REF_A, True, REF_A),
            (["http"] * 12, REF_B, False, REF_A),
            (["rtsp", "http"] * 6, REF_A, True, REF_B),
        ]
        for n in range(3):
            for kinds, ref, reset, new_ref in shapes:
                with self.subTest(round=n, leaving=kinds[:3], ref=ref, newcomer=new_ref):
                    leaving = [viewer(kind, ref) for kind in kinds]
                    self.assert_served(leaving, more=188 * 50)
                    for v in leaving:
                        v.reset() if reset else v.reader.stop()
                    newcomer = viewer("http", new_ref)
                    self.assert_served([newcomer])
                    newcomer.reader.stop()
        self.assert_alive(rig)

        def summary():
            with rig.connect() as s:
                s.sendall(b"GET /status.json HTTP/1.0\r\n\r\n")
                return json.loads(recv_until_closed(s).split(b"\r\n\r\n", 1)[1])["summary"]
        wait_until(lambda: summary()["services"] == 0 and summary()["connections"] == 0,
                   what="no slot and no connection left")
        wait_until(lambda: open_fds(rig.srv.proc.pid) <= before, what="the descriptors as before")


class BadInput(FaultTest):

    def test_garbage_binary_and_split_requests(self):
        text = (b"x7#Q-" * 410)[:2047]
        words = (b"lorem ipsum GET /?ref=1:0:1 RTSP HTTP " * 60)[:2047]
        up = (bytes(range(256)) * 8)[:2047]             # starts with NUL
        down = (bytes(range(255, -1, -1)) * 8)[:2047]   # 0xFF first; space and CR before its NUL
        self.assertEqual((len(text), len(words), len(up), len(down)), (2047,) * 4)
        ref_c = "1:0:1:C:0:0:0:0:0:0:"
        getc = http_stream_request(ref_c)
        too_long = b"HTTP/1.0 413 Request Entity Too Large\r\n\r\n"
        cases = [
            # name, port, pieces (each written on its own), replies to them (None:
            # replies not checked, read until the next check), the receiver
            # requests it caused, then:
            #   "options" an OPTIONS request on the connection is answered,
            #   "gettime" a GETTIME line behind a line end is answered, "closed" the
            #   server closed it, "413" the refusal then the close, "tuned" the
            #   stream header arrives
            ("2047 bytes of text", "control", [text], [], "413"),
            ("2047 bytes of words", "control", [words], [], "413"),
            ("a first line that fills the buffer is refused, the request behind it unread",
             "control", [text + rtsp_request("OPTIONS", rtsp_url(), 7)], [], "413"),
            ("binary from NUL up", "control", [up], [], "413"),
            ("binary from 0xFF down", "control", [down], [], "413"),
            ("stream port: 2047 bytes of text", "stream", [text], [], "413"),
            ("control channel: binary from NUL", "control", [b"SETID g1\r\n", up], None, "gettime"),
            ("control channel: 2047 bytes without a line end", "control", [b"SETID g2\r\n", text],
             [OK, FAILED], "closed"),
            ("control channel: binary from 0xFF", "control", [b"SETID g3\r\n", down], None, "gettime"),
            ("stream channel: binary after SETID", "stream", [b"SETID s1\r\n", down], [STREAM_HEADER],
             "closed"),
            ("HTTP request split in its version", "control", [getc[:-9], getc[-9:]], [], "tuned"),
            ("HTTP request split after ref=", "control", [getc[:10], getc[10:]], [], "tuned"),
            ("RTSP request split before CSeq", "control",
             [b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\n", b"CSeq: 4\r\n\r\n"], [("options", 4)],
             "options"),
            ("DESCRIBE in three reads", "control",
             [b"DESCRIBE rtsp://127.0.0.1/?re", b"f=%s RTSP/1.0\r\n" % ref_c.encode(), b"CSeq: 2\r\n\r\n"],
             [("describe", 2)], "options"),
            ("control line split: the line is whole once its end arrives", "control",
             [b"SETID g4\r\nSETTU", SETTUNER_A[5:].encode() + b"\r\n"], [OK, OK], "gettime"),
        ]
        www = TempDir()
        self.addCleanup(www.close)
        rig = Rig(self, live_table() + table_line(ref_c, "+2:300:pmt,301:v\n"), args=["-w", www.path])
        viewers = [Viewer(rig, "http"), Viewer(rig, "rtsp")]
        for n, (name, port, pieces, replies, then) in enumerate(cases):
            with self.subTest(name):
                requests = rig.recv.requests()
                s = rig.connect(rig.srv.control_port if port == "control" else rig.srv.stream_port)
                fd = rig.fd_of[s]
                for piece in pieces:
                    mark = len(rig.srv.out())
                    s.sendall(piece)
                    rig.srv.wait_out(r"(?m)^%d <<" % fd, start=mark)
                for reply in replies or []:
                    if isinstance(reply, tuple) and reply[0] == "options":
                        self.assertEqual(read_rtsp_reply(s), options_reply(s, reply[1]))
                    elif isinstance(reply, tuple):
                        self.assertRegex(read_rtsp_reply(s), rb"^RTSP/1.0 200 OK\r\n(.|\r|\n)*v=0")
                    else:
                        self.assertEqual(recv_exactly(s, len(reply)), reply)
                self.assertLessEqual(set(rig.recv.requests()[len(requests):]), {"stream " + ref_c},
                                     "only the requests for the service ref_c tune it")
                if then == "options":
                    s.sendall(rtsp_request("OPTIONS", rtsp_url(), 50 + n))
                    self.assertEqual(read_rtsp_reply(s), options_reply(s, 50 + n))
                elif then == "gettime":
                    s.sendall(b"\r\nGETTIME \r\n")
                    got = b""
                    while not re.search(rb"(^|\n)\d+ OK\.\r\n$", got):
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, "closed before the GETTIME reply")
                        got += chunk
                elif then == "closed":
                    self.assertTrue(is_closed(s))
                elif then == "413":
                    self.assertEqual(recv_until_closed(s), too_long)
                else:
                    self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
                self.assert_served(viewers, more=188 * 50)
        self.assertEqual(rig.recv.requests(), ["stream " + REF_A, "stream " + ref_c])
        # An HTTP viewer that sends garbage in the middle of its stream keeps
        # it: nothing it sends then is a request. An RTSP viewer whose garbage
        # fills the input buffer is refused behind its last whole frame.
        http, rtsp = viewers
        mark = len(rig.srv.out())
        http.sock.sendall(text)
        rig.srv.wait_out(r"(?m)^%d <<" % http.fd, start=mark)
        rtsp.sock.sendall(up)
        rig.srv.wait_out(r"client %d: request longer than 2047 bytes, refused\n" % rtsp.fd, start=mark)
        rig.srv.wait_out(r"client %d close\n" % rtsp.fd, start=mark)
        self.assert_served([http])
        self.assert_alive(rig)


class Signals(FaultTest):

    def test_sigpipe_from_a_client_gone_mid_stream(self):
        rig = Rig(self, table_line(REF_A, LINE_A))
        viewer = rig.http_stream(REF_A)
        feed = Feeder(rig.writer(0), 0x101, 1, 0x100)
        want = b""
        # A client that closed its end (nothing unread) while the server was held:
        # the first send draws its reset, the next one raises SIGPIPE.
        for attempt in range(4):
            gone = rig.http_stream(REF_A)
            block = feed.block()
            want += block
            self.assertEqual(recv_exactly(gone, 1316 + 1316), pat_burst(1, 1, 0x100) + block[-1316:])
            mark = len(rig.srv.out())
            os.kill(rig.srv.proc.pid, signal.SIGSTOP)
            try:
                wait_until(lambda: process_state(rig.srv.proc.pid) == "T", what="the server stopped")
                gone.close()
                want += feed.block()
            finally:
                os.kill(rig.srv.proc.pid, signal.SIGCONT)
            rig.srv.wait_out(r"client %d close\n" % rig.fd_of[gone], start=mark)
            self.assertEqual(recv_exactly(viewer, len(want)), want, "the viewer gets every block")
            want = b""
            if "SIGPIPE receive, reset it\n" in rig.srv.out():
                break
        self.assertIn("SIGPIPE receive, reset it\n", rig.srv.out())
        for _ in range(3):
            want = feed.block()
            self.assertEqual(recv_exactly(viewer, len(want)), want)
        self.assert_alive(rig)

    def test_sigint_while_streaming_shuts_down_cleanly(self):
        rig = Rig(self, live_table(8000))
        viewers = [Viewer(rig, "http"), Viewer(rig, "rtsp"), Viewer(rig, "pair"), b_viewer(rig)]
        self.assert_served(viewers)
        rig.srv.signal(signal.SIGINT)
        self.assertEqual(rig.srv.wait_exit(), 0)
        out = rig.srv.out()
        m = re.search(r"(?ms)^ctrl \+c\n.*^closing app\n", out)
        self.assertIsNotNone(m, out[-2000:])
        # After the last line of the loop only the device slots are closed.
        tail = out[out.index("closing app\n") + len("closing app\n"):]
        self.assertRegex(tail, r"^(close demux -?\d+ 0\n)+$")
        self.assertEqual(len(tail.splitlines()), 2, "one line for each of the two slots")
        for v in viewers:
            v.reader.wait_closed()
            v.check(self)
        self.assertTrue(is_closed(viewers[2].partner))
        wait_until(lambda: "closed " + REF_A in rig.recv.out() and "closed " + REF_B in rig.recv.out(),
                   what="the em2 sockets closed")
        err = rig.srv.err()
        for complaint in ("Sanitizer", "runtime error", "==ERROR", "Invalid read", "Invalid write"):
            self.assertNotIn(complaint, err)


if __name__ == "__main__":
    unittest.main()
