#!/usr/bin/env python3
"""The head-of-line benchmark: what one misbehaving peer does to everybody else.

For every device rate (Mbit/s), viewer count and misbehaving peer, one scenario
on a fresh set of processes:

  bench_hol_device   the demux device: a constant-bit-rate stream into the
                     FIFO, whose 1 MiB buffer drops (and counts) what does
                     not fit
  simrecv            the receiver (answers the tune; the device model fills
                     the FIFO)
  dvbsu              the server, -c 3, on ports it binds itself (-p 0 -s 0
                     -d 0), files served from a folder with a 40 MB file
  bench_hol_viewers  N healthy HTTP viewers and the peer, connected in turns
                     (half the viewers, the peer, the other half)

The window lasts --duration seconds; the peer starts misbehaving --warmup
seconds into it. Reported per scenario: the packets the device dropped, the
continuity errors, longest gap and largest latency of the worst healthy
viewer, and what became of the peer. Targets: no drop, no continuity error, a
healthy gap below 100 ms. Everything runs in a private network namespace whose
loopback has an Ethernet MTU (--no-netns: the host's loopback). It is a
benchmark, not a test: nothing runs it but tools/bench.sh hol.
"""
import argparse
import array
import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (BuildTools, Proc, enter_netns, server_listen_port, start_server, stop_run,  # noqa: E402
                    table, verdict_lines)

REF = "1:0:19:2B66:3F3:1:C00000:0:0:0:"
PID_LINE = "+0:1f4:pmt,1f5:video,1f6:audio\\n"  # no STREAM field: the device model fills the FIFO
FILE_NAME = "hol.bin"
GAP_TARGET_MS = 100.0

# name -> (label, connection kinds of the peer)
PEERS = {
    "none": ("-", []),
    "pause0.5": ("pauses 0.5 s", ["pause:0.5"]),
    "pause1": ("pauses 1 s", ["pause:1"]),
    "pause2": ("pauses 2 s", ["pause:2"]),
    "pause4": ("pauses 4 s", ["pause:4"]),
    "half": ("reads at half rate", ["half"]),
    "stop": ("stops reading", ["stop"]),
    "stop8": ("8 stop reading", ["stop"] * 8),
    "gettime": ("control, GETTIME unread", ["ctrl:GETTIME 0"]),
    "addpid": ("control, ADDPID unread", ["ctrl:ADDPID 100"]),
    "file2": ("file, pauses 2 s", ["file:2"]),
    "file4": ("file, pauses 4 s", ["file:4"]),
}


class Tools(BuildTools):
    def __init__(self, build, server=None):
        super().__init__(build, "hol", server)
        if not os.access(self.server, os.X_OK):
            raise SystemExit("hol: no server at %s" % self.server)
        self.device = self.find("bench/bench_hol_device")
        self.viewers = self.find("bench/bench_hol_viewers")


