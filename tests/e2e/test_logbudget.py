"""End to end: the log has a budget. Floods from other loopback addresses (and a
receiver that sends PID lines without end) write a bounded number of lines, each
flooding peer's dropped lines are told in one line, and a viewer from an address of its own
beside them keeps its lines."""
import re
import socket
import time
import unittest

from harness import (REF_A, TIMEOUT, Rig, live_table, receiver_stream_command, table_line,
                     wait_until)

FLOODERS = ["127.0.0.%d" % n for n in range(2, 6)]
BURST = 100  # with -L 1: a burst of 100 lines a peer, then one a second


def discovery_flood(rig):
    for source in FLOODERS:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind((source, 0))
            for _ in range(500):
                u.sendto(b"who is there?" * 5, ("127.0.0.1", rig.srv.discovery_port))
    # Datagrams are answered in order: once a probe's reply is here, the
    # flood has been read (or dropped by the kernel, which drops a probe too
    # while the socket's buffer is full: it is sent again until one is answered).
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        u.settimeout(0.2)

        def answered():
            u.sendto(b"?", ("127.0.0.1", rig.srv.discovery_port))
            try:
                return u.recvfrom(4096)
            except socket.timeout:
                return None
        wait_until(answered, what="a reply to the discovery probe")
    return []


def garbage_flood(rig):
    for source in FLOODERS:
        for _ in range(150):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((source, 0))
            s.settimeout(TIMEOUT)
            s.connect(("127.0.0.1", rig.srv.control_port))
            s.sendall(b"lorem ipsum dolor\r\n\r\nGET /?ref=1:0:1 RTSP HTTP\r\n\r\n")
            s.close()
    return FLOODERS


def pid_line_flood(rig):
    # The service's lines name no PMT: every line that comes is read and logged.
    receiver_stream_command(rig.recv, "send %s %s" % (REF_A, "+0:101:v\\n" * 3000))
    rig.srv.wait_out(r"line: '\+0:101:v'\n")
    return ["receiver"]


class Volume(unittest.TestCase):

    def test_floods_write_a_bounded_log(self):
        cases = [
            # finding, the flood (returns the peers whose lines are dropped)
            ("discovery flood", discovery_flood),
            ("garbage requests", garbage_flood),
            ("a receiver with endless PID lines", pid_line_flood),
        ]
        for name, flood in cases:
            with self.subTest(name):
                table = live_table() if flood is not pid_line_flood else table_line(REF_A, "+0:101:v\n")
                rig = Rig(self, table, args=["-L", "1"])
                if flood is pid_line_flood:
                    viewer = rig.http_stream(REF_A)
                base = len(rig.srv.out())
                started = time.monotonic()
                peers = flood(rig)
                # The floods are over: each dropping peer says how many it dropped
                # (within one loop pass of its quiet second).
                for peer in peers:
                    rig.srv.wait_out(r"(?m)^%s: \d+ lines suppressed\n" % re.escape(peer), start=base)
                elapsed = time.monotonic() - started
                lines = rig.srv.out()[base:].count("\n")
                # Each peer and the server's own lines: a burst and one a second.
                bound = (len(FLOODERS) + 2) * (BURST + int(elapsed) + 2)
                self.assertLess(lines, bound, "%d lines in %.1f s" % (lines, elapsed))
                if flood is discovery_flood:
                    self.assertNotIn("dis(", rig.srv.out())
                # A viewer from an address of its own keeps its lines.
                base = len(rig.srv.out())
                if flood is not pid_line_flood:
                    viewer = rig.http_stream(REF_A)
                    rig.srv.wait_out(r"New Control socket from %s on socket" % re.escape(viewer.getsockname()[0]),
                                     start=base)
                viewer.close()
                rig.srv.wait_out(r"client \d+ close\n", start=base)
                rig.srv.kill()


if __name__ == "__main__":
    unittest.main()
