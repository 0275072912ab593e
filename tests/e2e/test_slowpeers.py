"""End to end: peers that do not keep up never hold the others. Viewers that stop
reading, pause or read slowly, a control connection that never reads its replies
and a stalled file download, each next to healthy viewers of the same service and
one of another; viewers that fall a whole ring behind and skip, with a stream that
stays whole; file downloads that pause; accept() failing for want of descriptors.

The test writes the transport stream into the demux FIFOs itself, so that every byte
a viewer receives can be held against what was fed. Slow peers use a tiny receive
buffer and segment size: the server's end of such a connection is full after some
hundred KB (measured once per run), so a few MB are enough to stall it for sure."""
import fcntl
import functools
import os
import re
import select
import shutil
import socket
import threading
import unittest

import harness
from harness import (LINE_A, LINE_B, REF_A, REF_B, STREAM_HEADER, TIMEOUT, TS_PACKET_SIZE,
                     Rig, TempDir, Viewer, b_viewer, is_closed, is_injected_pat,
                     http_stream_request, options_reply, pat_burst, pat_packet, read_rtsp_reply,
                     recv_exactly, rtsp_request, rtsp_split, rtsp_url, table_line, ts_block, ts_pid,
                     ts_seq, ts_split, wait_until)

# Socket options of a slow peer: a receive buffer and a segment size as small as the
# kernel takes, so that little data fills the connection.
SLOW = "slow"
SLOW_RCVBUF = 4096
SLOW_MSS = 1000
CLIENT_OUT_SIZE = 2048      # the server's output buffer of a connection

PIPE_CHUNK = 21 * TS_PACKET_SIZE    # whole packets, at most PIPE_BUF: one atomic FIFO write
AHEAD = 256 * 1024                  # the feed runs at most this far ahead of a healthy viewer
NULL_PID = 0x1FFF
HTTP_OK = b"HTTP/1.0 200 OK\r\n\r\n"

# The two services, fed by the test: A on demux0 (PMT 0x100, data 0x101), B on demux1.
SERVICE_A = dict(sid=1, pmt=0x100, pid=0x101)
SERVICE_B = dict(sid=0xB, pmt=0x200, pid=0x201)


def slow_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RCVBUF)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, SLOW_MSS)
    s.settimeout(TIMEOUT)
    return s


@functools.lru_cache(maxsize=None)
def stall_capacity():
    """How many bytes a loopback connection to a peer with the slow-peer options takes
    before the sending end is full, the peer reading nothing: the largest over a few
    send sizes (the server sends replies, blocks and files in pieces of all sizes)."""
    best = 0
    for piece in (30, 2048, 15040):
        with socket.socket() as lsn, slow_socket() as peer:
            lsn.bind(("127.0.0.1", 0))
            lsn.listen(1)
            peer.connect(lsn.getsockname())
            end, _ = lsn.accept()
            with end:
                end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                end.setblocking(False)
                data, total = b"\0" * piece, 0
                while True:
                    try:
                        total += end.send(data)
                    except BlockingIOError:
                        # The kernel may still grow the buffer a little after a send
                        # found it full; it is full once no more room comes.
                        if not select.select([], [end], [], 0.2)[1]:
                            break
            best = max(best, total)
    return best


def tcp_queue(local_port, remote_port, which):
    """From /proc/net/tcp and tcp6, the loopback socket of local_port connected to
    remote_port: which 0, the bytes it holds unacknowledged; 1, the bytes it received
    and nobody read."""
    want = ("%04X" % local_port, "%04X" % remote_port)
    for line in harness.proc_net_lines("tcp"):
        fields = line.split()
        if (fields[1].split(":")[1], fields[2].split(":")[1]) == want:
            return int(fields[4].split(":")[which], 16)
    return 0


def server_send_queue(server_port, peer):
    """Bytes the server's end of the loopback connection of peer (a socket of ours to
    server_port) holds unacknowledged."""
    return tcp_queue(server_port, peer.getsockname()[1], 0)


