#!/usr/bin/env python3
"""The fan-out benchmark: dvbsu against the reference program, same load, one run.

For each protocol (HTTP, RTSP) and client count N, the server and the
reference are set up side by side, each with its own FIFO, bench_writer and
bench_clients, and loaded in turns:

  sat       --reps windows each, the writer keeping the FIFO full: throughput,
            CPU time (utime + stime from /proc/PID/stat) and latency
  syscalls  one window each: perf stat counts the program's system calls on
            the syscall tracepoints (raw_syscalls:sys_enter for the total); a
            block is a read() that returned data (syscalls:sys_exit_read,
            ret > 0)
  paced     --paced-reps windows each, one 15040-byte chunk every --pace-us:
            latency when the program keeps up

then their peak resident memory (VmHWM). Then, for the server only, a
measuring run under strace and the heap-call counter: the system calls of
each PAT burst and the allocations after start-up. Prints the tables; --json
keeps every window.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from common import (BuildTools, Proc, io_counts, server_listen_port, start_server, table, verdict_lines,
                    wait_for)

REF = "1:0:19:2B66:3F3:1:C00000:0:0:0:"
PID_LINE = "+0:1f4:pmt,1f5:video\\n"  # no STREAM field: simrecv leaves the FIFO to the writer
PAT_BURSTS = 4
# Peak RSS of the server in the fan-out runs with the ring's touched pages
# (bench/README.md: 1.8 to 2.7 MB), above the 2048 kB target.
RSS_EXPECTED_KB = 2765

SYSCALLS = ["read", "sendto", "select", "pselect6", "write", "recvfrom", "poll", "ppoll",
            "epoll_wait", "accept", "accept4", "close", "setsockopt", "openat", "ioctl",
            "nanosleep", "clock_nanosleep", "sendmsg", "writev", "clock_gettime"]


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


class Tools(BuildTools):
    def __init__(self, build, server=None):
        super().__init__(build, "bench", server)
        self.writer = self.find("bench/bench_writer")
        self.clients = self.find("bench/bench_clients")
        self.reference = self.find("bench/bench_ref")
        self.alloc = self.find("bench/libbenchalloc.so")
        self.perf = shutil.which("perf")
        self.strace = shutil.which("strace")


class Setup:
    """FIFO, writer and the program under test (server with simrecv, or reference)."""

    def __init__(self, tools, program, preload_alloc=False, writer_args=(), cpus=None, server_args=()):
        self.tools = tools
        self.cpus = cpus or {}
        self.program = program
        self.tmp = tempfile.mkdtemp(prefix="dvbsu-bench-")
        self.procs = []
        adapter = os.path.join(self.tmp, "adapter")
        os.mkdir(adapter)
        self.fifo = os.path.join(adapter, "demux0")
        os.mkfifo(self.fifo)
        self.writer = self._add(Proc([tools.writer, "-f", self.fifo] + list(writer_args), name="writer",
                                       cpus=self.cpus.get("writer")))
        env = dict(os.environ)
        env["LD_PRELOAD"] = tools.fakedmx
        self.alloc_out = None
        if preload_alloc:
            self.alloc_out = os.path.join(self.tmp, "alloc.txt")
            env["LD_PRELOAD"] = tools.fakedmx + " " + tools.alloc
            env["BENCHALLOC_OUT"] = self.alloc_out
        # For profiling by hand: a command put in front of the program under
        # test, e.g. BENCH_TARGET_WRAP="valgrind --tool=callgrind".
        wrap = os.environ.get("BENCH_TARGET_WRAP", "").split()
        # Every client connects from 127.0.0.1: the per-address cap (-n) is off by default.
        extra_args = list(server_args)
        if program == "server":
            # the reference sends no PAT after the four bursts; neither does the server here
            self.simrecv, self.target, self.log, self.log_file = start_server(
                tools, self.tmp, adapter, ["%s\tlines\t%s" % (REF, PID_LINE)],
                ["-c", "3", "-P", "0"] + extra_args, wrap=wrap, cpus=self.cpus.get("target"), env=env)
            self._add(self.simrecv)
            self._add(self.target)

            self.port = server_listen_port(self.target, self.log)
        else:
            port_file = os.path.join(self.tmp, "ref.port")
            self.target = self._add(Proc(wrap + [tools.reference, "-f", self.fifo, "-P", port_file, "-c", "3"],
                                         env=env, stdin=False, name="bench_ref", cpus=self.cpus.get("target")))
            wait_for(lambda: os.path.exists(port_file), 10, "reference port")
            with open(port_file) as f:
                self.port = int(f.read().strip())
        self.pid = self.target.pid

    def _add(self, p):
        self.procs.append(p)
        return p

    def clients(self, protocol, n):
        bursts = PAT_BURSTS if self.program == "server" else 0
        c = self._add(Proc([self.tools.clients, "-p", str(self.port), "-n", str(n), "-m", protocol,
                            "-r", REF, "-P", str(self.pid), "-b", str(bursts)], name="clients",
                            cpus=self.cpus.get("clients")))
        return c

    def close(self):
        # The server ends its loop on SIGINT and returns from main (the heap
        # counter writes its file at exit).
        self.target.stop(signal.SIGINT if self.program == "server" else signal.SIGTERM)
        for p in reversed(self.procs):
            if p is not self.target:
                if p.name in ("writer", "clients") and p.proc.poll() is None:
                    try:
                        p.send("quit")
                        p.proc.wait(5)
                    except Exception:
                        pass
                p.stop()
        self.skips = [0, 0]  # clients that fell a ring behind, bytes they skipped
        if getattr(self, "log_file", None):
            self.log_file.close()
            with open(self.log, errors="replace") as f:
                for m in re.finditer(r"fell a ring behind, skipped (\d+) bytes", f.read()):
                    self.skips[0] += 1
                    self.skips[1] += int(m.group(1))
        shutil.rmtree(self.tmp, ignore_errors=True)


def mark(clients):
    clients.send("mark")
    clients.expect("^marked$", 10)


def perf_syscalls(tools, pid, seconds):
    """System calls of pid during seconds, by name, and the reads that returned data."""
    if not tools.perf:
        return None
    out = tempfile.mktemp(prefix="dvbsu-bench-perf-")
    argv = [tools.perf, "stat", "-x,", "-o", out, "-p", str(pid), "-e", "raw_syscalls:sys_enter",
            "-e", "syscalls:sys_exit_read", "--filter", "ret > 0"]
    for s in SYSCALLS:
        argv += ["-e", "syscalls:sys_enter_" + s]
    argv += ["--", "sleep", str(seconds)]
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    counts = {}
    try:
        with open(out) as f:
            for line in f:
                cols = line.strip().split(",")
                if len(cols) < 3 or not cols[2].startswith(("raw_syscalls", "syscalls")):
                    continue
                try:
                    counts[cols[2]] = int(cols[0])
                except ValueError:
                    counts[cols[2]] = 0
    finally:
        if os.path.exists(out):
            os.unlink(out)
    if "raw_syscalls:sys_enter" not in counts:
        sys.stderr.write("bench: perf stat gave no counts: %s\n" % r.stderr.strip())
        return None
    total = counts["raw_syscalls:sys_enter"]
    named = {s: counts.get("syscalls:sys_enter_" + s, 0) for s in SYSCALLS}
    named = {k: v for k, v in named.items() if v}
    return {"total": total, "blocks": counts.get("syscalls:sys_exit_read", 0), "by_name": named,
            "other": total - sum(named.values())}


def median(xs):
    xs = sorted(xs)
    if not xs:
        return -1
    k = len(xs) // 2
    return xs[k] if len(xs) % 2 else (xs[k - 1] + xs[k]) / 2


def run_config(tools, protocol, n, args):
    """Server and reference set up side by side, loaded in turns."""
    progs = ("server", "reference")
    setups, clients = {}, {}
    try:
        for p in progs:
            # --aa: the reference in both roles, to see how far apart two equal programs come out.
            program = "reference" if args.aa else p
            s = setups[p] = Setup(tools, program, writer_args=args.writer_args.split(), cpus=args.cpu_roles,
                                  server_args=args.server_args.split())
            s.writer.send("sat")
            s.writer.expect("^ok$")
            c = clients[p] = s.clients(protocol, n)
            c.expect("^ready$", 60)
            s.writer.send("stop")
            s.writer.expect("^ok$")
        windows = {p: [] for p in progs}  # (kind, index of the interval)
        marks = {p: 0 for p in progs}

        def window(p, mode, seconds, kind, during=None):
            s, c = setups[p], clients[p]
            s.writer.send(mode)
            s.writer.expect("^ok$")
            time.sleep(args.warm)
            mark(c)
            extra = during() if during else None
            if not during:
                time.sleep(seconds)
            mark(c)
            windows[p].append((kind, marks[p]))
            marks[p] += 2
            s.writer.send("stop")
            s.writer.expect("^ok$")
            time.sleep(0.1)
            return extra

        for rep in range(args.reps):
            for p in (progs if rep % 2 == 0 else progs[::-1]):
                window(p, "sat", args.sat, "sat")
        syscalls = {}
        for p in progs:
            def count(p=p):
                io0 = io_counts(setups[p].pid)
                sc = perf_syscalls(tools, setups[p].pid, args.syscall_seconds)
                io1 = io_counts(setups[p].pid)
                if sc is not None:
                    sc["io"] = {k: io1[k] - io0[k] for k in io0}
                return sc
            syscalls[p] = window(p, "sat", 0, "syscalls", during=count)
        if not args.no_quickack:
            for p in progs:
                clients[p].send("quickack 1")
                clients[p].expect("^ok$")
        for rep in range(args.paced_reps):
            for p in (progs if rep % 2 == 0 else progs[::-1]):
                window(p, "pace %d" % args.pace_us, args.paced, "paced")
        reports = {}
        for p in progs:
            c = clients[p]
            c.send("report")
            reports[p] = json.loads(c.expect(r"^\{", 60))
            reports[p]["vm_hwm_kb"] = vm_hwm_kb(setups[p].pid)
            reports[p]["alive"] = setups[p].target.proc.poll() is None
    finally:
        for s in setups.values():
            s.close()
    res = {}
    for p in progs:
        rep = reports[p]
        iv = rep["intervals"]
        sat = [iv[i] for k, i in windows[p] if k == "sat"]
        paced = [iv[i] for k, i in windows[p] if k == "paced"]
        sc = syscalls[p]
        res[p] = {
            "errors": rep["errors"], "first_error": rep["first_error"], "alive": rep["alive"],
            "pat_bursts": [rep["pat_bursts_min"], rep["pat_bursts_max"]],
            "mb_s_windows": [w["bytes"] / w["seconds"] / 1e6 for w in sat],
            "cpu_s_per_gb_windows": [w["cpu_stat"] / (w["bytes"] / 1e9) if w["bytes"] else -1 for w in sat],
            "cpu_sched_s_per_gb_windows": [w["cpu_sched"] / (w["bytes"] / 1e9) if w["bytes"] else -1 for w in sat],
            "cpu_load_windows": [w["cpu_stat"] / w["seconds"] for w in sat],
            "min_client_share": min(w["min_client_bytes"] * n / w["bytes"] for w in sat if w["bytes"]),
            "lat_sat_windows": [[w["lat_p50_us"], w["lat_p99_us"], w["samples"]] for w in sat],
            "lat_paced_windows": [[w["lat_p50_us"], w["lat_p99_us"], w["samples"]] for w in paced],
            "paced_cpu_load": sum(w["cpu_stat"] for w in paced) / sum(w["seconds"] for w in paced),
            "vm_hwm_kb": rep["vm_hwm_kb"],
            "syscalls": sc,
            "ring_skips": getattr(setups[p], "skips", [0, 0]),
        }
        r = res[p]
        r["mb_s"] = median(r["mb_s_windows"])
        r["cpu_s_per_gb"] = median(r["cpu_s_per_gb_windows"])
        r["cpu_load"] = median(r["cpu_load_windows"])
        r["lat_sat"] = [median([w[0] for w in r["lat_sat_windows"]]), median([w[1] for w in r["lat_sat_windows"]])]
        r["lat_paced"] = [median([w[0] for w in r["lat_paced_windows"]]),
                          median([w[1] for w in r["lat_paced_windows"]])]
        if sc and sc["io"]["syscr"]:
            r["block_bytes"] = sc["io"]["rchar"] / sc["io"]["syscr"]
    return res


STRACE_PAT = ("\\x47\\x40\\x00", "\\x24\\x00\\x05\\x24\\x47\\x40\\x00")


def measure_server(tools, protocol, n, args):
    """Server under strace and the heap counter: PAT-burst system calls, allocations."""
    s = Setup(tools, "server", preload_alloc=True, server_args=args.server_args.split())
    trace = os.path.join(s.tmp, "trace")
    res = {}
    try:
        st = None
        if tools.strace:
            st = subprocess.Popen([tools.strace, "-f", "-qq", "-xx", "-s", "8", "-o", trace,
                                   "-p", str(s.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_for(lambda: os.path.exists(trace), 10, "strace")
            time.sleep(0.3)
        t_clients = time.monotonic_ns()
        s.writer.send("sat")
        s.writer.expect("^ok$")
        c = s.clients(protocol, n)
        c.expect("^ready$", 120)
        t_ready = time.monotonic_ns()
        time.sleep(1.0)
        t_end = time.monotonic_ns()
        if st:
            st.send_signal(signal.SIGINT)
            st.wait(10)
        alive = s.target.proc.poll() is None
        s.target.stop(signal.SIGINT)
        c.send("quit")
        res["alive"] = alive
        if st:
            res["trace"] = classify_trace(trace)
        res["alloc"] = read_alloc(s.alloc_out, t_clients, t_ready, t_end)
    finally:
        s.close()
    return res


def classify_trace(path):
    """Counts of a strace -xx log of the server: stream-path calls and the rest."""
    demux_fds, client_fds = set(), set()
    counts = {"blocks": 0, "empty_reads": 0, "data_sends": 0, "pat_sends": 0, "pat_logs": 0,
              "selects": 0, "other_logs": 0}
    others = {}
    call = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
    with open(path) as f:
        for line in f:
            m = call.match(line)
            if not m:
                continue
            name, a, ret = m.group(1), m.group(2), m.group(3)
            ret = int(ret) if ret != "?" else -1
            fd = re.match(r"(-?\d+)", a)
            fd = int(fd.group(1)) if fd else None
            if name == "openat" and "demux" in a and ret > 0:
                demux_fds.add(ret)
            elif name in ("accept", "accept4") and ret > 0:
                client_fds.add(ret)
            if name in ("select", "pselect6"):
                counts["selects"] += 1
            elif name == "read" and fd in demux_fds:
                counts["blocks" if ret > 0 else "empty_reads"] += 1
            elif name == "sendto" and fd in client_fds:
                buf = a.split(", ", 1)[1]
                if buf.startswith('"' + STRACE_PAT[0]) or buf.startswith('"' + STRACE_PAT[1]):
                    counts["pat_sends"] += 1
                elif buf.startswith('"\\x47') or buf.startswith('"\\x24\\x00'):
                    counts["data_sends"] += 1
                else:
                    others["sendto (reply)"] = others.get("sendto (reply)", 0) + 1
            elif name == "write" and fd == 1:
                # -xx prints "send pat" as \x73\x65\x6e\x64\x20\x70\x61\x74
                if '"\\x73\\x65\\x6e\\x64\\x20\\x70\\x61\\x74' in a:
                    counts["pat_logs"] += 1
                else:
                    counts["other_logs"] += 1
            else:
                others[name] = others.get(name, 0) + 1
    counts["others"] = others
    return counts


def read_alloc(path, t_clients, t_ready, t_end):
    res = {"start_up": 0, "clients_joining": 0, "streaming": 0, "counts": "", "streaming_callers": []}
    if not path or not os.path.exists(path):
        res["counts"] = "no counter output"
        return res
    with open(path) as f:
        for line in f:
            if line.startswith("counts "):
                res["counts"] = line[7:].strip()
            elif line.startswith("alloc "):
                _, ns, kind, size, caller = line.split()
                ns = int(ns)
                if ns < t_clients:
                    res["start_up"] += 1
                elif ns < t_ready:
                    res["clients_joining"] += 1
                elif ns <= t_end:
                    res["streaming"] += 1
                    res["streaming_callers"].append("%s %s %s" % (kind, size, caller))
    return res


def fmt(v, form):
    if v is None or (isinstance(v, (int, float)) and v < 0):
        return "-"
    return format(v, form)


def per_block(sc, key):
    if not sc or not sc["blocks"]:
        return None
    return sc["by_name"].get(key, 0) / sc["blocks"]


def report(results, measures, args):
    lines = []
    t1, t2, t3, t4 = [], [], [], []
    verdicts = []
    expected = []  # figures past a target that bench/README.md explains
    for (proto, n), r in sorted(results.items(), key=lambda kv: (kv[0][0], kv[0][1])):
        s, f = r["server"], r["reference"]
        # Ratios of the windows run back to back (same conditions); their median is the figure.
        pt = sorted(a / b for a, b in zip(s["mb_s_windows"], f["mb_s_windows"]) if b > 0)
        pc = sorted(a / b for a, b in zip(s["cpu_s_per_gb_windows"], f["cpu_s_per_gb_windows"]) if b > 0)
        tr = median(pt) if pt else 0
        cr = median(pc) if pc else 0
        t1.append([proto, n, fmt(s["mb_s"], ".0f"), fmt(f["mb_s"], ".0f"), fmt(tr, ".3f"),
                   "%.2f-%.2f" % (pt[0], pt[-1]) if pt else "-",
                   fmt(s["cpu_s_per_gb"], ".3f"), fmt(f["cpu_s_per_gb"], ".3f"), fmt(cr, ".3f"),
                   "%.2f-%.2f" % (pc[0], pc[-1]) if pc else "-",
                   fmt(100 * s["cpu_load"], ".0f"), fmt(100 * f["cpu_load"], ".0f")])

        def sys_cells(x):
            sc = x["syscalls"]
            if not sc:
                return ["-"] * 5
            sel = (sc["by_name"].get("select", 0) + sc["by_name"].get("pselect6", 0)) / sc["blocks"]
            rest = sc["total"] - sc["by_name"].get("read", 0) - sc["by_name"].get("sendto", 0) \
                - sc["by_name"].get("select", 0) - sc["by_name"].get("pselect6", 0)
            return [fmt(per_block(sc, "read"), ".3f"), fmt(per_block(sc, "sendto"), ".3f"),
                    fmt(sel, ".3f"), fmt(max(0, rest) / sc["blocks"], ".3f"), fmt(x.get("block_bytes"), ".0f")]
        t2.append([proto, n] + sys_cells(s) + sys_cells(f))
        t3.append([proto, n, fmt(s["lat_sat"][0], ".0f"), fmt(s["lat_sat"][1], ".0f"),
                   fmt(f["lat_sat"][0], ".0f"), fmt(f["lat_sat"][1], ".0f"),
                   fmt(s["lat_paced"][0], ".0f"), fmt(s["lat_paced"][1], ".0f"),
                   fmt(f["lat_paced"][0], ".0f"), fmt(f["lat_paced"][1], ".0f"),
                   fmt(100 * s["paced_cpu_load"], ".1f"), fmt(100 * f["paced_cpu_load"], ".1f")])
        m = measures.get((proto, n), {})
        a = m.get("alloc", {})
        trc = m.get("trace", {})
        t4.append([proto, n, fmt(s["vm_hwm_kb"], "d"), fmt(f["vm_hwm_kb"], "d"),
                   fmt(a.get("start_up"), "d"), fmt(a.get("clients_joining"), "d"),
                   fmt(a.get("streaming"), "d"),
                   "%s/%s" % (trc.get("pat_sends", "-"), trc.get("pat_logs", "-")) if trc else "-",
                   "%d-%d" % tuple(s["pat_bursts"])])
        if s["ring_skips"][0]:
            verdicts.append("NOTE server %s N=%d: a client fell a ring behind %d times, %.1f MB skipped (the saturated"
                            " writer is faster than the clients read)" % (proto, n, s["ring_skips"][0],
                                                                            s["ring_skips"][1] / 1e6))
        for who, x in (("server", s), ("reference", f)):
            if x["errors"] or not x["alive"]:
                verdicts.append("%s %s N=%d: %d client errors (%s)%s" % (
                    who, proto, n, x["errors"], x["first_error"], "" if x["alive"] else ", process died"))
        if tr < 0.95:
            verdicts.append("MISSED throughput %s N=%d: %.3f of the reference (target >= 0.95)" % (proto, n, tr))
        if cr > 1.05:
            verdicts.append("MISSED CPU per GB %s N=%d: %.3f of the reference (target <= 1.05)" % (proto, n, cr))
        sc = s["syscalls"]
        if sc and sc["blocks"]:
            extra = {k: v / sc["blocks"] for k, v in sc["by_name"].items()
                     if k not in ("read", "sendto", "select", "pselect6")}
            if sc["other"]:
                extra["unnamed"] = sc["other"] / sc["blocks"]
            rd = per_block(sc, "read")
            snd = per_block(sc, "sendto")
            if abs(rd - 1) > 0.01 or abs(snd - n) > 0.01 * n or any(v > 0.001 for v in extra.values()):
                verdicts.append("MISSED syscalls per block %s N=%d: read %.3f, send %.3f (want 1 and %d), other %s"
                                % (proto, n, rd, snd, n, {k: round(v, 4) for k, v in extra.items()}))
        # Each PAT burst has its one log line (send pat ...); more lines than
        # PAT sends would be logging per block.
        pat_logs = (trc.get("pat_logs") or 0) if trc else 0
        if pat_logs > (trc or {}).get("pat_sends", 0):
            verdicts.append("MISSED PAT burst %s N=%d: %d PAT sends came with %d log writes"
                            % (proto, n, trc["pat_sends"], pat_logs))
        elif pat_logs:
            expected.append("PAT burst %s N=%d: %d PAT sends, %d log writes (one line a burst)"
                            % (proto, n, trc["pat_sends"], pat_logs))
        if s["vm_hwm_kb"] > RSS_EXPECTED_KB:
            verdicts.append("MISSED peak RSS %s N=%d: %d kB (target < 2048, %d with the ring's pages)"
                            % (proto, n, s["vm_hwm_kb"], RSS_EXPECTED_KB))
        elif s["vm_hwm_kb"] >= 2048:
            expected.append("peak RSS %s N=%d: %d kB, above 2048 with the ring's pages (up to %d)"
                            % (proto, n, s["vm_hwm_kb"], RSS_EXPECTED_KB))
        if a and (a.get("clients_joining") or a.get("streaming")):
            verdicts.append("MISSED allocations %s N=%d: %d while clients joined, %d while streaming %s"
                            % (proto, n, a["clients_joining"], a["streaming"], a["streaming_callers"][:5]))

    lines.append("Throughput and CPU, saturated (the writer keeps the FIFO full): medians of %d windows"
                 " of %.1f s per program, server and reference in turns; ratio: the median of the ratios"
                 " of windows run back to back, 'pairs' their range" % (args.reps, args.sat))
    lines.append("")
    lines.append(table(t1, ["proto", "N", "MB/s srv", "MB/s ref", "ratio", "pairs", "CPU s/GB srv",
                            "CPU s/GB ref", "ratio", "pairs", "CPU% srv", "CPU% ref"]))
    lines.append("")
    lines.append("System calls per block (perf stat on the syscall tracepoints, %.1f s, saturated)" % args.syscall_seconds)
    lines.append("")
    lines.append(table(t2, ["proto", "N", "srv read", "srv send", "srv select", "srv other", "srv B/block",
                            "ref read", "ref send", "ref select", "ref other", "ref B/block"]))
    lines.append("")
    lines.append("Latency FIFO -> last client, us, medians over the windows (saturated; paced: 15040 B"
                 " every %d us, %d windows of %.1f s)" % (args.pace_us, args.paced_reps, args.paced))
    lines.append("")
    lines.append(table(t3, ["proto", "N", "sat p50 srv", "sat p99 srv", "sat p50 ref", "sat p99 ref",
                            "paced p50 srv", "paced p99 srv", "paced p50 ref", "paced p99 ref",
                            "paced CPU% srv", "paced CPU% ref"]))
    lines.append("")
    lines.append("Memory, allocations (server under the heap counter) and PAT bursts (server under strace)")
    lines.append("")
    lines.append(table(t4, ["proto", "N", "VmHWM kB srv", "VmHWM kB ref", "allocs start-up",
                            "allocs clients joining", "allocs streaming", "PAT sends/log writes",
                            "PAT bursts per client"]))
    lines.append("")
    lines.extend(verdict_lines(verdicts, "Targets missed or runs with errors:"))
    if expected:
        lines.append("Expected (bench/README.md), not targets missed:")
        lines.extend("- EXPECTED " + e for e in expected)
    return "\n".join(lines)


def cpu_roles(pin):
    """CPUs for the program under test, its writer and the clients: the same for
    server and reference, so both see the same placement (the scheduler's choice
    of sharing a CPU or not otherwise splits the figures in two)."""
    cpus = sorted(os.sched_getaffinity(0))
    if not pin or len(cpus) < 5:
        return None
    return {"target": {cpus[1]}, "writer": {cpus[2]}, "clients": set(cpus[3:9])}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--clients", default="1,8,64")
    ap.add_argument("--protocols", default="http,rtsp")
    ap.add_argument("--server", help="the server binary to measure (default: dvbsu of --build)")
    ap.add_argument("--warm", type=float, default=0.2, help="seconds of load before a window")
    ap.add_argument("--sat", type=float, default=0.4, help="seconds of a saturated window")
    ap.add_argument("--reps", type=int, default=12, help="saturated windows per program")
    ap.add_argument("--syscall-seconds", type=float, default=1.0)
    ap.add_argument("--paced", type=float, default=1.0, help="seconds of a paced window")
    ap.add_argument("--paced-reps", type=int, default=3)
    ap.add_argument("--no-quickack", action="store_true",
                    help="paced windows without TCP_QUICKACK in the clients (Nagle waits show)")
    ap.add_argument("--writer-args", default="", help="extra arguments of bench_writer")
    ap.add_argument("--server-args", default="", help="more server options, e.g. '-b 256'")
    ap.add_argument("--pace-us", type=int, default=2000)
    ap.add_argument("--nice", type=int, default=-10,
                    help="priority change for all programs of the run (root only; 0 for none)")
    ap.add_argument("--no-pin", dest="pin", action="store_false",
                    help="leave the placement of the programs on CPUs to the scheduler")
    ap.add_argument("--aa", action="store_true",
                    help="calibration: the reference in the server's place too (ratios show the noise)")
    ap.add_argument("--no-measure", action="store_true", help="skip the strace and heap-counter runs")
    ap.add_argument("--json", help="write all figures to this file")
    args = ap.parse_args()
    if args.nice:
        try:
            os.nice(args.nice)  # inherited by every program of the run
        except OSError as e:
            sys.stderr.write("bench: nice %d refused (%s), running at the usual priority\n" % (args.nice, e))
    tools = Tools(args.build, args.server)
    args.cpu_roles = cpu_roles(args.pin)
    results, measures = {}, {}
    for proto in args.protocols.split(","):
        for n in [int(x) for x in args.clients.split(",")]:
            sys.stderr.write("bench: %s N=%d: server and reference ...\n" % (proto, n))
            results[(proto, n)] = run_config(tools, proto, n, args)
            if not args.no_measure and not args.aa:
                sys.stderr.write("bench: server %s N=%d under strace and the heap counter ...\n" % (proto, n))
                measures[(proto, n)] = measure_server(tools, proto, n, args)
    print(report(results, measures, args))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"%s/%d" % k: {"runs": v, "measure": measures.get(k)} for k, v in results.items()},
                      f, indent=1)


if __name__ == "__main__":
    main()
