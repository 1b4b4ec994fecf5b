"""The reference host loop of examples/host_loop.cpp against brenlow-sim, on a
pseudo-terminal (under Wine, through a COM port of the build's Wine prefix):
the screen's values read from the register image, a word written through
the driver and read back by a one-shot read."""

import os
import subprocess
import unittest

from e2e_support import HOST_RUNNER, E2ETestCase, preload

HOST_LOOP = os.environ.get("BRENLOW_HOST_LOOP", "")
LIBRARY = os.environ.get("BRENLOW_LIBRARY", "")
PREFIX = os.environ.get("BRENLOW_WINE_PREFIX", "")
if PREFIX:
    # The Wine server and its services started once, holding none of the
    # runs' pipes, and kept up to the end.
    from windows_host_test import setUpModule, tearDownModule  # noqa: F401


def run_loop(*args):
    return subprocess.run([*HOST_RUNNER, HOST_LOOP, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


class HostLoop(E2ETestCase):
    def controller(self, *args):
        """brenlow-sim and the name the example opens it by."""
        if not PREFIX:
            sim = self.simulator(*args)
            return sim, sim.link
        link = os.path.join(PREFIX, "dosdevices", "com40")
        return self.simulator(*args, link_name="com40", link=link), "COM40"

    def test_reads_a_write_and_a_one_shot_read(self):
        sim, port = self.controller(preload(D_100=4660, D_101=43981, M_13=1))
        result = run_loop(LIBRARY, port)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual(result.stdout.splitlines(),
                         ["D100: 4660 43981",
                          "M0-15: " + " ".join("1" if i == 13 else "0" for i in range(16)),
                          "D200 written and read back: 4661"])
        sim.wait_memory({("D", "200"): 4661})

    def test_refuses_what_it_cannot_open(self):
        _, port = self.controller()
        cases = [(["no-such-library", port], "cannot load no-such-library"),
                 ([LIBRARY, "no-such-port"], "cannot open no-such-port as a serial port"),
                 ([LIBRARY], "usage: host_loop LIBRARY PORT")]
        for args, message in cases:
            with self.subTest(args=args):
                result = run_loop(*args)
                self.assertEqual(result.returncode, 2, result)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