def peer_receive_queue(peer):
    """Bytes that reached peer (a socket of ours) and that it has not read."""
    return tcp_queue(peer.getsockname()[1], peer.getpeername()[1], 1)


def read_to_end(sock):
    """Everything sock receives until the server closes it (a reset ends it too)."""
    sock.settimeout(TIMEOUT)
    buf = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            return bytes(buf)
        if not chunk:
            return bytes(buf)
        buf += chunk


def first_difference(got, want):
    """A short description of where got and want part."""
    lo, hi = 0, min(len(got), len(want))
    while lo < hi:                      # the longest common prefix, by halves
        mid = (lo + hi + 1) // 2
        if got[:mid] == want[:mid]:
            lo = mid
        else:
            hi = mid - 1
    return "%d bytes against %d, first difference at %d (packet %d): %r / %r" % (
        len(got), len(want), lo, lo // TS_PACKET_SIZE, got[lo:lo + 16], want[lo:lo + 16])


def frames_part(data):
    """The '$' frames of what an RTSP connection received, the replies before them cut."""
    replies, _ = rtsp_split(data)
    at = sum(len(r) for r in replies)
    if data[:at] != b"".join(replies) or data[at:at + 1] not in (b"", b"$"):
        raise AssertionError("replies and frames interleaved: %r" % data[:200])
    return data[at:]


def stream_payload(kind, data):
    """The transport stream in what a viewer received after its handshake (the stream
    header, or the RTSP replies): the data itself (bare) or the payload of its '$'
    frames (RTSP), a packet torn at the end left out."""
    if kind == "rtsp":
        data = rtsp_split(data)[1]
    return data[:len(data) // TS_PACKET_SIZE * TS_PACKET_SIZE]


def fed_bytes(kind, data):
    """How many bytes of fed data a viewer received so far: its whole packets but the
    injected PAT packets (which come before the first four blocks only)."""
    payload = stream_payload(kind, data)
    head = payload[:400 * TS_PACKET_SIZE]
    pats = sum(1 for at in range(0, len(head), TS_PACKET_SIZE)
               if is_injected_pat(head[at:at + TS_PACKET_SIZE]))
    return len(payload) - pats * TS_PACKET_SIZE


class SlowRig(Rig):
    """A rig whose connections may be slow peers: rcvbuf=SLOW in any call that makes a
    connection (http_stream, stream_channel, Viewer, connect) gives it the slow options."""

    def connect(self, port=None, rcvbuf=None, source=None):
        if rcvbuf != SLOW:
            return super().connect(port, rcvbuf, source)
        s = slow_socket()
        s.bind((source or "127.0.0.1", 0))
        s.connect(("127.0.0.1", port or self.srv.control_port))
        return self.track(s)


class Pump:
    """Writes data into demux FIFOs from a thread, in whole packets the pipe takes at
    once, never more than AHEAD bytes in front of the slowest viewer named to keep up
    with that FIFO (so that the test, not the machine, decides who falls behind)."""

    def __init__(self, test, fds, keep_up):
        self.fds = fds
        self.keep_up = keep_up          # per FIFO: callables, bytes a viewer received so far
        self.data = [bytearray() for _ in fds]
        self.sent = [0] * len(fds)
        self.error = None
        self._lock = threading.Lock()
        self._stop = False
        for fd in fds:
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        test.addCleanup(self.stop)

    def add(self, i, data):
        with self._lock:
            self.data[i] += data

    def fed(self, i):
        return self.sent[i]

    def done(self):
        if self.error:
            raise AssertionError("feeding the FIFO failed: %r" % self.error)
        with self._lock:
            return all(s == len(d) for s, d in zip(self.sent, self.data))

    def _may_write(self, i):
        return all(self.sent[i] - f() < AHEAD for f in self.keep_up[i])

    def _run(self):
        while not self._stop:
            wrote, full = False, []
            for i, fd in enumerate(self.fds):
                with self._lock:
                    piece = bytes(self.data[i][self.sent[i]:self.sent[i] + PIPE_CHUNK])
                if not piece or not self._may_write(i):
                    continue
                try:
                    os.write(fd, piece)     # all of it or EAGAIN: at most PIPE_BUF
                except BlockingIOError:
                    full.append(fd)
                    continue
                except OSError as e:
                    self.error = e
                    return
                self.sent[i] += len(piece)
                wrote = True
            if not wrote:
                select.select([], full, [], 0.01)

    def stop(self):
        self._stop = True
        self._thread.join(TIMEOUT)


class PeerReader(harness.StreamReader):
    """Reads a connection in a thread, in pieces of `piece` bytes and only while
    may_read(reader) is true; release() lets it read everything from then on."""

    def __init__(self, test, sock, may_read=None, piece=65536):
        self.may_read, self.piece = may_read, piece
        super().__init__(sock)
        test.addCleanup(self.stop)

    def release(self):
        self.may_read = None
        self.piece = 65536

    def _recv(self, bufsize):
        if self.may_read and not self.may_read(self):
            select.select([], [], [], 0.002)
            return None
        return self.sock.recv(self.piece)


class SlowPeerTest(unittest.TestCase):

    def capacity(self, budget):
        """The stall capacity; skips when a stall would need more than budget bytes."""
        cap = stall_capacity()
        if 4 * cap > budget:
            self.skipTest("a stalled connection takes %d bytes here: too many to fill" % cap)
        return cap

    def wait_fed(self, viewers, fed, pump=None):
        """Waits until each (viewer, fed data) pair's viewer received all of it; on a
        timeout the message names how far each got."""
        def arrived():
            if pump is not None and not pump.done():
                return False
            for v, want in zip(viewers, fed):
                if v.reader.closed:
                    raise AssertionError("%r closed after %d of %d fed bytes" % (
                        v, fed_bytes(v.kind, v.reader.data()), len(want)))
            return all(fed_bytes(v.kind, v.reader.data()) >= len(want) for v, want in zip(viewers, fed))
        try:
            wait_until(arrived, what="every healthy viewer to receive the fed data")
        except AssertionError as e:
            got = ["%r: %d of %d" % (v, fed_bytes(v.kind, v.reader.data()), len(want))
                   for v, want in zip(viewers, fed)]
            raise AssertionError("%s (%s)" % (e, "; ".join(got))) from None

    def assert_fed(self, viewer, want, sid, pmt):
        """The viewer received exactly the fed data, in order, with the four PAT bursts
        of its service (counters 1 to 28) and nothing else."""
        data = viewer.reader.data()
        if viewer.kind == "rtsp":
            self.assertEqual(rtsp_split(frames_part(data))[0], [], viewer)
        pkts = ts_split(stream_payload(viewer.kind, data))
        pats = [p for p in pkts if is_injected_pat(p)]
        self.assertEqual(len(pats), 28, "%r: PAT packets" % viewer)
        self.assertTrue(pats == [pat_packet(k, sid, pmt) for k in range(1, 29)], "%r: PAT packets" % viewer)
        got = b"".join(p for p in pkts if not is_injected_pat(p))
        if got != want:
            self.fail("%r: %s" % (viewer, first_difference(got, bytes(want))))

    @staticmethod
    def wait_quietly(cond):
        """Waits for cond like wait_until, but returns on a timeout too: the comparison
        that follows then tells what was missing."""
        try:
            wait_until(cond)
        except AssertionError:
            pass

    def assert_answers(self, probe, cseq, while_):
        """An OPTIONS request on the connection probe is answered (the loop is not held)."""
        probe.sendall(rtsp_request("OPTIONS", rtsp_url(), cseq))
        try:
            reply = read_rtsp_reply(probe)
        except socket.timeout:
            self.fail("no answer to OPTIONS within %s s %s" % (TIMEOUT, while_))
        self.assertEqual(reply, options_reply(probe, cseq))

    def assert_alive(self, rig):
        self.assertIsNone(rig.srv.proc.poll(), "the server ended:\n" + rig.srv.out()[-2000:])


def rtsp_play(sock, standard=False):
    """DESCRIBE, SETUP and PLAY of service A on sock, each reply read and 200; standard:
    as a standard RTSP client asking for RTP interleaved on channel 0."""
    url = rtsp_url(REF_A).replace("/?", "/rtp/?") if standard else rtsp_url(REF_A)
    extra = {"SETUP": "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"} if standard else {}
    for cseq, method in enumerate(("DESCRIBE", "SETUP", "PLAY"), 1):
        sock.sendall(rtsp_request(method, url, cseq, extra.get(method, "")))
        reply = read_rtsp_reply(sock)
        if not reply.startswith(b"RTSP/1.0 200 OK\r\n"):
            raise AssertionError("%s answered %r" % (method, reply))
        session = re.search(rb"\r\nSession: ([0-9A-F]+);", reply)
        if standard and session:  # the PLAY names the session SETUP gave
            extra["PLAY"] = "Session: %s\r\n" % session.group(1).decode()


class SlowPeers(SlowPeerTest):
    """One slow peer at a time next to healthy viewers of its service (HTTP, RTSP and a
    stream channel) and an HTTP viewer of another service."""

    FED_A = 5600                # packets of A while the slow peer is stalled (about 1 MB)
    FED_B = 1400
    MORE = 350                  # packets of each after it (stopped, read on, or closed)

    # name, server options, slow peer, what it does:
    #   "stop"     reads nothing ever again; closed by the -c limit, received a prefix
    #   "pause"    reads nothing while the healthy ones get the first part, then reads on
    #   "slow"     reads small pieces, keeping its connection full, then reads on
    CASES = [
        ("HTTP viewer stops reading for good", ["-c", "1"], "http", "stop"),
        ("stream channel stops reading for good: its control partner goes too",
         ["-c", "1"], "pair", "stop"),
        ("HTTP viewer pauses, then reads on", ["-c", "0"], "http", "pause"),
        ("RTSP viewer pauses, then reads on", ["-c", "0"], "rtsp", "pause"),
        ("stream channel reads slowly", ["-c", "0"], "pair", "slow"),
        ("RTSP viewer reads slowly", ["-c", "0"], "rtsp", "slow"),
        ("control connection never reads its replies, then does", ["-c", "0"], "control", "pause"),
        ("HTTP file download stalls, then reads on", ["-c", "0"], "file", "pause"),
    ]

    def test_slow_peer_next_to_healthy_viewers(self):
        cap = self.capacity(self.FED_A * TS_PACKET_SIZE)
        for name, args, kind, does in self.CASES:
            with self.subTest(name):
                try:
                    self.run_case(cap, args, kind, does)
                finally:
                    self.doCleanups()

    def run_case(self, cap, args, kind, does):
        www = TempDir()
        self.addCleanup(www.close)
        content = os.urandom(1024 * 1024 + 4321)
        www.write("big", content, "wb")
        rig = SlowRig(self, table_line(REF_A, LINE_A) + table_line(REF_B, LINE_B),
                      args=["-b", "2048", "-w", www.path] + args)
        healthy = [Viewer(rig, "http"), Viewer(rig, "rtsp"), Viewer(rig, "pair")]
        other = b_viewer(rig)
        probe = rig.connect()
        peer, partner, commands = self.slow_peer(rig, kind, cap)
        fd = rig.fd_of[peer]
        feed_a = ts_block(SERVICE_A["pid"], self.FED_A)
        feed_b = ts_block(SERVICE_B["pid"], self.FED_B)
        pump = Pump(self, [rig.writer(0), rig.writer(1)],
                    [[v.reader.size for v in healthy], [other.reader.size]])
        reader = None
        if does == "slow":
            # Reads 1000 bytes at a time while it is more than two connections' worth
            # behind the feed: its connection stays full, far less than a ring behind.
            reader = PeerReader(self, peer, lambda r: pump.fed(0) - r.size() > 2 * cap, piece=1000)
        pump.add(0, feed_a)
        pump.add(1, feed_b)
        self.wait_fed(healthy + [other], [feed_a] * 3 + [feed_b], pump)

        if does == "stop":
            m = rig.srv.wait_out(r"client %d accepted no data for (\d+) ms, closed\n" % fd)
            self.assertGreaterEqual(int(m.group(1)), 1000)
            if partner is not None:
                self.assertTrue(is_closed(partner), "the control partner is closed with it")
            got = read_to_end(peer)
            want = healthy[0 if kind == "http" else 2].reader.data()
            self.assertLess(len(got), len(want))
            if got != want[:len(got)]:
                self.fail("the closed viewer got no prefix of the stream: " + first_difference(got, want))
        else:
            out = rig.srv.out()
            self.assertNotRegex(out, r"client %d (close|accepted no data)" % fd, "the slow peer stays")
            if does == "pause":
                # The server's end of it is full, and the loop still answers others.
                self.assertGreater(server_send_queue(rig.srv.control_port if kind != "pair"
                                                     else rig.srv.stream_port, peer), cap // 4)
                if kind == "control":
                    # The replies of the rounds it answered (SETID's "OK.", then 50
                    # bytes a round) are all in the connection or the output buffer:
                    # nothing was read that could not be answered. How much the
                    # connection holds depends on the kernel's buffer tuning.
                    done = rig.count(r"^fd:%d cmd 'NOP'$" % fd)
                    held = server_send_queue(rig.srv.control_port, peer) + peer_receive_queue(peer)
                    self.assertLessEqual(5 + 50 * done, held + CLIENT_OUT_SIZE,
                                         "requests read while replies were unsent")
                self.assert_answers(probe, 1, "while the slow peer is stalled")
                reader = PeerReader(self, peer)
            reader.release()

        more_a = ts_block(SERVICE_A["pid"], self.MORE, self.FED_A)
        more_b = ts_block(SERVICE_B["pid"], self.MORE, self.FED_B)
        pump.add(0, more_a)
        pump.add(1, more_b)
        feed_a += more_a
        feed_b += more_b
        self.wait_fed(healthy + [other], [feed_a] * 3 + [feed_b], pump)
        for v in healthy:
            self.assert_fed(v, feed_a, SERVICE_A["sid"], SERVICE_A["pmt"])
        self.assert_fed(other, feed_b, SERVICE_B["sid"], SERVICE_B["pmt"])
        if reader is not None:
            self.check_slow_peer(kind, reader, healthy, commands, content)
        self.assertNotIn("fell a ring behind", rig.srv.out())
        self.assert_alive(rig)

    def slow_peer(self, rig, kind, cap):
        """The slow peer of a case after its handshake: (socket, control partner or None,
        the number of command rounds a control connection sent)."""
        if kind == "http":
            return rig.http_stream(REF_A, rcvbuf=SLOW), None, 0
        if kind == "pair":
            v = Viewer(rig, "pair", read=False, rcvbuf=SLOW)
            return v.sock, v.partner, 0
        s = rig.connect(rcvbuf=SLOW)
        if kind == "rtsp":
            rtsp_play(s)
            return s, None, 0
        if kind == "file":
            s.sendall(b"GET /big HTTP/1.0\r\n\r\n")
            return s, None, 0
        # A round of five refused commands and an unknown one: 50 bytes of replies, more
        # than twice its length, so that what one read brings in answers with more than
        # the output buffer holds. Enough rounds to fill the connection three times over.
        rounds = 3 * cap // 50 + 100
        data = b"SETID slow\r\n" + (b"X\r\n" * 5 + b"NOP x\r\n") * rounds
        threading.Thread(target=self.send_quietly, args=(s, data), daemon=True).start()
        return s, None, rounds

    @staticmethod
    def send_quietly(sock, data):
        try:
            sock.settimeout(None)
            sock.sendall(data)
        except OSError:
            pass

    def check_slow_peer(self, kind, reader, healthy, commands, content):
        """A slow peer that read on received all that was meant for it."""
        if kind == "control":
            want = b"OK.\r\n" + (b"FAILED.\r\n" * 5 + b"OK.\r\n") * commands
            self.wait_quietly(lambda: reader.size() >= len(want) or reader.closed)
            got = reader.data()
            self.assertTrue(got == want, "the replies: " + first_difference(got, want))
            return
        if kind == "file":
            self.wait_quietly(lambda: reader.closed)
            got, want = reader.data(), HTTP_OK + content
            self.assertTrue(got == want, "the file: " + first_difference(got, want))
            self.assertTrue(reader.closed, "closed after the last byte")
            return
        model = healthy[("http", "rtsp", "pair").index(kind)].reader.data()
        model = frames_part(model) if kind == "rtsp" else model
        self.wait_quietly(lambda: reader.size() >= len(model) or reader.closed)
        got = reader.data()
        if got != model:
            self.fail("the slow peer's stream differs from a healthy one's: " + first_difference(got, model))


class RingSkips(SlowPeerTest):
    """A small ring: viewers that pause long enough fall a whole ring behind, skip to
    the newest block, and what they then receive is still whole."""

    def test_viewers_a_ring_behind_skip_and_keep_whole_packets(self):
        cap = stall_capacity()
        count = (2 * cap + 512 * 1024) // TS_PACKET_SIZE     # a ring and a connection, and more
        rig = SlowRig(self, table_line(REF_A, LINE_A), args=["-b", "64", "-c", "0"])
        healthy = Viewer(rig, "http")
        bare = rig.http_stream(REF_A, rcvbuf=SLOW)
        framed = rig.connect(rcvbuf=SLOW)
        rtsp_play(framed)
        rtp = rig.connect(rcvbuf=SLOW)
        rtsp_play(rtp, standard=True)
        fed = ts_block(SERVICE_A["pid"], count)
        pump = Pump(self, [rig.writer(0)], [[healthy.reader.size]])
        pump.add(0, fed)
        self.wait_fed([healthy], [fed], pump)
        self.assert_fed(healthy, fed, SERVICE_A["sid"], SERVICE_A["pmt"])
        last = fed[-TS_PACKET_SIZE:]
        readers = {"http": PeerReader(self, bare), "rtsp": PeerReader(self, framed),
                   "rtp": PeerReader(self, rtp)}
        for kind, sock in (("http", bare), ("rtsp", framed), ("rtp", rtp)):
            with self.subTest(kind):
                reader = readers[kind]
                # Skipped to the newest block: the last packet fed arrives.
                wait_until(lambda: self.packets(kind, reader.data())[-1:] == [last] or reader.closed,
                           what="the last packet fed")
                self.assertFalse(reader.closed)
                fd = rig.fd_of[sock]
                skips = re.findall(r"client %d fell a ring behind, skipped (\d+) bytes\n" % fd,
                                   rig.srv.out())
                self.assertTrue(skips, "no skip logged for client %d" % fd)
                self.assertTrue(all(int(n) > 0 for n in skips), skips)
                self.check_whole(kind, reader.data(), fed)
        self.assertNotRegex(rig.srv.out(), r"client %d fell a ring behind" % healthy.fd)
        self.assert_alive(rig)

    @staticmethod
    def packets(kind, data):
        """The packets received so far: the whole packets of the data (bare), or those
        in the payloads of the whole '$' frames (RTSP); a rest left out."""
        if kind == "rtsp":
            data = b"".join(rtsp_split_frames(data)[0])
        elif kind == "rtp":
            data = b"".join(f[12:] for f in rtsp_split_frames(data)[0])
        return ts_split(data[:len(data) // TS_PACKET_SIZE * TS_PACKET_SIZE])

    def check_whole(self, kind, data, fed):
        """Every packet is whole: an injected PAT, a null packet, or a fed packet byte
        for byte; fed packets come in order from the first, with gaps where it skipped,
        and null packets only fill up before such a gap."""
        if kind in ("rtsp", "rtp"):
            frames, rest = rtsp_split_frames(data)
            self.assertEqual(rest, b"", "a torn frame at the end")
            if kind == "rtp":
                # RTP packets of up to seven transport packets, numbered without a
                # gap: a skip leaves out whole RTP packets it never numbered.
                for n, f in enumerate(frames):
                    self.assertEqual(f[:2], b"\x80\x21", "frame %d is no RTP packet" % n)
                    self.assertLessEqual(len(f) - 12, 7 * TS_PACKET_SIZE)
                seqs = [int.from_bytes(f[2:4], "big") for f in frames]
                self.assertEqual(seqs, [(seqs[0] + k) & 0xFFFF for k in range(len(seqs))])
                self.assertEqual(len({f[8:12] for f in frames}), 1, "one SSRC")
                frames = [f[12:] for f in frames]
            for n, payload in enumerate(frames):
                self.assertEqual(len(payload) % TS_PACKET_SIZE, 0, "frame %d holds torn packets" % n)
        else:
            self.assertEqual(len(data) % TS_PACKET_SIZE, 0, "a torn packet")
        pkts = self.packets(kind, data)
        total = len(fed) // TS_PACKET_SIZE
        seqs, gaps, nulls_open = [], 0, 0
        for n, p in enumerate(pkts):
            if is_injected_pat(p):
                continue
            if ts_pid(p) == NULL_PID:
                nulls_open += 1
                continue
            s = ts_seq(p)
            self.assertTrue(ts_pid(p) == SERVICE_A["pid"] and s < total
                            and p == fed[s * TS_PACKET_SIZE:(s + 1) * TS_PACKET_SIZE],
                            "packet %d is neither fed, a PAT nor a null packet: %r" % (n, p[:12]))
            prev = seqs[-1] if seqs else -1
            self.assertGreater(s, prev, "packet %d out of order" % n)
            if s != prev + 1:
                gaps += 1
            else:
                self.assertEqual(nulls_open, 0, "null packets before packet %d, no skip there" % n)
            nulls_open = 0
            seqs.append(s)
        self.assertEqual(seqs[0], 0, "the stream starts with the first packet fed")
        self.assertEqual(seqs[-1], total - 1)
        self.assertGreater(gaps, 0, "a skip leaves a gap")


def rtsp_split_frames(data):
    """What an RTSP connection received after its replies, split into the payloads of
    its whole '$' frames (channel 0) and the rest behind the last whole one."""
    frames, at = [], 0
    while at + 4 <= len(data):
        if data[at] != 0x24 or data[at + 1] != 0:
            raise AssertionError("no '$' frame of channel 0 at %d: %r" % (at, data[at:at + 16]))
        end = at + 4 + ((data[at + 2] << 8) | data[at + 3])
        if end > len(data):
            break
        frames.append(data[at + 4:end])
        at = end
    return frames, data[at:]


class FileDownloads(SlowPeerTest):
    """A download whose client pauses: the loop goes on meanwhile, and the client gets
    the file exactly, or, closed by the time limit, an exact prefix of it."""

    SIZE = 1024 * 1024 + 777

    CASES = [
        # name, server options, does the client read on
        ("reads part, pauses, reads on", ["-c", "0"], True),
        ("reads part, never reads on: closed by the time limit", ["-c", "1"], False),
    ]

    def test_download_that_pauses(self):
        cap = self.capacity(self.SIZE)
        content = os.urandom(self.SIZE)
        want = HTTP_OK + content
        for name, args, reads_on in self.CASES:
            with self.subTest(name):
                try:
                    www = TempDir()
                    self.addCleanup(www.close)
                    www.write("movie.ts", content, "wb")
                    rig = SlowRig(self, "", args=["-w", www.path] + args)
                    probe = rig.connect()
                    s = rig.connect(rcvbuf=SLOW)
                    s.sendall(b"GET /movie.ts HTTP/1.0\r\n\r\n")
                    got = recv_exactly(s, 64 * 1024)
                    # Paused: the server fills its end of the connection, then serves others.
                    wait_until(lambda: server_send_queue(rig.srv.control_port, s) > cap // 4,
                               what="the connection to fill")
                    self.assert_answers(probe, 1, "while the download is paused")
                    fd = rig.fd_of[s]
                    if reads_on:
                        got += read_to_end(s)
                        self.assertTrue(got == want, first_difference(got, want))
                        self.assertNotIn("accepted no data", rig.srv.out())
                    else:
                        m = rig.srv.wait_out(r"client %d accepted no data for (\d+) ms, closed\n" % fd)
                        self.assertGreaterEqual(int(m.group(1)), 1000)
                        got += read_to_end(s)
                        self.assertLess(len(got), len(want))
                        self.assertTrue(got == want[:len(got)], first_difference(got, want))
                    self.assert_answers(probe, 2, "after the download")
                    self.assert_alive(rig)
                finally:
                    self.doCleanups()


class AcceptFailures(SlowPeerTest):
    """accept() failing for want of descriptors: the loop goes on, the failure is
    logged once per burst, and connections are taken again once descriptors are back."""

    LIMIT = 32

    def test_out_of_descriptors(self):
        if not shutil.which("prlimit"):
            self.skipTest("no prlimit")
        rig = SlowRig(self, table_line(REF_A, LINE_A), args=["-i", "0"],  # the flood holds its descriptors
                      server_kw={"wrapper": ["prlimit", "--nofile=%d:%d" % (self.LIMIT, self.LIMIT), "--"]})
        viewer = Viewer(rig, "http")
        w = rig.writer(0)
        fed = bytearray()

        def errors():
            return rig.srv.err().count("Server-accept() error!")

        def feed(burst_start=None):
            """Feeds a block; returns once the viewer has it (failing early when 20
            accept() errors were logged since burst_start errors)."""
            block = ts_block(SERVICE_A["pid"], 7, len(fed) // TS_PACKET_SIZE)
            fed.extend(block)
            os.write(w, block)

            def served():
                if burst_start is not None and errors() - burst_start >= 20:
                    raise AssertionError("accept() error logged %d times in one burst"
                                         % (errors() - burst_start))
                return fed_bytes("http", viewer.reader.data()) >= len(fed)
            wait_until(served, what="the viewer to receive the block")

        def accepted():
            return len(re.findall(r"^New \w+ socket from", rig.srv.out(), re.M))

        feed()
        for _ in range(2):          # two bursts, each logged
            before = errors()
            flood = []
            for _ in range(2 * self.LIMIT):
                n, s = accepted(), socket.socket()
                self.addCleanup(s.close)
                s.settimeout(TIMEOUT)
                s.connect(("127.0.0.1", rig.srv.control_port))
                flood.append(s)
                wait_until(lambda: accepted() > n or errors() > before, what="accept or its failure")
                if errors() > before:
                    break
            else:
                self.fail("no accept() failure with %d descriptors" % self.LIMIT)
            # While the connections stay, accept() keeps failing; the loop serves on.
            for _ in range(20):
                feed(burst_start=before)
            logged = errors() - before
            self.assertGreaterEqual(logged, 1)
            self.assertLess(logged, 20, "accept() error logged once per burst")
            for s in flood:
                s.close()
            # Descriptors are back: a new viewer is served.
            s = socket.create_connection(("127.0.0.1", rig.srv.control_port), TIMEOUT)
            self.addCleanup(s.close)
            s.sendall(http_stream_request(REF_A))
            self.assertEqual(recv_exactly(s, len(STREAM_HEADER)), STREAM_HEADER)
            feed()
            block = fed[-7 * TS_PACKET_SIZE:]
            self.assertEqual(recv_exactly(s, 7 * TS_PACKET_SIZE + len(block)),
                             pat_burst(1, SERVICE_A["sid"], SERVICE_A["pmt"]) + block)
            s.close()
        self.assert_fed(viewer, fed, SERVICE_A["sid"], SERVICE_A["pmt"])
        self.assertIn("Too many open files", rig.srv.err())
        self.assert_alive(rig)


if __name__ == "__main__":
    unittest.main()
