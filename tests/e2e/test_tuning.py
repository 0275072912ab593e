"""End to end: tuning through the simulated receiver's web interface: the stream and
zap requests, the PID lines and the devices they open, text that arrives later on the
em2 socket, receivers that fail, requests that share one tune, zapping, the sixteen demux
slots and the service references."""
import locale
import os
import re
import time
import unittest

from harness import (HTTP_STATUS, STREAM_HEADER, Feeder, Receiver, Rig, TempDir, free_port,
                     http_stream_request, open_fifo_writer, pat_burst, read_rtsp_reply, receiver_stream_command,
                     recv_exactly, recv_until_closed, rtsp_frame, rtsp_request, rtsp_url, table_line, ts_block,
                     ts_pid, wait_until, whole_packets, client_address)


def refused(test, sock, status):
    """The stream request on sock got the status line of status alone, then the close."""
    test.assertEqual(recv_until_closed(sock), HTTP_STATUS[status])


def rtsp(sock, method, url, cseq):
    """Sends an RTSP request; its reply."""
    sock.sendall(rtsp_request(method, url, cseq))
    return read_rtsp_reply(sock)


REF = "1:0:1:1:1:1:C00000:0:0:0:"
LINE = "+0:100:pmt,101:v\n"
def household(rig, n):
    """n connections to the server from four hosts, accepted."""
    return [rig.connect(source=client_address(k % 4)) for k in range(n)]


def plays(sock, pid, packets=20):
    """True when sock, after its stream header, brings packets of pid."""
    if recv_exactly(sock, len(STREAM_HEADER)) != STREAM_HEADER:
        return False
    data = b""
    while sum(1 for p in whole_packets(data) if ts_pid(p) == pid) < packets:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        data += chunk
    return True


