"""End to end: the client protocols against the running server: the control channel
and its stream channel partner, HTTP streams and files, and the RTSP dialect."""
import os
import re
import time
import unittest

from harness import (FAILED, NOT_FOUND, OK, STREAM_HEADER, Rig, TempDir, control_line, describe_reply,
                     gen_sequence_breaks, is_closed, pid0_runs, options_reply, pat_burst,
                     read_rtsp_reply, recv_exactly, recv_until_closed, rtsp_frame, rtsp_head, rtsp_request,
                     rtsp_session, table_line, ts_block, ts_cc, wait_until, whole_packets, log_escape)

# The SETTUNER example: numbers 1, 10971000, 22000000, 67, seven zeros, 28006.
SETTUNER = "SETTUNER 1\t10971000\t22000000\t67\t0\t0\t0\t0\t0\t0\t0\t28006\r\n"
SETTUNER_REF = "1:0:3:6D66:14F:B180:A76778:0:0:0:"
REF = "1:0:1:1:7:1:C00000:0:0:0:"              # service id 1, transport stream id 7
LINE = "+0:100:pmt,101:v\n"


class ControlChannel(unittest.TestCase):

    def test_one_reply_per_line(self):
        rig = Rig(self, "")
        cases = [
            # name, block after SETID, replies (regex), log lines
            ("GETTIME and the command behind it", "SETID abc\r\nGETTIME 0\r\nSETID xyz\r\n",
             rb"OK\.\r\n(\d+) OK\.\r\nOK\.\r\n", ["GETTIME cmd"]),
            ("line without a space", "GETTIME\r\n", rb"FAILED\.\r\n", ["invalid cmd", "cmd failed -1"]),
            ("unknown command", "HELLO x\r\n", rb"OK\.\r\n", ["unknow cmd"]),
            ("PID commands without a tune", "ADDPID 256,257\r\nDELPID 256\r\n",
             rb"FAILED\.\r\nFAILED\.\r\n", ["cmd failed -1"]),
            ("SETTUNER with a number that is none", "SETTUNER 1 0x10 2\r\nSETTUNER 1 2 3 4 0 0 0 0 0 0 0 65536\r\n",
             rb"FAILED\.\r\nFAILED\.\r\n", ["SETTUNER failed '1 0x10 2'", "cmd failed -1"]),
            # "HELLO b" waits for its line end, which the sentinel's brings
            ("text after the last line end waits", "HELLO a\r\nHELLO b", rb"OK\.\r\n", []),
            ("a lone CR ends a line", "HELLO a\rxHELLO b\r\n", rb"OK\.\r\nOK\.\r\n", []),
            ("a lone LF ends a line", "HELLO a\nHELLO b\n", rb"OK\.\r\nOK\.\r\n", []),
        ]
        conns = []
        for n, (name, block, replies, logs) in enumerate(cases):
            with self.subTest(name):
                c = rig.control("t%d" % n)
                conns.append(c)
                base = len(rig.srv.out())
                before = int(time.time())
                send_read(rig, c, block.encode())
                # A sentinel command in a read of its own: its reply must come right
                # after the expected ones.
                c.sendall(b"HELLO end\r\n")
                rx = re.compile(replies + rb"OK\.\r\n$")
                m = rx.match(read_until_match(c, rx))
                if m.groups():
                    # time() may read the kernel's coarse clock, which can be a
                    # tick behind Python's at a second's turn
                    self.assertLessEqual(before - 1, int(m.group(1)))
                    self.assertLessEqual(int(m.group(1)), int(time.time()))
                out = rig.srv.out()[base:]
                for line in logs:
                    self.assertIn(line + "\n", out)
        # The SETID after GETTIME was not run: the id is still abc, not xyz.
        base = len(rig.srv.out())
        rig.stream_channel("xyz")
        rig.stream_channel("abc")
        rig.srv.wait_out(r"connect to ctl %d 0x0\n" % rig.fd_of[conns[0]], start=base)
        self.assertEqual(rig.srv.out().count("connect to ctl"), 1)

    def test_settuner_example_pairs_in_either_order(self):
        for order in ("control first", "stream first"):
            with self.subTest(order):
                rig = Rig(self, table_line(SETTUNER_REF, LINE))
                if order == "stream first":
                    s = rig.stream_channel("abc")
                    c = rig.control("abc")
                    self.assertEqual(control_line(c, SETTUNER), OK)
                    rig.srv.wait_out(r"Get pair %d\n" % rig.fd_of[s])
                else:
                    c = rig.control("abc")
                    self.assertEqual(control_line(c, SETTUNER), OK)
                    rig.srv.wait_out(r"uuid not found\n")
                    s = rig.stream_channel("abc")
                    rig.srv.wait_out(r"connect to ctl %d 0x[0-9a-f]+\n" % rig.fd_of[c])
                    rig.srv.wait_out(r"connect stream %d to the demux \d+ \n" % rig.fd_of[s])
                out = rig.srv.out()
                self.assertIn("freq: a76778, type:1 symrate:14fb180 LFH: 67\n", out)
                self.assertIn("OnSetTuner ref: %s sid: 28006 freq: 2\n" % SETTUNER_REF, out)
                self.assertIn("OnSetTuner :0\n", out)
                self.assertEqual(rig.recv.requests(), ["stream " + SETTUNER_REF])
                # ADDPID watches the device: the stream flows on the partner, bare.
                self.assertEqual(control_line(c, "ADDPID 258"), OK)
                fd = int(rig.srv.wait_out(r"fd (\d+) add to master\n").group(1))
                w = rig.writer(0)
                block = ts_block(0x101, 6)
                os.write(w, block)
                self.assertEqual(recv_exactly(s, 1316 + len(block)), pat_burst(1, 28006, 0x100) + block)
                # The same SETTUNER again shares the demux; the partner stays on its chain.
                self.assertEqual(control_line(c, SETTUNER), OK)
                rig.srv.wait_out(r"Ref: %s \(28006,2\) have instance, connect it\n" % re.escape(SETTUNER_REF))
                rig.srv.wait_out(r"client already added2 %d\n" % rig.fd_of[s])
                self.assertEqual(len(rig.recv.requests()), 1)
                block = ts_block(0x101, 2, 6)
                os.write(w, block)
                self.assertEqual(recv_exactly(s, 1316 + len(block)), pat_burst(1, 28006, 0x100) + block)
                self.assertEqual(control_line(c, "DELPID 258"), OK)
                self.assertIn("demux %d -258 (0x102)\n" % fd, rig.srv.out())
                self.assertEqual(rig.dmx_log()[-2:], ["ADD_PID dev=demux0 pid=258",
                                                      "REMOVE_PID dev=demux0 pid=258"])
                rig.srv.kill()

    def test_pid_commands_after_a_failed_tune(self):
        rig = Rig(self, table_line(REF, LINE, mode="error"), args=["-t"])
        c = rig.control("f")
        self.assertEqual(control_line(c, "SETTUNER 0 1 2 3 0 0 0 0 0 0 0 4"), FAILED)
        rig.srv.wait_out(r"OnSetTuner :-100\n")
        for line in ("ADDPID 256", "DELPID 256"):
            with self.subTest(line):
                self.assertEqual(control_line(c, line), FAILED)
                rig.srv.wait_out(r"cmd failed -100\n")
        self.assertEqual(rig.dmx_log(), [])

    def test_ids_cut_to_39_characters_on_both_channels(self):
        rig = Rig(self, table_line(SETTUNER_REF, LINE))
        stem = "i" * 39
        c = rig.control(stem + "-control-tail")
        s = rig.stream_channel(stem + "-stream-tail")
        rig.srv.wait_out(r"connect to ctl %d 0x0\n" % rig.fd_of[c])
        self.assertEqual(control_line(c, SETTUNER), OK)
        rig.srv.wait_out(r"Get pair %d\n" % rig.fd_of[s])

    def test_one_stream_connection_per_id_and_address(self):
        rig = Rig(self, "")
        # An unpaired stream connection holds its id: a second one from its
        # address is refused without the header, and nobody pairs.
        first = rig.stream_channel("q")
        c = rig.control("q")
        second = rig.connect(rig.srv.stream_port)
        second.sendall(b"SETID q\r\n")
        self.assertEqual(recv_until_closed(second), b"")
        rig.srv.wait_out(r"id q is held already, refused\n")
        self.assertEqual(control_line(c, "HELLO x"), OK)  # the control connection's SETID is done
        self.assertEqual(re.findall(r"connect to ctl (\d+) 0x0\n", rig.srv.out()), [])
        first.close()

    def test_stale_partner_links_cleared(self):
        rig = Rig(self, "")
        # A second stream connection with the id of a pair is refused: the pair
        # stays, and closing the refused one closes nobody else.
        c = rig.control("a")
        s1 = rig.stream_channel("a")
        rig.srv.wait_out(r"connect to ctl %d 0x0\n" % rig.fd_of[c])
        s2 = rig.connect(rig.srv.stream_port)
        s2.sendall(b"SETID a\r\n")
        self.assertEqual(recv_until_closed(s2), b"", "refused without the header")
        rig.srv.wait_out(r"id a is paired already, refused\n")
        self.assertEqual(control_line(c, "HELLO x"), OK, "the control connection stays")
        c.close()
        self.assertTrue(is_closed(s1), "its partner is the first stream connection")
        # A stream connection that names itself anew leaves its old partner.
        c = rig.control("b")
        s = rig.stream_channel("b")
        rig.srv.wait_out(r"connect to ctl %d 0x0\n" % rig.fd_of[c])
        s.sendall(b"SETID other\r\n")
        self.assertEqual(recv_exactly(s, 61), STREAM_HEADER)
        c.close()
        rig.srv.wait_out(r"client %d close\n" % rig.fd_of[c])
        s.sendall(b"SETID other\r\n")
        self.assertEqual(recv_exactly(s, 61), STREAM_HEADER, "still open after the old partner left")

    def test_anything_but_setid_on_the_stream_closes_both_partners(self):
        rig = Rig(self, table_line(SETTUNER_REF, LINE))
        cases = [
            # name, what the stream connection sends after its SETID (None: the control side closes)
            ("not a SETID line", b"hello\r\n"),
            ("SETID without an id", b"SETID \r\n"),
            ("control connection closes", None),
        ]
        for n, (name, text) in enumerate(cases):
            with self.subTest(name):
                c = rig.control("p%d" % n)
                s = rig.stream_channel("p%d" % n)
                rig.srv.wait_out(r"connect to ctl %d 0x0\n" % rig.fd_of[c])
                if text is None:
                    c.close()
                    self.assertTrue(is_closed(s))
                else:
                    s.sendall(text)
                    self.assertTrue(is_closed(s))
                    self.assertTrue(is_closed(c))
                rig.srv.wait_out(r"client %d close\n" % rig.fd_of[s])
                rig.srv.wait_out(r"client %d close\n" % rig.fd_of[c])
        # A first line that is no "SETID <id>", or an id with a blank or a
        # control byte in it (the control side takes "a b" whole; such an id
        # never pairs): closed without the header.
        for first in (b"SETID\r\n", b"SETID a b\r\n", b"SETIDab\r\n", b"SETID  ab\r\n", b"SETID a\x01b\r\n"):
            with self.subTest(first=first):
                s = rig.connect(rig.srv.stream_port)
                s.sendall(first)
                self.assertEqual(recv_until_closed(s), b"")

    def test_stream_port_serves_http_requests(self):
        www = TempDir()
        self.addCleanup(www.close)
        www.write("page", "on the stream port\n")
        rig = Rig(self, "", args=["-w", www.path])
        for url, want in (("/page", b"HTTP/1.0 200 OK\r\n\r\non the stream port\n"),
                          ("/none", NOT_FOUND)):
            with self.subTest(url):
                s = rig.connect(rig.srv.stream_port)
                s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
                self.assertEqual(recv_until_closed(s), want)


