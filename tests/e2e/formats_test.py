"""Display formats on known values: a float, a negative word, 32-bit values
whose word order matters, in the table, in JSON and in the records, and
the same formats reading the values of writes."""

import unittest
from datetime import datetime

from e2e_support import E2ETestCase, preload, run_host

# 1.5 is 0x3FC00000: low word 0x0000 first. 305419896 is 0x12345678: D:104
# holds 0x5678, D:105 0x1234. 65531 is -5 as s16. CV32 201 holds 2^32 - 2.
KNOWN = preload(D_100=0, D_101=16320, D_102=65531, D_104=22136, D_105=4660,
                D_106=65535, D_107=65535, CV32_200=305419896, CV32_201=4294967294)

# (variable, JSON values, table values)
READS = [
    ("D:104:2/u32-hi", [1450709556], "1450709556"),
    ("D:106:2/S32-HI", [-1], "-1"),
    ("D:100:2/float-hi", [2.2869e-41], "2.2869e-41"),
    ("D:100:2/float", [1.5], "1.5"),
    ("D:100:2", [0, 16320], "0 16320"),
    ("D:102:1/s16", [-5], "-5"),
    ("D:102:1/u16", [65531], "65531"),
    ("D:102:1/hex", ["0xFFFB"], "0xFFFB"),
    ("D:104:2/u32", [305419896], "305419896"),
    ("D:104:2/hex", ["0x5678", "0x1234"], "0x5678 0x1234"),
    ("D:106:2/s32", [-1], "-1"),
    ("D:104:4/S32", [305419896, -1], "305419896 -1"),
    ("CV32:200:4", [305419896, 4294967294], "305419896 4294967294"),
    ("CV32:200:4/s32", [305419896, -2], "305419896 -2"),
    ("CV32:200:2/hex", ["0x12345678"], "0x12345678"),
]


class DisplayFormats(E2ETestCase):
    def test_cyclic_and_one_shot_reads_in_each_format(self):
        sim = self.simulator(KNOWN)
        args = []
        for var, _, _ in READS:
            args += ["--var", var, "--read-once", var]
        report = run_host("--port", sim.link, "--json", *args)
        self.assertExit(report, 0)
        table = run_host("--port", sim.link, *args)
        self.assertExit(table, 0)
        report = report.json()
        rows = [line for line in table.stdout.splitlines() if line.startswith("  D ")
                or line.startswith("  CV32 ")]
        for i, (var, values, text) in enumerate(READS):
            with self.subTest(var=var):
                default = "u32" if var.startswith("CV32") else "u16"
                count, _, fmt = var.split(":")[2].partition("/")
                fmt = fmt.lower() or default
                for item in (report["vars"][i], report["onceReads"][i]):
                    self.assertEqual(item["values"], values)
                    self.assertEqual(item["format"], fmt)
                # Cyclic row, then the one-shot row; the count names a format
                # other than the default.
                cyclic, once = rows[i], rows[len(READS) + i]
                self.assertTrue(cyclic.endswith(" " + text), cyclic)
                self.assertTrue(once.endswith(" " + text), once)
                shown = count if fmt == default else count + "/" + fmt
                self.assertEqual((cyclic.split()[2], once.split()[2]), (shown, shown))

    def test_records_carry_the_formats(self):
        args = ["--var", "D:100:2/float", "--var", "D:102:1/s16", "--var", "D:104:2/u32",
                "--watch", "--cycles", "1", "--sim-arg", KNOWN]
        csv = run_host(*args, "--csv")
        self.assertExit(csv, 0)
        header, row = csv.stdout.splitlines()
        self.assertEqual(header, "time,D:100,D:100:2/float status,D:100:2/float readAt,D:102,"
                                 "D:102:1/s16 status,D:102:1/s16 readAt,D:104,"
                                 "D:104:2/u32 status,D:104:2/u32 readAt")
        cells = row.split(",")
        self.assertEqual(cells[1:3] + cells[4:6] + cells[7:9],
                         ["1.5", "ok", "-5", "ok", "305419896", "ok"], row)
        # One read cycle: every variable read at once, no later than the row.
        self.assertEqual(len({cells[3], cells[6], cells[9]}), 1, row)
        self.assertLessEqual(datetime.fromisoformat(cells[3]), datetime.fromisoformat(cells[0]))
        plain = run_host(*args)
        self.assertEqual([line.split(" ", 1)[1] for line in plain.stdout.splitlines()],
                         ["D:100 1.5", "D:102 -5", "D:104 305419896"])
        ndjson = run_host(*args, "--json")
        self.assertEqual([v["values"] for v in ndjson.json()["vars"]], [[1.5], [-5], [305419896]])


