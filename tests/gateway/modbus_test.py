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
    def start(self, *args, preload=PRELOAD):
        self.sim = self.simulator(preload)
        self.port = free_port()
        self.gw = self.gateway(self.sim, self.screen(SCREEN), "--modbus-listen",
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
            after = self.gw.wait_stderr("not reading its answers", after=after) + 1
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
        # Held: the desk has it once the client's request is framed.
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


if __name__ == "__main__":
    unittest.main()
