#!/usr/bin/env python3
"""What joiners cost the viewers already watching.

The receiver double plays a paced multiplex (tests/e2e/tsmux.py: a random
access point every 0.5 s set by the flag, the PMT every period) at --kbits;
--viewers HTTP viewers watch it. Two runs of --seconds each on fresh
processes: without joiners, and with a new HTTP viewer every second that
reads one second of its stream and leaves (with -g 1 each one first gets
the ring from the last random access point). Per run: the healthy viewers'
longest gap between two reads that returned data, the server's CPU seconds
(/proc/PID/schedstat) per GB the healthy viewers received and per GB of all
it sent, and the bytes the joiners got. A measurement, not a test.

  bench/joincost.py [--build build] [--viewers 62] [--kbits 15000] [--seconds 10] [--server-args ARGS]
"""
import argparse
import os
import selectors
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import tsmux  # noqa: E402
from common import BuildTools, server_listen_port, start_server, stop_proc, table  # noqa: E402

REF = "1:0:1:1:0:0:0:0:0:0:"


def run_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def http_viewer(port):
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.sendall(b"GET /?ref=%s HTTP/1.0\r\n\r\n" % REF.encode())
    s.setblocking(False)
    return s


def watch(socks, seconds, stop_at):
    """Reads every socket until stop_at: (bytes per socket, longest gap per socket in s)."""
    sel = selectors.DefaultSelector()
    got, last, gap = {}, {}, {}
    now = time.monotonic()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
        got[s], last[s], gap[s] = 0, now, 0.0
    while time.monotonic() < stop_at:
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                d = s.recv(1 << 20)
            except BlockingIOError:
                continue
            t = time.monotonic()
            if d:
                got[s] += len(d)
                gap[s] = max(gap[s], t - last[s])
                last[s] = t
    return got, gap


def joiner(port, out):
    """One viewer reading one second of the stream and leaving."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.sendall(b"GET /?ref=%s HTTP/1.0\r\n\r\n" % REF.encode())
    s.settimeout(0.2)
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        try:
            d = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not d:
            break
        out[0] += len(d)
    s.close()
    out[1] += 1


def joiners(port, stop, out):
    """A new viewer every second."""
    while not stop.wait(1.0):
        threading.Thread(target=joiner, args=(port, out), daemon=True).start()


def one_run(tools, top, name, feed_line, viewers, seconds, with_joiners, server_args):
    tmp = os.path.join(top, name)
    adapter = os.path.join(tmp, "adapter")
    os.makedirs(adapter)
    for n in range(4):
        os.mkfifo(os.path.join(adapter, "demux%d" % n))
    recv, server, log, log_file = start_server(tools, tmp, adapter, [feed_line], server_args)
    try:
        port = server_listen_port(server, log)
        socks = [http_viewer(port) for _ in range(viewers)]
        watch(socks, 0, time.monotonic() + 2.0)  # warm up: a GOP in the ring
        stop, jout = threading.Event(), [0, 0]
        if with_joiners:
            threading.Thread(target=joiners, args=(port, stop, jout), daemon=True).start()
        cpu0 = run_ns(server.pid)
        got, gap = watch(socks, seconds, time.monotonic() + seconds)
        cpu1 = run_ns(server.pid)
        stop.set()
        total = sum(got.values())
        return [name, viewers, "%.1f" % (total / seconds * 8 / 1e6 / viewers),
                "%.0f" % (max(gap.values()) * 1000), "%.2f" % ((cpu1 - cpu0) / 1e9 / (total / 1e9)),
                "%.2f" % ((cpu1 - cpu0) / 1e9 / ((total + jout[0]) / 1e9)), jout[1], "%.1f" % (jout[0] / 1e6)]
    finally:
        stop_proc(server, signal.SIGINT, 5)
        stop_proc(recv, signal.SIGTERM, 5)
        log_file.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--viewers", type=int, default=62)  # and two joiners at a time: the 64 slots
    ap.add_argument("--kbits", type=int, default=15000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--server-args", default="", help="more server options, e.g. '-g 0'")
    args = ap.parse_args()
    tools = BuildTools(args.build, "joincost")
    period_ms = 133 * 188 * 8 / args.kbits  # one period of tsmux's multiplex at the rate
    mux = tsmux.Mux(rap="flag", rap_every=max(1, round(500 / period_ms)))
    with tempfile.TemporaryDirectory() as top:
        feed = os.path.join(top, "mux.ts")
        mux.write(feed, periods=16 * max(1, round(8000 / period_ms / 16)))
        line = "%s\tlines\t+0:100:pmt,101:video\\n\tfile:%s@%d" % (REF, feed, args.kbits)
        rows = [one_run(tools, top, "no joiners", line, args.viewers, args.seconds, False, args.server_args.split()),
                one_run(tools, top, "a joiner a second", line, args.viewers, args.seconds, True, args.server_args.split())]
    print(table(rows, ["run", "viewers", "Mbit/s each", "longest gap ms", "CPU s/GB watched",
                       "CPU s/GB all", "joiners",
                       "joiners' MB"]))


if __name__ == "__main__":
    sys.exit(main())
