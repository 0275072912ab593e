"""The web port (the stream port, which browsers do not block as they block
554): the registered type on the URLs handed to players, the receivers' own
stream header where their clients use it, the service names the broadcast's
SDT gives, the owner's channel list and /playlist.m3u; mpv and VLC open the
playlist and play its first entry; Chromium opens the status page and the
playlist on the default ports, in a private network namespace.

The simulated receiver loops the demo's samples (which carry the multiplex's
SDT) at their real rate: every wait is bounded and waits for a condition.
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import (BIN, FAKEDMX, SIMRECV, STREAM_HEADER, TIMEOUT, Receiver, Server, TempDir,
                     recv_exactly, wait_until)
from test_players import CLIENT_TIMEOUT, SERVICES, as_user, need
from test_status import TOOL, chromium, run_chromium

WEB_HEADER = (b"HTTP/1.1 200 OK\r\nContent-Type: video/MP2T\r\nConnection: close\r\n"
              b"Cache-Control: no-store\r\n\r\n")
FIRST, SECOND = SERVICES[0], SERVICES[1]
# The names the samples' SDT gives (tools/make-sample.sh).
SDT_NAMES = {FIRST.ref: "Test pattern", SECOND.ref: "Test pattern 2"}
PROVIDER = "dvbsu demo"
# The owner's list names the first service only.
CHANNELS = "# the owner's list\n%s|Das \"Erste\"|ARD\r\n" % FIRST.ref


def http_get(port, path, method="GET", host="127.0.0.1"):
    """The whole answer to one request (the server closes after it)."""
    with socket.create_connection((host, port), TIMEOUT) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (method, path, host)).encode())
        return harness.recv_until_closed(s)


def stream_head(port, ref):
    """The head of a stream answer and the first packets behind it; the socket closed."""
    with socket.create_connection(("127.0.0.1", port), TIMEOUT) as s:
        s.settimeout(TIMEOUT)
        s.sendall(("GET /?ref=%s HTTP/1.1\r\nHost: x\r\n\r\n" % ref).encode())
        data = b""
        while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 188 * 7:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        return data[:end], data[end:]


def playlist_entries(text):
    """[(attributes, title, url)] of an M3U playlist."""
    lines = text.splitlines()
    assert lines[0] == "#EXTM3U", lines[:1]
    out = []
    for info, url in zip(lines[1::2], lines[2::2]):
        m = re.fullmatch(r'#EXTINF:-1 ((?:[a-z-]+="[^"]*" ?)+),(.*)', info)
        assert m, info
        attrs = dict(re.findall(r'([a-z-]+)="([^"]*)"', m.group(1)))
        out.append((attrs, m.group(2), url))
    return out


class WebCase(unittest.TestCase):
    """The server on free ports with the demo's services and the owner's channel list."""

    def setUp(self):
        if not (BIN and SIMRECV and FAKEDMX):
            self.fail("run through ctest: DVBSU_BIN, SIMRECV_BIN, FAKEDMX_LIB")
        self.tmp = TempDir()
        self.addCleanup(self.tmp.close)
        adapter = self.tmp.fifos(1 + max(s.demux for s in SERVICES))
        self.receiver = Receiver(self.tmp, "".join(s.table_line() for s in SERVICES), adapter)
        self.addCleanup(self.receiver.kill)
        channels = self.tmp.write("channels", CHANNELS)
        self.server = Server(self.tmp, ["-r", self.receiver.address, "-a", adapter, "-l", channels])
        self.addCleanup(self.server.kill)
        self.web = self.server.stream_port

    def tearDown(self):
        if self.server.proc.poll() is None:
            self.assertEqual(self.server.stop(), 0)

    def playlist(self):
        answer = http_get(self.web, "/playlist.m3u")
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        self.assertIn(b"\r\nContent-Type: audio/x-mpegurl; charset=utf-8\r\n", head + b"\r\n")
        self.assertIn(b"\r\nContent-Length: %d\r\n" % len(body), head + b"\r\n")
        return playlist_entries(body.decode("utf-8"))


class PlayerUrls(WebCase):

    def test_web_port_answers_the_registered_type_and_the_control_port_its_own_header(self):
        head, packets = stream_head(self.web, FIRST.ref)
        self.assertEqual(head, WEB_HEADER)
        self.assertNotIn(b"Content-Length", head)
        self.assertEqual(packets[0], 0x47)
        self.assertEqual(http_get(self.web, "/?ref=" + SECOND.ref, "HEAD"), WEB_HEADER)
        # The receivers' own clients: the 61 bytes, exactly, on the control port.
        head, packets = stream_head(self.server.control_port, FIRST.ref)
        self.assertEqual(head, STREAM_HEADER)
        self.assertEqual(len(head), 61)
        self.assertEqual(packets[0], 0x47)
        self.assertEqual(http_get(self.server.control_port, "/?ref=" + FIRST.ref, "HEAD"), STREAM_HEADER)
        # The status page is there on the web port too.
        self.assertTrue(http_get(self.web, "/status").startswith(b"HTTP/1.0 200 OK\r\n"))

    def test_playlist_lists_the_channel_list_then_what_the_sdt_named(self):
        web = "http://127.0.0.1:%d/?ref=" % self.web
        self.assertEqual(self.playlist(), [
            ({"tvg-id": FIRST.ref, "tvg-name": "Das 'Erste'", "group-title": "ARD"}, 'Das "Erste"',
             web + FIRST.ref)])
        # A viewer of the first service: the SDT of its multiplex names both.
        head, _ = stream_head(self.web, FIRST.ref)
        self.assertEqual(head, WEB_HEADER)
        wait_until(lambda: len(self.playlist()) == 2, what="the SDT's services in the playlist")
        entries = self.playlist()
        self.assertEqual(entries[0][1], 'Das "Erste"', "the owner's name stays, listed once")
        self.assertEqual(entries[1], ({"tvg-id": SECOND.ref, "tvg-name": SDT_NAMES[SECOND.ref],
                                       "group-title": PROVIDER}, SDT_NAMES[SECOND.ref], web + SECOND.ref))
        # Its URL plays: the learnt reference is the receiver's.
        head, packets = stream_head(self.web, SECOND.ref)
        self.assertEqual(head, WEB_HEADER)
        self.assertEqual(packets[0], 0x47)

    def test_status_page_shows_names_and_links_on_the_web_port(self):
        with socket.create_connection(("127.0.0.1", self.web), TIMEOUT) as viewer:
            viewer.sendall(("GET /?ref=%s HTTP/1.1\r\nUser-agent:  Kodi/20.2 <x>\r\n\r\n" % SECOND.ref).encode())
            self.assertEqual(recv_exactly(viewer, len(WEB_HEADER)), WEB_HEADER)
            with socket.create_connection(("127.0.0.1", self.web), TIMEOUT) as first:
                first.sendall(("GET /?ref=%s HTTP/1.1\r\n\r\n" % FIRST.ref).encode())
                self.assertEqual(recv_exactly(first, len(WEB_HEADER)), WEB_HEADER)

                def named():
                    doc = json.loads(http_get(self.web, "/status.json").partition(b"\r\n\r\n")[2])
                    return {s["ref"]: s["name"] for s in doc["services"]}
                wait_until(lambda: named().get(SECOND.ref) == SDT_NAMES[SECOND.ref], what="the SDT's name")
                self.assertEqual(named()[FIRST.ref], 'Das "Erste"')
                doc = json.loads(http_get(self.web, "/status.json").partition(b"\r\n\r\n")[2])
                agents = {v["port"]: v["agent"] for v in doc["viewers"]}
                self.assertEqual(agents[viewer.getsockname()[1]], "Kodi/20.2 ?x?", "the player's name, tamed")
                self.assertIsNone(agents[first.getsockname()[1]])
                page = http_get(self.server.control_port, "/status").decode("utf-8")
                for ref, name in ((FIRST.ref, "Das &quot;Erste&quot;"), (SECOND.ref, SDT_NAMES[SECOND.ref])):
                    link = '<a href="http://127.0.0.1:%d/?ref=%s">%s</a>' % (self.web, ref, name)
                    self.assertIn(link, page)
                self.assertIn('<a href="http://127.0.0.1:%d/playlist.m3u">' % self.web, page)
                # The terminal's tables say the same: names beside references, each viewer's player.
                tool = subprocess.run([sys.executable, TOOL, "127.0.0.1", str(self.server.control_port)],
                                      capture_output=True, text=True, timeout=3 * TIMEOUT, stdin=subprocess.DEVNULL)
                self.assertEqual(tool.returncode, 0, tool.stderr)
                services = tool.stdout[tool.stdout.index("\nServices\n"):tool.stdout.index("\nViewers\n")]
                viewers = tool.stdout[tool.stdout.index("\nViewers\n"):]
                self.assertRegex(services, r"\n%s +%s +0x0000 PAT, " % (re.escape(SECOND.ref),
                                                                      re.escape(SDT_NAMES[SECOND.ref])))
                self.assertRegex(viewers, r"\n127\.0\.0\.1:%d +HTTP +%s .* Kodi/20\.2 \?x\?\n" % (
                    viewer.getsockname()[1], re.escape(SDT_NAMES[SECOND.ref])))


class ChannelListFile(unittest.TestCase):

    def test_a_bad_line_ends_the_server_before_it_listens(self):
        if not BIN:
            self.fail("run through ctest: DVBSU_BIN")
        tmp = TempDir()
        self.addCleanup(tmp.close)
        for text, why in (("%s|Good\n%s\n" % (FIRST.ref, SECOND.ref), "line 2 is not REF|NAME"),
                          ("1:0:1 2:0:0:0:|Blank in the reference\n", "line 1 is not REF|NAME")):
            path = tmp.write("channels", text)
            srv = Server(tmp, ["-l", path], wait=False, preload=False)
            self.addCleanup(srv.kill)
            self.assertEqual(srv.wait_exit(), 2)
            self.assertIn("dvbsu: channel list %s: %s" % (path, why), srv.err())
            self.assertNotIn("Server-listen", srv.out())


class PlaylistInPlayers(WebCase):
    """mpv and VLC open /playlist.m3u on the web port and play its first entry."""

    FRAMES = 25

    def play(self, name, command, decoded, user=None):
        """Runs command(folder) (as user, unprivileged, when the tests run as root)
        until decoded(folder) reaches FRAMES or it ends (bounded); checks the frames
        and that the stream it played was the playlist's first entry."""
        folder = self.tmp.join(name)
        os.makedirs(folder)
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        cmd, env = as_user(command(folder), env, folder, self.tmp.path, user)
        out_path = os.path.join(folder, "output")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen(cmd, stdout=out,
                                    stderr=subprocess.STDOUT, env=env, stdin=subprocess.DEVNULL, cwd=folder)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        try:
            wait_until(lambda: proc.poll() is not None or decoded(folder) >= self.FRAMES, CLIENT_TIMEOUT)
        except AssertionError:
            pass
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        with open(out_path, "rb") as f:
            output = f.read().decode("utf-8", "replace")
        self.assertGreaterEqual(decoded(folder), self.FRAMES, "%s decoded too little:\n%s\n--- server\n%s"
                                % (name, output[-3000:], self.server.out()[-3000:]))
        tunes = re.findall(r"^tune to '(.*)'$", self.server.out(), re.M)
        self.assertTrue(tunes, "no stream was asked for")
        self.assertEqual(tunes[0], FIRST.ref, "the playlist's first entry")
        self.assertIn("http req '/playlist.m3u'", self.server.out())

    def url(self):
        return "http://127.0.0.1:%d/playlist.m3u" % self.web

    def test_mpv(self):
        mpv = need("mpv", "mpv")
        self.play("mpv", lambda d: [mpv, "--no-config", "--really-quiet", "--vo=image", "--vo-image-outdir=" + d,
                                    "--ao=null", "--frames=%d" % self.FRAMES, self.url()],
                  lambda d: sum(1 for n in os.listdir(d) if n.endswith((".jpg", ".png"))))

    def test_vlc(self):
        vlc = need("cvlc", "vlc")

        def scene_frames(d):
            numbers = [int(m.group(1)) for m in (re.fullmatch(r"f(\d+)\.png", n) for n in os.listdir(d)) if m]
            return max(numbers, default=0)
        self.play("vlc", lambda d: [vlc, "--intf", "dummy", "--vout", "dummy", "--aout", "dummy", "--no-audio",
                                    "--video-filter=scene", "--scene-path=" + d, "--scene-format=png",
                                    "--scene-ratio=5", "--scene-prefix=f", "--play-and-exit", self.url()],
                  scene_frames, user="nobody")