class WriteFormats(E2ETestCase):
    def test_values_given_in_a_format_land_as_its_words(self):
        sim = self.simulator()
        result = run_host("--port", sim.link, "--json",
                          "--write", "D:200/float=1.5,-2",
                          "--write", "D:204/s16=-5,32767",
                          "--write", "D:206/u32=305419896",
                          "--write", "D:208/s32=-2",
                          "--write", "D:210/hex=0xBEEF,12",
                          "--write", "CV32:210/s32=-1",
                          "--write", "CV32:211/hex=0x12345678",
                          "--write", "D:212/u32-hi=305419896",
                          "--write", "D:214/float-hi=-1.5",
                          "--write", "D:216/float=16777217,0.1")
        self.assertExit(result, 0)
        writes = result.json()["writes"]
        self.assertEqual([w["status"] for w in writes], [1] * 10)
        self.assertEqual([w["values"] for w in writes],
                         [[1.5, -2], [-5, 32767], [305419896], [-2], ["0xBEEF", "0x0012"],
                          [-1], ["0x12345678"], [305419896], [-1.5], [16777216, 0.1]])
        # -2.0 is 0xC0000000.
        sim.wait_memory({("D", "201"): 16320, ("D", "203"): 49152, ("D", "204"): 65531,
                         ("D", "205"): 32767, ("D", "206"): 22136, ("D", "207"): 4660,
                         ("D", "208"): 65534, ("D", "209"): 65535, ("D", "210"): 48879,
                         ("D", "211"): 18, ("CV32", "210"): 4294967295,
                         ("CV32", "211"): 305419896,
                         # high word first; -1.5 is 0xBFC00000
                         ("D", "212"): 4660, ("D", "213"): 22136, ("D", "214"): 49088,
                         # 16777217 is no float: the nearest, 16777216, is 0x4B800000;
                         # 0.1 is 0x3DCCCCCD
                         ("D", "217"): 19328, ("D", "218"): 52429, ("D", "219"): 15820})
        memory = sim.memory()
        self.assertNotIn("200", memory["D"])
        self.assertNotIn("202", memory["D"])
        self.assertNotIn("215", memory["D"])
        self.assertNotIn("216", memory["D"])
        # Read back with the fewest digits that give the same float, in the
        # order they were written.
        back = run_host("--port", sim.link, "--var", "D:212:2/u32-hi", "--var", "D:214:2/float-hi",
                        "--var", "D:216:4/float")
        self.assertExit(back, 0)
        rows = [line.split()[7:] for line in back.stdout.splitlines() if line.startswith("  D ")]
        self.assertEqual(rows, [["305419896"], ["-1.5"], ["16777216", "0.1"]])

    def test_a_word_order_fits_only_pairs_of_words(self):
        for args, message in [
                (["--var", "CV32:200:2/u32-hi"], "format u32-hi does not fit area CV32: it "
                                                 "holds 32-bit counters (u32, s32 or hex)"),
                (["--var", "D:0:3/float-hi"], "format float-hi takes two words per value, high "
                                              "word first: 3 is an odd count of words"),
                (["--var", "D:0:2/u16-hi"], "unknown format 'u16-hi' (formats: u16, s16, hex, "
                                            "u32, s32, float; u32-hi, s32-hi, float-hi with "
                                            "the high word first)")]:
            with self.subTest(args=args):
                result = run_host(*args)
                self.assertExit(result, 2)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
