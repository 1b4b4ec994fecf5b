"""Hostile input to brenlow-gateway: malformed Modbus frames and random bytes,
malformed and huge /set payloads, and screen files with every mapping
mistake. Each gets one log line or one error reply; nothing crashes and no
write goes out."""

import json
import os
import random
import socket
import struct
import time
import unittest

from gateway_support import (GatewayTestCase, PEER_TIMEOUT, free_port, modbus_exchange,
                             modbus_frame, publish, read_reply)

SCREEN = """var D:100:2 writable level
modbus holding 0 D:100:2 writable
modbus coils 0 M:0:8 writable
"""
PRELOAD = "--preload=D:100=11,22"
MEMORY = {"D": {"100": 11, "101": 22}}


class ModbusFramesTest(GatewayTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.simulator(PRELOAD)
        self.port = free_port()
        self.gw = self.gateway(self.sim, self.screen(SCREEN), "--modbus-listen",
                               "127.0.0.1:%d" % self.port, ready="listening")
        self.gw.wait_stderr("controller answering")

    def assertStillServing(self):
        self.assertEqual(modbus_exchange(self.port, modbus_frame(3, b"\x00\x00\x00\x02")),
                         b"\x03\x04\x00\x0b\x00\x16")

    def test_each_malformed_frame_gets_an_exception_or_one_line(self):
        header = lambda pid, length: struct.pack(">HHHB", 1, pid, length, 1)  # noqa: E731
        exception = lambda function, code: bytes([function | 0x80, code])  # noqa: E731
        registers = lambda count, data: (  # noqa: E731
            struct.pack(">HHB", 0, count, len(data)) + data)
        # Each: the frame, the reply (None: the connection closed without
        # one), and the log line's words, if one is due.
        cases = [
            ("unknown function", modbus_frame(8, b"\x00\x00\x00\x00"), exception(8, 1),
             "function 8: illegal function"),
            # Of the encapsulated transport only read device identification.
            ("encapsulated transport", modbus_frame(0x2B, b"\x0d\x01\x00"), exception(0x2B, 1),
             "function 43"),
            ("read of none", modbus_frame(3, b"\x00\x00\x00\x00"), exception(3, 3), None),
            ("read of 126 registers", modbus_frame(3, b"\x00\x00\x00\x7e"), exception(3, 3),
             None),
            ("read of 2001 coils", modbus_frame(1, b"\x00\x00\x07\xd1"), exception(1, 3), None),
            ("read past 65535", modbus_frame(3, b"\xff\xff\x00\x02"), exception(3, 2), None),
            ("read with bytes beyond its fields", modbus_frame(3, b"\x00\x00\x00\x01\x00"),
             exception(3, 3), None),
            ("coil value neither on nor off", modbus_frame(5, b"\x00\x00\x12\x34"),
             exception(5, 3), None),
            ("byte count short of the registers", modbus_frame(16, b"\x00\x00\x00\x02\x02\x00\x01"),
             exception(16, 3), None),
            ("byte count of coils wrong", modbus_frame(15, b"\x00\x00\x00\x08\x02\xff\x00"),
             exception(15, 3), None),
            # Longer than libmodbus's 260 bytes, yet framed and answered.
            ("124 registers in 261 bytes", modbus_frame(16, registers(124, bytes(248))),
             exception(16, 3), None),
            ("127 registers in 267 bytes", modbus_frame(16, registers(127, bytes(254))),
             exception(16, 3), None),
            ("another protocol", header(7, 6) + b"\x03\x00\x00\x00\x01", None,
             "malformed frame (protocol 7, not Modbus)"),
            ("length beyond any request", header(0, 300) + bytes(299), None,
             "malformed frame (a length of 300 in its header)"),
            ("length of no function", header(0, 1), None,
             "malformed frame (a length of 1 in its header)"),
            ("length longer than the frame", header(0, 40) + b"\x03\x00\x00\x00\x01", None,
             "left a frame unfinished (12 of its 46 bytes came)"),
            # The header's length is the frame's: a read cut short is a value
            # out of place.
            ("length shorter than the frame", header(0, 2) + b"\x03\x00\x00\x00\x01",
             exception(3, 3), None),
        ]
        for name, frame, expected, line in cases:
            with self.subTest(name):
                before = len(self.gw.stderr)
                try:
                    reply = modbus_exchange(self.port, frame, timeout=3)
                except (ConnectionResetError, socket.timeout):
                    reply = None
                self.assertEqual(reply, expected)
                if line:
                    self.gw.wait_stderr(line, after=before)
                self.assertStillServing()
        # A truncated frame and a connection cut in the middle of one.
        for cut in (3, 9):
            with socket.create_connection(("127.0.0.1", self.port), 3) as s:
                s.sendall(modbus_frame(16, b"\x00\x00\x00\x02\x04\x00\x01\x00\x02")[:cut])
        self.assertStillServing()
        self.assertEqual(self.sim.memory(), MEMORY)

    def test_random_bytes_crash_nothing_and_write_nothing(self):
        rng = random.Random(20261230)
        for _ in range(40):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
            with socket.create_connection(("127.0.0.1", self.port), 3) as s:
                s.settimeout(3)
                try:
                    s.sendall(data)
                    s.shutdown(socket.SHUT_WR)
                    while read_reply(s) is not None:
                        pass
                except OSError:  # closed by the gateway, or timed out
                    pass
        self.assertStillServing()
        self.assertIsNone(self.gw.proc.poll())
        self.assertEqual(self.sim.memory(), MEMORY)


class SetPayloadTest(GatewayTestCase):
    def test_malformed_and_huge_payloads_are_refused_and_sent_nowhere(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url("p"))
        self.wait_online(broker, "p")
        results = self.subscriber(broker, "p/level/set/result")
        payloads = ["", ",", "1,", ",1", "1,,2", "1;2", "1 2", "0x10,1", "-1,1", "1e3,1",
                    "99999999999999999999,1", "1,2\u00e9", b"\x00\x01", b"\xff\xfe1,2", "D:100=1,2",
                    "1,2=3", "[1,2", "{\"values\":1}", "{\"value\":[1,2]}", "[[1,2]]", "9" * 5000, "1," * 60000]
        after = 0
        for payload in payloads:
            with self.subTest(payload=payload[:20]):
                publish(broker, "p/level/set", payload)
                at, message = results.wait(lambda m: True, after=after)
                after = at + 1
                self.assertFalse(json.loads(message[3])["ok"], message)
        self.assertIn("longer than 4096", results.messages[-1][3])
        self.assertEqual(sim.memory(), MEMORY)
        self.assertIsNone(gw.proc.poll())
        # The last refusal's stderr line may still be on its way.
        refused = lambda: sum("refused" in line for line in gw.stderr)  # noqa: E731
        deadline = time.monotonic() + PEER_TIMEOUT
        while refused() < len(payloads) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)  # room for a refusal too many
        self.assertEqual(refused(), len(payloads))


