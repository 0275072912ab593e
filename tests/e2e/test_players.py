"""Players that nobody here wrote, against the server with the demo's sample
streams: ffprobe and ffmpeg over HTTP, curl for files and RTSP, socat for
discovery, the tests' own scripted RTSP client for the whole RTSP session
of the dialect with its interleaved frames, and ffmpeg, mpv, GStreamer and
VLC playing both services over standard RTSP (RTP over TCP and UDP), each
checked by the frames it decoded.

The simulated receiver loops the demo's sample files (demo/receiver.table)
into the demux FIFOs at their real bit rate, so the clients here read in
real time: every wait is bounded and waits for a condition.

A client program that is not installed skips its test with a message.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import harness
from harness import (BIN, FAKEDMX, NOT_FOUND, SDP, SIMRECV, TIMEOUT, Receiver, Server, TempDir,
                     crc32_mpeg, rtsp_session, session_of, ts_pid, ts_split, wait_until)
from rtsp_client import RtspClient

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.normpath(os.path.join(HERE, "..", "..", "demo"))
TABLE = os.path.join(DEMO, "receiver.table")

PACKET = 188
# Bound for one run of a client program that reads the stream in real time
# (ffmpeg records ten seconds of it); generous for loaded machines.
CLIENT_TIMEOUT = 60 + 3 * TIMEOUT
# ffmpeg's own limit for a stalled read (microseconds), below CLIENT_TIMEOUT.
RW_TIMEOUT = str(int(TIMEOUT * 1e6))


def need(program, package):
    path = shutil.which(program)
    if not path:
        raise unittest.SkipTest("%s is not installed (Debian package %s)" % (program, package))
    return path


def as_user(cmd, env, folder, top, user):
    """cmd and env to run in folder as the unprivileged account user (setpriv)
    when the tests run as root, with folder writable and top (the test's
    temporary folder) passable for it; else cmd and env as they are."""
    if not user or os.geteuid() != 0:
        return cmd, env
    os.chmod(top, 0o711)
    os.chmod(folder, 0o777)
    env = dict(env, HOME=folder)
    return [need("setpriv", "util-linux"), "--reuid=" + user, "--regid=nogroup", "--clear-groups"] + cmd, env


# ---------------------------------------------------------------- transport stream

def section_of(p):
    """The table section that starts in packet p (payload unit start), CRC checked."""
    if p[0] != 0x47 or not p[1] & 0x40:
        raise AssertionError("no section start: %s" % p[:8].hex())
    at = 4
    if p[3] & 0x20:
        at += 1 + p[4]
    at += 1 + p[at]  # pointer field
    length = ((p[at + 1] & 0x0F) << 8) | p[at + 2]
    section = p[at:at + 3 + length]
    if len(section) != 3 + length or crc32_mpeg(section) != 0:
        raise AssertionError("bad section (length or CRC): %s" % section.hex())
    return section


def pat_programs(p):
    """(transport stream id, ((program number, PMT PID), ...)) of a PAT packet."""
    s = section_of(p)
    if s[0] != 0x00:
        raise AssertionError("table id %d on PID 0" % s[0])
    entries = s[8:-4]
    return ((s[3] << 8) | s[4],
            tuple(((entries[i] << 8) | entries[i + 1], ((entries[i + 2] & 0x1F) << 8) | entries[i + 3])
                  for i in range(0, len(entries), 4)))


def pmt_of(p):
    """(program number, PCR PID, [(stream type, PID)]) of a PMT packet."""
    s = section_of(p)
    if s[0] != 0x02:
        raise AssertionError("table id %d is no PMT" % s[0])
    info = ((s[10] & 0x0F) << 8) | s[11]
    streams = []
    at = 12 + info
    while at < len(s) - 4:
        streams.append((s[at], ((s[at + 1] & 0x1F) << 8) | s[at + 2]))
        at += 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4])
    return (s[3] << 8) | s[4], ((s[8] & 0x1F) << 8) | s[9], streams


def run_offset(run, loop):
    """Where the packets of run start as a contiguous stretch of loop repeated; None if not."""
    if not run:
        return None
    n = len(loop)
    for k in (i for i, p in enumerate(loop) if p == run[0]):
        if all(run[i] == loop[(k + i) % n] for i in range(len(run))):
            return k
    return None


# ---------------------------------------------------------------- the demo's services

class Service:
    """One line of the demo's receiver table, with its sample file."""

    def __init__(self, line):
        fields = line.split("\t")
        if len(fields) != 4 or fields[1] != "lines" or not fields[3].startswith("file:"):
            raise AssertionError("unexpected demo table line %r" % line)
        self.ref = fields[0]
        self.sid = int(self.ref.split(":")[3], 16)
        pid_line = fields[2].split("\\n")[0]
        head, _, elements = pid_line[1:].partition(":")
        self.demux = int(head)
        self.pids = {}
        for element in elements.split(","):
            pid, _, name = element.partition(":")
            self.pids[name] = int(pid, 16)
        self.pmt = self.pids["pmt"]
        path, _, kbits = fields[3][len("file:"):].rpartition("@")
        self.path = path if os.path.isabs(path) else os.path.join(DEMO, path)
        self.kbits = kbits
        with open(self.path, "rb") as f:
            self.data = f.read()
        self.packets = ts_split(self.data)
        # what the server passes on: the multiplex's PAT is replaced by its own
        self.own = [p for p in self.packets if ts_pid(p) != 0]

    def table_line(self):
        """The line for a receiver table outside demo/ (the file named by its full path)."""
        return "%s\tlines\t+%d:%s\\n\tfile:%s@%s\n" % (
            self.ref, self.demux,
            ",".join("%x:%s" % (pid, name) for name, pid in self.pids.items()),
            self.path, self.kbits)


