"""End-to-end tests of the server core: start-up and command line, the default
ports (in a private network namespace), the client table, the first-data rule,
signals, the discovery responder, the libraries the program needs and what
dvbtune keeps of the server's units."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import unittest

import harness
from harness import (NOT_FOUND, OK, STREAM_HEADER, TIMEOUT, PortArg, Server, TempDir,
                     distinct_free_ports, free_port, is_closed, read_rtsp_reply, recv_exactly, recv_until_closed, rtsp_request,
                     rtsp_url, swapped, wait_until, log_escape)

REF = "1:0:1:1:7:1:C00000:0:0:0:"   # a service the receiver has (PMT 0x100, data 0x101)
LINE = "+0:100:pmt,101:v\n"
BAD_REQUEST = b"HTTP/1.0 400 Bad Request\r\n\r\n"
NEW_CLIENT = r"^New (Control|Stream) socket from 127\.0\.0\.1 on socket (\d+)==>(\d+)\n"


def discovery_reply(stream_port, control_port):
    return b"Tunebrook|34|U|0.0.0.0|%d|C|0.0.0.0|%d|64" % (stream_port, control_port)


def options(sock, cseq):
    """Sends an RTSP OPTIONS request on sock; the reply."""
    sock.sendall(rtsp_request("OPTIONS", rtsp_url(), cseq))
    return read_rtsp_reply(sock)


def is_options_reply(reply, cseq):
    return (reply.startswith(b"RTSP/1.0 200 OK\r\n") and b"\r\nCSeq: %d\r\n" % cseq in reply
            and b"\r\nPublic: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n" in reply)


def discover(port, payload=b"?"):
    """Sends payload to the discovery port from a fresh socket; (reply, its source)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        u.settimeout(TIMEOUT)
        u.sendto(payload, ("127.0.0.1", port))
        return u.recvfrom(4096)


def probe_default_ports():
    """Runs inside a private network namespace: the server without options, then
    with -p in hexadecimal and octal; what each showed, for the test to judge."""
    tmp = TempDir()
    result = []
    try:
        for argv, port in (([], 554), (["-p", "0x1f90"], 8080), (["-p", "010"], 8)):
            srv = Server(tmp, argv, ports=False, wait=False, name="ns%d" % port)
            try:
                srv.wait_out(r"Server-listen\(\) at 2345 , \d+\n")
                seen = {"argv": argv, "port": port}
                # Both connections stay open until the end, so the server is idle
                # in select() when SIGINT comes.
                with socket.create_connection(("127.0.0.1", port), TIMEOUT) as c, \
                        socket.create_connection(("127.0.0.1", 2345), TIMEOUT) as s:
                    c.settimeout(TIMEOUT)
                    s.settimeout(TIMEOUT)
                    seen["options"] = options(c, 7).decode("latin-1")
                    s.sendall(b"SETID ns\r\n")
                    seen["stream_header"] = recv_exactly(s, len(STREAM_HEADER)).decode("latin-1")
                    reply, source = discover(600)
                    seen["discovery"] = reply.decode("latin-1")
                    seen["discovery_source"] = list(source)
                    harness.wait_sleeping(srv.proc)
                    seen["rc"] = srv.stop()
                seen["out"] = srv.out()
                seen["err"] = srv.err()
                result.append(seen)
            finally:
                srv.kill()
    finally:
        tmp.close()
    return result


class ServerTest(unittest.TestCase):
    """Gives each test a folder and closes what it opened."""

    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.close)

    def server(self, args=(), **kw):
        srv = Server(self.tmp, args, **kw)
        self.addCleanup(srv.kill)
        return srv

    def connect(self, srv, port=None):
        s = srv.connect(port)
        self.addCleanup(s.close)
        return s

    def blocker(self, kind=socket.SOCK_STREAM):
        """A socket of our own on a port of every local address: that port is taken."""
        s = socket.socket(socket.AF_INET, kind)
        self.addCleanup(s.close)
        s.bind(("0.0.0.0", 0))
        if kind == socket.SOCK_STREAM:
            s.listen(1)
        return s.getsockname()[1]

    def run_to_exit(self, argv, name):
        """Starts the server with exactly argv and waits for its end; the process."""
        srv = Server(self.tmp, argv, ports=False, wait=False, name=name)
        self.addCleanup(srv.kill)
        srv.wait_exit()
        return srv


