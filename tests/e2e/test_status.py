"""End to end: the status page on the control port. /status.json holds what the
test did (services fed, bytes, viewers of every kind, a stalled viewer's skips),
-S decides who may read it, tools/dvbsu-status prints it, and a real browser
(headless Chromium) renders /status with both services, their viewers and a
reference full of markup shown as text.

The test writes the transport stream into the demux FIFOs itself, so that the
server's counters can be held against what was fed."""
import html.parser
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import harness
from harness import (LINE_A, LINE_B, REF_A, REF_B, STREAM_HEADER, TIMEOUT, Feeder, Rig,
                     Viewer, free_port, recv_until_closed, table_line, ts_pid, wait_until)

BLOCK = 15040                       # one full device read: 80 packets
PID_A, PID_B = 0x101, 0x201
# A third service whose reference is full of markup and quotes.
REF_C = "1:0:1:C:0:0:0:0:0:0:<i>x</i>&amp;\"'"
LINE_C = "+2:300:pmt,301:v\n"
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                    "dvbsu-status")


def get(port, path):
    """One HTTP/1.0 GET to the control port on loopback: (status line, headers dict,
    body), read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), TIMEOUT) as s:
        s.settimeout(TIMEOUT)
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        data = recv_until_closed(s)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(l.split(": ", 1) for l in lines[1:] if ": " in l)
    return lines[0], headers, body


def status(rig):
    """The server's /status.json, parsed."""
    line, headers, body = get(rig.srv.control_port, "/status.json")
    if line != "HTTP/1.0 200 OK":
        raise AssertionError("status.json answered %r" % line)
    return json.loads(body)


def entry(doc, sock):
    """The viewers entry of the connection sock (ours), found by its address and port."""
    addr, port = sock.getsockname()
    found = [v for v in doc["viewers"] if (v["addr"], v["port"]) == (addr, port)]
    if len(found) != 1:
        raise AssertionError("%d entries for port %d in %r" % (len(found), port, doc["viewers"]))
    return found[0]


def data_packets(viewer, pid):
    """How many packets on pid a Viewer received so far."""
    return sum(1 for p in viewer.packets() if ts_pid(p) == pid)


