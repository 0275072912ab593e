"""A small scripted RTSP client: requests over one TCP connection, the stream
in interleaved frames ('$', channel, 16-bit length, payload) on the same
connection, as a player that asks for interleaved TCP transport gets it.

Replies and frames may come in any order; the reader takes them apart and
keeps the frames, in order, with the count of replies read before each one.

Also runs by itself, to play a service for a while and save the stream:

    python3 rtsp_client.py rtsp://127.0.0.1:8554/?ref=REF [-o out.ts] [-s SECONDS]
"""
import socket
import time
from urllib.parse import urlsplit


class RtspError(AssertionError):
    pass


class Reply:
    """One RTSP reply: status code, reason, headers (names lower case), body."""

    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        parts = status_line.split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("RTSP/"):
            raise RtspError("not an RTSP status line: %r" % status_line)
        self.version = parts[0]
        self.status = int(parts[1])
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = headers
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name.lower(), default)

    def __repr__(self):
        return "Reply(%r, %r, %r)" % (self.status_line, self.headers, self.body)


class Frame:
    """One interleaved frame; replies_before is how many replies had been read before it."""

    def __init__(self, channel, payload, replies_before):
        self.channel = channel
        self.payload = payload
        self.replies_before = replies_before


class RtspClient:
    def __init__(self, host, port, timeout=20.0, user_agent="dvbsu-test-client/1.0"):
        self.sock = socket.create_connection((host, port), timeout)
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self.user_agent = user_agent
        self.cseq = 0
        self.session = None
        self.buf = bytearray()
        self.frames = []
        self.replies = 0
        self.closed = False

    # --- reading

    def _fill(self):
        """Reads more bytes into the buffer; False at the end of the connection."""
        if self.closed:
            return False
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def _next_item(self):
        """The next frame or reply from the buffer, or None when it holds no whole one."""
        if not self.buf:
            return None
        if self.buf[0] == 0x24:
            if len(self.buf) < 4:
                return None
            length = (self.buf[2] << 8) | self.buf[3]
            if len(self.buf) < 4 + length:
                return None
            frame = Frame(self.buf[1], bytes(self.buf[4:4 + length]), self.replies)
            del self.buf[:4 + length]
            return frame
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buf) > 65536:
                raise RtspError("no end of header in %d bytes: %r" % (len(self.buf), bytes(self.buf[:200])))
            return None
        head = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        headers = {}
        for line in head[1:]:
            name, sep, value = line.partition(":")
            if not sep:
                raise RtspError("bad header line %r in %r" % (line, head))
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        if len(self.buf) < end + 4 + length:
            return None
        body = bytes(self.buf[end + 4:end + 4 + length])
        del self.buf[:end + 4 + length]
        self.replies += 1
        return Reply(head[0], headers, body)

    def _read_item(self):
        """The next frame or reply; frames are also kept in self.frames. None at the end."""
        while True:
            item = self._next_item()
            if item is not None:
                if isinstance(item, Frame):
                    self.frames.append(item)
                return item
            if not self._fill():
                if self.buf:
                    raise RtspError("connection ended inside an item: %r" % bytes(self.buf[:200]))
                return None

    def read_reply(self):
        """Reads up to the next reply, keeping the frames before it."""
        while True:
            item = self._read_item()
            if item is None:
                raise RtspError("connection closed before the reply")
            if isinstance(item, Reply):
                return item

    def read_frames(self, enough, timeout=None):
        """Reads frames until enough(self.frames) is true; fails after timeout."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not enough(self.frames):
            if time.monotonic() > deadline:
                raise RtspError("timed out after %d frames" % len(self.frames))
            item = self._read_item()
            if item is None:
                raise RtspError("connection closed after %d frames" % len(self.frames))
            if isinstance(item, Reply):
                raise RtspError("unasked reply: %r" % item)

    def read_until_closed(self):
        """Reads until the server closes the connection; the replies that came meanwhile."""
        replies = []
        while True:
            item = self._read_item()
            if item is None:
                return replies
            if isinstance(item, Reply):
                replies.append(item)

    # --- requests

    def send(self, method, url, headers=None):
        """Sends a request with the next CSeq (and the session once known); the CSeq."""
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % self.cseq,
                 "User-Agent: %s" % self.user_agent]
        if self.session is not None:
            lines.append("Session: %s" % self.session)
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        return self.cseq

    def request(self, method, url, headers=None):
        """Sends a request and reads its reply; checks the CSeq and notes the session."""
        cseq = self.send(method, url, headers)
        reply = self.read_reply()
        if reply.header("cseq") != str(cseq):
            raise RtspError("%s: CSeq %r in the reply, %d sent: %r" % (method, reply.header("cseq"), cseq, reply))
        session = reply.header("session")
        if session is not None:
            self.session = session.split(";")[0].strip()
        return reply

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def play(url, seconds, out=None):
    """OPTIONS, DESCRIBE, SETUP, PLAY; writes the stream for a while; TEARDOWN."""
    parts = urlsplit(url)
    client = RtspClient(parts.hostname, parts.port or 554)
    try:
        for method, target, headers in (("OPTIONS", url, None),
                                        ("DESCRIBE", url, {"Accept": "application/sdp"})):
            reply = client.request(method, target, headers)
            print("%s: %s" % (method, reply.status_line))
            if reply.status != 200:
                return 1
        base = reply.header("content-base", url)
        reply = client.request("SETUP", base, {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        print("SETUP: %s, %s" % (reply.status_line, reply.header("transport")))
        reply = client.request("PLAY", base, {"Range": "npt=0.000-"})
        print("PLAY: %s" % reply.status_line)
        start = time.monotonic()
        total = 0
        sink = open(out, "wb") if out else None
        try:
            while time.monotonic() - start < seconds:
                before = len(client.frames)
                client.read_frames(lambda f: len(f) > before)
                payload = client.frames[-1].payload
                total += len(payload)
                if sink:
                    sink.write(payload)
                del client.frames[:]
        finally:
            if sink:
                sink.close()
        client.send("TEARDOWN", base)
        client.read_until_closed()
        print("%d bytes in %.1f s" % (total, time.monotonic() - start))
        return 0
    finally:
        client.close()


if __name__ == "__main__":
    import argparse
    ap = argparse.ArgumentParser(description="Plays an RTSP URL over interleaved TCP.")
    ap.add_argument("url")
    ap.add_argument("-o", "--out", help="file for the transport stream")
    ap.add_argument("-s", "--seconds", type=float, default=10.0)
    args = ap.parse_args()
    raise SystemExit(play(args.url, args.seconds, args.out))