def demo_services():
    with open(TABLE) as f:
        lines = [l.rstrip("\n") for l in f]
    return [Service(l) for l in lines if l.strip() and not l.startswith("#")]


SERVICES = demo_services()


def ffprobe_json(args, timeout=CLIENT_TIMEOUT):
    """ffprobe's JSON output for args; (result, stderr). Fails on a non-zero exit."""
    cmd = [need("ffprobe", "ffmpeg"), "-v", "error", "-of", "json"] + list(args)
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("ffprobe did not finish within %d s: %s" % (timeout, cmd))
    err = r.stderr.decode("utf-8", "replace")
    if r.returncode != 0:
        raise AssertionError("ffprobe exited %d: %s\n%s" % (r.returncode, cmd, err))
    return json.loads(r.stdout.decode("utf-8")), err


def stream_summary(streams):
    """What a player must find of each stream: (PID, codec, picture size or audio format)."""
    out = []
    for s in streams:
        if s["codec_type"] == "video":
            detail = (s.get("width"), s.get("height"))
        else:
            detail = (s.get("sample_rate"), s.get("channels"))
        out.append((int(s["id"], 16), s["codec_type"], s["codec_name"], detail))
    return sorted(out)


def frame_hashes(path, program=None):
    """{codec name: [(size, md5) of every packet]} of a file (of its program if given),
    as ffmpeg's demuxer cuts it."""
    cmd = [need("ffmpeg", "ffmpeg"), "-nostdin", "-v", "error", "-i", path,
           "-map", "0" if program is None else "0:p:%d" % program, "-c", "copy", "-f", "framemd5", "-"]
    r = subprocess.run(cmd, capture_output=True, timeout=CLIENT_TIMEOUT)
    if r.returncode != 0:
        raise AssertionError("framemd5 of %s failed: %s" % (path, r.stderr.decode("utf-8", "replace")))
    codecs, out = {}, {}
    for line in r.stdout.decode().splitlines():
        if line.startswith("#codec_id "):
            index, _, name = line[len("#codec_id "):].partition(":")
            codecs[int(index)] = name.strip()
        elif line and not line.startswith("#"):
            f = [x.strip() for x in line.split(",")]
            out.setdefault(codecs[int(f[0])], []).append((f[4], f[5]))
    return out


_sample_info = {}


def sample_streams(service):
    """The streams that ffprobe finds in the sample file itself, in its service's program."""
    if service.path not in _sample_info:
        info, _ = ffprobe_json(["-show_streams", "-select_streams", "p:%d" % service.sid, service.path])
        _sample_info[service.path] = stream_summary(info["streams"])
    return _sample_info[service.path]


# ---------------------------------------------------------------- tests

