"""End to end: the demux device (through the preloaded ioctl double), the injected PAT
bursts, the fan-out of device blocks to RTSP and HTTP clients, failed device reads,
and clients that break or stall while others watch the same service."""
import os
import re
import unittest

from harness import (Rig, TempDir, gen_sequence_breaks, is_closed, is_injected_pat, pat_burst,
                     read_rtsp_reply, receiver_stream_command, recv_exactly, rtsp_frame,
                     rtsp_frames, sleeps_in_select, ts_block, ts_cc, ts_split, wait_until)


def service(ref, body, stream=None):
    """One line of the receiver's table: ref answered with the PID-line body."""
    line = "%s\tlines\t%s" % (ref, body.replace("\\", "\\\\").replace("\n", "\\n"))
    return line + ("\t" + stream if stream else "") + "\n"


def settuner(type_, n1, n2, n3, sid):
    """A SETTUNER line and the service reference the server builds from it."""
    line = "SETTUNER %d %d %d %d 0 0 0 0 0 0 0 %d\r\n" % (type_, n1, n2, n3, sid)
    ref = "%X:%X:%X:%X:%X:%X:%X:%X:%X:%X:" % (1, 0, n3 & 0x1F, sid, n2 >> 16, n2 & 0xFFFF, n1, 0, 0, 0)
    return line, ref


def control(rig, id_, line):
    """A control connection named id_ that sent line (a SETTUNER); both replies checked."""
    c = rig.connect()
    c.sendall(b"SETID " + id_.encode() + b"\r\n")
    assert recv_exactly(c, 5) == b"OK.\r\n"
    c.sendall(line.encode())
    reply = recv_exactly(c, 5)
    assert reply == b"OK.\r\n", reply
    return c


def command(sock, line):
    """Sends one control line and returns its reply (OK. or FAILED.)."""
    sock.sendall(line.encode() + b"\r\n")
    first = recv_exactly(sock, 5)
    return first if first == b"OK.\r\n" else first + recv_exactly(sock, 4)


def rtsp_play(rig, ref):
    """An RTSP client that sent DESCRIBE, SETUP and PLAY for ref, each answered 200."""
    s = rig.connect()
    url = "rtsp://127.0.0.1:%d/?ref=%s" % (rig.srv.control_port, ref)
    for cseq, method in enumerate(("DESCRIBE", "SETUP", "PLAY"), 1):
        s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (method, url, cseq)).encode())
        reply = read_rtsp_reply(s)
        assert reply.startswith(b"RTSP/1.0 200 OK\r\n"), reply
    return s


