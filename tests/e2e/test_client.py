"""End-to-end tests of dvbtune, the client of the tuner-control protocol, and
through it of the library's client functions, against the real server with
the simulated receiver."""
import json
import os
import socket
import subprocess
import unittest

import harness
from harness import (TIMEOUT, Receiver, Rig, Server, TempDir, free_port, pat_burst, ts_pid,
                     ts_split, wait_until)

FREQ, SYMRATE = 11778000, 27500000
SID = 85              # the service id that the client's SETTUNER line carries
PMT, VIDEO = 0x1F4, 0x1F5
PIDS = "%d,%d" % (PMT, VIDEO)


def service_ref(freq, symrate):
    """The reference the server builds from the client's SETTUNER line."""
    return "1:0:0:%X:%X:%X:%X:0:0:0:" % (SID, symrate >> 16, symrate & 0xFFFF, freq)


TABLE = "%s\tlines\t+0:%x:pmt,%x:video\\n\tgen@2000\n" % (service_ref(FREQ, SYMRATE), PMT, VIDEO)


def tool(args):
    """Runs dvbtune to its end; the finished process (bytes output)."""
    return subprocess.run(harness.command(harness.DVBTUNE, [str(a) for a in args]),
                          capture_output=True, env=harness.environment(), timeout=3 * TIMEOUT,
                          stdin=subprocess.DEVNULL)


def tune_with_default_ports(count):
    """Runs inside a private network namespace: the server and dvbtune, both
    without port options, so that the server's default ports are the ones
    dvbtune uses. What each side showed."""
    tmp = TempDir()
    procs = []
    try:
        adapter = tmp.fifos(1)
        recv = Receiver(tmp, TABLE, adapter)
        procs.append(recv)
        dmx_log = tmp.join("fakedmx.log")
        srv = Server(tmp, ["-r", recv.address, "-a", adapter], ports=False,
                     wait=False, extra_env={"FAKEDMX_LOG": dmx_log})
        procs.append(srv)
        srv.wait_out(r"Server-listen\(\) at 554 , \d+\n")
        srv.wait_out(r"Server-listen\(\) at 2345 , \d+\n")
        r = tool(["-P", PIDS, "-n", count, "127.0.0.1", FREQ, SYMRATE])
        return {"rc": r.returncode, "stream": r.stdout.hex(), "err": r.stderr.decode("latin-1"),
                "server": srv.out(), "requests": recv.requests()}
    finally:
        for p in procs:
            p.kill()
        tmp.close()


class DefaultPortsTest(unittest.TestCase):

    def test_tunes_and_writes_the_stream_to_stdout(self):
        if not harness.namespaces_available():
            self.skipTest("private network namespaces (unshare -rn) are not available here")
        count = 188 * 120
        r = harness.run_in_namespace("import json, test_client\n"
                                     "print(json.dumps(test_client.tune_with_default_ports(%d)))" % count)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual(seen["rc"], 0, seen["err"])
        ref = service_ref(FREQ, SYMRATE)
        self.assertIn("OnSetTuner ref: %s sid: %d freq: 0\n" % (ref, SID), seen["server"])
        self.assertIn("stream " + ref, seen["requests"])
        self.assertRegex(seen["server"], r"after demux_pids rc: 2 0\n")  # the ADDPID of -P
        # Both connections went to the default ports and were paired.
        self.assertRegex(seen["server"], r"New Control socket from 127\.0\.0\.1 on socket \d+==>\d+\n")
        self.assertRegex(seen["server"], r"New Stream socket from 127\.0\.0\.1 on socket \d+==>\d+\n")
        # Standard output holds the stream only, from the first byte: the
        # header was taken off and the library's lines went to standard error.
        stream = bytes.fromhex(seen["stream"])
        self.assertEqual(len(stream), count)
        packets = ts_split(stream)
        self.assertEqual(b"".join(packets[:7]), pat_burst(1, SID, PMT))
        self.assertTrue(harness.service_pids(packets) <= {0, PMT, VIDEO})
        self.assertIn(VIDEO, [ts_pid(p) for p in packets])
        self.assertIn("send >> 'SETTUNER 2\t%d\t%d\t0\t0\t2\t3\t0\t852\t851\t850\t85\t0\t0\t0\t24\t0\t\r\n"
                      % (FREQ, SYMRATE), seen["err"])
        self.assertIn("send >> 'ADDPID %s\r\n" % PIDS, seen["err"])


