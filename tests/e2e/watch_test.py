"""--watch as a tool that stays open: one record per interval off a
terminal (NDJSON, CSV, plain lines), the live table on a terminal, --log,
--cycles, and a clean end on a closed pipe or a signal."""

import fcntl
import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import threading
import time
import unittest
from datetime import datetime

from e2e_support import HOST, E2ETestCase, host_args, preload, read_terminal, run_host

ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"
UTC_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
SAMPLE = preload(D_100=4660, D_101=65535, X_7=1)
SCREEN = ["--var", "D:100:2", "--var", "X:6:3"]


def record_time(text):
    return datetime.fromisoformat(text)


class RecordsOffATerminal(E2ETestCase):
    INTERVAL_MS = 250
    RUN_S = 2.0

    def test_one_record_per_interval_in_each_format(self):
        # The three formats side by side for a couple of seconds: a record at
        # the start once the screen was read, then one per interval.
        hosts = {}
        for name, flag in [("ndjson", ["--json"]), ("csv", ["--csv"]), ("plain", [])]:
            hosts[name] = self.background_host(*SCREEN, "--watch", "--interval",
                                               str(self.INTERVAL_MS), "--sim-arg", SAMPLE, *flag)
        time.sleep(self.RUN_S)
        results = {name: host.interrupt() for name, host in hosts.items()}
        for result in results.values():
            self.assertExit(result, 0)
            self.assertNotIn("\x1b[", result.stdout)
        expected = self.RUN_S * 1000 / self.INTERVAL_MS  # about 8, plus the first

        records = [json.loads(line) for line in results["ndjson"].stdout.splitlines()]
        rows = results["csv"].stdout.splitlines()
        lines = results["plain"].stdout.splitlines()
        for name, count in [("ndjson", len(records)), ("csv", len(rows) - 1),
                            ("plain", len(lines) / 2)]:
            with self.subTest(name):
                self.assertGreaterEqual(count, expected - 2)
                self.assertLessEqual(count, expected + 2)

        with self.subTest("ndjson"):
            times = [record_time(r["time"]) for r in records]
            gaps = [(b - a).total_seconds() for a, b in zip(times[1:], times[2:])]
            self.assertTrue(all(0.2 <= gap <= 0.4 for gap in gaps), gaps)
            for r in records:
                self.assertRegex(r["time"], "^" + ISO_TIME + "$")
            self.assertEqual(list(records[-1]), ["time", "vars", "link", "frames", "retries",
                                                 "failures"])
            for r in records:
                for var in r["vars"]:
                    self.assertRegex(var["readAt"], "^" + UTC_TIME + "$")
                    self.assertLessEqual(record_time(var.pop("readAt")), record_time(r["time"]))
            self.assertEqual(records[-1]["vars"], [
                {"area": "D", "address": "100", "count": 2, "format": "u16",
                 "values": [4660, 65535], "status": 1, "statusText": "ok", "stale": False,
                 "pending": False, "failures": 0},
                {"area": "X", "address": "6", "count": 3, "format": "bits", "values": [0, 1, 0],
                 "status": 1, "statusText": "ok", "stale": False, "pending": False, "failures": 0}])
        with self.subTest("csv"):
            # The header once, naming each unit and each variable's status;
            # then rows of values, each variable's followed by its status.
            self.assertEqual(rows[0], "time,D:100,D:101,D:100:2 status,D:100:2 readAt,X:6,X:7,"
                                      "X:10,X:6:3 status,X:6:3 readAt")
            self.assertEqual([r for r in rows if r.startswith("time")], [rows[0]])
            for row in rows[1:]:
                self.assertRegex(row, "^" + ISO_TIME + ",4660,65535,ok," + UTC_TIME + ",0,1,0,ok,"
                                 + UTC_TIME + "$")
        with self.subTest("plain"):
            for i in range(0, len(lines) - 1, 2):
                self.assertRegex(lines[i], "^" + ISO_TIME + " D:100 4660 65535$")
                self.assertRegex(lines[i + 1], "^" + ISO_TIME + " X:6 0 1 0$")
                self.assertEqual(lines[i].split()[0], lines[i + 1].split()[0])

    def test_cycles_count_read_cycles_one_a_record(self):
        # A cycle per interval: each record holds the cycle of its interval,
        # the first two included, and --cycles 4 reads four times.
        trace = os.path.join(self.workdir, "run.trace")
        started = time.monotonic()
        host = self.background_host(*SCREEN, "--watch", "--interval", "200", "--cycles", "4",
                                    "--json", "--trace-file", trace, "--sim-arg", SAMPLE)
        result = host.finish(timeout=20)
        elapsed = time.monotonic() - started
        self.assertExit(result, 0)
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(records), 4, result)
        for i in range(len(SCREEN) // 2):
            read_at = [record_time(r["vars"][i]["readAt"]) for r in records]
            self.assertEqual(read_at, sorted(set(read_at)), result)
        with open(trace) as f:
            self.assertEqual(sum(" RX " in line for line in f), 4 * 2)
        self.assertGreaterEqual(elapsed, 0.6)
        self.assertLess(elapsed, 5)

    def test_never_read_and_stale_in_the_records(self):
        # D:100 read, then its controller answers nothing: stale. D:200 is
        # never read.
        watch = StaleScreen(self, ["--interval", "100"])
        result = watch.host.interrupt()
        self.assertExit(result, 1)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[-2],
                         "^" + ISO_TIME + r" D:100 5 \(stale, 41 no reply, age \d+\.\d{3}s\)$")
        self.assertRegex(lines[-1], "^" + ISO_TIME + r" D:200 - \(never read\)$")

    def test_a_closed_pipe_ends_the_watch_at_once(self):
        # A five-second interval: head takes the first record and goes; the
        # host ends long before the next record is due, with status 0.
        for flag in ([], ["--csv"], ["--json"]):
            with self.subTest(flag=flag):
                started = time.monotonic()
                proc = subprocess.run(
                    ["bash", "-c", '"$@" | head -n 1; echo "exit ${PIPESTATUS[0]}" >&2', "bash",
                     HOST, *SCREEN, "--watch", "--interval", "5000", "--sim-arg", SAMPLE, *flag],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                self.assertLess(time.monotonic() - started, 3.0, proc.stderr)
                self.assertEqual(proc.stdout.count("\n"), 1, proc.stdout)
                self.assertEqual(proc.stderr.strip().splitlines()[-1], "exit 0", proc.stderr)

    def test_sigterm_ends_it_as_ctrl_c_does(self):
        host = self.background_host(*SCREEN, "--watch", "--interval", "100", "--json",
                                    "--sim-arg", SAMPLE)
        host.wait_stdout('"statusText":"ok"')
        host.proc.terminate()
        result = host.finish(timeout=10)
        self.assertExit(result, 0)
        for line in result.stdout.splitlines():
            json.loads(line)


class SlowLine(E2ETestCase):
    """A read cycle of two variables longer than the interval, at 1200 baud
    (about 0.4 s) or from a controller slow to answer: a record still comes
    about once per interval, and each says when its values were read."""

    CASES = [("1200 baud", ["--line-baud=1200"], ["--baud", "1200"]),
             ("replies 150 ms late", ["--delay-ms=150"], [])]

    def test_records_never_carry_an_old_read_as_new(self):
        for name, sim_args, host_args in self.CASES:
            with self.subTest(name):
                self.check_records(sim_args, host_args, name.split()[0])

    def check_records(self, sim_args, host_args, tag):
        sim = self.simulator(preload(D_100=1, D_101=2, D_300=3, D_301=4), *sim_args,
                             link_name="tty" + tag)
        log = os.path.join(self.workdir, tag + ".ndjson")
        trace = os.path.join(self.workdir, tag + ".trace")
        # Plain lines on stdout and the same records as NDJSON in the log.
        result = self.background_host("--port", sim.link, *host_args, "--var", "D:100:2",
                                      "--var", "D:300:2", "--watch", "--interval", "150",
                                      "--cycles", "4", "--log", log,
                                      "--trace-file", trace).finish(timeout=30)
        self.assertExit(result, 0)
        with open(log) as f:
            records = [json.loads(line) for line in f]
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2 * len(records), result)
        self.assertGreaterEqual(len(records), 6, result)
        previous = None
        for k, record in enumerate(records):
            shown = record_time(record["time"])
            for i, var in enumerate(record["vars"]):
                read_at = record_time(var["readAt"])
                self.assertLessEqual(read_at, shown, record)
                line = lines[2 * k + i]
                if previous is None or read_at > previous[i][0]:
                    # Read since the record before: shown as it is.
                    self.assertRegex(line, r"^\S+ D:\d00 \d \d$")
                    continue
                # Not read again: the same read, its values and their age.
                self.assertEqual((read_at, var["values"]), previous[i], record)
                age = re.fullmatch(r"\S+ D:\d00 \d \d \(age (\d+\.\d{3})s\)", line)
                self.assertTrue(age, line)
                self.assertAlmostEqual(float(age[1]), (shown - read_at).total_seconds(),
                                       delta=0.02)
            previous = [(record_time(v["readAt"]), v["values"]) for v in record["vars"]]
        self.assertTrue(any("(age " in line for line in lines), lines)
        # --cycles 4: four reads of each variable, as the controller answered
        # them (a fifth cycle may have begun as the watch ended).
        for i in range(2):
            self.assertEqual(len({r["vars"][i]["readAt"] for r in records}), 4, records)
        with open(trace) as f:
            self.assertEqual(sum(" RX " in line for line in f) // 2, 4)


class PollRate(E2ETestCase):
    def frames_per_record(self, *args):
        result = run_host("--var", "D:100:1", "--watch", "--json", *args,
                          "--sim-arg", preload(D_100=7))
        self.assertExit(result, 0)
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertTrue(all(r["vars"][0]["values"] == [7] for r in records), records)
        return [r["frames"] for r in records]

    def test_a_read_cycle_at_most_once_per_interval(self):
        # Six records 200 ms apart: a cycle at the start and one per interval.
        frames = self.frames_per_record("--interval", "200", "--cycles", "6")
        self.assertEqual(len(frames), 6)
        for k, count in enumerate(frames):
            self.assertLessEqual(count, k + 2, frames)
        self.assertGreaterEqual(frames[-1], 4, frames)

    def test_poll_ms_sets_its_own_period(self):
        # A cycle every 100 ms, records 500 ms apart: about five cycles a
        # record, and the watch ends as the tenth completes.
        frames = self.frames_per_record("--poll-ms", "100", "--interval", "500", "--cycles", "10")
        self.assertEqual(len(frames), 3, frames)
        self.assertTrue(4 <= frames[1] <= 7, frames)
        self.assertEqual(frames[-1], 10, frames)
        # 0 polls as fast as the line allows: 2000 cycles long before the
        # 400 s they would take paced by the interval.
        started = time.monotonic()
        flat = self.frames_per_record("--poll-ms", "0", "--interval", "200", "--cycles", "2000")
        self.assertLess(time.monotonic() - started, 20)
        self.assertGreaterEqual(flat[-1], 2000, flat)

    def test_stats_give_the_read_cycles_per_second(self):
        result = run_host("--var", "D:100:1", "--watch", "--interval", "100", "--cycles", "5",
                          "--stats", "--json")
        self.assertExit(result, 0)
        # Off a terminal every record carries the figures so far.
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([r["stats"]["readCycles"] for r in records], [1, 2, 3, 4, 5])
        plain = run_host("--var", "D:100:1", "--watch", "--interval", "100", "--cycles", "2",
                         "--stats")
        self.assertExit(plain, 0)
        told = [line.split(" ", 2)[1:] for line in plain.stdout.splitlines()]
        self.assertEqual([words[0] for words in told], ["D:100", "stats:", "D:100", "stats:"])
        self.assertIn(" 2 read cycles (", plain.stdout.splitlines()[-1])
        single = run_host("--var", "D:100:1", "--cycles", "7", "--stats", "--json")
        self.assertExit(single, 0)
        stats = single.json()["stats"]
        self.assertEqual(stats["readCycles"], 7)
        self.assertAlmostEqual(stats["readCyclesPerSecond"], 7 / stats["elapsedSeconds"],
                               delta=0.01 * stats["readCyclesPerSecond"] + 0.01)


class Log(E2ETestCase):
    def test_records_appended_to_the_log(self):
        # Two runs append to the same files: the CSV header once, at the start.
        logs = {ext: os.path.join(self.workdir, "values." + ext) for ext in ("csv", "ndjson",
                                                                           "jsonl")}
        for run in range(2):
            for ext, path in logs.items():
                host = self.background_host(*SCREEN, "--watch", "--interval", "100", "--cycles",
                                            "3", "--log", path, "--sim-arg", SAMPLE)
                result = host.finish(timeout=20)
                self.assertExit(result, 0)
                # stdout keeps its own records.
                self.assertEqual(len(result.stdout.splitlines()), 6)
        with open(logs["csv"]) as f:
            rows = f.read().splitlines()
        self.assertEqual(rows[0], "time,D:100,D:101,D:100:2 status,D:100:2 readAt,X:6,X:7,X:10,"
                                  "X:6:3 status,X:6:3 readAt")
        self.assertEqual(len(rows), 1 + 6)
        for row in rows[1:]:
            self.assertRegex(row, "^" + ISO_TIME + ",4660,65535,ok," + UTC_TIME + ",0,1,0,ok,"
                             + UTC_TIME + "$")
        for ext in ("ndjson", "jsonl"):
            with open(logs[ext]) as f:
                records = [json.loads(line) for line in f]
            self.assertEqual(len(records), 6)
            self.assertEqual(records[0]["vars"][0]["values"], [4660, 65535])

    def test_a_log_that_cannot_be_written(self):
        host = self.background_host("--var", "D:0:1", "--watch", "--log",
                                    os.path.join(self.workdir, "none", "x.csv"))
        result = host.finish(timeout=20)
        self.assertExit(result, 2)
        self.assertIn("--log: cannot open", result.stderr)

    def test_a_csv_log_of_other_columns_is_left_alone(self):
        # Another variable's, and this one's from before the readAt columns.
        for old in ("time,D:5\n2026-01-01T00:00:00.000+00:00,7\n",
                    "time,D:0,D:0:1 status\n2026-01-01T00:00:00.000+00:00,7,ok\n"):
            with self.subTest(old=old):
                path = os.path.join(self.workdir, "other.csv")
                with open(path, "w") as f:
                    f.write(old)
                host = self.background_host("--var", "D:0:1", "--watch", "--log", path)
                result = host.finish(timeout=20)
                self.assertExit(result, 2)
                self.assertIn("holds other columns than these", result.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), old)


