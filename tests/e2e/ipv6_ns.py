"""The IPv6 cases that need addresses of their own: run by test_ipv6 inside a
private network namespace, whose loopback gets two ULAs of one /64, one of
another /64 and a link-local address. Not a test module of its own: outside
such a namespace these addresses do not exist."""
import fcntl
import json
import os
import socket
import struct
import unittest

import harness
import test_ipv6
from harness import LINE_A, REF_A, STREAM_HEADER, Feeder, Rig, Viewer, connect_from, table_line, wait_until

ULA = "fd00:1:2:3::1"
ULA_SAME_64 = "fd00:1:2:3:8e1f:ffff:1:2"  # a privacy address of the same device
ULA_OTHER_64 = "fd00:1:2:4::1"
LINK_LOCAL = "fe80::1"
LINK_LOCAL_OTHER_64 = "fe80:0:0:7::1"  # a link-local /64 a device gave itself
SIOCSIFADDR = 0x8916


def add_addresses():
    """Puts the test's addresses on the namespace's loopback (no DAD there),
    where they are not yet."""
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        for addr in (ULA, ULA_SAME_64, ULA_OTHER_64, LINK_LOCAL, LINK_LOCAL_OTHER_64):
            req = struct.pack("16sIi", socket.inet_pton(socket.AF_INET6, addr), 64, socket.if_nametoindex("lo"))
            try:
                fcntl.ioctl(s, SIOCSIFADDR, req)
            except FileExistsError:
                pass


def zone_seen(index):
    """The zone a server sees for interface index: qemu-user hands a big-endian
    guest sin6_scope_id with its two 16-bit halves swapped (1 arrives as 65536)."""
    if harness.EMU and os.environ.get("DVBSU_ARCH") == "mips":
        return (index & 0xFFFF) << 16 | index >> 16
    return index


class FromAUla(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        add_addresses()

    def test_every_protocol(self):
        rig = Rig(self, table_line(REF_A, LINE_A))
        test_ipv6.every_protocol(self, rig, ULA)

    def test_admission_counts_a_slash_64_as_one_peer(self):
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-n", "2"])
        held = [Viewer(rig, "http", source=ULA), Viewer(rig, "http", source=ULA_SAME_64)]
        s = connect_from(ULA_SAME_64, rig.srv.control_port, host=ULA)
        self.addCleanup(s.close)
        wait_until(lambda: ("connection from %s refused: 2 connections from that address\n" % ULA_SAME_64)
                   in rig.srv.out(), what="the third connection of the /64 refused")
        self.assertEqual(s.recv(1), b"")
        Viewer(rig, "http", source=ULA_OTHER_64)  # another /64 has its own two
        feed = Feeder(rig.writer(0), test_ipv6.PID_A, 1, 0x100)
        feed.block(80)
        for v in held:  # neither was evicted
            wait_until(lambda: test_ipv6.data_packets(v, test_ipv6.PID_A) >= 80, what="the block at %r" % v)

    def test_status_access_by_a_ula_network(self):
        cases = [
            # -S value, the answers to ULA, ULA_OTHER_64 and 127.0.0.1
            ("fd00::/8", "200", "200", "403"),
            ("fd00:1:2:3::/64", "200", "403", "403"),
            ("fd00:1:2:3::1", "200", "403", "403"),
        ]
        for setting, *want in cases:
            with self.subTest(setting=setting):
                rig = Rig(self, table_line(REF_A, LINE_A), args=["-S", setting])
                got = [test_ipv6.get(host, rig.srv.control_port, "/status.json", source=host)[0].split()[1]
                       for host in (ULA, ULA_OTHER_64, "127.0.0.1")]
                self.assertEqual(got, want)
                rig.srv.stop()

    def test_link_local_peer(self):
        rig = Rig(self, table_line(REF_A, LINE_A), args=["-n", "2"])
        lo = socket.if_nametoindex("lo")

        def link_local(port, source=LINK_LOCAL):
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.settimeout(harness.TIMEOUT)
            s.bind((source, 0, 0, lo))
            s.connect((LINK_LOCAL, port, 0, lo))
            if source != LINK_LOCAL:  # refused: never logged as accepted
                self.addCleanup(s.close)
                return s
            return rig.track(s)
        viewer = link_local(rig.srv.control_port)
        viewer.sendall(harness.http_stream_request(REF_A))
        self.assertEqual(harness.recv_exactly(viewer, len(STREAM_HEADER)), STREAM_HEADER)
        page = link_local(rig.srv.control_port)
        page.sendall(b"GET /status.json HTTP/1.0\r\n\r\n")
        head, _, body = harness.recv_until_closed(page).partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        shown = {(x["addr"], x["port"]) for x in json.loads(body)["viewers"]}
        self.assertIn(("%s%%%d" % (LINK_LOCAL, zone_seen(lo)), viewer.getsockname()[1]), shown)
        # the link's addresses are one peer for the cap, whatever /64 they name
        second = link_local(rig.srv.control_port)
        second.sendall(harness.http_stream_request(REF_A))
        self.assertEqual(harness.recv_exactly(second, len(STREAM_HEADER)), STREAM_HEADER)
        other = link_local(rig.srv.control_port, LINK_LOCAL_OTHER_64)
        wait_until(lambda: "refused: 2 connections from that address\n" in rig.srv.out(),
                   what="a third link-local connection refused")
        self.assertEqual(other.recv(1), b"")


class FfmpegFromAUla(test_ipv6.FfmpegOverIPv6):

    @classmethod
    def setUpClass(cls):
        add_addresses()

    def rtsp_url(self, service):
        return "rtsp://[%s]:%d/rtp/?ref=%s" % (ULA, self.server.control_port, service.ref)
