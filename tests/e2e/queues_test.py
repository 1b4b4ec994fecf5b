"""Requests beyond what the driver's lists hold at once, and writes that
overlap while one is in flight: the host hands the driver batches as its
lists drain, books every request, and the newest value of every unit is
the one that stays in the controller."""

import unittest

from e2e_support import E2ETestCase, run_host


class Pacing(E2ETestCase):
    def test_writes_of_more_requests_than_a_list_holds(self):
        # One request per bit, and per word at one word a frame: 3100
        # requests against lists of 1024.
        sim = self.simulator()
        words = [(7 * i) % 65536 + 1 for i in range(1100)]
        result = run_host("--port", sim.link, "--max-units", "1", "--json",
                          "--write", "M:0=" + ",".join(["1"] * 2000),
                          "--write", "D:0=" + ",".join(map(str, words)), timeout=90)
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual([(w["status"], w["dropped"]) for w in report["writes"]],
                         [(1, False), (1, False)])
        self.assertEqual(report["frames"], 3100)
        memory = sim.memory()
        self.assertEqual(memory.get("M"), {str(i): 1 for i in range(2000)})
        self.assertEqual(memory.get("D"), {str(i): words[i] for i in range(1100)})

    def test_one_shot_reads_of_more_chunks_than_a_list_holds(self):
        sim = self.simulator("--preload=" + ",".join("D:%d=%d" % (i, i + 1) for i in range(2000)))
        result = run_host("--port", sim.link, "--max-units", "1", "--json",
                          "--read-once", "D:0:1000", "--read-once", "D:1000:1000", timeout=90)
        self.assertExit(result, 0)
        reads = result.json()["onceReads"]
        self.assertEqual([(r["result"], r["dropped"]) for r in reads], [(1, False), (1, False)])
        self.assertEqual(reads[0]["values"], list(range(1, 1001)))
        self.assertEqual(reads[1]["values"], list(range(1001, 2001)))

    def test_paced_reads_of_bits_off_a_byte_boundary(self):
        # At one byte a frame: 1000 chunks of M, then 150 of S that do not
        # all fit behind them; the S read is cut where a chunk starts, the
        # bits around that cut set.
        ones = {"M": [3, 4, 1000, 7999], "S": [1, 191, 192, 1199]}
        sim = self.simulator("--preload=" + ",".join("%s:%d=1" % (area, i)
                                                     for area, bits in ones.items()
                                                     for i in bits))
        result = run_host("--port", sim.link, "--max-units", "1", "--json",
                          "--read-once", "M:3:7997", "--read-once", "S:1:1199", timeout=90)
        self.assertExit(result, 0)
        for read, (area, bits) in zip(result.json()["onceReads"], ones.items()):
            with self.subTest(area):
                self.assertEqual(read["result"], 1)
                first = int(read["address"])
                self.assertEqual(len(read["values"]), read["count"])
                self.assertEqual([first + i for i, v in enumerate(read["values"]) if v], bits)