def terminal(columns, rows):
    """A pseudo-terminal of that size: (leader, follower)."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return leader, follower


def trend_row(frame, title):
    """The first value row of the variable the title starts with."""
    for i, line in enumerate(frame[:-1]):
        if line.startswith("  " + title + " "):
            return frame[i + 1]
    raise AssertionError("no %s in %r" % (title, frame))


# The locale of a UTF-8 terminal, and of one that is not.
UTF8 = {"LC_ALL": "C.UTF-8"}
NO_UTF8 = {"LC_ALL": "C", "LANG": "C"}


class LiveTable(E2ETestCase):
    def live(self, args, columns=80, rows=40):
        leader, follower = terminal(columns, rows)
        proc = subprocess.Popen([HOST, *host_args(args)], stdin=subprocess.DEVNULL, stdout=follower,
                                stderr=subprocess.PIPE, start_new_session=True,
                                env={**os.environ, **UTF8})
        os.close(follower)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        output = read_terminal(leader, proc)
        proc.wait(5)
        stderr = proc.stderr.read().decode()
        proc.stderr.close()
        return proc.returncode, output, stderr

    @staticmethod
    def frames(output):
        """Each redraw's lines, escapes taken out."""
        frames = []
        for frame in output.split("\x1b[H")[1:]:
            frame = frame.replace("\x1b[K", "").replace("\x1b[J", "").replace("\r", "")
            frames.append(frame.rstrip("\n").split("\n"))
        return frames

    def test_redrawn_in_place_in_rows_that_fit(self):
        # Bits in rows of 16 led by their address, octal for X; words in rows
        # of 8; a narrow terminal halves the rows.
        args = ["--var", "X:0:20", "--var", "D:0:10", "--var", "D:100:2/float", "--watch",
                "--interval", "200", "--cycles", "3",
                "--sim-arg", preload(X_17=1, D_9=9, D_100=0, D_101=16320)]
        code, output, stderr = self.live(args)
        self.assertEqual(code, 0, stderr)
        self.assertNotIn("\x1b[2J", output)
        frames = self.frames(output)
        self.assertEqual(len(frames), 3, output)
        last = frames[-1]
        self.assertRegex(last[0], r"^brenlow-host on /dev/\S+ \(open\)  \d\d:\d\d:\d\d\.\d{3}  "
                                  r"every 200 ms  Ctrl-C to stop$")
        self.assertEqual([line.split() for line in last[1:]], [
            ["X:0:20", "1", "ok", "age"] + last[1].split()[4:],
            ["0"] + ["0"] * 15 + ["1"],
            ["20", "0", "0", "0", "0"],
            ["D:0:10", "1", "ok", "age"] + last[4].split()[4:],
            ["0", "0", "0", "0", "0", "0", "0", "0", "0", "\u2584"],
            ["8", "0", "9"],
            ["D:100:2/float", "1", "ok", "age"] + last[7].split()[4:],
            ["100", "1.5", "\u2584"],
            last[9].split(),
        ])
        self.assertRegex(last[9], r"^\d+ frames, 0 retries, 0 failures$")
        self.assertTrue(last[1].endswith("0 failures"), last[1])

        code, output, stderr = self.live(args, columns=30)
        self.assertEqual(code, 0, stderr)
        last = self.frames(output)[-1]
        self.assertTrue(all(len(line) <= 30 for line in last), last)
        self.assertEqual([line.split()[0] for line in last[2:5]], ["0", "10", "20"])
        self.assertEqual(len(last[2].split()), 9, last)

    def test_header_and_summary_stay_on_a_short_terminal(self):
        args = ["--var", "M:0:160", "--watch", "--interval", "100", "--cycles", "2"]
        code, output, stderr = self.live(args, rows=6)
        self.assertEqual(code, 0, stderr)
        last = self.frames(output)[-1]
        self.assertEqual(len(last), 5, last)
        self.assertTrue(last[0].startswith("brenlow-host on "), last)
        self.assertEqual(last[3], "  ... 9 lines not shown (a taller terminal shows them)")
        self.assertRegex(last[4], r"^\d+ frames?, 0 retries, 0 failures$")

    def test_stats_close_the_table(self):
        code, output, stderr = self.live(["--var", "D:100:1", "--watch", "--interval", "100",
                                          "--cycles", "5", "--stats"], columns=200)
        self.assertEqual(code, 0, stderr)
        last = self.frames(output)[-1]
        stats = re.match(r"stats: \d+ exchanges? in ([\d.]+) s \([\d.]+ per second\), "
                         r"(\d+) read cycles? \(([\d.]+) per second\)", last[-1])
        self.assertTrue(stats, last)
        seconds, cycles, rate = float(stats[1]), int(stats[2]), float(stats[3])
        self.assertGreater(cycles, 0, last)
        self.assertAlmostEqual(rate, cycles / seconds, delta=0.01 * rate + 0.1)

    def test_stale_rows_and_no_link_are_marked(self):
        leader, follower = pty.openpty()
        watch = StaleScreen(self, ["--interval", "100"], stdout=follower)
        os.close(follower)
        reader = threading.Thread(target=lambda: self.__dict__.setdefault(
            "output", read_terminal(leader, watch.host.proc)))
        reader.start()
        time.sleep(0.4)
        os.unlink(watch.sim.link)
        time.sleep(0.6)
        watch.host.proc.terminate()
        reader.join(30)
        self.assertEqual(watch.host.proc.wait(5), 1)
        frames = self.frames(self.output)
        stale = [f for f in frames if "(NO LINK)" not in f[0]][-1]
        self.assertRegex(stale[1], r"D:100:1 +41 no reply")
        self.assertEqual(stale[2].split(), ["100", "5", "stale"])
        self.assertRegex(stale[3], r"D:200:1 +41 no reply")
        self.assertEqual(stale[4].split(), ["-"])
        gone = frames[-1]
        self.assertIn("(NO LINK)", gone[0])
        self.assertRegex(gone[1], r"D:100:1 +no link")


    def trend_run(self, locale, columns):
        """A watch of D:100 (at 10) and M:0:4 whose D:100 is written 90 once
        a redraw comes 4.2 s after the first, ended once it shows 90: the redraw
        before the write and the one showing 90, with the whole output."""
        leader, follower = terminal(columns, 40)
        proc = subprocess.Popen(
            [HOST, "--var", "D:100:1", "--var", "M:0:4", "--watch", "--interval", "100",
             "--cycles", "300", "--commands", "-", "--sim-arg", preload(D_100=10)],
            stdin=subprocess.PIPE, stdout=follower, stderr=subprocess.PIPE,
            start_new_session=True, env={**os.environ, **locale})
        os.close(follower)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        output = b""
        first = before = last = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            if select.select([leader], [], [], 0.1)[0]:
                try:
                    output += os.read(leader, 65536)
                except OSError:  # the host has gone
                    break
            frames = self.frames(output.decode(errors="replace"))[:-1]  # whole ones
            if not frames:
                continue
            last = frames[-1]
            first = time.monotonic() if first is None else first
            if before is None and time.monotonic() - first >= 4.2:
                before = last
                proc.stdin.write(b"write D:100=90\n")
                proc.stdin.flush()
            if before is not None and trend_row(last, "D:100:1").startswith("    100   90 "):
                break
        proc.send_signal(signal.SIGINT)
        proc.stdin.close()
        output += read_terminal(leader, proc).encode()
        self.assertEqual(proc.wait(10), 0, proc.stderr.read().decode())
        proc.stderr.close()
        self.assertIsNotNone(before, output)
        return before, last, output.decode(errors="replace")

    def test_a_trend_of_each_number_over_the_last_minute(self):
        # 20 cells of 3 s: 10 all along is a flat line in the middle; once 90
        # comes, the cells before it are the lowest and it the highest. Bits
        # get none.
        before, shown, output = self.trend_run(UTF8, 80)
        self.assertRegex(trend_row(before, "D:100:1"), "^    100   10   *\u2584+$")
        row = trend_row(shown, "D:100:1")
        self.assertEqual(len(row), len("    100   90") + 2 + 20, row)
        self.assertRegex(row, "^    100   90   *\u2581+\u2588$")
        self.assertEqual(trend_row(shown, "M:0:4"), "    0     0 0 0 0")

    def test_an_ascii_trend_without_utf8_narrower_on_a_narrow_terminal(self):
        # 30 columns leave room for 16 cells; no byte of the output is
        # outside ASCII.
        before, shown, output = self.trend_run(NO_UTF8, 30)
        self.assertTrue(all(ord(c) < 128 for c in output), output)
        self.assertRegex(trend_row(before, "D:100:1"), "^    100   10   *-+$")
        row = trend_row(shown, "D:100:1")
        self.assertEqual(len(row), 30, row)
        self.assertRegex(row, "^    100   90   *_+\\^$")


