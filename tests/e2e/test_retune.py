"""End to end: tuning that never hands a viewer another service and never stalls
the loop: a viewer that waits for its PID lines keeps its slot, re-tunes touch only
a demux the caller owns and move it to the device the new PID line names, pairing
joins one control with one stream connection, receiver answers in pieces or with
another status, unknown services asked for while a viewer watches, and the random
id of dvbtune."""
import errno
import fcntl
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import harness
from harness import (FAILED, LINE_A, OK, REF_A, SETTUNER_A, STREAM_HEADER, TIMEOUT, Rig,
                     control_line, gen_sequence_breaks, http_stream_request, is_injected_pat,
                     log_escape, receiver_stream_command, recv_exactly, recv_until_closed, service_pids,
                     table_line, ts_block, ts_pid, wait_until, whole_packets)

GEN = "gen@2000"  # 2 Mbit/s from the simulated receiver


def settuner(sid, freq=0xC00000):
    """A SETTUNER line for service sid, and the reference the server builds from it."""
    return ("SETTUNER 1 %d 65537 1 0 0 0 0 0 0 0 %d" % (freq, sid),
            "1:0:1:%X:1:1:%X:0:0:0:" % (sid, freq))


def pat_names(pkt):
    """(program, PMT PID) of an injected PAT packet."""
    return (pkt[13] << 8 | pkt[14], (pkt[15] & 0x1F) << 8 | pkt[16])


def packets_of(reader):
    return whole_packets(reader.data())


def wait_pid(reader, pid, count=20, what=None):
    """Waits until count packets on pid arrived on reader's (bare) stream; all packets."""
    return wait_until(lambda: (lambda p: p if sum(ts_pid(x) == pid for x in p) >= count else None)(
        packets_of(reader)), what=what or "%d packets on PID 0x%x" % (count, pid))


def after_first(pkts, pid):
    """The packets from the first one on pid."""
    for n, p in enumerate(pkts):
        if ts_pid(p) == pid:
            return pkts[n:]
    return []


def nothing_waiting(sock):
    """True when sock holds no unread byte (a closed connection counts as none)."""
    sock.setblocking(False)
    try:
        return sock.recv(65536) == b""
    except BlockingIOError:
        return True
    finally:
        sock.settimeout(TIMEOUT)


def open_demuxes(rig):
    """The demux FIFOs of the rig that the server holds open, by name."""
    fd_dir = "/proc/%d/fd" % rig.srv.proc.pid
    names = set()
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if os.path.dirname(target) == rig.adapter:
            names.add(os.path.basename(target))
    return names


def pair(rig, id_, *lines):
    """A control connection and its stream partner, both identified with id_ as
    dvbtune does it, then lines on the control connection (each answered OK); the
    stream partner (after its header) is in a background reader."""
    ctrl = rig.control(id_)
    stream = rig.reader(rig.stream_channel(id_))
    for line in lines:
        reply = control_line(ctrl, line)
        if reply != OK:
            raise AssertionError("%r answered %r" % (line, reply))
    return ctrl, stream


class WaitingViewer(unittest.TestCase):

    def test_viewer_waiting_for_its_pid_lines_keeps_its_slot(self):
        ref_w, ref_n = "1:0:1:71:0:0:0:0:0:0:", "1:0:1:72:0:0:0:0:0:0:"
        rig = Rig(self, table_line(ref_w, "", GEN, mode="nostream")
                  + table_line(ref_n, "+0:200:pmt,201:v\n", GEN))
        a = rig.reader(rig.http_stream(ref_w))
        rig.srv.wait_out(r"no stream\n")
        b = rig.reader(rig.http_stream(ref_n))
        wait_pid(b, 0x201, what="B's service")
        self.assertNotIn("closed " + ref_w, rig.recv.out(), "A's receiver connection was closed")
        self.assertEqual(packets_of(a), [], "A was handed B's service")
        # A's PID lines come now: A gets its own service on the device they name.
        receiver_stream_command(rig.recv, "send %s +1:300:pmt,301:v\\n" % ref_w)
        got_a = wait_pid(a, 0x301, what="A's own service")
        self.assertEqual(rig.recv.requests().count("stream " + ref_w), 1)
        got_b = packets_of(b)
        self.assertEqual(service_pids(got_a) - {0, 0x300, 0x301}, set(), "A: other PIDs")
        self.assertEqual(service_pids(got_b) - {0, 0x200, 0x201}, set(), "B: other PIDs")
        for name, pkts, want in (("A", got_a, (0x71, 0x300)), ("B", got_b, (0x72, 0x200))):
            pats = {pat_names(p) for p in pkts if is_injected_pat(p)}
            self.assertEqual(pats, {want}, "the PATs %s received" % name)
        self.assertEqual(gen_sequence_breaks(got_a, 0x301), [])
        self.assertEqual(gen_sequence_breaks(got_b, 0x201), [])