class StartupTest(ServerTest):

    def test_startup_lines_come_in_order(self):
        srv = self.server()
        m = re.match(r"Server-listen\(\) at %d , (\d+)\nlisten discovery at %d (\d+)\n"
                     r"Server-listen\(\) at %d , (\d+)\n"
                     % (srv.control_port, srv.discovery_port, srv.stream_port), srv.out())
        self.assertIsNotNone(m, srv.out())
        fds = [int(v) for v in m.groups()]
        self.assertEqual(fds, sorted(set(fds)), "opened in this order, lowest free first")
        self.assertEqual(srv.err(), "")
        self.assertEqual(srv.stop(), 0)

    def test_taken_listener_port_ends_with_255(self):
        for which in ("control", "stream"):
            with self.subTest(which):
                for attempt in range(5):
                    taken = self.blocker()
                    cp, sp, dp = distinct_free_ports()
                    if which == "control":
                        cp = taken
                    else:
                        sp = taken
                    srv = self.run_to_exit(["-p", str(cp), "-s", str(sp), "-d", str(dp)],
                                           "%s%d" % (which, attempt))
                    if "Can't listen on %d\n" % taken in srv.out():
                        break  # else one of the free ports was taken meanwhile: again
                self.assertEqual(srv.proc.returncode, 255, srv.out())
                if which == "control":
                    self.assertEqual(srv.out(), "Can't listen on %d\n" % cp)
                else:  # the control listener and discovery were open already
                    self.assertRegex(srv.out(), r"^Server-listen\(\) at %d , \d+\nlisten discovery at %d \d+\n"
                                     r"Can't listen on %d\n$" % (cp, dp, sp))
                self.assertIn("Server-bind() error!: ", srv.err())

    def test_taken_discovery_port_leaves_tcp_working(self):
        taken = self.blocker(socket.SOCK_DGRAM)
        srv = self.server(["-d", str(taken)])  # the last -d wins
        self.assertRegex(srv.out(), r"^Server-listen\(\) at %d , \d+\nCan't listen on %d udp\n"
                         r"Server-listen\(\) at %d , \d+\n" % (srv.control_port, taken, srv.stream_port))
        self.assertNotIn("listen discovery", srv.out())
        self.assertIn("cannot bind the socket: ", srv.err())
        for n, port in enumerate((srv.control_port, srv.stream_port)):
            self.assertTrue(is_options_reply(options(self.connect(srv, port), n), n))
        self.assertEqual(srv.stop(), 0)

    def test_usage(self):
        r = subprocess.run(harness.command(harness.BIN, ["-h"]), capture_output=True, text=True,
                           env=harness.environment(), timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("usage: "), r.stdout)
        for letter in "vptusdArawcRh":
            self.assertIn("-%s " % letter, r.stdout)
        self.assertNotIn("Server-listen", r.stdout)

    def test_bad_command_line_prints_the_usage_and_exits_2(self):
        # option, value ("" for none): refused whole, never partly used (the
        # server would then listen on a port it made up, or with a setting cut short)
        cases = [("-x", ""), ("-v", ""),  # an unknown option; -v last, its argument missing
                 ("-p", "70000"), ("-p", "-1"), ("-p", "abc"), ("-p", "99999"), ("-p", "0x10000"),
                 ("-p", " 80"), ("-p", "80x"), ("-s", "65536"), ("-s", "+2345"), ("-d", "600.0"),
                 ("-v", "abc"), ("-v", "-1"), ("-v", "08"),
                 ("-r", "nohost"), ("-r", "127.0.0.1:0"), ("-r", "127.0.0.1:65536"), ("-r", "127.0.0.1:+80"),
                 ("-r", "300.0.0.1:80"), ("-r", "127.1:80"), ("-A", "127.0.0"), ("-A", "localhost"),
                 ("-c", "soon"), ("-c", "-1"), ("-c", "1e3"), ("-R", "2x"), ("-i", ".5"), ("-z", "inf"),
                 ("-D", "-1"), ("-n", "1e3"), ("-k", "0x1e"), ("-P", "250 "), ("-b", "63"), ("-g", "2"),
                 ("-S", "10.0.0.0/+8"), ("-S", "10.0.0.0/33"),
                 ("-w", self.tmp.join("no-such-folder")), ("-w", self.tmp.write("a-file", "x")),
                 ("operand", "")]
        for opt, value in cases:
            with self.subTest(opt=opt, value=value):
                argv = [opt] + ([value] if value else []) if opt != "operand" else ["here"]
                srv = self.run_to_exit(["-p", str(free_port())] + argv, "bad")
                self.assertEqual(srv.proc.returncode, 2, srv.out() + srv.err())
                self.assertIn("usage: dvbsu", srv.err())
                self.assertEqual(srv.out(), "", "nothing is opened, nothing logged")
                if value:
                    self.assertIn("bad value '%s' for %s\n" % (value, opt), srv.err())

    def test_listen_address_limits_every_socket_to_it(self):
        srv = self.server(["-A", "127.0.0.2"])
        self.assertRegex(srv.out(), r"^Server-listen\(\) at %d , \d+\n" % srv.control_port)
        for n, port in enumerate((srv.control_port, srv.stream_port)):
            with socket.create_connection(("127.0.0.2", port), TIMEOUT) as c:
                c.settimeout(TIMEOUT)
                self.assertTrue(is_options_reply(options(c, n), n))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), TIMEOUT).close()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(TIMEOUT)
            u.connect(("127.0.0.2", srv.discovery_port))
            u.send(b"?")
            self.assertEqual(u.recv(4096), discovery_reply(srv.stream_port, srv.control_port))
            # Nothing listens on the other address: the kernel says so at once.
            u.connect(("127.0.0.1", srv.discovery_port))
            u.send(b"?")
            with self.assertRaises(ConnectionRefusedError):
                u.recv(4096)
        self.assertEqual(srv.stop(), 0)

    def test_port_is_read_with_its_base_prefix(self):
        for form in ("%d", "0x%x", "0X%X", "0%o"):
            with self.subTest(form=form):
                # The only -p; -u takes an argument that changes nothing.
                srv = self.server(["-p", PortArg("control", form), "-s", PortArg("stream"),
                                   "-d", PortArg("discovery"), "-u", "anything"], ports=False)
                port = srv.control_port
                self.assertRegex(srv.out(), r"^Server-listen\(\) at %d , \d+\n" % port)
                self.assertTrue(is_options_reply(options(self.connect(srv, port), 3), 3))
                reply, _ = discover(srv.discovery_port)
                self.assertEqual(reply, discovery_reply(srv.stream_port, port))
                self.assertEqual(srv.stop(), 0)

    def test_log_level(self):
        # (-v text, logs client data (>= 3), logs the slot taken (> 11), logs select results (>= 32))
        cases = [("0", False, False, False), ("2", False, False, False),
                 ("3", True, False, False), ("011", True, False, False),
                 ("0xc", True, True, False), ("0x1F", True, True, False),
                 ("040", True, True, True)]
        for text, data, slot, select in cases:
            with self.subTest(v=text):
                srv = self.server(["-v", text])
                self.assertTrue(is_options_reply(options(self.connect(srv), 1), 1))
                out = srv.out()  # the lines of that request were written before its reply
                self.assertEqual(bool(re.search(r"^\d+ <<OPTIONS ", out, re.M)), data, out)
                self.assertEqual("return client info index: 0\n" in out, slot, out)
                self.assertEqual(bool(re.search(r"^Select ret: 1\n", out, re.M)), select, out)
                srv.stop()


