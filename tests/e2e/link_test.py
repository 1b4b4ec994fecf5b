"""The serial line itself: a port that disappears and comes back or stays
away, replies delayed past the reply timeout, replies
that arrive a character at a time at the line's own pace, and the link
figures of --stats."""

import os
import time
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
                                            "--json", "--interval", "100", "--timeout-ms", "200",
                                            "--trace")
                # The records show the variable read before the port goes.
                host.wait_stdout('"statusText":"ok"')
                if restart:
                    sim.stop()
                    sim.args = [preload(D_100=6)]
                else:
                    os.unlink(sim.link)
                host.wait_stderr("is gone")
                # While it is gone the records say so.
                host.wait_stdout('"statusText":"no link"')
                if restart:
                    sim.start()
                else:
                    os.symlink(sim.pty, sim.link)
                back = host.wait_stderr("is back")
                # Replies come again after the return.
                host.wait_stderr(" RX   8  02 ", after=back)
                # A few intervals for a record after the return.
                time.sleep(0.4)
                result = host.interrupt()
                # Every read succeeded in the end, but the port was lost. The
                # last record shows the value read after the return.
                self.assertExit(result, 1)
                report = result.json()
                self.assertEqual(report["link"], "open")
                self.assertEqual(report["vars"][0]["values"], [6 if restart else 5])
                self.assertEqual(report["vars"][0]["status"], 1)
                self.assertEqual(report["failures"], 0)
                sim.close()


class PortGoneForGood(E2ETestCase):
    def test_a_run_gives_up_when_the_port_stays_away(self):
        # The controller goes and takes its link with it, in the middle of a run
        # of many cycles.
        sim = self.simulator(preload(D_100=5))
        host = self.background_host("--port", sim.link, "--var", "D:100:1", "--cycles", "1000000",
                                    "--reconnect-s", "1", "--timeout-ms", "100", "--trace")
        host.wait_stderr(" RX ")
        sim.stop()
        self.assertFalse(os.path.exists(sim.link))
        gone = time.monotonic()
        result = host.finish(timeout=15)
        self.assertExit(result, 1)
        # At least the second asked for, and not much more.
        self.assertGreaterEqual(time.monotonic() - gone, 1.0)
        self.assertLess(time.monotonic() - gone, 5.0)
        lines = [line for line in result.stderr.splitlines() if "did not return" in line]
        self.assertEqual(lines, ["brenlow-host: stopped before the end: port %s did not return "
                                 "within 1 s (--reconnect-s); giving up" % sim.link], result.stderr)