class OwnOrShared(unittest.TestCase):

    def test_retune_by_a_sharer_leaves_the_watcher_alone(self):
        second_known, _ = settuner(2)
        second_unknown, _ = settuner(3)
        table = (table_line(REF_A, LINE_A, GEN)
                 + table_line(settuner(2)[1], "+1:200:pmt,201:v\n", GEN))
        cases = [
            # who watches service A, who shares it and then re-tunes, the SETTUNER, its reply
            ("HTTP viewer", "control without a partner", second_known, OK),
            ("HTTP viewer", "control without a partner", second_unknown, FAILED),
            ("control/stream pair", "control without a partner", second_known, OK),
            ("control/stream pair", "control without a partner", second_unknown, FAILED),
            ("HTTP viewer", "control/stream pair", second_known, OK),
            ("HTTP viewer", "control/stream pair", second_unknown, FAILED),
        ]
        for n, (watcher, sharer, line, reply) in enumerate(cases):
            with self.subTest(watcher=watcher, sharer=sharer, reply=reply):
                rig = Rig(self, table)
                if watcher == "HTTP viewer":
                    viewer = rig.reader(rig.http_stream(REF_A))
                else:
                    viewer = pair(rig, "watcher%d" % n, SETTUNER_A, "ADDPID 257")[1]
                wait_pid(viewer, 0x101, what="the watcher's stream")
                id_ = "sharer%d" % n
                if sharer == "control/stream pair":
                    ctrl, partner = pair(rig, id_, SETTUNER_A)
                    wait_pid(partner, 0x101, what="the sharer's partner on A")
                else:
                    ctrl, partner = rig.control(id_, SETTUNER_A), None
                rig.srv.wait_out(r"Ref: %s \(1,0\) have instance, connect it\n" % re.escape(REF_A))
                self.assertEqual(control_line(ctrl, line), reply)
                if reply == OK:
                    self.assertEqual(control_line(ctrl, "ADDPID 513"), OK)
                # The watcher goes on getting its service, whole, and nothing else.
                seen = sum(ts_pid(p) == 0x101 for p in packets_of(viewer))
                got = wait_pid(viewer, 0x101, seen + 50, "the watcher's stream after the re-tune")
                self.assertEqual(service_pids(got) - {0, 0x100, 0x101}, set())
                self.assertEqual(gen_sequence_breaks(got, 0x101), [])
                self.assertIn("demux0", open_demuxes(rig))
                if reply == OK and partner:
                    moved = after_first(wait_pid(partner, 0x201, what="the sharer's new service"), 0x201)
                    self.assertNotIn(0x101, [ts_pid(p) for p in moved], "old service after the move")
                    pats = {pat_names(p) for p in moved if is_injected_pat(p)}
                    self.assertLessEqual(pats, {(2, 0x200)}, "PATs after the move")
                self.assertTrue(nothing_waiting(ctrl), "stream on the control connection")
                rig.srv.kill()
                rig.recv.kill()


