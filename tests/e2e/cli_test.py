"""Bad command-line input ends with exit status 2 and a message naming the
problem, before any typo can become a request (a port that cannot be opened
with 3); --help lists every option, the short forms do what the long ones
do."""

import json
import os
import re
import subprocess
import time
import unittest

from e2e_support import HOST, E2ETestCase, host_args, preload, read_terminal, run_host

SAMPLE_SCREEN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "host", "examples", "sample.screen")


class BadInput(E2ETestCase):
    # (arguments, a piece of the message)
    CASES = [
        (["--var", "Q:1:1"], "unknown area 'Q'"),
        (["--var", "X:8:1"], "invalid address '8' for area X"),
        (["--write", "Y:19=1"], "invalid address '19' for area Y"),
        (["--var", "X:410:1"], "invalid address '410' for area X"),
        (["--var", "X:407:2"], "runs past the end of area X"),
        (["--var", "SM:7999:1"], "invalid address '7999' for area SM"),
        (["--var", "SD:100:1"], "invalid address '100' for area SD"),
        (["--var", "SD:8256:1"], "invalid address '8256' for area SD"),
        (["--read-once", "CV32:199:2"], "invalid address '199' for area CV32"),
        (["--var", "CV32:255:4"], "CV32:255 with 4 words (2 counters) runs past the end of area "
                                  "CV32"),
        (["--write", "CV32:255=1,2"], "CV32:255 with 2 values runs past the end of area CV32"),
        (["--var", "CV32:200:1"], "count 1 for area CV32 is odd"),
        (["--var", "D:8000:1"], "invalid address '8000' for area D"),
        (["--var", "D:7999:2"], "runs past the end of area D"),
        (["--write", "M:7999=1,1"], "runs past the end of area M"),
        (["--var", "D:1a0:1"], "invalid address '1a0'"),
        (["--var", "D:+5:1"], "invalid address '+5'"),
        (["--var", "D:-1:1"], "invalid address '-1'"),
        (["--var", "D::1"], "invalid address ''"),
        (["--var", "D:100:0"], "invalid count '0'"),
        (["--var", "D:100:x"], "invalid count 'x'"),
        (["--var", "D:100"], "'D:100' has 2 fields separated by ':'; give AREA:ADDRESS:COUNT"),
        (["--var", "D:100:2:3"], "'D:100:2:3' has 4 fields separated by ':'; give "
                                 "AREA:ADDRESS:COUNT[/FORMAT]"),
        (["--write", "D:100:2=5"], "'D:100:2' has 3 fields separated by ':'; give "
                                   "AREA:ADDRESS[/FORMAT]=V1"),
        (["--write", "D:100"], "is not AREA:ADDRESS[/FORMAT]=V1,V2"),
        (["--write", "D:100=65536"], "invalid value '65536' for area D"),
        (["--write", "M:1=2"], "invalid value '2' for area M"),
        (["--write", "D:100=1,,2"], "invalid value ''"),
        (["--write", "D:100="], "invalid value ''"),
        (["--write", "CV32:200=4294967296"], "invalid value '4294967296'"),
        (["--write", "X:0=1"], "area X holds the controller's inputs and takes no device write"),
        (["--var", "D:0:1", "--port", ""], "--port: give a path"),
        (["--var", "D:0:1", "--port="], "--port: give a path"),
        (["--var", "D:0:1", "--settle-ms", "x"], "--settle-ms: 'x'"),
        (["--var", "D:0:1", "--reconnect-s", "-1"], "--reconnect-s: '-1'"),
        (["--var", "D:0:1", "--max-units", "0"], "--max-units: '0'"),
        (["--var", "D:0:1", "--max-units", "128"], "--max-units: '128'"),
        (["--var", "D:0:1", "--baud", "12345"], "--baud: '12345' is not a supported rate "
                                                "(rates: 50, 75, 110, 134, 150, 200, 300, 600, "
                                                "1200, 1800, 2400, 4800, 9600, 19200"),
        (["--var", "D:0:1", "--baud", "5000000"], "--baud: '5000000' is not a supported rate"),
        (["--var", "D:0:1", "--cycles", "0"], "--cycles: '0' is not a number from 1 to 1000000"),
        (["--var", "D:0:1", "--watch", "--cycles", "0"], "--cycles: '0' is not a number from 1"),
        (["--var", "D:0:1", "--watch", "--interval", "1"],
         "--interval: '1' is not a number of milliseconds from 10 to 3600000"),
        (["--var", "D:0:1", "-x"], "unknown option '-x'"),
        # An option that takes one value, given twice, in any of its names.
        (["--var", "D:0:1", "--port", "/dev/a", "--port", "/dev/b"],
         "--port is given twice: give it once"),
        (["--var", "D:0:1", "-p", "/dev/a", "--port=/dev/b"], "--port is given twice"),
        (["--decode", "a.trace", "--decode", "b.trace"], "--decode is given twice"),
        (["--screen", SAMPLE_SCREEN, "--screen", SAMPLE_SCREEN], "--screen is given twice"),
        (["--var", "D:0:1", "-b", "19200", "-b", "9600"], "-b is given twice"),
        (["--var", "D:0:1", "--timeout-ms", "10", "--timeout-ms", "10"],
         "--timeout-ms is given twice"),
        (["--var", "D:0:1", "--parity", "mark"], "--parity: 'mark'"),
        (["--var", "D:0:1", "--stop-bits", "3"], "--stop-bits: '3'"),
        (["--var", "D:0:1", "--data-bits", "9"], "--data-bits: '9'"),
        (["--var", "D:0:1", "--timeout-ms", "0"], "--timeout-ms: '0'"),
        (["--var", "D:0:1", "--frobnicate"], "unknown option '--frobnicate'"),
        (["--var", "D:0:1", "--json=yes"], "--json takes no value"),
        (["--var"], "--var needs a value"),
        (["stray"], "unexpected argument 'stray'"),
        ([], "nothing to do"),
        (["--var", "D:0:1", "--lib", "/nonexistent/libbrenlow.so"], "cannot load the driver"),
        (["--var", "D:0:1", "--sim", "/nonexistent/brenlow-sim"], "gave no pseudo-terminal"),
    ]

    # Formats that do not fit the area or the count, and values that do not
    # fit the format.
    FORMAT_CASES = [
        (["--var", "M:0:8/u16"], "format u16 does not fit area M: it holds bits"),
        (["--var", "D:100:3/float"], "format float takes two words per value, low word first: "
                                     "3 is an odd count of words"),
        (["--read-once", "D:100:1/u32"], "format u32 takes two words per value"),
        (["--var", "CV32:200:2/float"], "format float does not fit area CV32: it holds 32-bit "
                                        "counters"),
        (["--var", "D:100:1/f32"], "unknown format 'f32' (formats: u16, s16, hex, u32, s32, "
                                   "float; u32-hi, s32-hi, float-hi with the high word "
                                   "first)"),
        (["--var", "D:100:1/"], "no format after '/'"),
        (["--write", "D:100/s16=40000"], "invalid value '40000' for area D as s16 (-32768 to "
                                         "32767)"),
        (["--write", "D:100/float=abc"], "invalid value 'abc' for float"),
        (["--write", "D:100/hex=0x10000"], "invalid value '0x10000' for area D as hex"),
        (["--write", "M:0/hex=1"], "format hex does not fit area M"),
        (["--write", "D:7999/u32=1"], "D:7999 with 1 value (2 words) runs past the end"),
    ]

    # Options that cannot go together, or need another.
    CONFLICTS = [
        (["--var", "D:0:1", "--watch", "--json", "--csv"], "--json and --csv both name the "
                                                           "output format"),
        (["--var", "D:0:1", "--csv"], "--csv is the record format of --watch"),
        (["--var", "D:0:1", "--log", "x.csv"], "--log keeps the records of --watch"),
        (["--var", "D:0:1", "--interval", "100"], "--interval paces --watch"),
        (["--var", "D:0:1", "--commands", "-"], "--commands feeds a running --watch: give "
                                                "--watch"),
        (["--var", "D:0:1", "--poll-ms", "0"], "--poll-ms paces the read cycles of --watch: "
                                               "give --watch"),
        (["--var", "D:0:1", "--watch", "--poll-ms", "-1"], "--poll-ms: '-1' is not a number "
                                                           "of milliseconds from 0"),
        (["--var", "D:0:1", "--watch", "--log", "x.txt"], "--log: 'x.txt' names no known log "
                                                          "format: end it in .csv, .ndjson or "
                                                          ".jsonl"),
        (["--var", "D:0:1", "--watch", "--interval", "5"], "--interval: '5' is not a number "
                                                           "of milliseconds from 10"),
    ]

    # A port that cannot be opened is no typing error: exit 3.
    PORT_CASES = [
        (["--var", "D:0:1", "--port", "/dev/null/none"], "cannot open /dev/null/none"),
        (["--var", "D:0:1", "--port", "/dev/null"], "/dev/null is not a serial port"),
        (["--var", "D:0:1", "--port", "/dev/null", "--json"], "/dev/null is not a serial port"),
    ]

    def test_each_mistake_is_named(self):
        cases = [(case, 2) for case in self.CASES + self.FORMAT_CASES + self.CONFLICTS]
        for (args, message), status in cases + [(case, 3) for case in self.PORT_CASES]:
            with self.subTest(args=args):
                result = run_host(*args)
                self.assertExit(result, status)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("brenlow-host: "), result.stderr)
                if "--json" in args:
                    self.assertIn(message, json.loads(result.stdout)["error"])
                else:
                    self.assertEqual(result.stdout, "")

    def test_errors_as_json(self):
        # A script's parser always gets an object: usage errors, --json
        # given after the mistake, and a run stopped early.
        for args, status in ((["--json", "--var", "Q:1:1"], 2),
                             (["--var", "D:100:2:3", "--json"], 2),
                             (["--json", "--var", "D:0:1", "--port", "/dev/null"], 3)):
            with self.subTest(args=args):
                result = run_host(*args)
                self.assertExit(result, status)
                error = json.loads(result.stdout)["error"]
                self.assertIn(error, result.stderr)
        sim = self.simulator()
        host = self.background_host("--port", sim.link, "--var", "D:0:1", "--cycles", "100000",
                                    "--reconnect-s", "0", "--timeout-ms", "100", "--json")
        time.sleep(0.3)
        sim.stop()
        result = host.finish(timeout=15)
        self.assertExit(result, 1)
        report = result.json()
        self.assertIn("did not return within 0 s", report["error"])
        self.assertEqual(report["vars"][0]["values"], [0])

    def test_area_names_in_either_case(self):
        result = run_host("--var", "d:100:1", "--var", "cv32:200:2", "--read-once", "Sd:8000:1",
                          "--write", "m:5=1", "--json", "--sim-arg", "--preload=D:100=7")
        self.assertExit(result, 0)
        report = result.json()
        self.assertEqual([(v["area"], v["values"]) for v in report["vars"]],
                         [("D", [7]), ("CV32", [0])])
        self.assertEqual(report["onceReads"][0]["area"], "SD")
        self.assertEqual(report["writes"][0]["area"], "M")

    def test_trace_and_a_live_table_on_one_terminal(self):
        # Frame lines would break up the live table: refused when stdout and
        # stderr are both the terminal, allowed when stderr goes elsewhere.
        import pty
        import subprocess
        for stderr_on_terminal in (True, False):
            with self.subTest(stderr_on_terminal=stderr_on_terminal):
                leader, follower = pty.openpty()
                try:
                    proc = subprocess.run(
                        [HOST, "--var", "D:0:1", "--watch", "--trace", "--cycles", "1",
                         "--interval", "100"],
                        stdin=subprocess.DEVNULL, stdout=follower,
                        stderr=follower if stderr_on_terminal else subprocess.PIPE, timeout=30)
                finally:
                    os.close(follower)
                    output = read_terminal(leader)
                if stderr_on_terminal:
                    self.assertEqual(proc.returncode, 2, output)
                    self.assertIn("--trace on the terminal would break up the live table", output)
                else:
                    self.assertEqual(proc.returncode, 0, output)
                    self.assertIn(b" TX ", proc.stderr)
                    self.assertIn("1 ok", output)

    def test_requests_the_driver_refuses(self):
        # Valid addresses the driver will not serve: counters that one
        # request cannot carry.
        for args, message in [(["--read-once", "CV32:200:2"], "the one-shot read of CV32:200"),
                              (["--write", "CV32:201=5"], "the device write to CV32:201")]:
            with self.subTest(args=args):
                result = run_host(*args, "--max-units", "1")
                self.assertExit(result, 2)
                self.assertIn("the driver cannot queue " + message, result.stderr)

    def test_a_screen_variable_the_driver_cannot_read(self):
        # Alone or beside one it can read, the variable is refused before the
        # run: it would never be read.
        sim = self.simulator()
        for args in (["--var", "CV32:248:2"], ["--var", "CV32:248:2", "--var", "D:0:1"]):
            with self.subTest(args=args):
                result = run_host("--port", sim.link, *args, "--max-units", "1", "--trace")
                self.assertExit(result, 2)
                self.assertIn("brenlow-host: --var CV32:248: at --max-units 1 no read request "
                              "holds one CV32 unit of 2 words; give --max-units 2 or more",
                              result.stderr)
                self.assertNotIn(" TX ", result.stderr)

    def test_refused_before_anything_is_sent(self):
        # A write to the inputs, next to valid requests, against a controller
        # that would take them: nothing reaches the line or the controller.
        sim = self.simulator()
        result = run_host("--port", sim.link, "--trace", "--var", "D:0:1",
                          "--write", "D:5=9", "--write", "X:0=1")
        self.assertExit(result, 2)
        self.assertIn("area X holds the controller's inputs", result.stderr)
        self.assertNotIn(" TX ", result.stderr)
        self.assertEqual(sim.memory(), {})


