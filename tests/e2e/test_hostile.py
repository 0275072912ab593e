"""A crowd of odd and hostile clients on the home network: two dozen of them
from their own addresses, each over and over a random one of every kind of
client (an HTTP stream, the RTSP dialect, standard RTSP over TCP and UDP with
RTCP frames, a control and stream pair with tunes and PID changes, the pages,
random bytes), on services that play, tune slowly, hang, want a zap or do not
exist, leaving at any moment with a close or a reset. Meanwhile one viewer
watches a service of its own. Afterwards that viewer has every packet, no
HTTP client got another service's packets, and nothing is kept: no
connection, no slot, no descriptor beyond the RTP pair.

Each client draws from its own seeded generator; DVBSU_HOSTILE_SECONDS sets
how long the crowd runs (default 15)."""
import json
import os
import random
import re
import socket
import threading
import time
import unittest

from harness import (LINE_A, LINE_B, REF_A, REF_B, SETTUNER_A, STREAM_HEADER, Rig, Viewer,
                     connect_from, http_stream_request, open_fds, recv_until_closed, reset_socket,
                     rtsp_request, service_pids, table_line, wait_until, whole_packets)

SECONDS = float(os.environ.get("DVBSU_HOSTILE_SECONDS") or 15)
CLIENTS = 24

REF_SLOW = "1:0:1:5:0:0:0:0:0:0:"
REF_HANG = "1:0:1:6:0:0:0:0:0:0:"
REF_ZAP = "1:0:1:7:0:0:0:0:0:0:"
REF_NONE = "1:0:1:77:0:0:0:0:0:0:"
REF_WATCHED = "1:0:1:C:0:0:0:0:0:0:"
TABLE = (table_line(REF_A, LINE_A, "gen@3000") + table_line(REF_B, LINE_B, "gen@3000")
         + table_line(REF_SLOW, "+2:300:pmt,301:v\n", "gen@2000", mode="lines;lock=1200")
         + table_line(REF_HANG, mode="hang")
         + table_line(REF_ZAP, "+3:400:pmt,401:v\n", "gen@2000", mode="errorunlesszapped")
         + table_line(REF_WATCHED, "+4:500:pmt,501:v\n", "gen@3000"))
REFS = [REF_A, REF_B, REF_SLOW, REF_HANG, REF_ZAP, REF_NONE]
# The PIDs of each playing service beside those of the multiplex around it.
PIDS = {REF_A: {0, 0x100, 0x101}, REF_B: {0, 0x200, 0x201}, REF_SLOW: {0, 0x300, 0x301},
        REF_ZAP: {0, 0x400, 0x401}}
KINDS = ["http", "dialect", "std", "std_udp", "pair", "page", "junk"]