class OrderKept(E2ETestCase):
    """A one-shot read goes out after every write given before it, and a
    write given after a one-shot read after that read."""

    def sent_requests(self, stderr):
        return [line.split("|  ", 1)[1] for line in stderr.splitlines()
                if " TX " in line and "|  " in line]

    def test_a_read_after_five_forces_and_a_write_reads_the_write(self):
        # The driver lets a one-shot read in after five writes in a row: the
        # host hands it over only once the writes are done.
        sim = self.simulator()
        result = run_host("--port", sim.link, "--write", "M:0=1,1,1,1,1", "--write", "D:0=4321",
                          "--read-once", "D:0:1", "--json", "--trace")
        self.assertExit(result, 0)
        self.assertEqual(result.json()["onceReads"][0]["values"], [4321])
        sent = self.sent_requests(result.stderr)
        self.assertEqual(sent, ["force M %d on" % i for i in range(5)]
                         + ["write D 0 = 4321", "read D 0: 1 word"])
        sim.wait_memory({("D", "0"): 4321, ("M", "4"): 1})

    def test_a_write_after_a_read_waits_for_it(self):
        sim = self.simulator("--preload=D:0=3")
        result = run_host("--port", sim.link, "--read-once", "D:0:1", "--write", "D:0=7",
                          "--read-once", "D:0:1", "--json", "--trace")
        self.assertExit(result, 0)
        self.assertEqual([r["values"] for r in result.json()["onceReads"]], [[3], [7]])
        self.assertEqual(self.sent_requests(result.stderr),
                         ["read D 0: 1 word", "write D 0 = 7", "read D 0: 1 word"])

    def test_order_at_scale_across_batches(self):
        # At one word a frame a write and a read of 1500 words each take two
        # batches of the driver's lists: the first read sees the preloaded
        # values, the write lands whole before the second read.
        count = 1500
        sim = self.simulator("--preload=D:0=" + ",".join(["1"] * count))
        words = [(3 * i) % 65536 + 2 for i in range(count)]
        result = run_host("--port", sim.link, "--max-units", "1", "--json",
                          "--read-once", "D:0:%d" % count,
                          "--write", "D:0=" + ",".join(map(str, words)),
                          "--read-once", "D:0:%d" % count, timeout=120)
        self.assertExit(result, 0)
        reads = result.json()["onceReads"]
        self.assertEqual(reads[0]["values"], [1] * count)
        self.assertEqual(reads[1]["values"], words)
        self.assertEqual(result.json()["frames"], 3 * count)


class WriteOrder(E2ETestCase):
    def test_the_newest_value_of_every_unit_stays(self):
        # D:500 is in flight (the controller is slow) while the others wait;
        # the last write of D0 and D1 must reach the controller after D:1=5.
        sim = self.simulator("--delay-ms=100")
        result = run_host("--port", sim.link, "--json", "--write", "D:500=9",
                          "--write", "D:0=1,1", "--write", "D:1=5", "--write", "D:0=7,7",
                          timeout=20)
        self.assertExit(result, 0)
        self.assertEqual([(w["status"], w["dropped"]) for w in result.json()["writes"]],
                         [(1, False)] * 4)
        self.assertEqual(sim.memory()["D"], {"0": 7, "1": 7, "500": 9})


class NeverRead(E2ETestCase):
    def test_values_that_never_came_or_came_before_a_failure(self):
        # Every second reply lost, no retries: the first read of D:100 comes,
        # the next read fails.
        # A read given up with no reply makes the controller not answering:
        # every value is stale, the one read before it too.
        cases = [("never read", ["--var", "D:100:1", "--var", "D:200:2", "--cycles", "1"],
                  [([5], 1, True), (None, 41, True)]),
                 ("stale", ["--var", "D:100:1", "--cycles", "2"], [([5], 41, True)])]
        for name, args, expected in cases:
            with self.subTest(name):
                sim = self.simulator("--preload=D:100=5,D:200=6,D:201=7", "--drop-every=2",
                                     link_name="tty%d" % len(name))
                common = ["--port", sim.link, "--retries", "0", "--timeout-ms", "100", *args]
                result = run_host(*common, "--json")
                self.assertExit(result, 1)
                self.assertEqual([(v["values"], v["status"], v["stale"])
                                  for v in result.json()["vars"]], expected)
                sim.close()
                sim = self.simulator("--preload=D:100=5,D:200=6,D:201=7", "--drop-every=2",
                                     link_name="tty%d" % len(name))
                common[1] = sim.link
                table = run_host(*common)
                self.assertExit(table, 1)
                rows = [line.split() for line in table.stdout.splitlines()
                        if line.startswith("  D ")]
                for row, (values, status, stale) in zip(rows, expected):
                    if values is None:
                        # AGE and VALUES: nothing read, nothing to count from.
                        self.assertEqual((row[3], row[-1]), ("-", "-"), row)
                    else:
                        self.assertNotEqual(row[3], "-", row)
                        self.assertEqual(row[-1] == "(stale)", stale, row)
                sim.close()


if __name__ == "__main__":
    unittest.main()