class OutputThatCannotBeWritten(E2ETestCase):
    """Output to a full device is reported in one line and fails the run;
    no message of Qt's own reaches the terminal."""

    FULL = "brenlow-host: cannot write the output: No space left on device"
    CAPTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                           "socat_capture.txt")

    def run_to_full(self, *args):
        with open("/dev/full", "w") as full:
            proc = subprocess.run([HOST, *host_args(args)], stdin=subprocess.DEVNULL, stdout=full,
                                  stderr=subprocess.PIPE, text=True, timeout=60)
        return proc.returncode, proc.stderr

    def test_stdout_on_a_full_device(self):
        for args in (["--json"], [], ["--watch", "--cycles", "2", "--interval", "100"],
                     ["--watch", "--cycles", "2", "--interval", "100", "--csv"],
                     ["--watch", "--cycles", "2", "--interval", "100", "--json"]):
            with self.subTest(args=args):
                code, stderr = self.run_to_full("--var", "D:0:1", *args)
                self.assertEqual(code, 1, stderr)
                self.assertEqual(stderr.splitlines().count(self.FULL), 1, stderr)

    def test_help_and_version_to_a_full_device(self):
        for args in (["--help"], ["-h"], ["--version"], ["-V"]):
            with self.subTest(args=args):
                code, stderr = self.run_to_full(*args)
                self.assertEqual((code, stderr.splitlines()), (1, [self.FULL]))

    def test_decode_to_a_full_device(self):
        code, stderr = self.run_to_full("--decode", self.CAPTURE)
        self.assertEqual(code, 1, stderr)
        # After the note on the capture's socat time stamps.
        self.assertEqual(stderr.splitlines()[1:], [self.FULL])

    def test_a_trace_file_on_a_full_device(self):
        result = run_host("--var", "D:0:1", "--cycles", "3", "--trace-file", "/dev/full",
                          "--json")
        self.assertExit(result, 1)
        self.assertEqual(result.json()["vars"][0]["status"], 1)
        lines = [line for line in result.stderr.splitlines() if "--trace-file" in line]
        self.assertEqual(lines, ["brenlow-host: --trace-file: cannot write /dev/full: No space "
                                 "left on device"])

    def test_a_log_on_a_full_device_says_why(self):
        # A log named by its format, on the full device.
        links = {}
        for name in ("full.csv", "full.ndjson"):
            links[name] = os.path.join(self.workdir, name)
            os.symlink("/dev/full", links[name])
        cases = [
            # The CSV header at the start: refused before anything is sent.
            (["--log", links["full.csv"]], 2,
             "brenlow-host: --log: cannot write %s: No space left on device" % links["full.csv"]),
            (["--log", links["full.ndjson"]], 1,
             "brenlow-host: stopped before the end: cannot write the log %s: No space left on "
             "device" % links["full.ndjson"]),
            (["--log-events", "/dev/full"], 2,
             "brenlow-host: --log-events: cannot write /dev/full: No space left on device"),
        ]
        for args, code, line in cases:
            with self.subTest(args=args):
                result = run_host("--var", "D:0:1", "--watch", "--cycles", "2", "--interval",
                                  "100", *args)
                self.assertExit(result, code)
                self.assertIn(line, result.stderr.splitlines(), result.stderr)

    def test_no_qt_message_reaches_the_terminal(self):
        result = run_host("--screen", "")
        self.assertExit(result, 2)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith("brenlow-host: --screen: "), result.stderr)


