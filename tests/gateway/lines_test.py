"""brenlow-gateway serving many lines from one process: the Modbus unit
identifier picks the line (pymodbus and mbpoll), a frozen controller stalls
neither another line nor another connection, each line's MQTT status goes
offline through its own will on a kill -9, and lines that clash are
refused."""

import os
import re
import signal
import subprocess
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest

from gateway_support import GATEWAY, GatewayTestCase, PEER_TIMEOUT, free_port

SCREEN = """var D:100:1 writable level
modbus holding 0 D:100:1 writable
"""
# The line settings every test gives all lines: a short reply timeout and
# late window keep a frozen controller's lines short.
COMMON = ("--timeout-ms", "200", "--retries", "1", "--late-watch-ms", "500")


class LinesTestCase(GatewayTestCase):
    def lines(self, levels, sim_args=None, units=None):
        """A simulator per level, D:100 preset to it, and the --line words
        of each (unit= where units names one)."""
        sims, words = [], []
        for i, level in enumerate(levels):
            extra = (sim_args or {}).get(i, ())
            sim = self.simulator("--preload=D:100=%d" % level, *extra, link_name="tty%d" % i)
            sims.append(sim)
            unit = (units or {}).get(i)
            words.append("port=%s screen=%s%s" % (sim.link, self.screen(SCREEN),
                                                  " unit=%d" % unit if unit else ""))
        return sims, words

    def start(self, line_args, *args, ready="listening"):
        self.port = free_port()
        self.gw = self.background_host(*line_args, *COMMON, "--modbus-listen",
                                       "127.0.0.1:%d" % self.port, *args, program=GATEWAY)
        self.gw.wait_stderr(ready)

    def connect(self):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def wait_value(self, client, unit, value, timeout=PEER_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            r = client.read_holding_registers(0, 1, slave=unit)
            if not r.isError() and r.registers == [value]:
                return
            self.assertLess(time.monotonic(), deadline, "unit %d never read %d: %s"
                            % (unit, value, r))
            time.sleep(0.05)

    def assertException(self, response, code):
        self.assertTrue(response.isError(), response)
        self.assertEqual(response.exception_code, code, response)

    def mbpoll(self, unit, *values):
        proc = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.port), "-a", str(unit),
                               "-0", "-1", "-t", "4", "-r", "0",
                               *(() if values else ("-c", "1")), "127.0.0.1", *values], capture_output=True, text=True, timeout=PEER_TIMEOUT)
        return proc


class RoutingTest(LinesTestCase):
    def test_the_unit_picks_the_line(self):
        # From a lines file: the third line takes unit 9, the others their
        # positions.
        sims, words = self.lines([11, 22, 33], units={2: 9})
        path = os.path.join(self.workdir, "lines")
        with open(path, "w") as f:
            f.write("# the press hall\n%s\n\n%s\n%s\n" % tuple(words))
        self.start(["--lines", path])
        c = self.connect()
        for unit, level in ((1, 11), (2, 22), (9, 33)):
            self.wait_value(c, unit, level)
        proc = self.mbpoll(2)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(re.findall(r"^\[0\]:\s+(\d+)", proc.stdout, re.M), ["22"])
        # A unit no line has: gateway path unavailable, for mbpoll too.
        self.assertException(c.read_holding_registers(0, 1, slave=3), 10)
        self.assertException(c.write_register(0, 5, slave=200), 10)
        self.assertNotEqual(self.mbpoll(3).returncode, 0)
        # Units 0 and 255 are the gateway: its identification, no tables.
        for unit in (0, 255):
            with self.subTest(unit=unit):
                r = c.execute(ReadDeviceInformationRequest(1, 0, slave=unit))
                self.assertFalse(r.isError(), r)
                self.assertEqual(r.information[1], b"brenlow-gateway")
                self.assertException(c.read_holding_registers(0, 1, slave=unit), 2)
        # A write goes to its unit's controller alone.
        proc = self.mbpoll(9, "77")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        sims[2].wait_memory({("D", "100"): 77})
        self.assertFalse(c.write_register(0, 44, slave=1).isError())
        sims[0].wait_memory({("D", "100"): 44})
        self.assertEqual(sims[1].memory()["D"]["100"], 22)
        self.wait_value(c, 9, 77)

    def test_a_line_of_unit_none_is_on_mqtt_alone(self):
        broker = self.broker()
        sims, words = self.lines([5, 6])
        status = self.subscriber(broker, "hall/#")
        self.start(["--line", words[0] + " unit=none", "--line", words[1] + " unit=4"],
                   "--mqtt", broker.url("hall"))
        c = self.connect()
        self.wait_value(c, 4, 6)
        # The other line's units route nowhere, its values are on MQTT.
        for unit in (1, 2):
            self.assertException(c.read_holding_registers(0, 1, slave=unit), 10)
        state = status.wait_state("hall/line1/level", lambda s: not s["stale"])
        self.assertEqual(state["values"], [5])

    def test_diagnostics_per_line_and_the_gateway_s_own(self):
        sims, words = self.lines([1, 2])
        self.start(["--line", words[0], "--line", words[1]], "--modbus-diagnostics", "100")
        c = self.connect()
        self.wait_value(c, 1, 1)
        self.wait_value(c, 2, 2)
        self.pause(sims[1])
        # The link state (register 101): open on line 1; not answering on
        # line 2, which the gateway's own unit tells as the worst line's.
        deadline = time.monotonic() + PEER_TIMEOUT
        while c.read_input_registers(100, 2, slave=2).registers[1] != 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual(c.read_input_registers(100, 2, slave=1).registers, [1, 0])
        self.assertEqual(c.read_input_registers(100, 2, slave=0).registers, [1, 2])