class Crowd:
    """One hostile client's rounds, from its own address and generator."""

    def __init__(self, rig, n, stop, faults):
        self.rig, self.stop, self.faults = rig, stop, faults
        self.rnd = random.Random(7919 * n + 1)
        self.src = "127.0.%d.%d" % (140 + n % 4, 1 + n)
        self.socks = []

    def connect(self, port):
        s = connect_from(self.src, port, timeout=3)
        s.settimeout(0.5)
        self.socks.append(s)
        return s

    def read_for(self, s, seconds):
        """What s receives in about seconds (less when it closes)."""
        data, end = b"", time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
        return data

    def poke(self, s, data, wait):
        s.sendall(data)
        time.sleep(self.rnd.uniform(0, wait))
        try:
            return s.recv(65536)
        except socket.timeout:
            return b""

    def http(self, ref):
        s = self.connect(self.rig.srv.control_port)
        s.sendall(http_stream_request(ref))
        data = self.read_for(s, self.rnd.uniform(0, 3))
        if data.startswith(STREAM_HEADER) and ref in PIDS:
            foreign = service_pids(whole_packets(data[len(STREAM_HEADER):])) - PIDS[ref]
            if foreign:
                self.faults.append("an HTTP client of %s got PIDs %r" % (ref, sorted(foreign)))

    def dialect(self, ref):
        s = self.connect(self.rig.srv.control_port)
        methods = ["DESCRIBE", "SETUP", "PLAY"] + [self.rnd.choice(["DESCRIBE", "PLAY", "TEARDOWN", "OPTIONS"])
                                                   for _ in range(3)]
        for cseq, method in enumerate(methods, 1):
            if self.rnd.random() < 0.3:
                ref = self.rnd.choice(REFS)
            self.poke(s, rtsp_request(method, "rtsp://127.0.0.1/?ref=" + ref, cseq), 0.6)

    def std(self, ref, udp):
        s = self.connect(self.rig.srv.control_port)
        url = "rtsp://127.0.0.1/rtp/?ref=" + ref
        if udp:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.socks.append(u)
            u.bind((self.src, 0))
            port = u.getsockname()[1] & ~1
            transport = "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n" % (port, port + 1)
        else:
            channel = self.rnd.choice((0, 0, 6))
            transport = "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n" % (channel, channel + 1)
        session, got = None, b""
        methods = ["SETUP", "PLAY"] + [self.rnd.choice(["PAUSE", "PLAY", "GET_PARAMETER", "SETUP", "TEARDOWN",
                                                        "DESCRIBE"]) for _ in range(4)]
        for cseq, method in enumerate(methods, 1):
            extra = "Session: %s\r\n" % session if session and self.rnd.random() < 0.9 else ""
            extra += transport if method == "SETUP" else ""
            if self.rnd.random() < 0.3:  # a receiver report of a forged SSRC
                s.sendall(b"$\x01\x00\x08\x81\xc9\x00\x01" + self.rnd.randbytes(4))
            got += self.poke(s, rtsp_request(method, url, cseq, extra), 0.8)
            m = re.search(rb"Session: ([0-9A-F]{16})", got)
            session = m.group(1).decode() if m else session

    def pair(self):
        name = b"crowd%d" % self.rnd.randrange(4)
        c = self.connect(self.rig.srv.control_port)
        c.sendall(b"SETID " + name + b"\r\n")
        s = self.connect(self.rig.srv.stream_port)
        s.sendall(b"SETID " + name + b"\r\n")
        for _ in range(5):
            line = self.rnd.choice([SETTUNER_A, "SETTUNER 1 0 0 1 0 0 0 0 0 0 0 11", "ADDPID 257",
                                    "ADDPID %d" % self.rnd.randrange(8192), "DELPID 257", "GETTIME 1"])
            self.poke(c, line.encode() + b"\r\n", 0.7)
            self.read_for(s, 0.1)

    def page(self):
        port = self.rnd.choice((self.rig.srv.control_port, self.rig.srv.stream_port))
        path = self.rnd.choice((b"/status", b"/status.json", b"/playlist.m3u"))
        self.poke(self.connect(port), b"GET " + path + b" HTTP/1.0\r\n\r\n", 0.3)

    def junk(self):
        self.poke(self.connect(self.rig.srv.control_port), self.rnd.randbytes(self.rnd.randrange(1, 3000)), 0.3)

    def leave(self):
        for s in self.socks:
            try:
                reset_socket(s) if self.rnd.random() < 0.3 else s.close()
            except OSError:
                pass
        self.socks = []

    def run(self):
        while not self.stop.is_set():
            kind, ref = self.rnd.choice(KINDS), self.rnd.choice(REFS)
            try:
                if kind == "http":
                    self.http(ref)
                elif kind == "dialect":
                    self.dialect(ref)
                elif kind in ("std", "std_udp"):
                    self.std(ref, kind == "std_udp")
                elif kind == "pair":
                    self.pair()
                elif kind == "page":
                    self.page()
                else:
                    self.junk()
            except OSError:
                pass  # refused, reset or closed by the server: the next round
            finally:
                self.leave()


def summary(rig):
    with connect_from("127.0.0.9", rig.srv.control_port) as s:
        s.sendall(b"GET /status.json HTTP/1.0\r\n\r\n")
        return json.loads(recv_until_closed(s).split(b"\r\n\r\n", 1)[1])["summary"]


class HostileCrowd(unittest.TestCase):

    def test_a_crowd_leaves_nothing_behind_and_the_viewer_misses_nothing(self):
        rig = Rig(self, TABLE, args=["-R", "2", "-z", "1"], fifos=5, pat_repeat=None)
        before = open_fds(rig.srv.proc.pid)
        viewer = Viewer(rig, "http", REF_WATCHED, sid=0xC, pmt=0x500, data_pid=0x501)
        stop, faults = threading.Event(), []
        crowd = [threading.Thread(target=Crowd(rig, n, stop, faults).run) for n in range(CLIENTS)]
        for t in crowd:
            t.start()
        try:
            stop.wait(SECONDS)
        finally:
            stop.set()
            for t in crowd:
                t.join()
        self.assertIsNone(rig.srv.proc.poll(), rig.srv.err()[-3000:])
        self.assertEqual(faults, [])
        viewer.check(self)
        viewer.reader.stop()
        wait_until(lambda: summary(rig)["connections"] == 0 and summary(rig)["services"] == 0,
                   what="no connection and no service slot left")
        # the RTP and RTCP sockets stay open once a UDP session was set up
        wait_until(lambda: open_fds(rig.srv.proc.pid) <= before + 2, what="the descriptors as before")


if __name__ == "__main__":
    unittest.main()
