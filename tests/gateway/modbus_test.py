"""brenlow-gateway's Modbus TCP server with mbpoll and a pymodbus client:
reads of every table, exceptions, writes found in the controller's memory,
who may connect, clients that do not read, a stop during a write, and a
port that is not there at the start."""

import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.constants import Endian
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.payload import BinaryPayloadBuilder, BinaryPayloadDecoder
from pymodbus.exceptions import ModbusException

from gateway_support import (GATEWAY, GatewayTestCase, PEER_TIMEOUT, free_port, modbus_exchange,
                             modbus_frame, read_reply)

SCREEN = """# one mapping per table
modbus holding 0 D:100:4 writable
modbus holding 10 CV32:200:4 writable
modbus holding 20 D:300:2/float
modbus input 0 D:400:3
modbus coils 0 M:0:16 writable
modbus coils 100 Y:0:8
modbus discrete 0 X:0:8
"""
PRELOAD = ("--preload=D:100=1,2,3,4,CV32:200=70000,4294967295,D:400=7,8,9,M:3=1,Y:2=1,X:1=1,"
           "X:7=1")


class ModbusTestCase(GatewayTestCase):
    def start(self, *args, preload=PRELOAD, screen=SCREEN):
        self.sim = self.simulator(preload)
        self.port = free_port()
        self.gw = self.gateway(self.sim, self.screen(screen), "--modbus-listen",
                               "127.0.0.1:%d" % self.port, *args, ready="listening")
        self.client = self.connect()
        self.wait_live()

    def connect(self):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5)
        self.assertTrue(client.connect())
        self.addCleanup(client.close)
        return client

    def wait_live(self, timeout=PEER_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            r = self.client.read_holding_registers(0, 1, slave=1)
            if not r.isError():
                return
            self.assertLess(time.monotonic(), deadline, "never live: %s" % r)
            time.sleep(0.1)

    def assertException(self, response, code):
        self.assertTrue(response.isError(), response)
        self.assertEqual(response.exception_code, code, response)

    def assertClosed(self, sock):
        """The gateway closes the connection, unanswered."""
        try:
            self.assertEqual(sock.recv(16), b"")
        except ConnectionResetError:
            pass

    def mbpoll(self, *args, values=()):
        """mbpoll once; with values it writes them."""
        proc = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.port), "-a", "1", "-0",
                               "-1", *args, "127.0.0.1", *values], capture_output=True,
                              text=True, timeout=PEER_TIMEOUT)
        return proc

    def mbpoll_values(self, *args):
        proc = self.mbpoll(*args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", proc.stdout, re.M)]


class ReadTest(ModbusTestCase):
    def test_every_table_read_from_the_image(self):
        self.start()
        c = self.client
        self.assertEqual(c.read_holding_registers(0, 4, slave=1).registers, [1, 2, 3, 4])
        # "CV32" counters two registers each, low word first.
        self.assertEqual(c.read_holding_registers(10, 4, slave=1).registers,
                         [70000 & 0xFFFF, 70000 >> 16, 0xFFFF, 0xFFFF])
        self.assertEqual(c.read_input_registers(0, 3, slave=1).registers, [7, 8, 9])
        self.assertEqual(c.read_coils(0, 16, slave=1).bits[:16], [i == 3 for i in range(16)])
        self.assertEqual(c.read_coils(100, 8, slave=1).bits[:8], [i == 2 for i in range(8)])
        self.assertEqual(c.read_discrete_inputs(0, 8, slave=1).bits[:8],
                         [i in (1, 7) for i in range(8)])
        # A read inside a mapping, and one across two neighbours' gap refused.
        self.assertEqual(c.read_holding_registers(2, 2, slave=1).registers, [3, 4])
        self.assertEqual(self.mbpoll_values("-t", "4", "-r", "0", "-c", "4"), [1, 2, 3, 4])
        self.assertEqual(self.mbpoll_values("-t", "3", "-r", "0", "-c", "3"), [7, 8, 9])
        self.assertEqual(self.mbpoll_values("-t", "0", "-r", "0", "-c", "4"), [0, 0, 0, 1])
        self.assertEqual(self.mbpoll_values("-t", "1", "-r", "0", "-c", "2"), [0, 1])

    def test_unmapped_addresses_get_exception_2(self):
        self.start()
        c = self.client
        for name, response in (
                ("past a mapping's end", c.read_holding_registers(2, 4, slave=1)),
                ("between mappings", c.read_holding_registers(4, 1, slave=1)),
                ("nothing there", c.read_input_registers(1000, 1, slave=1)),
                ("other table", c.read_discrete_inputs(100, 1, slave=1)),
                ("coils past the end", c.read_coils(15, 2, slave=1))):
            with self.subTest(name):
                self.assertException(response, 2)

    def test_exception_11_while_the_controller_is_away_and_values_after(self):
        self.start()
        self.pause(self.sim)
        paused = time.monotonic()
        deadline = paused + PEER_TIMEOUT
        while True:
            r = self.client.read_holding_registers(0, 4, slave=1)
            if r.isError():
                break
            self.assertEqual(r.registers, [1, 2, 3, 4])
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        # Every value stale within (retries + 1) x (timeout + wire time) +
        # retries x settle time + 200 ms of the first frame left unanswered:
        # 2 x 210 + 210 + 200 ms with the 200 ms timeout and 1 retry here.
        self.assertLess(time.monotonic() - paused, 0.83 + 0.3)
        self.assertException(r, 11)
        self.assertException(self.client.read_coils(0, 1, slave=1), 11)
        self.resume(self.sim)
        self.wait_live()
        self.assertEqual(self.client.read_holding_registers(0, 4, slave=1).registers,
                         [1, 2, 3, 4])


def words_of(kind, value):
    """A 32-bit value's two words as the controller's memory keeps them:
    low first, high first for a -hi format."""
    fmt = {"u32": "<I", "s32": "<i", "float": "<f", "float-hi": "<f"}[kind]
    words = list(struct.unpack("<HH", struct.pack(fmt, value)))
    return words[::-1] if kind.endswith("-hi") else words


# One value of each 32-bit kind, each at holding BASE + OFFSET in both orders.
ORDER_VALUES = [  # kind, item, pymodbus's decoder and builder, value, next value
    ("u32", "D:%d:2/u32", "32bit_uint", 3000000000, 4000000001),
    ("s32", "D:%d:2/s32", "32bit_int", -123456, -7),
    ("float", "D:%d:2/float", "32bit_float", -273.25, 1013.5),
    # The memory's order is the format's, the registers' the mapping's.
    ("float-hi", "D:%d:2/float-hi", "32bit_float", 21.5, 100.25),
    ("CV32", "CV32:%d:2", "32bit_uint", 0x12345678, 0x9ABCDEF0),
]
ORDER_BASES = {"lo": 0, "hi": 100}  # holding entries, and D addresses


def address_of(order, i):
    """The controller's address of a value: CV32 counters from 200 on."""
    if ORDER_VALUES[i][0] == "CV32":
        return 200 + 2 * list(ORDER_BASES).index(order)
    return ORDER_BASES[order] + 2 * i


def order_screen():
    lines = []
    for order, base in ORDER_BASES.items():
        for i, (_, item, _, _, _) in enumerate(ORDER_VALUES):
            lines.append("modbus holding %d %s writable order %s" % (
                base + 2 * i, item % address_of(order, i), order))
    return "\n".join(lines) + "\n"


def order_preload():
    cells = []
    for order in ORDER_BASES:
        for i, (kind, _, _, value, _) in enumerate(ORDER_VALUES):
            address = address_of(order, i)
            if kind == "CV32":
                cells.append("CV32:%d=%d" % (address, value))
            else:
                cells.append("D:%d=%d,%d" % ((address,) + tuple(words_of(kind, value))))
    return "--preload=" + ",".join(cells)


class WordOrderTest(ModbusTestCase):
    def decoded(self, order, i):
        base = ORDER_BASES[order]
        r = self.client.read_holding_registers(base + 2 * i, 2, slave=1)
        self.assertFalse(r.isError(), r)
        decoder = BinaryPayloadDecoder.fromRegisters(
            r.registers, byteorder=Endian.Big,
            wordorder=Endian.Big if order == "hi" else Endian.Little)
        return getattr(decoder, "decode_" + ORDER_VALUES[i][2])()

    def test_both_orders_decode_and_write_every_32_bit_kind(self):
        self.start(preload=order_preload(), screen=order_screen())
        for order in ORDER_BASES:
            for i, (kind, _, _, value, _) in enumerate(ORDER_VALUES):
                with self.subTest(order=order, kind=kind):
                    self.assertEqual(self.decoded(order, i), value)
        expected = {}
        for order, base in ORDER_BASES.items():
            for i, (kind, _, codec, _, written) in enumerate(ORDER_VALUES):
                builder = BinaryPayloadBuilder(
                    byteorder=Endian.Big,
                    wordorder=Endian.Big if order == "hi" else Endian.Little)
                getattr(builder, "add_" + codec)(written)
                r = self.client.write_registers(base + 2 * i, builder.to_registers(), slave=1)
                self.assertFalse(r.isError(), "%s %s: %s" % (order, kind, r))
                address = address_of(order, i)
                if kind == "CV32":
                    expected[("CV32", str(address))] = written
                else:
                    first, second = words_of(kind, written)
                    expected.update({("D", str(address)): first, ("D", str(address + 1)): second})
        self.sim.wait_memory(expected)
        # Served once read back: the writes went ahead of the cyclic reads.
        for order in ORDER_BASES:
            for i, (kind, _, _, _, written) in enumerate(ORDER_VALUES):
                with self.subTest(order=order, kind=kind, written=True):
                    deadline = time.monotonic() + 10
                    while self.decoded(order, i) != written and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertEqual(self.decoded(order, i), written)
        # mbpoll's own reading of a high-word-first float.
        proc = self.mbpoll("-t", "4:float", "-B", "-r", "104", "-c", "1")
        self.assertIn("1013.5", proc.stdout, proc.stdout + proc.stderr)


SCALED_SCREEN = """modbus holding 0 D:500:1/s16 writable scaled float scale 0.01 offset -40
modbus holding 2 D:500:1/s16 writable order hi scaled float scale 0.01 offset -40
modbus input 0 D:501:1 scaled float raw 0 27648 range 0 100
modbus input 2 D:501:1
"""


class ScaledMappingTest(ModbusTestCase):
    def floats(self, read, start, order):
        r = read(start, 2, slave=1)
        self.assertFalse(r.isError(), r)
        return BinaryPayloadDecoder.fromRegisters(
            r.registers, byteorder=Endian.Big,
            wordorder=Endian.Big if order == "hi" else Endian.Little).decode_32bit_float()

    def test_engineering_floats_in_either_order_and_writes_made_raw(self):
        self.start(preload="--preload=D:500=6734,13824", screen=SCALED_SCREEN)
        holding, inputs = self.client.read_holding_registers, self.client.read_input_registers
        self.assertAlmostEqual(self.floats(holding, 0, "lo"), 27.34, places=4)
        self.assertAlmostEqual(self.floats(holding, 2, "hi"), 27.34, places=4)
        self.assertEqual(self.floats(inputs, 0, "lo"), 50.0)
        # The same word unscaled: raw.
        self.assertEqual(self.client.read_input_registers(2, 1, slave=1).registers, [13824])
        builder = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=Endian.Big)
        builder.add_32bit_float(30.01)
        r = self.client.write_registers(2, builder.to_registers(), slave=1)
        self.assertFalse(r.isError(), r)
        self.sim.wait_memory({("D", "500"): 7001})
        self.assertAlmostEqual(self.floats(holding, 0, "lo"), 30.01, places=4)
        # 300 is raw 34000, past an s16: refused, nothing sent.
        builder = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=Endian.Little)
        builder.add_32bit_float(300.0)
        self.assertException(self.client.write_registers(0, builder.to_registers(), slave=1), 3)
        self.assertAlmostEqual(self.floats(holding, 0, "lo"), 30.01, places=4)