class Help(E2ETestCase):
    def test_help_lists_every_option_with_its_default(self):
        result = run_host("--help")
        self.assertExit(result, 0)
        self.assertEqual(run_host("-h").stdout, result.stdout)
        options = ["--var", "--write", "--read-once", "--cycles", "--watch", "-i, --interval",
                   "--log", "--json", "--csv", "--trace", "--stats", "--station", "--retries",
                   "--max-units", "--forward", "--lib", "-p, --port", "-b, --baud",
                   "--data-bits", "--parity", "--stop-bits", "--timeout-ms", "--settle-ms",
                   "--reconnect-s", "--sim", "--sim-arg", "--list-ports", "-V, --version",
                   "-h, --help"]
        for option in options:
            self.assertRegex(result.stdout, r"(?m)^  %s\b" % re.escape(option))
        for default in ["default 1)", "default 0)", "default 2)", "default 32)", "default 9600",
                        "default 7 (8 with --forward)", "default even", "default 1000)",
                        "default 10)", "(default 1000)", "(default: no end)"]:
            self.assertIn(default, result.stdout)
        for listed in ["u16 s16 hex", "u32 s32 float", "41-52 no reply", "11-22 bad reply",
                       "71-82 bad length", "100 ok (forwarded)", "\"dropped\"", "\"no link\"",
                       "never read", "Examples:", "1152000, 1500000, 2000000"]:
            self.assertIn(listed, result.stdout)
        self.assertNotIn("cycleDone", result.stdout)
        # The settle time's promise, in so many words.
        self.assertIn("As long as\n                    the controller answers within timeout plus "
                      "settle time, no\n                    reply is ever taken for another frame",
                      result.stdout)


