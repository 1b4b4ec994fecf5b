"""The serial line itself: a port that disappears and comes back, replies
that arrive a character at a time at the line's own pace, and the link
figures of --stats."""

import os
import unittest

from e2e_support import E2ETestCase, preload, run_host


class PortComesBack(E2ETestCase):
    def test_the_loop_resumes_on_the_returning_port(self):
        # The link removed and made again to the same pty, as an adapter
        # that is pulled out and put back; and the controller restarted on a
        # new pty under the same link, with other values.
        for restart in (False, True):
            with self.subTest(restart=restart):
                sim = self.simulator(preload(D_100=5), link_name="tty%d" % restart)
                host = self.background_host("--port", sim.link, "--var", "D:100:1", "--watch",
                                            "--json", "--timeout-ms", "200", "--trace")
                # The live table shows the variable read before the port goes.
                host.wait_stdout("1 ok")
                if restart:
                    sim.stop()
                    sim.args = [preload(D_100=6)]
                else:
                    os.unlink(sim.link)
                host.wait_stderr("is gone")
                if restart:
                    sim.start()
                else:
                    os.symlink(sim.pty, sim.link)
                back = host.wait_stderr("is back")
                # Replies come again after the return.
                host.wait_stderr(" RX   8  02 ", after=back)
                result = host.interrupt()
                self.assertExit(result, 0)
                report = result.json()
                self.assertEqual(report["vars"][0]["values"], [6 if restart else 5])
                self.assertEqual(report["vars"][0]["status"], 1)
                self.assertEqual(report["failures"], 0)
                sim.close()


class LinePace(E2ETestCase):
    def test_paced_replies_are_collected_whole(self):
        # The controller answers a character at a time at 9600 baud, 7E1;
        # the host gathers each reply in pieces until it is complete.
        sim = self.simulator(preload(D_100=4660, D_101=43981), "--line-baud=9600",
                             "--line-format=7E1")
        result = run_host("--port", sim.link, "--var", "D:100:2", "--cycles", "10",
                          "--baud", "9600", "--data-bits", "7", "--parity", "even",
                          "--stop-bits", "1", "--stats", "--json")
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual(report["vars"][0]["values"], [4660, 43981])
        self.assertEqual(report["retries"], 0)
        stats = report["stats"]
        # Each exchange is an 11-character frame and a 12-character reply.
        self.assertEqual(stats["exchanges"], report["frames"])
        self.assertEqual(stats["charsSent"], 11 * report["frames"])
        self.assertEqual(stats["charsReceived"], 12 * report["frames"])
        self.assertEqual(stats["charsMoved"], 23 * report["frames"])
        self.assertEqual(stats["bitsPerChar"], 10)
        # The line is busy most of the time, never more than all of it.
        self.assertGreater(stats["utilisation"], 0.3)
        self.assertLessEqual(stats["utilisation"], 1.0)
        self.assertLessEqual(stats["exchangesPerSecond"], 9600 / (23 * 10))

    def test_stats_in_the_table(self):
        result = run_host("--var", "D:0:1", "--stats")
        self.assertExit(result, 0)
        self.assertRegex(result.stdout, r"stats: \d+ exchanges in [0-9.]+ s \([0-9.]+ per second\), "
                                        r"\d+ characters moved .* link utilisation [0-9.]+% "
                                        r"at 9600 baud 7E1")


if __name__ == "__main__":
    unittest.main()