class SixZaps(unittest.TestCase):

    def test_each_retune_moves_the_pair_to_the_named_device(self):
        services = []
        for k in range(6):
            line, ref = settuner(0x10 + k)
            pmt = 0x300 + 0x10 * k
            services.append((line, ref, k, pmt, pmt + 1))
        table = "".join(table_line(ref, "+%d:%x:pmt,%x:v\n" % (k, pmt, v), GEN)
                        for _, ref, k, pmt, v in services)
        rig = Rig(self, table, fifos=6)
        ctrl, stream = pair(rig, "zapper")
        previous = None
        for line, ref, k, pmt, v in services:
            with self.subTest(device=k):
                base = len(rig.dmx_log())
                self.assertEqual(control_line(ctrl, line), OK)
                self.assertEqual(control_line(ctrl, "ADDPID %d" % v), OK)
                got = after_first(wait_pid(stream, v, what="service %d on the stream" % k), v)
                log = rig.dmx_log()[base:]
                dev = "dev=demux%d" % k
                self.assertEqual(log[:2], ["SET_BUFFER_SIZE %s size=1048576" % dev,
                                           "SET_PES_FILTER %s pid=0 input=0 output=3 pes_type=20 flags=4" % dev],
                                 "demux%d opened anew" % k)
                added = log[2:]
                self.assertTrue(all(l.startswith("ADD_PID ") for l in added), log)
                self.assertEqual({l.split()[1] for l in added}, {dev}, log)
                self.assertEqual({int(l.split("pid=")[1]) for l in added}, {pmt, v, 0x11}, log)
                self.assertEqual(open_demuxes(rig), {"demux%d" % k}, "devices held open")
                if previous:
                    self.assertNotIn(previous, [ts_pid(p) for p in got], "old service after the zap")
                pats = {pat_names(p) for p in got if is_injected_pat(p)}
                self.assertLessEqual(pats, {(0x10 + k, pmt)}, "PATs after the zap")
                self.assertEqual(gen_sequence_breaks(got, v), [])
                previous = v
        self.assertEqual(rig.recv.requests(), ["stream " + s[1] for s in services])


class PairingRefusals(unittest.TestCase):

    def test_a_second_connection_with_a_paired_id_is_refused(self):
        cases = [
            # name, port of the second connection, what it gets
            ("second control connection", "control", FAILED),
            ("second stream connection", "stream", b""),
        ]
        for name, port, answer in cases:
            with self.subTest(name):
                rig = Rig(self, table_line(REF_A, LINE_A, GEN))
                id_ = "5e2b7c194a3d4f60"
                ctrl, stream = pair(rig, id_, SETTUNER_A, "ADDPID 257")
                wait_pid(stream, 0x101)
                base = len(rig.srv.out())
                if port == "control":
                    second = rig.connect()
                    self.assertEqual(control_line(second, "SETID " + id_), answer)
                else:
                    second = rig.connect(rig.srv.stream_port)
                    second.sendall(b"SETID %s\r\n" % id_.encode())
                    refused = rig.reader(second)
                    refused.wait_closed()
                    self.assertEqual(refused.data(), answer, "closed without the header")
                rig.srv.wait_out(r"id %s is paired already, refused\n" % re.escape(log_escape(id_)),
                                 start=base)
                fd = rig.fd_of[second]
                # The first pair stays as it was, also once the second one is gone.
                for step in ("refused", "second closed"):
                    seen = sum(ts_pid(p) == 0x101 for p in packets_of(stream))
                    got = wait_pid(stream, 0x101, seen + 30, "the first pair's stream (%s)" % step)
                    self.assertEqual(gen_sequence_breaks(got, 0x101), [], step)
                    self.assertEqual(control_line(ctrl, "ADDPID 257"), OK, step)
                    if step == "refused" and port == "control":
                        self.assertTrue(nothing_waiting(second), "bytes for the refused connection")
                        second.close()
                    rig.srv.wait_out(r"client %d close\n" % fd, start=base)
                self.assertFalse(stream.closed)
                rig.srv.kill()
                rig.recv.kill()


