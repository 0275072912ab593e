"""The receiver package: packaging/build-ipk.sh makes an .ipk of the build
under test; it is unpacked here with an ar reader of our own and tarfile, and
its members, control fields, files and the packaged server are checked. The
packaged init script and maintainer scripts are run too (the init script only
for a native build, where the server runs without the emulator).
"""
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import tarfile
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PACKAGING = os.path.join(ROOT, "packaging")
BUILD_IPK = os.path.join(PACKAGING, "build-ipk.sh")

# CMAKE_SYSTEM_PROCESSOR -> (package architecture, ELF machine, byte order)
TARGETS = {
    "mipsel": ("mipsel", 8, "little"),
    "mips": ("mips", 8, "big"),
    "x86_64": ("x86_64", 62, "little"),
    "aarch64": ("aarch64", 183, "little"),
}
# The architecture build-ipk.sh must refuse for each target's server.
WRONG_ARCH = {"mipsel": "mips", "mips": "mipsel", "x86_64": "mipsel", "aarch64": "mips"}

PT_DYNAMIC, PT_INTERP = 2, 3
SHT_SYMTAB = 2


def elf_info(path):
    """Header fields, program header types and section names of an ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise AssertionError("%s is no ELF file" % path)
    bits = {1: 32, 2: 64}[data[4]]
    order = {1: "little", 2: "big"}[data[5]]
    e = "<" if order == "little" else ">"
    if bits == 32:
        (_, machine, _, entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from(e + "HHIIIIIHHHHHH", data, 16)
    else:
        (_, machine, _, entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
         shstrndx) = struct.unpack_from(e + "HHIQQQIHHHHHH", data, 16)
    ptypes = [struct.unpack_from(e + "I", data, phoff + i * phentsize)[0] for i in range(phnum)]

    def section(i):
        off = shoff + i * shentsize
        name, stype = struct.unpack_from(e + "II", data, off)
        if bits == 32:
            s_off, s_size = struct.unpack_from(e + "II", data, off + 16)
        else:
            s_off, s_size = struct.unpack_from(e + "QQ", data, off + 24)
        return name, stype, s_off, s_size

    sections = []
    if shnum and shstrndx < shnum:
        _, _, str_off, str_size = section(shstrndx)
        names = data[str_off:str_off + str_size]
        for i in range(shnum):
            name, stype, _, _ = section(i)
            sections.append((names[name:names.index(b"\0", name)].decode(), stype))
    return {"bits": bits, "order": order, "machine": machine, "entry": entry,
            "ptypes": ptypes, "sections": sections}


def ar_members(blob):
    """(name, data) of each member of an ar archive, in archive order."""
    if not blob.startswith(b"!<arch>\n"):
        raise AssertionError("no ar archive")
    out, pos = [], 8
    while pos < len(blob):
        head = blob[pos:pos + 60]
        if len(head) != 60 or head[58:60] != b"`\n":
            raise AssertionError("bad ar member header at %d" % pos)
        name = head[0:16].decode("ascii").rstrip(" ")
        if name.endswith("/"):
            name = name[:-1]  # GNU ar ends names with '/'
        size = int(head[48:58].decode("ascii"))
        pos += 60
        body = blob[pos:pos + size]
        if len(body) != size:
            raise AssertionError("ar member %s is cut short" % name)
        out.append((name, body))
        pos += size + (size & 1)
    return out


def control_fields(text):
    """The fields of a control file; continuation lines join with newlines."""
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")):
            if key is None:
                raise AssertionError("continuation before the first field")
            fields[key] += "\n" + line.strip()
        elif line.strip():
            m = re.match(r"^([A-Za-z][A-Za-z0-9-]*):\s*(.*)$", line)
            if not m:
                raise AssertionError("bad control line %r" % line)
            key = m.group(1)
            if key in fields:
                raise AssertionError("field %s twice" % key)
            fields[key] = m.group(2).strip()
    return fields


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"project\(dvbsu\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1)


def target():
    """(processor, package architecture, ELF machine, byte order) of the build under test."""
    proc = os.environ.get("DVBSU_ARCH", "")
    if proc not in TARGETS:
        raise unittest.SkipTest("no package architecture known for %r" % proc)
    return (proc,) + TARGETS[proc]


def tar_entries(blob):
    """{name: (TarInfo, data or None)} of a gzip'd tar, names without './'."""
    out = {}
    with tarfile.open(fileobj=io.BytesIO(blob), mode="r:gz") as tar:
        for m in tar.getmembers():
            name = m.name[2:] if m.name.startswith("./") else m.name
            data = tar.extractfile(m).read() if m.isfile() else None
            out[name.rstrip("/")] = (m, data)
    return out