DIAGNOSTICS = 1000
HEAD = 16  # registers before the clients' slots
SLOT = 7   # registers per client slot


def long_at(registers, i):
    return (registers[i] << 16) | registers[i + 1]


class DiagnosticsTest(ModbusTestCase):
    def diagnostics(self, client=None):
        r = (client or self.client).read_input_registers(DIAGNOSTICS, HEAD + 2 * SLOT, slave=1)
        self.assertFalse(r.isError(), r)
        regs = r.registers
        names = ["frames", "retries", "failures", "late", "requests", "exceptions"]
        d = {"layout": regs[0], "link": regs[1], "error": regs[2], "clients": regs[3]}
        d.update({name: long_at(regs, 4 + 2 * i) for i, name in enumerate(names)})
        d["slots"] = [{"address": long_at(regs, HEAD + SLOT * k),
                       "port": regs[HEAD + SLOT * k + 2],
                       "requests": long_at(regs, HEAD + SLOT * k + 3),
                       "exceptions": long_at(regs, HEAD + SLOT * k + 5)} for k in range(2)]
        return d

    def test_counters_per_client_and_the_link_as_input_registers(self):
        self.start("--modbus-diagnostics", str(DIAGNOSTICS), "--modbus-max-clients", "3")
        before = self.diagnostics()
        self.assertEqual((before["layout"], before["link"], before["error"], before["clients"]),
                         (1, 0, 0, 1))
        self.assertGreater(before["frames"], 0)
        own = self.client.socket.getsockname()[1]
        self.assertEqual(before["slots"][0]["address"], 0x7F000001)
        self.assertEqual(before["slots"][0]["port"], own)
        self.assertEqual(before["slots"][1], {"address": 0, "port": 0, "requests": 0,
                                              "exceptions": 0})
        self.assertException(self.client.read_holding_registers(4, 1, slave=1), 2)
        self.assertException(self.client.read_holding_registers(0, 126, slave=1), 3)
        # A read not wholly inside the block touches what is not mapped.
        self.assertException(self.client.read_input_registers(DIAGNOSTICS - 1, 2, slave=1), 2)
        other = self.connect()
        after = self.diagnostics(other)
        self.assertEqual(after["clients"], 2)
        # Three exceptions and the first diagnostics read since then.
        mine = after["slots"][0]
        self.assertEqual(mine["requests"] - before["slots"][0]["requests"], 4)
        self.assertEqual(mine["exceptions"] - before["slots"][0]["exceptions"], 3)
        self.assertEqual(after["slots"][1]["port"], other.socket.getsockname()[1])
        self.assertEqual(after["slots"][1]["requests"], 0)  # its own read is counted after
        self.assertEqual(after["requests"] - before["requests"], 4)
        self.assertEqual(after["exceptions"] - before["exceptions"], 3)
        self.assertGreaterEqual(after["frames"], before["frames"])
        # mbpoll's reading of the head: layout, link, error, clients (its own
        # connection and the two above).
        self.assertEqual(self.mbpoll_values("-t", "3", "-r", str(DIAGNOSTICS), "-c", "4"),
                         [1, 0, 0, 3])
        # A silent controller: link "not answering", failures and retries
        # counted, a read error now.
        self.pause(self.sim)
        deadline = time.monotonic() + PEER_TIMEOUT
        while self.diagnostics()["link"] != 2:
            self.assertLess(time.monotonic(), deadline, "link never not answering")
            time.sleep(0.05)
        silent = self.diagnostics()
        self.assertGreater(silent["failures"], after["failures"])
        self.assertGreater(silent["retries"], after["retries"])
        self.assertNotEqual(silent["error"], 0)
        self.resume(self.sim)
        self.wait_live()

    def test_the_block_must_fit_beside_the_input_mappings(self):
        screen = self.screen(SCREEN)
        for start, said in (
                ("0", "--modbus-diagnostics: input 0 to 71 overlaps the mapping of D:400:3 at "
                      "0 to 2"),
                ("65500", "--modbus-diagnostics: its 72 input registers from 65500 run past "
                          "the table's end (65535)")):
            with self.subTest(start):
                proc = self.run_gateway("--port", "/dev/null", "--screen", screen,
                                        "--modbus-listen", "127.0.0.1:1", "--check",
                                        "--modbus-diagnostics", start)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(said, proc.stderr)