class DefaultPortsTest(unittest.TestCase):

    def test_no_options_serves_554_2345_and_udp_600(self):
        if not harness.namespaces_available():
            self.skipTest("private network namespaces (unshare -rn) are not available here")
        r = harness.run_in_namespace(
            "import json, test_core\nprint(json.dumps(test_core.probe_default_ports()))")
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = json.loads(r.stdout.splitlines()[-1])
        self.assertEqual([run["port"] for run in runs], [554, 8080, 8])
        for run in runs:
            with self.subTest(argv=run["argv"]):
                port = run["port"]
                self.assertRegex(run["out"], r"^Server-listen\(\) at %d , \d+\nlisten discovery at 600 \d+\n"
                                 r"Server-listen\(\) at 2345 , \d+\n" % port)
                self.assertTrue(is_options_reply(run["options"].encode("latin-1"), 7), run["options"])
                self.assertEqual(run["stream_header"].encode("latin-1"), STREAM_HEADER)
                self.assertEqual(run["discovery"].encode("latin-1"), discovery_reply(2345, port))
                self.assertEqual(run["discovery_source"], ["127.0.0.1", 600])
                self.assertEqual(run["rc"], 0)
                # The shutdown ends the log; under emulation a close may be logged
                # between the signal's line and it.
                self.assertIn("ctrl +c\n", run["out"])
                self.assertTrue(run["out"].endswith("\nclosing app\n"), run["out"][-300:])
        default = runs[0]
        self.assertEqual(len(default["discovery"]), 44)
        self.assertEqual(default["discovery"], "Tunebrook|34|U|0.0.0.0|2345|C|0.0.0.0|554|64")
        # the default log level (16) shows the slot taken (> 11) and client data (>= 3)
        self.assertIn("return client info index: 0\n", default["out"])
        self.assertRegex(default["out"], r"(?m)^\d+ <<OPTIONS ")