class StatusJson(unittest.TestCase):
    """The figures of /status.json against what the test did."""

    def test_two_services_their_viewers_and_bytes(self):
        rig = Rig(self, table_line(REF_A, LINE_A) + table_line(REF_B, LINE_B))
        http_a = Viewer(rig, "http")
        rtsp_a = Viewer(rig, "rtsp")
        pair_a = Viewer(rig, "pair")
        http_b = Viewer(rig, "http", REF_B, sid=0xB, pmt=0x200, data_pid=PID_B)
        feeds = {}
        for n, (pid, sid, pmt, blocks) in enumerate([(PID_A, 1, 0x100, 5), (PID_B, 0xB, 0x200, 3)]):
            f = Feeder(rig.writer(n), pid, sid, pmt)
            feeds[pid] = (blocks, b"".join(f.block(80) for _ in range(blocks)))
        for v in (http_a, rtsp_a, pair_a, http_b):
            blocks = feeds[v.data_pid][0]
            wait_until(lambda: data_packets(v, v.data_pid) >= 80 * blocks, what="all blocks at %r" % v)
        self.assertEqual(http_a.reader.data(), feeds[PID_A][1])

        doc = status(rig)
        for key in ("uptime_s",):
            self.assertIsInstance(doc[key], int)
        s = doc["summary"]
        self.assertEqual((s["services"], s["viewers"]), (2, 4))
        # our connections (one per viewer, two for the pair) and the status request,
        # which is not listed itself
        self.assertEqual(s["accepted"], 5 + 1)
        self.assertEqual(s["connections"], 5)
        for key in ("refused", "refused_full", "refused_addr", "evicted", "closed_idle",
                    "closed_stalled", "tune_failures"):
            self.assertEqual(s[key], 0, key)
        self.assertGreaterEqual(s["tunes"], 2)

        services = {d["ref"]: d for d in doc["services"]}
        self.assertEqual(sorted(services), sorted([REF_A, REF_B]))
        for ref, pid, pids, viewers in ((REF_A, PID_A, [0x100, 0x101], 3),
                                        (REF_B, PID_B, [0x200, 0x201], 1)):
            with self.subTest(service=ref):
                d = services[ref]
                self.assertEqual(d["pids"], pids)
                self.assertLessEqual(abs(d["bytes_read"] - feeds[pid][0] * BLOCK), BLOCK)
                self.assertEqual(d["viewers"], viewers)
                self.assertEqual((d["read_failures"], d["overflows"]), (0, 0))
                for key in ("rate_bps", "age_s", "slot"):
                    self.assertIsInstance(d[key], int, key)

        expected = [(http_a.sock, "HTTP", REF_A), (rtsp_a.sock, "RTSP dialect", REF_A),
                    (pair_a.sock, "control/stream pair", REF_A), (pair_a.partner, "control", REF_A),
                    (http_b.sock, "HTTP", REF_B)]
        for sock, kind, ref in expected:
            with self.subTest(kind=kind, ref=ref):
                v = entry(doc, sock)
                self.assertEqual((v["addr"], v["kind"], v["service"]), (sock.getsockname()[0], kind, ref))
                self.assertEqual(v["skips"], 0)
                if kind == "control":
                    self.assertIsNone(v["behind_bytes"], "the control side receives nothing")
                else:
                    self.assertEqual(v["behind_bytes"], 0, "everything was sent")
        for viewer in (http_a, http_b):
            with self.subTest(sent=repr(viewer)):
                got = len(STREAM_HEADER) + viewer.size()
                self.assertLessEqual(abs(entry(doc, viewer.sock)["sent_bytes"] - got), BLOCK)
        # Nothing in the answer lets one viewer act for another.
        for v in doc["viewers"]:
            self.assertEqual(sorted(v), sorted(["addr", "port", "kind", "service", "service_slot",
                                                "age_s", "sent_bytes", "rate_bps", "skips",
                                                "behind_bytes", "rtcp", "agent"]))

    def test_stalled_viewer_skips_and_stays(self):
        # 64 KiB rings, no send time limit: a viewer that reads nothing is skipped, not dropped.
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-b", "64", "-c", "0"])
        healthy = Viewer(rig, "http")
        stalled = rig.http_stream(REF_A, rcvbuf=4096)
        feed = Feeder(rig.writer(0), PID_A, 1, 0x100)
        want = 0
        skipped = None
        # More than the ring and the stalled connection's buffers can hold, in
        # steps the healthy viewer keeps up with; bounded by 64 MiB.
        for n in range(1, 64 * 1024 * 1024 // BLOCK):
            want += len(feed.block(80))
            healthy.reader.wait_size(want)
            if n % 8 == 0:
                doc = status(rig)
                if entry(doc, stalled)["skips"] > 0:
                    skipped = doc
                    break
        self.assertIsNotNone(skipped, "the stalled viewer never skipped")
        v, h = entry(skipped, stalled), entry(skipped, healthy.sock)
        self.assertEqual((v["kind"], v["service"]), ("HTTP", REF_A))
        self.assertLess(v["sent_bytes"], feed.blocks * BLOCK)
        self.assertLessEqual(v["behind_bytes"], 64 * 1024)
        self.assertEqual(h["skips"], 0, "the healthy viewer kept up")
        self.assertEqual(skipped["summary"]["ring_bytes"], 64 * 1024)
        self.assertEqual(skipped["summary"]["closed_stalled"], 0)
        self.assertEqual(healthy.reader.data()[-BLOCK:], feed_tail(feed))


def feed_tail(feed):
    """The last block a Feeder wrote, as a viewer receives it (no PAT burst after four)."""
    return harness.ts_block(feed.pid, 80, feed.seq - 80)


class StatusAccess(unittest.TestCase):
    """-S: who may read the page; both paths, the content types and lengths."""

    def test_setting_decides_who_reads(self):
        cases = [
            # -S value (None: left out), answer from 127.0.0.1
            (None, "HTTP/1.0 200 OK"),
            ("any", "HTTP/1.0 200 OK"),
            ("127.0.0.0/8", "HTTP/1.0 200 OK"),
            ("10.0.0.0/8", "HTTP/1.0 403 Forbidden"),
            ("off", "HTTP/1.0 404 Not Found"),     # then it is a file request like any other
        ]
        for setting, answer in cases:
            with self.subTest(setting=setting):
                rig = Rig(self, table_line(REF_A, LINE_A),
                          args=[] if setting is None else ["-S", setting])
                for path, ctype in (("/status", "text/html; charset=utf-8"),
                                    ("/status.json", "application/json"),
                                    ("/status?x=1", "text/html; charset=utf-8")):
                    line, headers, body = get(rig.srv.control_port, path)
                    self.assertEqual(line, answer, path)
                    if answer.endswith("200 OK"):
                        self.assertEqual(headers.get("Content-Type"), ctype, path)
                        self.assertEqual(int(headers["Content-Length"]), len(body), path)
                rig.srv.stop()


class InputAndTuners(unittest.TestCase):
    """Per service the continuity errors counted on its input and its PIDs'
    roles; per tuner of the adapter folder its lock, signal and SNR, read
    through the frontend double without disturbing the receiver."""

    def test_continuity_errors_and_pid_roles(self):
        rig = Rig(self, table_line(REF_A, LINE_A))
        viewer = Viewer(rig, "http")
        # In order, then three packets lost (one error), a repeat (allowed), a
        # second repeat (an error), and packets without payload, which keep
        # their counter; the PAT that the server takes out is counted too.
        ccs = list(range(40)) + [43, 43, 44, 44, 44]
        data = b"".join(harness.ts_packet(PID_A, cc, n) for n, cc in enumerate(ccs))
        no_payload = bytearray(harness.ts_packet(PID_A, 44))
        no_payload[3] = 0x20 | 44 % 16
        no_payload[4] = 183
        data += harness.pat_packet(5, 1, 0x100) + harness.pat_packet(9, 1, 0x100)
        data += bytes(no_payload) + harness.ts_packet(PID_A, 45, len(ccs))
        os.write(rig.writer(0), data)
        wait_until(lambda: data_packets(viewer, PID_A) >= len(ccs) + 2, what="every packet at the viewer")
        service = status(rig)["services"][0]
        self.assertEqual(service["cc_errors"], 3)
        self.assertEqual(service["pid_roles"], [{"pid": 0, "roles": ["PAT"]}, {"pid": 0x100, "roles": ["PMT"]},
                                                {"pid": 0x101, "roles": ["video"]},
                                                {"pid": 0x11, "roles": ["SDT"]}])
        _, _, body = get(rig.srv.control_port, "/status")
        self.assertIn("<td class=\"t\">0x0000\xa0PAT, 0x0100\xa0PMT, 0x0101\xa0video, 0x0011\xa0SDT</td>",
                      body.decode())

    def test_tuners_read_only_and_at_most_once_a_period(self):
        rig = Rig(self, table_line(REF_A, LINE_A))
        fe0, fe1 = (os.path.join(rig.adapter, "frontend%d" % n) for n in (0, 1))
        with open(fe0, "w") as f:
            f.write("status=0x1f signal=52000 snr=31000\n")
        with open(fe1, "w") as f:
            f.write("status=0x03 signal=1200\n")  # searching; its driver measures no SNR
        start = time.monotonic()
        for _ in range(20):
            doc = status(rig)
        elapsed = time.monotonic() - start
        self.assertEqual(doc["frontends"], [
            {"frontend": 0, "lock": True, "status": 0x1F, "signal": 52000, "snr": 31000},
            {"frontend": 1, "lock": False, "status": 3, "signal": 1200, "snr": None}])
        reads = [l for l in rig.dmx_log() if l.startswith("FE_READ_STATUS dev=frontend0")]
        self.assertTrue(reads)
        self.assertLessEqual(len(reads), 2 + int(elapsed / 5), "asked per request, not once a period")
        self.assertEqual([l for l in rig.dmx_log() if l.startswith("FE_") and l.endswith("refused")
                          and "SNR dev=frontend1" not in l], [], "opened otherwise than read-only, non-blocking")
        _, _, body = get(rig.srv.control_port, "/status")
        self.assertIn("<td class=\"t\">frontend0</td><td class=\"t\">locked</td><td>79 %</td><td>47 %</td>",
                      body.decode())
        # The figures follow the tuner, a period later.
        with open(fe0, "w") as f:
            f.write("status=0x01 signal=300 snr=20\n")
        wait_until(lambda: status(rig)["frontends"][0]["lock"] is False, what="the tuner's new status")


class StatusTool(unittest.TestCase):
    """tools/dvbsu-status: the tables it prints, and a server that is not there."""

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + [str(a) for a in args], capture_output=True,
                              text=True, timeout=3 * TIMEOUT, stdin=subprocess.DEVNULL)

    def test_prints_the_tables(self):
        rig = Rig(self, table_line(REF_A, LINE_A) + table_line(REF_C, LINE_C))
        a = Viewer(rig, "http")
        c = rig.http_stream(REF_C)
        r = self.run_tool("127.0.0.1", rig.srv.control_port)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout
        self.assertRegex(out, r"^2 services, 2 viewers, 2 connections, up \d+ (s|min)\n")
        services = out[out.index("\nServices\n"):out.index("\nViewers\n")]
        viewers = out[out.index("\nViewers\n"):]
        # No SDT names these services: the name column is empty.
        self.assertRegex(services, r"\n%s +0x0000 PAT, 0x0100 PMT, 0x0101 video, 0x0011 SDT " % re.escape(REF_A))
        self.assertIn(REF_C, services)
        for sock, ref in ((a.sock, REF_A), (c, REF_C)):
            self.assertRegex(viewers, r"\n%s:%d +HTTP +%s " % (
                re.escape(sock.getsockname()[0]), sock.getsockname()[1], re.escape(ref)))
        self.assertIn("\nTuners\n", out)
        raw = self.run_tool("-j", "127.0.0.1", rig.srv.control_port)
        self.assertEqual(raw.returncode, 0, raw.stderr)
        self.assertEqual(len(json.loads(raw.stdout)["services"]), 2)

    def test_server_not_there(self):
        with socket.socket() as unused:   # bound, not listening: connections are refused
            unused.bind(("127.0.0.1", 0))
            r = self.run_tool("-t", "5", "127.0.0.1", unused.getsockname()[1])
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot ask 127.0.0.1:", r.stderr)
        self.assertEqual(r.stdout, "")