class DemoSampleTest(unittest.TestCase):
    """The committed samples agree with the demo's receiver table."""

    def test_samples_match_the_receiver_lines(self):
        self.assertGreaterEqual(len(SERVICES), 2, "the demo offers at least two services")
        total = sum(len(s.data) for s in SERVICES)
        self.assertLess(total, 2 * 1024 * 1024, "sample files too large")
        programs = {s.sid: s.pmt for s in SERVICES}
        self.assertEqual(len({s.sid for s in SERVICES}), len(SERVICES), "service ids differ")
        self.assertEqual(len({s.pmt for s in SERVICES}), len(SERVICES), "PMT PIDs differ")
        self.assertEqual(len({s.demux for s in SERVICES}), len(SERVICES),
                         "each service on its own demux, so that both can run at once")
        for s in SERVICES:
            with self.subTest(ref=s.ref):
                self.assertEqual(s.kbits, "0", "fed at the file's own rate")
                self.assertEqual(list(s.pids)[0], "pmt", "the pmt element comes first")
                self.assertTrue(all(p[0] == 0x47 for p in s.packets))
                # What a receiver's demux gives: the service's PIDs, and the
                # multiplex's PAT of all demo services (program 0: the NIT),
                # the other services' PMTs, NIT, SDT and EIT, null packets.
                tables = {0, 0x10, 0x11, 0x12, 0x1FFF} | set(programs.values())
                self.assertEqual({ts_pid(p) for p in s.packets}, set(s.pids.values()) | tables)
                pats = {pat_programs(p) for p in s.packets if ts_pid(p) == 0}
                tsid = int(s.ref.split(":")[4], 16)
                self.assertEqual(pats, {(tsid, tuple(sorted({**programs, 0: 0x10}.items())))})
                pmts = [p for p in s.packets if ts_pid(p) == s.pmt]
                self.assertTrue(pmts)
                program, pcr_pid, streams = pmt_of(pmts[0])
                self.assertEqual(program, s.sid, "PMT program number = 4th field of REF")
                self.assertEqual(pcr_pid, s.pids["video"])
                self.assertEqual(streams, [(0x02, s.pids["video"]), (0x03, s.pids["audio"])],
                                 "MPEG-2 video and MPEG audio")

    def test_samples_are_mpeg2_video_and_mpeg_audio(self):
        need("ffprobe", "ffmpeg")
        for s in SERVICES:
            with self.subTest(ref=s.ref):
                found = sample_streams(s)
                self.assertEqual([(pid, kind, codec) for pid, kind, codec, _ in found],
                                 [(s.pids["video"], "video", "mpeg2video"),
                                  (s.pids["audio"], "audio", "mp2")])


class PlayerTestCase(unittest.TestCase):
    """The server on free ports with the simulated receiver playing the demo's services."""

    def setUp(self):
        missing = [name for name, value in (("DVBSU_BIN", BIN), ("SIMRECV_BIN", SIMRECV),
                                            ("FAKEDMX_LIB", FAKEDMX)) if not value]
        if missing:
            self.fail("run through ctest: %s not set" % ", ".join(missing))
        self.tmp = TempDir()
        self.addCleanup(self.tmp.close)
        self.www = self.tmp.join("www")
        os.makedirs(self.www)
        adapter = self.tmp.fifos(1 + max(s.demux for s in SERVICES))
        self.receiver = Receiver(self.tmp, "".join(s.table_line() for s in SERVICES), adapter)
        self.addCleanup(self.receiver.kill)
        self.server = Server(self.tmp, ["-r", self.receiver.address, "-a", adapter,
                                        "-w", self.www])
        self.addCleanup(self.server.kill)

    def tearDown(self):
        if self.server.proc.poll() is None:
            self.assertEqual(self.server.stop(), 0)

    def url(self, service):
        return "http://127.0.0.1:%d/?ref=%s" % (self.server.stream_port, service.ref)

    def logs(self):
        return "\n--- server\n%s\n--- receiver\n%s" % (self.server.out()[-3000:],
                                                       self.receiver.out()[-1500:])


