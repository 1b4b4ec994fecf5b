"""The packages of scripts/package: exactly the files they should hold, the
checksums, the Windows zip complete on its own (unpacked into an empty
folder, its host runs under Wine with nothing on WINEPATH, loads the zip's
DLL and reads and writes the simulator through a COM port), and the .deb
unpacked with dpkg -x running its host against its simulator."""

import hashlib
import os
import re
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

from e2e_support import E2ETestCase, HostResult, preload
from version_resource_test import version_resource
from windows_host_test import WindowsHostCase, setUpModule, tearDownModule  # noqa: F401

DIST = os.environ.get("BRENLOW_DIST", "")
VERSION = os.environ.get("BRENLOW_VERSION", "")
PREFIX = os.environ.get("BRENLOW_WINE_PREFIX", "")

ZIP = "brenlow-%s-win32.zip" % VERSION
TARBALL = "brenlow-%s-linux-i386.tar.gz" % VERSION
DEB = "brenlow_%s_i386.deb" % VERSION

# Sorted, README.txt first.
ZIP_FILES = ["README.txt", "brenlow.dll", "brenlow.dll.debug", "docs/integration.md",
             "examples/host_loop.cpp", "include/brenlow.h", "libbrenlow.dll.a",
             "tools/LGPL_EXCEPTION.txt", "tools/LICENSE.LGPL", "tools/LICENSE.LGPLv21",
             "tools/LICENSE.LGPLv3", "tools/QtCore4.dll", "tools/brenlow-check.exe",
             "tools/brenlow-host.exe",
             "tools/libgcc_s_dw2-1.dll", "tools/libstdc++-6.dll", "tools/sample.screen"]
# The /usr tree of the Linux packages: files, and links with their targets.
LINUX_FILES = ["bin/brenlow-host", "bin/brenlow-sim", "bin/brenlow-gateway", "include/brenlow.h",
               "lib/i386-linux-gnu/libbrenlow.so.%s" % VERSION,
               "share/doc/brenlow/README.txt", "share/doc/brenlow/examples/host_loop.cpp",
               "share/doc/brenlow/integration.md", "share/doc/brenlow/gateway.md",
               "share/doc/brenlow/examples/gateway.screen",
               "share/doc/brenlow/examples/brenlow-gateway.service"]
MAJOR = VERSION.split(".")[0]
LINUX_LINKS = {"lib/i386-linux-gnu/libbrenlow.so": "libbrenlow.so.%s" % MAJOR,
               "lib/i386-linux-gnu/libbrenlow.so.%s" % MAJOR: "libbrenlow.so.%s" % VERSION}

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED_SOURCES = {"include/brenlow.h": "driver/brenlow.h",
                   "docs/integration.md": "docs/integration.md",
                   "examples/host_loop.cpp": "examples/host_loop.cpp",
                   "tools/sample.screen": "host/examples/sample.screen"}

READS = ["--var", "D:100:2", "--var", "M:10:8", "--write", "D:200=1,2", "--write", "M:5=1",
         "--read-once", "D:200:2", "--json"]
PRELOAD = preload(D_100=4660, D_101=43981, M_13=1)


def dist(name):
    return os.path.join(DIST, name)


def run(command, env=None, cwd=None):
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60, env=env, cwd=cwd)
    return HostResult(proc.returncode, proc.stdout, proc.stderr)


