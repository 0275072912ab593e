"""End to end over IPv6: one listener per port takes IPv4 and IPv6 peers; HTTP,
the dialect, the tuner-control pair, standard RTSP (its SDP in IN IP6, ffmpeg
over TCP and UDP) and the status page work from ::1; the status page, the
log, admission and -S judge an IPv6 peer by its address (admission by its
/64) and an IPv4 one as before; -4 and -A keep the server to one family.
In a private network namespace the same from a ULA (the cases of ipv6_ns)."""
import json
import os
import re
import socket
import subprocess
import sys
import unittest

import harness
import test_players
from harness import (LINE_A, REF_A, STREAM_HEADER, TIMEOUT, Feeder, Rig, Viewer, connect_from,
                     recv_exactly, recv_until_closed, rtsp_request, table_line, wait_until)

PID_A = 0x101
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dvbsu-status")


def get(host, port, path, source=None):
    """One HTTP/1.0 GET to host:port (from source): (status line, body)."""
    s = connect_from(source or host, port, host=host)
    with s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        data = recv_until_closed(s)
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def reachable(host, port):
    """True when a TCP connection to host:port is accepted."""
    try:
        connect_from(host, port, host=host).close()
        return True
    except OSError:
        return False


def data_packets(viewer, pid):
    """How many packets on pid a Viewer received so far."""
    return sum(1 for p in viewer.packets() if harness.ts_pid(p) == pid)


def every_protocol(test, rig, host):
    """Checks HTTP, the dialect, the tuner-control pair, standard RTSP's SDP and
    the status page from host (an IPv6 address of this machine) against rig."""
    http = Viewer(rig, "http", source=host)
    dialect = Viewer(rig, "rtsp", source=host)
    pair = Viewer(rig, "pair", source=host)
    feed = Feeder(rig.writer(0), PID_A, 1, 0x100)
    sent = b"".join(feed.block(80) for _ in range(5))
    for v in (http, dialect, pair):
        wait_until(lambda: data_packets(v, PID_A) >= 5 * 80, what="every block at %r" % v)
    test.assertEqual(http.reader.data(), sent)
    test.assertRegex(rig.srv.out(), r"(?m)^New Control socket from %s on socket \d+==>\d+$" % re.escape(host))
    test.assertRegex(rig.srv.out(), r"(?m)^New Stream socket from %s on socket \d+==>\d+$" % re.escape(host))

    # Standard RTSP names the address the client reached, as IPv6.
    s = connect_from(host, rig.srv.control_port, host=host)
    with s:
        url = "rtsp://[%s]:%d/rtp/?ref=%s" % (host, rig.srv.control_port, REF_A)
        s.sendall(rtsp_request("DESCRIBE", url, 1))
        reply = harness.read_rtsp_reply(s)
    test.assertTrue(reply.startswith(b"RTSP/1.0 200 OK\r\n"), reply)
    test.assertRegex(reply, rb"\r\no=- \d+ 1 IN IP6 %s\r\n" % re.escape(host.encode()))
    test.assertIn(b"\r\nc=IN IP6 ::\r\n", reply)
    test.assertIn(b"\r\nContent-Base: rtsp://[%s]:%d/rtp/%s/\r\n" % (host.encode(), rig.srv.control_port,
                                                                    REF_A.encode()), reply)

    # The status page over IPv6 lists the IPv6 viewers by their address.
    line, body = get(host, rig.srv.control_port, "/status.json")
    test.assertEqual(line, "HTTP/1.0 200 OK")
    viewers = {(v["addr"], v["port"]): v for v in json.loads(body)["viewers"]}
    for sock, kind in ((http.sock, "HTTP"), (dialect.sock, "RTSP dialect"),
                       (pair.sock, "control/stream pair"), (pair.partner, "control")):
        addr, port = sock.getsockname()[:2]
        test.assertEqual(addr, host)
        test.assertEqual(viewers[(addr, port)]["kind"], kind)
    line, page = get(host, rig.srv.stream_port, "/status")
    test.assertEqual(line, "HTTP/1.0 200 OK")
    port = http.sock.getsockname()[1]
    test.assertIn(b"<td class=\"t\">[%s]:%d</td>" % (host.encode(), port), page)
    test.assertIn(b"href=\"http://[%s]:%d/" % (host.encode(), rig.srv.stream_port), page)
    tool = subprocess.run([sys.executable, TOOL, host, str(rig.srv.control_port)], capture_output=True,
                          text=True, timeout=TIMEOUT)
    test.assertEqual(tool.returncode, 0, tool.stderr)
    test.assertRegex(tool.stdout, r"(?m)^\s*%s\s+HTTP\s" % re.escape("[%s]:%d" % (host, port)))


