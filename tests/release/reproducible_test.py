"""The packages are the same bytes when made from the same sources on another
machine: from a copy of this checkout's files in another folder, with
another cache folder (XDG_CACHE_HOME) into which scripts/qt4 builds the
Windows QtCore 4.8.7 and scripts/open62541 the gateway's OPC UA stack again,
built from nothing there with the commit's time.
And no file of the packages names the folder of this checkout or of its Qt
cache. The second build, QtCore and the two presets' shipped targets, takes
about a minute on 6 cores and two on 2."""

import filecmp
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

DIST = os.environ.get("BRENLOW_DIST", "")
VERSION = os.environ.get("BRENLOW_VERSION", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QT4_SOURCE = os.environ.get("BRENLOW_QT4_SOURCE") or os.path.join(
    os.path.dirname(SOURCE_DIR), "shared", "qt4", "qt-4.8.7-corelib-subset.tar.xz")
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "brenlow")
TIMEOUT = 1500


def git(*args):
    return subprocess.run(["git", *args], cwd=SOURCE_DIR, check=True, capture_output=True,
                          text=True).stdout


def copy_checkout(target):
    """The files git knows of or would add, as they are now in the checkout."""
    for name in git("ls-files", "-z", "--cached", "--others", "--exclude-standard").split("\0"):
        source = os.path.join(SOURCE_DIR, name)
        if name and os.path.lexists(source):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(target, name), follow_symlinks=False)


def run(command, env):
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, errors="replace", timeout=TIMEOUT)
    return result.returncode, "".join(result.stdout.splitlines(True)[-40:])


def packed_files(path):
    """(name, bytes) of every file in a zip or a tar.gz."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return [(n, z.read(n)) for n in z.namelist()]
    with tarfile.open(path) as tar:
        return [(m.name, tar.extractfile(m).read()) for m in tar.getmembers() if m.isfile()]


class Reproducible(unittest.TestCase):
    def test_a_second_build_elsewhere_gives_the_same_packages(self):
        work = tempfile.mkdtemp(prefix="brenlow-elsewhere-")
        self.addCleanup(shutil.rmtree, work, True)
        checkout = os.path.join(work, "another", "checkout")
        copy_checkout(checkout)
        env = dict(os.environ, SOURCE_DATE_EPOCH=git("log", "-1", "--format=%ct").strip(),
                   XDG_CACHE_HOME=os.path.join(work, "another-cache"),
                   BRENLOW_QT4_SOURCE=os.path.abspath(QT4_SOURCE))
        # The open62541 source the package carries, found beside this
        # checkout, not beside the copy.
        env.setdefault("BRENLOW_OPEN62541_SOURCE",
                       os.path.join(os.path.dirname(SOURCE_DIR), "shared",
                                    "open62541/open62541-1.5.7-subset.tar.xz"))
        status, log = run([os.path.join(checkout, "scripts", "qt4"), "mingw-i686"], env)
        self.assertEqual(status, 0, log)
        status, log = run([os.path.join(checkout, "scripts", "open62541"), "linux-i386"], env)
        self.assertEqual(status, 0, log)
        status, log = run([os.path.join(checkout, "scripts", "package"), "--out",
                           os.path.join(work, "dist")], env)
        self.assertEqual(status, 0, log)
        names = sorted(os.listdir(DIST))
        self.assertEqual(sorted(os.listdir(os.path.join(work, "dist"))), names)
        _, differ, missing = filecmp.cmpfiles(DIST, os.path.join(work, "dist"), names,
                                              shallow=False)
        self.assertEqual((differ, missing), ([], []))

    def test_no_packed_file_names_the_checkout_or_the_qt_cache(self):
        folders = [os.fsencode(SOURCE_DIR), os.fsencode(os.path.realpath(CACHE))]
        for package in ["brenlow-%s-win32.zip" % VERSION,
                        "brenlow-%s-linux-i386.tar.gz" % VERSION]:
            for name, data in packed_files(os.path.join(DIST, package)):
                with self.subTest(file=name):
                    self.assertEqual([f for f in folders if f in data], [])


if __name__ == "__main__":
    unittest.main()
