"""brenlow-check on the build's own QtCore4.dll and on stand-ins for the Qt
it must refuse: DLLs built here with MinGW that import stub runtime DLLs of
an older MinGW (mingwm10.dll, with libgcc_s_dw2-1.dll as the older MinGW
builds of Qt 4.8 have it), of MSVC, or none, or marked for x86-64; and a
file that is no DLL."""

import os
import subprocess
import tempfile
import unittest

from e2e_support import HOST_RUNNER
# Wine's server kept up between the runs, as for the Windows host's tests.
from windows_host_test import setUpModule, tearDownModule  # noqa: F401

CHECK = os.environ.get("BRENLOW_CHECK", "")
QT = os.environ.get("BRENLOW_QT_CORE_DLL", "")
CC = os.environ.get("BRENLOW_MINGW_CC", "i686-w64-mingw32-gcc-posix")

# (case, runtime DLLs the stand-in imports, exit status, verdict)
STAND_INS = [
    ("old MinGW", ["mingwm10.dll", "libgcc_s_dw2-1.dll"], 1,
     "does not fit: built by a MinGW GCC before 4.7, which passes a C++ member's this on the "
     "stack where brenlow.dll passes it in a register (it imports mingwm10.dll)"),
    ("MSVC", ["MSVCR90.dll"], 1,
     "does not fit: built by MSVC, whose C++ names brenlow.dll does not import "
     "(it imports MSVCR90.dll)"),
    ("no runtime", [], 1, "does not fit: imports no MinGW or MSVC runtime DLL: which compiler "
     "built it is unknown"),
]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def compile_dll(folder, name, source, libraries=()):
    with open(os.path.join(folder, name + ".c"), "w") as f:
        f.write(source)
    subprocess.run([CC, "-shared", "-o", os.path.join(folder, name),
                    os.path.join(folder, name + ".c"), *libraries], check=True)
    return os.path.join(folder, name)


def stub_function(dll):
    return "stub_" + "".join(c if c.isalnum() else "_" for c in dll)


def stand_in_qt(folder, runtimes):
    """A QtCore4.dll in its own folder that imports the stub runtimes."""
    os.makedirs(folder)
    libraries = [compile_dll(folder, dll, "__declspec(dllexport) int %s(void) { return 0; }\n"
                             % stub_function(dll)) for dll in runtimes]
    calls = "".join("int %s(void);\n" % stub_function(dll) for dll in runtimes)
    body = " + ".join(["0"] + ["%s()" % stub_function(dll) for dll in runtimes])
    return compile_dll(folder, "QtCore4.dll", calls + "__declspec(dllexport) int qt(void) "
                       "{ return %s; }\n" % body, libraries)


def check(path):
    return subprocess.run([*HOST_RUNNER, CHECK, windows_path(path)], capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def verdict(result, path):
    """The verdict of the output line, after the file's name."""
    prefix = windows_path(path) + ": "
    lines = result.stdout.splitlines()
    if len(lines) != 1 or not lines[0].startswith(prefix):
        raise AssertionError("not one line about %s: %r" % (path, result.stdout))
    return lines[0][len(prefix):]


class QtFit(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name

    def test_the_builds_own_qt_fits(self):
        result = check(QT)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(verdict(result, QT),
                         "fits: built by MinGW-w64 GCC 4.7 or later, as brenlow.dll is "
                         "(it imports libgcc_s_dw2-1.dll)")

    def test_a_qt_of_another_compiler_does_not_fit(self):
        for case, runtimes, status, text in STAND_INS:
            with self.subTest(case=case):
                qt = stand_in_qt(os.path.join(self.work, case.replace(" ", "-")), runtimes)
                result = check(qt)
                self.assertEqual(result.returncode, status, result)
                self.assertEqual(verdict(result, qt), text)

    def test_a_qt_for_another_machine_does_not_fit(self):
        qt = stand_in_qt(os.path.join(self.work, "x86-64"), ["libgcc_s_seh-1.dll"])
        with open(qt, "r+b") as f:
            f.seek(0x3C)
            f.seek(int.from_bytes(f.read(4), "little") + 4)  # the COFF header's machine
            f.write((0x8664).to_bytes(2, "little"))
        result = check(qt)
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(verdict(result, qt),
                         "does not fit: not a 32-bit x86 file; brenlow.dll is one")

    def test_a_file_that_is_no_dll(self):
        path = os.path.join(self.work, "QtCore4.dll")
        with open(path, "w") as f:
            f.write("not a DLL\n")
        result = check(path)
        self.assertEqual((result.returncode, result.stdout), (2, ""), result)
        self.assertIn("not a Windows program or DLL", result.stderr)
        missing = check(os.path.join(self.work, "none.dll"))
        self.assertEqual(missing.returncode, 2, missing)
        self.assertIn("cannot read", missing.stderr)


if __name__ == "__main__":
    unittest.main()