def send_read(rig, sock, data):
    """Sends data and waits until the server has read it (as one read), so that what is
    sent next arrives in a read of its own."""
    base = len(rig.srv.out())
    sock.sendall(data)
    rig.srv.wait_out(re.escape("%d <<%s<<\n" % (rig.fd_of[sock], log_escape(data))), start=base)


def read_until_match(sock, rx):
    """Reads from sock until the bytes so far match rx completely."""
    buf = b""
    while not rx.match(buf):
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("closed after %r" % buf)
        buf += chunk
        if len(buf) > 4096:
            raise AssertionError("unexpected replies %r" % buf)
    return buf


class Http(unittest.TestCase):

    def test_stream_header_then_transport_stream_with_pat_bursts(self):
        rig = Rig(self, table_line(REF, LINE, stream="gen@4000"))
        r = rig.reader(rig.http_stream(REF))
        r.wait_size(188 * 300)
        pkts = whole_packets(r.data())
        self.assertEqual(b"".join(pkts[:7]), pat_burst(1, 1, 0x100), "the stream opens with a burst")
        pid0_runs(self, pkts, 1, 0x100, "HTTP")  # the receiver's own PAT replaced
        self.assertEqual(gen_sequence_breaks(pkts, 0x101), [])
        rig.srv.wait_out(r"http req '/\?ref=%s'\n" % re.escape(REF))

    def test_unreadable_references_answered_404(self):
        rig = Rig(self, table_line(REF, LINE))
        for ref in ("1%3A0%3A1%3A1%3A", "1:0:1", ""):
            with self.subTest(ref=ref):
                s = rig.http_get(ref)
                self.assertEqual(recv_until_closed(s), NOT_FOUND)
                rig.srv.wait_out(r"tune to '%s'\n" % re.escape(ref))
        self.assertEqual(rig.recv.requests(), [])

    def test_methods_on_a_stream_url(self):
        """Methods other than GET and HEAD are refused with 405 and reach nobody."""
        rig = Rig(self, table_line(REF, LINE))
        not_allowed = b"HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n\r\n"
        for method, ref in [("POST", REF), ("OPTIONS", REF), ("PUT", "")]:
            with self.subTest(method=method, ref=ref):
                s = rig.connect()
                s.sendall(("%s /?ref=%s HTTP/1.1\r\nHost: x\r\n\r\n" % (method, ref)).encode())
                self.assertEqual(recv_until_closed(s), not_allowed)
        self.assertEqual(rig.recv.requests(), [])

    def test_head_answers_what_get_would(self):
        """HEAD gets GET's status: from a slot that carries the service at no cost,
        else from a tune whose slot is given back at once; then the header alone."""
        unknown = "1:0:1:2:7:1:C00000:0:0:0:"
        rig = Rig(self, table_line(REF, LINE) + table_line(unknown, mode="error"))

        def ask(method, ref):
            s = rig.connect()
            s.sendall(("%s /?ref=%s HTTP/1.1\r\nHost: x\r\n\r\n" % (method, ref)).encode())
            return recv_until_closed(s)

        cases = [
            # ref, answer, receiver requests the HEAD makes
            (REF, STREAM_HEADER, ["stream " + REF]),
            (unknown, NOT_FOUND, ["stream " + unknown, "zap " + unknown, "stream " + unknown]),
            ("", NOT_FOUND, []),
        ]
        for ref, want, asked in cases:
            with self.subTest(ref=ref):
                before = len(rig.recv.requests())
                self.assertEqual(ask("HEAD", ref), want)
                self.assertEqual(rig.recv.requests()[before:], asked)
                if want == STREAM_HEADER:
                    rig.recv.wait_out(r"closed %s\n" % re.escape(ref))  # the slot is given back
                else:
                    self.assertEqual(ask("GET", ref), want, "GET's answer")
        with self.subTest("service carried"):
            rig.http_stream(REF)
            before = len(rig.recv.requests())
            self.assertEqual(ask("HEAD", REF), STREAM_HEADER)
            self.assertEqual(rig.recv.requests()[before:], [], "the viewer's slot answered")
            self.assertEqual(rig.recv.out().count("closed " + REF), 1, "the viewer's slot stays")

    def test_files_only_from_the_www_folder(self):
        top = TempDir()
        self.addCleanup(top.close)
        root = top.join("www")
        os.makedirs(os.path.join(root, "sub"))
        os.makedirs(top.join("www-evil"))
        files = {
            "hello.txt": b"hello world\n",
            "empty": b"",
            "exact": bytes(range(256)) * 16,            # two whole chunks of 2048
            "big": os.urandom(300001),
            "sub/inner.txt": b"inner\n",
        }
        for name, data in files.items():
            top.write(os.path.join("www", name), data, "wb")
        top.write("secret", b"outside\n", "wb")
        top.write("www-evil/secret", b"sibling\n", "wb")
        os.symlink("hello.txt", os.path.join(root, "in-link"))
        os.symlink("../secret", os.path.join(root, "out-link"))
        os.symlink(top.join("secret"), os.path.join(root, "abs-out-link"))
        os.symlink("../www-evil/secret", os.path.join(root, "sibling-link"))
        os.symlink("..", os.path.join(root, "sub", "up"))
        rig = Rig(self, "", args=["-w", root])
        ok = b"HTTP/1.0 200 OK\r\n\r\n"
        not_found = NOT_FOUND
        cases = [
            ("/hello.txt", ok + files["hello.txt"]),
            ("/empty", ok),
            ("/exact", ok + files["exact"]),
            ("/big", ok + files["big"]),
            ("/sub/inner.txt", ok + files["sub/inner.txt"]),
            ("/sub/../hello.txt", ok + files["hello.txt"]),
            ("/in-link", ok + files["hello.txt"]),
            ("/sub/up/hello.txt", ok + files["hello.txt"]),
            ("/sub", not_found),                            # a folder: only regular files are served
            ("/missing", not_found),
            ("/../secret", not_found),
            ("/sub/../../secret", not_found),
            ("/sub/up/../secret", not_found),
            ("/out-link", not_found),
            ("/abs-out-link", not_found),
            ("/sibling-link", not_found),
            ("/../www-evil/secret", not_found),
            (top.join("secret"), not_found),                # an absolute path names a file below
        ]
        for url, want in cases:
            with self.subTest(url=url):
                s = rig.connect()
                s.sendall(("GET %s HTTP/1.0\r\n\r\n" % url).encode())
                self.assertEqual(recv_until_closed(s), want, "answer, then the connection closed")
                rig.srv.wait_out(r"http req '%s'\n" % re.escape(url))


