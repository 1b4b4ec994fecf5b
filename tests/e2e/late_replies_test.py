"""No reply taken for another frame, and a silent controller stale at once,
against brenlow-sim: slow controllers of several delays read correctly once
the delay is seen, two runs in a row that leave no late reply to each other,
a controller frozen and resumed mid-run, and the time until every value of a
screen of 30 is stale after the controller stops. Every address is preloaded
with a value of its own, so a value shown under another address is seen."""

import json
import os
import signal
import time
import unittest

from e2e_support import E2ETestCase, preload, run_host

# Two variables with values of their own.
OWN = {"100": [11], "200": [22]}
TWO = ["--var", "D:100:1", "--var", "D:200:1"]


class SlowController(E2ETestCase):
    def check_own(self, result):
        for var in result.json()["vars"]:
            self.assertIn(var["values"], (None, OWN[var["address"]]), result)

    def run_slow(self, delay_ms, args, cycles, link_name):
        sim = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=%d" % delay_ms,
                             link_name=link_name)
        result = run_host("--port", sim.link, *TWO, "--cycles", str(cycles), "--json", *args,
                          timeout=40, default_watch=True)
        sim.close()
        self.check_own(result)
        # Read correctly in the end, the delay seen and waited for.
        self.assertEqual([(v["values"], v["status"]) for v in result.json()["vars"]],
                         [([11], 1), ([22], 1)], result)
        self.assertRegex(result.stderr, r"come up to \d+ ms after their frame: waiting \d+ ms")
        self.assertNotIn("noisy", result.stderr)
        return result

    def test_a_slow_controller_is_read_correctly_once_its_delay_is_seen(self):
        cases = [(120, ["--timeout-ms", "50", "--retries", "0"], 2),
                 (300, ["--timeout-ms", "50", "--retries", "0"], 2),
                 (500, ["--timeout-ms", "200", "--retries", "2"], 2)]
        for delay_ms, args, cycles in cases:
            with self.subTest(delay_ms=delay_ms, args=args):
                result = self.run_slow(delay_ms, args, cycles, "tty%d" % delay_ms)
                hint = [line for line in result.stderr.splitlines() if "hint:" in line]
                self.assertEqual(len(hint), 1, result.stderr)

    def test_a_controller_3500_ms_slow_with_all_defaults(self):
        self.run_slow(3500, [], 1, "ttySlow")

    def test_two_runs_in_a_row_leave_no_late_reply_to_each_other(self):
        # The first run's only frame times out and the run ends there: it
        # watches for the late reply before it exits, and the next run on
        # the same line never takes it (D:200's 22) for D:100's.
        sim = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=300")
        args = ["--port", sim.link, "--timeout-ms", "100", "--retries", "0", "--cycles", "1",
                "--json"]
        first = run_host(*args, "--var", "D:200:1", timeout=30, default_watch=True)
        self.assertIn("hint: answers came after their reply timeout", first.stderr)
        second = run_host(*args, "--var", "D:100:1", timeout=30, default_watch=True)
        self.assertIn(second.json()["vars"][0]["values"], (None, [11]), second)
        sim.close()

    def test_a_run_stopped_right_after_a_timeout_watches_for_its_late_reply(self):
        # Ctrl-C while the line is watched after a reply timeout: the run
        # still waits for the answer 2 s late, names it, and leaves none on
        # the line.
        sim = self.simulator(preload(D_100=11), "--delay-ms=2000")
        host = self.background_host("--port", sim.link, "--var", "D:100:1", "--watch",
                                    "--json", "--timeout-ms", "100", "--retries", "0",
                                    default_watch=True)
        host.wait_stderr("is not answering")
        interrupted = time.monotonic()
        result = host.interrupt()
        self.assertGreater(time.monotonic() - interrupted, 1.0)
        self.assertRegex(result.stderr, r"hint: answers came after their reply timeout, the "
                                        r"latest 2\d\d\d ms after its frame")
        sim.close()


