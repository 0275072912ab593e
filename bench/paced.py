#!/usr/bin/env python3
"""The paced benchmark: the cost of a live stream at its own rate.

A receiver's demux delivers a few packets at a time, at the stream's bit rate;
a loop that reads as soon as the device is readable wakes for each of these
pieces. For every device rate (Mbit/s), service count and viewer count, four
programs are run one after the other on fresh processes, side by side in one
table:

  srv -D 10   dvbsu with its default rest after a short device read
  srv -D 0    dvbsu reading at every readable event
  ref         bench_ref: one read per readable FIFO, one send per viewer
  ref -D 10   bench_ref not watching a FIFO for 10 ms after a short read

Each service has a bench_hol_device (started with -w: every packet carries the
time of the write() that put it into the FIFO) delivering the rate every
1 ms in writes of at most 21 packets into a 1 MiB FIFO that drops what does
not fit; bench_hol_viewers holds the N HTTP viewers, spread over the services
in turns, each checking every packet. Per run: bytes per read that returned
data, reads and system calls per second (perf stat on the syscall
tracepoints), CPU seconds per GB delivered (run time from /proc/PID/schedstat
over the bytes all viewers received in the window), the added latency device
write -> viewer read (p50, p99 and the largest, over every packet of every
viewer), packets the devices dropped. It is a benchmark, not a test: nothing
runs it but tools/bench.sh paced.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import median  # noqa: E402
from common import (BuildTools, Proc, enter_netns, io_counts, server_listen_port, start_server,  # noqa: E402
                    stop_run, table, verdict_lines, wait_for)

PID_LINE = "+%d:1f4:pmt,1f5:video,1f6:audio\\n"  # no STREAM field: the device models fill the FIFOs
CPU_TARGET = 0.3     # server -D 10 against the reference without delay, 8 Mbit/s, 64 viewers
P99_TARGET_MS = 20.0

PROGRAMS = [("srv -D 10", "server", 10), ("srv -D 0", "server", 0), ("ref", "reference", 0),
            ("ref -D 10", "reference", 10)]


def service_ref(k):
    return "1:0:19:%X:3F3:1:C00000:0:0:0:" % (0x2B66 + k)


class Tools(BuildTools):
    def __init__(self, build, server=None, qemu=None):
        super().__init__(build, "paced", server)
        self.device = self.find("bench/bench_hol_device")
        self.viewers = self.find("bench/bench_hol_viewers")
        self.reference = self.find("bench/bench_ref")
        self.perf = shutil.which("perf")
        self.wrap = ()
        if qemu:  # the server, its ioctl double and the reference of a MIPS build, emulated
            built = self.build
            self.build = os.path.abspath(qemu)
            self.server = self.find("dvbsu")
            self.fakedmx = self.find("tests/doubles/libfakedmx.so")
            self.reference = self.find("bench_ref", "bench/bench_ref")
            self.build = built
            emu = shutil.which(QEMU[target_arch(self.server)])  # static: the preload is the guest's
            if not emu:
                raise SystemExit("paced: %s is not installed" % QEMU[target_arch(self.server)])
            self.wrap = (emu, "-L", "/usr/%s-linux-gnu" % target_arch(self.server))


QEMU = {"mipsel": "qemu-mipsel-static", "mips": "qemu-mips-static"}


def target_arch(path):
    """mipsel or mips, from the ELF header of path."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF" or head[18] != 8:  # EM_MIPS
        raise SystemExit("paced: --qemu wants a MIPS build, %s is none" % path)
    return "mipsel" if head[5] == 1 else "mips"


def run_time_ns(pid):
    """Time the process has run on a CPU (ns, /proc/PID/schedstat) and utime + stime (ticks)."""
    with open("/proc/%d/schedstat" % pid) as f:
        ns = int(f.read().split()[0])
    with open("/proc/%d/stat" % pid) as f:
        cols = f.read().rsplit(")", 1)[1].split()
    return ns, int(cols[11]) + int(cols[12])


def perf_start(tools, pid, seconds, out):
    if not tools.perf:
        return None
    argv = [tools.perf, "stat", "-x,", "-o", out, "-p", str(pid), "-e", "raw_syscalls:sys_enter",
            "-e", "syscalls:sys_exit_read", "--filter", "ret > 0", "--", "sleep", "%.3f" % seconds]
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def perf_read(proc, out):
    if proc is None:
        return None
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        return None
    counts = {}
    if os.path.exists(out):
        with open(out) as f:
            for line in f:
                cols = line.strip().split(",")
                if len(cols) >= 3 and cols[2].startswith(("raw_syscalls", "syscalls")):
                    try:
                        counts[cols[2]] = int(cols[0])
                    except ValueError:
                        pass
    if "raw_syscalls:sys_enter" not in counts:
        return None
    return {"syscalls": counts["raw_syscalls:sys_enter"], "reads": counts.get("syscalls:sys_exit_read", 0)}