class Requests(unittest.TestCase):

    def test_one_stream_request_shared_by_a_second_client(self):
        rig = Rig(self, table_line(REF, LINE))
        first = rig.http_stream(REF)
        self.assertEqual(rig.recv.requests(), ["stream " + REF])
        second = rig.http_stream(REF)
        rig.srv.wait_out(r"Ref: %s \(1,0\) have instance, connect it\n" % re.escape(REF))
        self.assertEqual(rig.recv.requests(), ["stream " + REF], "no second request")
        self.assertEqual(len([l for l in rig.dmx_log() if l.startswith("SET_BUFFER_SIZE")]), 1)
        feed = Feeder(rig.writer(0), 0x101, 1, 0x100)
        want = feed.block(5)
        for s in (first, second):
            self.assertEqual(recv_exactly(s, len(want)), want)
        # The first client leaves; the second stays attached.
        first.close()
        rig.srv.wait_out(r"have demux \d+ 0\n")
        want = feed.block(2)
        self.assertEqual(recv_exactly(second, len(want)), want)
        self.assertNotIn("closed " + REF, rig.recv.out())
        # The last client leaves: em2 socket and device closed.
        second.close()
        rig.srv.wait_out(r"have one client only, close it\n")
        rig.srv.wait_out(r"close demux \d+ 0\n")
        wait_until(lambda: "closed " + REF in rig.recv.out(), what="em2 socket closed")

    def test_pid_lines_open_the_named_device_and_add_pids(self):
        cases = [
            # name, PID lines, device opened, PIDs added (the SDT's 17 behind the
            # first line's), PMT PID (None: not learnt)
            ("pmt first", "+1:1f4:pmt,1f5:a,1f6:b\n", 1, [500, 501, 502, 17], 500),
            ("pmt named last", "+1:1f5:a,1f4:pmt\n", 1, [501, 500, 17], None),
            ("PID 0 never added", "+2:0:pat,100:pmt,101:v\n", 2, [256, 257, 17], 256),
            ("0x prefix", "+3:0x100:pmt,0x101:v\n", 3, [256, 257, 17], 256),
            ("second line uses the open device", "+3:100:pmt,101:v\n+0:102:a,103:pmt,104:b\n", 3,
             [256, 257, 17, 258, 259, 260], 256),
            ("no stream first", "=NO STREAM\n+2:100:pmt,101:v\n", 2, [256, 257, 17], 256),
            ("last line without line feed", "+1:100:pmt,101:v\n+1:105:x", 1, [256, 257, 17], 256),
            ("the receiver names the SDT", "+2:100:pmt,11:sdt\n", 2, [256, 17], 256),
        ]
        refs = ["1:0:1:%X:0:0:0:0:0:0:" % (0x20 + n) for n in range(len(cases))]
        table = "".join(table_line(ref, case[1]) for ref, case in zip(refs, cases))
        rig = Rig(self, table)
        for ref, (name, body, dev, pids, pmt) in zip(refs, cases):
            with self.subTest(name):
                base_log, base_err = len(rig.dmx_log()), len(rig.srv.err())
                s = rig.http_stream(ref)
                rig.srv.wait_out(r"demux \d+ \+%d \(0x%x\)\n" % (pids[-1], pids[-1]))
                want = ["SET_BUFFER_SIZE dev=demux%d size=1048576" % dev,
                        "SET_PES_FILTER dev=demux%d pid=0 input=0 output=3 pes_type=20 flags=4" % dev]
                want += ["ADD_PID dev=demux%d pid=%d" % (dev, p) for p in pids]
                self.assertEqual(rig.dmx_log()[base_log:], want)
                learnt = re.findall(r"get pmt pid=(\d+)\n", rig.srv.err()[base_err:])
                self.assertEqual(learnt, [str(pmt)] if pmt else [])
                # The bursts show the PMT PID that was learnt; none without one.
                w = open_fifo_writer(rig.fifo(dev))
                try:
                    block = ts_block(0x101, 3)
                    os.write(w, block)
                    sid = int(ref.split(":")[3], 16)
                    burst = pat_burst(1, sid, pmt) if pmt else b""
                    self.assertEqual(recv_exactly(s, len(burst) + len(block)), burst + block)
                finally:
                    os.close(w)
                s.close()
                wait_until(lambda: "closed " + ref in rig.recv.out(), what="the demux of " + name)

    def test_unusable_answers_fail_the_tune(self):
        cases = [
            # name, body, log line
            ("line of neither form", "junk\n+0:100:pmt,101:v\n", "line: 'junk'\n"),
            ("answer without a whole line", "+0:100:pmt,101:v", None),
        ]
        refs = ["1:0:1:%X:0:0:0:0:0:0:" % (0x40 + n) for n in range(len(cases))]
        rig = Rig(self, "".join(table_line(ref, c[1]) for ref, c in zip(refs, cases)))
        for ref, (name, body, line) in zip(refs, cases):
            with self.subTest(name):
                base = len(rig.srv.out())
                if line is None:
                    # Nothing parsed: the tune stands, but no device is opened.
                    s = rig.http_stream(ref)
                    rig.srv.wait_out(r"fd 0 add to master\n", start=base)
                    s.close()
                    wait_until(lambda: "closed " + ref in rig.recv.out(), what="em2 closed")
                else:
                    s = rig.http_get(ref)
                    refused(self, s, 503)
                    rig.srv.wait_out(r"tune failed -1\n", start=base)
                    self.assertIn(line, rig.srv.out()[base:])
                    self.assertIn("demux_tune %s freq: 0 failed\n" % ref, rig.srv.out()[base:])
                self.assertEqual(rig.dmx_log(), [], "no device opened")

    def test_no_stream_then_a_later_line_opens_the_device(self):
        rig = Rig(self, table_line(REF, mode="nostream"))
        s = rig.http_stream(REF)
        rig.srv.wait_out(r"no stream\n")
        self.assertEqual(rig.dmx_log(), [])
        receiver_stream_command(rig.recv, "send %s +1:100:pmt,101:v\\n" % REF)
        rig.srv.wait_out(r"Demux '%s' opened fd: \d+\n" % re.escape(rig.fifo(1)))
        rig.srv.wait_out(r"demux \d+ \+17 \(0x11\)\n")
        self.assertEqual(rig.dmx_log()[2:], ["ADD_PID dev=demux1 pid=256", "ADD_PID dev=demux1 pid=257",
                                             "ADD_PID dev=demux1 pid=17"])
        want = Feeder(rig.writer(1), 0x101, 1, 0x100).block(4)
        self.assertEqual(recv_exactly(s, len(want)), want)

    def test_receiver_closing_em2_leaves_the_stream_going(self):
        rig = Rig(self, table_line(REF, LINE))
        s = rig.http_stream(REF)
        feed = Feeder(rig.writer(0), 0x101, 1, 0x100)
        want = feed.block(4)
        self.assertEqual(recv_exactly(s, len(want)), want)
        receiver_stream_command(rig.recv, "close " + REF)
        rig.srv.wait_out(r"recv failed, close em2 socket\n")
        for _ in range(2):
            want = feed.block(3)
            self.assertEqual(recv_exactly(s, len(want)), want)
        self.assertNotIn("close demux", rig.srv.out())

    def test_service_error_and_zap_retry(self):
        cases = [
            # name, mode, options, receiver requests, tuned
            ("zap then retry", "errorunlesszapped", [], ["stream", "zap", "stream"], True),
            ("-t: no zap", "errorunlesszapped", ["-t"], ["stream"], False),
            ("zap does not help", "error", [], ["stream", "zap", "stream"], False),
        ]
        for name, mode, args, requests, tuned in cases:
            with self.subTest(name):
                rig = Rig(self, table_line(REF, LINE, mode=mode), args=args)
                if tuned:
                    s = rig.http_stream(REF)
                else:
                    s = rig.http_get(REF)
                    refused(self, s, 404)
                    rig.srv.wait_out(r"tune failed -100\n")
                self.assertEqual(rig.recv.requests(), [r + " " + REF for r in requests])
                out = rig.srv.out()
                self.assertRegex(out, r"no service %s, close it \d+\n" % re.escape(REF))
                if "zap" in requests:
                    self.assertIn("demux_tune %s freq: 0 failed, will zap\n" % REF, out)
                    self.assertIn("zap to %s\n" % REF, out)
                    self.assertRegex(out, r"close zap socket \d+\n")
                else:
                    self.assertIn("demux_tune %s freq: 0 failed\n" % REF, out)
                    self.assertNotIn("zap to", out)
                if tuned:
                    want = Feeder(rig.writer(0), 0x101, 1, 0x100).block(2)
                    self.assertEqual(recv_exactly(s, len(want)), want)
                elif "zap" in requests:
                    self.assertIn("tune faild after zap -100\n", out)
                rig.srv.kill()
                rig.recv.kill()

    def test_receiver_failures_fail_the_tune_and_the_server_goes_on(self):
        cases = [
            # mode, what the server logs
            ("nobody", r"close http socket \d+\n"),
            ("close", r"http read failed 0\n"),
            ("hang", r"http read failed -1\n"),
            ("half", r"close http socket \d+\n"),
        ]
        refs = {mode: "1:0:1:%X:0:0:0:0:0:0:" % (0x50 + n) for n, (mode, _) in enumerate(cases)}
        table = table_line(REF, LINE) + "".join(table_line(refs[m], mode=m) for m, _ in cases)
        rig = Rig(self, table, args=["-R", "0.5"], lock=0)  # no tuner lock: -R 0.5 leaves it no room
        viewer = rig.http_stream(REF)
        feed = Feeder(rig.writer(0), 0x101, 1, 0x100)
        for mode, line in cases:
            with self.subTest(mode):
                base = len(rig.srv.out())
                s = rig.http_get(refs[mode])
                refused(self, s, 503)
                rig.srv.wait_out(r"tune failed -1\n", start=base)
                self.assertRegex(rig.srv.out()[base:], line)
                self.assertNotIn("zap to", rig.srv.out()[base:])
                # The viewer of another service is still served.
                want = feed.block(2)
                self.assertEqual(recv_exactly(viewer, len(want)), want)
        self.assertEqual(rig.recv.requests(), ["stream " + REF] + ["stream " + refs[m] for m, _ in cases])

    def test_unreachable_receiver_fails_the_tune(self):
        port = free_port()
        rig = Rig(self, table_line(REF, LINE), receiver_addr="127.0.0.1:%d" % port)
        s = rig.http_get(REF)
        refused(self, s, 503)
        rig.srv.wait_out(r"tune failed -1\n")
        self.assertIn("cannot connect to the server 127.0.0.1:%d" % port, rig.srv.err())
        self.assertEqual(rig.recv.requests(), [])

    def test_receiver_address_option_selects_the_receiver(self):
        other_tmp = TempDir()
        self.addCleanup(other_tmp.close)
        other = Receiver(other_tmp, table_line(REF, LINE), other_tmp.fifos())
        self.addCleanup(other.kill)
        rig = Rig(self, table_line(REF, LINE), receiver_addr=other.address)
        rig.http_stream(REF)
        self.assertEqual(other.requests(), ["stream " + REF])
        self.assertEqual(rig.recv.requests(), [], "the receiver that -r did not name")