class ClientTableTest(ServerTest):

    def accepted(self, srv):
        return [int(m[1]) for m in re.findall(NEW_CLIENT, srv.out(), re.M)]

    def accept(self, srv):
        """A connection that the server has accepted into a slot; (socket, its descriptor there)."""
        n = len(self.accepted(srv)) + 1
        s = self.connect(srv)
        fds = wait_until(lambda: len(self.accepted(srv)) >= n and self.accepted(srv),
                         what="accept number %d" % n)
        return s, fds[n - 1]

    def refuse(self, srv, count):
        """A connection that must be refused as the count-th one; it is closed by the server."""
        s = self.connect(srv)
        wait_until(lambda: srv.out().count("no more info available\n") >= count, what="refusal")
        self.assertTrue(is_closed(s))

    def test_64_slots_then_refusal_then_reuse(self):
        # Each of the 64 watches a service (they share its demux): none is idle,
        # so the 65th connection finds no slot to free.
        rig = harness.Rig(self, harness.table_line(REF, LINE))
        srv = rig.srv

        def viewer(i):
            s, fd = self.accept(srv)
            self.assertIn("return client info index: %d\n" % i, srv.out())
            s.sendall(harness.http_stream_request(REF))
            self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER, i)
            return s, fd
        clients = [viewer(i) for i in range(64)]
        self.refuse(srv, 1)
        self.assertEqual(len(self.accepted(srv)), 64)

        # A peer that closes frees its slot; the next connection takes that slot.
        s3, fd3 = clients[3]
        mark = len(srv.out())
        s3.close()
        srv.wait_out(r"Socket close/error 0 socket:%d\nclient %d close\n" % (fd3, fd3), start=mark)
        clients[3] = viewer(3)
        self.refuse(srv, 2)  # the table is full again
        # A connection that holds nothing gives its slot to a newer one.
        clients[5][0].close()
        srv.wait_out(r"client %d close\n" % clients[5][1])
        idle = self.connect(srv)
        wait_until(lambda: srv.out().count("return client info index: 5\n") >= 2, what="slot 5 taken again")
        mark = len(srv.out())
        newer = self.connect(srv)
        srv.wait_out(r"client \d+ gives its slot to a new connection\n", start=mark)
        self.assertTrue(is_closed(idle))
        self.assertTrue(is_options_reply(options(newer, 98), 98))
        del clients[5]
        closed = set(int(fd) for fd in re.findall(r"^client (\d+) close$", srv.out()[mark:], re.M))
        self.assertEqual(closed & set(fd for _, fd in clients), set(), "no viewer lost its slot")
        self.assertEqual(srv.stop(), 0)

    def test_first_data_fixes_the_kind(self):
        www = self.tmp.join("www")
        os.makedirs(www)
        srv = self.server(["-w", www])
        control, stream = srv.control_port, srv.stream_port
        get_missing = b"GET /no-such-file HTTP/1.0\r\n\r\n"
        # (port, first data, what the connection is afterwards)
        cases = [
            (control, b"SETID c1\r\n", "control"),
            (stream, b"SETID s1\r\n", "stream"),
            (control, b"setid c2\r\n", "rtsp"),
            (stream, b"setid s2\r\n", "rtsp"),
            (stream, b"GETTIME c3\r\n", "rtsp"),
            (control, b"SETIX c4\r\n", "rtsp"),
            (control, None, "rtsp"),  # an RTSP request as first data
            (stream, None, "rtsp"),
            (control, get_missing, "http"),
            (stream, get_missing, "http"),
        ]
        for n, (port, first, kind) in enumerate(cases):
            with self.subTest(port="control" if port == control else "stream", first=first):
                s = self.connect(srv, port)
                if first is None:
                    self.assertTrue(is_options_reply(options(s, n), n))
                    continue
                mark = len(srv.out())
                s.sendall(first)
                if kind == "control":
                    self.assertEqual(recv_exactly(s, 5), OK)
                    s.sendall(b"GETTIME \r\n")
                    self.assertRegex(s.recv(64), rb"^\d+ OK\.\r\n$")
                elif kind == "stream":
                    self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
                    s.sendall(b"OPTIONS rtsp://x/ RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                    self.assertTrue(is_closed(s), "no SETID line closes a stream connection")
                elif kind == "rtsp":
                    # nothing is answered until an empty line ends the text: then it
                    # is one request, which names no protocol
                    srv.wait_out(r"\d+ <<%s<<\n" % re.escape(log_escape(first)), start=mark)
                    s.sendall(b"\r\n")
                    self.assertEqual(recv_until_closed(s), BAD_REQUEST)
                else:
                    self.assertEqual(recv_until_closed(s), NOT_FOUND)
        self.assertEqual(srv.stop(), 0)


class SignalTest(ServerTest):

    def test_sigint_and_sighup_while_waiting_shut_down(self):
        for sig, line in ((signal.SIGINT, "ctrl +c"), (signal.SIGHUP, "SIGHUP receive")):
            with self.subTest(sig=sig.name):
                srv = self.server(name=sig.name)
                # an answered request shows that the loop runs, so the handlers are in place
                self.assertTrue(is_options_reply(options(self.connect(srv), 1), 1))
                harness.wait_sleeping(srv.proc)  # back in select()
                srv.signal(sig)
                self.assertEqual(srv.wait_exit(), 0)
                self.assertTrue(srv.out().endswith("\n%s\nclosing app\n" % line), srv.out()[-400:])
                self.assertNotIn("select() error!", srv.err(), "a signal is no select() failure")

    def test_send_to_a_gone_peer_raises_sigpipe_and_the_server_goes_on(self):
        www = self.tmp.join("www")
        os.makedirs(www)
        with open(os.path.join(www, "big"), "wb") as f:
            f.write(b"\x47" * (4 << 20))
        srv = self.server(["-w", www])
        # The peer asks for a long file and is gone before the answer: once its
        # side has reset the connection, the next send raises SIGPIPE. Twice, to
        # show that the handler stays in place.
        for attempt in range(40):
            closes = srv.out().count(" close\n")
            with socket.create_connection(("127.0.0.1", srv.control_port), TIMEOUT) as s:
                s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
            wait_until(lambda: srv.out().count(" close\n") > closes, what="the answer's end")
            if srv.out().count("SIGPIPE receive, reset it\n") >= 2:
                break
        self.assertEqual(srv.out().count("SIGPIPE receive, reset it\n"), 2, srv.out()[-2000:])
        self.assertTrue(is_options_reply(options(self.connect(srv), 5), 5))
        self.assertIsNone(srv.proc.poll())
        self.assertEqual(srv.stop(), 0)


class DiscoveryTest(ServerTest):

    def test_replies(self):
        srv = self.server(["-v", "21"])  # the level from which each datagram is logged
        reply = discovery_reply(srv.stream_port, srv.control_port)
        # (datagram, the text logged for it, or None for no answer and no line)
        cases = [(b"x", "x"), (b"Tunebrook?", "Tunebrook?"), (b"A" * 200, "A" * 127),
                 (b"ab\x00cd", "ab\\x00cd"), (b"", None)]
        for payload, logged in cases:
            with self.subTest(size=len(payload), head=payload[:8]):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
                    a.bind(("127.0.0.1", 0))
                    a.sendto(payload, ("127.0.0.1", srv.discovery_port))
                    # A one-byte probe from another port: datagrams are answered in
                    # order, so what a got was sent before the probe's reply.
                    probe, source = discover(srv.discovery_port, b"p")
                    self.assertEqual(probe, reply)
                    self.assertEqual(source, ("127.0.0.1", srv.discovery_port))
                    a.setblocking(False)
                    got = []
                    while True:
                        try:
                            got.append(a.recvfrom(4096))
                        except BlockingIOError:
                            break
                    port = a.getsockname()[1]
                    lines = re.findall(r"^dis\(2 %d 127\.0\.0\.1\)<<(.*?)<<\n" % swapped(port),
                                       srv.out(), re.M | re.S)
                    if logged is None:
                        self.assertEqual(got, [])
                        self.assertEqual(lines, [])
                    else:
                        self.assertEqual(got, [(reply, ("127.0.0.1", srv.discovery_port))])
                        self.assertEqual(lines, [logged])
        self.assertEqual(srv.stop(), 0)

    def test_datagrams_are_not_logged_at_the_default_level(self):
        srv = self.server()
        reply = discovery_reply(srv.stream_port, srv.control_port)
        for payload in (b"x", b"Tunebrook?"):
            self.assertEqual(discover(srv.discovery_port, payload)[0], reply)
        self.assertEqual(srv.stop(), 0)
        self.assertNotIn("dis(", srv.out())


class ProgramTest(unittest.TestCase):

    def test_needs_the_c_library_only(self):
        readelf = os.environ.get("READELF") or shutil.which("readelf")
        if not readelf:
            self.skipTest("no readelf")
        r = subprocess.run([readelf, "-d", harness.BIN], capture_output=True, text=True,
                           timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout)
        if "There is no dynamic section" in r.stdout:
            self.assertEqual(needed, [])  # linked statically
            return
        # a build with the sanitizers needs their run-time libraries besides
        others = [n for n in needed if not re.match(r"lib(a|ub|t|l|hwa)san\.so", n)]
        self.assertEqual(others, ["libc.so.6"], r.stdout)

    def test_dvbtune_keeps_only_the_helpers_it_calls(self):
        # dvbtune is linked against the server's units; of them it may keep
        # the socket and stream helpers it calls, not the server's loop, its
        # tables or its rings (tens of MB of bss on a small receiver).
        nm = os.environ.get("NM") or shutil.which("nm")
        if not nm:
            self.skipTest("no nm")
        r = subprocess.run([nm, "-C", harness.DVBTUNE], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        functions, data, undefined = set(), set(), set()
        for line in r.stdout.splitlines():
            # "ADDRESS TYPE NAME", "U NAME" for what comes from a library
            f = line.split(None, 2)
            if len(f) == 2 and f[0] == "U":
                undefined.add(f[1])
            elif len(f) == 3 and f[1] in "TtWw":
                functions.add(f[2].split("(")[0])
            elif len(f) == 3 and f[1] in "BbDdRr" and "::" not in f[2]:
                data.add(f[2])
        # These must be there, or the checks below would pass on a stripped binary.
        for used in ("SocketOpenStream", "SocketSendCMD", "ts_udp_send", "read_full"):
            self.assertIn(used, functions)
        self.assertIn("g_STREAM_RESP", data)
        server = {"dvbsu_main", "OnDemuxRead", "OnSetTuner", "rtsp_std_request", "status_json"}
        self.assertEqual(sorted(server & functions), [])
        # AddressSanitizer's table of the instrumented globals holds on to
        # every one of them, used or not: the tables count in plain builds only.
        if not any(n.startswith("__asan_") for n in undefined):
            self.assertEqual(sorted({"client_infos", "demux_infos", "ring_pool"} & data), [])

if __name__ == "__main__":
    unittest.main()
