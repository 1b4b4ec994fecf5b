"""brenlow-gateway under load for 60 s: 8 Modbus clients reading 100
registers each as fast as they can, a broker subscriber, a client writing
changing values, and the controller away for 10 s in the middle. No wrong
value, no stale value served as live, no lost write, and the gateway's
memory flat after its first 10 s."""

import bisect
import json
import socket
import struct
import threading
import time
import unittest

from gateway_support import GatewayTestCase, free_port, modbus_frame, read_reply

RUN_S = 60
AWAY_AT_S, AWAY_FOR_S = 25, 10
READERS = 8
REGISTERS = 100
# The longest the gateway may take to find the controller away: the request
# in flight when it went fails after 2 tries of the 200 ms reply timeout,
# each followed by the watch for a late reply.
DETECT_S = 4.0
# Values come only from reads: after a write's acknowledgement the register
# keeps its last read value until the next read brings the written one. On a
# line that reads 101 registers in a few milliseconds that is soon, but the
# writes here go out as they come, ahead of the cyclic reads, and on a
# loaded machine of 2 cores the read after one came more than 0.5 s later.
READ_BACK_S = 2.0
RSS_GROWTH_KB = 5 * 1024

SCREEN = """var D:0:1 writable counter
modbus holding 0 D:0:100 writable
"""
PRELOAD = "--preload=D:1=" + ",".join(str(1000 + i) for i in range(1, REGISTERS))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class Reader(threading.Thread):
    """Reads registers 0-99 until told to stop: (sent, received, values or
    the exception code) per request."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop, self.replies, self.error = port, stop, [], None

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 10) as s:
                s.settimeout(10)
                frame = modbus_frame(3, struct.pack(">HH", 0, REGISTERS))
                while not self.stop.is_set():
                    sent = time.monotonic()
                    s.sendall(frame)
                    pdu = read_reply(s)
                    received = time.monotonic()
                    if pdu is None:
                        raise AssertionError("the gateway closed the connection")
                    if pdu[0] & 0x80:
                        self.replies.append((sent, received, pdu[1]))
                    else:
                        self.replies.append(
                            (sent, received, struct.unpack(">%dH" % REGISTERS, pdu[2:])))
        except Exception as e:  # reported by the test
            self.error = e


class Writer(threading.Thread):
    """Writes 1, 2, 3, ... to register 0, one after the other: (value,
    sent, answered, acknowledged) per write."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop, self.writes, self.error = port, stop, [], None

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 10) as s:
                s.settimeout(20)
                value = 0
                while not self.stop.is_set():
                    value += 1
                    sent = time.monotonic()
                    s.sendall(modbus_frame(6, struct.pack(">HH", 0, value), transaction=value))
                    pdu = read_reply(s)
                    answered = time.monotonic()
                    if pdu is None:
                        raise AssertionError("the gateway closed the writer's connection")
                    if pdu[0] & 0x80 and pdu[1] != 4:
                        raise AssertionError("write of %d got exception %d" % (value, pdu[1]))
                    self.writes.append((value, sent, answered, not pdu[0] & 0x80))
                    time.sleep(0.02)
        except Exception as e:
            self.error = e


class LoadTest(GatewayTestCase):
    def test_an_hour_of_service_in_a_minute(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        port = free_port()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url("load"),
                          "--modbus-listen", "127.0.0.1:%d" % port, "--modbus-max-clients", "9",
                          "--write-max-age-s", "2", ready="listening")
        gw.wait_stderr("MQTT: connected")
        states = self.subscriber(broker, "load/counter")
        stop = threading.Event()
        self.addCleanup(stop.set)
        readers = [Reader(port, stop) for _ in range(READERS)]
        writer = Writer(port, stop)
        start = time.monotonic()
        for t in readers + [writer]:
            t.start()
        time.sleep(10)
        rss_at_10s = rss_kb(gw.proc.pid)
        time.sleep(AWAY_AT_S - 10)
        self.pause(sim)
        away = time.monotonic()
        time.sleep(AWAY_FOR_S)
        self.resume(sim)
        back = time.monotonic()
        time.sleep(max(0, RUN_S - (back - start)))
        rss_at_end = rss_kb(gw.proc.pid)
        stop.set()
        for t in readers + [writer]:
            t.join(30)
            self.assertIsNone(t.error, t.error)
        self.assertIsNone(gw.proc.poll(), "the gateway ended")

        self.check_reads(readers, writer.writes, away, back)
        self.check_writes(writer.writes, sim, away, back)
        self.check_states(states)
        self.assertLess(rss_at_end - rss_at_10s, RSS_GROWTH_KB,
                        "RSS %d kB at 10 s, %d kB at the end" % (rss_at_10s, rss_at_end))

    def check_reads(self, readers, writes, away, back):
        # Values only grow: the latest write by a time is the largest one.
        acked = [(answered, value) for value, _, answered, ok in writes if ok]
        acked_at = [t for t, _ in acked]
        sent_at = [at for _, at, _, _ in writes]
        served = refused = 0
        for reader in readers:
            self.assertGreater(len(reader.replies), 100, "a reader was starved")
            for request_sent, received, reply in reader.replies:
                if isinstance(reply, int):
                    self.assertEqual(reply, 11, "exception %d to a read" % reply)
                    refused += 1
                    continue
                served += 1
                # The controller's constant registers, exactly.
                self.assertEqual(list(reply[1:]), [1000 + i for i in range(1, REGISTERS)])
                # Register 0 lies between the last write acknowledged a read's
                # time before the read was asked and the last write sent
                # before its answer.
                i = bisect.bisect_left(acked_at, request_sent - READ_BACK_S)
                low = acked[i - 1][1] if i else 0
                high = bisect.bisect_left(sent_at, received)  # writes sent are 1, 2, ...
                self.assertTrue(low <= reply[0] <= high,
                                "register 0 = %d, the controller held %d to %d"
                                % (reply[0], low, high))
                self.assertFalse(away + DETECT_S < request_sent and received < back,
                                 "values served %.1f s into the controller's absence"
                                 % (request_sent - away))
        self.assertGreater(served, 1000)
        self.assertGreater(refused, 0, "no read met the controller's absence")

    def check_writes(self, writes, sim, away, back):
        self.assertGreater(len(writes), 50)
        failed = [value for value, sent, _, ok in writes if not ok]
        self.assertTrue(failed, "no write met the controller's absence")
        for value, sent, answered, ok in writes:
            if not ok:
                self.assertTrue(away - 1 < answered and sent < back + DETECT_S,
                                "write %d failed with the controller there" % value)
        last_acked = max(value for value, _, _, ok in writes if ok)
        self.assertGreater(last_acked, max(failed), "no write acknowledged after the absence")
        # Every acknowledged write reached the controller: the last one is
        # what it holds.
        sim.wait_memory({("D", "0"): last_acked})

    def check_states(self, states):
        payloads = [json.loads(m[3]) for m in states.messages]
        self.assertTrue(any(p["stale"] for p in payloads), "no stale state published")
        live = [p["values"][0] for p in payloads if not p["stale"] and p["values"]]
        self.assertEqual(live, sorted(live), "the counter went back")
        self.assertGreater(len(live), 10)


if __name__ == "__main__":
    unittest.main()