class SharedTunes(unittest.TestCase):
    """Requests that come while the tune for their service runs wait for it."""

    def test_requests_during_one_tune_share_it(self):
        for count in (4, 20):
            with self.subTest(count=count):
                rig = Rig(self, table_line(REF, LINE, "gen@2000"), profile="real", lock=1000)
                clients = household(rig, count)
                for c in clients:
                    c.sendall(http_stream_request(REF))
                for n, c in enumerate(clients):
                    self.assertTrue(plays(c, 0x101), "client %d plays" % n)
                self.assertEqual(rig.recv.requests(), ["stream " + REF])
                self.assertEqual(len([l for l in rig.dmx_log() if l.startswith("SET_BUFFER_SIZE")]), 1,
                                 "one device open")
                self.assertEqual(rig.count(r"is being tuned, wait for it$"), count - 1)
                rig.srv.kill()
                rig.recv.kill()

    def test_a_waiter_plays_when_the_one_who_started_the_tune_is_refused_at_its_end(self):
        # The first request is followed by one the server refuses: as the tune
        # ends, the first is attached, refused and closed, alone on the service
        # for a moment, while the second still waits to be attached to it.
        rig = Rig(self, table_line(REF, LINE, "gen@2000"), profile="real", lock=1000)
        first, second = household(rig, 2)
        first.sendall(http_stream_request(REF) + b"\x01\r\n\r\n")
        rig.srv.wait_out(r"tune to '%s'\n" % re.escape(REF))
        second.sendall(http_stream_request(REF))
        rig.srv.wait_out(r"is being tuned, wait for it\n")
        self.assertTrue(plays(second, 0x101), "the waiter plays")
        self.assertEqual(rig.recv.requests(), ["stream " + REF])

    def test_a_failed_shared_tune_gives_every_waiter_its_error(self):
        cases = [
            # name, mode, options, status
            ("no such service", "error", ["-t"], 404),
            ("receiver silent past -R", "hang", ["-R", "1"], 503),
        ]
        for name, mode, args, status in cases:
            with self.subTest(name):
                rig = Rig(self, table_line(REF, mode=mode), args=args, profile="real", lock=1000)
                clients = household(rig, 4)
                for c in clients:
                    c.sendall(http_stream_request(REF))
                for c in clients:
                    refused(self, c, status)
                self.assertEqual(rig.recv.requests(), ["stream " + REF])
                self.assertEqual(rig.count(r"^tune failed %d$" % (-100 if status == 404 else -1)), 4)
                rig.srv.kill()
                rig.recv.kill()