class ReceiverAnswers(unittest.TestCase):

    BODY = "+0:100:pmt,101:v\n"
    ANSWER_SIZE = len("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n") + len(BODY)

    def test_answers_in_pieces_tune(self):
        cases = [("cut at %d" % at, "lines;at=%d;pause=20" % at) for at in range(1, self.ANSWER_SIZE)]
        cases += [("head and body 20 ms apart", "lines;at=head;pause=20"),
                  ("three writes", "lines;at=20,50;pause=20"),
                  ("a byte a write", "lines;every=1;pause=2")]
        refs = ["1:0:1:%X:0:0:0:0:0:0:" % (0x400 + n) for n in range(len(cases))]
        rig = Rig(self, "".join(table_line(ref, self.BODY, mode=mode)
                                for ref, (_, mode) in zip(refs, cases)))
        want_log = ["SET_BUFFER_SIZE dev=demux0 size=1048576",
                    "SET_PES_FILTER dev=demux0 pid=0 input=0 output=3 pes_type=20 flags=4",
                    "ADD_PID dev=demux0 pid=256", "ADD_PID dev=demux0 pid=257", "ADD_PID dev=demux0 pid=17"]
        for ref, (name, _) in zip(refs, cases):
            with self.subTest(name):
                base, base_out = len(rig.dmx_log()), len(rig.srv.out())

                def settled():
                    # The server logs each PID line it parses; a piece of one ends the wait.
                    parsed = re.findall(r"^line: '(.*)'$", rig.srv.out()[base_out:], re.M)
                    if any(line != self.BODY.rstrip("\n") for line in parsed):
                        return "PID line parsed in pieces: %r" % parsed
                    return len(rig.dmx_log()) >= base + len(want_log) and "added"
                s = rig.http_get(ref)
                try:
                    self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
                    self.assertEqual(wait_until(settled, what="the PIDs added"), "added")
                    self.assertEqual(rig.dmx_log()[base:], want_log)
                finally:
                    # the slot is given back before the next case, whatever this one gave
                    s.close()
                    wait_until(lambda: "closed " + ref in rig.recv.out(), what="the slot of " + name)

    def test_answers_without_200_fail_the_tune(self):
        cases = [
            # name, status, client
            ("500 to HTTP", 500, "http"),
            ("500 to SETTUNER", 500, "control"),
            ("404 to HTTP", 404, "http"),
        ]
        table = ""
        for n, (_, status, _) in enumerate(cases):
            table += table_line(settuner(0x60 + n)[1], self.BODY, GEN, mode="lines;status=%d" % status)
        rig = Rig(self, table)
        for n, (name, status, client) in enumerate(cases):
            with self.subTest(name):
                line, ref = settuner(0x60 + n)
                if client == "http":
                    viewer = rig.reader(rig.http_get(ref))
                    viewer.wait_closed()
                    self.assertFalse(viewer.data().startswith(STREAM_HEADER), viewer.data()[:80])
                else:
                    ctrl = rig.connect()
                    self.assertEqual(control_line(ctrl, "SETID tuner%d" % n), OK)
                    self.assertEqual(control_line(ctrl, line), FAILED)
                wait_until(lambda: "closed " + ref in rig.recv.out(), what="the receiver connection dropped")
                self.assertEqual(rig.dmx_log(), [], "a device opened")
                self.assertEqual(open_demuxes(rig), set())


class PacedFeed:
    """Writes numbered packets into a demux FIFO at a fixed rate from a thread, as a
    device does: the FIFO holds 1 MiB like a device's buffer, and what does not fit
    when due is dropped (counted), never waited for."""

    CHUNK = 7

    def __init__(self, fd, pid, bytes_per_second):
        self.fd, self.pid = fd, pid
        try:
            fcntl.fcntl(fd, 1031, 1 << 20)  # F_SETPIPE_SZ
        except OSError:
            pass
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.interval = self.CHUNK * 188 / bytes_per_second
        self.dropped = 0
        self.seq = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(TIMEOUT)

    def _run(self):
        due = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            if now < due:
                self._stop.wait(due - now)
                continue
            block = ts_block(self.pid, self.CHUNK, self.seq)
            self.seq += self.CHUNK
            try:
                os.write(self.fd, block)  # below PIPE_BUF: the whole chunk or nothing
            except OSError as e:
                if e.errno != errno.EAGAIN:
                    raise
                self.dropped += 1
            due += self.interval