class DualStack(unittest.TestCase):

    def test_every_protocol_over_ipv6_loopback(self):
        www = harness.TempDir()
        self.addCleanup(www.close)
        www.write("hello.txt", "over IPv6\n")
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-w", www.path])
        every_protocol(self, rig, "::1")
        for port in (rig.srv.control_port, rig.srv.stream_port):  # a file on either port
            self.assertEqual(get("::1", port, "/hello.txt"), ("HTTP/1.0 200 OK", b"over IPv6\n"))

    def test_ipv4_peers_on_the_dual_stack_listener_are_ipv4(self):
        rig = Rig(self, table_line(REF_A, LINE_A))
        self.assertEqual(len(re.findall(r"(?m)^Server-listen\(\) at \d+ , \d+$", rig.srv.out())), 2,
                         "one listener a port, the start-up lines as they were")
        v4 = Viewer(rig, "http", source="127.0.0.7")
        line, body = get("::1", rig.srv.control_port, "/status.json")
        addrs = {(v["addr"], v["port"]) for v in json.loads(body)["viewers"]}
        self.assertIn(("127.0.0.7", v4.sock.getsockname()[1]), addrs)  # not ::ffff:127.0.0.7
        self.assertRegex(rig.srv.out(), r"(?m)^New Control socket from 127\.0\.0\.7 on socket")
        self.assertNotIn("::ffff:", rig.srv.out())

    def test_a_system_that_keeps_ipv6_and_ipv4_apart(self):
        # setsockopt() cannot turn IPV6_V6ONLY off: an IPv6 and an IPv4 listener a port
        rig = Rig(self, table_line(REF_A, LINE_A), extra_env={"FAKEDMX_NO_DUAL_STACK": "1"})
        for port in (rig.srv.control_port, rig.srv.stream_port):
            self.assertEqual(len(re.findall(r"(?m)^Server-listen\(\) at %d , \d+$" % port, rig.srv.out())), 2)
        v6 = Viewer(rig, "http", source="::1")
        v4 = Viewer(rig, "http", source="127.0.0.7")
        pair = Viewer(rig, "pair", source="127.0.0.8")  # the stream port's IPv4 listener is a stream listener
        for host in ("::1", "127.0.0.1"):
            line, body = get(host, rig.srv.stream_port, "/status.json")
            self.assertEqual(line, "HTTP/1.0 200 OK")
            kinds = {(v["addr"], v["port"]): v["kind"] for v in json.loads(body)["viewers"]}
            for viewer, kind in ((v6, "HTTP"), (v4, "HTTP"), (pair, "control/stream pair")):
                self.assertEqual(kinds[viewer.sock.getsockname()[:2]], kind)

    def test_rtp_over_udp_where_the_families_are_apart(self):
        # an IPv4 and an IPv6 pair of RTP and RTCP sockets, each peer served from its family's
        rig = Rig(self, table_line(REF_A, LINE_A), extra_env={"FAKEDMX_NO_DUAL_STACK": "1"})
        receivers = []
        for host in ("::1", "127.0.0.9", "::1"):
            s = connect_from(host, rig.srv.control_port)
            self.addCleanup(s.close)
            rtp = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(rtp.close)
            rtp.bind((host, 0))
            rtp.settimeout(TIMEOUT)
            port = rtp.getsockname()[1]
            url = "rtsp://%s:%d/rtp/?ref=%s" % ("[::1]" if ":" in host else "127.0.0.1", rig.srv.control_port,
                                                REF_A)
            s.sendall(rtsp_request("SETUP", url, 1, "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n"
                                   % (port, port + 1)))
            reply = harness.read_rtsp_reply(s)
            m = re.search(rb"\r\nTransport: RTP/AVP;unicast;client_port=%d-%d;server_port=(\d+)-(\d+);"
                          % (port, port + 1), reply)
            self.assertIsNotNone(m, reply)
            server_port = int(m.group(1))
            self.assertEqual((server_port % 2, int(m.group(2))), (0, server_port + 1))
            session = re.search(rb"\r\nSession: ([0-9A-F]+)", reply).group(1).decode()
            s.sendall(rtsp_request("PLAY", url, 2, "Session: %s\r\n" % session))
            self.assertTrue(harness.read_rtsp_reply(s).startswith(b"RTSP/1.0 200 OK\r\n"))
            receivers.append((host, rtp, server_port))
        v6_port, v4_port = receivers[0][2], receivers[1][2]
        self.assertEqual(receivers[2][2], v6_port, "one IPv6 pair")
        if v6_port != v4_port:  # only when the IPv4 pair's ports were taken for IPv6
            probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            with probe:
                probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                self.assertRaises(OSError, probe.bind, ("::", v4_port))
        block = Feeder(rig.writer(0), PID_A, 1, 0x100).block(7)[-7 * 188:]
        for host, rtp, server_port in receivers:
            while True:  # the PAT burst, then the block
                data, source = rtp.recvfrom(65536)
                self.assertEqual(source[:2], ("::1" if ":" in host else "127.0.0.1", server_port))
                if data[12:] == block:
                    break

    def test_ipv4_only_and_one_address(self):
        cases = [
            # options, (IPv4 reachable, IPv6 reachable), a line the start logs
            (["-4"], (True, False), None),
            (["-A", "127.0.0.1"], (True, False), None),
            (["-A", "::1"], (False, True), "no discovery on an IPv6 address: it answers on IPv4 only\n"),
            (["-A", "::ffff:127.0.0.1"], (True, False), None),  # a mapped address is its IPv4 self
        ]
        for args, (v4, v6), said in cases:
            with self.subTest(args=args):
                rig = Rig(self, table_line(REF_A, LINE_A), args=args)
                port = rig.srv.control_port
                self.assertEqual((reachable("127.0.0.1", port), reachable("::1", port)), (v4, v6))
                if said:
                    self.assertIn(said, rig.srv.out())
                rig.srv.stop()

    def test_status_access_by_ipv6_network(self):
        cases = [
            # -S value, answer to ::1, answer to 127.0.0.1
            ("::1/128", "HTTP/1.0 200 OK", "HTTP/1.0 403 Forbidden"),
            ("::/0", "HTTP/1.0 200 OK", "HTTP/1.0 403 Forbidden"),
            ("fd00::/8", "HTTP/1.0 403 Forbidden", "HTTP/1.0 403 Forbidden"),
            ("127.0.0.0/8", "HTTP/1.0 403 Forbidden", "HTTP/1.0 200 OK"),
            ("::ffff:127.0.0.0/104", "HTTP/1.0 403 Forbidden", "HTTP/1.0 200 OK"),
        ]
        for setting, v6, v4 in cases:
            with self.subTest(setting=setting):
                rig = Rig(self, table_line(REF_A, LINE_A), args=["-S", setting])
                self.assertEqual(get("::1", rig.srv.control_port, "/status.json")[0], v6)
                self.assertEqual(get("127.0.0.1", rig.srv.control_port, "/status.json")[0], v4)
                rig.srv.stop()
        for bad in ("::1/129", "fd00::/", "[::1]/128", "::ffff:127.0.0.0/95"):
            with self.subTest(bad=bad):
                tmp = harness.TempDir()
                self.addCleanup(tmp.close)
                srv = harness.Server(tmp, ["-S", bad], wait=False)
                self.addCleanup(srv.kill)
                self.assertEqual(srv.wait_exit(), 2)
                self.assertIn("bad value '%s' for -S" % bad, srv.err())

    def test_links_name_the_address_reached_whatever_the_host_header_says(self):
        www = harness.TempDir()
        self.addCleanup(www.close)
        channels = www.write("channels", "%s|one|us\n" % REF_A)  # a playlist entry
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-l", channels])
        Viewer(rig, "http", source="::1")  # a service on the status page
        web = b"http://[::1]:%d/" % rig.srv.stream_port
        for host in (b"[::2", b"[fe80::1%25eth0]:1", b"[::1]\"><b>x</b>", b"]]][[[:::", b"[" + b"f" * 900 + b"]"):
            for path in (b"/status", b"/playlist.m3u"):
                with self.subTest(host=host[:40], path=path):
                    s = connect_from("::1", rig.srv.stream_port)
                    with s:
                        s.sendall(b"GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host))
                        head, _, body = recv_until_closed(s).partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
                    self.assertIn(web, body)
                    self.assertNotIn(host, body)

    def test_cap_per_address_counts_an_ipv6_peer(self):
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-n", "2"])
        held = [Viewer(rig, "http", source="::1") for _ in range(2)]
        s = connect_from("::1", rig.srv.control_port)
        self.addCleanup(s.close)
        wait_until(lambda: "connection from ::1 refused: 2 connections from that address\n" in rig.srv.out(),
                   what="the third connection from ::1 refused")
        self.assertEqual(s.recv(1), b"")
        Viewer(rig, "http", source="127.0.0.1")  # another address has its own two
        feed = Feeder(rig.writer(0), PID_A, 1, 0x100)
        feed.block(80)
        for v in held:  # neither was evicted
            wait_until(lambda: data_packets(v, PID_A) >= 80, what="the block at %r" % v)


class FfmpegOverIPv6(test_players.StandardRtspPlayers):
    """ffmpeg plays both demo services over standard RTSP from ::1, interleaved
    over TCP and as RTP over UDP to the IPv6 peer."""

    def rtsp_url(self, service):
        return "rtsp://[::1]:%d/rtp/?ref=%s" % (self.server.control_port, service.ref)

    # The other players of the class run over IPv4 in their own test.
    test_mpv_over_rtsp_and_http = None
    test_gstreamer_rtspsrc_over_tcp_and_udp = None
    test_gstreamer_playbin_over_rtsp_and_http = None
    test_vlc_over_rtsp_and_http = None


# Runs the cases of ipv6_ns in the namespace: their exit status and output.
_IN_NAMESPACE = """
import sys, unittest
r = unittest.main(module="ipv6_ns", argv=["ipv6_ns", "-v"], exit=False)
sys.exit(0 if r.result.wasSuccessful() and r.result.testsRun else 1)
"""


class FromAUlaInANamespace(unittest.TestCase):
    """Every protocol, ffmpeg over TCP and UDP, admission per /64, -S with a ULA
    network and a link-local peer, from addresses of a private network namespace."""

    def test_ipv6_cases_of_a_home_network(self):
        if not harness.namespaces_available():
            self.skipTest("private network namespaces (unshare -rn) are not available here")
        r = harness.run_in_namespace(_IN_NAMESPACE, timeout=20 * TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr[-6000:])
        self.assertNotIn("skipped", r.stderr)


if __name__ == "__main__":
    unittest.main()