class Zapping(unittest.TestCase):

    def test_zapping_through_services_a_second_apart(self):
        """One person alone zaps through four services on other transponders, each
        opened a second after the last (or once the last played): each needs a zap,
        the receiver takes its tuner-lock time for each request, and each plays."""
        refs = ["1:0:1:%X:%X:1:C00000:0:0:0:" % (0x20 + n, 0x10 + n) for n in range(4)]
        table = "".join(table_line(ref, LINE, "gen@2000", mode="errorunlesszapped") for ref in refs)
        rig = Rig(self, table, profile="real")
        last = None
        for ref in refs:
            if last is not None:
                time.sleep(max(0.0, last + 1.0 - time.monotonic()))
            last = time.monotonic()
            s = rig.connect(source="127.0.0.2")
            s.sendall(http_stream_request(ref))
            self.assertTrue(plays(s, 0x101), ref)
            s.close()
        self.assertEqual(rig.recv.requests(), [k + " " + ref for ref in refs for k in ("stream", "zap", "stream")])
        self.assertEqual(rig.count(r"refused: last zap"), 0)

    def test_unknown_services_asked_at_once_zap_the_receiver_once(self):
        """Nobody watches, and eight hosts ask for services the receiver does not have:
        the first zap finds nothing, so the others are refused until the zap gap passed."""
        rig = Rig(self, "", profile="real")
        refs = ["1:0:1:%X:0:0:0:0:0:0:" % (0x700 + n) for n in range(8)]
        clients = [rig.connect(source=client_address(n)) for n in range(8)]
        for c, ref in zip(clients, refs):
            c.sendall(http_stream_request(ref))
        for c in clients:
            refused(self, c, 404)
        zaps = [r for r in rig.recv.requests() if r.startswith("zap ")]
        self.assertEqual(len(zaps), 1, zaps)
        self.assertEqual(rig.count(r"^zap to \S+ refused: last zap \d+ ms ago$"), 7)

    def test_the_service_error_counts_under_any_status(self):
        cases = [
            # name, mode, options, receiver requests, status
            ("service error under 500: zap and retry", "errorunlesszapped;status=500", [],
             ["stream", "zap", "stream"], 503),
            ("service error under 500 with -t", "error;status=500", ["-t"], ["stream"], 404),
            ("PID lines under 500 are not used", "lines;status=500", [], ["stream"], 503),
        ]
        for name, mode, args, requests, status in cases:
            with self.subTest(name):
                rig = Rig(self, table_line(REF, LINE, mode=mode), args=args, profile="real")
                s = rig.http_get(REF)
                refused(self, s, status)
                self.assertEqual(rig.recv.requests(), [r + " " + REF for r in requests])
                self.assertEqual(rig.dmx_log(), [], "no device opened")
                rig.srv.kill()
                rig.recv.kill()


