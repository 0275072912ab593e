"""Soak: thousands of cycles of connect, tune, receive and disconnect, and rounds of
64 clients streaming at once. The server must end as it was after the warm-up: the
same open descriptors, the same resident memory, never a select() error, still
running. And one session under valgrind's memcheck without a complaint. Every
client comes from 127.0.0.1, and the tests read the log to follow them: the log
has no budget here (-L 0).

DVBSU_SOAK_CYCLES sets the number of cycles (default 10000, 2000 under emulation)
and DVBSU_SOAK_ROUNDS the rounds of 64 clients (default 5, 2 under emulation)."""
import os
import re
import shutil
import signal
import time
import unittest

import harness
from harness import (EMU, LINE_A, LINE_B, OK, REF_A, REF_B, SETTUNER_A, STREAM_HEADER, TIMEOUT, Rig,
                     TempDir, Viewer, control_line, http_stream_request, open_fds, options_reply,
                     read_rtsp_reply, recv_exactly, recv_until_closed, reset_socket, rtsp_request,
                     rtsp_split, rtsp_url, table_line, vm_rss_kb, wait_until)

CYCLES = int(os.environ.get("DVBSU_SOAK_CYCLES") or (2000 if EMU else 10000))
ROUNDS = int(os.environ.get("DVBSU_SOAK_ROUNDS") or (2 if EMU else 5))
WARM_UP = max(1, min(100, CYCLES // 5))
# Resident memory may grow by a few pages (stdio, the stack) and no more. Under
# emulation the process measured is the emulator, whose translation cache grows
# with every code path first taken, so it gets more room.
RSS_MARGIN_KB = 256 if EMU else 64

REF_C = "1:0:1:C:0:0:0:0:0:0:"
REF_D = "1:0:1:D:0:0:0:0:0:0:"
LIVE = [  # ref, PID line, service id, PMT PID, data PID
    (REF_A, LINE_A, 1, 0x100, 0x101),
    (REF_B, LINE_B, 0xB, 0x200, 0x201),
    (REF_C, "+2:300:pmt,301:v\n", 0xC, 0x300, 0x301),
    (REF_D, "+3:400:pmt,401:v\n", 0xD, 0x400, 0x401),
]


def live_table(rate):
    return "".join(table_line(ref, line, "gen@%d" % rate) for ref, line, _, _, _ in LIVE)


class Snapshot:
    """What the server holds at a quiet moment."""

    def __init__(self, srv):
        self.fds = open_fds(srv.proc.pid)
        self.rss_kb = vm_rss_kb(srv.proc.pid)
        self.fd_names = sorted(os.readlink("/proc/%d/fd/%s" % (srv.proc.pid, fd))
                               for fd in os.listdir("/proc/%d/fd" % srv.proc.pid))

    def __repr__(self):
        return "%d descriptors, %d KiB resident" % (self.fds, self.rss_kb)


class SoakTest(unittest.TestCase):

    def settle(self, srv, connect):
        """Waits until the server has closed every client but a probe connection and
        every device it opened, and has finished that work; what it holds then."""
        def quiet():
            out = srv.out()
            accepted = len(re.findall(r"^New \w+ socket from ", out, re.M))
            closed = len(re.findall(r"^client \d+ close$", out, re.M))
            opened = len(re.findall(r"^Demux '.*' opened fd: \d+$", out, re.M))
            shut = len(re.findall(r"^close demux [1-9]\d* 0$", out, re.M))
            return closed == accepted - 1 and opened == shut

        probe = connect()
        wait_until(quiet, what="the server to close its clients and devices")
        # A reply on the probe comes after everything it had started before.
        probe.sendall(rtsp_request("OPTIONS", rtsp_url(), 1))
        self.assertEqual(read_rtsp_reply(probe), options_reply(probe, 1))
        snap = Snapshot(srv)
        mark = len(srv.out())
        probe.close()
        srv.wait_out(r"Socket close/error 0 socket:\d+\n", start=mark)
        return snap

    def assert_same(self, srv, warm, end):
        self.assertEqual(end.fds, warm.fds, "descriptors opened since the warm-up: %r, closed: %r"
                         % (sorted(set(end.fd_names) - set(warm.fd_names)),
                            sorted(set(warm.fd_names) - set(end.fd_names))))
        self.assertLessEqual(end.rss_kb, warm.rss_kb + RSS_MARGIN_KB,
                             "resident memory after warm-up %r, at the end %r" % (warm, end))
        self.assertNotIn("select() error!", srv.err())
        self.assertIsNone(srv.proc.poll(), "the server ended")


class Cycles(SoakTest):

    def cycle(self, srv, n):
        """Connect, tune the first live service, receive, disconnect: in five ways."""
        kind = n % 5
        if kind in (0, 2):  # HTTP, closed or reset by the client
            s = srv.connect()
            s.sendall(http_stream_request(REF_A))
            data = recv_exactly(s, len(STREAM_HEADER) + 2 * 1316)
            self.assertEqual(data[:len(STREAM_HEADER)], STREAM_HEADER)
            self.assertEqual(data[len(STREAM_HEADER)], 0x47)
            if kind == 0:
                s.close()
            else:
                reset_socket(s)
        elif kind in (1, 3):
            # A control connection and its stream partner. 1: the stream connects
            # after SETTUNER and leaves first, which closes the device at once.
            # 3: it connects first, as the control-protocol client does, and the
            # control connection leaves first: the device, left without clients,
            # is given up at its next read (kind 4 may still find it open).
            c = srv.connect()
            name = "soak%d" % n
            self.assertEqual(control_line(c, "SETID " + name), OK)
            s = srv.connect(srv.stream_port)
            if kind == 1:
                self.assertEqual(control_line(c, SETTUNER_A), OK)
            s.sendall(b"SETID %s\r\n" % name.encode())
            self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
            if kind == 3:
                self.assertEqual(control_line(c, SETTUNER_A), OK)
            self.assertEqual(control_line(c, "ADDPID 257"), OK)
            self.assertEqual(recv_exactly(s, 1316)[0], 0x47)
            first, second = (s, c) if kind == 1 else (c, s)
            first.close()
            recv_until_closed(second)
            second.close()
        else:  # RTSP, ended by TEARDOWN
            s = srv.connect()
            url = rtsp_url(REF_A)
            s.sendall(rtsp_request("DESCRIBE", url, 1))
            self.assertTrue(read_rtsp_reply(s).startswith(b"RTSP/1.0 200 OK\r\n"))
            # PLAY watches the device; frames may come between the replies.
            data = b""
            for cseq, method in enumerate(("SETUP", "PLAY"), 2):
                s.sendall(rtsp_request(method, url, cseq))
                while True:
                    replies, payload = rtsp_split(data)
                    if len(replies) >= cseq - 1 and (method == "SETUP" or len(payload) >= 188):
                        break
                    chunk = s.recv(65536)
                    if not chunk:
                        raise AssertionError("connection closed after %r" % data[-200:])
                    data += chunk
            self.assertTrue(all(r.startswith(b"RTSP/1.0 200 OK\r\n") for r in replies), replies)
            self.assertEqual(payload[0], 0x47)
            s.sendall(rtsp_request("TEARDOWN", url, 4))
            recv_until_closed(s)
            s.close()

    def test_connect_tune_receive_disconnect_cycles(self):
        rig = Rig(self, live_table(4000), args=["-L", "0"], lock=0)  # no tuner lock: 10000 tunes
        srv = rig.srv
        started = time.monotonic()
        for n in range(WARM_UP):
            self.cycle(srv, n)
        warm = self.settle(srv, srv.connect)
        for n in range(WARM_UP, CYCLES):
            self.cycle(srv, n)
        end = self.settle(srv, srv.connect)
        took = time.monotonic() - started
        self.assert_same(srv, warm, end)
        out = srv.out()
        self.assertEqual(len(re.findall(r"^OnSetTuner ref: ", out, re.M)), CYCLES)
        print("\n%d cycles in %.1f s; after warm-up %r, at the end %r" % (CYCLES, took, warm, end))
        self.assertEqual(srv.stop(), 0)


class Crowd(SoakTest):

    def test_64_clients_streaming_in_rounds(self):
        rig = Rig(self, live_table(2000), args=["-L", "0"])
        srv = rig.srv
        snaps = []
        for round_ in range(ROUNDS):
            with self.subTest(round=round_):
                viewers = []
                # 60 single connections and 2 pairs: the 64 client slots.
                for n in range(62):
                    ref, _, sid, pmt, pid = LIVE[n % 4]
                    if n in (4, 8):
                        kind = "pair"
                    else:
                        kind = "rtsp" if n % 3 == 0 else "http"
                    viewers.append(Viewer(rig, kind, ref, sid, pmt, pid))
                n = srv.out().count("no more info available\n")
                extra = srv.connect()
                wait_until(lambda: srv.out().count("no more info available\n") > n, what="the refusal")
                extra.close()
                for v in viewers:
                    v.reader.wait_size(188 * 700, what="data for %r" % v)
                for v in viewers:
                    v.check(self)
                for n, v in enumerate(viewers):
                    if n % 2:
                        v.reset()
                    else:
                        v.reader.stop()
                snaps.append(self.settle(srv, rig.connect))
        self.assert_same(srv, snaps[0], snaps[-1])
        print("\n%d rounds: after the first %r, after the last %r" % (ROUNDS, snaps[0], snaps[-1]))
        self.assertEqual(srv.stop(), 0)


class Memcheck(SoakTest):

    def test_session_under_memcheck_reports_no_error(self):
        valgrind = shutil.which("valgrind")
        if EMU:
            self.skipTest("valgrind runs native builds only")
        if not valgrind:
            self.skipTest("valgrind is not installed")
        with open(harness.BIN, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build: its checks replace memcheck's")
        logs = TempDir()
        self.addCleanup(logs.close)
        report_path = logs.join("memcheck.log")
        slow = 10 * TIMEOUT
        memcheck = [valgrind, "--error-exitcode=99", "--leak-check=full",
                    "--errors-for-leak-kinds=definite", "--log-file=" + report_path]
        rig = Rig(self, live_table(1000),
                  server_kw={"wrapper": memcheck, "start_timeout": slow, "name": "valgrind"})
        first = [Viewer(rig, "http"), Viewer(rig, "rtsp")]
        for v in first:
            v.reader.wait_size(188 * 300, timeout=slow)
        pair = Viewer(rig, "pair")
        second = Viewer(rig, "http", REF_B, 0xB, 0x200, 0x201)
        for v in (pair, second):
            v.reader.wait_size(188 * 300, timeout=slow)
        for v in first + [pair, second]:
            v.check(self)
        # The clients of the first service leave: its device and em2 socket close.
        first[0].reset()
        first[1].reader.stop()
        pair.partner.close()
        pair.reader.wait_closed(timeout=slow)
        wait_until(lambda: "closed " + REF_A in rig.recv.out(), timeout=slow, what="em2 of A closed")
        mark = second.size()
        second.reader.wait_size(mark + 188 * 100, timeout=slow)
        self.assertNotIn("select() error!", rig.srv.err())
        # SIGINT while the second service streams.
        rig.srv.signal(signal.SIGINT)
        rc = rig.srv.wait_exit(slow)
        with open(report_path) as f:
            report = f.read()
        self.assertIn("ERROR SUMMARY: 0 errors from 0 contexts", report, report)
        self.assertEqual(rc, 0, report)
        self.assertIn("closing app\n", rig.srv.out())


if __name__ == "__main__":
    unittest.main()