class IdentificationTest(ModbusTestCase):
    def test_basic_objects_by_stream_and_one_alone(self):
        self.start()
        version = subprocess.run([GATEWAY, "--version"], capture_output=True, text=True,
                                 timeout=PEER_TIMEOUT).stdout.split()[-1].encode()
        basic = {0: b"brenlow", 1: b"brenlow-gateway", 2: version}
        cases = [  # read code, object, objects answered
            (1, 0, basic), (1, 1, {1: basic[1], 2: version}), (1, 9, basic),
            (2, 0, basic), (4, 2, {2: version}), (4, 0, {0: b"brenlow"})]
        for code, obj, objects in cases:
            with self.subTest(code=code, object=obj):
                r = self.client.execute(ReadDeviceInformationRequest(code, obj, slave=1))
                self.assertFalse(r.isError(), r)
                self.assertEqual(r.information, objects)
                self.assertEqual(r.conformity, 0x81)
        r = self.client.execute(ReadDeviceInformationRequest(4, 3, slave=1))
        self.assertException(r, 2)  # no object 3
        # pymodbus sends no read code 0: raw frames for what it never asks.
        for name, body, reply in (("read code 0", b"\x0e\x00\x00", b"\xab\x03"),
                                  ("read code 5", b"\x0e\x05\x00", b"\xab\x03"),
                                  ("no object id", b"\x0e\x01", b"\xab\x03"),
                                  ("no MEI type", b"", b"\xab\x03"),
                                  ("another MEI type", b"\x0d\x01\x00", b"\xab\x01")):
            with self.subTest(name):
                self.assertEqual(modbus_exchange(self.port, modbus_frame(0x2B, body)), reply)


