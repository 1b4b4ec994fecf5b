"""Bad command-line input ends with exit status 2 and a message naming the
problem, before any typo can become a request; --help lists every option."""

import re
import unittest

from e2e_support import E2ETestCase, run_host


class BadInput(E2ETestCase):
    # (arguments, a piece of the message)
    CASES = [
        (["--var", "Q:1:1"], "unknown area 'Q'"),
        (["--var", "d:100:1"], "unknown area 'd'"),
        (["--var", "X:8:1"], "invalid address '8' for area X"),
        (["--write", "Y:19=1"], "invalid address '19' for area Y"),
        (["--var", "X:410:1"], "invalid address '410' for area X"),
        (["--var", "X:407:2"], "runs past the end of area X"),
        (["--var", "SM:7999:1"], "invalid address '7999' for area SM"),
        (["--var", "SD:100:1"], "invalid address '100' for area SD"),
        (["--var", "SD:8256:1"], "invalid address '8256' for area SD"),
        (["--read-once", "CV32:199:2"], "invalid address '199' for area CV32"),
        (["--var", "CV32:255:4"], "runs past the end of area CV32"),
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
        (["--var", "D:100"], "is not AREA:ADDRESS:COUNT"),
        (["--write", "D:100"], "is not AREA:ADDRESS=V1,V2"),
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
        (["--var", "D:0:1", "--baud", "12345"], "--baud: '12345'"),
        (["--var", "D:0:1", "--parity", "mark"], "--parity: 'mark'"),
        (["--var", "D:0:1", "--stop-bits", "3"], "--stop-bits: '3'"),
        (["--var", "D:0:1", "--data-bits", "9"], "--data-bits: '9'"),
        (["--var", "D:0:1", "--timeout-ms", "0"], "--timeout-ms: '0'"),
        (["--var", "D:0:1", "--frobnicate"], "unknown option '--frobnicate'"),
        (["--var", "D:0:1", "--json=yes"], "--json takes no value"),
        (["--var"], "--var needs a value"),
        (["stray"], "unexpected argument 'stray'"),
        ([], "nothing to do"),
        (["--var", "D:0:1", "--port", "/dev/null/none"], "cannot open /dev/null/none"),
        (["--var", "D:0:1", "--port", "/dev/null"], "/dev/null is not a serial port"),
        (["--var", "D:0:1", "--lib", "/nonexistent/libbrenlow.so"], "cannot load the driver"),
        (["--var", "D:0:1", "--sim", "/nonexistent/brenlow-sim"], "gave no pseudo-terminal"),
    ]

    def test_each_mistake_is_named(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                result = run_host("--json", *args)
                self.assertExit(result, 2)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("brenlow-host: "), result.stderr)
                self.assertEqual(result.stdout, "")

    def test_requests_the_driver_refuses(self):
        # Valid addresses the driver will not serve: counters that one
        # request cannot carry.
        for args, message in [(["--read-once", "CV32:200:2"], "the one-shot read of CV32:200"),
                              (["--write", "CV32:201=5"], "the device write to CV32:201")]:
            with self.subTest(args=args):
                result = run_host(*args, "--max-units", "1")
                self.assertExit(result, 2)
                self.assertIn("the driver cannot queue " + message, result.stderr)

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


class Help(E2ETestCase):
    def test_help_lists_every_option_with_its_default(self):
        result = run_host("--help")
        self.assertExit(result, 0)
        options = ["--var", "--write", "--read-once", "--cycles", "--watch", "--json", "--trace",
                   "--stats", "--station", "--retries", "--max-units", "--forward", "--lib",
                   "--port", "--baud", "--data-bits", "--parity", "--stop-bits", "--timeout-ms",
                   "--settle-ms", "--reconnect-s", "--sim", "--sim-arg", "--help"]
        for option in options:
            self.assertRegex(result.stdout, r"(?m)^  %s\b" % re.escape(option))
        for default in ["default 1)", "default 0)", "default 2)", "default 32)", "default 9600",
                        "default 7 (8 with --forward)", "default even", "default 1000",
                        "default 10)"]:
            self.assertIn(default, result.stdout)
        # The settle time's promise, in so many words.
        self.assertIn("As long as\n                    the controller answers within timeout plus "
                      "settle time, no\n                    reply is ever taken for another frame",
                      result.stdout)


if __name__ == "__main__":
    unittest.main()