class HugeTopicTest(GatewayTestCase):
    def test_a_60_kb_topic_name_is_logged_cut_with_its_size(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url("p"))
        self.wait_online(broker, "p")
        name = "x" * 60000
        publish(broker, "p/%s/set" % name, "1,2")
        line = gw.stderr[gw.wait_stderr("refused")]
        topic = "p/%s/set" % name
        self.assertIn("MQTT: write to %s... (%d characters) refused: no point named '%s"
                      % (topic[:80], len(topic), name[:140]), line)
        self.assertIn("... (%d characters)" % len("no point named '%s'" % name), line)
        self.assertLess(len(line), 400)
        self.assertEqual(sim.memory(), MEMORY)


class ScreenMistakesTest(GatewayTestCase):
    def test_every_mapping_mistake_is_refused_by_file_and_line(self):
        sim = self.simulator()
        cases = [
            ("modbus holding 0 D:0:4\nmodbus holding 3 D:10:2", 2, "overlaps"),
            ("modbus coils 0 M:0:8\nmodbus coils 7 M:100:1", 2, "overlaps"),
            ("modbus discrete 0 X:0:8 writable", 1, "read-only"),
            ("modbus input 0 D:0:1 writable", 1, "read-only"),
            ("modbus coils 0 X:0:8 writable", 1, "inputs"),
            ("var X:0:8 writable", 1, "inputs"),
            ("modbus holding 0 M:0:8", 1, "bit area"),
            ("modbus coils 0 D:0:1", 1, "word area"),
            ("modbus holding 65535 D:0:2", 1, "past the table's end"),
            ("modbus holding 65536 D:0:1", 1, "no table address"),
            ("modbus holds 0 D:0:1", 1, "no Modbus table"),
            ("modbus holding 0", 1, "modbus takes"),
            ("modbus holding 0 D:0:1 writeable", 1, "modbus takes"),
            ("modbus holding 0 D:x:1", 1, "invalid address 'x'"),
            ("var D:0:1 tank/level", 1, "cannot name a topic"),
            ("var D:0:1 a+b", 1, "cannot name a topic"),
            ("var D:0:1 tank level", 1, "'level' is no setting of a point"),
            ("var D:0:1 tank scale 0", 1, "a scale of 0"),
            ("var D:0:1/hex tank deadband 2", 1, "deadband takes a numeric value"),
            ("var D:0:1 status", 1, "gateway's own topic"),
            ("var D:0:1 link", 1, "gateway's own topic"),
            ("var D:0:1 session", 1, "gateway's own topic"),
            ("var D:0:1 diagnostics", 1, "gateway's own topic"),
            ("var D:0:1 t\nvar D:5:1 t", 2, "given twice"),
            ("var D:0:1\nvar D:0:1", 2, "given twice"),
            ("write D:0=1", 1, "no item of the gateway"),
            ("# nothing\n", None, "nothing to serve"),
        ]
        for text, line, why in cases:
            with self.subTest(text=text):
                path = self.screen("# a screen\n" + text + "\n", name="bad.screen")
                proc = self.run_gateway("--port", sim.link, "--screen", path, "--modbus-listen",
                                        "1502", "--check")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(why, proc.stderr)
                where = "%s:%d:" % (path, line + 1) if line else path + ":"
                self.assertIn(where, proc.stderr)
                self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
        good = self.screen(SCREEN + "modbus input 5 CV32:200:4\n", name="good.screen")
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host",
                               "examples", "gateway.screen")
        for path, summary in ((good, "1 MQTT point(s), 3 Modbus mapping(s)"),
                              (example, "6 MQTT point(s), 5 Modbus mapping(s)")):
            proc = self.run_gateway("--port", sim.link, "--screen", path, "--modbus-listen",
                                    "1502", "--check")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn(summary, proc.stdout)

    def test_the_line_and_driver_options_are_the_hosts(self):
        # Every line and driver option of the host's table, read as the host
        # reads it; its run options stay the host's.
        sim = self.simulator()
        base = ["--port", sim.link, "--screen", self.screen(SCREEN), "--modbus-listen", "1502",
                "--check"]
        proc = self.run_gateway(*base, "--late-watch-ms", "500", "-b", "19200")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for args, why in ((["--late-watch-ms", "x"], "--late-watch-ms: 'x'"),
                          (["--late-watch-ms"], "--late-watch-ms needs a value"),
                          (["--stats"], "unknown option '--stats'")):
            with self.subTest(args=args):
                proc = self.run_gateway(*base, *args)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(why, proc.stderr)

    def test_settings_that_do_not_go_together_are_refused(self):
        sim = self.simulator()
        screen = self.screen(SCREEN)
        base = ["--port", sim.link, "--screen", screen]
        counters = self.screen("modbus holding 0 CV32:200:2\n", name="counters.screen")
        cases = [
            (["--port", sim.link, "--screen", counters, "--modbus-listen", "1502", "--max-units",
              "1"], "give --max-units 2"),
            (["--screen", screen, "--modbus-listen", "1502"], "--port"),
            (["--port", sim.link, "--modbus-listen", "1502"], "--screen"),
            (base, "nothing to serve on"),
            (base + ["--modbus-listen", "1502", "--var", "D:0:1"], "unknown option '--var'"),
            (base + ["--modbus-listen", "1502", "--watch"], "unknown option '--watch'"),
            (base + ["--modbus-listen", "1.2.3:99999"], "port from 1 to 65535"),
            (base + ["--modbus-listen", "1502", "--modbus-allow", "10.0.0.0/33"], "prefix"),
            (base + ["--modbus-listen", "1502", "--modbus-allow", "ten"], "no IPv4"),
            (base + ["--modbus-allow", "10.0.0.0/8", "--mqtt", "mqtt://127.0.0.1/p"],
             "needs --modbus-listen"),
            (base + ["--mqtt", "http://127.0.0.1/p"], "not mqtt://"),
            (base + ["--mqtt", "mqtt://127.0.0.1"], "prefix"),
            (base + ["--mqtt", "mqtt://127.0.0.1/a/#"], "prefix"),
            (base + ["--mqtt", "mqtt://127.0.0.1/p", "--mqtt-ca", screen], "mqtts://"),
            (base + ["--mqtt", "mqtts://127.0.0.1/p", "--mqtt-ca", "/nonexistent"],
             "cannot read"),
            (base + ["--mqtt", "mqtts://127.0.0.1/p", "--mqtt-cert", screen], "go together"),
            (base + ["--mqtt", "mqtt://127.0.0.1/p", "--publish-s", "0"], "--publish-s"),
            (base + ["--mqtt", "mqtt://127.0.0.1/p", "--mqtt-password-file", "/nonexistent"],
             "cannot read"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                proc = self.run_gateway(*args, "--check")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(why, proc.stderr)
                self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)


if __name__ == "__main__":
    unittest.main()