class WriteTest(ModbusTestCase):
    def test_writes_of_coils_and_registers_reach_the_controller(self):
        self.start()
        c = self.client
        self.assertFalse(c.write_register(1, 4660, slave=1).isError())
        self.assertFalse(c.write_registers(2, [7, 8], slave=1).isError())
        self.assertFalse(c.write_registers(10, [0x5678, 0x1234], slave=1).isError())
        self.assertFalse(c.write_coil(5, True, slave=1).isError())
        self.assertFalse(c.write_coils(8, [True, False, True], slave=1).isError())
        self.sim.wait_memory({("D", "101"): 4660, ("D", "102"): 7, ("D", "103"): 8,
                              ("CV32", "200"): 0x12345678, ("M", "5"): 1, ("M", "8"): 1,
                              ("M", "10"): 1})
        # The write's answer comes after the controller took it: the image
        # holds it already.
        self.assertEqual(c.read_holding_registers(1, 1, slave=1).registers, [4660])
        proc = self.mbpoll("-t", "4", "-r", "0", values=["999", "998"])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.sim.wait_memory({("D", "100"): 999, ("D", "101"): 998})
        proc = self.mbpoll("-t", "0", "-r", "12", values=["1"])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.sim.wait_memory({("M", "12"): 1})

    def test_refused_writes_send_nothing(self):
        self.start()
        c = self.client
        cases = [
            ("read-only mapping", c.write_register(20, 1, slave=1), 2),
            ("not writable Y", c.write_coil(100, True, slave=1), 2),
            ("unmapped", c.write_register(5, 1, slave=1), 2),
            ("half a counter", c.write_register(11, 1, slave=1), 3),
            ("counter from its high word", c.write_registers(11, [1, 2], slave=1), 3),
        ]
        for name, response, code in cases:
            with self.subTest(name):
                self.assertException(response, code)
        time.sleep(0.3)
        memory = self.sim.memory()
        self.assertEqual(memory["D"], {"100": 1, "101": 2, "102": 3, "103": 4, "400": 7,
                                       "401": 8, "402": 9})
        self.assertEqual(memory["CV32"], {"200": 70000, "201": 4294967295})
        self.assertEqual(memory["Y"], {"2": 1})

    def test_exception_4_when_the_controller_does_not_answer(self):
        self.start("--write-max-age-s", "2")
        self.pause(self.sim)
        # Known away, the gateway holds the write and never sends it; one
        # sent before that lies in the line's buffer and reaches the
        # controller when it resumes, which the memory check below forbids.
        self.gw.wait_stderr("controller not answering", timeout=15)
        started = time.monotonic()
        self.assertException(self.client.write_register(0, 55, slave=1), 4)
        self.assertLess(time.monotonic() - started, 4.5)
        self.resume(self.sim)
        self.wait_live()
        time.sleep(0.3)
        self.assertEqual(self.sim.memory()["D"]["100"], 1)