def vm_kb(pid):
    """VmRSS and VmHWM of pid, kB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out


def run_one(tools, rate_mbit, services, n, program, delay_ms, args, rss_only=False):
    """One program with its devices and viewers on fresh processes; its figures.
    rss_only: the server's resident memory after --rss-seconds of streaming
    (with no viewer: right after start-up) instead of a window."""
    tmp = tempfile.mkdtemp(prefix="dvbsu-paced-")
    procs = []
    res = {"rate_mbit": rate_mbit, "services": services, "viewers": n, "program": program, "delay_ms": delay_ms}
    target = viewers = None
    log_file = None
    try:
        adapter = os.path.join(tmp, "adapter")
        os.mkdir(adapter)
        rate_kbit = int(rate_mbit * 1000)
        devices = []
        for k in range(services):
            fifo = os.path.join(adapter, "demux%d" % k)
            os.mkfifo(fifo)
            d = Proc([tools.device, "-f", fifo, "-r", str(rate_kbit), "-S", str(args.device_buffer),
                      "-s", str(args.step_us), "-w"], name="device")
            procs.append(d)
            devices.append(d)
        if program == "server":
            recv, target, log, log_file = start_server(
                tools, tmp, adapter, ["%s\tlines\t%s" % (service_ref(k), PID_LINE % k) for k in range(services)],
                ["-c", "3", "-z", "0", "-D", str(delay_ms)] + args.server_args.split(), wrap=tools.wrap)
            procs += [recv, target]

            port = server_listen_port(target, log)
            if rss_only and n == 0:
                time.sleep(0.5)
                res["vm"] = vm_kb(target.pid)
                return res
        else:
            port_file = os.path.join(tmp, "ref.port")
            argv = [tools.reference, "-P", port_file, "-c", "3", "-D", str(delay_ms)]
            for k in range(services):
                argv += ["-f", os.path.join(adapter, "demux%d" % k), "-e", service_ref(k)]
            target = Proc(list(tools.wrap) + argv, stdin=False, name="bench_ref")
            procs.append(target)
            wait_for(lambda: os.path.exists(port_file), 10, "reference port")
            with open(port_file) as f:
                port = int(f.read().strip())
        argv = [tools.viewers, "-p", str(port), "-r", service_ref(0), "-R", str(rate_kbit), "-D", str(args.duration),
                "-W", str(args.duration / 2)]
        for i in range(n):
            argv += ["-c", "watch:" + service_ref(i % services)]
        viewers = Proc(argv, name="viewers")
        procs.append(viewers)
        viewers.expect("^connected$", 60)
        for d in devices:
            d.send("start")
            d.expect("^ok$", 10)
        viewers.expect("^streaming$", 30)
        if rss_only:
            time.sleep(args.rss_seconds)
            res["vm"] = vm_kb(target.pid)
            return res
        time.sleep(args.settle)
        out = os.path.join(tmp, "perf.txt")
        perf = perf_start(tools, target.pid, args.duration, out)
        cpu0, io0 = run_time_ns(target.pid), io_counts(target.pid)
        viewers.send("go")
        viewers.expect("^end$", args.duration + 30)
        cpu1, io1 = run_time_ns(target.pid), io_counts(target.pid)
        res["perf"] = perf_read(perf, out)
        drops = 0
        late = 0.0
        for d in devices:
            d.send("report")
            rep = json.loads(d.expect(r"^\{", 10))
            drops += rep["dropped"]
            late = max(late, rep["max_late_ms"])
        res["dev_dropped"], res["dev_max_late_ms"] = drops, late
        rep = json.loads(viewers.expect(r"^\{", 30))
        conns = rep["conns"]
        res["bytes"] = sum(c["bytes"] for c in conns)
        res["errors"] = sum(c["cc_errors"] + c["sync_losses"] + c["skips"] + c["backwards"] + c["other_pid"]
                            + (1 if c["closed"] else 0) for c in conns)
        res["lat_p50_ms"], res["lat_p99_ms"] = rep["lat_p50_ms"], rep["lat_p99_ms"]
        res["lat_max_ms"] = max(c["max_latency_ms"] for c in conns)
        res["cpu_ns"] = cpu1[0] - cpu0[0]
        res["cpu_ticks"] = cpu1[1] - cpu0[1]
        res["rchar"] = io1["rchar"] - io0["rchar"]
        res["syscr"] = io1["syscr"] - io0["syscr"]
        res["seconds"] = rep["window_s"]
        res["alive"] = target.proc.poll() is None
        viewers.send("quit")
    except RuntimeError as e:
        res["error"] = str(e).splitlines()[0][:300]
    finally:
        stop_run(viewers, target, signal.SIGINT if program == "server" else signal.SIGTERM, procs)
        if log_file:
            log_file.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return res


def figures(r):
    """The derived figures of one run, None where not measured."""
    if "error" in r:
        return None
    gb = r["bytes"] / 1e9
    perf = r.get("perf")
    f = {"cpu_s_gb": r["cpu_ns"] / 1e9 / gb if gb else None,
         "cpu_pct": 100.0 * r["cpu_ns"] / 1e9 / r["seconds"],
         "p50": r["lat_p50_ms"], "p99": r["lat_p99_ms"], "max": r["lat_max_ms"],
         "drops": r["dev_dropped"], "errors": r["errors"], "late": r["dev_max_late_ms"]}
    if perf:
        f["sys_s"] = perf["syscalls"] / r["seconds"]
        f["reads_s"] = perf["reads"] / r["seconds"]
        f["b_read"] = r["rchar"] / perf["reads"] if perf["reads"] else None
    else:
        f["sys_s"] = None
        f["reads_s"] = r["syscr"] / r["seconds"]
        f["b_read"] = r["rchar"] / r["syscr"] if r["syscr"] else None
    return f


def merge(runs):
    """Median of each figure over the repeats of one program and setting."""
    fs = [f for f in (figures(r) for r in runs) if f]
    if not fs:
        return None
    out = {}
    for k in fs[0]:
        vals = [f[k] for f in fs if f.get(k) is not None]
        out[k] = median(vals) if vals else None
    out["drops"] = max(f["drops"] for f in fs)
    out["errors"] = max(f["errors"] for f in fs)
    out["late"] = max(f["late"] for f in fs)
    out["all_cpu"] = [f["cpu_s_gb"] for f in fs]
    return out


def fmt(v, form):
    return "-" if v is None else format(v, form)


def report(results, args):
    rows, verdicts = [], []
    for key in results:
        rate, services, n = key
        by = results[key]
        base = by.get("ref")
        for label in [p[0] for p in PROGRAMS if p[0] in by]:
            f = by.get(label)
            head = ["%g" % rate, str(services), str(n), label]
            if not f:
                rows.append(head + ["run failed"] + ["-"] * 9)
                verdicts.append("%s: run failed" % " / ".join(head))
                continue
            ratio = f["cpu_s_gb"] / base["cpu_s_gb"] if base and base.get("cpu_s_gb") and f["cpu_s_gb"] else None
            rows.append(head + [fmt(f["b_read"], ".0f"), fmt(f["reads_s"], ".0f"), fmt(f["sys_s"], ".0f"),
                                fmt(f["cpu_pct"], ".1f"), fmt(f["cpu_s_gb"], ".2f"), fmt(ratio, ".2f"),
                                fmt(f["p50"], ".2f"), fmt(f["p99"], ".2f"), fmt(f["max"], ".1f"),
                                str(f["drops"]) + ("" if not f["errors"] else " (%d errors)" % f["errors"])])
            name = "%g Mbit/s, %d services, %d viewers, %s" % (rate, services, n, label)
            if f["drops"]:
                verdicts.append("MISSED %s: %d packets dropped at the devices" % (name, f["drops"]))
            if f["errors"]:
                verdicts.append("NOTE %s: %d viewer errors (continuity, sync, skips, order, closed)"
                                % (name, f["errors"]))
            if f["late"] > 20:
                verdicts.append("NOTE %s: a device model woke %.0f ms late (machine busy?)" % (name, f["late"]))
            if rate == 8 and services == 1 and n == 64 and label == "srv -D 10":
                if ratio is None or ratio > CPU_TARGET:
                    verdicts.append("MISSED %s: CPU per GB %s of the reference without delay (target <= %.1f)"
                                    % (name, fmt(ratio, ".2f"), CPU_TARGET))
                if f["p99"] is None or f["p99"] >= P99_TARGET_MS:
                    verdicts.append("MISSED %s: p99 added latency %s ms (target < %.0f)"
                                    % (name, fmt(f["p99"], ".2f"), P99_TARGET_MS))
    header = ["Mbit/s", "svc", "N", "program", "B/read", "reads/s", "syscalls/s", "CPU%", "CPU s/GB", "vs ref",
              "lat p50 ms", "lat p99 ms", "lat max ms", "dev drops"]
    lines = ["Paced: %g s windows, device step %d us (writes of at most 21 packets), device buffer %d KiB, %s;"
             " %d run(s) per program and setting (medians)"
             % (args.duration, args.step_us, args.device_buffer // 1024,
                "host loopback" if args.no_netns else "loopback MTU %d in a private network namespace" % args.mtu,
                args.reps),
             "vs ref: CPU s/GB against 'ref' (no delay) of the same row set; lat: device write() -> viewer read()",
             "", table(rows, header), ""]
    lines.extend(verdict_lines(verdicts, "Targets missed and notes:"))
    return "\n".join(lines)


def rss(tools, args):
    """Resident memory of the server: the rings are touched only while a service streams."""
    rate = max(float(x) for x in args.rates.split(","))
    rows = []
    extra = args.server_args
    for kib in (1024, 256):
        for services in (0, 1, args.services):
            args.server_args = (extra + " -b %d" % kib).strip()
            sys.stderr.write("paced: RSS, -b %d, %d services ...\n" % (kib, services))
            r = run_one(tools, rate, max(services, 1), services, "server", 10, args, rss_only=True)
            vm = r.get("vm", {})
            rows.append([str(kib), str(services), str(vm.get("VmRSS", "-")), str(vm.get("VmHWM", "-")),
                         r.get("error", "")])
    args.server_args = extra
    print("Server resident memory, kB: after start-up (0 services), and after %g s of streaming %g Mbit/s"
          " to one viewer per service" % (args.rss_seconds, rate))
    print("")
    print(table(rows, ["-b KiB", "services", "VmRSS kB", "VmHWM kB", "error"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--server", help="the server binary to measure (default: dvbsu of --build)")
    ap.add_argument("--rates", default="2,8,20", help="device rates, Mbit/s")
    ap.add_argument("--viewers", default="1,8,64", help="viewer counts with one service")
    ap.add_argument("--viewers-multi", default="16,64",
                    help="viewer counts with --services (at least one viewer per service)")
    ap.add_argument("--services", type=int, default=16, help="services of the multi-service rows (<= 16), 0: none")
    ap.add_argument("--programs", default=",".join(p[0] for p in PROGRAMS))
    ap.add_argument("--duration", type=float, default=4.0, help="seconds of a window")
    ap.add_argument("--settle", type=float, default=0.5, help="seconds of streaming before the window")
    ap.add_argument("--reps", type=int, default=1, help="runs per program and setting, in turns")
    ap.add_argument("--device-buffer", type=int, default=1 << 20, help="device buffer (FIFO) bytes")
    ap.add_argument("--step-us", type=int, default=1000, help="pacing step of the device models")
    ap.add_argument("--server-args", default="", help="more server options, e.g. '-b 256'")
    ap.add_argument("--mtu", type=int, default=1500)
    ap.add_argument("--no-netns", action="store_true", help="run on the host's loopback")
    ap.add_argument("--json", help="write every run's figures to this file")
    ap.add_argument("--qemu", metavar="BUILD",
                    help="run the server, its ioctl double and bench_ref of this MIPS build folder under"
                    " qemu user-mode emulation (bench_ref built there by hand, see bench/README.md)")
    ap.add_argument("--rss", action="store_true",
                    help="instead: the server's resident memory with 0, 1 and --services services, each"
                    " streamed --rss-seconds at the largest --rates, for -b 1024 and -b 256")
    ap.add_argument("--rss-seconds", type=float, default=3.0)
    args = ap.parse_args()
    tools = Tools(args.build, args.server, args.qemu)
    # As root 'unshare -n' (perf may count the system calls there), else 'unshare -rn'
    # (perf cannot; the read counts then come from /proc/PID/io).
    enter_netns(args, "paced", __file__, "DVBSU_PACED_NETNS", "-n" if os.geteuid() == 0 else "-rn")
    if args.rss:
        rss(tools, args)
        return
    if not tools.perf:
        sys.stderr.write("paced: no perf: system calls are not counted, reads come from /proc/PID/io\n")
    programs = [p for p in PROGRAMS if p[0] in args.programs.split(",")]
    configs = []
    for rate in [float(x) for x in args.rates.split(",")]:
        configs += [(rate, 1, int(n)) for n in args.viewers.split(",") if n]
        if args.services > 1:
            configs += [(rate, args.services, int(n)) for n in args.viewers_multi.split(",")
                        if n and int(n) >= args.services]
    runs = {}
    for key in configs:
        for rep in range(args.reps):
            order = programs if rep % 2 == 0 else programs[::-1]
            for label, program, delay in order:
                sys.stderr.write("paced: %g Mbit/s, %d service(s), %d viewers, %s ...\n" % (key + (label,)))
                r = run_one(tools, key[0], key[1], key[2], program, delay, args)
                runs.setdefault(key, {}).setdefault(label, []).append(r)
    results = {k: {label: merge(rs) for label, rs in by.items()} for k, by in runs.items()}
    print(report(results, args))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "runs": {"%g/%d/%d" % k: v for k, v in runs.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
