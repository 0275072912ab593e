"""End to end: the demux device (through the preloaded ioctl double), the injected PAT
bursts, the fan-out of device blocks to RTSP and HTTP clients, and a stalled last
client. (Failed reads and clients that break or stall while others watch are in
test_faults.)"""
import os
import re
import unittest

from harness import (FAILED, HTTP_STATUS, LINE_A, OK, REF_A, SETTUNER_A, TIMEOUT, TS_PACKET_SIZE,
                     Feeder, Rig, TempDir, Viewer, control_line, gen_sequence_breaks, is_closed,
                     is_injected_pat, live_table, pat_burst, pat_packet, pid0_runs, read_rtsp_reply,
                     receiver_stream_command, recv_exactly, recv_until_closed, rtsp_frame,
                     rtsp_frames, rtsp_request, rtsp_url, table_line, ts_block, ts_cc, ts_pid, ts_split,
                     wait_until, whole_packets)


def settuner(type_, n1, n2, n3, sid):
    """A SETTUNER line and the service reference the server builds from it."""
    line = "SETTUNER %d %d %d %d 0 0 0 0 0 0 0 %d\r\n" % (type_, n1, n2, n3, sid)
    ref = "%X:%X:%X:%X:%X:%X:%X:%X:%X:%X:" % (1, 0, n3 & 0x1F, sid, n2 >> 16, n2 & 0xFFFF, n1, 0, 0, 0)
    return line, ref


def rtsp_play(rig, ref):
    """An RTSP client that sent DESCRIBE, SETUP and PLAY for ref, each answered 200."""
    s = rig.connect()
    url = rtsp_url(ref, rig.srv.control_port)
    for cseq, method in enumerate(("DESCRIBE", "SETUP", "PLAY"), 1):
        s.sendall(rtsp_request(method, url, cseq))
        reply = read_rtsp_reply(s)
        assert reply.startswith(b"RTSP/1.0 200 OK\r\n"), reply
    return s


REF, LINE = REF_A, LINE_A       # service id 1; PMT PID 0x100, video 0x101 on demux0