class Rtsp(unittest.TestCase):

    def setUp(self):
        self.rig = Rig(self, table_line(REF, LINE) + table_line("", "+1:101:v\n")
                       + table_line("1:0:1:99:0:0:0:0:0:0:", "", mode="nobody"))
        self.base = "rtsp://127.0.0.1:%d/" % self.rig.srv.control_port

    def conn(self):
        s = self.rig.connect()
        return s, rtsp_session(s)

    def test_options_and_setup_replies(self):
        s, session = self.conn()
        s.sendall(rtsp_request("OPTIONS", self.base, 1))
        self.assertEqual(read_rtsp_reply(s), options_reply(s, 1))
        s.sendall(rtsp_request("SETUP", self.base, 2, "Transport: RTP/AVP;unicast\r\n"))
        self.assertEqual(read_rtsp_reply(s), rtsp_head(200, 2, session)
                         + b"Transport: MP2T/TCP;unicast;interleaved=0-1;mode=PLAY;\r\n\r\n")
        for n, method in enumerate(("describe", "GET_PARAMETER"), 3):
            with self.subTest(method):
                s.sendall(rtsp_request(method, self.base + "?ref=" + REF, n))
                self.assertEqual(read_rtsp_reply(s), rtsp_head(200, n, session) + b"\r\n")
        self.assertEqual(self.rig.recv.requests(), [])
        rig = self.rig
        rig.srv.wait_out(r"Get 'GET_PARAMETER' '%s\?ref=%s' cseq: 4\n" % (re.escape(self.base), re.escape(REF)))

    def test_describe_plain_form(self):
        s, session = self.conn()
        url = self.base + "?ref=" + REF
        s.sendall(rtsp_request("DESCRIBE", url, 5))
        reply = read_rtsp_reply(s)
        self.assertEqual(reply, describe_reply(5, session, url))
        lines = reply.split(b"\r\n")
        self.assertEqual(len(lines), 20)
        self.assertEqual(lines[-1], b"")
        self.assertEqual(lines[6], b"Content-Length: 131")
        body = reply[reply.index(b"\r\n\r\n") + 4:]
        self.assertEqual(len(body), 131)
        self.assertTrue(body.startswith(b"\r\nv=0\r\n"))
        self.assertEqual(self.rig.recv.requests(), ["stream " + REF])
        self.rig.srv.wait_out(r"OnSetTuner ref: %s sid: 1 freq: 0\n" % re.escape(REF))

    def test_describe_numeric_form(self):
        s, session = self.conn()
        url = self.base + "?ref=28106,11778,0&x,256"
        s.sendall(rtsp_request("DESCRIBE", url, 6))
        self.assertEqual(read_rtsp_reply(s), describe_reply(6, session, self.base + "?ref=28106,11778,0"))
        out = self.rig.srv.out()
        self.assertIn("OnSetTuner ref:  sid: 28106 freq: 11778\n", out)
        self.assertIn("Get pmt pid 256\n", out)
        self.assertEqual(self.rig.recv.requests(), ["stream "])
        # The PMT PID from the URL is the one in the bursts.
        s.sendall(rtsp_request("PLAY", url, 7))
        self.assertEqual(read_rtsp_reply(s), rtsp_head(200, 7, session) + b"\r\n")
        w = self.rig.writer(1)
        block = ts_block(0x101, 3)
        os.write(w, block)
        want = rtsp_frame(pat_burst(1, 28106, 256)) + rtsp_frame(block)
        self.assertEqual(recv_exactly(s, len(want)), want)

    def test_describe_failures_get_the_500_head(self):
        cases = [
            # name, URL after the base
            ("no query", "nothing"),
            ("plain form without a fourth field", "?ref=1,2"),
            ("numeric form with two numbers", "?ref=1,2&x,256"),
            ("tune fails", "?ref=1:0:1:99:0:0:0:0:0:0:"),
            ("reference over 63 characters", "?ref=1:0:1:6D66:" + "B" * 60 + ":"),
        ]
        s, session = self.conn()
        for n, (name, tail) in enumerate(cases, 10):
            with self.subTest(name):
                s.sendall(rtsp_request("DESCRIBE", self.base + tail, n))
                self.assertEqual(read_rtsp_reply(s), rtsp_head(500, n, session) + b"\r\n")
        self.rig.srv.wait_out(r"invalid params 2, '1,2'\n")
        self.assertEqual(self.rig.srv.out().count("tune failed -1\n"), 2)
        self.assertEqual(self.rig.recv.requests(), ["stream 1:0:1:99:0:0:0:0:0:0:"])
        # A query that names no service: the SDP, nothing tuned; the connection still works.
        s.sendall(rtsp_request("DESCRIBE", self.base + "?x=1", 20))
        self.assertEqual(read_rtsp_reply(s), describe_reply(20, session, self.base + "?x=1"))
        self.assertEqual(len(self.rig.recv.requests()), 1)

    def test_describe_reply_that_would_not_fit_gets_the_500_head(self):
        s, session = self.conn()
        # The longest URL whose reply, with its NUL, fits the 2048-byte buffer.
        fixed = len(describe_reply(30, session, ""))
        longest = 2047 - fixed
        for extra, status in ((0, 200), (1, 500), (40, 500)):
            with self.subTest(url_length=longest + extra):
                url = self.base + "a" * (longest + extra - len(self.base) - 4) + "?x=1"
                self.assertEqual(len(url), longest + extra)
                s.sendall(rtsp_request("DESCRIBE", url, 30))
                reply = read_rtsp_reply(s)
                if status == 200:
                    self.assertEqual(reply, describe_reply(30, session, url))
                    self.assertEqual(len(reply), 2047)
                else:
                    self.assertEqual(reply, rtsp_head(500, 30, session) + b"\r\n")

    def test_play_restarts_the_bursts_and_teardown_closes(self):
        s, session = self.conn()
        url = self.base + "?ref=" + REF
        for n, method in enumerate(("DESCRIBE", "SETUP", "PLAY"), 1):
            s.sendall(rtsp_request(method, url, n))
            self.assertTrue(read_rtsp_reply(s).startswith(rtsp_head(200, n, session)))
        fd = int(self.rig.srv.wait_out(r"fd (\d+) add to master\n").group(1))
        w = self.rig.writer(0)
        injected = []
        for i in range(5):
            block = ts_block(0x101, 2, 2 * i)
            os.write(w, block)
            burst = pat_burst(1 + 7 * i, 1, 0x100) if i < 4 else b""
            want = (rtsp_frame(burst) if burst else b"") + rtsp_frame(block)
            self.assertEqual(recv_exactly(s, len(want)), want)
        for again in (4, 5):
            s.sendall(rtsp_request("PLAY", url, again))
            self.assertEqual(read_rtsp_reply(s), rtsp_head(200, again, session) + b"\r\n")
            block = ts_block(0x101, 1, 20 + again)
            os.write(w, block)
            want = rtsp_frame(pat_burst(1, 1, 0x100)) + rtsp_frame(block)
            self.assertEqual(recv_exactly(s, len(want)), want, "a new PLAY starts the bursts again")
        s.sendall(rtsp_request("TEARDOWN", url, 6))
        self.assertEqual(recv_until_closed(s), b"", "no reply, connection closed")
        self.rig.srv.wait_out(r"TEARDOWN\n")
        self.rig.srv.wait_out(r"close demux %d 0\n" % fd)
        wait_until(lambda: "closed " + REF in self.rig.recv.out(), what="em2 socket closed")

    def test_requests_without_a_usable_cseq_get_400_and_a_close(self):
        cases = [
            # name, request; each on a connection of its own
            ("no CSeq", "OPTIONS %s RTSP/1.0\r\n\r\n" % self.base),
            ("negative CSeq", "OPTIONS %s RTSP/1.0\r\nCSeq: -5\r\n\r\n" % self.base),
            ("CSeq of 2^31", "OPTIONS %s RTSP/1.0\r\nCSeq: 2147483648\r\n\r\n" % self.base),
            ("CSeq -2, the value that marks HTTP", "GET /x RTSP/1.0\r\nCSeq: -2\r\n\r\n"),
            ("text behind the CSeq", "OPTIONS %s RTSP/1.0\r\nCSeq: 5x\r\n\r\n" % self.base),
            ("negative CSeq on DESCRIBE", "DESCRIBE %s?ref=%s RTSP/1.0\r\nCSeq: -1\r\n\r\n" % (self.base, REF)),
            ("standard RTSP", "OPTIONS %srtp/?ref=%s RTSP/1.0\r\nCSeq: +1\r\n\r\n" % (self.base, REF)),
            ("a NUL in the request line", "OPTIONS %s\0 RTSP/1.0\r\nCSeq: 1\r\n\r\n" % self.base),
        ]
        for name, text in cases:
            with self.subTest(name):
                s = self.rig.connect()
                s.sendall(text.encode("latin-1"))
                reply = recv_until_closed(s)
                if name == "standard RTSP":  # in its own words: a Date, no CSeq
                    self.assertRegex(reply, rb"\ARTSP/1\.0 400 Bad Request\r\nDate: [^\r]+ GMT\r\n"
                                            rb"Server: dvbsu\r\n\r\n\Z")
                else:
                    self.assertEqual(reply, b"RTSP/1.0 400 Bad Request\r\n\r\n")
        h = self.rig.connect()
        h.sendall(b"GET /\0x HTTP/1.0\r\n\r\n")
        self.assertEqual(recv_until_closed(h), b"HTTP/1.0 400 Bad Request\r\n\r\n")
        self.assertEqual(self.rig.recv.requests(), [], "the refused DESCRIBE tuned nothing")
        # A CSeq header in any case, with or without its blank, is read.
        s, session = self.conn()
        for n, head in ((50, "cseq: 50"), (51, "CSeq:51"), (52, "CSEQ:\t52 ")):
            s.sendall(("OPTIONS %s RTSP/1.0\r\n%s\r\n\r\n" % (self.base, head)).encode())
            self.assertEqual(read_rtsp_reply(s), options_reply(s, n))

    def test_requests_that_are_neither_rtsp_nor_http_get_400_and_a_close(self):
        for text in ("hello\r\n\r\n", "FOO bar baz\r\n\r\n"):
            with self.subTest(text):
                s = self.rig.connect()
                s.sendall(text.encode())
                self.assertEqual(recv_until_closed(s), b"HTTP/1.0 400 Bad Request\r\n\r\n")


if __name__ == "__main__":
    unittest.main()