# Eight viewers of the two services, as a household's players name themselves.
AGENTS = ["VLC/3.0.18 LibVLC/3.0.18", "mpv 0.35.1", "Kodi/20.2 (X11; Linux x86_64)", "Lavf/59.27.100",
          "GStreamer souphttpsrc 1.22.0", "VLC/3.0.18 LibVLC/3.0.18", "Lavf/59.27.100", "mpv 0.35.1"]
SIZES = [(1280, 800), (390, 844)]


def browse_default_ports(urls, shots):
    """Runs inside a private network namespace: the server without port options
    and the demo's services; eight viewers of the two services; Chromium dumps
    the DOM of each URL (once the SDT named the services) and takes a picture
    of the status page at each size into the folder shots. What each showed,
    and how often the browser asked for the playlist."""
    tmp = TempDir()
    procs = []
    try:
        adapter = tmp.fifos(1 + max(s.demux for s in SERVICES))
        with open(os.path.join(adapter, "frontend0"), "w") as f:  # a tuner locked, as the double plays it
            f.write("status=0x1f signal=52000 snr=31000\n")
        recv = Receiver(tmp, "".join(s.table_line() for s in SERVICES), adapter)
        procs.append(recv)
        srv = Server(tmp, ["-r", recv.address, "-a", adapter], ports=False, wait=False)
        procs.append(srv)
        srv.wait_out(r"Server-listen\(\) at 2345 , \d+\n")
        viewers = []
        for n, agent in enumerate(AGENTS):
            viewer = socket.create_connection(("127.0.0.1", 2345), TIMEOUT)
            ref = SERVICES[n % 2].ref
            viewer.sendall(("GET /?ref=%s HTTP/1.1\r\nUser-Agent: %s\r\n\r\n" % (ref, agent)).encode())
            recv_exactly(viewer, len(WEB_HEADER))
            viewers.append(harness.StreamReader(viewer))
        wait_until(lambda: b"Test pattern 2" in http_get(2345, "/playlist.m3u"), what="the SDT's names")
        for v in viewers:
            v.wait_size(188 * 1000, what="a second of the stream")
        shown = {}
        asked = srv.out().count("http req '/playlist.m3u'")
        for url in urls:
            r = run_chromium(url, "--dump-dom")
            shown[url] = {"rc": r.returncode, "dom": r.stdout.decode("utf-8", "replace"),
                          "err": r.stderr.decode("latin-1")[-1500:]}
        for width, height in SIZES:
            r = run_chromium(urls[0], "--screenshot=%s" % os.path.join(shots, "status-%dx%d.png" % (width, height)),
                             "--window-size=%d,%d" % (width, height), "--hide-scrollbars")
            shown["shot %dx%d" % (width, height)] = {"rc": r.returncode, "err": r.stderr.decode("latin-1")[-1500:]}
        for v in viewers:
            v.stop()
        shown["browser_playlist_requests"] = srv.out().count("http req '/playlist.m3u'") - asked
        return shown
    finally:
        for p in procs:
            p.kill()
        tmp.close()


