"""Shared fixtures for the end-to-end tests: the server as a separate process,
the simulated receiver, demux FIFOs, free ports and bounded waits.

Set by CTest: DVBSU_BIN, SIMRECV_BIN, FAKEDMX_LIB, DVBTUNE_BIN, and DVBSU_EMU
(the emulator command for cross builds, words separated by "|").
DVBSU_TEST_PROFILE and DVBSU_TEST_SPREAD override the simulated receiver's
default profile and whether test clients come from several addresses.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from tsmux import crc32_mpeg

BIN = os.environ.get("DVBSU_BIN", "")
SIMRECV = os.environ.get("SIMRECV_BIN", "")
FAKEDMX = os.environ.get("FAKEDMX_LIB", "")
DVBTUNE = os.environ.get("DVBTUNE_BIN", "")
EMU = [w for w in os.environ.get("DVBSU_EMU", "").split("|") if w]
# Waits are bounded by conditions; emulation only makes the bound larger.
TIMEOUT = float(os.environ.get("DVBSU_TEST_TIMEOUT", "60" if EMU else "20"))
# The simulated receiver's profile unless a test asks for one: "real" answers
# after a tuner-lock delay and plays a whole multiplex around a generated
# service; "clean" answers at once and plays the service's packets alone.
PROFILE = os.environ.get("DVBSU_TEST_PROFILE", "real")


def wait_until(cond, timeout=None, what="condition"):
    """Polls cond() until it returns a true value, which is returned; fails after timeout."""
    deadline = time.monotonic() + (timeout or TIMEOUT)
    delay = 0.002
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


def log_escape(data, limit=200):
    r"""Outside text as the server's log shows it: printable ASCII as it is, a
    backslash, CR, LF and tab as \\, \r, \n, \t, other bytes as \xNN, cut to
    limit bytes with "[+N bytes]" behind."""
    if isinstance(data, str):
        data = data.encode("latin-1")
    named = {0x5C: "\\\\", 0x0D: "\\r", 0x0A: "\\n", 0x09: "\\t"}
    out = "".join(named.get(b, chr(b) if 0x20 <= b < 0x7F else "\\x%02x" % b) for b in data[:limit])
    return out + ("[+%d bytes]" % (len(data) - limit) if len(data) > limit else "")


def free_port(kind=socket.SOCK_STREAM):
    """A port that nothing on loopback uses right now (TCP and UDP both free)."""
    while True:
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("0.0.0.0", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue


def distinct_free_ports():
    """Control, stream and discovery ports for one server start: each free, no two equal."""
    ports = []
    while len(ports) < 3:
        port = free_port(socket.SOCK_DGRAM if len(ports) == 2 else socket.SOCK_STREAM)
        if port not in ports:
            ports.append(port)
    return ports


def command(binary, args, preload=None):
    """The command line that runs binary (under the emulator for cross builds)."""
    if EMU:
        pre = ["-E", "LD_PRELOAD=" + preload] if preload else []
        return EMU + pre + [binary] + list(args)
    return [binary] + list(args)


def environment(preload=None, extra=None):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload and not EMU:
        env["LD_PRELOAD"] = preload
    if extra:
        env.update(extra)
    return env


class TempDir:
    """A private folder removed at close."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="dvbsu-e2e-")

    def join(self, *names):
        return os.path.join(self.path, *names)

    def fifos(self, count=4):
        """Makes demux0..demux<count-1> FIFOs and returns the folder."""
        d = self.join("adapter")
        os.makedirs(d, exist_ok=True)
        for n in range(count):
            p = os.path.join(d, "demux%d" % n)
            if not os.path.exists(p):
                os.mkfifo(p)
        return d

    def write(self, name, data, mode="w"):
        p = self.join(name)
        with open(p, mode) as f:
            f.write(data)
        return p

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Process:
    """A child whose standard output and error go to files that tests read."""

    def __init__(self, tmp, name, cmd, env, stdin=None):
        self.out_path = tmp.join(name + ".out")
        self.err_path = tmp.join(name + ".err")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self._out, stderr=self._err, env=env,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_out(self, pattern, timeout=None, start=0):
        """Waits until pattern (a regex) matches the output after offset start; the match."""
        rx = re.compile(pattern)

        def found():
            m = rx.search(self.out(), start)
            if m is None and self.proc.poll() is not None:
                m = rx.search(self.out(), start)
                if m is None:
                    raise AssertionError("process ended (%s) before %r:\n%s\n%s" % (
                        self.proc.returncode, pattern, self.out()[-3000:], self.err()[-2000:]))
            return m
        return wait_until(found, timeout, "output %r" % pattern)

    def wait_exit(self, timeout=None):
        return self.proc.wait(timeout or TIMEOUT)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)
        self._out.close()
        self._err.close()


class PortArg:
    """A server argument that names one of the server's own ports ("control",
    "stream" or "discovery") in a printf form: filled anew with the ports that each
    start attempt draws, so that an option like -p 0x1f90 can still be retried."""

    def __init__(self, which="control", form="%d"):
        self.which, self.form = which, form

    def fill(self, srv):
        return self.form % getattr(srv, self.which + "_port")