def skip_unless_packaged(build):
    """Sanitizer builds are for tests only: build-ipk.sh refuses them."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        raise unittest.SkipTest("%s is no CMake build folder" % build)
    if re.search(r"^DVBSU_SANITIZE:BOOL=(ON|TRUE|1|YES)$", cache, re.M | re.I):
        raise unittest.SkipTest("a sanitizer build is not packaged")


def run_build_ipk(build, arch, outdir):
    return subprocess.run(["bash", BUILD_IPK, build, arch, outdir], capture_output=True,
                          text=True, timeout=300)


def build_folder():
    """The build folder of the server under test; skips when there is none to package."""
    if not harness.BIN:
        raise unittest.SkipTest("DVBSU_BIN is not set")
    build = os.path.dirname(os.path.abspath(harness.BIN))
    skip_unless_packaged(build)
    return build


_package = {}


def package():
    """The path of the package of the build under test, made once for this module
    (removed by tearDownModule)."""
    if "error" in _package:
        raise AssertionError(_package["error"])
    if "ipk" not in _package:
        build = build_folder()
        _, arch, _, _ = target()
        _package["tmp"] = tempfile.mkdtemp(prefix="dvbsu-ipk-")
        r = run_build_ipk(build, arch, _package["tmp"])
        if r.returncode != 0:
            _package["error"] = "build-ipk.sh failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr)
            raise AssertionError(_package["error"])
        _package["ipk"] = r.stdout.strip().splitlines()[-1]
    return _package["ipk"]


def tearDownModule():
    if "tmp" in _package:
        shutil.rmtree(_package["tmp"], ignore_errors=True)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = build_folder()
        cls.proc, cls.arch, cls.machine, cls.order = target()
        cls.ipk = package()
        cls.tmp = tempfile.mkdtemp(prefix="dvbsu-ipk-test-")
        with open(cls.ipk, "rb") as f:
            cls.members = ar_members(f.read())
        parts = dict(cls.members)
        cls.control = tar_entries(parts["control.tar.gz"])
        cls.data = tar_entries(parts["data.tar.gz"])
        cls.fields = control_fields(cls.control["control"][1].decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def unpack(self, entries, names):
        """Writes the named entries (with their modes) below a fresh folder."""
        d = tempfile.mkdtemp(prefix="dvbsu-unpack-", dir=self.tmp)
        for n in names:
            info, data = entries[n]
            p = os.path.join(d, n)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
            os.chmod(p, info.mode)
        return d

    def test_file_name(self):
        self.assertEqual(os.path.basename(self.ipk),
                         "dvbsu_%s_%s.ipk" % (project_version(), self.arch))

    def test_members_in_order(self):
        self.assertEqual([n for n, _ in self.members],
                         ["debian-binary", "control.tar.gz", "data.tar.gz"])
        self.assertEqual(dict(self.members)["debian-binary"], b"2.0\n")

    def test_control_fields(self):
        f = self.fields
        self.assertEqual(f["Package"], "dvbsu")
        self.assertEqual(f["Version"], project_version())
        self.assertEqual(f["Version"], "1.0.0")
        self.assertEqual(f["Architecture"], self.arch)
        self.assertRegex(f["Maintainer"], r"\S+.*<[^<>@\s]+@[^<>\s]+>")
        summary, _, long_text = f["Description"].partition("\n")
        self.assertTrue(summary.strip())
        self.assertTrue(long_text.strip(), "the description has no long text")
        self.assertTrue(f["Installed-Size"].isdigit())
        self.assertGreaterEqual(int(f["Installed-Size"]) * 1024,
                                len(self.data["usr/bin/dvbsu"][1]))

    def test_depends_on_the_c_library_only_when_dynamic(self):
        built = elf_info(harness.BIN)
        if PT_INTERP in built["ptypes"]:
            self.assertRegex(self.fields.get("Depends", ""), r"^libc6 \(>= 2\.[0-9]+\)$")
        else:
            self.assertNotIn("Depends", self.fields)

    def test_control_members(self):
        names = {n for n in self.control if n and n != "."}
        self.assertEqual(names, {"control", "conffiles", "postinst", "prerm"})
        self.assertEqual(self.control["conffiles"][1], b"/etc/default/dvbsu\n")
        for name in ("postinst", "prerm"):
            info, data = self.control[name]
            self.assertEqual(info.mode & 0o777, 0o755, name)
            self.assertTrue(data.startswith(b"#!/bin/sh\n"), name)
        self.assertEqual(self.control["control"][0].mode & 0o777, 0o644)

    def test_data_files_and_modes(self):
        files = {n: (i, d) for n, (i, d) in self.data.items() if i.isfile()}
        self.assertEqual(set(files), {"usr/bin/dvbsu", "etc/init.d/dvbsu", "etc/default/dvbsu"})
        self.assertEqual(files["usr/bin/dvbsu"][0].mode & 0o7777, 0o755)
        self.assertEqual(files["etc/init.d/dvbsu"][0].mode & 0o7777, 0o755)
        self.assertEqual(files["etc/default/dvbsu"][0].mode & 0o7777, 0o644)
        self.assertTrue(self.data["usr/share/dvbsu"][0].isdir())
        for name, (info, _) in self.data.items():
            self.assertFalse(info.name.startswith("/") or ".." in info.name.split("/"), name)
            self.assertTrue(info.isfile() or info.isdir(), name)
            self.assertEqual((info.uid, info.gid), (0, 0), name)
            if info.isdir():
                self.assertEqual(info.mode & 0o7777, 0o755, name)
        with open(os.path.join(PACKAGING, "dvbsu.init"), "rb") as f:
            self.assertEqual(files["etc/init.d/dvbsu"][1], f.read())
        with open(os.path.join(PACKAGING, "dvbsu.conf"), "rb") as f:
            self.assertEqual(files["etc/default/dvbsu"][1], f.read())

    def test_server_is_stripped_and_for_the_target(self):
        d = self.unpack(self.data, ["usr/bin/dvbsu"])
        packed = elf_info(os.path.join(d, "usr/bin/dvbsu"))
        built = elf_info(harness.BIN)
        self.assertEqual(packed["machine"], self.machine)
        self.assertEqual(packed["order"], self.order)
        # the server, not another program of the build
        self.assertEqual((packed["bits"], packed["entry"], packed["ptypes"]),
                         (built["bits"], built["entry"], built["ptypes"]))
        names = [n for n, _ in packed["sections"]]
        self.assertNotIn(SHT_SYMTAB, [t for _, t in packed["sections"]], names)
        self.assertFalse([n for n in names if n.startswith(".debug")], names)
        self.assertLess(len(self.data["usr/bin/dvbsu"][1]), os.path.getsize(harness.BIN))

    def test_settings_file_is_shell(self):
        d = self.unpack(self.data, ["etc/default/dvbsu"])
        r = subprocess.run(["sh", "-c", '. "$1" && echo "$DVBSU_ENABLED|$DVBSU_OPTS|$DVBSU_WWW"',
                            "sh", os.path.join(d, "etc/default/dvbsu")],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        enabled, opts, www = r.stdout.strip().split("|")
        self.assertEqual(enabled, "yes")
        self.assertIn("-p 554", opts)
        self.assertTrue(www.startswith("/"))

    def test_wrong_architecture_is_refused(self):
        out = tempfile.mkdtemp(prefix="wrong-", dir=self.tmp)
        r = run_build_ipk(self.build, WRONG_ARCH[self.proc], out)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("not for", r.stderr)
        self.assertEqual(os.listdir(out), [])

    def maintainer_script(self, name, args, root, with_update_rc):
        """Runs a maintainer script for an image root ($D) with PATH holding only a
        recording update-rc.d (or nothing); its calls, one a line."""
        d = self.unpack(self.control, [name])
        bindir = tempfile.mkdtemp(prefix="bin-", dir=self.tmp)
        log = os.path.join(bindir, "calls")
        if with_update_rc:
            fake = os.path.join(bindir, "update-rc.d")
            with open(fake, "w") as f:
                f.write('#!/bin/sh\necho "$*" >>"%s"\n' % log)
            os.chmod(fake, 0o755)
        r = subprocess.run(["/bin/sh", os.path.join(d, name)] + args, capture_output=True,
                           text=True, timeout=30, env={"PATH": bindir, "D": root})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return f.read().splitlines()

    def test_postinst_adds_boot_links(self):
        root = tempfile.mkdtemp(prefix="image-", dir=self.tmp)
        self.assertEqual(self.maintainer_script("postinst", ["configure"], root, True),
                         ["-r %s dvbsu defaults 80" % root])
        self.assertEqual(self.maintainer_script("postinst", ["configure"], root, False), [])

    def test_prerm_removes_boot_links_unless_upgrading(self):
        root = tempfile.mkdtemp(prefix="image-", dir=self.tmp)
        self.assertEqual(self.maintainer_script("prerm", ["remove"], root, True),
                         ["-f -r %s dvbsu remove" % root])
        self.assertEqual(self.maintainer_script("prerm", ["upgrade", "1.0.0"], root, True), [])
        self.assertEqual(self.maintainer_script("prerm", ["remove"], root, False), [])


def process_alive(pid):
    """True while pid is a process that has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


