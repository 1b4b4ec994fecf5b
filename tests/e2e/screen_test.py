"""--screen FILE: the sample screen of the repository read from the
simulator with its labels in the table, JSON, CSV and plain records; a
screen combined with options; every mistake named by FILE:LINE."""

import csv
import io
import json
import os
import unittest

from e2e_support import E2ETestCase, preload, run_host

SAMPLE_SCREEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host",
                             "examples", "sample.screen")
VALUES = preload(X_3=1, M_11=1, D_100=4660, D_101=43981, CV32_200=305419896)

# name, area, address, count, format, values, as the sample holds them.
SAMPLE_VARS = [
    ("Inputs X0-X7", "X", "0", 8, "bits", [0, 0, 0, 1, 0, 0, 0, 0]),
    ("Flags M10-M13", "M", "10", 4, "bits", [0, 1, 0, 0]),
    ("Setpoints", "D", "100", 2, "u16", [4660, 43981]),
    ("Setpoints (hex)", "D", "100", 2, "hex", ["0x1234", "0xABCD"]),
    ("Part counter", "CV32", "200", 2, "u32", [305419896]),
]


class SampleScreen(E2ETestCase):
    def test_json_carries_each_label_with_its_values(self):
        result = run_host("--screen", SAMPLE_SCREEN, "--json", "--sim-arg", VALUES)
        self.assertExit(result, 0)
        got = [(v["name"], v["area"], v["address"], v["count"], v["format"], v["values"])
               for v in result.json()["vars"]]
        self.assertEqual(got, SAMPLE_VARS)

    def test_table_leads_each_row_with_its_label(self):
        result = run_host("--screen", SAMPLE_SCREEN, "--sim-arg", VALUES)
        self.assertExit(result, 0)
        lines = result.stdout.splitlines()
        header = lines[1]
        self.assertEqual(header.split()[:3], ["NAME", "AREA", "ADDRESS"])
        rows = lines[2:2 + len(SAMPLE_VARS)]
        name_width = header.index("AREA")
        for row, (name, area, address, *_rest) in zip(rows, SAMPLE_VARS):
            self.assertEqual(row[:name_width].strip(), name, row)
            self.assertEqual(row[name_width:].split()[:2], [area, address], row)
        self.assertEqual(rows[3].split()[-2:], ["0x1234", "0xABCD"])

    def test_records_and_log_name_the_labelled_units(self):
        log = os.path.join(self.workdir, "screen.ndjson")
        result = run_host("--screen", SAMPLE_SCREEN, "--watch", "--cycles", "1", "--csv",
                          "--log", log, "--sim-arg", VALUES)
        self.assertExit(result, 0)
        header, row = list(csv.reader(io.StringIO(result.stdout)))
        self.assertEqual(header[:3], ["time", "Inputs X0-X7 (X:0)", "Inputs X0-X7 (X:1)"])
        # Each variable's values, then its status and the time of its read
        # under its label.
        self.assertEqual(header[-10:], ["Setpoints (D:101)", "Setpoints status",
                                        "Setpoints readAt", "Setpoints (hex) (D:100)",
                                        "Setpoints (hex) (D:101)", "Setpoints (hex) status",
                                        "Setpoints (hex) readAt", "Part counter (CV32:200)",
                                        "Part counter status", "Part counter readAt"])
        self.assertEqual([cell for i, cell in enumerate(row[-10:]) if i not in (2, 6, 9)],
                         ["43981", "ok", "0x1234", "0xABCD", "ok", "305419896", "ok"])
        for read_at in row[-8], row[-4], row[-1]:
            self.assertRegex(read_at, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        with open(log) as f:
            record = json.loads(f.readline())
        self.assertEqual([v["name"] for v in record["vars"]], [v[0] for v in SAMPLE_VARS])

        plain = run_host("--screen", SAMPLE_SCREEN, "--watch", "--cycles", "1",
                         "--sim-arg", VALUES)
        self.assertExit(plain, 0)
        lines = [line.split(" ", 1)[1] for line in plain.stdout.splitlines()]
        self.assertEqual(lines[2], "D:100 [Setpoints] 4660 43981")
        self.assertEqual(lines[4], "CV32:200 [Part counter] 305419896")

    def test_a_label_with_a_comma_is_quoted_in_csv(self):
        screen = self.screen_file("var D:5:1 Level, tank 1\n")
        result = run_host("--screen", screen, "--watch", "--cycles", "1", "--csv",
                          "--sim-arg", preload(D_5=7))
        self.assertExit(result, 0)
        self.assertEqual(list(csv.reader(io.StringIO(result.stdout)))[0],
                         ["time", "Level, tank 1 (D:5)", "Level, tank 1 status",
                          "Level, tank 1 readAt"])

    def test_combines_with_the_command_line_in_order(self):
        # Item words in any case.
        screen = self.screen_file("# a comment line\n\n"
                                  "  VAR D:5:1   Level   # trailing comment\n"
                                  "Write D:6=9\n"
                                  "Read-Once D:6:1\n")
        result = run_host("--var", "D:4:1", "--screen", screen, "--var", "M:0:1", "--json",
                          "--sim-arg", preload(D_4=3, D_5=7))
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual([(v["area"], v["address"], v.get("name"), v["values"])
                          for v in report["vars"]],
                         [("D", "4", None, [3]), ("D", "5", "Level", [7]), ("M", "0", None, [0])])
        self.assertEqual(report["writes"][0]["values"], [9])
        self.assertEqual(report["onceReads"][0]["values"], [9])

    def test_writes_and_one_shot_reads_keep_the_files_order(self):
        # The read given before the write sees the value from before it, the
        # one after it the value written.
        screen = self.screen_file("read-once D:0:1 Before\nwrite D:0=4321 Set\n"
                                  "read-once D:0:1 After\n")
        result = run_host("--screen", screen, "--json", "--sim-arg", preload(D_0=5))
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual([(r["name"], r["values"]) for r in report["onceReads"]],
                         [("Before", [5]), ("After", [4321])])
        self.assertEqual(report["writes"][0]["name"], "Set")

    def screen_file(self, text, name="screen.txt"):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class ScreenMistakes(E2ETestCase):
    # Each file, and the line and message the host names; nothing is run.
    CASES = [
        ("var D:100:2 Level\nvar D:100:2:3 Bad\n",
         "2: var: 'D:100:2:3' has 4 fields separated by ':'; give AREA:ADDRESS:COUNT[/FORMAT]"),
        ("# header\n\nvar D:100:3/float\n",
         "3: var: format float takes two words per value, low word first: 3 is an odd count "
         "of words"),
        ("write X:0=1\n", "1: write: area X holds the controller's inputs and takes no device "
                          "write"),
        ("var D:0:1 Level\nvar D:1:1 Flow\n# c\nvar D:2:1 Level  # again\n",
         "4: the name 'Level' is taken by line 1"),
        ("write D:0=1 Set\nWRITE D:1=2 Set\n", "2: the name 'Set' is taken by line 1"),
        # A name holding a place marker stays as written.
        ("var D:0:1 Valve %2\nvar D:1:1 Valve %2\n", "2: the name 'Valve %2' is taken by line 1"),
        ("var\n", "1: var needs AREA:ADDRESS:COUNT[/FORMAT]"),
        ("var D:0:1\nwatch D:0:1\n", "2: 'watch' is no item: give var, write or read-once"),
        ("var CV32:255:4\n", "1: var: CV32:255 with 4 words (2 counters) runs past the end of "
                             "area CV32 (addresses 200 to 255)"),
    ]

    def test_each_mistake_is_named_by_file_and_line(self):
        for text, message in self.CASES:
            with self.subTest(message):
                path = os.path.join(self.workdir, "bad.screen")
                with open(path, "w") as f:
                    f.write(text)
                result = run_host("--screen", path, "--json")
                self.assertExit(result, 2)
                expected = "%s:%s" % (path, message)
                self.assertEqual(result.stderr.strip(), "brenlow-host: " + expected)
                self.assertEqual(result.json(), {"error": expected})

    def test_a_file_with_no_items_is_named(self):
        for text in ["", "# only a comment\n\n   \n"]:
            with self.subTest(text=text):
                path = os.path.join(self.workdir, "empty.screen")
                with open(path, "w") as f:
                    f.write(text)
                for extra in [[], ["--var", "D:0:1"]]:
                    result = run_host("--screen", path, *extra)
                    self.assertExit(result, 2)
                    self.assertEqual(result.stderr, "brenlow-host: %s: no items; give lines of "
                                                    "var, write or read-once\n" % path)

    def test_a_missing_file(self):
        path = os.path.join(self.workdir, "none.screen")
        result = run_host("--screen", path)
        self.assertExit(result, 2)
        self.assertIn("--screen: cannot read %s" % path, result.stderr)


if __name__ == "__main__":
    unittest.main()