def bare_wine():
    """Wine in the build's prefix with no WINEPATH: a program finds only what
    lies beside it and Windows' own DLLs."""
    env = {k: v for k, v in os.environ.items() if k not in ("WINEPATH", "DISPLAY",
                                                             "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=PREFIX, WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def assert_reads_and_writes(case, result, sim):
    """The run of READS against a controller of PRELOAD."""
    case.assertEqual(result.returncode, 0, result)
    report = result.json()
    case.assertEqual([v["values"] for v in report["vars"]],
                     [[4660, 43981], [0, 0, 0, 1, 0, 0, 0, 0]])
    case.assertTrue(all(w["status"] == 1 for w in report["writes"]), report)
    case.assertEqual(report["onceReads"][0]["values"], [1, 2])
    sim.wait_memory({("D", "200"): 1, ("D", "201"): 2, ("M", "5"): 1})


class Contents(unittest.TestCase):
    def test_dist_holds_the_three_packages_and_their_checksums(self):
        self.assertEqual(sorted(os.listdir(DIST)), sorted([ZIP, TARBALL, DEB, "SHA256SUMS"]))
        with open(dist("SHA256SUMS")) as f:
            lines = f.read().splitlines()
        expected = []
        for name in sorted([ZIP, TARBALL, DEB]):
            with open(dist(name), "rb") as f:
                expected.append("%s  %s" % (hashlib.sha256(f.read()).hexdigest(), name))
        self.assertEqual(lines, expected)
        checked = run(["sha256sum", "-c", "SHA256SUMS"], cwd=DIST)
        self.assertEqual(checked.returncode, 0, checked)

    def test_the_zip(self):
        with zipfile.ZipFile(dist(ZIP)) as z:
            self.assertEqual(sorted(z.namelist()), ZIP_FILES)
            readme = z.read("README.txt")
            for shipped, source in SHIPPED_SOURCES.items():
                with open(os.path.join(SOURCE_DIR, source), "rb") as f:
                    self.assertEqual(z.read(shipped), f.read(), shipped)
        # CRLF line ends, every one, and each file of the zip explained.
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""))
        for name in ZIP_FILES[1:]:
            self.assertIn(name, readme.decode())

    def test_the_dll_stripped_with_its_debug_information_apart(self):
        with tempfile.TemporaryDirectory() as folder:
            with zipfile.ZipFile(dist(ZIP)) as z:
                z.extractall(folder)
            dll = os.path.join(folder, "brenlow.dll")
            sections = run(["i686-w64-mingw32-objdump", "-h", dll]).stdout
            debug_sections = run(["i686-w64-mingw32-objdump", "-h", dll + ".debug"]).stdout
            self.assertNotIn(".debug_info", sections)
            self.assertIn(".gnu_debuglink", sections)
            self.assertIn(".debug_info", debug_sections)
            link = run(["i686-w64-mingw32-objcopy", "--dump-section",
                        ".gnu_debuglink=" + os.path.join(folder, "link"), dll,
                        os.path.join(folder, "copy.dll")])
            self.assertEqual(link.returncode, 0, link)
            with open(os.path.join(folder, "link"), "rb") as f:
                self.assertTrue(f.read().startswith(b"brenlow.dll.debug\0"))
            numbers, _, strings, _ = version_resource(dll)
            self.assertEqual(strings["FileVersion"], VERSION)
            for name in ["brenlow.dll", "tools/brenlow-host.exe", "tools/QtCore4.dll"]:
                stamp = run(["i686-w64-mingw32-objdump", "-p", os.path.join(folder, name)])
                self.assertRegex(stamp.stdout, r"(?m)^Time/Date\s+Thu Jan  1 00:00:00 1970$",
                                 name)

    def test_the_tarball(self):
        top = "brenlow-%s-linux-i386/" % VERSION
        with tarfile.open(dist(TARBALL)) as tar:
            members = tar.getmembers()
        for member in members:
            self.assertTrue((member.name + "/").startswith(top), member.name)
            self.assertEqual((member.uid, member.gid, member.uname), (0, 0, "root"))
        files = sorted(m.name[len(top):] for m in members if m.isfile())
        links = {m.name[len(top):]: m.linkname for m in members if m.issym()}
        self.assertEqual(files, sorted(LINUX_FILES))
        self.assertEqual(links, LINUX_LINKS)
        self.assertEqual(len(members), len(files) + len(links) + len([m for m in members
                                                                      if m.isdir()]))

    def test_the_deb(self):
        fields = run(["dpkg-deb", "-f", dist(DEB)]).stdout
        control = dict(re.findall(r"(?m)^([A-Za-z-]+): (.*)$", fields))
        self.assertEqual((control["Package"], control["Version"], control["Architecture"]),
                         ("brenlow", VERSION, "i386"))
        self.assertIn("libqt5core5a:i386", control["Depends"])
        # The gateway's libraries: libmodbus gives it only its protocol's
        # names, in its header, so nothing of it is needed at run time.
        self.assertRegex(control["Depends"], r"\blibmosquitto1\b")
        self.assertRegex(control["Depends"], r"\blibssl3\b")
        self.assertNotIn("libmodbus", control["Depends"])
        self.assertNotIn("Multi-Arch", control)
        listing = run(["dpkg-deb", "-c", dist(DEB)]).stdout.splitlines()
        files, links = [], {}
        for line in listing:
            mode, owner, path = line.split()[0], line.split()[1], line.split()[5]
            self.assertEqual(owner, "root/root", line)
            path = path[len("./usr/"):]
            if mode.startswith("-"):
                files.append(path)
            elif mode.startswith("l"):
                links[path] = line.split(" -> ")[1]
        self.assertEqual(sorted(files), sorted(LINUX_FILES))
        self.assertEqual(links, LINUX_LINKS)


