#!/usr/bin/env python3
"""Time to the first decoded picture for a viewer who joins a running service.

The receiver double plays the demo's two sample services at their own rate;
one HTTP viewer keeps each service streaming. For each service, each player
and the server with -g 1 (joiners start at the last random access point in
the ring) and -g 0 (at the live edge), a player is started RUNS times at a
random moment of the GOP and timed from its start until it exits after its
first decoded picture (its own start-up and probing included). Prints a
Markdown table of the median and the range. A measurement, not a test.

  bench/joinpic.py [--build build] [--runs 7] [--players ffmpeg,mpv,...]
"""
import argparse
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from common import BuildTools, start_server, server_listen_port, stop_proc, table

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo")


def demo_lines():
    """The demo's receiver table with its sample files as absolute paths."""
    out = []
    with open(os.path.join(DEMO, "receiver.table")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                out.append(line.rstrip("\n").replace("file:", "file:" + os.path.abspath(DEMO) + "/"))
    return out


def players(tmp):
    """name -> (argv for a URL, how its first decoded picture shows): "exit" (it
    exits after it), a line of its output, or a file it writes."""
    ffmpeg = ["ffmpeg", "-nostdin", "-v", "error"]
    out = ["-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"]
    cmds = {
        "ffmpeg": (lambda url: ffmpeg + ["-i", url] + out, "exit"),
        "ffmpeg short probe": (lambda url: ffmpeg + ["-probesize", "65536", "-analyzeduration", "200000", "-i", url]
                               + out, "exit"),
        "mpv": (lambda url: ["mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", "--audio=no",
                             "--frames=1", url], "exit"),
        "mpv short probe": (lambda url: ["mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null",
                                         "--audio=no", "--demuxer-lavf-probesize=65536",
                                         "--demuxer-lavf-analyzeduration=0.2", "--frames=1", url], "exit"),
        "gst short buffer": (lambda url: ["gst-launch-1.0", "-v", "playbin", "uri=" + url,
                                          "buffer-duration=200000000", "buffer-size=262144",
                                          "video-sink=fakesink name=vsink silent=false",
                                          "audio-sink=fakesink"], "vsink: last-message = chain"),
        "gst": (lambda url: ["gst-launch-1.0", "-v", "playbin", "uri=" + url,
                             "video-sink=fakesink name=vsink silent=false", "audio-sink=fakesink"],
                "vsink: last-message = chain"),
        # VLC refuses to run as root: it runs as nobody then.
        "vlc": (lambda url: (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
                             if os.geteuid() == 0 else []) +
                ["cvlc", "--intf", "dummy", "--vout", "dummy", "--aout", "dummy", "--no-audio",
                 "--video-filter=scene", "--scene-path=" + tmp, "--scene-format=png", "--scene-ratio=1",
                 "--scene-prefix=f", url], os.path.join(tmp, "f00001.png")),
    }
    return {k: v for k, v in cmds.items() if shutil.which(v[0]("x")[0])}


def keep_streaming(port, ref, stop):
    """An HTTP viewer reading ref until stop is set."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.sendall(b"GET /?ref=%s HTTP/1.0\r\n\r\n" % ref.encode())
    s.settimeout(0.5)
    while not stop.is_set():
        try:
            if not s.recv(65536):
                return
        except socket.timeout:
            pass
    s.close()


def time_player(argv, shows, timeout=30):
    """Seconds from the player's start to its first decoded picture; None when
    none came within timeout."""
    if shows.endswith(".png") and os.path.exists(shows):
        os.unlink(shows)
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, HOME=os.path.dirname(shows) or "/tmp"))
    seen = threading.Event()
    def watch():
        for line in proc.stdout:
            if shows != "exit" and shows.encode() in line:
                seen.set()
    threading.Thread(target=watch, daemon=True).start()
    at = None
    while time.monotonic() - start < timeout:
        if seen.is_set() or (shows.endswith(".png") and os.path.exists(shows)):
            at = time.monotonic() - start
            break
        if proc.poll() is not None:
            if shows == "exit" and proc.returncode == 0:
                at = time.monotonic() - start
            break
        time.sleep(0.005)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    return at


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--players", default="ffmpeg,ffmpeg short probe,mpv,mpv short probe,gst,gst short buffer,vlc")
    args = ap.parse_args()
    tools = BuildTools(args.build, "joinpic")
    lines = demo_lines()
    refs = [l.split("\t")[0] for l in lines]
    rows = []
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o777)  # VLC, run as nobody, writes its picture here
        found = players(top)
        chosen = [p for p in args.players.split(",") if p in found]
        results = {}
        for mode in ("0", "1"):
            tmp = os.path.join(top, "g" + mode)  # each run its own receiver files and FIFOs
            adapter = os.path.join(tmp, "adapter")
            os.makedirs(adapter)
            for n in range(4):
                os.mkfifo(os.path.join(adapter, "demux%d" % n))
            recv, server, log, log_file = start_server(tools, tmp, adapter, lines, ["-g", mode])
            stop = threading.Event()
            try:
                port = server_listen_port(server, log)
                for ref in refs:
                    threading.Thread(target=keep_streaming, args=(port, ref, stop), daemon=True).start()
                time.sleep(3)  # a GOP and more in every ring
                for k, ref in enumerate(refs):
                    url = "http://127.0.0.1:%d/?ref=%s" % (port, ref)
                    for name in chosen:
                        times = []
                        for _ in range(args.runs):
                            time.sleep(random.uniform(0.2, 0.7))  # a random moment of the GOP
                            t = time_player(found[name][0](url), found[name][1])
                            if t is not None:
                                times.append(t)
                        results[(k, name, mode)] = times
            finally:
                stop.set()
                stop_proc(server, signal.SIGINT, 5)
                stop_proc(recv, signal.SIGTERM, 5)
                log_file.close()

    def cell(ts):
        if not ts:
            return "-"
        return "%.2f (%.2f-%.2f)" % (statistics.median(ts), min(ts), max(ts))
    for k in range(len(refs)):
        for name in chosen:
            rows.append(["sample%d" % (k + 1), name, cell(results.get((k, name, "0"))),
                         cell(results.get((k, name, "1")))])
    print(table(rows, ["service", "player", "-g 0: s, median (range)", "-g 1: s, median (range)"]))


if __name__ == "__main__":
    sys.exit(main())