class ToolTest(unittest.TestCase):

    def setUp(self):
        self.rig = Rig(self, TABLE, ["-t"],
                       extra_env={"FAKEDMX_FAIL": "ADD_PID:600"})
        self.srv = self.rig.srv

    def ports(self):
        return ["-c", self.srv.control_port, "-s", self.srv.stream_port]

    def test_failing_steps_exit_non_zero(self):
        nobody, nobody2 = free_port(), free_port()
        cp, sp = self.srv.control_port, self.srv.stream_port
        # (what fails, arguments, lines expected on standard error)
        cases = [
            ("no server", ["-c", nobody, "-s", nobody2, "127.0.0.1", FREQ, SYMRATE],
             ["cannot connect to the server 127.0.0.1:%d\n" % nobody,
              "dvbtune: no control connection to 127.0.0.1:%d\n" % nobody]),
            ("no stream listener", ["-c", cp, "-s", nobody, "127.0.0.1", FREQ, SYMRATE],
             ["cannot connect to the server 127.0.0.1:%d\n" % nobody,
              "dvbtune: no stream connection to 127.0.0.1:%d\n" % nobody]),
            # SETID on the stream port is answered with the stream header, not "OK."
            ("no control channel", ["-c", sp, "-s", sp, "127.0.0.1", FREQ, SYMRATE],
             ["dvbtune: the server did not accept the identification"]),
            # the receiver has no service for this reference
            ("SETTUNER", self.ports() + ["127.0.0.1", FREQ + 1, SYMRATE],
             ["dvbtune: SETTUNER %d %d failed" % (FREQ + 1, SYMRATE)]),
            # the demux refuses PID 600
            ("ADDPID", self.ports() + ["-P", "600", "127.0.0.1", FREQ, SYMRATE],
             ["dvbtune: ADDPID 600 failed"]),
        ]
        for what, args, lines in cases:
            with self.subTest(what):
                r = tool(args)
                err = r.stderr.decode("latin-1")
                self.assertEqual(r.returncode, 1, err)
                for line in lines:
                    self.assertIn(line, err)
                self.assertEqual(r.stdout, b"")
        out = self.srv.out()
        self.assertIn("OnSetTuner ref: %s sid: %d freq: 0\n" % (service_ref(FREQ + 1, SYMRATE), SID), out)
        self.assertIn("OnSetTuner :-100\n", out)
        self.assertIn("ADDPID failed '600'\n", out)

    def test_udp_datagrams(self):
        # (-n, the sizes of the datagrams): whole datagrams, then a shorter last one
        cases = [(1316 * 6, [1316] * 6), (1316 * 3 + 2 * 188, [1316] * 3 + [376])]
        for count, sizes in cases:
            with self.subTest(count=count):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", 0))
                    u.settimeout(TIMEOUT)
                    r = tool(self.ports() + ["-P", PIDS, "-n", count,
                                             "-u", "127.0.0.1:%d" % u.getsockname()[1],
                                             "127.0.0.1", FREQ, SYMRATE])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    got = []
                    while sum(len(d) for d in got) < count:
                        got.append(u.recv(65536))
                    u.setblocking(False)
                    with self.assertRaises(BlockingIOError):
                        u.recv(65536)
                self.assertEqual([len(d) for d in got], sizes)
                self.assertEqual(got[0], pat_burst(1, SID, PMT))  # one burst is one datagram
                packets = ts_split(b"".join(got))
                self.assertIn(VIDEO, [ts_pid(p) for p in packets])


class EndOfStreamTest(unittest.TestCase):
    """dvbtune while the server goes away: each case has a server of its own."""

    def test_end_of_stream(self):
        # (-n or None, exit status when the server goes away during the copy)
        for limit, status in ((None, 0), (10 ** 9, 1)):
            with self.subTest(limit=limit):
                rig = Rig(self, TABLE, ["-t"])
                out_path = rig.tmp.join("stream%s" % limit)
                args = ["-c", rig.srv.control_port, "-s", rig.srv.stream_port, "-P", PIDS]
                args += ["-n", limit] if limit else []
                with open(out_path, "wb") as out:
                    p = subprocess.Popen(harness.command(harness.DVBTUNE, [str(a) for a in args]
                                                         + ["127.0.0.1", str(FREQ), str(SYMRATE)]),
                                         stdout=out, stderr=subprocess.PIPE,
                                         env=harness.environment(), stdin=subprocess.DEVNULL)
                    self.addCleanup(p.kill)
                    wait_until(lambda: os.path.getsize(out_path) >= 188 * 50 or p.poll() is not None,
                               what="stream on standard output")
                    self.assertIsNone(p.poll(), "dvbtune ended early")
                    rig.srv.stop()  # its end closes the stream connection
                    err = p.communicate(timeout=3 * TIMEOUT)[1].decode("latin-1")
                self.assertEqual(p.returncode, status, err)
                if limit:
                    self.assertRegex(err, r"dvbtune: the stream ended after \d+ of %d bytes\n" % limit)
                with open(out_path, "rb") as f:
                    packets = ts_split(f.read())
                self.assertEqual(b"".join(packets[:7]), pat_burst(1, SID, PMT))