class FfprobeTest(PlayerTestCase):

    def test_each_service_shows_one_program_named_by_the_synthetic_pat(self):
        ffprobe = need("ffprobe", "ffmpeg")
        # Both services at once, each on its own demux.
        procs = []
        for s in SERVICES:
            out = open(self.tmp.join("probe-%x.json" % s.sid), "wb")
            err = open(self.tmp.join("probe-%x.err" % s.sid), "wb")
            self.addCleanup(out.close)
            self.addCleanup(err.close)
            cmd = [ffprobe, "-v", "error", "-rw_timeout", RW_TIMEOUT, "-of", "json",
                   "-show_programs", "-show_streams", self.url(s)]
            proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
            self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
            procs.append((s, proc, out.name, err.name))
        for s, proc, out, err in procs:
            try:
                rc = proc.wait(CLIENT_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.fail("ffprobe of %s did not finish%s" % (s.ref, self.logs()))
            with open(err) as f:
                errors = f.read()
            with self.subTest(ref=s.ref):
                self.assertEqual(rc, 0, errors + self.logs())
                self.assertEqual(errors, "")
                with open(out) as f:
                    info = json.load(f)
                # The SDT names the other services of the multiplex too; ffprobe lists
                # them without a number and streams. The PAT names one program.
                programs = [p for p in info.get("programs", []) if p["program_num"]]
                self.assertEqual(len(programs), 1, "exactly one program: %r" % programs)
                self.assertEqual(programs[0]["program_num"], s.sid)
                self.assertEqual(programs[0]["pmt_pid"], s.pmt)
                self.assertEqual(stream_summary(programs[0]["streams"]), sample_streams(s))
                # beside the program's streams only the EIT, which ffprobe shows as data
                self.assertEqual(stream_summary(st for st in info["streams"] if st["codec_type"] != "data"),
                                 sample_streams(s))
        self.assertEqual(sorted(self.receiver.requests()),
                         sorted("stream " + s.ref for s in SERVICES))


class FfmpegRecordTest(PlayerTestCase):

    def record(self, service, name):
        cmd = [need("ffmpeg", "ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error",
               "-xerror", "-rw_timeout", RW_TIMEOUT, "-i", self.url(service),
               "-t", "10", "-c", "copy", "-f", "mpegts", "-y", self.tmp.join(name + ".ts")]
        err = open(self.tmp.join(name + ".err"), "wb")
        self.addCleanup(err.close)
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, err.name

    def finish(self, proc, err_path, joined=False):
        try:
            rc = proc.wait(CLIENT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("ffmpeg did not finish its ten seconds%s" % self.logs())
        with open(err_path) as f:
            errors = f.read()
        self.assertEqual(rc, 0, "ffmpeg exited %d:\n%s%s" % (rc, errors, self.logs()))
        lines = errors.splitlines()
        if joined:
            # A viewer that joins a running stream starts inside a group of
            # pictures: until the next sequence header the decoder that ffmpeg
            # probes with has no picture size. Nothing else may be reported.
            lines = [l for l in lines
                     if not re.fullmatch(r"\[mpeg2video @ 0x[0-9a-f]+\] Invalid frame dimensions 0x0\.", l)
                     and not re.fullmatch(r"\s*Last message repeated \d+ times", l)]
        self.assertEqual(lines, [], "ffmpeg reported errors")

    def check_recording(self, service, path, source):
        """The file plays back with the sample's streams, ten seconds of them, and its
        packets are the sample's, in order, without gaps."""
        info, _ = ffprobe_json(["-show_streams", "-show_format", path])
        # The recording has PIDs of its own; kinds, codecs and formats are the sample's.
        self.assertEqual(sorted(x[1:] for x in stream_summary(info["streams"])),
                         sorted(x[1:] for x in sample_streams(service)))
        self.assertGreaterEqual(float(info["format"]["duration"]), 9.5)
        self.assertLessEqual(float(info["format"]["duration"]), 11.0)
        r = subprocess.run([need("ffmpeg", "ffmpeg"), "-nostdin", "-v", "error", "-xerror", "-i", path,
                            "-f", "null", "-"], capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, b""), "the recording decodes cleanly")
        recorded = frame_hashes(path)
        self.assertEqual(sorted(recorded), sorted(source))
        offsets = {}
        for codec, frames in recorded.items():
            at = run_offset(frames, source[codec])
            self.assertIsNotNone(at, "%s frames of %s are no contiguous run of the sample" % (codec, path))
            offsets[codec] = (at, len(frames))
        return offsets

    def test_two_recordings_of_one_service_share_one_stream(self):
        need("ffprobe", "ffmpeg")
        s = SERVICES[0]
        source = frame_hashes(s.path, s.sid)
        first = self.record(s, "first")
        wait_until(lambda: self.receiver.requests(), CLIENT_TIMEOUT, "the first recording's tune")
        self.server.wait_out(r"fd \d+ add to master")
        second = self.record(s, "second")
        self.finish(*first)
        self.finish(*second, joined=True)
        self.assertEqual(self.receiver.requests(), ["stream " + s.ref],
                         "the second recording shares the first one's stream")
        a = self.check_recording(s, self.tmp.join("first.ts"), source)
        b = self.check_recording(s, self.tmp.join("second.ts"), source)
        # The first one tuned, so it starts at the beginning of the feed; the second
        # joined while the first was recording, so the two overlap.
        self.assertEqual({codec: at for codec, (at, _) in a.items()},
                         {codec: 0 for codec in a}, "the first recording starts with the feed")
        n = len(source["mpeg2video"])
        (start_a, len_a), (start_b, _) = a["mpeg2video"], b["mpeg2video"]
        self.assertLess((start_b - start_a) % n, len_a, "the recordings overlap: %r %r" % (a, b))


class CurlTest(PlayerTestCase):

    def curl(self, *args):
        cmd = [need("curl", "curl"), "-sS", "--max-time", str(int(CLIENT_TIMEOUT))] + list(args)
        r = subprocess.run(cmd, capture_output=True, timeout=CLIENT_TIMEOUT + 10)
        return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")

    def test_http_files_and_404(self):
        need("curl", "curl")
        body = bytes(range(256)) * 20 + b"end"  # several chunks of the server's reads
        os.makedirs(os.path.join(self.www, "sub"))
        with open(os.path.join(self.www, "sub", "page.bin"), "wb") as f:
            f.write(body)
        with open(self.tmp.join("secret.txt"), "w") as f:
            f.write("outside the folder\n")
        base = "http://127.0.0.1:%d" % self.server.control_port
        out = self.tmp.join("got.bin")
        rc, code, err = self.curl("-o", out, "-w", "%{http_code}", base + "/sub/page.bin")
        self.assertEqual((rc, code), (0, b"200"), err)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), body)
        for path in ("/missing.html", "/sub/missing.bin", "/../secret.txt", "/sub/../../secret.txt"):
            with self.subTest(path=path):
                rc, text, err = self.curl("--path-as-is", "-i", base + path)
                self.assertEqual(rc, 0, err)
                self.assertEqual(text, NOT_FOUND)
        self.assertEqual(self.receiver.requests(), [])

    def test_rtsp_options(self):
        need("curl", "curl")
        url = "rtsp://127.0.0.1:%d/" % self.server.control_port
        rc, text, err = self.curl("-i", "--request", "OPTIONS", "-w", "\nlocal_port=%{local_port}", url)
        self.assertEqual(rc, 0, err + self.logs())  # curl also checks the CSeq
        head, _, tail = text.decode("latin-1").partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "RTSP/1.0 200 OK")
        headers = dict(l.split(": ", 1) for l in lines[1:])
        self.assertEqual(headers["CSeq"], "1")
        self.assertEqual(headers["Public"], "DESCRIBE, SETUP, PLAY, TEARDOWN")
        # The session number comes from the peer's address and port.
        port = int(tail.strip().rpartition("local_port=")[2])
        self.assertEqual(headers["Session"], str(session_of("127.0.0.1", port)))


