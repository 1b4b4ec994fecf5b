"""The Windows files of the zip against the minimum Windows that the
integration guide states for each (its Requirements table): every PE file of
the zip is in the table; a file for Windows XP has PE OS and subsystem
versions of at most 5.1 and imports only XP's own DLLs and the zip's, and of
KERNEL32.dll and msvcrt.dll only names that XP SP3 exports
(windows_xp_sp3_exports.txt); the DLLs built here carry no time stamp in
their export tables."""

import os
import re
import tempfile
import unittest
import zipfile

import pefile

DIST = os.environ.get("BRENLOW_DIST", "")
VERSION = os.environ.get("BRENLOW_VERSION", "")
ZIP = os.path.join(DIST, "brenlow-%s-win32.zip" % VERSION)
HERE = os.path.dirname(os.path.abspath(__file__))
XP_EXPORTS = os.path.join(HERE, "windows_xp_sp3_exports.txt")
# XP's own DLLs besides KERNEL32 and msvcrt that the files import (QtCore4.dll);
# Qt 4.8 supports XP and looks newer functions up at run time.
XP_SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll", "ole32.dll",
                  "ws2_32.dll"}
# The winpthreads DLL of MinGW-w64's POSIX thread model, which the zip shipped
# before: it imports Vista's GetTickCount64.
POSIX_WINPTHREAD = "/usr/i686-w64-mingw32/lib/libwinpthread-1.dll"
MINIMUMS = {"Windows XP SP3": (5, 1), "Windows Vista": (6, 0)}


def xp_exports():
    """{lower-case DLL name: its exported names} of the list."""
    exports, dll = {}, None
    with open(XP_EXPORTS) as f:
        for line in f:
            line = line.split("#")[0].strip()
            if line.startswith("["):
                dll = line.strip("[]").lower()
                exports[dll] = set()
            elif line:
                exports[dll].add(line)
    return exports


def load(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
                               pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    return pe


def imports(pe):
    """{DLL name as imported: [names, '#ordinal' for one by ordinal]}."""
    return {e.dll.decode(): [i.name.decode() if i.name else "#%d" % i.ordinal
                             for i in e.imports]
            for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def missing_on_xp(pe, exports, own_dlls):
    """What the file imports that XP SP3 lacks: DLLs neither XP's nor the
    zip's, and KERNEL32/msvcrt names not on the list."""
    missing = []
    for dll, names in imports(pe).items():
        lower = dll.lower()
        if lower in exports:
            missing += ["%s!%s" % (dll, n) for n in names if n not in exports[lower]]
        elif lower not in XP_SYSTEM_DLLS and lower not in own_dlls:
            missing.append(dll)
    return missing


def stated_minimums(guide):
    """{zip path: minimum Windows} of the rows of the guide's Requirements
    table whose first cell names files."""
    section = guide.split("\n## Requirements\n", 1)[1].split("\n## ", 1)[0]
    minimums = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and cells[1] in MINIMUMS:
            for name in re.findall(r"`([^`]+\.(?:dll|exe))`", cells[0]):
                minimums[name] = cells[1]
    return minimums


class WindowsFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(cls.folder.name)
            # The debug information apart is a PE file too, but no program.
            cls.pe_files = sorted(n for n in z.namelist()
                                  if z.read(n)[:2] == b"MZ" and not n.endswith(".debug"))
        with open(os.path.join(cls.folder.name, "docs", "integration.md")) as f:
            cls.minimums = stated_minimums(f.read())
        cls.exports = xp_exports()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def pe(self, name):
        return load(os.path.join(self.folder.name, name))

    def test_the_guide_states_the_minimum_windows_of_every_windows_file(self):
        self.assertEqual(sorted(self.minimums), self.pe_files)
        self.assertEqual(self.minimums["brenlow.dll"], "Windows XP SP3")

    def test_each_file_runs_on_its_stated_windows(self):
        own = {os.path.basename(n).lower() for n in self.pe_files}
        for name, minimum in self.minimums.items():
            with self.subTest(name=name):
                pe = self.pe(name)
                header = pe.OPTIONAL_HEADER
                for version in [(header.MajorOperatingSystemVersion,
                                 header.MinorOperatingSystemVersion),
                                (header.MajorSubsystemVersion, header.MinorSubsystemVersion)]:
                    self.assertLessEqual(version, MINIMUMS[minimum])
                if minimum == "Windows XP SP3":
                    self.assertEqual(missing_on_xp(pe, self.exports, own), [])

    def test_the_files_built_here_are_marked_for_xp(self):
        for name in ["brenlow.dll", "tools/QtCore4.dll", "tools/brenlow-check.exe"]:
            with self.subTest(name=name):
                header = self.pe(name).OPTIONAL_HEADER
                self.assertEqual((header.MajorOperatingSystemVersion,
                                  header.MinorOperatingSystemVersion,
                                  header.MajorSubsystemVersion,
                                  header.MinorSubsystemVersion), (5, 1, 5, 1))

    def test_the_dll_imports_only_qt_and_windows_xp_own(self):
        dlls = sorted(d.lower() for d in imports(self.pe("brenlow.dll")))
        self.assertEqual(dlls, ["kernel32.dll", "msvcrt.dll", "qtcore4.dll"])

    def test_the_export_tables_of_the_dlls_built_here_carry_no_time_stamp(self):
        for name in ["brenlow.dll", "tools/QtCore4.dll"]:
            with self.subTest(name=name):
                self.assertEqual(self.pe(name).DIRECTORY_ENTRY_EXPORT.struct.TimeDateStamp, 0)

    def test_the_check_finds_what_xp_lacks(self):
        # The POSIX thread model's winpthreads, which brenlow.dll linked in
        # and the zip shipped before, needs Vista.
        missing = missing_on_xp(load(POSIX_WINPTHREAD), self.exports, set())
        self.assertIn("KERNEL32.dll!GetTickCount64", missing)


if __name__ == "__main__":
    unittest.main()