class WindowsBundle(WindowsHostCase):
    """The zip unpacked into an empty folder: everything its host needs."""

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.workdir, "unpacked")
        os.mkdir(self.folder)
        with zipfile.ZipFile(dist(ZIP)) as z:
            z.extractall(self.folder)
        self.host = os.path.join(self.folder, "tools", "brenlow-host.exe")

    def run_bundled(self, *args):
        return run(["wine", self.host, *args], env=bare_wine())

    def test_version_names_the_packaged_dll(self):
        result = self.run_bundled("--version")
        self.assertEqual(result.returncode, 0, result)
        dll = "Z:" + os.path.join(self.folder, "brenlow.dll")
        self.assertEqual(result.stdout.splitlines(),
                         ["brenlow-host " + VERSION, "library: " + dll])

    def test_reads_and_writes_through_a_com_port(self):
        sim, port = self.controller(PRELOAD)
        assert_reads_and_writes(self, self.run_bundled("--port", port, *READS), sim)

    def test_the_sample_screen(self):
        _, port = self.controller(PRELOAD)
        screen = "Z:" + os.path.join(self.folder, "tools", "sample.screen").replace("/", "\\")
        result = self.run_bundled("--port", port, "--screen", screen, "--json")
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("Part counter", [v["name"] for v in result.json()["vars"]])


class DebianPackage(E2ETestCase):
    """The .deb's files unpacked with dpkg -x: its host loads its library and
    runs its simulator."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.workdir, "root")
        result = run(["dpkg", "-x", dist(DEB), self.root])
        self.assertEqual(result.returncode, 0, result)
        self.host = os.path.join(self.root, "usr", "bin", "brenlow-host")

    def test_version_names_the_packaged_library(self):
        result = run([self.host, "--version"])
        self.assertEqual(result.returncode, 0, result)
        library = os.path.join(self.root, "usr", "lib", "i386-linux-gnu", "libbrenlow.so")
        self.assertEqual(result.stdout.splitlines(),
                         ["brenlow-host " + VERSION, "library: " + library])
        sim = run([os.path.join(self.root, "usr", "bin", "brenlow-sim"), "--version"])
        self.assertEqual(sim.stdout, "brenlow-sim %s\n" % VERSION)

    def test_the_gateway_finds_its_library_and_checks_its_example(self):
        docs = os.path.join(self.root, "usr", "share", "doc", "brenlow", "examples")
        result = run([os.path.join(self.root, "usr", "bin", "brenlow-gateway"), "--check",
                      "--port", "/dev/null", "--screen", os.path.join(docs, "gateway.screen"),
                      "--modbus-listen", "1502"])
        self.assertEqual(result.returncode, 0, result)
        self.assertIn("6 MQTT point(s), 5 Modbus mapping(s)", result.stdout)

    def test_reads_and_writes_its_own_simulator(self):
        sim = self.simulator(PRELOAD)
        assert_reads_and_writes(self, run([self.host, "--port", sim.link, *READS]), sim)
        # Without --port the host starts the simulator beside it.
        embedded = run([self.host, "--sim-arg=" + PRELOAD, "--var", "D:100:2", "--json"])
        self.assertEqual(embedded.returncode, 0, embedded)
        self.assertEqual(embedded.json()["vars"][0]["values"], [4660, 43981])


if __name__ == "__main__":
    unittest.main()