class LateReplies(E2ETestCase):
    # Two one-word variables with different values, and a write: a reply
    # taken for the next frame would show one variable with the other's
    # value, or a write as done that the controller answered for another.
    SCREEN = ["--var", "D:100:1", "--var", "D:200:1", "--write", "D:300=9", "--json", "--trace"]

    def test_no_reply_is_taken_for_another_frame(self):
        # A controller 300 ms slow: within the default settle time of a 200 ms
        # timeout, and past a 100 ms one with a settle time above the delay.
        # The late answers are thrown away, the reply timeout raised above
        # their delay, and every value read is its own.
        for name, args in [("default settle", ["--timeout-ms", "200"]),
                           ("--settle-ms", ["--timeout-ms", "100", "--settle-ms", "400"])]:
            with self.subTest(name):
                sim = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=300",
                                     link_name="tty%d" % len(name))
                result = run_host("--port", sim.link, *self.SCREEN, *args, timeout=30,
                                  default_watch=True)
                report = result.json()
                own = {"100": [11], "200": [22]}
                for var in report["vars"]:
                    self.assertIn(var["values"], (None, own[var["address"]]), result)
                self.assertEqual(report["writes"][0]["status"], 1, result)
                sim.wait_memory({("D", "300"): 9})
                # The late answers were seen and thrown away, and said so.
                self.assertIn("discarded", result.stderr)
                self.assertRegex(result.stderr, r"come up to 3\d\d ms after their frame: "
                                 r"waiting 3\d\d ms for each reply \(--timeout-ms %s\)" % args[1])
                hint = [line for line in result.stderr.splitlines() if "hint:" in line]
                self.assertEqual(len(hint), 1, result.stderr)
                self.assertRegex(hint[0], r"the latest 3\d\d ms after its frame; --timeout-ms is "
                                 + args[1])
                sim.close()

    def test_a_late_reply_is_found_with_no_retries(self):
        # A 300 ms controller past timeout and settle time, and nothing sent
        # twice: the line is watched after each reply timeout, the first late
        # reply is seen there, and the next frame waits for the line to
        # settle. No variable shows the other's value, and the hint names the
        # delay.
        sim = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=300")
        result = run_host("--port", sim.link, "--var", "D:100:1", "--var", "D:200:1",
                          "--timeout-ms", "100", "--retries", "0", "--json", "--trace",
                          timeout=30, default_watch=True)
        own = {"100": [11], "200": [22]}
        for var in result.json()["vars"]:
            self.assertIn(var["values"], (None, own[var["address"]]), result)
        hint = [line for line in result.stderr.splitlines() if "hint:" in line]
        self.assertEqual(len(hint), 1, result.stderr)
        self.assertRegex(hint[0], r"the latest 3\d\d ms after its frame; --timeout-ms is 100, "
                                  r"raise it above 3\d\d \(\d late repl(y|ies) discarded\)")
        # A slow controller is no noisy line.
        self.assertNotIn("noisy", result.stderr)
        self.assertNotIn("wrong frame", result.stderr)
        # Without the watch the late reply is taken for the next frame's, and
        # the run warns of it at its start.
        unwatched = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=300",
                                   link_name="unwatched")
        result = run_host("--port", unwatched.link, "--var", "D:100:1", "--var", "D:200:1",
                          "--timeout-ms", "100", "--retries", "0", "--late-watch-ms", "0",
                          "--json", timeout=30)
        self.assertEqual(result.json()["vars"][1]["values"], [11], result)
        self.assertEqual(result.stderr.count("may be taken for the wrong frame"), 1, result.stderr)

    def test_the_answer_to_a_resend_is_not_taken_for_the_next_frame(self):
        # Default settle time, a 300 ms controller and a 100 ms timeout: the
        # first frame goes again after its timeout and settling, the answer to
        # its first sending is taken for the resend, and the answer to the
        # resend is still on its way when the next frame would go.
        sim = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=300")
        result = run_host("--port", sim.link, "--var", "D:100:1", "--var", "D:200:1",
                          "--timeout-ms", "100", "--json", "--trace", timeout=30)
        report = result.json()
        own = {"100": [11], "200": [22]}
        for var in report["vars"]:
            # Each variable shows its own value or none, never the other's.
            self.assertIn(var["values"], (None, own[var["address"]]), result)
            if var["status"] == 1:
                self.assertEqual(var["values"], own[var["address"]], var)
        self.assertExit(result, 0 if all(v["status"] == 1 for v in report["vars"]) else 1)
        # The answer still to come was thrown away, and the run says how late
        # the answers were.
        self.assertIn("discarded", result.stderr)
        hint = [line for line in result.stderr.splitlines() if "hint:" in line]
        self.assertEqual(len(hint), 1, result.stderr)
        self.assertRegex(hint[0], r"the latest 3\d\d ms after its frame; --timeout-ms is 100")
        sim.close()

    def test_a_lost_reply_leaves_the_settle_time_as_it_was(self):
        # A lost reply and a late one look alike until the line has been
        # watched: the reply to the resend may answer the first sending. The
        # host waits before the next frame, long enough for an answer still to
        # come, and only an answer that does come lengthens the run's settle
        # time; a lost reply now and then never makes the waits grow.
        sim = self.simulator(preload(D_100=11), "--drop-every=2")
        result = run_host("--port", sim.link, "--var", "D:100:1", "--cycles", "8",
                          "--retries", "1", "--timeout-ms", "100", "--json", "--trace")
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual(report["vars"][0]["values"], [11])
        self.assertGreaterEqual(report["retries"], 6)
        self.assertNotIn("discarded", result.stderr)
        self.assertNotIn("hint:", result.stderr)
        # Waits before a sending: a settle time of about 120 ms after each
        # lost reply, about 260 ms before the next frame after each resend.
        lines = [line for line in result.stderr.splitlines() if line.startswith("[")]
        times = [float(line[1:line.index("]")]) for line in lines]
        waits = [times[i] - times[i - 1] for i in range(1, len(lines)) if " TX " in lines[i]]
        self.assertLess(max(waits), 0.5, result.stderr)

    def test_a_slow_controller_within_the_timeout_is_no_fault(self):
        sim = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=150")
        result = run_host("--port", sim.link, *self.SCREEN, "--timeout-ms", "400")
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual([v["values"] for v in report["vars"]], [[11], [22]])
        self.assertEqual(report["writes"][0]["status"], 1)
        self.assertNotIn("hint:", result.stderr)
        sim.wait_memory({("D", "300"): 9})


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
        self.assertTrue(stats["paced"])
        self.assertLessEqual(stats["exchangesPerSecond"], 9600 / (23 * 10))

    def test_stats_in_the_table(self):
        # Paced at the line's speed the figure shows; a pseudo-terminal that
        # delivers faster than the baud rate given has no figure to show.
        paced = run_host("--var", "D:0:1", "--cycles", "3", "--stats",
                         "--sim-arg=--line-baud=9600")
        self.assertExit(paced, 0)
        self.assertRegex(paced.stdout, r"stats: 3 exchanges in [0-9.]+ s \([0-9.]+ per second\), "
                                       r"3 read cycles \([0-9.]+ per second\), "
                                       r"57 characters moved \(33 sent, 24 received\), link "
                                       r"utilisation [0-9.]+% at 9600 baud 7E1")
        unpaced = run_host("--var", "D:0:1", "--stats", "--baud", "300", "--json")
        self.assertExit(unpaced, 0)
        self.assertFalse(unpaced.json()["stats"]["paced"])
        unpaced = run_host("--var", "D:0:1", "--stats", "--baud", "300")
        self.assertRegex(unpaced.stdout, r"stats: 1 exchange in [0-9.]+ s \([0-9.]+ per second\), "
                                         r"1 read cycle \([0-9.]+ per second\), 19 characters moved \(11 sent, 8 received\), the "
                                         r"link is not paced \(more moved than 300 baud carries")
        self.assertNotIn("utilisation", unpaced.stdout)


if __name__ == "__main__":
    unittest.main()
