"""A controller that loses or spoils replies: resends that end in success,
and a dead controller whose requests end in failure statuses, with the
queued writes and one-shot reads purged and reported."""

import time
import unittest

from e2e_support import E2ETestCase, preload, run_host

SCREEN = ["--var", "D:100:2", "--var", "M:0:8"]
PRELOAD = preload(D_100=4660, D_101=43981, M_3=1)


class RetriedToSuccess(E2ETestCase):
    def test_lost_and_spoiled_replies_are_sent_again(self):
        # Every fault leaves one good reply within the retry limit of 2.
        faults = [("every 2nd reply dropped", ["--drop-every=2"]),
                  ("every 3rd reply corrupted", ["--corrupt-every=3"]),
                  ("dropped and corrupted", ["--drop-every=3", "--corrupt-every=4"]),
                  ("slow within the timeout", ["--delay-ms=60"])]
        for name, sim_args in faults:
            with self.subTest(name):
                sim = self.simulator(PRELOAD, *sim_args, link_name="tty%d" % len(name))
                result = run_host("--port", sim.link, *SCREEN, "--cycles", "3",
                                  "--timeout-ms", "300", "--write", "D:200=7,8",
                                  "--write", "Y:3=1", "--read-once", "D:100:2", "--json")
                self.assertExit(result, 0)
                report = result.json()
                self.assertEqual(report["failures"], 0)
                if "slow" not in name:
                    self.assertGreater(report["retries"], 0)
                self.assertEqual([v["values"] for v in report["vars"]],
                                 [[4660, 43981], [0, 0, 0, 1, 0, 0, 0, 0]])
                self.assertTrue(all(w["status"] == 1 for w in report["writes"]), report)
                self.assertEqual(report["onceReads"][0]["values"], [4660, 43981])
                sim.wait_memory({("D", "200"): 7, ("D", "201"): 8, ("Y", "3"): 1})
                sim.close()

    def test_retries_count_per_request(self):
        # With every other reply lost each request after the first needs two
        # sendings; the host resets the driver's retry count after each
        # success, so with a retry limit of 1 none is given up.
        sim = self.simulator(PRELOAD, "--drop-every=2")
        result = run_host("--port", sim.link, *SCREEN, "--cycles", "5", "--retries", "1",
                          "--timeout-ms", "100", "--json")
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual(report["failures"], 0)
        self.assertEqual(report["frames"], 2 * report["retries"] + 1)


class DeadController(E2ETestCase):
    def run_dead(self, sim_args, retries="1"):
        sim = self.simulator(*sim_args)
        started = time.monotonic()
        result = run_host("--port", sim.link, "--var", "D:100:2", "--retries", retries,
                          "--timeout-ms", "100", "--write", "D:200=1,2,3", "--write", "M:5=1,1",
                          "--read-once", "D:300:4", "--read-once", "X:0:8", "--max-units", "2",
                          "--json")
        self.assertLess(time.monotonic() - started, 20)
        return sim, result

    def test_silence_ends_in_failures_and_the_purge(self):
        for name, sim_args, base in [("no reply", ["--drop-every=1"], 40),
                                     ("bad replies", ["--corrupt-every=1"], 10)]:
            with self.subTest(name):
                sim, result = self.run_dead(sim_args)
                self.assertExit(result, 1)
                report = result.json()
                # One frame and one resend per request given up.
                self.assertEqual(report["frames"], 2 * (report["frames"] - report["retries"]))
                # Cyclic reads carry tag 0: the code is the base plus 1.
                self.assertEqual(report["vars"][0]["status"], base + 1)
                writes, reads = report["writes"], report["onceReads"]
                # Nothing is left waiting: each write failed or was purged,
                # and no one-shot read got a callback.
                for write in writes:
                    self.assertTrue(write["status"] == base + 1 or write["dropped"], write)
                self.assertTrue(any(write["dropped"] for write in writes))
                for read in reads:
                    self.assertEqual((read["result"], read["dropped"]), (0, True), read)
                self.assertGreaterEqual(report["failures"], len(writes) + len(reads))
                self.assertIn("dropped", result.stderr)
                self.assertIn("one-shot read D:300:4", result.stderr)
                # Nothing answered at all: what to check, once.
                hints = [line for line in result.stderr.splitlines() if "hint:" in line]
                self.assertEqual(hints, ["brenlow-host: hint: nothing answered; check the "
                                         "cable, the line settings (now 9600 baud 7E1), "
                                         "--forward (frames now not forwarded), that no other "
                                         "program uses %s; --trace shows every byte sent and "
                                         "received" % sim.link])
                sim.close()

    def test_the_hint_names_only_what_the_frames_carry(self):
        # The station travels only in a forwarding frame; --trace is not
        # suggested to a run that traces.
        sim = self.simulator("--drop-every=1")
        for extra, expected in [
                (["--forward", "--station", "3"],
                 "hint: nothing answered; check the cable, the line settings (now 9600 baud "
                 "8N1), --forward (frames now forwarded), the station (now 3), that no other "
                 "program uses %s; --trace shows every byte sent and received" % sim.link),
                (["--trace"],
                 "hint: nothing answered; check the cable, the line settings (now 9600 baud "
                 "7E1), --forward (frames now not forwarded), that no other program uses %s"
                 % sim.link)]:
            with self.subTest(extra=extra):
                result = run_host("--port", sim.link, "--var", "D:0:1", "--retries", "0",
                                  "--timeout-ms", "50", *extra)
                self.assertExit(result, 1)
                hints = [line for line in result.stderr.splitlines() if "hint:" in line]
                self.assertEqual(hints, ["brenlow-host: " + expected])

    def test_a_single_bad_reply_past_a_zero_retry_limit_fails(self):
        sim, result = self.run_dead(["--drop-every=1"], retries="0")
        self.assertExit(result, 1)
        report = result.json()
        self.assertEqual(report["retries"], 0)
        self.assertGreater(report["failures"], 0)


if __name__ == "__main__":
    unittest.main()
