"""The packages are the same bytes when made from the same sources in
another folder: a copy of this checkout's files, built from nothing there
with the commit's time."""

import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

DIST = os.environ.get("BRENLOW_DIST", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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


class Reproducible(unittest.TestCase):
    def test_a_second_build_elsewhere_gives_the_same_packages(self):
        work = tempfile.mkdtemp(prefix="brenlow-elsewhere-")
        self.addCleanup(shutil.rmtree, work, True)
        checkout = os.path.join(work, "another", "checkout")
        copy_checkout(checkout)
        env = dict(os.environ, SOURCE_DATE_EPOCH=git("log", "-1", "--format=%ct").strip())
        # The third-party sources the package carries, found beside this
        # checkout, not beside the copy.
        for variable, beside in [("BRENLOW_QT4_SOURCE", "qt4/qt-4.8.7-corelib-subset.tar.xz"),
                                 ("BRENLOW_OPEN62541_SOURCE",
                                  "open62541/open62541-1.5.7-subset.tar.xz")]:
            env.setdefault(variable, os.path.join(os.path.dirname(SOURCE_DIR), "shared", beside))
        build = subprocess.run([os.path.join(checkout, "scripts", "package"), "--out",
                                os.path.join(work, "dist")], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace",
                               timeout=1200)
        self.assertEqual(build.returncode, 0, "".join(build.stdout.splitlines(True)[-40:]))
        names = sorted(os.listdir(DIST))
        self.assertEqual(sorted(os.listdir(os.path.join(work, "dist"))), names)
        _, differ, missing = filecmp.cmpfiles(DIST, os.path.join(work, "dist"), names,
                                              shallow=False)
        self.assertEqual((differ, missing), ([], []))


if __name__ == "__main__":
    unittest.main()