@unittest.skipUnless(chromium(), "Chromium is not installed (Debian package chromium)")
class BrowserOnDefaultPorts(unittest.TestCase):

    def test_status_page_and_playlist_open_on_the_web_port(self):
        if not harness.namespaces_available():
            self.skipTest("private network namespaces (unshare -rn) are not available here")
        status, playlist, blocked = ("http://127.0.0.1:2345/status", "http://127.0.0.1:2345/playlist.m3u",
                                     "http://127.0.0.1:554/status")
        shots = tempfile.mkdtemp(prefix="dvbsu-shots-")
        self.addCleanup(shutil.rmtree, shots, True)
        r = harness.run_in_namespace("import json, test_web\nprint(json.dumps(test_web.browse_default_ports(%r, %r)))"
                                     % ([status, playlist, blocked], shots), timeout=12 * TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        shown = json.loads(r.stdout.splitlines()[-1])
        for url in (status, playlist):
            self.assertEqual(shown[url]["rc"], 0, shown[url]["err"])
        self.assertIn('<table id="services">', shown[status]["dom"])
        self.assertIn(">Test pattern</a>", shown[status]["dom"])
        self.assertIn('<td class="t">frontend0</td><td class="t">locked</td><td>79 %</td>', shown[status]["dom"])
        self.assertIn('href="http://127.0.0.1:2345/playlist.m3u"', shown[status]["dom"])
        # The playlist opens as media (the browser hands it to its player).
        self.assertIn('<source src="%s" type="audio/x-mpegurl">' % playlist, shown[playlist]["dom"])
        self.assertGreaterEqual(shown["browser_playlist_requests"], 1)
        # Why the web port: the browser refuses the control port.
        self.assertNotIn('<table id="services">', shown[blocked]["dom"])
        # The page with eight viewers of two services, at a desktop's size and a phone's.
        for agent in set(AGENTS):
            self.assertIn(agent, shown[status]["dom"])
        keep = os.environ.get("DVBSU_STATUS_SCREENSHOTS")  # a folder: the README's pictures are made so
        for width, height in SIZES:
            name = "status-%dx%d.png" % (width, height)
            self.assertEqual(shown["shot %dx%d" % (width, height)]["rc"], 0, shown["shot %dx%d" % (width, height)])
            with open(os.path.join(shots, name), "rb") as f:
                png = f.read()
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", png[16:24]), (width, height))
            if keep:
                shutil.copyfile(os.path.join(shots, name), os.path.join(keep, name))


if __name__ == "__main__":
    unittest.main()