class QuantityTest(ModbusTestCase):
    def test_quantities_out_of_range_get_exception_3_on_a_connection_kept(self):
        self.start()
        c = self.client
        cases = [
            ("16: 124 registers", lambda: c.write_registers(0, [0] * 124, slave=1)),
            ("15: 1969 coils", lambda: c.write_coils(0, [False] * 1969, slave=1)),
            ("3: 126 registers", lambda: c.read_holding_registers(0, 126, slave=1)),
            ("4: 126 registers", lambda: c.read_input_registers(0, 126, slave=1)),
            ("1: 2001 coils", lambda: c.read_coils(0, 2001, slave=1)),
            ("2: 2001 inputs", lambda: c.read_discrete_inputs(0, 2001, slave=1)),
        ]
        for name, request in cases:
            with self.subTest(name):
                self.assertException(request(), 3)
                self.assertEqual(c.read_holding_registers(0, 4, slave=1).registers,
                                 [1, 2, 3, 4])
        self.assertEqual(self.sim.memory()["D"]["100"], 1)

    def test_a_request_longer_than_260_bytes_is_answered(self):
        self.start()
        with socket.create_connection(("127.0.0.1", self.port), 5) as s:
            s.settimeout(5)
            # 127 registers: 267 bytes in all.
            body = struct.pack(">HHB", 0, 127, 254) + bytes(254)
            s.sendall(modbus_frame(16, body, transaction=7))
            self.assertEqual(read_reply(s), b"\x90\x03")
            s.sendall(modbus_frame(3, b"\x00\x00\x00\x02", transaction=8))
            self.assertEqual(read_reply(s), b"\x03\x04\x00\x01\x00\x02")