class Server(Process):
    """The server on free ports. Extra arguments go after the port options; a PortArg
    among them is filled with a port of this start (with ports=False those are the
    only port options). wrapper: a command that runs the server (e.g. valgrind and
    its options); start_timeout bounds the wait for it to listen."""

    def __init__(self, tmp, args=(), preload=True, ports=True, name="server", extra_env=None,
                 wait=True, wrapper=(), start_timeout=None):
        self.tmp = tmp
        for attempt in range(8):
            self.control_port, self.stream_port, self.discovery_port = distinct_free_ports()
            argv = []
            if ports:
                argv += ["-p", str(self.control_port), "-s", str(self.stream_port),
                         "-d", str(self.discovery_port)]
            argv += [a.fill(self) if isinstance(a, PortArg) else a for a in args]
            drawn = ports or any(isinstance(a, PortArg) for a in args)
            lib = FAKEDMX if preload else None
            super().__init__(tmp, "%s%d" % (name, attempt), list(wrapper) + command(BIN, argv, lib),
                             environment(lib, extra_env))
            if not wait:
                return
            try:
                # The stream listener is the last socket opened; its line alone.
                self.wait_out(r"(?m)^Server-listen\(\) at %d , \d+\n" % self.stream_port, start_timeout)
            except AssertionError:
                if self.proc.poll() == 255 and drawn:
                    self.kill()
                    continue  # a port was taken between probe and bind
                raise
            if drawn and "Can't listen on %d udp\n" % self.discovery_port in self.out():
                self.kill()
                continue  # the discovery port was taken: the server goes on without it
            return
        raise AssertionError("server did not start")

    def connect(self, port=None, timeout=None):
        s = socket.create_connection(("127.0.0.1", port or self.control_port), timeout or TIMEOUT)
        s.settimeout(timeout or TIMEOUT)
        return s

    def stop(self):
        """SIGINT and wait: the exit status."""
        self.signal(signal.SIGINT)
        rc = self.wait_exit()
        self.kill()
        return rc


class Receiver(Process):
    """The simulated receiver with a table of services (lines of REF<TAB>MODE<TAB>ARG[<TAB>STREAM]).
    profile: "real" or "clean" (None: PROFILE); lock: its -L, the tuner-lock delay
    in ms ("MIN-MAX" or a number; None: the receiver's own)."""

    def __init__(self, tmp, table, adapter, profile=None, lock=None):
        self.log_path = tmp.join("receiver.log")
        port_file = tmp.join("receiver.port")
        table_path = tmp.write("receiver.table", table)
        self.profile = profile or PROFILE
        args = ["-l", "127.0.0.1:0", "-t", table_path, "-g", self.log_path, "-a", adapter,
                "-P", port_file, "-m", self.profile] + ([] if lock is None else ["-L", str(lock)])
        super().__init__(tmp, "receiver", command(SIMRECV, args), environment(),
                         stdin=subprocess.PIPE)
        wait_until(lambda: os.path.exists(port_file), what="receiver port file")
        with open(port_file) as f:
            self.port = int(f.read().strip())
        self.address = "127.0.0.1:%d" % self.port
        self._done = 0

    def requests(self, raw=False):
        """The requests logged so far, as lines 'stream REF', 'zap REF' or 'other PATH'
        (bytes with raw, as the receiver decoded them)."""
        if not os.path.exists(self.log_path):
            return []
        if raw:
            with open(self.log_path, "rb") as f:
                return [l.rstrip(b"\n") for l in f if l.strip()]
        with open(self.log_path) as f:
            return [l.rstrip("\n") for l in f if l.strip()]

    def command(self, line):
        """Sends one command on standard input and waits until it was done."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self._done += 1
        n = self._done
        wait_until(lambda: self.out().count("done ") >= n, what="receiver command " + line)

    def kill(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        super().kill()


# Whether a Rig's clients come from several loopback addresses by default
# (DVBSU_TEST_SPREAD=1 or 0 overrides).
SPREAD = os.environ.get("DVBSU_TEST_SPREAD", "1") == "1"
# The client addresses a spreading rig takes in turn: a household's handful.
CLIENT_ADDRESSES = 8


def client_address(n):
    """The source address of a rig's n-th client when it spreads them: 127.0.1.1 ..
    127.0.1.CLIENT_ADDRESSES in turn (all of 127.0.0.0/8 is loopback; 127.0.0.x
    stays for the addresses that tests name)."""
    return "127.0.1.%d" % (1 + n % CLIENT_ADDRESSES)


def connect_from(source, port, host=None, rcvbuf=None, timeout=None):
    """A TCP connection to host:port from the loopback address source (any port);
    an IPv6 source connects over IPv6, to ::1 unless host is given."""
    v6 = ":" in source
    host = host or ("::1" if v6 else "127.0.0.1")
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    try:
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.bind((source, 0))
        s.settimeout(timeout or TIMEOUT)
        s.connect((host, port))
    except OSError:
        s.close()
        raise
    return s


NEW_SOCKET = r"^New (?:Control|Stream) socket from (\S+) on socket (\d+)==>\d+$"


def accepted(srv):
    """(address, descriptor) of every connection srv logged as accepted, in order."""
    return [(a, int(fd)) for a, fd in re.findall(NEW_SOCKET, srv.out(), re.M)]


def accept_from(test, srv, source="127.0.0.1", port=None):
    """A connection from source to srv's control port (or port), closed at cleanup,
    once the server logged it; (socket, its descriptor there). Other connections
    may be accepted meanwhile, but none other from source."""
    before = len(accepted(srv))
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    test.addCleanup(s.close)
    s.settimeout(TIMEOUT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port or srv.control_port))

    def mine():
        return next((fd for a, fd in accepted(srv)[before:] if a == source), None)
    return s, wait_until(mine, what="accept from " + source)


def recv_exactly(sock, n):
    """Reads exactly n bytes from sock (its timeout bounds each read)."""
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise AssertionError("connection closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def recv_until_closed(sock):
    """Reads until the peer closes; all bytes read."""
    buf = bytearray()
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(buf)
        buf += chunk


def reset_socket(sock):
    """Closes sock with a reset (RST) instead of an orderly close."""
    import struct
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def is_closed(sock, timeout=None):
    """True when the peer closes sock within timeout (data before the close is dropped)."""
    sock.settimeout(timeout or TIMEOUT)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def proc_net_lines(name):
    """The socket lines of /proc/net/NAME and /proc/net/NAME6 (e.g. "tcp"): the
    server's sockets are IPv6 ones that take IPv4 peers too, listed in the second."""
    lines = []
    for path in ("/proc/net/" + name, "/proc/net/%s6" % name):
        if os.path.exists(path):
            with open(path) as f:
                lines += f.readlines()[1:]
    return lines