def whole_packets(data):
    return ts_split(data[:len(data) // 188 * 188])


REF = "1:0:1:1:1:1:C00000:0:0:0:"          # service id 1
LINE = "+0:100:pmt,101:v\n"                # PMT PID 0x100, video 0x101 on demux0


class DemuxDevice(unittest.TestCase):
    """Opening and configuring the device, and the PIDs of its filter."""

    def run_steps(self, rig, c, steps):
        """Sends each (command, reply, ioctls) step's command on c and checks
        its reply and the ioctls it made on the device, in order."""
        base = len(rig.dmx_log())
        for cmd, reply, ioctls in steps:
            with self.subTest(cmd=cmd):
                self.assertEqual(command(c, cmd), reply)
                self.assertEqual(rig.dmx_log()[base:], ioctls)
                base += len(ioctls)

    def test_device_opened_with_buffer_filter_and_pids(self):
        ref = "1:0:19:2:3:4:5:0:0:0:"
        rig = Rig(self, service(ref, "+2:100:pmt,0:pat,101:v,102:a\n"))
        rig.http_stream(ref)
        m = rig.srv.wait_out(r"Demux '%s' opened fd: (\d+)\n" % re.escape(rig.fifo(2)))
        fd = int(m.group(1))
        rig.srv.wait_out(r"demux %d \+258 \(0x102\)\n" % fd)
        self.assertEqual(rig.dmx_log(), [
            "SET_BUFFER_SIZE dev=demux2 size=1048576",
            "SET_PES_FILTER dev=demux2 pid=0 input=0 output=3 pes_type=20 flags=4",
            "ADD_PID dev=demux2 pid=256",    # PID 0 of the line is never added
            "ADD_PID dev=demux2 pid=257",
            "ADD_PID dev=demux2 pid=258",
        ])
        out = rig.srv.out()
        self.assertIn("pes_type = DMX_PES_OTHER\n", out)
        self.assertIn("demux %d +256 (0x100)\n" % fd, out)

    def test_pid_commands_add_and_remove_on_the_device(self):
        line, ref = settuner(1, 1, 2, 3, 4)
        rig = Rig(self, service(ref, "+1:100:pmt,101:v\n"))
        c = control(rig, "pids", line)
        fd = int(rig.srv.wait_out(r"opened fd: (\d+)\n").group(1))
        steps = [
            # command, reply, ioctls it makes
            ("ADDPID 300,301", b"OK.\r\n", ["ADD_PID dev=demux1 pid=300", "ADD_PID dev=demux1 pid=301"]),
            ("ADDPID 300", b"OK.\r\n", []),                        # already in the filter
            ("DELPID 301", b"OK.\r\n", ["REMOVE_PID dev=demux1 pid=301"]),
            ("DELPID 999", b"OK.\r\n", []),                        # not in the filter
            ("ADDPID 301", b"OK.\r\n", ["ADD_PID dev=demux1 pid=301"]),
            ("ADDPID 0,-5,302", b"OK.\r\n", ["ADD_PID dev=demux1 pid=302"]),  # 0 and less skipped
            ("ADDPID 0", b"OK.\r\n", []),
            ("DELPID ", b"FAILED.\r\n", []),                       # no PID at all
        ]
        self.run_steps(rig, c, steps)
        out = rig.srv.out()
        self.assertIn("demux %d -301 (0x12d)\n" % fd, out)
        self.assertIn("fd %d add to master\n" % fd, out)

    def test_pid_table_holds_sixteen_and_reuses_removed_entries(self):
        line, ref = settuner(1, 7, 0, 0, 9)
        rig = Rig(self, service(ref, LINE))         # the line takes two entries
        c = control(rig, "full", line)
        fd = int(rig.srv.wait_out(r"opened fd: (\d+)\n").group(1))
        fourteen = ",".join(str(p) for p in range(512, 526))
        self.assertEqual(command(c, "ADDPID " + fourteen), b"OK.\r\n")
        steps = [
            ("ADDPID 600", b"FAILED.\r\n", []),
            ("DELPID 512", b"OK.\r\n", ["REMOVE_PID dev=demux0 pid=512"]),
            ("ADDPID 600", b"OK.\r\n", ["ADD_PID dev=demux0 pid=600"]),   # takes 512's entry
            ("ADDPID 601", b"FAILED.\r\n", []),
            ("DELPID 256", b"OK.\r\n", ["REMOVE_PID dev=demux0 pid=256"]),
            ("ADDPID 601,602", b"FAILED.\r\n", ["ADD_PID dev=demux0 pid=601"]),
            ("ADDPID 512", b"FAILED.\r\n", []),
        ]
        self.run_steps(rig, c, steps)
        out = rig.srv.out()
        for pid in (600, 601, 602, 512):
            self.assertIn("demux %d +%d (0x%x) refused, all 16 PID entries in use\n" % (fd, pid, pid), out)
        self.assertEqual(len([l for l in rig.dmx_log() if l.startswith("ADD_PID")]), 2 + 14 + 2)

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
        table = "".join(service(ref, body) for _, ref, body, _, _, _ in cases)
        table += service(REF, LINE)
        rig = Rig(self, table, extra_env={"FAKEDMX_FAIL_FILE": fail_file})
        for refuse, ref, body, out, err, ioctls in cases:
            with self.subTest(refuse=refuse or "missing device"):
                fails.write("refuse", refuse + "\n")
                base_log, base_out, base_err = len(rig.dmx_log()), len(rig.srv.out()), len(rig.srv.err())
                s = rig.connect()
                s.sendall(("GET /?ref=%s HTTP/1.0\r\n\r\n" % ref).encode())
                self.assertEqual(s.recv(65536), b"", "closed without a reply")
                rig.srv.wait_out(r"tune failed -3\n", start=base_out)
                self.assertIn(out, rig.srv.out()[base_out:])
                self.assertIn(err, rig.srv.err()[base_err:])
                self.assertEqual(rig.dmx_log()[base_log:], ioctls)
        # The refusals leave no slot behind: with nothing refused the next tune works.
        fails.write("refuse", "")
        s = rig.http_stream(REF)
        w = rig.writer(0)
        block = ts_block(0x101, 3)
        os.write(w, block)
        self.assertEqual(recv_exactly(s, 1316 + len(block)), pat_burst(1, 1, 0x100) + block)

    def test_refused_pid_is_logged_and_fails_only_the_command(self):
        line, ref = settuner(1, 5, 6, 7, 8)
        rig = Rig(self, service(ref, "+3:100:pmt,12c:v,12d:a\n"),
                  extra_env={"FAKEDMX_FAIL": "ADD_PID:300"})
        # Refused while tuning: logged, the tune goes on with the other PIDs.
        c = control(rig, "refused", line)
        fd = int(rig.srv.wait_out(r"opened fd: (\d+)\n").group(1))
        rig.srv.wait_out(r"demux %d \+301 \(0x12d\)\n" % fd)
        self.assertIn("demux %d +300 (12c) failed -1\n" % fd, rig.srv.out())
        self.assertEqual(rig.dmx_log()[2:], ["ADD_PID dev=demux3 pid=256",
                                             "ADD_PID dev=demux3 pid=300 refused",
                                             "ADD_PID dev=demux3 pid=301"])
        # Refused by ADDPID: FAILED, and the list stops at the refused PID.
        base = len(rig.dmx_log())
        self.assertEqual(command(c, "ADDPID 299,300,302"), b"FAILED.\r\n")
        self.assertEqual(rig.dmx_log()[base:], ["ADD_PID dev=demux3 pid=299",
                                                "ADD_PID dev=demux3 pid=300 refused"])
        out = rig.srv.out()
        self.assertIn("ADDPID failed '299,300,302'\n", out)
        self.assertIn("cmd failed -1\n", out)
        self.assertEqual(command(c, "ADDPID 302"), b"OK.\r\n")
        self.assertEqual(rig.dmx_log()[-1], "ADD_PID dev=demux3 pid=302")


class FanOut(unittest.TestCase):
    """Blocks read from the device, framed or bare, with the PAT bursts."""

    def test_rtsp_frames_and_bare_http_bytes(self):
        rig = Rig(self, service(REF, LINE))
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
        rig = Rig(self, service(ref, "+1:1ff:pmt,200:v\n"))
        s = rig.http_stream(ref)
        w = rig.writer(1)
        got = b""
        for i in range(3):
            block = ts_block(0x200, 2, 2 * i)
            os.write(w, block)
            got = recv_exactly(s, 1316 + len(block))
            self.assertEqual(got, pat_burst(1 + 7 * i, 0x1234, 0x1FF) + block)
        self.assertEqual(got[188:188 + 21], bytes.fromhex("474000100000b00d04510900001234e1ff2e3dbd1a"))
        rig.srv.wait_out(r"send pat 15 0x1234, 0x1ff\(511\), pmt_len: -1\n")

    def test_bursts_wait_until_the_pmt_pid_is_known(self):
        rig = Rig(self, service(REF, "+0:101:v\n"), args=["-v", "21"])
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
        for i in range(5):
            block = ts_block(0x101, 2, 100 + 2 * i)
            os.write(w, block)
            burst = pat_burst(1 + 7 * i, 1, 0x100) if i < 4 else b""
            self.assertEqual(recv_exactly(s, len(burst) + len(block)), burst + block)
        # With the PMT PID known, em2 text is read but no longer parsed.
        receiver_stream_command(rig.recv, "send %s +0:102:pmt,103:x\\n" % REF)
        rig.srv.wait_out(r"em2 socket \d+<< \+0:102:pmt,103:x\n")
        self.assertNotIn("line: '+0:102", rig.srv.out())
        self.assertNotIn("pid=259", "\n".join(rig.dmx_log()))
        block = ts_block(0x101, 1, 500)
        os.write(w, block)
        self.assertEqual(recv_exactly(s, len(block)), block)

    def test_failed_reads_tolerated_then_demux_given_up(self):
        # Two services that the receiver puts on the same device: both slots read one
        # FIFO. Each block written is read whole by the slot with the lower descriptor,
        # and the other slot's read of the same event finds nothing: a failed read.
        ref_a, ref_b = "1:0:1:A:0:0:0:0:0:0:", "1:0:1:B:0:0:0:0:0:0:"
        rig = Rig(self, service(ref_a, "+0:100:pmt,101:v\n") + service(ref_b, "+0:200:pmt,201:v\n"))
        opened = r"Demux '%s' opened fd: (\d+)\n" % re.escape(rig.fifo(0))

        def opened_fds(n):
            return [int(f) for f in wait_until(
                lambda: len(re.findall(opened, rig.srv.out())) >= n and re.findall(opened, rig.srv.out()),
                what="%d opens of demux0" % n)]
        a = rig.reader(rig.http_stream(ref_a))
        fd_a = opened_fds(1)[0]
        b = rig.reader(rig.http_stream(ref_b))
        fd_b = opened_fds(2)[1]
        self.assertLess(fd_a, fd_b)
        w = rig.writer(0)
        failed = r"^read failed -?\d+$"
        state = {"blocks": 0, "want_a": 0, "failures": 0}

        def feed(lost=True):
            """Writes one block; lost: the slot of B fails to read it."""
            block = ts_block(0x101, 7, 7 * state["blocks"])
            state["blocks"] += 1
            # Both slots must see the block in the same wake-up of the server.
            wait_until(lambda: sleeps_in_select(rig.srv), what="the server back in select()")
            os.write(w, block)
            if lost:
                state["failures"] += 1
                rig.wait_count(failed, state["failures"])
            return block

        # Round 1: 21 failures in a row are tolerated.
        for i in range(21):
            block = feed()
            state["want_a"] += (1316 if i < 4 else 0) + len(block)
            a.wait_size(state["want_a"])
        self.assertEqual(rig.count(failed), 21)
        self.assertIn("in read demux", rig.srv.err())
        want = b"".join((pat_burst(1 + 7 * i, 0xA, 0x100) if i < 4 else b"") + ts_block(0x101, 7, 7 * i)
                        for i in range(21))
        self.assertEqual(a.data(), want, "the slot that read got every block whole")
        self.assertEqual(b.size(), 0)
        self.assertFalse(b.closed)
        # A good read of slot B resets its count: the first slot leaves, B reads alone.
        a.stop()
        rig.srv.wait_out(r"close demux %d 0\n" % fd_a)
        block = feed(lost=False)
        b.wait_size(1316 + len(block))
        self.assertEqual(b.data(), pat_burst(1, 0xB, 0x200) + block)
        self.assertEqual(rig.count(failed), 21)
        a2 = rig.reader(rig.http_stream(ref_a))
        fd_a2 = opened_fds(3)[2]
        self.assertLess(fd_a2, fd_b, "the new slot must read the FIFO first")
        want_a2 = 0
        for i in range(21):
            block = feed()
            want_a2 += (1316 if i < 4 else 0) + len(block)
            a2.wait_size(want_a2)
        self.assertFalse(b.closed, "21 failures after a good read keep the demux")
        self.assertNotIn("close demux %d 0" % fd_b, rig.srv.out())
        # The 22nd failure in a row gives the demux up with its client and em2 socket.
        feed()
        b.wait_closed()
        rig.srv.wait_out(r"close demux %d 0\n" % fd_b)
        wait_until(lambda: "closed " + ref_b in rig.recv.out(), what="em2 socket of B closed")
        self.assertEqual(rig.recv.out().count("closed " + ref_a), 1, "only the first slot of A closed")
        # The other slot goes on, and nothing reads for the closed one any more.
        block = feed(lost=False)
        want_a2 += len(block)
        a2.wait_size(want_a2)
        self.assertEqual(rig.count(failed), 43)
        self.assertFalse(a2.closed)

    def test_client_reset_mid_stream_others_keep_every_block(self):
        rig = Rig(self, service(REF, LINE, "gen@8000"))
        readers = [rig.reader(rig.http_stream(REF)) for _ in range(3)]
        self.assertEqual(rig.recv.requests(), ["stream " + REF])
        for r in readers:
            r.wait_size(188 * 200)
        # The first client of the chain resets its connection.
        readers[0].reset()
        rig.srv.wait_out(r"client %d close\n" % rig.fd_of[readers[0].sock])
        marks = [r.size() for r in readers[1:]]
        for r, mark in zip(readers[1:], marks):
            r.wait_size(mark + 188 * 600)
        for n, r in enumerate(readers[1:], 1):
            pkts = whole_packets(r.data())
            self.assertEqual([ts_cc(p) for p in pkts if is_injected_pat(p)], [k % 16 for k in range(1, 29)])
            self.assertEqual(gen_sequence_breaks(pkts, 0x101), [], "client %d lost packets" % n)
            self.assertFalse(r.closed)
        out = rig.srv.out()
        self.assertNotIn("no client at all", out)
        self.assertNotIn("close demux", out)
        self.assertNotIn("closed " + REF, rig.recv.out())

    def stall(self, with_viewer):
        """A stream-channel client stops reading after its header, with -c 1."""
        line, ref = settuner(1, 0xC00000, 0x10001, 1, 1)
        self.assertEqual(ref, REF)
        rig = Rig(self, service(ref, LINE, "gen@16000"), args=["-c", "1"])
        viewer = rig.reader(rig.http_stream(ref)) if with_viewer else None
        if viewer:
            viewer.wait_size(188 * 100)
        ctl = control(rig, "stall", line)
        stalled = rig.connect(rig.srv.stream_port, rcvbuf=4096)
        stalled.sendall(b"SETID stall\r\n")
        self.assertEqual(len(recv_exactly(stalled, 61)), 61)
        if not with_viewer:
            self.assertEqual(command(ctl, "ADDPID 257"), b"OK.\r\n")
        rig.srv.wait_out(r"client %d close\n" % rig.fd_of[stalled])
        self.assertTrue(is_closed(ctl), "the partner is closed with it")
        self.assertTrue(is_closed(stalled))
        return rig, ref, viewer

    def test_stalled_client_closed_after_send_limit_others_resume(self):
        rig, ref, viewer = self.stall(with_viewer=True)
        mark = viewer.size()
        viewer.wait_size(mark + 188 * 1000)
        pkts = whole_packets(viewer.data())
        self.assertEqual(gen_sequence_breaks(pkts, 0x101), [], "the viewer lost packets")
        self.assertFalse(viewer.closed)
        self.assertNotIn("no client at all", rig.srv.out())
        self.assertNotIn("closed " + ref, rig.recv.out())

    def test_stalled_last_client_closed_then_demux_given_up(self):
        rig, ref, _ = self.stall(with_viewer=False)
        rig.srv.wait_out(r"no client at all\n")
        rig.srv.wait_out(r"close demux \d+ 0\n")
        wait_until(lambda: "closed " + ref in rig.recv.out(), what="em2 socket closed")

if __name__ == "__main__":
    unittest.main()