# ---------------------------------------------------------------------------
# A real browser.

def chromium():
    """The Chromium program, or None."""
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def run_chromium(url, *what):
    """Headless Chromium on url with the options what, in a profile of its own;
    the finished process."""
    profile = tempfile.mkdtemp(prefix="dvbsu-chromium-")
    try:
        cmd = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-dev-shm-usage", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            cmd.append("--no-sandbox")   # the sandbox refuses to run as root
        env = dict(os.environ, HOME=profile)
        env.pop("LD_PRELOAD", None)
        return subprocess.run(cmd + list(what) + [url], capture_output=True, env=env,
                              timeout=6 * TIMEOUT, stdin=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, True)


class DomTables(html.parser.HTMLParser):
    """The tables of a page by id: their body rows as lists of cell texts. Also
    notes every element's tag, so that markup that should have been text shows."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tables, self.tags = {}, []
        self._table = self._row = self._cell = None
        self._in_body = False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "table":
            self._table = self.tables.setdefault(dict(attrs).get("id"), [])
        elif tag == "tbody":
            self._in_body = True
        elif tag == "tr" and self._in_body and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag == "td" and self._row is not None:
            self._cell = []

    def handle_endtag(self, tag):
        if tag == "td" and self._cell is not None:
            self._row.append("".join(self._cell))
            self._cell = None
        elif tag == "tr":
            self._row = None
        elif tag == "tbody":
            self._in_body = False
        elif tag == "table":
            self._table = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)


@unittest.skipUnless(chromium(), "Chromium is not installed (Debian package chromium)")
class Browser(unittest.TestCase):
    """/status in headless Chromium: the DOM it builds and a screenshot."""

    def browser(self, url, *what):
        """Runs headless Chromium on url with the options what; the finished process."""
        return run_chromium(url, *what)

    def test_page_shows_services_and_viewers(self):
        rig = Rig(self, table_line(REF_A, LINE_A) + table_line(REF_B, LINE_B)
                  + table_line(REF_C, LINE_C))
        viewers = [Viewer(rig, "http"), Viewer(rig, "rtsp"),
                   Viewer(rig, "http", REF_B, sid=0xB, pmt=0x200, data_pid=PID_B)]
        c = rig.http_stream(REF_C)
        for n, (pid, sid, pmt) in enumerate([(PID_A, 1, 0x100), (PID_B, 0xB, 0x200)]):
            f = Feeder(rig.writer(n), pid, sid, pmt)
            for _ in range(3):
                f.block(80)
        for v in viewers:
            wait_until(lambda: data_packets(v, v.data_pid) >= 240, what="blocks at %r" % v)
        url = "http://127.0.0.1:%d/status" % rig.srv.control_port

        r = self.browser(url, "--dump-dom")
        self.assertEqual(r.returncode, 0, r.stderr.decode("latin-1")[-2000:])
        dom = DomTables()
        dom.feed(r.stdout.decode("utf-8"))
        self.assertNotIn("i", dom.tags, "the reference's markup became an element")
        services = {row[0]: row for row in dom.tables.get("services", [])}
        self.assertEqual(sorted(services), sorted([REF_A, REF_B, REF_C]))
        self.assertEqual(services[REF_A][1], "0x0000\xa0PAT, 0x0100\xa0PMT, 0x0101\xa0video, 0x0011\xa0SDT")
        self.assertEqual(services[REF_A][8], "2")
        self.assertEqual(services[REF_B][8], "1")
        rows = {row[0]: row for row in dom.tables.get("viewers", [])}
        for sock, kind, ref in [(viewers[0].sock, "HTTP", REF_A), (viewers[1].sock, "RTSP dialect", REF_A),
                                (viewers[2].sock, "HTTP", REF_B), (c, "HTTP", REF_C)]:
            peer = "%s:%d" % sock.getsockname()
            self.assertIn(peer, rows)
            self.assertEqual(rows[peer][1:3], [kind, ref], peer)

        shot = os.path.join(rig.tmp.path, "status.png")
        r = self.browser(url, "--screenshot=" + shot, "--window-size=1200,800",
                         "--hide-scrollbars")
        self.assertEqual(r.returncode, 0, r.stderr.decode("latin-1")[-2000:])
        with open(shot, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (1200, 800))
        # DVBSU_STATUS_SCREENSHOT=path keeps the picture (the README's is made so).
        keep = os.environ.get("DVBSU_STATUS_SCREENSHOT")
        if keep:
            shutil.copyfile(shot, keep)


if __name__ == "__main__":
    unittest.main()