class FrozenLineTest(LinesTestCase):
    def test_a_frozen_line_stalls_no_other_line_nor_connection(self):
        # Line 2's controller freezes 3 s after its start, for 6 s.
        sims, words = self.lines(
            [11, 22], sim_args={1: ("--freeze-after-ms", "3000", "--freeze-for-ms", "6000")})
        self.start(["--line", words[0], "--line", words[1]])
        other = self.connect()
        c = self.connect()
        self.wait_value(c, 1, 11)
        self.wait_value(c, 2, 22)
        deadline = time.monotonic() + PEER_TIMEOUT
        while not c.read_holding_registers(0, 1, slave=2).isError():
            self.assertLess(time.monotonic(), deadline, "line 2 never froze")
            time.sleep(0.02)
        # Meanwhile another connection reads line 1 without a pause.
        slowest = []

        def read_line_1():
            worst = 0
            for _ in range(20):
                t = time.monotonic()
                r = other.read_holding_registers(0, 1, slave=1)
                worst = max(worst, time.monotonic() - t)
                if r.isError() or r.registers[0] not in (11, 12):
                    slowest.append(None)
                    return
                time.sleep(0.02)
            slowest.append(worst)

        reader = threading.Thread(target=read_line_1)
        reader.start()
        # The frozen line takes no write and says so at once; the same
        # connection is answered for line 1 right after.
        t = time.monotonic()
        self.assertException(c.write_register(0, 99, slave=2), 11)
        self.assertLess(time.monotonic() - t, 0.5)
        self.assertException(c.read_holding_registers(0, 1, slave=2), 11)
        t = time.monotonic()
        self.assertFalse(c.write_register(0, 12, slave=1).isError())
        self.assertLess(time.monotonic() - t, 1.0)
        sims[0].wait_memory({("D", "100"): 12})
        reader.join(PEER_TIMEOUT)
        self.assertEqual(len(slowest), 1)
        self.assertIsNotNone(slowest[0], "a read of line 1 failed during the freeze")
        self.assertLess(slowest[0], 0.5)
        # Once it answers again its value is served, the write never made.
        self.wait_value(c, 2, 22, timeout=PEER_TIMEOUT + 6)
        self.assertEqual(sims[1].memory()["D"]["100"], 22)