class DemuxDevice(unittest.TestCase):
    """Opening and configuring the device, and the PIDs of its filter."""

    def run_steps(self, rig, c, steps):
        """Sends each (command, reply, ioctls) step's command on c and checks
        its reply and the ioctls it made on the device, in order."""
        base = len(rig.dmx_log())
        for cmd, reply, ioctls in steps:
            with self.subTest(cmd=cmd):
                self.assertEqual(control_line(c, cmd), reply)
                self.assertEqual(rig.dmx_log()[base:], ioctls)
                base += len(ioctls)

    def test_device_opened_with_buffer_filter_and_pids(self):
        ref = "1:0:19:2:3:4:5:0:0:0:"
        rig = Rig(self, table_line(ref, "+2:100:pmt,0:pat,101:v,102:a\n"))
        rig.http_stream(ref)
        m = rig.srv.wait_out(r"Demux '%s' opened fd: (\d+)\n" % re.escape(rig.fifo(2)))
        fd = int(m.group(1))
        rig.srv.wait_out(r"demux %d \+17 \(0x11\)\n" % fd)
        self.assertEqual(rig.dmx_log(), [
            "SET_BUFFER_SIZE dev=demux2 size=1048576",
            "SET_PES_FILTER dev=demux2 pid=0 input=0 output=3 pes_type=20 flags=4",
            "ADD_PID dev=demux2 pid=256",    # PID 0 of the line is never added
            "ADD_PID dev=demux2 pid=257",
            "ADD_PID dev=demux2 pid=258",
            "ADD_PID dev=demux2 pid=17",     # the SDT, for the service names
        ])
        out = rig.srv.out()
        self.assertIn("pes_type = DMX_PES_OTHER\n", out)
        self.assertIn("demux %d +256 (0x100)\n" % fd, out)

    def test_pid_commands_add_and_remove_on_the_device(self):
        line, ref = settuner(1, 1, 2, 3, 4)
        rig = Rig(self, table_line(ref, "+1:100:pmt,101:v\n"))
        c = rig.control("pids", line)
        fd = int(rig.srv.wait_out(r"opened fd: (\d+)\n").group(1))
        steps = [
            # command, reply, ioctls it makes
            ("ADDPID 300,301", OK, ["ADD_PID dev=demux1 pid=300", "ADD_PID dev=demux1 pid=301"]),
            ("ADDPID 300", OK, []),                            # already in the filter
            ("DELPID 301", OK, ["REMOVE_PID dev=demux1 pid=301"]),
            ("DELPID 999", OK, []),                            # not in the filter
            ("ADDPID 301", OK, ["ADD_PID dev=demux1 pid=301"]),
            ("ADDPID 0,302", OK, ["ADD_PID dev=demux1 pid=302"]),     # 0 skipped
            # a number that is no PID refuses the line whole
            ("ADDPID 303,-5", FAILED, []),
            ("ADDPID 303,0x1f4", FAILED, []),
            ("ADDPID 303,8192", FAILED, []),
            ("ADDPID 303,65537", FAILED, []),
            ("ADDPID 1e3", FAILED, []),
            ("ADDPID 12abc", FAILED, []),
            ("DELPID 302,-1", FAILED, []),
            ("ADDPID 0", OK, []),
            ("DELPID ", FAILED, []),                           # no PID at all
        ]
        self.run_steps(rig, c, steps)
        out = rig.srv.out()
        self.assertIn("demux %d -301 (0x12d)\n" % fd, out)
        self.assertIn("fd %d add to master\n" % fd, out)

    def test_pid_filter_is_the_union_of_each_clients_own_pids(self):
        line, ref = settuner(1, 7, 0, 0, 9)
        rig = Rig(self, table_line(ref, LINE))         # the receiver's line: 256, 257
        a = rig.control("a", line)
        b = rig.control("b", line, source="127.0.0.2")  # another host shares a's demux
        fd = int(rig.srv.wait_out(r"opened fd: (\d+)\n").group(1))
        pids = lambda *ps: ["%s dev=demux0 pid=%d" % (op, p) for op, p in ps]
        steps = [
            # connection, command, reply, ioctls it makes
            (a, "ADDPID " + ",".join(str(p) for p in range(512, 520)), OK,
             pids(*(("ADD_PID", p) for p in range(512, 520)))),
            (a, "ADDPID 520", FAILED, []),                 # over its address's share of eight
            (b, "ADDPID 530,531,532,533,534,535", OK, pids(*(("ADD_PID", p) for p in range(530, 536)))),
            (b, "ADDPID 536", FAILED, []),                 # all 16 entries in use
            (b, "ADDPID 512", OK, []),                     # a's, now b's too
            (a, "DELPID 512", OK, []),                     # b still wants it
            (a, "DELPID 513", OK, pids(("REMOVE_PID", 513))),
            (b, "ADDPID 536", OK, pids(("ADD_PID", 536))),  # takes 513's entry
            (b, "DELPID 256,257,514", OK, []),             # the receiver's and a's stay
            (b, "ADDPID 537,512,538", FAILED, []),         # all or nothing
        ]
        base = len(rig.dmx_log())
        for c, cmd, reply, ioctls in steps:
            with self.subTest(cmd=cmd):
                self.assertEqual(control_line(c, cmd), reply)
                self.assertEqual(rig.dmx_log()[base:], ioctls)
                base += len(ioctls)
        self.assertIn("demux %d +536 (0x218) refused, all 16 PID entries in use\n" % fd, rig.srv.out())
        self.assertIn("more than 8 PIDs from its address, refused\n", rig.srv.out())
        # a leaves: the PIDs only a held leave the filter; b's stay.
        a.close()
        wait_until(lambda: len(rig.dmx_log()) >= base + 6, what="a's PIDs removed")
        self.assertEqual(sorted(rig.dmx_log()[base:]), pids(*(("REMOVE_PID", p) for p in range(514, 520))))

    def test_the_sdt_pid_stays_on_the_device_whatever_a_client_does_with_it(self):
        line, ref = settuner(1, 7, 0, 0, 10)
        rig = Rig(self, table_line(ref, LINE))
        a = rig.control("a", line)
        rig.srv.wait_out(r"demux \d+ \+17 \(0x11\)\n")
        base = len(rig.dmx_log())
        self.assertEqual(rig.dmx_log()[-1], "ADD_PID dev=demux0 pid=17")
        # A client's own PID 17 is already there; dropping it leaves the server's.
        for cmd in ("ADDPID 17", "DELPID 17", "ADDPID 17,512", "DELPID 512,17"):
            with self.subTest(cmd=cmd):
                self.assertEqual(control_line(a, cmd), OK)
        self.assertEqual(rig.dmx_log()[base:], ["ADD_PID dev=demux0 pid=512", "REMOVE_PID dev=demux0 pid=512"])

    def test_refused_device_setup_fails_the_tune(self):
        fails = TempDir()
        self.addCleanup(fails.close)
        fail_file = fails.join("refuse")
        cases = [
            # refusal, ref, PID line, stdout text, stderr text, ioctls
            ("SET_BUFFER_SIZE", "1:0:1:11:0:0:0:0:0:0:", "+0:100:pmt,101:v\n",
             "Can't dm 0\n", "DMX_SET_BUFFER_SIZE failed: ",
             ["SET_BUFFER_SIZE dev=demux0 size=1048576 refused"]),
            ("SET_PES_FILTER", "1:0:1:12:0:0:0:0:0:0:", "+1:100:pmt,101:v\n",
             "Can't dm 1\n", "DEMUX PES FILTER SET FAILED: ",
             ["SET_BUFFER_SIZE dev=demux1 size=1048576",
              "SET_PES_FILTER dev=demux1 pid=0 input=0 output=3 pes_type=20 flags=4 refused"]),
            ("", "1:0:1:13:0:0:0:0:0:0:", "+9:100:pmt,101:v\n",      # no FIFO demux9
             "DEMUX OPEN FAILEDCan't dm 9\n", "", []),
        ]
        table = "".join(table_line(ref, body) for _, ref, body, _, _, _ in cases)
        table += table_line(REF, LINE)
        rig = Rig(self, table, extra_env={"FAKEDMX_FAIL_FILE": fail_file})
        for refuse, ref, body, out, err, ioctls in cases:
            with self.subTest(refuse=refuse or "missing device"):
                fails.write("refuse", refuse + "\n")
                base_log, base_out, base_err = len(rig.dmx_log()), len(rig.srv.out()), len(rig.srv.err())
                s = rig.http_get(ref)
                self.assertEqual(recv_until_closed(s), HTTP_STATUS[503])
                rig.srv.wait_out(r"tune failed -3\n", start=base_out)
                self.assertIn(out, rig.srv.out()[base_out:])
                self.assertIn(err, rig.srv.err()[base_err:])
                self.assertEqual(rig.dmx_log()[base_log:], ioctls)
        # The refusals leave no slot behind: with nothing refused the next tune works.
        fails.write("refuse", "")
        s = rig.http_stream(REF)
        want = Feeder(rig.writer(0), 0x101, 1, 0x100).block(3)
        self.assertEqual(recv_exactly(s, len(want)), want)

    def test_refused_pid_is_logged_and_fails_only_the_command(self):
        line, ref = settuner(1, 5, 6, 7, 8)
        rig = Rig(self, table_line(ref, "+3:100:pmt,12c:v,12d:a\n"),
                  extra_env={"FAKEDMX_FAIL": "ADD_PID:300"})
        # Refused while tuning: logged, the tune goes on with the other PIDs.
        c = rig.control("refused", line)
        fd = int(rig.srv.wait_out(r"opened fd: (\d+)\n").group(1))
        rig.srv.wait_out(r"demux %d \+17 \(0x11\)\n" % fd)
        self.assertIn("demux %d +300 (12c) failed -1\n" % fd, rig.srv.out())
        self.assertEqual(rig.dmx_log()[2:], ["ADD_PID dev=demux3 pid=256",
                                             "ADD_PID dev=demux3 pid=300 refused",
                                             "ADD_PID dev=demux3 pid=301",
                                             "ADD_PID dev=demux3 pid=17"])
        # Refused by ADDPID: FAILED, the list stops at the refused PID, and what
        # the command added goes again.
        base = len(rig.dmx_log())
        self.assertEqual(control_line(c, "ADDPID 299,300,302"), FAILED)
        self.assertEqual(rig.dmx_log()[base:], ["ADD_PID dev=demux3 pid=299",
                                                "ADD_PID dev=demux3 pid=300 refused",
                                                "REMOVE_PID dev=demux3 pid=299"])
        out = rig.srv.out()
        self.assertIn("ADDPID failed '299,300,302'\n", out)
        self.assertIn("cmd failed -1\n", out)
        self.assertEqual(control_line(c, "ADDPID 302"), OK)
        self.assertEqual(rig.dmx_log()[-1], "ADD_PID dev=demux3 pid=302")


