"""A line that is never quiet: stray bytes that make no reply end each settle
at its limit as a noisy line, never lengthen the settle time, and a line noisy
for --reconnect-s ends the run as a lost port does."""

import json
import time
import unittest

from e2e_support import E2ETestCase, preload, run_host


def tx_gaps(stderr):
    """Seconds between successive frames sent, from the trace."""
    lines = [line for line in stderr.splitlines() if line.startswith("[")]
    sent = [float(line[1:line.index("]")]) for line in lines if " TX " in line]
    return [b - a for a, b in zip(sent, sent[1:])]


class NeverQuiet(E2ETestCase):
    def test_a_peer_of_noise_alone_ends_the_run_after_reconnect_s(self):
        # One stray byte every 30 ms, and no reply ever.
        for flag in ([], ["--json"]):
            with self.subTest(flag=flag):
                sim = self.simulator("--noise-ms=30", "--drop-every=1",
                                     link_name="tty%d" % len(flag))
                started = time.monotonic()
                result = run_host("--port", sim.link, "--var", "D:0:1", "--cycles", "1000000",
                                  "--timeout-ms", "100", "--reconnect-s", "2", "--trace", *flag,
                                  timeout=30)
                self.assertLess(time.monotonic() - started, 6, result)
                self.assertExit(result, 1)
                gave_up = ("the line on %s was not quiet for 2 s (--reconnect-s): bytes kept "
                           "coming that answer no frame; giving up" % sim.link)
                self.assertIn("brenlow-host: stopped before the end: " + gave_up, result.stderr)
                self.assertIn("brenlow-host: the line on %s is noisy" % sim.link, result.stderr)
                self.assertRegex(result.stderr, r"the line was noisy: \d+ settles did not fall "
                                                r"quiet before the next frame was due")
                # Noise is no late reply: no hint to raise the timeout.
                self.assertNotIn("raise it above", result.stderr)
                # Each settle ended at its limit: the quiet time or late watch
                # and a reply timeout per sending, well under a second.
                self.assertLess(max(tx_gaps(result.stderr)), 1.0, result.stderr)
                if flag:
                    self.assertEqual(result.json()["error"], "stopped before the end: " + gave_up)
                    # The exit of 1 has its cause in the report.
                    self.assertGreater(result.json()["noisy"], 0, result.stdout)
                    self.assertIn(result.json()["link"], ("line noisy", "no link"))
                sim.close()

    def test_a_watch_names_the_noisy_line(self):
        sim = self.simulator("--noise-ms=30", "--drop-every=1")
        host = self.background_host("--port", sim.link, "--var", "D:0:1", "--watch", "--json",
                                    "--interval", "100", "--timeout-ms", "100")
        host.wait_stdout('"link":"line noisy"', timeout=15)
        result = host.interrupt()
        self.assertExit(result, 1)
        record = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(record["link"], "line noisy")


class NoiseThenSilence(E2ETestCase):
    def test_the_settle_time_does_not_grow_with_the_noise(self):
        # 1.5 s of noise, then a controller that answers well: the frames go
        # on at the pace of the settle's limit while noisy, without settling
        # after, and the watch reads its values in the end.
        sim = self.simulator(preload(D_0=5), "--noise-ms=30", "--noise-for-ms=1500")
        # The noise counts from the line's opening, which the host's watch
        # of the line and a loaded machine may put a second later.
        noise_ends = time.monotonic() + 1.5 + 1.0
        # Polled as fast as the line allows, so frames follow each other;
        # watched until a few records after the noise.
        host = self.background_host("--port", sim.link, "--var", "D:0:1", "--watch",
                                    "--interval", "100", "--poll-ms", "0", "--timeout-ms", "100",
                                    "--trace", "--json")
        host.wait_stdout('"link":"line noisy"')
        time.sleep(max(0, noise_ends - time.monotonic()))
        host.wait_stdout('"link":"open"', after=len(host.stdout) + 3)
        result = host.interrupt()
        gaps = tx_gaps(result.stderr)
        self.assertLess(max(gaps), 1.0, result.stderr[-3000:])
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertIn("line noisy", [r["link"] for r in records])
        self.assertEqual(records[-1]["link"], "open")
        self.assertEqual(records[-1]["vars"][0]["values"], [5])
        self.assertEqual(records[-1]["vars"][0]["status"], 1)
        self.assertNotIn("raise it above", result.stderr)
        # The line was noisy: the run says so, and fails.
        self.assertIn("the line was noisy", result.stderr)
        self.assertExit(result, 1)
        # Once quiet, frames follow each other without settling.
        self.assertLess(max(gaps[-20:]), 0.05, result.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