class SocatDiscoveryTest(PlayerTestCase):

    def test_datagram_gets_the_reply_text(self):
        socat = need("socat", "socat")
        expected = b"Tunebrook|34|U|0.0.0.0|%d|C|0.0.0.0|%d|64" % (self.server.stream_port,
                                                                 self.server.control_port)
        out_path = self.tmp.join("socat.out")
        err_path = self.tmp.join("socat.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([socat, "-", "UDP:127.0.0.1:%d" % self.server.discovery_port],
                                    stdin=subprocess.PIPE, stdout=out, stderr=err)
            try:
                proc.stdin.write(b"who is there?\n")
                proc.stdin.flush()

                def answered():
                    with open(out_path, "rb") as f:
                        return len(f.read()) >= len(expected) or proc.poll() is not None
                wait_until(answered, what="the discovery reply")
                proc.stdin.close()  # socat ends shortly after its input
                proc.wait(TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        with open(out_path, "rb") as f, open(err_path) as err:
            self.assertEqual(f.read(), expected, err.read())


class ScriptedRtspTest(PlayerTestCase):

    def test_whole_session_carries_the_sample_after_the_pat_bursts(self):
        s = SERVICES[1]
        url = "rtsp://127.0.0.1:%d/?ref=%s" % (self.server.control_port, s.ref)
        client = RtspClient("127.0.0.1", self.server.control_port, TIMEOUT)
        self.addCleanup(client.close)
        session = str(rtsp_session(client.sock))

        reply = client.request("OPTIONS", url)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("public"), "DESCRIBE, SETUP, PLAY, TEARDOWN")
        self.assertEqual(reply.header("session"), session)

        reply = client.request("DESCRIBE", url, {"Accept": "application/sdp"})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("content-type"), "application/sdp")
        self.assertEqual(reply.body, SDP)
        self.assertEqual(self.receiver.requests(), ["stream " + s.ref])
        base = reply.header("content-base")
        self.assertEqual(base, url)

        reply = client.request("SETUP", base + "/trackID=0",
                               {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        self.assertEqual(reply.status, 200, reply)
        self.assertIn("interleaved=0-1", reply.header("transport"))

        reply = client.request("PLAY", base, {"Range": "npt=0.000-"})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("session"), session)
        plays = client.replies

        # Four bursts, then enough data to see a good stretch of the sample.
        def data_packets(frames):
            return sum(len(f.payload) // PACKET for f in frames) - 28
        client.read_frames(lambda frames: data_packets(frames) >= 600, timeout=CLIENT_TIMEOUT)
        client.send("TEARDOWN", base)
        self.assertEqual(client.read_until_closed(), [], "TEARDOWN gets no reply, the connection ends")
        self.receiver.wait_out(r"closed " + re.escape(s.ref))

        frames = client.frames
        self.assertTrue(all(f.channel == 0 for f in frames))
        self.assertTrue(all(f.replies_before == plays for f in frames),
                        "no frame before the PLAY reply")
        # Burst, block, burst, block, ...: the first four blocks each after a burst of
        # seven PAT packets that name only this service, counters 1 to 28.
        counters = []
        for i in range(4):
            burst, block = frames[2 * i], frames[2 * i + 1]
            pats = ts_split(burst.payload)
            self.assertEqual(len(pats), 7, "burst %d" % i)
            for p in pats:
                self.assertEqual(ts_pid(p), 0)
                self.assertEqual(p[3] & 0x30, 0x10)
                counters.append(p[3] & 0x0F)
                self.assertEqual(pat_programs(p)[1], ((s.sid, s.pmt),))
            self.assertNotIn(0, [ts_pid(p) for p in ts_split(block.payload)])
        self.assertEqual(counters, [n % 16 for n in range(1, 29)])
        # After the bursts a single PAT comes now and then, a frame of its own, its
        # counter going on from the bursts'.
        singles = [f for f in frames[8:] if ts_pid(f.payload) == 0]
        self.assertGreater(len(singles), 0, "a PAT after the fourth burst")
        for f in singles:
            self.assertEqual(len(f.payload), PACKET)
            self.assertEqual(pat_programs(f.payload)[1], ((s.sid, s.pmt),))
            counters.append(f.payload[3] & 0x0F)
        self.assertEqual(counters, [n % 16 for n in range(1, 29 + len(singles))])
        blocks = [frames[2 * i + 1] for i in range(4)] + [f for f in frames[8:] if f not in singles]
        for f in blocks:
            self.assertTrue(0 < len(f.payload) <= 15040)
        stream = ts_split(b"".join(f.payload for f in blocks))
        self.assertNotIn(0, {ts_pid(p) for p in stream}, "PATs only in frames of their own")
        # The data is the looped file's service packets from its start, packet for packet.
        at = run_offset(stream, s.own)
        self.assertIsNotNone(at, "the frames are no contiguous run of %s" % s.path)
        self.assertEqual(at, 0, "a fresh tune starts at the beginning of the feed")


class StandardRtspPlayers(PlayerTestCase):
    """Both demo services at once in each player, over the standard RTSP URL
    (/rtp/?ref=REF); each run must decode FRAMES pictures of its service."""

    FRAMES = 25

    def rtsp_url(self, service):
        return "rtsp://127.0.0.1:%d/rtp/?ref=%s" % (self.server.control_port, service.ref)

    def play_both(self, name, command, decoded, user=None):
        """Starts command(service, folder) for each service, waits for each (bounded)
        and checks decoded(folder, output) >= FRAMES; user: run it as this
        unprivileged account (setpriv) when the tests run as root."""
        runs = []
        for s in SERVICES:
            folder = self.tmp.join("%s-%x" % (name, s.sid))
            os.makedirs(folder)
            cmd, env = as_user(command(s, folder), dict(os.environ), folder, self.tmp.path, user)
            out = open(os.path.join(folder, "output"), "wb")
            self.addCleanup(out.close)
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env,
                                    stdin=subprocess.DEVNULL, cwd=folder)
            self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
            runs.append((s, proc, folder))
        def output_of(folder):
            with open(os.path.join(folder, "output"), "rb") as f:
                return f.read().decode("utf-8", "replace")

        for s, proc, folder in runs:
            # Until the player decoded enough or ended by itself; a player that
            # goes on (playbin waits for the end of a live stream) is stopped.
            try:
                wait_until(lambda: proc.poll() is not None or
                           decoded(folder, output_of(folder)) >= self.FRAMES, CLIENT_TIMEOUT)
            except AssertionError:
                pass
            rc = proc.poll()
            if rc is None:
                proc.terminate()
                try:
                    proc.wait(TIMEOUT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                rc = "stopped"
            output = output_of(folder)
            with self.subTest(player=name, ref=s.ref):
                frames = decoded(folder, output)
                self.assertGreaterEqual(frames, self.FRAMES, "%s decoded %d frames of %s (exit %s):\n%s%s"
                                        % (name, frames, s.ref, rc, output[-3000:], self.logs()))
        return runs

    # ------------------------------------------------------------ frame counts

    @staticmethod
    def framecrc_lines(folder, _):
        """Frames in the framecrc file ffmpeg wrote (one line per decoded frame)."""
        path = os.path.join(folder, "frames.txt")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return sum(1 for l in f if l.strip() and not l.startswith("#"))

    @staticmethod
    def image_files(folder, _):
        return sum(1 for n in os.listdir(folder) if n.endswith((".jpg", ".png")))

    @staticmethod
    def sink_buffers(_, output):
        """Decoded pictures that reached GStreamer's video sink (its chain messages)."""
        return len(re.findall(r"vsink: last-message = chain", output))

    @staticmethod
    def scene_frames(folder, _):
        """The number of the last picture VLC's scene filter saved: frames decoded."""
        numbers = [int(m.group(1)) for m in (re.fullmatch(r"f(\d+)\.png", n) for n in os.listdir(folder)) if m]
        return max(numbers, default=0)

    # ------------------------------------------------------------ players

    def ffmpeg_play(self, transport):
        ffmpeg = need("ffmpeg", "ffmpeg")
        self.play_both("ffmpeg-" + transport, lambda s, d: [
            ffmpeg, "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", self.rtsp_url(s),
            "-map", "0:v:0", "-frames:v", str(self.FRAMES), "-f", "framecrc",
            os.path.join(d, "frames.txt")], self.framecrc_lines)

    def test_ffmpeg_over_tcp(self):
        self.ffmpeg_play("tcp")

    def test_ffmpeg_over_udp(self):
        self.ffmpeg_play("udp")

    def test_mpv_over_rtsp_and_http(self):
        mpv = need("mpv", "mpv")
        for kind, url in (("rtsp", self.rtsp_url), ("http", self.url)):
            self.play_both("mpv-" + kind, lambda s, d, url=url: [
                mpv, "--no-config", "--really-quiet", "--vo=image", "--vo-image-outdir=" + d, "--ao=null",
                "--frames=%d" % self.FRAMES, url(s)], self.image_files)

    def gst_play(self, name, pipeline):
        gst = need("gst-launch-1.0", "gstreamer1.0-tools")
        self.play_both(name, lambda s, d: [gst, "-v"] + pipeline(self.rtsp_url(s)), self.sink_buffers)

    def test_gstreamer_rtspsrc_over_tcp_and_udp(self):
        for transport in ("tcp", "udp"):
            self.gst_play("rtspsrc-" + transport, lambda url, t=transport: [
                "rtspsrc", "location=" + url, "protocols=" + t, "!", "rtpmp2tdepay", "!", "tsdemux", "!",
                "mpegvideoparse", "!", "avdec_mpeg2video", "!",
                "fakesink", "name=vsink", "num-buffers=%d" % self.FRAMES, "silent=false"])

    def test_gstreamer_playbin_over_rtsp_and_http(self):
        for kind, url in (("rtsp", self.rtsp_url), ("http", self.url)):
            gst = need("gst-launch-1.0", "gstreamer1.0-tools")
            self.play_both("playbin-" + kind, lambda s, d, url=url: [
                gst, "-v", "playbin", "uri=" + url(s),
                "video-sink=fakesink name=vsink num-buffers=%d silent=false" % self.FRAMES,
                "audio-sink=fakesink"], self.sink_buffers)

    def test_vlc_over_rtsp_and_http(self):
        # VLC refuses to run as root: as root the tests run it as nobody.
        vlc = need("cvlc", "vlc")
        for kind, url in (("rtsp", self.rtsp_url), ("http", self.url)):
            self.play_both("vlc-" + kind, lambda s, d, url=url: [
                vlc, "--intf", "dummy", "--vout", "dummy", "--aout", "dummy", "--no-audio",
                "--video-filter=scene", "--scene-path=" + d, "--scene-format=png", "--scene-ratio=5",
                "--scene-prefix=f", "--play-and-exit", url(s)], self.scene_frames, user="nobody")


# ---------------------------------------------------------------- default ports

# The URLs the demo prints, with the server on its default ports (control and
# RTSP 554, web 2345, discovery 600).
WEB = "http://127.0.0.1:2345"
RTSP = "rtsp://127.0.0.1:554"
HERE_CLIENT = os.path.join(HERE, "rtsp_client.py")


def ts_packets_in(folder, _):
    """Whole transport packets in the file the dialect's client wrote (a tenth of them: a 'frame')."""
    path = os.path.join(folder, "out.ts")
    return os.path.getsize(path) // PACKET // 10 if os.path.exists(path) else 0


def default_port_players():
    """(name, command(folder), frames(folder, output)) of every player on the URLs
    the demo prints: HTTP on the web port, standard RTSP over TCP and UDP, the
    receivers' own RTSP with the tests' client, the playlist's first entry."""
    first, second = SERVICES[0].ref, SERVICES[1].ref
    http = "%s/?ref=%s" % (WEB, first)
    rtsp = "%s/rtp/?ref=%s" % (RTSP, first)
    rtsp2 = "%s/rtp/?ref=%s" % (RTSP, second)
    playlist = WEB + "/playlist.m3u"
    n = StandardRtspPlayers.FRAMES
    P = StandardRtspPlayers
    runs = []
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        for name, args in (("ffmpeg-http", [http]), ("ffmpeg-rtsp-tcp", ["-rtsp_transport", "tcp", rtsp]),
                           ("ffmpeg-rtsp-udp", ["-rtsp_transport", "udp", rtsp2])):
            runs.append((name, lambda d, a=args: [ffmpeg, "-nostdin", "-v", "error"] + a[:-1] + [
                "-i", a[-1], "-map", "0:v:0", "-frames:v", str(n), "-f", "framecrc",
                os.path.join(d, "frames.txt")], P.framecrc_lines))
    mpv = shutil.which("mpv")
    if mpv:
        for name, url in (("mpv-http", http), ("mpv-rtsp", rtsp), ("mpv-playlist", playlist)):
            runs.append((name, lambda d, u=url: [mpv, "--no-config", "--really-quiet", "--vo=image",
                                                 "--vo-image-outdir=" + d, "--ao=null", "--frames=%d" % n, u],
                         P.image_files))
    gst = shutil.which("gst-launch-1.0")
    if gst:
        for name, url in (("playbin-http", http), ("playbin-rtsp", rtsp2)):
            runs.append((name, lambda d, u=url: [gst, "-v", "playbin", "uri=" + u,
                                                 "video-sink=fakesink name=vsink num-buffers=%d silent=false" % n,
                                                 "audio-sink=fakesink"], P.sink_buffers))
    vlc = shutil.which("cvlc")
    if vlc:
        # VLC refuses to run as root, which the namespace makes everybody: it
        # runs as nobody in a user namespace of its own.
        for name, url in (("vlc-http", http), ("vlc-rtsp", rtsp), ("vlc-playlist", playlist)):
            runs.append((name, lambda d, u=url: ["unshare", "--user", "--map-user=65534", "--map-group=65534",
                                                 vlc, "--intf", "dummy", "--vout", "dummy", "--aout", "dummy",
                                                 "--no-audio", "--video-filter=scene", "--scene-path=" + d,
                                                 "--scene-format=png", "--scene-ratio=5", "--scene-prefix=f",
                                                 "--play-and-exit", u], P.scene_frames))
    runs.append(("dialect-client", lambda d: [sys.executable, HERE_CLIENT, "%s/?ref=%s" % (RTSP, first),
                                              "-s", "3", "-o", os.path.join(d, "out.ts")], ts_packets_in))
    return runs


def playlist_refs():
    """The references of the entries of /playlist.m3u on the default web port."""
    with urllib.request.urlopen(WEB + "/playlist.m3u", timeout=TIMEOUT) as answer:
        text = answer.read().decode("utf-8")
    return re.findall(r"^%s/\?ref=(.*)$" % re.escape(WEB), text, re.M)


def play_on_default_ports(folder):
    """Runs inside a private network namespace: the server without port options
    and the demo's services; every player of default_port_players at once, each
    until it decoded FRAMES pictures or ended (bounded). {name: [frames, exit,
    output's end]} and the server's tunes."""
    tmp = TempDir()
    procs = []
    try:
        adapter = tmp.fifos(1 + max(s.demux for s in SERVICES))
        recv = Receiver(tmp, "".join(s.table_line() for s in SERVICES), adapter)
        procs.append(recv)
        srv = Server(tmp, ["-r", recv.address, "-a", adapter], ports=False, wait=False)
        procs.append(srv)
        srv.wait_out(r"Server-listen\(\) at 2345 , \d+\n")
        runs = []
        players = default_port_players()
        # The playlist's players last: it names the services once their SDT came.
        players.sort(key=lambda p: p[0].endswith("playlist"))
        for name, command, frames in players:
            if name.endswith("playlist") and not runs[-1][0].endswith("playlist"):
                wait_until(lambda: playlist_refs()[:1] == [SERVICES[0].ref], what="the playlist's first entry")
            d = os.path.join(folder, name)
            os.makedirs(d)
            out = open(os.path.join(d, "output"), "wb")
            proc = subprocess.Popen(command(d), stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    cwd=d, env=dict(os.environ, HOME=d))
            out.close()
            procs.append(proc)
            runs.append((name, proc, d, frames))

        def output_of(d):
            with open(os.path.join(d, "output"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        shown = {}
        for name, proc, d, frames in runs:
            try:
                wait_until(lambda: proc.poll() is not None or
                           frames(d, output_of(d)) >= StandardRtspPlayers.FRAMES, CLIENT_TIMEOUT)
            except AssertionError:
                pass
            shown[name] = [frames(d, output_of(d)), proc.poll(), output_of(d)[-1500:]]
        return {"players": shown, "server": srv.out()[-3000:]}
    finally:
        for p in procs:
            if isinstance(p, subprocess.Popen):
                if p.poll() is None:
                    p.kill()
                    p.wait()
            else:
                p.kill()
        tmp.close()


class PlayersOnDefaultPorts(unittest.TestCase):
    """Every player on the URLs the demo prints, with the server on its default
    ports, in a private network namespace."""

    def test_every_player_decodes_on_the_default_ports(self):
        if not (BIN and SIMRECV and FAKEDMX):
            self.fail("run through ctest: DVBSU_BIN, SIMRECV_BIN, FAKEDMX_LIB")
        if not harness.namespaces_available():
            self.skipTest("private network namespaces (unshare -rn) are not available here")
        folder = tempfile.mkdtemp(prefix="dvbsu-players-")
        self.addCleanup(shutil.rmtree, folder, True)
        r = harness.run_in_namespace("import json, test_players\n"
                                     "print(json.dumps(test_players.play_on_default_ports(%r)))" % folder,
                                     timeout=3 * CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        got = json.loads(r.stdout.splitlines()[-1])
        self.assertIn("dialect-client", got["players"])
        for name, (frames, rc, output) in sorted(got["players"].items()):
            with self.subTest(player=name):
                self.assertGreaterEqual(frames, StandardRtspPlayers.FRAMES, "%s decoded %d (exit %s):\n%s\n"
                                        "--- server\n%s" % (name, frames, rc, output, got["server"]))


if __name__ == "__main__":
    unittest.main()
