"""The packages of scripts/package: exactly the files they should hold, the
checksums, the Windows zip complete on its own (unpacked into an empty
folder, its host runs under Wine with nothing on WINEPATH, loads the zip's
DLL and reads and writes the simulator through a COM port; its Markdown
links resolve inside it), the Debian packages lintian-clean, unpacked with
dpkg -x running their host against their simulator, and libbrenlow-dev
unpacked building the example through pkg-config and find_package."""

import hashlib
import os
import re
import shutil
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
SOURCES = "brenlow-%s-src.tar.xz" % VERSION
DEB_VERSION = VERSION + "-1"
DEBS = {name: "%s_%s_i386.deb" % (name, DEB_VERSION)
        for name in ("libbrenlow0", "libbrenlow-dev", "brenlow-tools")}

# Sorted.
ZIP_FILES = ["CHANGELOG.md", "LICENSE", "README.txt", "THIRD-PARTY-NOTICES", "brenlow.dll",
             "brenlow.dll.debug", "docs/host.md", "docs/integration.md", "docs/simulator.md",
             "examples/host_loop.cpp", "include/brenlow.h", "libbrenlow.dll.a",
             "tools/LGPL_EXCEPTION.txt", "tools/LICENSE.LGPL", "tools/LICENSE.LGPLv21",
             "tools/LICENSE.LGPLv3", "tools/QtCore4.dll", "tools/brenlow-check.exe",
             "tools/brenlow-host.exe",
             "tools/libgcc_s_dw2-1.dll", "tools/libstdc++-6.dll", "tools/sample.screen"]
# The /usr tree of the Linux packages: files, and links with their targets.
PROGRAMS = ["bin/brenlow-host", "bin/brenlow-sim", "bin/brenlow-gateway"]
MAN_PAGES = ["share/man/man1/brenlow-host.1.gz", "share/man/man1/brenlow-sim.1.gz",
             "share/man/man1/brenlow-gateway.1.gz"]
DEV_FILES = ["include/brenlow.h", "lib/i386-linux-gnu/pkgconfig/brenlow.pc",
             "lib/i386-linux-gnu/cmake/brenlow/brenlowConfig.cmake",
             "lib/i386-linux-gnu/cmake/brenlow/brenlowConfigVersion.cmake"]
LIBRARY = "lib/i386-linux-gnu/libbrenlow.so.%s" % VERSION
LINUX_FILES = PROGRAMS + MAN_PAGES + DEV_FILES + [LIBRARY] + [
    "share/doc/brenlow/" + name for name in [
        "README.txt", "LICENSE", "THIRD-PARTY-NOTICES", "CHANGELOG.md", "integration.md",
        "host.md", "simulator.md", "gateway.md", "examples/host_loop.cpp",
        "examples/gateway.screen", "examples/brenlow-gateway.service"]]
MAJOR = VERSION.split(".")[0]
SONAME_LINK = {"lib/i386-linux-gnu/libbrenlow.so.%s" % MAJOR: "libbrenlow.so.%s" % VERSION}
DEV_LINK = {"lib/i386-linux-gnu/libbrenlow.so": "libbrenlow.so.%s" % MAJOR}
LINUX_LINKS = dict(SONAME_LINK, **DEV_LINK)
# What each Debian package holds under /usr beside its copyright,
# changelog.Debian.gz, THIRD-PARTY-NOTICES.gz and lintian override, and its
# links.
DEB_DOCS = ["copyright", "changelog.Debian.gz", "THIRD-PARTY-NOTICES.gz"]
DEB_FILES = {
    "libbrenlow0": ([LIBRARY], SONAME_LINK),
    "libbrenlow-dev": (DEV_FILES + ["share/doc/libbrenlow-dev/integration.md",
                                    "share/doc/libbrenlow-dev/examples/host_loop.cpp"], DEV_LINK),
    "brenlow-tools": (PROGRAMS + MAN_PAGES + [
        "share/doc/brenlow-tools/" + name for name in [
            "host.md", "simulator.md", "gateway.md", "examples/gateway.screen",
            "examples/brenlow-gateway.service"]], {}),
}

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED_SOURCES = {"include/brenlow.h": "driver/brenlow.h",
                   "docs/integration.md": "docs/integration.md",
                   "docs/host.md": "docs/host.md",
                   "docs/simulator.md": "docs/simulator.md",
                   "examples/host_loop.cpp": "examples/host_loop.cpp",
                   "tools/sample.screen": "host/examples/sample.screen",
                   "LICENSE": "LICENSE", "THIRD-PARTY-NOTICES": "THIRD-PARTY-NOTICES",
                   "CHANGELOG.md": "CHANGELOG.md"}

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


