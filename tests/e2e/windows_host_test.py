"""brenlow-host.exe under Wine against the Linux brenlow-sim, through a COM
port of the Wine prefix that leads to the simulator's pseudo-terminal
(dosdevices/comN -> /dev/pts/M): reads, writes, a forced bit, lost replies,
a lost port, a second host refused on a port in use, a screen file and its
trace, watch records, a log and the live table, and bad port names, with the
exit codes and JSON of the Linux host."""

import fcntl
import itertools
import json
import os
import pty
import re
import struct
import subprocess
import termios
import time
import unittest
from datetime import datetime, timezone
from unittest import mock

from e2e_support import (HOST, HOST_RUNNER, E2ETestCase, preload, read_terminal,
                         run_host)

PREFIX = os.environ.get("BRENLOW_WINE_PREFIX", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINUX_HOST = os.environ.get("BRENLOW_LINUX_HOST", "")

SCREEN = ["--var", "D:100:2", "--var", "M:10:8", "--var", "CV32:200:2"]
PRELOAD = preload(D_100=4660, D_101=43981, M_13=1, CV32_200=305419896)
PRELOADED = [[4660, 43981], [0, 0, 0, 1, 0, 0, 0, 0], [305419896]]

# COM ports of the test's own, above those a Wine prefix maps by itself.
com_numbers = itertools.count(21)

# A Wine program that lives as long as the test keeps the Wine server and its
# services running, started with none of the test's pipes: else each run
# would start them again, and they would hold its stderr open for seconds
# after it ended.
keeper = None


def setUpModule():
    global keeper
    # The server and the services started first, on their own.
    subprocess.run([*HOST_RUNNER, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    keeper = subprocess.Popen([*HOST_RUNNER, "cmd", "/c", "pause"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    keeper.stdin.close()  # pause ends at the end of its input
    try:
        keeper.wait(10)
    except subprocess.TimeoutExpired:
        keeper.kill()
        keeper.wait()


def windows_path(path):
    """The path as a Windows program under Wine names it: / is drive Z:."""
    return "Z:" + path.replace("/", "\\")


def report_of(result):
    """The JSON report, each variable's readAt checked as UTC and set aside:
    the runs being compared read at other times."""
    report = result.json()
    for var in report["vars"]:
        read_at = var.pop("readAt")
        if var["values"] is not None and datetime.fromisoformat(read_at).utcoffset():
            raise AssertionError("readAt %r is not UTC" % read_at)
    return report


class WindowsHostCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not os.path.isdir(os.path.join(PREFIX, "dosdevices")):
            self.fail("BRENLOW_WINE_PREFIX must name the Wine prefix of the build")

    def controller(self, *args):
        """brenlow-sim on a pseudo-terminal that COMn of the prefix leads to;
        returns it and the port's name."""
        number = next(com_numbers)
        link = os.path.join(PREFIX, "dosdevices", "com%d" % number)
        sim = self.simulator(*args, link_name="com%d" % number, link=link)
        return sim, "COM%d" % number

    def assertSameAsLinux(self, windows, sim_args, host_args):
        """The Linux host against a fresh controller of the same kind ends
        with the same exit status and JSON."""
        sim = self.simulator(*sim_args, link_name="linux%d" % next(com_numbers))
        linux = self.run_linux_host("--port", sim.link, *host_args)
        self.assertEqual(windows.returncode, linux.returncode, "%s\nLinux:\n%s" % (windows, linux))
        self.assertEqual(report_of(windows), report_of(linux))

    def run_linux_host(self, *args):
        if not os.access(LINUX_HOST, os.X_OK):
            self.fail("BRENLOW_LINUX_HOST must name the Linux brenlow-host")
        return run_host(*args, host=LINUX_HOST)


class ReadAndWrite(WindowsHostCase):
    def test_preloaded_values_writes_and_a_forced_bit(self):
        sim, port = self.controller(PRELOAD)
        args = [*SCREEN, "--write", "D:200=1,2", "--write", "M:5=1", "--write", "Y:3=1",
                "--read-once", "D:200:2", "--json"]
        result = run_host("--port", port, *args)
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual([v["values"] for v in report["vars"]], PRELOADED)
        self.assertTrue(all(w["status"] == 1 for w in report["writes"]), report)
        # The one-shot read goes after the writes, to the controller.
        self.assertEqual(report["onceReads"][0]["values"], [1, 2])
        sim.wait_memory({("D", "200"): 1, ("D", "201"): 2, ("M", "5"): 1, ("Y", "3"): 1,
                         ("D", "100"): 4660, ("M", "13"): 1})
        # A fresh run reads back what the first one wrote.
        again = run_host("--port", port, "--var", "D:200:2", "--var", "M:0:8", "--json")
        self.assertExit(again, 0)
        self.assertEqual([v["values"] for v in again.json()["vars"]],
                         [[1, 2], [0, 0, 0, 0, 0, 1, 0, 0]])
        self.assertSameAsLinux(result, [PRELOAD], args)

    def test_the_table_names_the_com_port(self):
        _, port = self.controller(PRELOAD)
        result = run_host("--port", port, "--var", "D:100:2")
        self.assertExit(result, 0)
        self.assertRegex(result.stdout, r"(?m)^  D +100 .* 4660 43981$")


class OneProgramPerPort(WindowsHostCase):
    def test_a_second_host_on_the_port_is_refused(self):
        # Wine lets two programs open one COM port: the hosts' own lock
        # refuses the second at once, however the port is written.
        _, port = self.controller(preload(D_100=5))
        holder = self.background_host("--port", port, "--var", "D:100:1", "--watch", "--json",
                                      "--interval", "100")
        holder.wait_stdout('"statusText":"ok"')
        for name in (port, port.lower(), "\\\\.\\" + port):
            with self.subTest(name=name):
                start = time.monotonic()
                second = run_host("--port", name, "--var", "D:200:1", "--json")
                self.assertLess(time.monotonic() - start, 10, str(second))
                self.assertExit(second, 3)  # a port that cannot be opened
                line = "port %s is in use by another program" % name
                self.assertIn(line, second.stderr)
                self.assertEqual(second.json(), {"error": line})
        holder.interrupt()
        again = run_host("--port", port, "--var", "D:100:1", "--json")
        self.assertExit(again, 0)
        self.assertEqual(again.json()["vars"][0]["values"], [5])


class ScreenFilesAndTraces(WindowsHostCase):
    SCREEN_FILE = os.path.join(SOURCE_DIR, "host", "examples", "sample.screen")
    FIXTURES = os.path.join(SOURCE_DIR, "tests", "e2e", "fixtures")

    def test_a_screen_file_and_its_trace_decoded_back(self):
        preloads = preload(X_3=1, M_11=1, D_100=4660, D_101=43981, CV32_200=305419896)
        sim, port = self.controller(preloads, "--drop-every=5")
        trace = os.path.join(self.workdir, "run.trace")
        args = ["--write", "D:300=9", "--timeout-ms", "200", "--json"]
        result = run_host("--port", port, "--screen", windows_path(self.SCREEN_FILE),
                          "--trace-file", windows_path(trace), *args)
        self.assertExit(result, 0)
        labels = [v["name"] for v in result.json()["vars"]]
        self.assertIn("Part counter", labels)
        sim.wait_memory({("D", "300"): 9})
        with open(trace) as f:
            recorded = f.read().splitlines()
        self.assertTrue(any("no reply" in line for line in recorded), recorded)
        # The Linux host runs the same screen file to the same JSON, and
        # decodes the Windows host's trace file as it does.
        other = self.simulator(preloads, "--drop-every=5", link_name="linux-screen")
        linux = self.run_linux_host("--port", other.link, "--screen", self.SCREEN_FILE, *args)
        self.assertEqual((result.returncode, report_of(result)),
                         (linux.returncode, report_of(linux)))
        decoded = run_host("--decode", windows_path(trace))
        self.assertExit(decoded, 0)
        self.assertEqual(decoded.stdout.splitlines(), recorded)
        self.assertEqual(decoded.stdout, self.run_linux_host("--decode", trace).stdout)

    def test_a_recorded_capture_decoded(self):
        result = run_host("--decode", windows_path(os.path.join(self.FIXTURES,
                                                                "socat_capture.txt")))
        self.assertExit(result, 0)
        with open(os.path.join(self.FIXTURES, "socat_capture.decoded")) as f:
            self.assertEqual(result.stdout, f.read())


class LostReplies(WindowsHostCase):
    def test_dropped_replies_are_sent_again(self):
        args = [*SCREEN, "--cycles", "3", "--timeout-ms", "300", "--write", "D:200=7,8",
                "--json"]
        sim, port = self.controller(PRELOAD, "--drop-every=2")
        result = run_host("--port", port, *args)
        self.assertExit(result, 0)
        report = result.json()
        self.assertGreater(report["retries"], 0)
        self.assertEqual(report["failures"], 0)
        self.assertEqual([v["values"] for v in report["vars"]], PRELOADED)
        sim.wait_memory({("D", "200"): 7, ("D", "201"): 8})
        self.assertSameAsLinux(result, [PRELOAD, "--drop-every=2"], args)

    def test_a_controller_that_never_answers(self):
        args = ["--var", "D:100:2", "--retries", "1", "--timeout-ms", "100", "--write",
                "D:200=1", "--json"]
        _, port = self.controller("--drop-every=1")
        result = run_host("--port", port, *args)
        self.assertExit(result, 1)
        report = result.json()
        self.assertEqual(report["vars"][0]["values"], None)
        self.assertEqual(report["vars"][0]["status"], 41)
        self.assertIn("no reply", result.stderr)
        self.assertSameAsLinux(result, ["--drop-every=1"], args)


class LostPort(WindowsHostCase):
    def test_the_run_waits_for_the_port_and_resumes(self):
        sim, port = self.controller(PRELOAD)
        host = self.background_host("--port", port, "--var", "D:100:2", "--cycles", "1000000",
                                    "--timeout-ms", "200", "--json", "--trace")
        host.wait_stderr(" RX ", timeout=20)
        sim.stop()  # the adapter pulled: its COM port is gone
        gone = host.wait_stderr("port %s is gone; waiting for it to return" % port, timeout=20)
        sim.start()
        host.wait_stderr("port %s is back; resuming" % port, after=gone, timeout=20)
        # Ctrl-C ends the run that was not finished.
        result = host.interrupt()
        self.assertExit(result, 1)
        self.assertIn("stopped before the end: interrupted", result.stderr)
        self.assertEqual(result.json()["vars"][0]["values"], [4660, 43981])

    def test_a_port_that_stays_away_ends_the_run(self):
        sim, port = self.controller(PRELOAD)
        host = self.background_host("--port", port, "--var", "D:100:2", "--cycles", "1000000",
                                    "--timeout-ms", "200", "--reconnect-s", "1", "--trace")
        host.wait_stderr(" RX ", timeout=20)
        sim.stop()
        result = host.finish(timeout=30)
        self.assertExit(result, 1)
        self.assertIn("port %s did not return within 1 s (--reconnect-s); giving up" % port,
                      result.stderr)


ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"
UTC_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"


class Watch(WindowsHostCase):
    def test_records_and_the_log_until_ctrl_c(self):
        _, port = self.controller(PRELOAD)
        log = os.path.join(self.workdir, "values.csv")
        host = self.background_host("--port", port, "--var", "D:100:2", "--watch", "--interval",
                                    "200", "--json", "--log", windows_path(log))
        host.wait_stdout('"statusText":"ok"', timeout=20)
        time.sleep(1.0)  # about five more records
        result = host.interrupt()
        # Ctrl-C ends a watch with nothing failed and the port kept: status 0.
        self.assertExit(result, 0)
        records = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertGreaterEqual(len(records), 3)
        for record in records:
            self.assertRegex(record["time"], "^" + ISO_TIME + "$")
            self.assertEqual(record["vars"][0]["values"], [4660, 43981])
            # When the values were read, in UTC, no later than the record.
            read_at = record["vars"][0]["readAt"]
            self.assertRegex(read_at, "^" + UTC_TIME + "$")
            self.assertLessEqual(datetime.fromisoformat(read_at),
                                 datetime.fromisoformat(record["time"]))
        with open(log) as f:
            rows = f.read().splitlines()
        self.assertEqual(rows[0], "time,D:100,D:101,D:100:2 status,D:100:2 readAt")
        self.assertGreaterEqual(len(rows) - 1, len(records))
        for row in rows[1:]:
            self.assertRegex(row, "^" + ISO_TIME + ",4660,43981,ok," + UTC_TIME + "$")

    def test_record_times_in_the_local_zone(self):
        # Newfoundland: UTC-03:30 (-02:30 in summer), an offset of hours and
        # minutes west of UTC.
        _, port = self.controller(PRELOAD)
        with mock.patch.dict(os.environ, {"TZ": "America/St_Johns"}):
            result = run_host("--port", port, "--var", "D:100:2", "--watch", "--interval",
                              "200", "--cycles", "2", "--csv")
        self.assertExit(result, 0)
        rows = result.stdout.splitlines()
        self.assertEqual(rows[0], "time,D:100,D:101,D:100:2 status,D:100:2 readAt")
        self.assertEqual(len(rows), 3, result)
        for row in rows[1:]:
            stamp = datetime.fromisoformat(row.split(",")[0])
            self.assertIn(stamp.utcoffset().total_seconds(), (-3.5 * 3600, -2.5 * 3600), row)
            self.assertLess(abs((stamp - datetime.now(timezone.utc)).total_seconds()), 60, row)
            # The read's time is UTC whatever the zone, just before the record.
            read_at = datetime.fromisoformat(row.split(",")[-1])
            self.assertEqual(read_at.utcoffset().total_seconds(), 0, row)
            self.assertTrue(0 <= (stamp - read_at).total_seconds() < 1, row)


def render(output, rows, columns):
    """The screen a terminal shows after output: cursor moves, erasing to the
    end of a line or the screen, and scrolling at the bottom."""
    screen = [[" "] * columns for _ in range(rows)]
    row = col = 0
    for token in re.findall(r"\x1b\[[0-9;?]*[A-Za-z]|\r|\n|[^\x1b\r\n]", output):
        if token.startswith("\x1b["):
            body, command = token[2:-1], token[-1]
            if command == "H":
                parts = [int(p) if p else 1 for p in body.split(";")] if body else [1, 1]
                row, col = parts[0] - 1, (parts[1] - 1 if len(parts) > 1 else 0)
            elif command == "K":
                screen[row][col:] = [" "] * (columns - col)
            elif command == "C":
                col = min(columns - 1, col + int(body or 1))
            elif command == "J":
                screen[row][col:] = [" "] * (columns - col)
                for r in range(row + 1, rows):
                    screen[r] = [" "] * columns
        elif token == "\r":
            col = 0
        elif token == "\n":
            if row == rows - 1:
                screen = screen[1:] + [[" "] * columns]
            else:
                row += 1
            col = 0
        else:
            if col < columns:
                screen[row][col] = token
                col += 1
    return ["".join(line).rstrip() for line in screen]


class LiveTable(WindowsHostCase):
    def test_redrawn_in_place_on_the_console(self):
        # Wine shows its console on the terminal the program's output goes to.
        _, port = self.controller(PRELOAD)
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 12, 80, 0, 0))
        proc = subprocess.Popen([*HOST_RUNNER, HOST, "--port", port, "--var", "D:100:2",
                                 "--var", "M:10:4", "--watch", "--interval", "300", "--cycles",
                                 "3"], stdin=subprocess.DEVNULL, stdout=follower,
                                stderr=subprocess.PIPE, start_new_session=True)
        os.close(follower)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        output = read_terminal(leader, proc)
        self.assertEqual(proc.wait(30), 0, proc.stderr.read())
        proc.stderr.close()
        screen = render(output, 12, 80)
        # Three drawings, each over the last: the header stays on top.
        self.assertEqual(len(re.findall("brenlow-host on %s" % port, output)), 3, output)
        self.assertRegex(screen[0], r"^brenlow-host on %s \(open\)  \d\d:\d\d:\d\d\.\d{3}  "
                                    r"every 300 ms  Ctrl-C to stop$" % port)
        self.assertEqual([screen[1].split()[:3], screen[3].split()[:3]],
                         [["D:100:2", "1", "ok"], ["M:10:4", "1", "ok"]])
        # The trend is one cell flat in the middle: a block where the console's
        # code page is 65001, else ASCII.
        self.assertIn(screen[2].split(), [["100", "4660", "43981", "\u2584"],
                                          ["100", "4660", "43981", "-"]])
        self.assertEqual(screen[4].split(), ["10", "0", "0", "0", "1"])
        self.assertRegex(screen[5], r"^\d+ frames, 0 retries, 0 failures$")
        self.assertEqual(screen[6:], [""] * 6)


class Help(WindowsHostCase):
    def test_examples_name_com_ports(self):
        # Without --port the Windows host cannot run, so no example leaves it out.
        result = run_host("--help")
        self.assertExit(result, 0)
        self.assertIn("brenlow-host --port COM3 --var D:100:2 --var M:0:16 --json\n"
                      "      read D 100-101 and M 0-15 once from the controller on COM3",
                      result.stdout)
        self.assertIn("Embedded simulator (Linux only):", result.stdout)
        examples = result.stdout.split("Examples:\n", 1)[1]
        commands = [line for line in examples.splitlines() if line.startswith("  brenlow-host")]
        self.assertEqual(len(commands), 5)
        for command in commands:
            self.assertIn(" --port COM3 ", command)


class FromTheBuildTree(WindowsHostCase):
    def test_runs_with_plain_wine_and_only_the_dlls_beside_it(self):
        # No WINEPATH: QtCore4.dll and the MinGW runtime are found beside the
        # program, as they are in the package's tools folder.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("WINE") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(WINEPREFIX=PREFIX, WINEARCH="win32", WINEDEBUG="-all")
        result = subprocess.run(["wine", HOST, "--version"], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, result.stdout)
        self.assertTrue(lines[0].startswith("brenlow-host "), lines)
        self.assertEqual(lines[1], "library: " + windows_path(os.path.join(
            os.path.dirname(os.path.abspath(HOST)), "brenlow.dll")).replace("\\", "/"))


class BadPorts(WindowsHostCase):
    def test_each_is_named_with_its_exit_status(self):
        # A COM port that leads to a device that is no serial line.
        number = next(com_numbers)
        not_serial = os.path.join(PREFIX, "dosdevices", "com%d" % number)
        if os.path.lexists(not_serial):
            os.unlink(not_serial)
        os.symlink("/dev/null", not_serial)
        self.addCleanup(os.unlink, not_serial)
        # A port that cannot be opened exits 3, a missing simulator is a usage error.
        cases = [(["--port", "COM99"], "cannot open COM99: ", 3),
                 (["--port", "NOSUCHPORT"], "cannot open NOSUCHPORT: ", 3),
                 (["--port", "COM%d" % number], "COM%d is not a serial port" % number, 3),
                 ([], "the built-in simulator needs Linux; give the controller's port with "
                      "--port COMn", 2)]
        for args, message, status in cases:
            with self.subTest(args=args):
                result = run_host(*args, "--var", "D:100:2")
                self.assertExit(result, status)
                self.assertIn("brenlow-host: " + message, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_the_ports_mapped_are_listed_and_offered_for_a_missing_one(self):
        sim, port = self.controller()
        listed = run_host("--list-ports")
        self.assertExit(listed, 0)
        names = [line.split(" -> ")[0] for line in listed.stdout.splitlines()]
        self.assertIn(port, names)
        self.assertEqual(names, sorted(names, key=lambda name: int(name[3:])))
        result = run_host("--port", "COM99", "--var", "D:100:2")
        self.assertExit(result, 3)
        # Other tests share the Wine prefix and map ports of their own
        # meanwhile: the offer holds this test's port, in the same order.
        offered = result.stderr.split("; ports here: ")[1].strip().split(", ")
        self.assertIn(port, offered)
        self.assertEqual(offered, sorted(offered, key=lambda name: int(name[3:])))


if __name__ == "__main__":
    unittest.main()