class ClientsTest(ModbusTestCase):
    def test_a_client_outside_the_allowed_blocks_is_refused(self):
        self.sim = self.simulator(PRELOAD)
        screen = self.screen(SCREEN)
        for allow, admitted in (("10.0.0.0/8", False), ("127.0.0.0/8", True),
                                ("127.0.0.1", True), ("::1", False)):
            with self.subTest(allow=allow):
                self.port = free_port()
                gw = self.gateway(self.sim, screen, "--modbus-listen", "127.0.0.1:%d" % self.port,
                                  "--modbus-allow", allow, ready="listening")
                reply = None
                try:
                    reply = modbus_exchange(self.port, modbus_frame(3, b"\x00\x00\x00\x01"))
                except OSError:
                    pass
                self.assertEqual(reply is not None, admitted, reply)
                if not admitted:
                    gw.wait_stderr("not in --modbus-allow")
                gw.kill()

    def test_no_more_clients_than_allowed(self):
        self.start("--modbus-max-clients", "2")
        second = self.connect()
        self.assertFalse(second.read_holding_registers(0, 1, slave=1).isError())
        with socket.create_connection(("127.0.0.1", self.port), 5) as third:
            third.settimeout(5)
            self.assertClosed(third)
        self.gw.wait_stderr("2 clients connected already")
        self.assertFalse(self.client.read_holding_registers(0, 1, slave=1).isError())
        second.close()
        self.assertAdmittedAgain()

    def assertAdmittedAgain(self):
        """A new client is served once the gateway has seen one leave."""
        deadline = time.monotonic() + PEER_TIMEOUT
        while True:
            again = self.connect()
            try:
                reply = again.read_holding_registers(0, 1, slave=1)
            except ModbusException as e:  # closed while the gateway was full
                reply = e
            if not isinstance(reply, ModbusException) and not reply.isError():
                return
            again.close()
            self.assertLess(time.monotonic(), deadline, "no client admitted again: %s" % reply)
            time.sleep(0.1)

    def test_a_second_gateway_on_the_port_is_refused(self):
        self.start()
        # Held by the first, the port is awaited; --wait-port-s ends that.
        proc = self.run_gateway("--port", self.sim.link, "--screen", self.screen(SCREEN),
                                "--modbus-listen", "127.0.0.1:%d" % free_port(),
                                "--wait-port-s", "1")
        self.assertEqual(proc.returncode, 3, proc.stderr)
        self.assertIn("in use", proc.stderr)
        self.assertFalse(self.client.read_holding_registers(0, 4, slave=1).isError())

    def test_an_idle_client_is_disconnected(self):
        self.start("--modbus-idle-s", "1")
        with socket.create_connection(("127.0.0.1", self.port), 5) as idle:
            idle.settimeout(5)
            started = time.monotonic()
            self.assertClosed(idle)
            self.assertLess(time.monotonic() - started, 3)
        self.gw.wait_stderr("nothing whole within 1 s")

    def test_clients_that_do_not_read_are_cut_and_their_slots_freed(self):
        self.start("--modbus-send-timeout-s", "1")
        self.client.close()
        self.gw.wait_stderr("closed the connection")  # its slot is free
        request = modbus_frame(3, b"\x00\x00\x00\x04") * 500
        flooders = []
        for _ in range(8):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", self.port))
            s.setblocking(False)
            self.addCleanup(s.close)
            flooders.append(s)
        # Requests until the gateway takes no more: it is stuck in a send.
        deadline = time.monotonic() + 20
        stuck = set()
        while len(stuck) < len(flooders):
            self.assertLess(time.monotonic(), deadline, "the gateway kept reading")
            for s in flooders:
                try:
                    s.send(request)
                except BlockingIOError:
                    stuck.add(s)
                except OSError:  # cut already
                    stuck.add(s)
        after = 0
        for _ in flooders:
            after = self.gw.wait_stderr("not reading its answers", timeout=30, after=after) + 1
        self.assertFalse(any("malformed" in line for line in self.gw.stderr), self.gw.stderr)
        client = self.connect()
        self.assertEqual(client.read_holding_registers(0, 4, slave=1).registers, [1, 2, 3, 4])