class UnknownServices(unittest.TestCase):

    RATE = 250000  # bytes a second: 2 Mbit/s
    WINDOW = 15.0
    REQUESTS = 30

    def test_viewer_keeps_its_rate_while_unknown_services_are_asked_for(self):
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-z", "5"])
        viewer = rig.reader(rig.http_stream(REF_A))
        feed = PacedFeed(rig.writer(0), 0x101, self.RATE)
        feed.start()
        self.addCleanup(feed.stop)
        viewer.wait_size(self.RATE // 2, what="the viewer's stream under way")
        results = [None] * self.REQUESTS

        def ask(n):
            ref = "1:0:1:%X:0:0:0:0:0:0:" % (0x700 + n)
            with socket.create_connection(("127.0.0.1", rig.srv.control_port), TIMEOUT) as s:
                s.settimeout(TIMEOUT)
                s.sendall(http_stream_request(ref))
                try:
                    results[n] = recv_until_closed(s)
                except OSError as e:
                    results[n] = e

        askers = []
        start_size, t0 = viewer.size(), time.monotonic()
        for n in range(self.REQUESTS):
            due = t0 + n * self.WINDOW / self.REQUESTS
            time.sleep(max(0.0, due - time.monotonic()))  # the pace of the requests
            t = threading.Thread(target=ask, args=(n,), daemon=True)
            t.start()
            askers.append(t)
        time.sleep(max(0.0, t0 + self.WINDOW - time.monotonic()))  # the end of the window
        got, elapsed = viewer.size() - start_size, time.monotonic() - t0
        for t in askers:
            t.join(TIMEOUT)
        self.assertGreaterEqual(got, 0.95 * self.RATE * elapsed,
                                "the viewer got %d bytes in %.1f s (%d chunks dropped at the device)"
                                % (got, elapsed, feed.dropped))
        for n, r in enumerate(results):
            self.assertIsInstance(r, bytes, "request %d: %r" % (n, r))
            self.assertFalse(r.startswith(STREAM_HEADER), "unknown service %d streamed" % n)
        zaps = [r for r in rig.recv.requests() if r.startswith("zap ")]
        self.assertGreaterEqual(len(zaps), 1)
        self.assertLessEqual(len(zaps), 4, zaps)
        refused = rig.count(r"^zap to \S+ refused: last zap \d+ ms ago$")
        self.assertEqual(refused + len(zaps), self.REQUESTS)
        self.assertEqual(gen_sequence_breaks(whole_packets(viewer.data()), 0x101, cycle=0), [])


class FakeControlServer(harness.FakeServer):
    """Takes one control and one stream connection, records their SETID lines,
    answers OK. and the stream header, then FAILED. to SETTUNER."""

    def __init__(self, test):
        self.ids = []
        super().__init__(test)

    def serve(self, ctrl, stream):
        for s in (ctrl, stream):
            self.ids.append(self.line(s))
        ctrl.sendall(OK)
        stream.sendall(STREAM_HEADER)
        self.line(ctrl)
        ctrl.sendall(FAILED)
        ctrl.recv(1)


def dvbtune(args, **kw):
    return subprocess.run(harness.command(harness.DVBTUNE, [str(a) for a in args]),
                          capture_output=True, env=harness.environment(), timeout=3 * TIMEOUT,
                          stdin=subprocess.DEVNULL, **kw)


class ToolIds(unittest.TestCase):

    def test_each_run_sends_a_random_id_on_both_connections(self):
        ids = []
        for run in range(2):
            fake = FakeControlServer(self)
            r = dvbtune(fake.ports() + ["127.0.0.1", 1, 2])
            fake.thread.join(TIMEOUT)
            self.assertIsNone(fake.error)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(len(fake.ids), 2)
            self.assertRegex(fake.ids[0], rb"^SETID [0-9a-f]{16}\r\n$")
            self.assertEqual(fake.ids[0], fake.ids[1], "both connections of a run")
            ids.append(fake.ids[0])
        self.assertNotEqual(ids[0], ids[1])

    def test_two_runs_at_once_each_get_their_own_service(self):
        sym = 27500000
        refs = ["1:0:0:55:%X:%X:%X:0:0:0:" % (sym >> 16, sym & 0xFFFF, f) for f in (11778000, 11836000)]
        rig = Rig(self, table_line(refs[0], "+0:1f4:pmt,1f5:video\n", GEN)
                  + table_line(refs[1], "+1:2f4:pmt,2f5:video\n", GEN))
        ports = ["-c", rig.srv.control_port, "-s", rig.srv.stream_port]
        out_path = rig.tmp.join("first.ts")
        with open(out_path, "wb") as out:
            first = subprocess.Popen(harness.command(harness.DVBTUNE, [str(a) for a in ports + [
                "-P", "500,501", "127.0.0.1", 11778000, sym]]), stdout=out, stderr=subprocess.DEVNULL,
                env=harness.environment(), stdin=subprocess.DEVNULL)
        self.addCleanup(first.wait, TIMEOUT)
        self.addCleanup(first.kill)
        wait_until(lambda: os.path.getsize(out_path) >= 188 * 60 or first.poll() is not None,
                   what="the first run's stream")
        self.assertIsNone(first.poll(), "the first run ended")
        second = dvbtune(ports + ["-P", "756,757", "-n", 188 * 200, "127.0.0.1", 11836000, sym])
        self.assertEqual(second.returncode, 0, second.stderr)
        pkts = harness.ts_split(second.stdout)
        self.assertEqual(b"".join(pkts[:7]), harness.pat_burst(1, 0x55, 0x2f4))
        self.assertEqual(service_pids(pkts) - {0, 0x2f4, 0x2f5}, set())
        size = os.path.getsize(out_path)
        wait_until(lambda: os.path.getsize(out_path) >= size + 188 * 60 or first.poll() is not None,
                   what="the first run's stream going on")
        self.assertIsNone(first.poll(), "the first run ended")
        with open(out_path, "rb") as f:
            mine = whole_packets(f.read())
        self.assertEqual(b"".join(mine[:7]), harness.pat_burst(1, 0x55, 0x1f4))
        self.assertEqual(service_pids(mine) - {0, 0x1f4, 0x1f5}, set())


def split_at_kind_change(data):
    """What an RTSP connection received before its first byte that is neither an
    RTSP reply nor a '$' frame, and the rest from there."""
    at = 0
    while at < len(data):
        if data[at] == 0x24 and at + 4 <= len(data):
            at += 4 + ((data[at + 2] << 8) | data[at + 3])
        elif data.startswith(b"RTSP/1.0 ", at) and b"\r\n\r\n" in data[at:]:
            end = data.index(b"\r\n\r\n", at) + 4
            body = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[at:end])
            at = end + (int(body.group(1)) if body else 0)
        else:
            break
    return data[:at], data[at:]