def unread_bytes(local_port, remote_port):
    """Bytes waiting unread in the loopback TCP socket local_port -> remote_port
    (the rx_queue of /proc/net/tcp and tcp6); None when there is no such socket."""
    want = ":%04X" % local_port, ":%04X" % remote_port
    for line in harness.proc_net_lines("tcp"):
        fields = line.split()
        if fields[1].endswith(want[0]) and fields[2].endswith(want[1]):
            return int(fields[4].split(":")[1], 16)
    return None


class LateHeaderServer(harness.FakeServer):
    """A stand-in for the server whose stream header comes only after the
    client's SETTUNER, so after the library has given up waiting for it."""

    def __init__(self, test, payload):
        self.payload = payload
        super().__init__(test)

    def serve(self, ctrl, stream):
        for s in (ctrl, stream):
            if not self.line(s).startswith(b"SETID "):
                raise AssertionError("no SETID line")
        ctrl.sendall(b"OK.\r\n")
        if not self.line(ctrl).startswith(b"SETTUNER "):
            raise AssertionError("no SETTUNER line")
        # The header in two pieces: the tool reads the first one alone
        # (its socket holds nothing unread) and must take both off.
        stream.sendall(harness.STREAM_HEADER[:20])
        ctrl.sendall(b"OK.\r\n")
        tool_port = stream.getpeername()[1]
        wait_until(lambda: unread_bytes(tool_port, self.stream.getsockname()[1]) == 0,
                   what="the tool to read the first piece")
        stream.sendall(harness.STREAM_HEADER[20:] + self.payload)


class LateHeaderTest(unittest.TestCase):

    def test_a_late_stream_header_is_kept_off_the_stream(self):
        payload = harness.ts_block(0x100, 20)
        fake = LateHeaderServer(self, payload)
        r = tool(fake.ports() + ["-n", len(payload), "127.0.0.1", FREQ, SYMRATE])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"Select timeout fd:", r.stderr)  # the library's wait for the header ran out
        self.assertEqual(r.stdout, payload)
        fake.thread.join(TIMEOUT)
        self.assertIsNone(fake.error)


DEMO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))


def demo_table():
    """The demo's receiver table with its sample files named by their full paths,
    and the (REF, PID-line elements {name: PID}) of each service."""
    lines, services = [], []
    with open(os.path.join(DEMO, "receiver.table")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if not line.strip() or line.startswith("#"):
                continue
            if len(fields) > 3 and fields[3].startswith("file:") and not fields[3][5:].startswith("/"):
                fields[3] = "file:" + os.path.join(DEMO, fields[3][5:])
            elements = fields[2].split("\\n")[0].partition(":")[2]
            services.append((fields[0], {name: int(pid, 16) for pid, _, name in
                                         (e.partition(":") for e in elements.split(","))}))
            lines.append("\t".join(fields) + "\n")
    return "".join(lines), services


class ReferenceTest(unittest.TestCase):
    """dvbtune tuning the demo's services by their references, as the README shows."""

    def setUp(self):
        table, self.services = demo_table()
        self.rig = Rig(self, table, pat_repeat=None)
        self.ports = ["-c", self.rig.srv.control_port, "-s", self.rig.srv.stream_port]

    def tune(self, ref, pids, count):
        return tool(self.ports + ["-P", ",".join(str(p) for p in sorted(pids.values())),
                                  "-n", count, "127.0.0.1", ref])

    def test_tunes_each_service_by_its_reference(self):
        for ref, pids in self.services:
            with self.subTest(ref=ref):
                sid = int(ref.split(":")[3], 16)
                r = self.tune(ref, pids, 188 * 200)
                self.assertEqual(r.returncode, 0, r.stderr)
                packets = ts_split(r.stdout)
                self.assertEqual(len(packets), 200)
                self.assertEqual(b"".join(packets[:7]), pat_burst(1, sid, pids["pmt"]))
                self.assertIn(pids["video"], [ts_pid(p) for p in packets])
                self.assertIn("OnSetTuner ref: %s sid: %d freq: 0\n" % (ref, sid), self.rig.srv.out())
                self.assertIn("stream " + ref, self.rig.recv.requests())

    def test_shares_the_demux_of_a_viewer_of_the_same_reference(self):
        # The reference dvbtune names (here in lower case) comes out of SETTUNER
        # as the receiver's own, so the two clients share one tune.
        ref, pids = self.services[0]
        viewer = self.rig.http_stream(ref)
        viewer.recv(188)
        r = self.tune(ref.lower(), pids, 188 * 100)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Ref: %s (%d,0) have instance, connect it\n" % (ref, int(ref.split(":")[3], 16)),
                      self.rig.srv.out())
        self.assertEqual([q for q in self.rig.recv.requests() if q.startswith("stream ")], ["stream " + ref])


