"""Pieces the benchmark scripts share: child processes, the receiver double and
the server's port, the programs of the build folder, stopping a run, the report
table and its verdict lines, /proc counters, and the re-run in a private
network namespace."""
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time


class Proc:
    """A child with its stdout read line by line in the background."""

    def __init__(self, argv, env=None, stdin=True, stdout_file=None, name="", cpus=None):
        self.name = name or os.path.basename(argv[0])
        self.lines = queue.Queue()
        self.out = []
        self.proc = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=stdout_file if stdout_file else subprocess.PIPE,
            stderr=subprocess.STDOUT if not stdout_file else stdout_file,
            text=True, bufsize=1,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.pid = self.proc.pid
        if not stdout_file:
            threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.out.append(line)
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern, timeout=30.0):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("%s: no '%s' within %.0f s; output: %s"
                                   % (self.name, pattern, timeout, "".join(self.out[-20:])))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError("%s ended while waiting for '%s': %s"
                                   % (self.name, pattern, "".join(self.out[-20:])))
            m = re.search(pattern, line)
            if m:
                return line
            if line.startswith("failed"):
                raise RuntimeError("%s: %s" % (self.name, line))

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(sig)
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def listen_port(pid, fd):
    """The local TCP port of socket fd of process pid."""
    link = os.readlink("/proc/%d/fd/%d" % (pid, fd))
    inode = re.search(r"socket:\[(\d+)\]", link).group(1)
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[9] == inode:
                    return int(cols[1].split(":")[1], 16)
    raise RuntimeError("no port for fd %d of %d" % (fd, pid))


def start_simrecv(tools, tmp, adapter, lines):
    """Starts the receiver double on a free port with a table of lines (folder tmp,
    adapter folder adapter); the process and its port."""
    table = os.path.join(tmp, "table")
    with open(table, "w") as f:
        f.writelines(line + "\n" for line in lines)
    port_file = os.path.join(tmp, "receiver.port")
    recv = Proc([tools.simrecv, "-l", "127.0.0.1:0", "-t", table, "-a", adapter, "-P", port_file], name="simrecv")
    try:
        wait_for(lambda: os.path.exists(port_file), 10, "simrecv port")
        with open(port_file) as f:
            return recv, int(f.read().strip())
    except BaseException:
        stop_proc(recv, signal.SIGTERM, 5)
        raise


def start_server(tools, tmp, adapter, lines, server_args, wrap=(), cpus=None, env=None):
    """The receiver double with a table of lines, and the server against it on free
    ports (the ioctl double preloaded unless env names its own preloads, its log in
    tmp/server.log) with server_args behind the common options; (simrecv, server,
    log path, open log file). The caller stops both and closes the file."""
    recv, recv_port = start_simrecv(tools, tmp, adapter, lines)
    log = os.path.join(tmp, "server.log")
    log_file = open(log, "w")
    env = dict(os.environ if env is None else env)
    env.setdefault("LD_PRELOAD", tools.fakedmx)
    try:
        server = Proc(list(wrap) + [tools.server, "-v", "0", "-p", "0", "-s", "0", "-d", "0",
                                    "-r", "127.0.0.1:%d" % recv_port, "-a", adapter] + list(server_args),
                      env=env, stdin=False, stdout_file=log_file, name="dvbsu", cpus=cpus)
    except BaseException:
        log_file.close()
        stop_proc(recv, signal.SIGTERM, 5)
        raise
    return recv, server, log, log_file


def server_listen_port(server, log):
    """The control port of a server started with -p 0, once its log names both listeners."""
    def listening():
        with open(log) as f:
            fds = re.findall(r"Server-listen\(\) at \d+ , (\d+)", f.read())
        return fds if len(fds) == 2 else None
    fds = wait_for(listening, 10, "server listeners")
    return listen_port(server.pid, int(fds[0]))


class BuildTools:
    """The server and the test doubles of a build folder; prog names the script in
    its error messages."""

    def __init__(self, build, prog, server=None):
        self.build, self.prog = os.path.abspath(build), prog
        self.server = os.path.abspath(server) if server else self.find("dvbsu")
        self.simrecv = self.find("tests/doubles/simrecv", "bench/doubles/simrecv")
        self.fakedmx = self.find("tests/doubles/libfakedmx.so", "bench/doubles/libfakedmx.so")

    def find(self, *names):
        """The first of names that exists below the build folder; exits otherwise."""
        for n in names:
            p = os.path.join(self.build, n)
            if os.path.exists(p):
                return p
        raise SystemExit("%s: %s not built in %s" % (self.prog, names[0], self.build))


def table(rows, header):
    """A Markdown table: the header left-aligned, the cells right-aligned."""
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    out = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |",
           "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        out.append("| " + " | ".join(str(c).rjust(w) for c, w in zip(r, widths)) + " |")
    return "\n".join(out)


def verdict_lines(verdicts, title):
    """The closing lines of a report: the verdicts under title, or that all targets were met."""
    if not verdicts:
        return ["All targets met."]
    return [title] + ["- " + v for v in verdicts]


def io_counts(pid):
    """The counters of /proc/PID/io by name."""
    with open("/proc/%d/io" % pid) as f:
        return {k: int(v) for k, v in (line.split(": ") for line in f.read().splitlines())}


def enter_netns(args, prog, script, marker, flags):
    """Re-executes script under 'unshare flags' (once: the environment variable marker
    holds the pid of the re-run) and gives the namespace's loopback the MTU args.mtu.
    Does nothing with args.no_netns."""
    if args.no_netns:
        return
    if os.environ.get(marker) != str(os.getpid()):
        try:
            ok = subprocess.run(["unshare", flags, "true"], capture_output=True, timeout=10).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            ok = False
        if not ok:
            raise SystemExit("%s: 'unshare %s' does not work here; run with --no-netns" % (prog, flags))
        sys.stdout.flush()
        sys.stderr.flush()
        env = dict(os.environ)
        env[marker] = str(os.getpid())
        # unshare execs the script in place of itself: the pid stays ours.
        os.execvpe("unshare", ["unshare", flags, sys.executable, os.path.abspath(script)] + sys.argv[1:], env)
    r = subprocess.run(["ip", "link", "set", "lo", "mtu", str(args.mtu), "up"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("%s: cannot set up loopback in the namespace: %s" % (prog, r.stderr.strip()))


def stop_proc(p, sig, timeout):
    """Signal, a bounded wait, then SIGKILL."""
    if p.proc.poll() is None:
        try:
            p.proc.send_signal(sig)
            p.proc.wait(timeout)
        except Exception:
            p.proc.kill()
            p.proc.wait(10)


def stop_run(viewers, target, target_sig, procs):
    """Ends the processes of a run: the viewers first (their sockets closing frees a
    target held in a send), then the target with target_sig, then the rest of procs,
    a device model after asking it to quit."""
    if viewers:
        stop_proc(viewers, signal.SIGTERM, 10)
    if target:
        stop_proc(target, target_sig, 5)
    for p in procs:
        if p.name == "device" and p.proc.poll() is None:
            try:
                p.send("quit")
            except OSError:
                pass
        stop_proc(p, signal.SIGTERM, 5)