def make_file(path, size):
    """The download: byte k is byte k % 4 of the big-endian 32-bit number k // 4."""
    words = array.array("I", range(size // 4))
    if sys.byteorder == "little":
        words.byteswap()
    with open(path, "wb") as f:
        words.tofile(f)


# Server log lines about slow clients, by the name of their count.
LOG_EVENTS = {
    "behind": re.compile(r"^client \d+ fell a ring behind"),
    "limit": re.compile(r"^client \d+ accepted no data for \d+ ms, closed"),
    "send failed": re.compile(r"^send to client failed"),
}


class LogTail:
    """Follows the server's log file during the window and notes when each line about
    a slow client appeared (seconds since the window began)."""

    def __init__(self, path, t0):
        self.path, self.t0 = path, t0
        self.events = {k: [] for k in LOG_EVENTS}
        self.lines = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _scan(self, f, rest):
        chunk = f.read()
        if not chunk:
            return rest
        t = time.monotonic() - self.t0
        text = rest + chunk
        lines = text.split("\n")
        for line in lines[:-1]:
            self.lines += 1
            for k, rx in LOG_EVENTS.items():
                if rx.match(line):
                    self.events[k].append(round(t, 3))
        return lines[-1]

    def _run(self):
        with open(self.path, errors="replace") as f:
            f.seek(0, os.SEEK_END)
            rest = ""
            while not self._stop.wait(0.02):
                rest = self._scan(f, rest)
            self._scan(f, rest)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        return {"events": self.events, "lines": self.lines}


def run_scenario(tools, rate_mbit, n, peer, www, args):
    """One scenario on fresh processes; the viewers' and the device's reports."""
    tmp = tempfile.mkdtemp(prefix="dvbsu-hol-")
    procs = []
    res = {"rate_mbit": rate_mbit, "viewers": n, "peer": peer}
    server = viewers = device = None
    log_file = None
    try:
        adapter = os.path.join(tmp, "adapter")
        os.mkdir(adapter)
        fifo = os.path.join(adapter, "demux0")
        os.mkfifo(fifo)
        rate_kbit = int(rate_mbit * 1000)
        device = Proc([tools.device, "-f", fifo, "-r", str(rate_kbit), "-S", str(args.device_buffer),
                       "-s", str(args.step_us)], name="device")
        procs.append(device)
        recv, server, log, log_file = start_server(tools, tmp, adapter, ["%s\tlines\t%s" % (REF, PID_LINE)],
                                                   ["-w", www, "-c", "3"] + args.server_args.split())
        procs += [recv, server]

        port = server_listen_port(server, log)

        kinds = PEERS[peer][1]
        order = ["watch"] * (n // 2) + kinds + ["watch"] * (n - n // 2)
        argv = [tools.viewers, "-p", str(port), "-r", REF, "-R", str(rate_kbit), "-D", str(args.duration),
                "-W", str(args.warmup), "-G", str(args.read_between), "-B", str(args.peer_rcvbuf),
                "-u", "/" + FILE_NAME, "-L", str(args.file_mb * 1000000), "-F", str(args.file_rate * 1e6)]
        for s in order:
            argv += ["-c", s]
        viewers = Proc(argv, name="viewers")
        procs.append(viewers)
        viewers.expect("^connected$", 60)
        device.send("start")
        device.expect("^ok$", 10)
        viewers.expect("^streaming$", 30)
        tail = LogTail(log, time.monotonic())
        viewers.send("go")
        try:
            viewers.expect("^end$", args.duration + 30)
        finally:
            res["server_log"] = tail.stop()
        device.send("report")
        res["device"] = json.loads(device.expect(r"^\{", 10))
        res["clients"] = json.loads(viewers.expect(r"^\{", 30))
        res["server_alive"] = server.proc.poll() is None
        viewers.send("quit")
    except RuntimeError as e:
        res["error"] = str(e).splitlines()[0][:300]
    finally:
        stop_run(viewers, server, signal.SIGINT, procs)
        if log_file:
            log_file.close()
        if args.keep:
            res["tmp"] = tmp
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return res


def mb(b):
    return "%.1f MB" % (b / 1e6) if b >= 100000 else "%.0f kB" % (b / 1e3)


def peer_cells(conns, window):
    """What became of the peer(s): got, closed, skips."""
    if not conns:
        return ["-", "-", "-"]
    kind = conns[0]["kind"]

    def closed_text(c):
        if not c["closed"]:
            return "no"
        at = c["closed_at_s"]
        return "at %.1f s" % at if 0 <= at <= window else "yes (seen after)"
    if kind == "ctrl":
        c = conns[0]
        got = "sent %s, %d B replies" % (mb(c["ctrl_sent"]), c["ctrl_reply_bytes"])
        return [got, closed_text(c), "-"]
    if kind == "file":
        # In the window, then what came after it (the drain reads at full speed).
        c = conns[0]
        ok = "" if c["file_bad"] == 0 and c["file_status_ok"] else ", CORRUPT"
        got = "%s (+%s after)%s" % (mb(c["file_bytes_window"]), mb(c["file_bytes"] - c["file_bytes_window"]), ok)
        if 0 <= c["file_done_s"] <= window:
            closed = "done at %.1f s" % c["file_done_s"]
        elif c["closed"] and c["file_bytes"] >= c["file_len"]:
            closed = "after the last byte"
        else:
            closed = closed_text(c)
        return [got, closed, "-"]
    got = sum(c["bytes"] - c["drained"] for c in conns)
    queued = sum(c["drained"] for c in conns)
    skips = sum(c["skips"] for c in conns)
    if len(conns) == 1:
        return ["%s (+%s queued)" % (mb(got), mb(queued)), closed_text(conns[0]), str(skips)]
    closed = [c for c in conns if c["closed"]]
    ats = [c["closed_at_s"] for c in closed if 0 <= c["closed_at_s"] <= window]
    text = "%d/%d" % (len(closed), len(conns))
    if ats:
        text += " by %.1f s" % max(ats)
    return ["%s (+%s queued)" % (mb(got), mb(queued)), text, str(skips)]


def summarize(res, args):
    """A table row and the verdict lines of one scenario."""
    label = PEERS[res["peer"]][0]
    head = ["%g" % res["rate_mbit"], str(res["viewers"]), label]
    if "error" in res or "clients" not in res:
        return head + ["run failed"] + ["-"] * 7, ["%s: run failed: %s" % (" / ".join(head), res.get("error"))]
    conns = res["clients"]["conns"]
    healthy = [c for c in conns if c["kind"] == "watch"]
    peers = [c for c in conns if c["kind"] != "watch"]
    dev = res["device"]
    cc = max(c["cc_errors"] for c in healthy)
    gap = max(c["max_gap_ms"] for c in healthy)
    lat = max(c["max_latency_ms"] for c in healthy)
    log_text = []
    for k, times in res.get("server_log", {}).get("events", {}).items():
        if times:
            at = "%.1f" % times[0] if len(times) == 1 else "%.1f-%.1f" % (times[0], times[-1])
            log_text.append("%d %s at %s s" % (len(times), k, at))
    row = head + [str(dev["dropped"]), str(cc), "%.0f" % gap, "%.0f" % lat] + \
        peer_cells(peers, args.duration) + [", ".join(log_text) or "-"]
    verdicts = []
    name = "%g Mbit/s, %d viewers, %s" % (res["rate_mbit"], res["viewers"], label)
    missed = []
    if dev["dropped"]:
        missed.append("%d packets dropped at the device" % dev["dropped"])
    if cc:
        missed.append("%d continuity errors" % cc)
    if gap >= GAP_TARGET_MS:
        missed.append("healthy gap %.0f ms" % gap)
    if missed:
        verdicts.append("MISSED %s: %s" % (name, ", ".join(missed)))
    errors = []
    for c in healthy:
        if c["closed"]:
            errors.append("healthy viewer %d %s at %.1f s" % (c["index"], c["close_how"], c["closed_at_s"]))
        if c["sync_losses"] or c["backwards"] or c["other_pid"]:
            errors.append("healthy viewer %d: %d sync losses, %d packets out of order, %d on other PIDs"
                          % (c["index"], c["sync_losses"], c["backwards"], c["other_pid"]))
    for c in peers:
        if c["kind"] == "file" and (c["file_bad"] or not c["file_status_ok"]):
            errors.append("file download: %d bytes not the file's (first at %d)" % (c["file_bad"], c["file_first_bad"]))
        if c["sync_losses"] or c["backwards"]:
            errors.append("peer %d: %d sync losses, %d packets out of order"
                          % (c["index"], c["sync_losses"], c["backwards"]))
    if not res.get("server_alive", True):
        errors.append("the server died")
    if dev.get("max_late_ms", 0) > 20:
        errors.append("the device model itself woke %.0f ms late (machine busy?)" % dev["max_late_ms"])
    if errors:
        verdicts.append("NOTE %s: %s" % (name, "; ".join(errors)))
    return row, verdicts


HEADER = ["Mbit/s", "N", "peer", "dev drops", "CC err", "gap ms", "lat ms", "peer got", "peer closed",
          "peer skips", "server log"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--server", help="the server binary to measure (default: dvbsu of --build)")
    ap.add_argument("--rates", default="8,20", help="device rates, Mbit/s")
    ap.add_argument("--viewers", default="4,16", help="healthy viewer counts")
    ap.add_argument("--peers", default=",".join(PEERS), help="misbehaving peers: " + ", ".join(PEERS))
    ap.add_argument("--duration", type=float, default=5.0, help="seconds of a scenario's window (<= 40)")
    ap.add_argument("--warmup", type=float, default=1.0, help="seconds into the window the peer starts")
    ap.add_argument("--read-between", type=float, default=1.0,
                    help="seconds a pausing peer reads between two pauses")
    ap.add_argument("--peer-rcvbuf", type=int, default=16384, help="SO_RCVBUF of the misbehaving peers")
    ap.add_argument("--device-buffer", type=int, default=1 << 20, help="device buffer (FIFO) bytes")
    ap.add_argument("--step-us", type=int, default=1000, help="pacing step of the device model")
    ap.add_argument("--file-mb", type=int, default=40, help="size of the download, MB")
    ap.add_argument("--file-rate", type=float, default=8.0, help="read rate of the download, MB/s")
    ap.add_argument("--server-args", default="", help="more server options, e.g. '-b 1024'")
    ap.add_argument("--mtu", type=int, default=1500,
                    help="MTU of the loopback device in the private network namespace")
    ap.add_argument("--no-netns", action="store_true",
                    help="run on the host's loopback (MTU 65536: socket buffers grow to MBs) instead")
    ap.add_argument("--keep", action="store_true", help="keep each scenario's folder (logs)")
    ap.add_argument("--json", help="write every figure to this file")
    args = ap.parse_args()
    if not 0 < args.warmup < args.duration <= 40:
        raise SystemExit("hol: want 0 < --warmup < --duration <= 40")
    peers = [p for p in args.peers.split(",") if p]
    for p in peers:
        if p not in PEERS:
            raise SystemExit("hol: no peer '%s' (%s)" % (p, ", ".join(PEERS)))
    tools = Tools(args.build, args.server)
    # With loopback's 64 KiB segments the kernel lets a server's send buffer grow to megabytes
    # behind a client that does not read, which hides what a stalled player does on a real
    # network: the rest runs in a namespace whose loopback has an Ethernet-sized MTU.
    enter_netns(args, "hol", __file__, "DVBSU_HOL_NETNS", "-rn")
    www = tempfile.mkdtemp(prefix="dvbsu-hol-www-")
    results = []
    try:
        if any(p.startswith("file") for p in peers):
            make_file(os.path.join(www, FILE_NAME), args.file_mb * 1000000)
        for rate in [float(x) for x in args.rates.split(",")]:
            for n in [int(x) for x in args.viewers.split(",")]:
                for peer in peers:
                    sys.stderr.write("hol: %g Mbit/s, %d viewers, peer %s ...\n" % (rate, n, peer))
                    results.append(run_scenario(tools, rate, n, peer, www, args))
    finally:
        shutil.rmtree(www, ignore_errors=True)
    rows, verdicts = [], []
    for r in results:
        row, v = summarize(r, args)
        rows.append(row)
        verdicts += v
    print("Head-of-line: %s; %g s windows, the peer misbehaving from %g s on; device buffer %d KiB; server options"
          " -c 3%s; %s" % (tools.server, args.duration, args.warmup, args.device_buffer // 1024,
                           " " + args.server_args if args.server_args else "",
                           "host loopback" if args.no_netns else "loopback MTU %d in a private network namespace"
                           % args.mtu))
    print("dev drops: packets the device dropped; CC err, gap ms, lat ms: worst healthy viewer (continuity"
          " errors, longest time without data, largest latency behind the stream time)")
    print("")
    print(table(rows, HEADER))
    print("")
    print("\n".join(verdict_lines(verdicts, "Targets missed and notes:")))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