class StopTest(ModbusTestCase):
    def write_in_background(self, address, value):
        """A write on its own client; its response lands in the list returned."""
        client = self.connect()
        response = []
        thread = threading.Thread(
            target=lambda: response.append(client.write_register(address, value, slave=1)))
        thread.start()
        self.addCleanup(thread.join, PEER_TIMEOUT)
        return thread, response

    def test_a_write_on_the_line_at_sigterm_is_answered_done(self):
        # A controller slow to answer, and a reply timeout that waits for it.
        self.sim = self.simulator(PRELOAD, "--delay-ms", "700")
        self.port = free_port()
        self.gw = self.background_host("--port", self.sim.link, "--screen", self.screen(SCREEN),
                                       "--timeout-ms", "1500", "--modbus-listen",
                                       "127.0.0.1:%d" % self.port, program=GATEWAY)
        self.gw.wait_stderr("listening")
        self.client = self.connect()
        self.wait_live()
        thread, response = self.write_in_background(0, 321)
        time.sleep(0.3)
        self.gw.proc.send_signal(signal.SIGTERM)
        thread.join(PEER_TIMEOUT)
        self.assertFalse(response[0].isError(), response)
        self.assertEqual(self.sim.memory()["D"]["100"], 321)
        result = self.gw.finish()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("write D:100=321 acknowledged by the controller, for Modbus client",
                      result.stderr)

    def test_a_write_held_at_sigterm_is_answered_not_sent(self):
        self.start()
        self.pause(self.sim)
        self.gw.wait_stderr("controller not answering", timeout=15)
        thread, response = self.write_in_background(0, 55)
        # Held: the queue has it once the client's request is framed.
        time.sleep(0.3)
        self.gw.proc.send_signal(signal.SIGTERM)
        thread.join(PEER_TIMEOUT)
        self.assertException(response[0], 4)
        self.assertEqual(self.gw.finish().returncode, 0)
        self.resume(self.sim)
        time.sleep(0.3)
        self.assertEqual(self.sim.memory()["D"]["100"], 1)