class FanOut(unittest.TestCase):
    """Blocks read from the device, framed or bare, with the PAT bursts."""

    def test_rtsp_frames_and_bare_http_bytes(self):
        rig = Rig(self, table_line(REF, LINE))
        rtsp = rtsp_play(rig, REF)
        http = rig.http_stream(REF)
        self.assertEqual(len(rig.recv.requests()), 1, "the HTTP client shares the demux")
        w = rig.writer(0)
        sizes = [15040, 188 * 3, 1000, 188 * 10, 188 * 2, 188]   # 1000: not whole packets
        injected = []
        seq = 0
        for i, size in enumerate(sizes):
            block = ts_block(0x101, size // 188 + 1, seq)[:size]
            seq += size // 188 + 1
            os.write(w, block)
            burst = pat_burst(1 + 7 * i, 1, 0x100) if i < 4 else b""
            want = (rtsp_frame(burst) if burst else b"") + rtsp_frame(block)
            got = recv_exactly(rtsp, len(want))
            self.assertEqual(got, want, "RTSP bytes of block %d" % i)
            self.assertEqual(recv_exactly(http, len(burst) + size), burst + block,
                             "HTTP bytes of block %d" % i)
            frames, rest = rtsp_frames(got)
            self.assertEqual(rest, b"")
            if burst:
                self.assertEqual(got[:4], bytes.fromhex("24000524"))
                injected += ts_split(frames[0][1])
            if i == 0:
                self.assertEqual(got[1320:1324], bytes.fromhex("24003ac0"), "15040 bytes framed")
            self.assertEqual(frames[-1], (0, block))
        self.assertEqual([ts_cc(p) for p in injected], [n % 16 for n in range(1, 29)])
        # Known bytes of the PAT for counter 1, program 1, PMT PID 0x100.
        self.assertEqual(injected[0][:21], bytes.fromhex("474000110000b00d04510900000001e100f4e1bedf"))
        self.assertEqual(injected[0][21:], b"\xff" * 167)
        self.assertEqual(rig.srv.out().count("send pat "), 8)

    def test_pat_carries_service_id_and_pmt_of_the_service(self):
        # Known bytes of the PAT for program 0x1234, PMT PID 0x1FF, counter 16 (the
        # second packet of the third burst).
        ref = "1:0:1:1234:5:6:7:0:0:0:"
        rig = Rig(self, table_line(ref, "+1:1ff:pmt,200:v\n"))
        s = rig.http_stream(ref)
        feed = Feeder(rig.writer(1), 0x200, 0x1234, 0x1FF)
        got = b""
        for i in range(3):
            want = feed.block(2)
            got = recv_exactly(s, len(want))
            self.assertEqual(got, want)
        self.assertEqual(got[188:188 + 21], bytes.fromhex("474000100000b00d04510900001234e1ff2e3dbd1a"))
        rig.srv.wait_out(r"send pat 15 0x1234, 0x1ff\(511\), pmt_len: -1\n")

    def test_bursts_wait_until_the_pmt_pid_is_known(self):
        rig = Rig(self, table_line(REF, "+0:101:v\n"), args=["-v", "21"])
        s = rig.http_stream(REF)
        w = rig.writer(0)
        for i in range(2):
            block = ts_block(0x101, 4, 4 * i)
            os.write(w, block)
            self.assertEqual(recv_exactly(s, len(block)), block, "no PAT before the PMT PID")
        self.assertNotIn("send pat", rig.srv.out())
        # A later line on the em2 socket names the PMT PID.
        receiver_stream_command(rig.recv, "send %s +0:100:pmt,101:v\\n" % REF)
        wait_until(lambda: "get pmt pid=256\n" in rig.srv.err(), what="the PMT PID")
        feed = Feeder(w, 0x101, 1, 0x100)       # the bursts start with the PMT PID
        for i in range(5):
            want = feed.block(2)
            self.assertEqual(recv_exactly(s, len(want)), want)
        # With the PMT PID known, em2 text is read but no longer parsed.
        receiver_stream_command(rig.recv, "send %s +0:102:pmt,103:x\\n" % REF)
        rig.srv.wait_out(r"em2 socket \d+<< \+0:102:pmt,103:x\\n<<\n")
        self.assertNotIn("line: '+0:102", rig.srv.out())
        self.assertNotIn("pid=259", "\n".join(rig.dmx_log()))
        want = feed.block(1)
        self.assertEqual(recv_exactly(s, len(want)), want, "no PAT after the fourth burst")

    def test_stalled_last_client_closed_then_demux_given_up(self):
        # A stream-channel client stops reading after its header, with -c 1.
        self.assertEqual(settuner(1, 0xC00000, 0x10001, 1, 1), (SETTUNER_A + "\r\n", REF))
        rig = Rig(self, table_line(REF, LINE, "gen@16000"), args=["-c", "1"])
        stalled = Viewer(rig, "pair", read=False, rcvbuf=4096)
        rig.srv.wait_out(r"client %d accepted no data for 1000 ms, closed\nclient %d close\n"
                         % (stalled.fd, stalled.fd))
        self.assertTrue(is_closed(stalled.partner), "the partner is closed with it")
        self.assertTrue(is_closed(stalled.sock))
        rig.srv.wait_out(r"close demux \d+ 0\n")
        wait_until(lambda: "closed " + REF in rig.recv.out(), what="em2 socket closed")


if __name__ == "__main__":
    unittest.main()


class PatRepeats(unittest.TestCase):
    """After the four bursts every client's stream carries the service's PAT again,
    one packet at a time, so that a recording cut anywhere finds its program."""

    KBITS = 2000                                         # the generator's rate
    HALF_SECOND = KBITS * 1000 // 8 // TS_PACKET_SIZE // 2  # packets in 0.5 s of stream

    def check_pats(self, who, pkts, sid=1, pmt=0x100, data_pid=0x101):
        """The bursts, then single PATs at most half a second of stream apart, all
        counters of the injected PID 0 packets in one unbroken run; nothing lost."""
        pid0_runs(self, pkts, sid, pmt, who)  # the receiver's own PAT never shows
        pats = [n for n, p in enumerate(pkts) if ts_pid(p) == 0]
        self.assertGreater(len(pats), 28 + 4, who)
        for k in range(4):
            run = pats[7 * k:7 * k + 7]
            self.assertEqual(run, list(range(run[0], run[0] + 7)), "%s: burst %d" % (who, k))
        for n in pats[28:]:
            self.assertFalse(is_injected_pat(pkts[n - 1]) or
                             (n + 1 < len(pkts) and is_injected_pat(pkts[n + 1])),
                             "%s: a single PAT at %d" % (who, n))
        gaps = [b - a for a, b in zip(pats[27:], pats[28:])] + [len(pkts) - pats[-1]]
        self.assertLessEqual(max(gaps), self.HALF_SECOND, "%s: PAT gaps in packets %r" % (who, gaps))
        self.assertEqual(gen_sequence_breaks(pkts, data_pid), [], who)

    def test_every_client_gets_a_pat_at_least_every_half_second_of_stream(self):
        rig = Rig(self, live_table(self.KBITS), pat_repeat=None)
        http, pair, rtsp = (Viewer(rig, kind) for kind in ("http", "pair", "rtsp"))
        three_seconds = 6 * self.HALF_SECOND * TS_PACKET_SIZE
        for v in (http, pair, rtsp):
            v.reader.wait_size(three_seconds + 4096, timeout=30 + 3 * TIMEOUT)
        for v in (http, pair):
            self.check_pats(repr(v), whole_packets(v.reader.data()))
        # RTSP: what follows the PLAY reply, in frames; each single PAT is a frame of its own.
        data = rtsp.reader.data()
        play = data.index(b"RTSP/1.0 200 OK\r\nServer: RUX_K7Q4\r\nCSeq: 3\r\n")
        frames, _ = rtsp_frames(data[data.index(b"\r\n\r\n", play) + 4:])
        payloads = [payload for _, payload in frames]
        self.check_pats(repr(rtsp), ts_split(b"".join(payloads)))
        singles = [f for f in payloads[8:] if is_injected_pat(f[:TS_PACKET_SIZE])]
        self.assertGreater(len(singles), 4)
        self.assertTrue(all(len(f) == TS_PACKET_SIZE for f in singles), "one PAT packet per frame")

    def test_the_repeat_interval_is_a_setting(self):
        # The receiver sends a PAT every 28 packets. -P 0: ours only in place of the
        # receiver's, at most one a block (80 packets); -P 100: about ten a second of
        # stream, the receiver's dropped.
        counts, theirs = {}, {}
        for ms in ("0", "100"):
            with self.subTest(ms=ms):
                # clean: counts the clean generator's PAT, one in 28 packets
                rig = Rig(self, live_table(self.KBITS), pat_repeat=ms, profile="clean")
                v = Viewer(rig, "http")
                v.reader.wait_size(6 * self.HALF_SECOND * TS_PACKET_SIZE, timeout=30 + 3 * TIMEOUT)
                pkts = whole_packets(v.reader.data())
                v.check(self)
                counts[ms] = sum(1 for p in pkts if ts_pid(p) == 0) - 28
                theirs[ms] = sum(1 for p in pkts if ts_pid(p) == 0x101) // 26
                if ms != "0":
                    self.check_pats("-P " + ms, pkts)
        self.assertGreater(counts["0"], 0, (counts, theirs))
        self.assertLessEqual(counts["0"], theirs["0"] + 1, (counts, theirs))
        # a block of 80 packets holds at most three of theirs; the four first blocks' go
        # to the bursts
        self.assertGreaterEqual(counts["0"] * 3 + 4 * 3 + 3, theirs["0"], (counts, theirs))
        self.assertGreaterEqual(counts["100"], 20, (counts, theirs))
        self.assertLess(counts["100"], theirs["100"] // 2, (counts, theirs))
