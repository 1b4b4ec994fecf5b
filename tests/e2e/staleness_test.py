"""Staleness in every output: a value not read in the last cycle (its last
read failed, or there is no link) is marked stale in the JSON report, the
NDJSON records, the CSV rows (a status column per variable after its values),
the plain lines and the table; with no link a variable has no outcome
("status": null, "statusText": "no link")."""

import csv
import io
import json
import os
import re
import unittest

from e2e_support import E2ETestCase, preload

ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"


class ControllerLost(E2ETestCase):
    def test_a_watch_and_its_logs_show_the_dead_line(self):
        # One controller per run, one program per port: plain lines on stdout
        # with a CSV log, NDJSON records with an NDJSON log.
        runs = {"csv": [], "ndjson": ["--json"]}
        logs = {ext: os.path.join(self.workdir, "values." + ext) for ext in runs}
        sims = {ext: self.simulator(preload(D_100=5), link_name="tty" + ext) for ext in runs}
        hosts = {ext: self.background_host("--port", sims[ext].link, "--var", "D:100:1",
                                           "--watch", "--interval", "100", "--timeout-ms", "100",
                                           "--log", logs[ext], *flag)
                 for ext, flag in runs.items()}
        hosts["csv"].wait_stdout(" D:100 5")
        hosts["ndjson"].wait_stdout('"statusText":"ok"')
        for sim in sims.values():
            sim.stop()
        hosts["csv"].wait_stdout("(no link")
        hosts["ndjson"].wait_stdout('"link":"no link"')
        results = {ext: host.interrupt() for ext, host in hosts.items()}
        # NDJSON on stdout and in the log: the last good value, stale, with no
        # outcome.
        with open(logs["ndjson"]) as f:
            logged = [json.loads(line) for line in f]
        for records in ([json.loads(line) for line in results["ndjson"].stdout.splitlines()],
                        logged):
            self.assertEqual(records[0]["vars"][0]["status"], 1)
            self.assertFalse(records[0]["vars"][0]["stale"])
            self.assertEqual(records[-1]["link"], "no link")
            # The last good read's time, as in the records before the line died.
            self.assertEqual(records[-1]["vars"][0].pop("readAt"),
                             [r for r in records if r["link"] == "open"][-1]["vars"][0]["readAt"])
            self.assertEqual(records[-1]["vars"][0],
                             {"area": "D", "address": "100", "count": 1, "format": "u16",
                              "values": [5], "status": None, "statusText": "no link",
                              "stale": True, "pending": False, "failures": 0})
        # The CSV log: the same value, but its status says the line is dead.
        with open(logs["csv"]) as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["time", "D:100", "D:100:1 status", "D:100:1 readAt"])
        self.assertEqual(rows[1][1:3], ["5", "ok"])
        self.assertEqual(rows[-1][1:4], ["5", "no link", rows[-2][3]])
        lines = results["csv"].stdout.splitlines()
        self.assertRegex(lines[0], "^" + ISO_TIME + " D:100 5$")
        self.assertRegex(lines[-1], "^" + ISO_TIME + r" D:100 5 \(no link, age \d+\.\d{3}s\)$")

    def test_a_run_that_gives_up_reports_no_outcome(self):
        for flag in (["--json"], []):
            with self.subTest(flag=flag):
                sim = self.simulator(preload(D_100=5), link_name="tty%d" % len(flag))
                host = self.background_host("--port", sim.link, "--var", "D:100:1", "--cycles",
                                            "1000000", "--reconnect-s", "1", "--trace", *flag)
                host.wait_stderr(" RX ")
                sim.stop()
                result = host.finish()
                self.assertExit(result, 1)
                if flag:
                    var = result.json()["vars"][0]
                    self.assertEqual((var["values"], var["status"], var["statusText"],
                                      var["stale"]), ([5], None, "no link", True))
                else:
                    row = [line for line in result.stdout.splitlines()
                           if line.startswith("  D ")][0]
                    self.assertIn(" no link ", row)
                    self.assertTrue(row.endswith(" 5 (stale)"), row)


class RepliesDropped(E2ETestCase):
    def test_every_record_format_marks_a_failed_last_read(self):
        # Every second reply lost and no retries: reads alternate between ok
        # and no reply, and each record says which the values are.
        sim = self.simulator(preload(D_100=5), "--drop-every=2")
        # Polled as fast as the line allows, so every record follows reads.
        args = ["--port", sim.link, "--var", "D:100:1", "--watch", "--interval", "50",
                "--poll-ms", "0", "--cycles", "6", "--retries", "0", "--timeout-ms", "100"]
        # One after the other: one program per port.
        csv_run = self.background_host(*args, "--csv").finish()
        ndjson_run = self.background_host(*args, "--json").finish()
        plain_run = self.background_host(*args).finish()
        rows = list(csv.reader(io.StringIO(csv_run.stdout)))
        self.assertEqual(rows[0], ["time", "D:100", "D:100:1 status", "D:100:1 readAt"])
        cells = {tuple(row[1:3]) for row in rows[1:]}
        self.assertIn(("5", "stale, 41 no reply"), cells)
        self.assertIn(("5", "ok"), cells)
        self.assertLessEqual(cells, {("5", "ok"), ("5", "stale, 41 no reply")})
        outcomes = {(v["status"], v["statusText"], v["stale"])
                    for v in (json.loads(line)["vars"][0]
                              for line in ndjson_run.stdout.splitlines())}
        self.assertEqual(outcomes, {(1, "ok", False), (41, "no reply", True)})
        # Values the record before showed already come with their age.
        notes = {re.sub(r"age \d+\.\d{3}s", "age <age>", line.split(" ", 2)[2])
                 for line in plain_run.stdout.splitlines()}
        self.assertIn("5", notes)
        self.assertIn("5 (stale, 41 no reply, age <age>)", notes)
        self.assertLessEqual(notes, {"5", "5 (age <age>)", "5 (stale, 41 no reply, age <age>)"})


class OldLogRefused(E2ETestCase):
    def test_a_csv_log_without_status_columns_is_refused(self):
        # A log written before the status columns: the columns differ.
        path = os.path.join(self.workdir, "old.csv")
        with open(path, "w") as f:
            f.write("time,D:100\n2026-01-01T00:00:00.000+00:00,7\n")
        result = self.background_host("--var", "D:100:1", "--watch", "--log", path).finish()
        self.assertExit(result, 2)
        self.assertIn("holds other columns than these", result.stderr)


if __name__ == "__main__":
    unittest.main()