class PortAtStartTest(ModbusTestCase):
    def test_a_port_missing_at_the_start_is_awaited_and_served(self):
        link = os.path.join(self.workdir, "ttyLate")
        self.port = free_port()
        gw = self.background_host("--port", link, "--screen", self.screen(SCREEN),
                                  "--modbus-listen", "127.0.0.1:%d" % self.port,
                                  program=GATEWAY)
        gw.wait_stderr("port %s is not there; waiting for it" % link)
        gw.wait_stderr("listening")
        self.client = self.connect()
        self.assertException(self.client.read_holding_registers(0, 4, slave=1), 11)
        self.sim = self.simulator(PRELOAD, link=link)
        self.wait_live()
        self.assertEqual(self.client.read_holding_registers(0, 4, slave=1).registers,
                         [1, 2, 3, 4])

    def test_wait_port_s_ends_the_wait_with_status_3(self):
        self.start()  # this gateway holds the simulator's port
        screen = self.screen(SCREEN, name="second.screen")
        missing = os.path.join(self.workdir, "ttyNone")
        for name, port, said in (("missing", missing, "is not there"),
                                 ("held", self.sim.link, "in use")):
            with self.subTest(name):
                started = time.monotonic()
                proc = self.run_gateway("--port", port, "--screen", screen, "--modbus-listen",
                                        "127.0.0.1:%d" % free_port(), "--wait-port-s", "1")
                self.assertEqual(proc.returncode, 3, proc.stderr)
                self.assertIn(said, proc.stderr)
                self.assertIn("did not come within 1 s (--wait-port-s)", proc.stderr)
                self.assertLess(time.monotonic() - started, 10)


class JournalTest(GatewayTestCase):
    def run_logging(self, journal_is_stderr, *args):
        """The gateway's stderr lines, with JOURNAL_STREAM naming its stderr
        file or another file."""
        path = os.path.join(self.workdir, "stderr")
        with open(path, "w") as err:
            named = os.fstat(err.fileno()) if journal_is_stderr else os.stat(self.workdir)
            env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (named.st_dev, named.st_ino))
            proc = subprocess.run([GATEWAY, *args], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=err, env=env,
                                  timeout=PEER_TIMEOUT)
        with open(path) as f:
            return proc.returncode, f.read().splitlines()

    def test_lines_carry_their_priority_only_when_stderr_is_the_journal(self):
        missing = os.path.join(self.workdir, "ttyUSB9")
        args = ["--port", missing, "--screen", self.screen(SCREEN), "--modbus-listen",
                "127.0.0.1:%d" % free_port(), "--wait-port-s", "1"]
        status, lines = self.run_logging(True, *args)
        self.assertEqual(status, 3, lines)
        self.assertIn("<4>brenlow-gateway: port %s is not there; waiting for it" % missing, lines)
        self.assertIn("<6>brenlow-gateway: Modbus TCP: listening on", "\n".join(lines))
        self.assertIn("<3>brenlow-gateway: port %s did not come within 1 s" % missing,
                      "\n".join(lines))
        for line in lines:
            self.assertRegex(line, r"^<[3-6]>brenlow-gateway: ")
        status, lines = self.run_logging(True, "--port", missing, "--screen", "/nonexistent")
        self.assertEqual(status, 2, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("<3>brenlow-gateway: "), lines)
        # Another file's device and inode: the lines as on a terminal.
        status, lines = self.run_logging(False, *args)
        self.assertEqual(status, 3, lines)
        self.assertIn("brenlow-gateway: port %s is not there; waiting for it" % missing, lines)
        for line in lines:
            self.assertTrue(line.startswith("brenlow-gateway: "), line)


if __name__ == "__main__":
    unittest.main()