def markdown_links(path):
    """The links of a Markdown file to files, as (target, anchor), outside
    code blocks."""
    with open(path) as f:
        text = re.sub(r"(?ms)^```.*?^```", "", f.read())
    links = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if not re.match(r"^[a-z]+:", target):
            file, _, anchor = target.partition("#")
            links.append((file, anchor))
    return links


def heading_anchors(path):
    """The anchors of a Markdown file's headings, as a renderer makes them."""
    with open(path) as f:
        text = re.sub(r"(?ms)^```.*?^```", "", f.read())
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"(?m)^#+ (.*)$", text)}


def unpacked_debs(root, names):
    for name in names:
        result = run(["dpkg", "-x", dist(DEBS[name]), root])
        if result.returncode != 0:
            raise AssertionError(result)


class Contents(unittest.TestCase):
    def test_dist_holds_the_packages_and_their_checksums(self):
        packages = sorted([ZIP, TARBALL, SOURCES, *DEBS.values()])
        self.assertEqual(sorted(os.listdir(DIST)), sorted(packages + ["SHA256SUMS"]))
        with open(dist("SHA256SUMS")) as f:
            lines = f.read().splitlines()
        expected = []
        for name in packages:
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
        for name in ZIP_FILES:
            if name != "README.txt":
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

    def test_the_debs(self):
        for name, (files, links) in DEB_FILES.items():
            with self.subTest(package=name):
                fields = run(["dpkg-deb", "-f", dist(DEBS[name])]).stdout
                control = dict(re.findall(r"(?m)^([A-Za-z-]+): (.*)$", fields))
                self.assertEqual((control["Package"], control["Version"],
                                  control["Architecture"]), (name, DEB_VERSION, "i386"))
                # Each takes over files of the single package of before.
                self.assertEqual(control["Replaces"], "brenlow (<< %s)" % DEB_VERSION)
                self.assertEqual(control["Breaks"], "brenlow (<< %s)" % DEB_VERSION)
                listing = run(["dpkg-deb", "-c", dist(DEBS[name])]).stdout.splitlines()
                found, found_links = [], {}
                for line in listing:
                    mode, owner, path = line.split()[0], line.split()[1], line.split()[5]
                    self.assertEqual(owner, "root/root", line)
                    path = path[len("./usr/"):]
                    if mode.startswith("-"):
                        found.append(path)
                    elif mode.startswith("l"):
                        found_links[path] = line.split(" -> ")[1]
                self.assertEqual(sorted(found), sorted(
                    files + ["share/doc/%s/%s" % (name, d) for d in DEB_DOCS] +
                    ["share/lintian/overrides/" + name]))
                self.assertEqual(found_links, links)

    def test_the_debs_dependencies(self):
        def control(name):
            fields = run(["dpkg-deb", "-f", dist(DEBS[name])]).stdout
            return dict(re.findall(r"(?m)^([A-Za-z-]+): (.*)$", fields))
        library, dev, tools = (control(n) for n in DEBS)
        self.assertRegex(library["Depends"], r"\blibqt5core5a\b")
        self.assertEqual((library["Multi-Arch"], dev["Multi-Arch"]), ("same", "same"))
        self.assertNotIn("Multi-Arch", tools)
        self.assertIn("libbrenlow0 (= %s)" % DEB_VERSION, dev["Depends"])
        # The programs load the library at run time, so dpkg-shlibdeps cannot
        # see it; the gateway's libraries: libmodbus gives it only its
        # protocol's names, in its header.
        self.assertIn("libbrenlow0 (= %s)" % DEB_VERSION, tools["Depends"])
        self.assertRegex(tools["Depends"], r"\blibmosquitto1\b")
        self.assertRegex(tools["Depends"], r"\blibssl3\b")
        self.assertNotIn("libmodbus", tools["Depends"])
        with tempfile.TemporaryDirectory() as folder:
            run(["dpkg-deb", "-e", dist(DEBS["libbrenlow0"]), folder])
            with open(os.path.join(folder, "shlibs")) as f:
                self.assertEqual(f.read(), "libbrenlow %s libbrenlow0 (>= %s)\n" % (MAJOR, VERSION))
            with open(os.path.join(folder, "triggers")) as f:
                self.assertEqual(f.read(), "activate-noawait ldconfig\n")
            with open(os.path.join(folder, "symbols")) as f:
                symbols = f.read().splitlines()
            with open(os.path.join(SOURCE_DIR, "tests", "exported_symbols.txt")) as f:
                exported = sorted(l.split()[-1] for l in f.read().splitlines() if l.strip())
        self.assertEqual(symbols[0], "libbrenlow.so.%s libbrenlow0 #MINVER#" % MAJOR)
        self.assertEqual(sorted(l.split()[0] for l in symbols if l.startswith(" ")),
                         ["%s@Base" % n for n in exported])

    def test_lintian_finds_no_error_or_warning(self):
        result = run(["lintian", "--no-cfg", "--fail-on", "error,warning",
                      *[dist(d) for d in DEBS.values()]])
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(re.findall(r"(?m)^[EW]: .*$", result.stdout), [], result)

    def test_each_package_names_the_licence_and_the_newest_changes(self):
        with open(os.path.join(SOURCE_DIR, "CHANGELOG.md")) as f:
            newest = re.search(r"(?m)^## (\S+) ", f.read()).group(1)
        self.assertEqual(newest, VERSION)
        with zipfile.ZipFile(dist(ZIP)) as z:
            self.assertIn("LICENSE                   brenlow's licence: MIT",
                          z.read("README.txt").decode())
        with tarfile.open(dist(TARBALL)) as tar:
            readme = tar.extractfile("brenlow-%s-linux-i386/share/doc/brenlow/README.txt"
                                     % VERSION).read().decode()
        self.assertIn("Licence: MIT", readme)
        # The gateway's runtime packages, named for apt.
        self.assertIn("apt-get install libqt5core5a:i386 libmosquitto1:i386 libssl3:i386",
                      readme)
        for name in DEBS:
            with self.subTest(package=name), tempfile.TemporaryDirectory() as root:
                unpacked_debs(root, [name])
                docs = os.path.join(root, "usr", "share", "doc", name)
                with open(os.path.join(docs, "copyright")) as f:
                    copyright = f.read()
                self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/"
                                                     "packaging-manuals/copyright-format/1.0/"))
                self.assertIn("\nLicense: Expat\n", copyright)
                changelog = run(["zcat", os.path.join(docs, "changelog.Debian.gz")]).stdout
                self.assertTrue(changelog.startswith("brenlow (%s) unstable;" % DEB_VERSION),
                                changelog)
                notices = run(["zcat", os.path.join(docs, "THIRD-PARTY-NOTICES.gz")]).stdout
                with open(os.path.join(SOURCE_DIR, "THIRD-PARTY-NOTICES")) as f:
                    self.assertEqual(notices, f.read())

    def test_the_sources(self):
        top = "brenlow-%s/" % VERSION
        with tarfile.open(dist(SOURCES)) as tar:
            members = tar.getmembers()
            names = {m.name[len(top):] for m in members if m.isfile()}
            for member in members:
                self.assertTrue((member.name + "/").startswith(top), member.name)
                self.assertEqual((member.uid, member.gid, member.uname), (0, 0, "root"))
            with open(os.path.join(SOURCE_DIR, "driver", "brenlow.h"), "rb") as f:
                self.assertEqual(tar.extractfile(top + "driver/brenlow.h").read(), f.read())
            # The Qt source that built the zip's QtCore4.dll: scripts/qt4 names
            # its install after the tarball's checksum.
            qt = tar.extractfile(top + "third-party/qt-4.8.7-corelib-subset.tar.xz").read()
        for name in ["CMakeLists.txt", "LICENSE", "THIRD-PARTY-NOTICES", "scripts/qt4",
                     "third-party/open62541-1.5.7-subset.tar.xz"]:
            self.assertIn(name, names)
        self.assertFalse([n for n in names if n.startswith(("build/", "dist/", ".git/"))])
        qt_dir = os.path.realpath(os.path.join(os.environ["BRENLOW_QT_BINARY_DIR"], ".."))
        self.assertTrue(qt_dir.endswith("-" + hashlib.sha256(qt).hexdigest()[:12]), qt_dir)

    def test_the_zips_markdown_links_resolve_inside_it(self):
        with tempfile.TemporaryDirectory() as folder:
            with zipfile.ZipFile(dist(ZIP)) as z:
                z.extractall(folder)
            pages = [n for n in ZIP_FILES if n.endswith(".md")]
            self.assertIn("docs/integration.md", pages)
            for page in pages:
                path = os.path.join(folder, page)
                for target, anchor in markdown_links(path):
                    with self.subTest(page=page, link=target + "#" + anchor):
                        linked = os.path.normpath(os.path.join(os.path.dirname(path),
                                                               target)) if target else path
                        self.assertTrue(linked.startswith(folder + os.sep))
                        self.assertTrue(os.path.isfile(linked))
                        if anchor:
                            self.assertIn(anchor, heading_anchors(linked))
            with open(os.path.join(folder, "docs", "integration.md")) as f:
                guide = f.read()
        self.assertTrue("`include/brenlow.h`" in guide and "driver/brenlow.h" not in guide)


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
    """The .debs' files unpacked with dpkg -x: the host loads the library by
    its SONAME and runs its simulator."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.workdir, "root")
        unpacked_debs(self.root, ["libbrenlow0", "brenlow-tools"])
        self.host = os.path.join(self.root, "usr", "bin", "brenlow-host")

    def test_version_names_the_packaged_library(self):
        result = run([self.host, "--version"])
        self.assertEqual(result.returncode, 0, result)
        library = os.path.join(self.root, "usr", "lib", "i386-linux-gnu", "libbrenlow.so." + MAJOR)
        self.assertEqual(result.stdout.splitlines(),
                         ["brenlow-host " + VERSION, "library: " + library])
        sim = run([os.path.join(self.root, "usr", "bin", "brenlow-sim"), "--version"])
        self.assertEqual(sim.stdout, "brenlow-sim %s\n" % VERSION)

    def test_the_gateway_finds_its_library_and_checks_its_example(self):
        docs = os.path.join(self.root, "usr", "share", "doc", "brenlow-tools", "examples")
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


class ManualPages(unittest.TestCase):
    """The manual pages of brenlow-tools, written from each program's --help:
    every option the help lists is an entry of the page, and man reads the
    page without a warning."""

    def test_each_page_has_every_option_of_its_program(self):
        with tempfile.TemporaryDirectory() as root:
            unpacked_debs(root, ["libbrenlow0", "brenlow-tools"])
            for program in ["brenlow-host", "brenlow-sim", "brenlow-gateway"]:
                with self.subTest(program=program):
                    page = os.path.join(root, "usr", "share", "man", "man1", program + ".1.gz")
                    source = run(["zcat", page]).stdout
                    self.assertTrue(source.startswith('.TH %s 1 "' % program.upper()), source)
                    self.assertIn('"brenlow %s"' % VERSION, source.split("\n")[0])
                    # The options at the start of the help's entries, and the
                    # page's entries.
                    help_text = run([os.path.join(root, "usr", "bin", program), "--help"]).stdout
                    options = set()
                    for line in re.findall(r"(?m)^  +(-.*?)(?:  |$)", help_text):
                        options.update(re.findall(r"(?:^|[ ,])(--?[a-zA-Z][-a-zA-Z0-9]*)", line))
                    self.assertIn("--help", options)
                    terms = " ".join(re.findall(r"(?m)^\\fB(.*)\\fR$", source))
                    terms = terms.replace("\\-", "-")
                    missing = [o for o in sorted(options)
                               if not re.search(r"(?:^|[ ,])%s\b" % re.escape(o), terms)]
                    self.assertEqual(missing, [])
                    checked = subprocess.run(
                        ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                        capture_output=True, text=True, timeout=60,
                        env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                    self.assertEqual((checked.returncode, checked.stderr), (0, ""))


def dpkg_in(root, *args):
    """dpkg on the throwaway root's own database; the root holds nothing the
    packages depend on, and dpkg runs as whoever runs the test."""
    return run(["dpkg", "--root=" + root, "--log=/dev/null",
                "--force-depends,architecture,not-root", *args])


class DevelopmentPackage(E2ETestCase):
    """libbrenlow0 and libbrenlow-dev installed with dpkg into a throwaway
    root: the example they ship builds through pkg-config and through CMake's
    find_package, and runs against the root's library; removed, they leave
    no /usr behind."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.workdir, "root")
        for folder in ["info", "updates"]:
            os.makedirs(os.path.join(self.root, "var", "lib", "dpkg", folder))
        open(os.path.join(self.root, "var", "lib", "dpkg", "status"), "w").close()
        installed = dpkg_in(self.root, "-i", dist(DEBS["libbrenlow0"]),
                            dist(DEBS["libbrenlow-dev"]))
        self.assertEqual(installed.returncode, 0, installed)
        self.usr = os.path.join(self.root, "usr")
        self.example = os.path.join(self.usr, "share", "doc", "libbrenlow-dev", "examples",
                                    "host_loop.cpp")
        self.library = os.path.join(self.usr, "lib", "i386-linux-gnu", "libbrenlow.so." + MAJOR)

    def assert_runs(self, program):
        sim = self.simulator(preload(D_100=4660, D_101=43981, M_13=1))
        result = run([program, self.library, sim.link])
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stdout.splitlines()[0], "D100: 4660 43981")
        self.assertIn("D200 written and read back: 4661", result.stdout)

    def test_builds_through_pkg_config(self):
        env = dict(os.environ, PKG_CONFIG_PATH=os.pathsep.join(
            [os.path.join(self.usr, "lib", "i386-linux-gnu", "pkgconfig"),
             "/usr/lib/i386-linux-gnu/pkgconfig"]))
        flags = run(["pkg-config", "--cflags", "--libs", "brenlow"], env=env)
        self.assertEqual(flags.returncode, 0, flags)
        includes = [os.path.normpath(f[2:]) for f in flags.stdout.split() if f.startswith("-I")]
        self.assertIn(os.path.join(self.usr, "include"), includes)
        version = run(["pkg-config", "--modversion", "brenlow"], env=env)
        self.assertEqual(version.stdout.strip(), VERSION)
        program = os.path.join(self.workdir, "host_loop")
        built = run(["g++", "-m32", "-std=c++17", "-fPIC", self.example, "-o", program,
                     *flags.stdout.split(), "-ldl", "-pthread"], env=env)
        self.assertEqual(built.returncode, 0, built)
        self.assert_runs(program)

    def test_installs_and_removes_cleanly(self):
        listed = dpkg_in(self.root, "-l", "libbrenlow0", "libbrenlow-dev").stdout
        self.assertRegex(listed, r"(?m)^ii  libbrenlow0:i386 +%s " % re.escape(DEB_VERSION))
        self.assertRegex(listed, r"(?m)^ii  libbrenlow-dev:i386 +%s " % re.escape(DEB_VERSION))
        removed = dpkg_in(self.root, "--purge", "libbrenlow-dev", "libbrenlow0")
        self.assertEqual(removed.returncode, 0, removed)
        # dpkg made /usr for them, and takes it away with them.
        self.assertFalse(os.path.exists(self.usr))

    def test_builds_through_find_package(self):
        build = os.path.join(self.workdir, "build")
        configured = run(["cmake", "-S", os.path.join(os.path.dirname(__file__), "find_package"),
                          "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(
                              SOURCE_DIR, "cmake", "linux-i386.cmake"),
                          "-DCMAKE_PREFIX_PATH=" + self.usr, "-DHOST_LOOP=" + self.example])
        self.assertEqual(configured.returncode, 0, configured)
        built = run(["cmake", "--build", build])
        self.assertEqual(built.returncode, 0, built)
        self.assert_runs(os.path.join(build, "host_loop"))


if __name__ == "__main__":
    unittest.main()