class StaleScreen:
    """A watch of D:100 and D:200 whose controller answers only D:100,
    then is restarted to answer nothing: D:100 stale, D:200 never read."""

    def __init__(self, test, args, stdout=subprocess.PIPE):
        self.sim = test.simulator("--preload=D:100=5,D:200=6", "--drop-every=2")
        cmd = [HOST, "--port", self.sim.link, "--var", "D:100:1", "--var", "D:200:1",
               "--watch", "--retries", "0", "--timeout-ms", "100", "--trace", *args]
        if stdout is subprocess.PIPE:
            self.host = test.background_host(*cmd[1:])
        else:
            self.host = PtyHost([HOST, *host_args(cmd[1:])], stdout)
            test.addCleanup(self.host.kill)
        self.host.wait_stderr(" RX   8 ")
        self.sim.stop()
        self.sim.args = ["--preload=D:100=5,D:200=6", "--drop-every=1"]
        self.sim.start()
        self.host.wait_stderr("is back")
        back = self.host.wait_stderr("is back")
        self.host.wait_stderr("no reply", after=back)
        self.host.wait_stderr("no reply", after=self.host.wait_stderr("no reply", after=back) + 1)
        time.sleep(0.3)


class PtyHost:
    """brenlow-host with stdout on a pseudo-terminal, its stderr watched."""

    def __init__(self, cmd, stdout):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.stderr = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.stderr.append(line)
                self._cond.notify_all()

    def wait_stderr(self, text, timeout=10.0, after=0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(after, len(self.stderr)):
                    if text in self.stderr[i]:
                        return i
                if time.monotonic() > deadline:
                    raise AssertionError("host never printed %r:\n%s"
                                         % (text, "".join(self.stderr[-20:])))
                self._cond.wait(0.2)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