class InitScriptTest(unittest.TestCase):
    """The packaged init script starting and stopping the built server with a
    settings file of the test's own, under the start-stop-daemon of dpkg and,
    where busybox is installed, under busybox's (as on receivers)."""

    @classmethod
    def setUpClass(cls):
        if harness.EMU:
            raise unittest.SkipTest("the init script runs the server natively only")
        with open(package(), "rb") as f:
            data = tar_entries(dict(ar_members(f.read()))["data.tar.gz"])
        cls.tmp = tempfile.mkdtemp(prefix="dvbsu-init-")
        cls.script = os.path.join(cls.tmp, "dvbsu.init")
        with open(cls.script, "wb") as f:
            f.write(data["etc/init.d/dvbsu"][1])
        os.chmod(cls.script, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="run-", dir=self.tmp)
        self.pidfile = os.path.join(self.dir, "dvbsu.pid")
        self.log = os.path.join(self.dir, "dvbsu.log")
        self.shell = ["/bin/sh"]
        self.path = os.environ.get("PATH", "/usr/bin:/bin")
        self.addCleanup(self.kill_leftover)

    def kill_leftover(self):
        """Whatever this test started and left running (the server, its output's
        writer), found by the test's folder on its command line: a failed start may
        have dropped the pid file, and a rebuilt binary no longer matches the pid's."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    words = f.read().split(b"\0")
            except OSError:
                continue
            if any(self.dir.encode() in w for w in words):
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def use_busybox(self):
        busybox = shutil.which("busybox")
        if not busybox:
            self.skipTest("busybox is not installed")
        bindir = os.path.join(self.dir, "bb")
        os.mkdir(bindir)
        for applet in ("start-stop-daemon", "sleep", "cat", "rm", "mkdir", "wc", "mv",
                       "dirname", "mkfifo", "logger", "awk"):
            os.symlink(busybox, os.path.join(bindir, applet))
        self.shell = [busybox, "sh"]
        self.path = bindir + ":" + self.path

    def settings(self, enabled="yes", log=None, max_kb=None, www=None):
        self.control_port, self.stream_port, self.discovery_port = harness.distinct_free_ports()
        path = os.path.join(self.dir, "settings")
        with open(path, "w") as f:
            f.write('DVBSU_ENABLED=%s\n' % enabled)
            f.write('DVBSU_OPTS="-p %d -s %d -d %d"\n' % (
                self.control_port, self.stream_port, self.discovery_port))
            f.write('DVBSU_WWW=%s\n' % (www if www is not None else os.path.join(self.dir, "www")))
            f.write('DVBSU_LOG=%s\n' % (log or self.log))
            if max_kb is not None:
                f.write('DVBSU_LOG_MAX_KB=%d\n' % max_kb)
            f.write('DVBSU_STOP_WAIT=%d\n' % int(harness.TIMEOUT))
            f.write('DAEMON=%s\n' % os.path.abspath(harness.BIN))
            f.write('PIDFILE=%s\n' % self.pidfile)
        self.settings_path = path

    def init(self, action):
        env = dict(os.environ, DVBSU_SETTINGS=self.settings_path, PATH=self.path)
        env.pop("LD_PRELOAD", None)
        return subprocess.run(self.shell + [self.script, action], capture_output=True, text=True,
                              env=env, timeout=3 * harness.TIMEOUT)

    def pid(self):
        try:
            with open(self.pidfile) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return 0

    def log_text(self, path=None):
        """What the server wrote to its log file (or to the file path)."""
        try:
            with open(path or self.log, encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, log=None, output=None, max_kb=None):
        """Starts the server through the script (log: DVBSU_LOG of the settings,
        max_kb: DVBSU_LOG_MAX_KB); retried on other ports when a port was taken
        between probe and bind. output: the file where the server's lines land, the
        log file by default. The server's pid."""
        output = output or self.log
        for _ in range(5):
            self.settings(log=log, max_kb=max_kb)
            r = self.init("start")
            listening = "Server-listen() at %d ," % self.stream_port
            if r.returncode == 0:
                pid = self.pid()
                self.assertTrue(pid, r.stdout + r.stderr)
                harness.wait_until(lambda: listening in self.log_text(output) or not process_alive(pid),
                                   what="server start")
                if listening in self.log_text(output):
                    return pid
            try:
                # a pipe (to the logger) may pass the server's last line on later
                harness.wait_until(lambda: "Can't listen" in self.log_text(output),
                                   what="the reason the server ended")
            except AssertionError:
                self.fail("start failed (%d): %s%s\n%s" % (r.returncode, r.stdout, r.stderr,
                                                          self.log_text(output)))
            self.init("stop")
            os.unlink(output)
        self.fail("no free ports")

    def check_cycle(self):
        pid = self.start()
        self.assertEqual(os.path.realpath("/proc/%d/exe" % pid), os.path.realpath(harness.BIN))
        st = self.init("status")
        self.assertEqual(st.returncode, 0, st.stdout + st.stderr)
        self.assertIn(str(pid), st.stdout)
        # the server's options came from the settings file
        harness.socket.create_connection(("127.0.0.1", self.control_port), harness.TIMEOUT).close()

        again = self.init("start")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("already running", again.stdout)
        self.assertEqual(self.pid(), pid)
        self.assertEqual(self.log_text().count("Server-listen() at %d ," % self.stream_port), 1)

        r = self.init("restart")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(process_alive(pid), "the old server still runs after restart")
        new = self.pid()
        self.assertTrue(new and new != pid and process_alive(new))
        harness.wait_until(
            lambda: self.log_text().count("Server-listen() at %d ," % self.stream_port) == 2,
            what="restarted server listening")

        stop = self.init("stop")
        self.assertEqual(stop.returncode, 0, stop.stdout + stop.stderr)
        self.assertFalse(process_alive(new))
        self.assertFalse(os.path.exists(self.pidfile))
        # stopped with SIGINT: the server closed down in order
        self.assertEqual(self.log_text().count("closing app"), 2, self.log_text())
        self.assertEqual(self.init("status").returncode, 3)
        self.assertEqual(self.init("stop").returncode, 0)

    def test_start_status_restart_stop(self):
        self.check_cycle()

    def test_start_status_restart_stop_busybox(self):
        self.use_busybox()
        self.check_cycle()

    def test_disabled_does_not_start(self):
        self.settings(enabled="no")
        r = self.init("start")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("disabled", r.stdout)
        self.assertFalse(os.path.exists(self.pidfile))
        self.assertEqual(self.init("status").returncode, 3)

    def test_stale_pid_file(self):
        self.settings()
        with open(self.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())  # a live process that is no server
        self.assertEqual(self.init("status").returncode, 1)
        pid = self.start()
        self.assertNotEqual(pid, os.getpid())
        self.assertEqual(self.init("stop").returncode, 0)
        self.assertFalse(process_alive(pid))

    def test_start_failure_is_reported(self):
        self.settings()
        with harness.socket.socket() as busy:
            busy.bind(("0.0.0.0", self.control_port))
            busy.listen(1)
            r = self.init("start")
            pid = self.pid()
            if r.returncode == 0:
                # the script's short look came before the server gave up
                harness.wait_until(lambda: not process_alive(pid), what="server exit")
            else:
                self.assertIn("failed", r.stderr)
                self.assertFalse(os.path.exists(self.pidfile))
        # the server's last lines pass through the log writer
        harness.wait_until(lambda: "Can't listen on %d" % self.control_port in self.log_text(),
                           what="the reason in the log")
        self.assertNotEqual(self.init("status").returncode, 0)

    def test_output_to_syslog(self):
        bindir = os.path.join(self.dir, "fake")
        os.mkdir(bindir)
        got = os.path.join(self.dir, "syslog")
        with open(os.path.join(bindir, "logger"), "w") as f:
            f.write('#!/bin/sh\necho "args: $*" >>"%s"\nexec cat >>"%s"\n' % (got, got))
        os.chmod(os.path.join(bindir, "logger"), 0o755)
        self.path = bindir + ":" + self.path
        pid = self.start(log="syslog", output=got)

        def text():
            return self.log_text(got)
        self.assertIn("Server-listen() at %d ," % self.stream_port, text(), "server output through logger")
        self.assertIn("args: -t dvbsu", text())
        self.assertEqual(self.init("stop").returncode, 0)
        self.assertFalse(process_alive(pid))
        harness.wait_until(lambda: "closing app" in text(), what="last lines through logger")
        self.assertEqual(sorted(os.listdir(self.dir)), ["fake", "settings", "syslog", "www"])

    def test_slow_first_process_is_still_a_start(self):
        """Under load the daemon's first process takes a while to become the
        server (here its mkfifo is slow): the start waits for it instead of
        calling it failed and dropping the pid file of a server that runs."""
        bindir = os.path.join(self.dir, "fake")
        os.mkdir(bindir)
        with open(os.path.join(bindir, "mkfifo"), "w") as f:
            f.write('#!/bin/sh\nsleep 1\nexec "%s" "$@"\n' % shutil.which("mkfifo"))
        os.chmod(os.path.join(bindir, "mkfifo"), 0o755)
        self.path = bindir + ":" + self.path
        pid = self.start()
        st = self.init("status")
        self.assertEqual(st.returncode, 0, st.stdout + st.stderr)
        self.assertIn(str(pid), st.stdout)
        self.assertEqual(self.init("stop").returncode, 0)
        self.assertFalse(process_alive(pid))
        self.assertIn("closing app", self.log_text())

    def check_log_bound(self):
        """A running server's log stays under DVBSU_LOG_MAX_KB: it moves to .old
        (one of them) when full, no line is lost on the way, and the text of
        the log there before the start counts towards the bound."""
        bound = 4 * 1024
        old = self.log + ".old"
        with open(self.log, "w") as f:
            f.write("line from before\n" * 200)     # 3400 bytes

        def size(path):
            try:
                return os.path.getsize(path)
            except OSError:
                return 0

        def both():
            return self.log_text(old) + self.log_text()
        pid = self.start(max_kb=4)
        with harness.socket.create_connection(("127.0.0.1", self.control_port),
                                              harness.TIMEOUT) as c:
            c.settimeout(harness.TIMEOUT)
            for n in range(1, 121):
                c.sendall(b"OPTIONS rtsp://x/ RTSP/1.0\r\nCSeq: %d\r\n\r\n" % n)
                harness.read_rtsp_reply(c)
                self.assertLessEqual(size(self.log), bound)
                self.assertLessEqual(size(old), bound)
                if n % 20 == 0:
                    harness.wait_until(lambda: "cseq: %d\n" % n in both(),
                                       what="request %d in the log" % n)
                    seen = [int(v) for v in re.findall(r"cseq: (\d+)\n", both())]
                    self.assertEqual(seen, list(range(seen[0], n + 1)), "lines lost")
        self.assertGreater(seen[0], 1, "the log was never moved")
        self.assertNotIn("line from before", both())
        self.assertEqual(self.init("stop").returncode, 0)
        self.assertFalse(process_alive(pid))
        self.assertIn("closing app", both())
        self.assertLessEqual(size(self.log), bound)
        self.assertLessEqual(size(old), bound)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["dvbsu.log", "dvbsu.log.old", "settings", "www"]
                                + (["bb"] if "bb" in os.listdir(self.dir) else [])))

    def test_log_stays_bounded_while_running(self):
        self.check_log_bound()

    def test_log_stays_bounded_while_running_busybox(self):
        self.use_busybox()
        self.check_log_bound()

    def test_log_without_bound(self):
        with open(self.log, "w") as f:
            f.write("line from before\n" * 400)
        self.start(max_kb=0)
        self.assertEqual(self.init("stop").returncode, 0)
        text = self.log_text()
        self.assertTrue(text.startswith("line from before\n" * 400))
        self.assertIn("closing app", text)
        self.assertFalse(os.path.exists(self.log + ".old"))

    def test_files_come_from_the_www_folder_only(self):
        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        with open(os.path.join(www, "page"), "w") as f:
            f.write("served\n")
        self.start()
        with harness.socket.create_connection(("127.0.0.1", self.control_port),
                                              harness.TIMEOUT) as s:
            s.settimeout(harness.TIMEOUT)
            s.sendall(b"GET /page HTTP/1.0\r\n\r\n")
            self.assertEqual(harness.recv_until_closed(s), b"HTTP/1.0 200 OK\r\n\r\nserved\n")
        self.assertEqual(self.init("stop").returncode, 0)
        for www in ("", "www"):
            with self.subTest(DVBSU_WWW=www):
                self.settings(www=www)
                r = self.init("start")
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("absolute path", r.stderr)
                self.assertFalse(os.path.exists(self.pidfile))

    def test_bad_action(self):
        self.settings()
        r = self.init("frobnicate")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Usage", r.stderr)


if __name__ == "__main__":
    unittest.main()
