"""Shared fixtures for the end-to-end tests: the server as a separate process,
the simulated receiver, demux FIFOs, free ports and bounded waits.

Set by CTest: DVBSU_BIN, SIMRECV_BIN, FAKEDMX_LIB, DVBTUNE_BIN, and DVBSU_EMU
(the emulator command for cross builds, words separated by "|").
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("DVBSU_BIN", "")
SIMRECV = os.environ.get("SIMRECV_BIN", "")
FAKEDMX = os.environ.get("FAKEDMX_LIB", "")
DVBTUNE = os.environ.get("DVBTUNE_BIN", "")
EMU = [w for w in os.environ.get("DVBSU_EMU", "").split("|") if w]
# Waits are bounded by conditions; emulation only makes the bound larger.
TIMEOUT = float(os.environ.get("DVBSU_TEST_TIMEOUT", "60" if EMU else "20"))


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


class Server(Process):
    """The server on free ports. Extra arguments go after the port options."""

    def __init__(self, tmp, args=(), preload=True, ports=True, name="server", extra_env=None,
                 wait=True):
        self.tmp = tmp
        for attempt in range(8):
            self.control_port = free_port()
            self.stream_port = free_port()
            self.discovery_port = free_port(socket.SOCK_DGRAM)
            argv = []
            if ports:
                argv += ["-p", str(self.control_port), "-s", str(self.stream_port),
                         "-d", str(self.discovery_port)]
            argv += list(args)
            lib = FAKEDMX if preload else None
            super().__init__(tmp, "%s%d" % (name, attempt), command(BIN, argv, lib),
                             environment(lib, extra_env))
            if not wait:
                return
            try:
                self.wait_out(r"Server-listen\(\) at %d , \d+\n" % self.stream_port)
                return
            except AssertionError:
                if self.proc.poll() == 255 and ports:
                    self.kill()
                    continue  # a port was taken between probe and bind
                raise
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
    """The simulated receiver with a table of services (lines of REF<TAB>MODE<TAB>ARG[<TAB>STREAM])."""

    def __init__(self, tmp, table, adapter):
        self.log_path = tmp.join("receiver.log")
        port_file = tmp.join("receiver.port")
        table_path = tmp.write("receiver.table", table)
        args = ["-l", "127.0.0.1:0", "-t", table_path, "-g", self.log_path, "-a", adapter,
                "-P", port_file]
        super().__init__(tmp, "receiver", command(SIMRECV, args), environment(),
                         stdin=subprocess.PIPE)
        wait_until(lambda: os.path.exists(port_file), what="receiver port file")
        with open(port_file) as f:
            self.port = int(f.read().strip())
        self.address = "127.0.0.1:%d" % self.port
        self._done = 0

    def requests(self):
        """The requests logged so far, as lines 'stream REF', 'zap REF' or 'other PATH'."""
        if not os.path.exists(self.log_path):
            return []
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


def namespaces_available():
    """True when 'unshare -rn' works here (private network namespaces for default ports)."""
    try:
        return subprocess.run(["unshare", "-rn", "true"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
