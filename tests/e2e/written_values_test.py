"""What the host shows of a write is what the controller has: a written
value appears only once a read brings it back, a write that never reached a
frozen controller leaves its variable pending, then stale, and says it
failed; writes to one address in a burst each go out, in order."""

import json
import os
import re
import signal
import time
import unittest

from e2e_support import E2ETestCase, preload, run_host


class FrozenController(E2ETestCase):
    def test_a_write_the_controller_never_got_is_never_shown_as_read(self):
        sim = self.simulator(preload(D_200=999))
        self.addCleanup(lambda: sim.proc and sim.proc.poll() is None
                        and os.kill(sim.proc.pid, signal.SIGKILL))
        fifo = os.path.join(self.workdir, "commands")
        os.mkfifo(fifo)
        host = self.background_host("--port", sim.link, "--var", "D:200:1", "--watch", "--json",
                                    "--interval", "100", "--timeout-ms", "100", "--retries", "0",
                                    "--commands", fifo)
        with open(fifo, "w") as commands:
            host.wait_stdout('"values":[999],"status":1')
            os.kill(sim.proc.pid, signal.SIGSTOP)
            commands.write("write D:200=4321\n")
            commands.flush()
            told = host.wait_stdout('"writes":[', timeout=20)
            # A few records after the write's outcome.
            host.wait_stdout('"time"', after=told + 3)
            result = host.interrupt()
        records = [json.loads(line) for line in result.stdout.splitlines()]
        shown = [r["vars"][0] for r in records]
        # The controller's memory was never written.
        self.assertEqual(sim.memory()["D"]["200"], 999)
        # Never the written value, good or not.
        self.assertNotIn([4321], [v["values"] for v in shown])
        self.assertTrue(all(v["values"] == [999] for v in shown), shown)
        writes = [w for r in records for w in r.get("writes", [])]
        self.assertEqual(len(writes), 1, writes)
        self.assertNotEqual(writes[0]["status"], 1, writes)
        self.assertNotEqual(writes[0]["statusText"], "ok", writes)
        outcome = next(i for i, r in enumerate(records) if "writes" in r)
        # Until its outcome a record with the write booked shows it pending
        # over the old value.
        for v in shown[:outcome]:
            self.assertTrue(not v["pending"] or v["values"] == [999], v)
        # From its outcome on the variable is stale and no longer pending.
        for v in shown[outcome:]:
            self.assertEqual((v["stale"], v["pending"]), (True, False), v)


class SplitWrite(E2ETestCase):
    def test_a_write_not_acknowledged_whole_says_what_was_written(self):
        # Two requests of two words; the reply to the second is lost.
        sim = self.simulator("--drop-every=2")
        result = run_host("--port", sim.link, "--json", "--max-units", "2", "--retries", "0",
                          "--timeout-ms", "100", "--write", "D:0=1,2,3,4")
        self.assertExit(result, 1)
        write = result.json()["writes"][0]
        self.assertEqual((write["status"], write["statusText"]),
                         (41, "no reply; written: D:0-D:1 of D:0-D:3"))
        # The units said written are in the controller (the lost reply's
        # frame may have landed too: it is not said written, only not known).
        sim.wait_memory({("D", "0"): 1, ("D", "1"): 2})


class Burst(E2ETestCase):
    def test_off_on_off_to_one_address_each_go_out(self):
        sim = self.simulator("--verbose", preload(D_300=5))
        trace = os.path.join(self.workdir, "trace.txt")
        result = run_host("--port", sim.link, "--json", "--trace-file", trace,
                          "--write", "D:300=0", "--write", "D:300=1", "--write", "D:300=0")
        self.assertExit(result, 0)
        self.assertEqual([(w["values"], w["status"]) for w in result.json()["writes"]],
                         [([0], 1), ([1], 1), ([0], 1)])
        with open(trace) as f:
            sent = [(line.split("|  ", 1)[1].strip(), re.search(r"TX +\d+ +([0-9a-fA-F ]+?) +\|", line)
                     .group(1)) for line in f if " TX " in line]
        self.assertEqual([what for what, _ in sent],
                         ["write D 300 = 0", "write D 300 = 1", "write D 300 = 0"])
        # The controller received each of the three frames, the 1 among them.
        deadline = time.monotonic() + 5
        while True:
            with open(sim.log.name) as f:
                received = [line.split("rx ", 1)[1].strip() for line in f if ": rx " in line]
            if len(received) >= len(sent) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(received, [frame for _, frame in sent])
        self.assertNotIn("300", sim.memory().get("D", {}))


if __name__ == "__main__":
    unittest.main()