def values_read(result):
    """Each record's variables, the times of their reads set aside."""
    return [[{k: v for k, v in var.items() if k != "readAt"} for var in json.loads(line)["vars"]]
            for line in result.stdout.splitlines()]


class ShortForms(E2ETestCase):
    def test_short_forms_do_what_the_long_ones_do(self):
        sim = self.simulator(preload(D_100=7))
        long = run_host("--port", sim.link, "--baud", "19200", "--var", "D:100:1", "--watch",
                        "--interval", "50", "--cycles", "2", "--json")
        short = run_host("-p", sim.link, "-b", "19200", "--var", "D:100:1", "--watch",
                         "-i", "50", "--cycles", "2", "--json")
        for result in (long, short):
            self.assertExit(result, 0)
        self.assertEqual(values_read(short), values_read(long))
        self.assertEqual(run_host("-V").stdout, run_host("--version").stdout)

    def test_every_rate_termios_names_is_taken(self):
        # A pseudo-terminal takes any speed it is set to.
        sim = self.simulator(preload(D_100=7))
        for baud in ["50", "134", "1800", "4000000"]:
            with self.subTest(baud=baud):
                result = run_host("-p", sim.link, "-b", baud, "--var", "D:100:1", "--json",
                                  "--timeout-ms", "20000")
                self.assertExit(result, 0)
                self.assertEqual(result.json()["vars"][0]["values"], [7])


class Version(E2ETestCase):
    def test_version_names_the_library_it_loads(self):
        result = run_host("--version")
        self.assertExit(result, 0)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^brenlow-host \d+\.\d+\.\d+$")
        self.assertTrue(lines[1].startswith("library: /") and lines[1].endswith("/libbrenlow.so.0"),
                        lines)
        self.assertTrue(os.path.exists(lines[1][len("library: "):]), lines)
        other = os.path.join(self.workdir, "libother.so")
        self.assertEqual(run_host("--version", "--lib", other).stdout.splitlines()[1],
                         "library: " + other)


if __name__ == "__main__":
    unittest.main()
