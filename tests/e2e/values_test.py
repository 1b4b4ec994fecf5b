"""Cyclic values, writes, forced bits and one-shot reads between brenlow-host
and brenlow-sim over a pseudo-terminal, on the embedded default and on a
controller started outside the host, in both frame formats."""

import re
import unittest
from datetime import datetime, timedelta, timezone

from e2e_support import E2ETestCase, preload, run_host


def by_address(items):
    return {(item["area"], item["address"]): item for item in items}


class CyclicReads(E2ETestCase):
    SAMPLE = preload(D_100=4660, D_101=43981)

    def test_screen_values_reach_the_host(self):
        # The one variable of the issue, both controllers, both frame formats.
        for forward in (False, True):
            mode = ["--forward"] if forward else []
            with self.subTest(controller="embedded", forward=forward):
                started = datetime.now(timezone.utc)
                result = run_host("--var", "D:100:2", "--json", "--sim-arg", self.SAMPLE, *mode)
                ended = datetime.now(timezone.utc)
                self.assertExit(result, 0)
                # Read during the run, the time in UTC.
                read = result.json()["vars"]
                read_at = read[0].pop("readAt")
                self.assertRegex(read_at, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                self.assertTrue(started - timedelta(milliseconds=1) <= datetime.fromisoformat(read_at)
                                <= ended, (started, read_at, ended))
                self.assertEqual(read, [
                    {"area": "D", "address": "100", "count": 2, "format": "u16",
                     "values": [4660, 43981], "status": 1, "statusText": "ok",
                     "stale": False, "pending": False, "failures": 0}])
            with self.subTest(controller="external", forward=forward):
                sim = self.simulator(self.SAMPLE, *mode, link_name="tty%d" % forward)
                result = run_host("--port", sim.link, "--var", "D:100:2", "--json", *mode)
                self.assertExit(result, 0)
                self.assertEqual(result.json()["vars"][0]["values"], [4660, 43981])
                sim.stop()

    def test_every_kind_of_area_on_one_screen(self):
        # Octal X/Y, offset SM/SD/CV32 texts, neighbours merged and long
        # variables cut into several requests by a small frame limit.
        sim = self.simulator(preload(X_7=1, X_10=1, Y_17=1, M_13=1, M_40=1, SM_8002=1,
                                     D_100=1, D_105=5, D_113=13, SD_8005=805, TV_3=33,
                                     CV_199=1999, CV32_200=4000000000, CV32_201=1))
        screen = [
            ("X", "0", 16, [0] * 7 + [1, 1] + [0] * 7),
            ("Y", "10", 8, [0] * 7 + [1]),
            ("M", "10", 31, [0, 0, 0, 1] + [0] * 26 + [1]),
            ("SM", "8000", 3, [0, 0, 1]),
            ("D", "100", 14, [1, 0, 0, 0, 0, 5] + [0] * 7 + [13]),
            ("D", "104", 2, [0, 5]),
            ("SD", "8005", 1, [805]),
            ("TV", "3", 1, [33]),
            ("CV", "199", 1, [1999]),
            ("CV32", "200", 4, [4000000000, 1]),
        ]
        args = []
        for area, address, count, _ in screen:
            args += ["--var", "%s:%s:%d" % (area, address, count)]
        result = run_host("--port", sim.link, "--max-units", "3", "--cycles", "2", "--json", *args)
        self.assertExit(result, 0)
        report = result.json()
        self.assertGreaterEqual(report["cycles"], 2)
        vars = by_address(report["vars"])
        for area, address, count, values in screen:
            with self.subTest(var="%s:%s:%d" % (area, address, count)):
                self.assertEqual(vars[(area, address)]["values"], values)
                self.assertEqual(vars[(area, address)]["status"], 1)


class Writes(E2ETestCase):
    def test_writes_land_in_the_controller(self):
        # Frame limits that cut the writes into several requests, and one
        # that does not; both frame formats.
        cases = [("ascii, one request each", [], "32"),
                 ("ascii, cut", [], "2"),
                 ("forward, cut", ["--forward"], "2")]
        for name, mode, max_units in cases:
            with self.subTest(name):
                sim = self.simulator(preload(M_11=1, D_99=7), *mode,
                                     link_name="tty" + max_units + "".join(mode))
                result = run_host("--port", sim.link, "--max-units", max_units, "--json", *mode,
                                  "--write", "D:100=1,2,3,4,65535",
                                  "--write", "SD:8010=4660",
                                  "--write", "CV32:201=70000,4294967295,3",
                                  "--write", "M:10=1,0,1",
                                  "--write", "Y:17=1")
                self.assertExit(result, 0)
                report = result.json()
                for write in report["writes"]:
                    self.assertEqual((write["status"], write["dropped"]),
                                     (1, False), write)
                memory = sim.wait_memory({
                    ("D", "100"): 1, ("D", "101"): 2, ("D", "102"): 3, ("D", "103"): 4,
                    ("D", "104"): 65535, ("SD", "8010"): 4660, ("CV32", "201"): 70000,
                    ("CV32", "202"): 4294967295, ("CV32", "203"): 3, ("M", "10"): 1,
                    ("M", "12"): 1, ("Y", "17"): 1})
                # The force off cleared M11; the neighbours of the writes are untouched.
                self.assertNotIn("11", memory.get("M", {}))
                self.assertEqual(memory["D"].get("99"), 7)
                self.assertNotIn("105", memory["D"])
                self.assertNotIn("200", memory.get("CV32", {}))
                sim.stop()

    def test_a_write_reads_back_from_the_controller(self):
        # A second host run asks the controller itself, not a driver image
        # that the write-through already changed.
        sim = self.simulator()
        first = run_host("--port", sim.link, "--var", "D:300:2", "--write", "D:300=11,22",
                         "--write", "C:5=1", "--json")
        self.assertExit(first, 0)
        second = run_host("--port", sim.link, "--read-once", "D:300:2", "--read-once", "C:0:8",
                          "--json")
        self.assertExit(second, 0)
        reads = by_address(second.json()["onceReads"])
        self.assertEqual(reads[("D", "300")]["values"], [11, 22])
        self.assertEqual(reads[("C", "0")]["values"], [0, 0, 0, 0, 0, 1, 0, 0])

    def test_a_newer_write_replaces_a_waiting_one(self):
        # Writes of the same word queued behind the one in flight merge in
        # the driver: the replaced ones never complete under their own tags,
        # and the host still settles every one of them.
        sim = self.simulator()
        writes = []
        for value in (1, 2, 3, 4):
            writes += ["--write", "D:100=%d" % value]
        result = run_host("--port", sim.link, "--json", *writes, timeout=20)
        self.assertExit(result, 0)
        self.assertEqual([w["status"] for w in result.json()["writes"]], [1, 1, 1, 1])
        sim.wait_memory({("D", "100"): 4})

    def test_embedded_default_takes_the_write(self):
        result = run_host("--write", "D:200=4660", "--read-once", "D:200:1", "--json")
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual(report["writes"][0]["status"], 1)
        # Writes go before one-shot reads, so the read sees the write.
        self.assertEqual(report["onceReads"][0]["values"], [4660])


class OnceReads(E2ETestCase):
    def test_one_shot_reads_call_back_once_per_read(self):
        sim = self.simulator(preload(D_100=1, D_104=5, M_13=1, M_32=1, X_17=1,
                                     CV32_210=123456789, CV32_212=3))
        reads = [
            ("D:100:5", [1, 0, 0, 0, 5]),          # three chunks at M = 2
            ("M:13:20", [1] + [0] * 18 + [1]),     # bytes 1 to 4, two chunks
            ("X:17:2", [1, 0]),                    # octal 17 is bit 15
            ("CV32:210:6", [123456789, 0, 3]),     # one counter per chunk
        ]
        args = []
        for text, _ in reads:
            args += ["--read-once", text]
        result = run_host("--port", sim.link, "--max-units", "2", "--json", *args)
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual(len(report["onceReads"]), len(reads))
        for (text, values), read in zip(reads, report["onceReads"]):
            with self.subTest(read=text):
                self.assertEqual((read["result"], read["dropped"]), (1, False))
                self.assertEqual(read["values"], values)
        # One frame per chunk: 3 + 2 + 1 + 3.
        self.assertEqual(report["frames"], 9)

    def test_forwarded_one_shot_read(self):
        result = run_host("--forward", "--read-once", "TV:10:3", "--json",
                          "--sim-arg", preload(TV_10=1, TV_12=3))
        self.assertExit(result, 0)
        read = result.json()["onceReads"][0]
        self.assertEqual((read["result"], read["status"], read["values"]), (1, 1, [1, 0, 3]))


class LongVariablesInTheTable(E2ETestCase):
    def test_values_wrap_into_rows_led_by_their_first_address(self):
        result = run_host("--var", "D:0:20", "--var", "X:0:20", "--var", "D:100:2",
                          "--sim-arg", preload(D_0=1, D_9=9, D_19=19, X_3=1, X_20=1))
        self.assertExit(result, 0)
        lines = result.stdout.splitlines()

        def variable_line(area, address):
            # The variable's own line, its age whatever the run took.
            matches = [i for i, line in enumerate(lines)
                       if re.fullmatch(r"  %s +%s +20 +\d+\.\d{3}s +1 ok +0" % (area, address),
                                       line)]
            self.assertEqual(len(matches), 1, result.stdout)
            return matches[0]

        d0 = variable_line("D", "0")
        self.assertEqual([line.split() for line in lines[d0 + 1:d0 + 4]],
                         [["0", "1", "0", "0", "0", "0", "0", "0", "0"],
                          ["8", "0", "9", "0", "0", "0", "0", "0", "0"],
                          ["16", "0", "0", "0", "19"]])
        x0 = variable_line("X", "0")
        # X counts in octal: the second row starts at X 20.
        self.assertEqual([line.split() for line in lines[x0 + 1:x0 + 3]],
                         [["0"] + "0 0 0 1 0 0 0 0 0 0 0 0 0 0 0 0".split(),
                          ["20", "1", "0", "0", "0"]])
        # What fits one row stays on the variable's line.
        self.assertTrue(lines[x0 + 3].startswith("  D     100") and lines[x0 + 3].endswith(" 0 0"))
        self.assertTrue(all(len(line) <= 80 for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