def namespaces_available():
    """True when 'unshare -rn' works here (private network namespaces for default ports)."""
    try:
        return subprocess.run(["unshare", "-rn", "true"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# ---------------------------------------------------------------------------
# Transport-stream helpers: packets as the server and the receiver write them,
# RTSP interleaved frames, a background reader for stream connections and a
# writer for the demux FIFOs.

TS_PACKET_SIZE = 188
PAT_TSID = 0x0451  # the transport_stream_id of every PAT the server injects


def pat_packet(cc, program, pmt_pid, version=4, tsid=PAT_TSID):
    """The 188-byte one-program PAT packet that the server injects."""
    section = bytes([0x00, 0xB0, 0x0D, tsid >> 8, tsid & 0xFF, (version * 2 + 1) & 0xFF, 0, 0,
                     (program >> 8) & 0xFF, program & 0xFF,
                     0xE0 | ((pmt_pid >> 8) & 0xFF), pmt_pid & 0xFF])
    head = bytes([0x47, 0x40, 0x00, 0x10 | (cc & 0x0F), 0x00])
    return head + section + crc32_mpeg(section).to_bytes(4, "big") + b"\xff" * 167


def pat_burst(first_cc, program, pmt_pid):
    """Seven injected PAT packets with counters first_cc .. first_cc + 6."""
    return b"".join(pat_packet(first_cc + i, program, pmt_pid) for i in range(7))


def ts_packet(pid, cc, seq=0, fill=0xAA):
    """A payload-only packet on pid with seq big-endian in bytes 4..7."""
    return (bytes([0x47, (pid >> 8) & 0x1F, pid & 0xFF, 0x10 | (cc & 0x0F)])
            + (seq & 0xFFFFFFFF).to_bytes(4, "big") + bytes([fill]) * (TS_PACKET_SIZE - 8))


def ts_block(pid, count, first_seq=0):
    """count consecutive packets on pid (counters and sequence numbers from first_seq)."""
    return b"".join(ts_packet(pid, first_seq + i, first_seq + i) for i in range(count))


def ts_split(data):
    """data as a list of 188-byte packets; fails on a partial packet or a lost sync byte."""
    if len(data) % TS_PACKET_SIZE:
        raise AssertionError("%d bytes are no whole number of packets" % len(data))
    pkts = [data[i:i + TS_PACKET_SIZE] for i in range(0, len(data), TS_PACKET_SIZE)]
    for n, p in enumerate(pkts):
        if p[0] != 0x47:
            raise AssertionError("no sync byte in packet %d" % n)
    return pkts


def whole_packets(data):
    """The whole packets at the start of data (a partial one at its end left out)."""
    return ts_split(data[:len(data) // TS_PACKET_SIZE * TS_PACKET_SIZE])


def ts_pid(pkt):
    return ((pkt[1] & 0x1F) << 8) | pkt[2]


def ts_cc(pkt):
    return pkt[3] & 0x0F


def ts_seq(pkt):
    return int.from_bytes(pkt[4:8], "big")


def is_injected_pat(pkt):
    """True for a PAT packet built by the server (PID 0, transport_stream_id 1105)."""
    return ts_pid(pkt) == 0 and pkt[8] == PAT_TSID >> 8 and pkt[9] == PAT_TSID & 0xFF


def pid0_runs(test, pkts, sid, pmt, who, restart=False):
    """Checks that every PID 0 packet in pkts is the service's own one-program PAT and
    that their counters make one unbroken run from 1 that holds at least the four
    bursts (restart: a second run from 1 may follow the first, as PLAY starts the
    bursts anew); the runs' lengths."""
    ccs = []
    for n, p in enumerate(pkts):
        if ts_pid(p) == 0:
            test.assertEqual(p, pat_packet(ts_cc(p), sid, pmt), "%s: packet %d on PID 0" % (who, n))
            ccs.append(ts_cc(p))
    runs = []
    for k, cc in enumerate(ccs):
        if k == 0 or cc != (ccs[k - 1] + 1) % 16:
            test.assertEqual(cc, 1, "%s: PID 0 counters %r" % (who, ccs))
            runs.append(0)
        runs[-1] += 1
    test.assertIn(len(runs), (1, 2) if restart else (1,), "%s: PID 0 counters %r" % (who, ccs))
    test.assertGreaterEqual(runs[-1], 28, "%s: PID 0 counters %r" % (who, ccs))
    return runs


# What the simulated receiver's realistic multiplex carries beside a service:
# NIT, SDT, EIT, null packets and the other programs' PMTs (0x1E00, 0x1E10, ...).
MUX_PIDS = {0x10, 0x11, 0x12, 0x1FFF} | set(range(0x1E00, 0x1F00, 0x10))


def service_pids(packets):
    """The PIDs of packets other than those of the multiplex around a service."""
    return {ts_pid(p) for p in packets} - MUX_PIDS


def ts_pcr(pkt):
    """The 27 MHz PCR that pkt carries, or None."""
    if not pkt[3] & 0x20 or pkt[4] < 7 or not pkt[5] & 0x10:
        return None
    base = int.from_bytes(pkt[6:10], "big") << 1 | pkt[10] >> 7
    return base * 300 + ((pkt[10] & 1) << 8 | pkt[11])


def ts_payload(pkt):
    """The payload of pkt (empty for an adaptation field alone)."""
    afc = pkt[3] >> 4 & 3
    if not afc & 1:
        return b""
    return pkt[5 + pkt[4]:] if afc & 2 else pkt[4:]


def ts_section(pkt):
    """The section that starts in pkt and ends in it (pointer field 0 or more), or
    None: no section starts here, or it goes on in later packets."""
    if not pkt[1] & 0x40:
        return None
    payload = ts_payload(pkt)
    if not payload or 1 + payload[0] + 3 > len(payload):
        return None
    sec = payload[1 + payload[0]:]
    end = 3 + ((sec[1] & 0x0F) << 8 | sec[2])
    return sec[:end] if end <= len(sec) else None


def rtsp_frames(data):
    """Splits RTSP interleaved frames: ([(channel, payload), ...], bytes left over)."""
    frames = []
    at = 0
    while at + 4 <= len(data):
        if data[at] != 0x24:
            raise AssertionError("no '$' frame at offset %d: %r" % (at, data[at:at + 16]))
        size = (data[at + 2] << 8) | data[at + 3]
        if at + 4 + size > len(data):
            break
        frames.append((data[at + 1], data[at + 4:at + 4 + size]))
        at += 4 + size
    return frames, data[at:]


def rtsp_frame(payload, channel=0):
    return bytes([0x24, channel, len(payload) >> 8, len(payload) & 0xFF]) + payload


def rtsp_split(data):
    """What an RTSP connection received, split: (the replies, the payload of the '$'
    frames). An incomplete message at the end is left out."""
    replies, payload = [], bytearray()
    at = 0
    while at < len(data):
        if data[at] == 0x24:
            if at + 4 > len(data):
                break
            if data[at + 1] != 0:
                raise AssertionError("frame on channel %d at %d" % (data[at + 1], at))
            end = at + 4 + ((data[at + 2] << 8) | data[at + 3])
            if end > len(data):
                break
            payload += data[at + 4:end]
            at = end
        elif data.startswith(b"RTSP/1.0 ", at) or b"RTSP/1.0 ".startswith(data[at:]):
            head_end = data.find(b"\r\n\r\n", at)
            if head_end < 0:
                break
            m = re.search(rb"\r\nContent-Length: (\d+)\r\n", data[at:head_end + 2])
            end = head_end + 4 + (int(m.group(1)) if m else 0)
            if end > len(data):
                break
            replies.append(bytes(data[at:end]))
            at = end
        else:
            raise AssertionError("neither a frame nor a reply at %d: %r" % (at, data[at:at + 16]))
    return replies, bytes(payload)


def gen_sequence_breaks(packets, data_pid, cycle=28):
    """Where the sequence numbers of the receiver generator's data packets on data_pid
    do not follow each other: [(index, previous, seen), ...]. The generator counts
    every packet it writes, and with a PMT PID each cycle of `cycle` packets starts
    with a PAT and a PMT that carry no number."""
    breaks = []
    prev = None
    for n, p in enumerate(packets):
        if ts_pid(p) != data_pid or not p[3] & 0x10:
            continue  # not a data packet, or the realistic profile's PCR alone
        s = ts_seq(p)
        if prev is not None:
            want = prev + 1
            if cycle and want % cycle == 0:
                want += 2
            if s != want:
                breaks.append((n, prev, s))
        prev = s
    return breaks


class StreamReader:
    """Reads a connection in a background thread until the peer closes it."""

    def __init__(self, sock, bufsize=65536):
        import threading
        self.sock = sock
        self._buf = bytearray()
        self._lock = threading.Lock()
        self.closed = False
        self.error = None
        self._stop = False
        sock.settimeout(0.2)
        self._thread = threading.Thread(target=self._run, args=(bufsize,), daemon=True)
        self._thread.start()

    def _run(self, bufsize):
        while not self._stop:
            try:
                chunk = self._recv(bufsize)
            except socket.timeout:
                continue
            except OSError as e:
                self.error = e
                break
            if chunk is None:
                continue
            if not chunk:
                break
            with self._lock:
                self._buf += chunk
        self.closed = True

    def _recv(self, bufsize):
        """One read of at most bufsize bytes; None: nothing read this time round
        (a reader that holds back its reads says so)."""
        return self.sock.recv(bufsize)

    def data(self):
        with self._lock:
            return bytes(self._buf)

    def size(self):
        with self._lock:
            return len(self._buf)

    def wait_size(self, n, timeout=None, what=None):
        """Waits until at least n bytes arrived; all bytes so far."""
        def arrived():
            if self.size() >= n:
                return True
            if self.closed and self.size() < n:
                raise AssertionError("connection ended after %d of %d bytes (%r)"
                                     % (self.size(), n, self.error))
            return False
        wait_until(arrived, timeout, what or "%d bytes on the stream" % n)
        return self.data()

    def wait_closed(self, timeout=None):
        wait_until(lambda: self.closed, timeout, "the server to close the stream connection")

    def stop(self):
        self._stop = True
        self._thread.join(TIMEOUT)
        try:
            self.sock.close()
        except OSError:
            pass

    def reset(self):
        """Stops reading and resets the connection (RST instead of an orderly close)."""
        self._stop = True
        self._thread.join(TIMEOUT)
        reset_socket(self.sock)


def open_fifo_writer(path):
    """Opens a demux FIFO for writing once a reader (the server) holds it; blocking writes."""
    import errno as _errno
    import fcntl

    def try_open():
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno == _errno.ENXIO:
                return None
            raise
    fd = wait_until(try_open, what="a reader on " + path)
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    return fd


class Feeder:
    """Blocks written by the test into a demux FIFO, and the bytes an HTTP client of
    that service must then receive (the first four blocks after a PAT burst).
    Sequence numbers go on from block to block."""

    def __init__(self, fd, pid, sid, pmt):
        self.fd, self.pid, self.sid, self.pmt = fd, pid, sid, pmt
        self.blocks = 0
        self.seq = 0

    def block(self, packets=7):
        """Writes the next block of packets; what a client receives for it."""
        block = ts_block(self.pid, packets, self.seq)
        os.write(self.fd, block)
        self.seq += packets
        n = self.blocks
        self.blocks += 1
        return (pat_burst(1 + 7 * n, self.sid, self.pmt) if n < 4 else b"") + block


# ---------------------------------------------------------------------------
# The client protocols: the receiver's table lines, control lines, HTTP and RTSP
# requests and the server's fixed replies.

OK = b"OK.\r\n"
FAILED = b"FAILED.\r\n"
NOT_FOUND = b"HTTP/1.0 404 Not Found\r\n\r\n"
# The whole answer to a stream request that cannot be tuned, by status.
HTTP_STATUS = {404: NOT_FOUND, 503: b"HTTP/1.0 503 Service Unavailable\r\n\r\n"}
# The body of every DESCRIBE reply.
SDP = (b"\r\nv=0\r\no=- 1702415089 4281335390 IN IP4 127.0.0.1\r\ns=live\r\nt=0 0\r\n"
       b"c=IN IP4 0.0.0.0\r\na=range:npt=0-\r\nm=video 0 MP2T/AVP 33\r\nb=AS:0\r\n")


def table_line(ref, body=None, stream=None, mode="lines"):
    """One line of the simulated receiver's table: ref answered in mode (with the
    PID-line text body, if any), its stream connection fed by stream (e.g. gen@4000)."""
    fields = [ref, mode]
    if body is not None:
        fields.append(body.replace("\\", "\\\\").replace("\n", "\\n"))
    if stream:
        fields.append(stream)
    return "\t".join(fields) + "\n"


def control_line(sock, line):
    """Sends one control line (CR LF added unless it ends with a line feed); its reply
    (OK. or FAILED.)."""
    sock.sendall(line.encode() + (b"" if line.endswith("\n") else b"\r\n"))
    first = recv_exactly(sock, 5)
    return first if first == OK else first + recv_exactly(sock, 4)


def rtsp_url(ref=None, port=None):
    """An RTSP URL of the server on loopback (port: in the URL), for ref if given."""
    return "rtsp://127.0.0.1%s/%s" % (":%d" % port if port else "",
                                      "" if ref is None else "?ref=" + ref)


def rtsp_request(method, url, cseq, extra=""):
    """An RTSP request with a CSeq; extra: more header lines, each ending in CR LF."""
    return ("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, extra)).encode()


def http_stream_request(ref):
    """The HTTP request that asks the server for the stream of ref (bytes or text)."""
    if isinstance(ref, str):
        ref = ref.encode("latin-1")
    return b"GET /?ref=" + ref + b" HTTP/1.0\r\n\r\n"


STREAM_HEADER = b"HTTP/1.1 200 OK\r\nServer: TARVO\r\nContent-Type: video/mpeg2\r\n\r\n"


def rtsp_head(status, cseq, session):
    """The head of the server's RTSP reply, up to its blank line."""
    return ("RTSP/1.0 %d OK\r\nServer: RUX_K7Q4\r\nCSeq: %d\r\nSession: %d\r\n"
            "Timeshift-Status: 0\r\nUser-Agent: BEK RTSP 1.0\r\n" % (status, cseq, session)).encode()


def describe_reply(cseq, session, url):
    """The server's whole DESCRIBE reply: head and SDP body for url."""
    return (rtsp_head(200, cseq, session)
            + ("Content-Length: 131\r\nContent-Type: application/sdp\r\nContent-Base: %s\r\n\r\n"
               % url).encode() + SDP)


class FakeServer:
    """A stand-in for the server: a control and a stream listener on free loopback
    ports; serve(ctrl, stream) runs in a thread on the first connection to each,
    and an OSError or AssertionError it raises is kept in .error."""

    def __init__(self, test):
        self.ctrl = socket.create_server(("127.0.0.1", 0))
        self.stream = socket.create_server(("127.0.0.1", 0))
        for s in (self.ctrl, self.stream):
            s.settimeout(TIMEOUT)
            test.addCleanup(s.close)
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        test.addCleanup(self.thread.join, TIMEOUT)

    def ports(self):
        """The -c and -s options that point a client at the listeners."""
        return ["-c", self.ctrl.getsockname()[1], "-s", self.stream.getsockname()[1]]

    @staticmethod
    def line(sock):
        """One CRLF-terminated line, read a byte at a time (nothing behind it is taken)."""
        buf = b""
        while not buf.endswith(b"\r\n"):
            chunk = sock.recv(1)
            if not chunk:
                raise AssertionError("connection closed after %r" % buf)
            buf += chunk
        return buf

    def _run(self):
        try:
            ctrl = self.ctrl.accept()[0]
            stream = self.stream.accept()[0]
            with ctrl, stream:
                for s in (ctrl, stream):
                    s.settimeout(TIMEOUT)
                self.serve(ctrl, stream)
        except (OSError, AssertionError) as e:
            self.error = e


def read_rtsp_reply(sock):
    """Reads one RTSP reply: the head up to its empty line, then Content-Length bytes."""
    head = bytearray()
    while not head.endswith(b"\r\n\r\n"):
        b = sock.recv(1)
        if not b:
            raise AssertionError("connection closed inside a reply: %r" % bytes(head))
        head += b
    m = re.search(rb"\r\nContent-Length: (\d+)\r\n", bytes(head))
    body = recv_exactly(sock, int(m.group(1))) if m else b""
    return bytes(head) + body


def swapped(port):
    """A port with its two bytes swapped (as the server reads a port in network order)."""
    return ((port & 0xFF) << 8) | (port >> 8)


def session_of(addr, port):
    """The session number the server gives a connection from addr:port: the address
    taken as its bytes in network order, plus the port with its bytes swapped."""
    a = socket.inet_aton(addr)
    return ((a[0] | a[1] << 8 | a[2] << 16 | a[3] << 24) + swapped(port)) & 0xFFFFFFFF


def rtsp_session(sock):
    """The session number the server gives a connection from sock's local address."""
    return session_of(*sock.getsockname())


def options_reply(sock, cseq):
    """The exact OPTIONS reply the server gives the connection sock."""
    return (b"RTSP/1.0 200 OK\r\nServer: RUX_K7Q4\r\nCSeq: %d\r\nSession: %d\r\n"
            b"Timeshift-Status: 0\r\nUser-Agent: BEK RTSP 1.0\r\n"
            b"Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n" % (cseq, rtsp_session(sock)))


class Rig:
    """The simulated receiver, demux FIFOs and the server wired together for one test;
    everything is stopped and removed by the test's cleanups.

    pat_repeat: the server's -P. Most tests here compare what a client receives
    byte for byte with the blocks they feed at their own pace, so they leave the
    single PATs after the bursts (which come by the clock) off; None keeps the
    server's default. profile and lock: the receiver's (see Receiver). spread:
    whole clients (HTTP requests, Viewers) come from 127.0.1.1, .2, ... in turn
    (None: SPREAD) instead of 127.0.0.1; bare connections (connect) come from
    127.0.0.1 unless a test names a source, as the two halves of a pair must
    share an address."""

    def __init__(self, test, table, args=(), fifos=4, extra_env=None, receiver_addr=None,
                 server_kw=None, pat_repeat=0, profile=None, lock=None, spread=None):
        self.tmp = TempDir()
        test.addCleanup(self.tmp.close)
        self.adapter = self.tmp.fifos(fifos)
        self.recv = Receiver(self.tmp, table, self.adapter, profile, lock)
        self.spread = SPREAD if spread is None else spread
        test.addCleanup(self.recv.kill)
        self.dmx_log_path = self.tmp.join("fakedmx.log")
        env = {"FAKEDMX_LOG": self.dmx_log_path}
        env.update(extra_env or {})
        repeat = [] if pat_repeat is None else ["-P", str(pat_repeat)]
        self.srv = Server(self.tmp, ["-r", receiver_addr or self.recv.address, "-a", self.adapter]
                          + repeat + list(args), extra_env=env, **(server_kw or {}))
        test.addCleanup(self.srv.kill)
        self._test = test
        self._connections = 0
        self._clients = 0
        self.fd_of = {}

    def fifo(self, n):
        return os.path.join(self.adapter, "demux%d" % n)

    def dmx_log(self):
        """The demux ioctls the server made so far, one string each."""
        if not os.path.exists(self.dmx_log_path):
            return []
        with open(self.dmx_log_path) as f:
            return [l.rstrip("\n") for l in f if l.strip()]

    def accepted(self):
        """The server-side descriptors of the connections accepted so far, in order."""
        return [int(m) for m in re.findall(r"^New \w+ socket from \S+ on socket (\d+)==>",
                                            self.srv.out(), re.M)]

    def client_source(self):
        """Where the rig's next whole client (an HTTP or RTSP viewer, both sides of a
        pair) connects from: the next client address when the rig spreads them, else
        None (127.0.0.1)."""
        if not self.spread:
            return None
        self._clients += 1
        return client_address(self._clients - 1)

    def connect(self, port=None, rcvbuf=None, source=None):
        """A connection to the control port (or port) from source (None: 127.0.0.1),
        closed at cleanup. Waits until the server accepted it; its server-side
        descriptor is then in fd_of[sock]."""
        if source is None and not rcvbuf:
            return self.track(self.srv.connect(port))
        s = connect_from(source or "127.0.0.1", port or self.srv.control_port, rcvbuf=rcvbuf)
        return self.track(s)

    def track(self, s):
        """Closes the connected socket s at cleanup and waits until the server accepted
        it; its server-side descriptor is then in fd_of[s]. Returns s."""
        self._test.addCleanup(s.close)
        self._connections += 1
        n = self._connections
        fds = wait_until(lambda: len(self.accepted()) >= n and self.accepted(), what="accept")
        self.fd_of[s] = fds[n - 1]
        return s

    def writer(self, n):
        """A writing end of FIFO demux<n> (the server must have opened it), closed at cleanup."""
        fd = open_fifo_writer(self.fifo(n))
        self._test.addCleanup(os.close, fd)
        return fd

    def http_get(self, ref, rcvbuf=None, source=None):
        """A connection (from source, else the next client address) that sent the
        HTTP stream request for ref (text or bytes); nothing read yet."""
        source = source or self.client_source()
        s = self.connect(rcvbuf=rcvbuf, source=source) if source else self.connect(rcvbuf=rcvbuf)
        s.sendall(http_stream_request(ref))
        return s

    def http_stream(self, ref, rcvbuf=None, source=None):
        """An HTTP client tuned to ref, after its 61-byte stream header."""
        s = self.http_get(ref, rcvbuf, source)
        head = recv_exactly(s, len(STREAM_HEADER))
        if head != STREAM_HEADER:
            raise AssertionError("stream header expected, got %r" % head)
        return s

    def control(self, id_, *lines, source=None):
        """A control connection (from source, if given) that sent SETID id_, then each
        of lines (e.g. a SETTUNER line); every reply must be OK."""
        c = self.connect(source=source) if source else self.connect()
        for line in ("SETID " + id_,) + lines:
            reply = control_line(c, line)
            if reply != OK:
                raise AssertionError("%r answered %r" % (line, reply))
        return c

    def stream_channel(self, id_, rcvbuf=None, source=None):
        """A stream-port connection (from source, if given) that sent SETID id_, after
        its stream header."""
        s = (self.connect(self.srv.stream_port, rcvbuf=rcvbuf, source=source) if source
             else self.connect(self.srv.stream_port, rcvbuf=rcvbuf))
        s.sendall(b"SETID %s\r\n" % id_.encode())
        head = recv_exactly(s, len(STREAM_HEADER))
        if head != STREAM_HEADER:
            raise AssertionError("stream header expected, got %r" % head)
        return s

    def reader(self, sock):
        """A StreamReader on sock, stopped at cleanup."""
        r = StreamReader(sock)
        self._test.addCleanup(r.stop)
        return r

    def count(self, pattern):
        """How often the regex pattern (multi-line) matches the server's output."""
        return len(re.findall(pattern, self.srv.out(), re.M))

    def wait_count(self, pattern, n, what=None):
        wait_until(lambda: self.count(pattern) >= n, what=what or "%d x %r in the log" % (n, pattern))



# ---------------------------------------------------------------------------
# Live services that the simulated receiver generates, and viewers that watch them.

# What SETTUNER_A builds, so that stream-channel pairs can watch it too (PMT 0x100,
# data 0x101 on demux0).
REF_A = "1:0:1:1:1:1:C00000:0:0:0:"
SETTUNER_A = "SETTUNER 1 12582912 65537 1 0 0 0 0 0 0 0 1"
LINE_A = "+0:100:pmt,101:v\n"
# A second live service on another device (PMT 0x200, data 0x201).
REF_B = "1:0:1:B:0:0:0:0:0:0:"
LINE_B = "+1:200:pmt,201:v\n"


def live_table(rate=4000):
    """The receiver's table with both live services generated at rate packets a second."""
    return table_line(REF_A, LINE_A, "gen@%d" % rate) + table_line(REF_B, LINE_B, "gen@%d" % rate)


class Viewer:
    """A client watching a live service in a background reader: "http" (GET /?ref=),
    "rtsp" (DESCRIBE, SETUP, PLAY) or "pair" (a control connection that tunes with
    SETTUNER and ADDPID, and its stream-channel partner, which receives).
    With read=False nothing is read after the handshake: a stalled player. source:
    where its connections come from (None: the rig's next client address)."""

    _ids = 0

    def __init__(self, rig, kind, ref=REF_A, sid=1, pmt=0x100, data_pid=0x101, read=True,
                 rcvbuf=None, source=None):
        self.kind, self.ref, self.sid, self.pmt, self.data_pid = kind, ref, sid, pmt, data_pid
        self.partner = None
        self.reader = None
        if kind == "http":
            self.sock = rig.http_stream(ref, rcvbuf=rcvbuf, source=source)
        elif kind == "pair":
            if ref != REF_A:
                raise ValueError("pairs tune with SETTUNER_A")
            Viewer._ids += 1
            name = "viewer%d" % Viewer._ids
            source = source or rig.client_source()  # both sides of a pair from one address
            self.partner = rig.control(name, SETTUNER_A, source=source)
            self.sock = rig.stream_channel(name, rcvbuf=rcvbuf, source=source)
            # ADDPID starts the flow when the service was not watched yet
            reply = control_line(self.partner, "ADDPID 257")
            if reply != OK:
                raise AssertionError("ADDPID answered %r" % reply)
        elif kind == "rtsp":
            source = source or rig.client_source()
            self.sock = rig.connect(rcvbuf=rcvbuf, source=source) if source else rig.connect(rcvbuf=rcvbuf)
            if not read:
                self.sock.sendall(rtsp_request("DESCRIBE", rtsp_url(ref), 1))
                reply = read_rtsp_reply(self.sock)
                if not reply.startswith(b"RTSP/1.0 200 OK\r\n"):
                    raise AssertionError(reply)
        else:
            raise ValueError(kind)
        self.fd = rig.fd_of[self.sock]
        if not read:
            return
        self.reader = rig.reader(self.sock)
        if kind == "rtsp":
            # Frames follow DESCRIBE at once: the replies come between them.
            for cseq, method in enumerate(("DESCRIBE", "SETUP", "PLAY"), 1):
                self.sock.sendall(rtsp_request(method, rtsp_url(ref), cseq))
                replies = wait_until(lambda: len(self.replies()) >= cseq and self.replies(),
                                     what="the %s reply" % method)
                if not replies[-1].startswith(b"RTSP/1.0 200 OK\r\nServer: RUX_K7Q4\r\nCSeq: %d\r\n"
                                              % cseq):
                    raise AssertionError(replies[-1])

    def __repr__(self):
        return "%s viewer of %s (socket %d there)" % (self.kind, self.ref, self.fd)

    def replies(self):
        return rtsp_split(self.reader.data())[0]

    def packets(self):
        data = self.reader.data()
        if self.kind == "rtsp":
            data = rtsp_split(data)[1]
        return whole_packets(data)

    def size(self):
        return self.reader.size()

    def reset(self):
        """Resets the connection (RST) in the middle of the stream."""
        self.reader.reset()

    def check(self, test):
        """Every generated packet arrived, in order, and PID 0 carries the service's
        PAT alone, in bursts and then in place of the receiver's, counters from 1."""
        pkts = self.packets()
        test.assertGreater(len(pkts), 0, self)
        test.assertEqual(gen_sequence_breaks(pkts, self.data_pid), [], "%r lost packets" % self)
        # PLAY starts the bursts anew after those that followed DESCRIBE
        runs = pid0_runs(test, pkts, self.sid, self.pmt, repr(self), restart=self.kind == "rtsp")
        if len(runs) == 2 and runs[0] < 28:
            test.assertEqual(runs[0] % 7, 0, "%r: PAT runs %r, bursts cut short" % (self, runs))


def b_viewer(rig):
    """An HTTP viewer of the second live service."""
    return Viewer(rig, "http", REF_B, sid=0xB, pmt=0x200, data_pid=0x201)

def wait_sleeping(proc, timeout=None):
    """Waits until the process proc (a Popen) sleeps in a system call (state S in
    /proc), e.g. an idle server back in its select(); fails when it ends first."""
    path = "/proc/%d/stat" % proc.pid

    def asleep():
        if proc.poll() is not None:
            raise AssertionError("process ended (%s) while waiting for it to sleep" % proc.returncode)
        try:
            with open(path) as f:
                stat = f.read()
        except OSError:
            return False
        return stat[stat.rindex(")") + 2:].startswith("S")
    wait_until(asleep, timeout, "process %d asleep" % proc.pid)


# Run at the start of run_in_namespace's code: brings the namespace's loopback up
# (SIOCGIFFLAGS / SIOCSIFFLAGS with IFF_UP), so that no network tool is needed.
_LOOPBACK_UP = r'''
import fcntl as _f, socket as _s, struct as _st
with _s.socket(_s.AF_INET, _s.SOCK_DGRAM) as _k:
    _r = _f.ioctl(_k, 0x8913, _st.pack("16sh", b"lo", 0))
    _f.ioctl(_k, 0x8914, _st.pack("16sh", b"lo", _st.unpack("16sh", _r)[1] | 1))
'''


def run_in_namespace(code, timeout=None):
    """Runs the Python code in a new private network namespace (unshare -rn, so the
    code is root there and may bind ports below 1024) with its loopback up; harness
    is importable. Programs that the code starts (through command(), so also an
    emulator) stay in the namespace. The finished process (text stdout and stderr)."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = here + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    cmd = ["unshare", "-rn", sys.executable, "-c", _LOOPBACK_UP + code]
    return subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=here,
                          timeout=timeout or 6 * TIMEOUT, stdin=subprocess.DEVNULL)


def receiver_stream_command(recv, line):
    """Runs a `send REF ...` or `close REF` command on the simulated receiver once the
    stream connection of REF is registered there. The receiver answers a stream request
    before it registers the connection, so a command sent right after the server got
    the answer can find none; it says so on stderr and the command is sent again."""
    word = line.split(" ", 1)[0]

    def done():
        before = recv.err().count(word + ": no open stream connection")
        recv.command(line)
        return recv.err().count(word + ": no open stream connection") == before
    wait_until(done, what="receiver command " + line)


# ---------------------------------------------------------------------------
# What a running process holds, from /proc: for the fault and soak tests. Under
# emulation the pid is the emulator's; its counts still move with the program's.

def open_fds(pid):
    """The number of descriptors that process pid holds open."""
    return len(os.listdir("/proc/%d/fd" % pid))


def vm_rss_kb(pid):
    """The resident memory of process pid in KiB (VmRSS). Under the emulator, the
    32-bit guest's own: the mappings below 4 GiB, without the emulator's code cache,
    which grows in 2 MiB huge pages as more of the guest's code gets translated."""
    if EMU:
        total, low = 0, False
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split(None, 1)[0]
                if "-" in head and not head.endswith(":"):
                    low = int(head.split("-")[0], 16) < 1 << 32
                elif head == "Rss:" and low:
                    total += int(line.split()[1])
        return total
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for process %d" % pid)


def process_state(pid):
    """The state letter of process pid (R, S, T, ...) from /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2]