class AnotherProgramsReply(E2ETestCase):
    def test_a_reply_to_another_programs_frame_is_discarded_at_the_opening(self):
        # The first run sends D:200's read and ends at once, watching for no
        # late reply; the controller answers it 1.5 s after. The second run
        # opens the line meanwhile and watches it until quiet: that answer
        # (D:200's 22) is never taken for its D:100.
        sim = self.simulator(preload(D_100=11, D_200=22), "--delay-ms=1500")
        base = ["--port", sim.link, "--retries", "0", "--cycles", "1", "--json"]
        first = run_host(*base, "--var", "D:200:1", "--timeout-ms", "50", "--late-watch-ms", "0")
        second = run_host(*base, "--var", "D:100:1", "--timeout-ms", "2500", "--late-watch-ms",
                          "2500", "--trace")
        sim.close()
        self.assertEqual(first.json()["vars"][0]["values"], None, first)
        var = second.json()["vars"][0]
        self.assertEqual((var["values"], var["status"]), ([11], 1), second)
        self.assertRegex(second.stderr, r"discarded 1 late reply on \S+ at its opening: answers "
                                        r"to frames sent before this run's first")
        self.assertIn("discarded while settling (at the port's opening, before any frame)",
                      second.stderr)
        # Its delay is another program's: no hint to raise --timeout-ms.
        self.assertNotIn("hint: answers came after their reply timeout", second.stderr)

    def test_a_run_on_its_own_simulator_starts_without_watching(self):
        # A fresh pseudo-terminal: the default late window of 5 s is not
        # waited before the first frame.
        started = time.monotonic()
        result = run_host("--var", "D:100:1", "--json")
        self.assertExit(result, 0)
        self.assertLess(time.monotonic() - started, 4.0, result)


class FrozenController(E2ETestCase):
    def test_a_controller_frozen_and_resumed_puts_no_value_under_another_address(self):
        # Frozen 3.5 s after its start (1.5 s after the host's watch of the
        # line at its start) for 4 s, then it answers every frame it held at
        # once.
        values = {str(a): [a] for a in (100, 110, 120, 130, 140)}
        sim = self.simulator("--preload=" + ",".join("D:%s=%s" % (a, a) for a in values),
                             "--freeze-after-ms=3500", "--freeze-for-ms=4000")
        host = self.background_host("--port", sim.link, "--watch", "--json", "--interval", "100",
                                    "--timeout-ms", "200", "--retries", "1",
                                    "--late-watch-ms", "2000",
                                    *[arg for a in values for arg in ("--var", "D:%s:1" % a)])
        host.wait_stdout('"link":"not answering"', timeout=10)
        host.wait_stderr("is not answering")
        # Back once a whole cycle was read after the held answers.
        seen = len(host.stdout)
        deadline = time.monotonic() + 20
        while not any('"link":"open"' in line for line in host.stdout[seen:]):
            self.assertLess(time.monotonic(), deadline, "".join(host.stdout[-5:]))
            time.sleep(0.1)
        result = host.interrupt()
        records = [json.loads(line) for line in result.stdout.splitlines()]
        for record in records:
            for var in record["vars"]:
                self.assertIn(var["values"], (None, values[var["address"]]), record)
            if record["link"] == "not answering":
                self.assertTrue(all(v["stale"] for v in record["vars"]), record)
        self.assertFalse(any(v["stale"] for v in records[-1]["vars"]), records[-1])
        # Held answers are no measure of a delay: nothing is raised, and the
        # run says they were thrown away.
        self.assertNotIn("waiting", result.stderr)
        self.assertRegex(result.stderr, r"the controller answered in \d+ bursts? after it was "
                                        r"not answering: answers to frames it held, discarded")
        sim.close()


class SilentController(E2ETestCase):
    def test_every_value_of_30_is_stale_soon_after_the_controller_stops(self):
        # 30 variables far enough apart to be read each on its own; the
        # defaults: 9600 baud 7E1, a 1000 ms timeout, 2 retries. A read of
        # one word and its reply: 19 characters of 10 bits, 20 ms.
        addresses = [40 * i for i in range(30)]
        sim = self.simulator("--preload=" + ",".join("D:%d=%d" % (a, a + 1) for a in addresses))
        self.addCleanup(lambda: sim.proc and os.kill(sim.proc.pid, signal.SIGCONT))
        host = self.background_host("--port", sim.link, "--watch", "--json", "--interval", "100",
                                    *[arg for a in addresses for arg in ("--var", "D:%d:1" % a)])
        host.wait_stdout('"link":"open"')
        # Until a record shows all 30 read well.
        deadline = time.monotonic() + 10
        while not any('"stale":true' not in line and line.count('"status":1,') == 30
                      for line in host.stdout):
            self.assertLess(time.monotonic(), deadline, "".join(host.stdout[-2:]))
            time.sleep(0.05)
        os.kill(sim.proc.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        index = host.wait_stdout('"link":"not answering"', timeout=15)
        took = time.monotonic() - stopped
        # (retries + 1) x (timeout + wire) + retries x settle + 200 ms, and
        # a record interval.
        bound = 3 * (1.000 + 0.020) + 2 * (1.000 + 0.020) + 0.200
        self.assertLess(took, bound + 0.1 + 0.3, took)
        record = json.loads(host.stdout[index])
        self.assertEqual([v["stale"] for v in record["vars"]], [True] * 30, record)
        self.assertEqual([v["values"] for v in record["vars"]], [[a + 1] for a in addresses])
        os.kill(sim.proc.pid, signal.SIGCONT)
        host.interrupt()
        sim.close()


if __name__ == "__main__":
    unittest.main()