class FakeControlServer(harness.FakeServer):
    """Takes one control and one stream connection, answers OK. and the stream
    header, records the SETTUNER line and answers it FAILED."""

    def __init__(self, test):
        self.settuner = None
        super().__init__(test)

    def serve(self, ctrl, stream):
        for s in (ctrl, stream):
            self.line(s)
        ctrl.sendall(b"OK.\r\n")
        stream.sendall(harness.STREAM_HEADER)
        self.settuner = self.line(ctrl)
        ctrl.sendall(b"FAILED.\r\n")
        ctrl.recv(1)


class ReferenceLineTest(unittest.TestCase):

    def test_settuner_line_of_a_reference(self):
        fake = FakeControlServer(self)
        r = tool(fake.ports() + ["127.0.0.1", "1:0:1f:6d66:FFFF:1:EEEE0000:0:0:0:"])
        fake.thread.join(TIMEOUT)
        self.assertIsNone(fake.error)
        self.assertEqual(r.returncode, 1, r.stderr)  # the fake answers FAILED.
        self.assertIn(b"dvbtune: SETTUNER 1:0:1f:6d66:FFFF:1:EEEE0000:0:0:0: failed", r.stderr)
        self.assertEqual(fake.settuner, b"SETTUNER 2\t4008574976\t%d\t31\t0\t2\t3\t0\t852\t851\t850"
                                        b"\t28006\t0\t0\t0\t24\t0\t\r\n" % (0xFFFF << 16 | 1))


class CommandLineTest(unittest.TestCase):

    def test_usage(self):
        r = tool(["-h"])
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"usage: dvbtune "), r.stdout)

    def test_bad_command_line_exits_2(self):
        # dvbtune's own options: -n is its byte count to copy (0 is refused), not
        # the server's per-address cap, which these runs leave at its default.
        cases = [["127.0.0.1", "1"], ["127.0.0.1", "1", "2", "3"], ["1.2.3", "1", "2"],
                 ["127.0.0.1", "x", "2"], ["127.0.0.1", "1", "99999999999"],
                 ["-c", "0", "127.0.0.1", "1", "2"], ["-s", "65536", "127.0.0.1", "1", "2"],
                 ["-n", "0", "127.0.0.1", "1", "2"], ["-P", "1,,2", "127.0.0.1", "1", "2"],
                 ["-P", "8192", "127.0.0.1", "1", "2"], ["-P", ",".join(["1"] * 33), "127.0.0.1", "1", "2"],
                 ["-u", "127.0.0.1", "127.0.0.1", "1", "2"], ["-u", "host:9", "127.0.0.1", "1", "2"],
                 ["-x", "127.0.0.1", "1", "2"]]
        # references that are none, or that SETTUNER cannot name
        for ref in ["1:0:1:6D66:437:1:C00000:0:0:0", "1:0:1:6D66:437:1:C00000:0:0:0:x",
                    "2:0:1:6D66:437:1:C00000:0:0:0:", "1:1:1:6D66:437:1:C00000:0:0:0:",
                    "1:0:20:6D66:437:1:C00000:0:0:0:", "1:0:1:6D66:10000:1:C00000:0:0:0:",
                    "1:0:1:6D66:437:10000:C00000:0:0:0:", "1:0:1:123456789:437:1:C00000:0:0:0:",
                    "1:0:1:10000:437:1:C00000:0:0:0:", "1:0:1:6D66:437:1:C00000:1:0:0:", "1:0:1:6D66:437:1:C00000:0:0:1:",
                    "1:0:1:6D66::1:C00000:0:0:0:", "1:0:1:+6D66:437:1:C00000:0:0:0:",
                    "1:0:1:6D6G:437:1:C00000:0:0:0:"]:
            cases.append(["127.0.0.1", ref])
        for args in cases:
            with self.subTest(args=args):
                r = tool(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"usage: dvbtune ", r.stderr)
                self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