class DemuxSlots(unittest.TestCase):

    def test_sixteen_slots_then_refused_until_one_is_free(self):
        refs = ["1:0:1:%X:0:0:0:0:0:0:" % (0x100 + n) for n in range(17)]
        # The element list starts at the fourth character of a line whatever the width
        # of the device number, so two-digit lines lead with a PID 0 element.
        table = "".join(table_line(ref, ("+%d:100:pmt,101:v\n" if n < 10 else "+%d:0:x,100:pmt,101:v\n") % n)
                        for n, ref in enumerate(refs))
        rig = Rig(self, table, fifos=17)
        clients = [rig.http_stream(ref) for ref in refs[:16]]
        s = rig.http_get(refs[16])
        refused(self, s, 503)
        rig.srv.wait_out(r"reach the max demux, deline\n")
        self.assertNotIn("stream " + refs[16], rig.recv.requests())
        # An open service is still shared.
        shared = rig.http_stream(refs[3])
        rig.srv.wait_out(r"Ref: %s \(259,0\) have instance, connect it\n" % re.escape(refs[3]))
        # A slot freed by its last client is taken by the next service.
        clients[5].close()
        wait_until(lambda: "closed " + refs[5] in rig.recv.out(), what="slot 5 freed")
        late = rig.http_stream(refs[16])
        rig.srv.wait_out(r"Demux '%s' opened fd: \d+\n" % re.escape(rig.fifo(16)))
        want = Feeder(rig.writer(16), 0x101, 0x110, 0x100).block(2)
        self.assertEqual(recv_exactly(late, len(want)), want)
        want = Feeder(rig.writer(3), 0x101, 0x103, 0x100).block(2)
        for c in (clients[3], shared):
            self.assertEqual(recv_exactly(c, len(want)), want)

    def test_client_alone_on_its_demux_is_tuned_anew_on_it(self):
        ref_a, ref_b = "1:0:1:A:0:0:0:0:0:0:", "1:0:1:B:0:0:0:0:0:0:"
        rig = Rig(self, table_line(ref_a, "+0:100:pmt,101:v\n") + table_line(ref_b, "+1:200:pmt,201:v\n"))
        s = rig.connect()
        url_a, url_b = (rtsp_url(ref, rig.srv.control_port) for ref in (ref_a, ref_b))
        self.assertTrue(rtsp(s, "DESCRIBE", url_a, 1).startswith(b"RTSP/1.0 200 OK\r\n"))
        em2 = int(rig.srv.wait_out(r"add em2 socket (\d+) to master\n").group(1))
        self.assertTrue(rtsp(s, "DESCRIBE", url_b, 2).startswith(b"RTSP/1.0 200 OK\r\n"))
        out = rig.srv.out()
        self.assertIn("client have connected, and which the demux have one client only\n", out)
        self.assertIn("Close em2 socket %d\n" % em2, out)
        wait_until(lambda: "closed " + ref_a in rig.recv.out(), what="the old em2 socket closed")
        # A's device is closed; B's PID line names demux1, which is opened with
        # B's PIDs alone.
        self.assertEqual(rig.dmx_log(), [
            "SET_BUFFER_SIZE dev=demux0 size=1048576",
            "SET_PES_FILTER dev=demux0 pid=0 input=0 output=3 pes_type=20 flags=4",
            "ADD_PID dev=demux0 pid=256", "ADD_PID dev=demux0 pid=257", "ADD_PID dev=demux0 pid=17",
            "SET_BUFFER_SIZE dev=demux1 size=1048576",
            "SET_PES_FILTER dev=demux1 pid=0 input=0 output=3 pes_type=20 flags=4",
            "ADD_PID dev=demux1 pid=512", "ADD_PID dev=demux1 pid=513", "ADD_PID dev=demux1 pid=17"])
        self.assertTrue(rtsp(s, "PLAY", url_b, 3).startswith(b"RTSP/1.0 200 OK\r\n"))
        w = rig.writer(1)
        block = ts_block(0x201, 2)
        os.write(w, block)
        want = rtsp_frame(pat_burst(1, 0xB, 0x200)) + rtsp_frame(block)
        self.assertEqual(recv_exactly(s, len(want)), want)

    def test_client_leaving_a_shared_demux_for_another_service(self):
        ref_a, ref_b = "1:0:1:A:0:0:0:0:0:0:", "1:0:1:B:0:0:0:0:0:0:"
        rig = Rig(self, table_line(ref_a, "+0:100:pmt,101:v\n") + table_line(ref_b, "+1:200:pmt,201:v\n"))
        url_a, url_b = (rtsp_url(ref, rig.srv.control_port) for ref in (ref_a, ref_b))
        movers, stayer = rig.connect(), rig.connect()
        for n, s in enumerate((movers, stayer)):
            for cseq, method in enumerate(("DESCRIBE", "PLAY"), 1):
                self.assertTrue(rtsp(s, method, url_a, cseq).startswith(b"RTSP/1.0 200 OK\r\n"))
        # The first client of A's chain moves to B: a new slot, A untouched.
        for cseq, method in enumerate(("DESCRIBE", "PLAY"), 3):
            self.assertTrue(rtsp(movers, method, url_b, cseq).startswith(b"RTSP/1.0 200 OK\r\n"))
        rig.srv.wait_out(r"Demux '%s' opened fd: \d+\n" % re.escape(rig.fifo(1)))
        self.assertNotIn("client have connected", rig.srv.out())
        self.assertNotIn("closed " + ref_a, rig.recv.out())
        wa, wb = rig.writer(0), rig.writer(1)
        block_a, block_b = ts_block(0x101, 2), ts_block(0x201, 3)
        os.write(wa, block_a)
        want = rtsp_frame(pat_burst(1, 0xA, 0x100)) + rtsp_frame(block_a)
        self.assertEqual(recv_exactly(stayer, len(want)), want, "A's other client stays attached")
        os.write(wb, block_b)
        want = rtsp_frame(pat_burst(1, 0xB, 0x200)) + rtsp_frame(block_b)
        self.assertEqual(recv_exactly(movers, len(want)), want, "only B's data after the move")