class RtspTurnsHttp(unittest.TestCase):

    def test_a_playing_rtsp_connection_that_asks_for_an_http_stream_gets_its_head_first(self):
        # Service B's answer pauses after its head, so its tune runs for a while
        # in the loop; another viewer keeps service A's device going meanwhile.
        table = (table_line(REF_A, LINE_A, GEN)
                 + table_line(harness.REF_B, harness.LINE_B, GEN, mode="lines;at=head;pause=300"))
        rig = Rig(self, table)
        harness.Viewer(rig, "http")
        rtsp = harness.Viewer(rig, "rtsp")
        wait_until(lambda: len(rtsp.packets()) >= 20, what="the RTSP viewer's frames")
        rtsp.sock.sendall(http_stream_request(harness.REF_B))

        def http_stream_begun():
            rest = split_at_kind_change(rtsp.reader.data())[1]
            return len(rest) >= len(STREAM_HEADER) + 20 * 188 and rest
        rest = wait_until(http_stream_begun, what="the HTTP stream on the RTSP connection")
        self.assertEqual(rest[:len(STREAM_HEADER)], STREAM_HEADER, "what followed the frames")
        pkts = whole_packets(rest[len(STREAM_HEADER):])
        self.assertEqual(service_pids(pkts) - {0, 0x200, 0x201}, set(), "packets of another service")


if __name__ == "__main__":
    unittest.main()