class WillTest(LinesTestCase):
    def test_kill_9_leaves_each_line_offline_through_its_own_will(self):
        broker = self.broker()
        sims, words = self.lines([1, 2])
        words = [words[0] + " prefix=hall/press", words[1]]
        status = self.subscriber(broker, "hall/#")
        self.start(["--line", words[0], "--line", words[1]], "--mqtt",
                   broker.url("hall"), ready="polling")
        # The second line's prefix by default: the URL's, then /line2.
        for prefix in ("hall/press", "hall/line2"):
            status.wait_topic(prefix + "/status", lambda p: p == "online")
        after = status.count()
        os.kill(self.gw.proc.pid, signal.SIGKILL)
        for prefix in ("hall/press", "hall/line2"):
            status.wait_topic(prefix + "/status", lambda p: p == "offline", after=after)


    def test_a_stop_ends_every_line_cleanly(self):
        broker = self.broker()
        sims, words = self.lines([1, 2, 3])
        status = self.subscriber(broker, "hall/#")
        self.start(["--line", words[0], "--line", words[1], "--line", words[2]], "--mqtt",
                   broker.url("hall"))
        prefixes = ["hall/line%d" % n for n in (1, 2, 3)]
        for prefix in prefixes:
            status.wait_topic(prefix + "/status", lambda p: p == "online")
        after = status.count()
        result = self.gw.interrupt()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("stopped", result.stderr.splitlines()[-1])
        for prefix in prefixes:
            status.wait_topic(prefix + "/status", lambda p: p == "offline", after=after)
            status.wait_state(prefix + "/level", lambda s: s["stale"], after=after)


class ClashTest(LinesTestCase):
    def test_lines_that_clash_are_refused(self):
        a, b = "port=/dev/ttyA screen=%s" % self.screen(SCREEN), "port=/dev/ttyB screen=%s" % (
            self.screen(SCREEN))
        cases = (
            ("one unit twice", [a + " unit=4", b + " unit=4"], "both take Modbus unit 4"),
            ("a position taken", [a + " unit=2", b], "both take Modbus unit 2"),
            ("one port twice", [a, a + " unit=7"], "both on port"),
            ("unit 0", [a + " unit=0"], "not a unit from 1 to 247"),
            ("unit 248", [a + " unit=248"], "not a unit from 1 to 247, nor none"),
            ("no line on Modbus", [a + " unit=none", b + " unit=none"],
             "every line is unit=none"),
            ("no screen", ["port=/dev/ttyA"], "give the line's screen="),
            ("the library per line", [a + " lib=/x.so"], "no setting of a line"),
            ("a word twice", [a + " baud=9600 baud=19200"], "baud is given twice"),
            ("a prefix without MQTT", [a + " prefix=x/y"], "prefix= needs --mqtt"),
        )
        for name, lines, error in cases:
            with self.subTest(name):
                args = [x for words in lines for x in ("--line", words)]
                proc = self.run_gateway(*args, "--modbus-listen", "127.0.0.1:1502", "--check")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(error, proc.stderr)
        broker_url = "mqtt://127.0.0.1:1/hall"
        for name, prefixes, error in (("one prefix twice", ("p/a", "p/a"), "share topics"),
                                      ("one under another", ("p/a", "p/a/b"), "share topics"),
                                      ("replies into a line's topics", ("p/a", "r/b"),
                                       "'r' overlaps the gateway's own topics under r/b")):
            with self.subTest(name):
                proc = self.run_gateway("--line", a + " prefix=" + prefixes[0], "--line",
                                        b + " prefix=" + prefixes[1], "--mqtt", broker_url,
                                        "--mqtt-reply-prefix", "r", "--check")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(error, proc.stderr)
        proc = self.run_gateway("--line", a, "--port", "/dev/ttyA", "--screen",
                                self.screen(SCREEN), "--modbus-listen", "127.0.0.1:1502")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("give each line its port= and screen=", proc.stderr)
        # Lines that differ are checked, one line each; a line's own word
        # wins over the option given for all.
        proc = self.run_gateway("--baud", "9600", "--line", a, "--line", b + " baud=19200",
                                "--modbus-listen", "127.0.0.1:1502", "--check")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(proc.stdout.splitlines()), 2, proc.stdout)


if __name__ == "__main__":
    unittest.main()