class References(unittest.TestCase):

    def test_unsafe_bytes_percent_encoded_in_the_request(self):
        enc = locale.getpreferredencoding(False)
        try:
            high = "\u00e9".encode(enc)     # as the receiver's table file holds it
        except UnicodeEncodeError:
            high = b""
        high_enc = "".join("%%%02X" % b for b in high)
        cases = [
            # name, reference the client sends, as it goes out, as the receiver decodes it, tuned
            ("ordinary", b"1:0:19:1B1D:802:2:11A0000:0:0:0:", "1:0:19:1B1D:802:2:11A0000:0:0:0:",
             b"1:0:19:1B1D:802:2:11A0000:0:0:0:", True),
            ("space, & and #", b"1:0:1:6D66:a b&c#d:", "1:0:1:6D66:a%20b%26c%23d:", b"1:0:1:6D66:a b&c#d:", True),
            ("control and high bytes", b"1:0:1:6D67:\x01\x7f" + high + b":",
             "1:0:1:6D67:%01%7F" + high_enc + ":", b"1:0:1:6D67:\x01\x7f" + high + b":", True),
            ("the client's own encoding", b"1:0:1:6D68:%41%2F:", "1:0:1:6D68:%41%2F:", b"1:0:1:6D68:A/:", True),
            ("CR LF cannot split the request", b"1:0:1:6D69:x\r\nEvil: y", "1:0:1:6D69:x%0D%0AEvil:%20y",
             b"1:0:1:6D69:x??Evil: y", False),
        ]
        table = ""
        dev = 0
        for name, _, _, decoded, tuned in cases:
            if tuned:
                table += table_line(decoded.decode(enc), "+%d:100:pmt,101:v\n" % dev)
                dev += 1
        rig = Rig(self, table, args=["-v", "11"])
        for name, sent, wire, decoded, tuned in cases:
            with self.subTest(name):
                base_out, base_req = len(rig.srv.out()), len(rig.recv.requests(raw=True))
                s = rig.http_get(sent)
                if tuned:
                    self.assertEqual(recv_exactly(s, 61)[:15], b"HTTP/1.1 200 OK")
                else:
                    refused(self, s, 404)
                    rig.srv.wait_out(r"tune faild after zap", start=base_out)
                out = rig.srv.out()[base_out:]
                self.assertIn(">>GET /web/stream?StreamService=%s HTTP/1.0\r\n\r\n\n>>\n" % wire, out)
                kinds = [b"stream"] if tuned else [b"stream", b"zap", b"stream"]
                self.assertEqual(rig.recv.requests(raw=True)[base_req:], [k + b" " + decoded for k in kinds])
                if not tuned:
                    self.assertIn(">>GET /web/zap?sRef=%s HTTP/1.0\r\n\r\n\n>>\n" % wire, out)

    def test_reference_over_63_characters_refused(self):
        ref63 = "1:0:1:6D66:" + "B" * 51 + ":"
        ref64 = ref63 + "C"
        self.assertEqual((len(ref63), len(ref64)), (63, 64))
        rig = Rig(self, table_line(ref63, LINE) + table_line(ref64, "+1:100:pmt,101:v\n"))
        rig.http_stream(ref63)
        self.assertEqual(rig.recv.requests(), ["stream " + ref63])
        # Longer, and beginning with the open 63-character reference: refused, not shared.
        for ref in (ref64, ref64 + "D" * 100):
            with self.subTest(length=len(ref)):
                base = len(rig.srv.out())
                s = rig.http_get(ref)
                refused(self, s, 404)
                rig.srv.wait_out(r"service reference longer than 63 characters, tune refused\n", start=base)
                self.assertNotIn("have instance", rig.srv.out()[base:])
                self.assertIn("tune failed -1\n", rig.srv.out()[base:])
        self.assertEqual(rig.recv.requests(), ["stream " + ref63])


if __name__ == "__main__":
    unittest.main()
