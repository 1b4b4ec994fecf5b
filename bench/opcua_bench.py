#!/usr/bin/env python3
"""Measures brenlow-gateway's OPC UA server beside its Modbus TCP server and
MQTT, and writes its section of docs/performance.md: reads a second of one
client reading one value as fast as it can (node-opcua-client, a raw Modbus
client; MQTT has no read), and the latency from a change in the controller to
each protocol's subscriber seeing it: an OPC UA subscription (sampling 50 ms,
publishing 100 ms, the server's shortest), the MQTT state topic, and a Modbus
client polling every 5 ms. A change is a write confirmed by the controller;
its latency is from the write's answer to the new value's arrival. The
controller is brenlow-sim on a pseudo-terminal paced as a 9600 baud line.
Usage: bench/opcua_bench.py [BUILD_DIR]   (default build/ilp32)
"""

import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import shutil
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gateway_support import (Broker, free_port, modbus_frame, read_reply,  # noqa: E402
                             wait_listening)
from opcua_support import OpcuaClient  # noqa: E402
from gateway_bench import cpu_model, percentile, update  # noqa: E402

HEADING = "## brenlow-gateway: OPC UA beside Modbus and MQTT"
READ_S = 5
CHANGES = 20
POLL_S = 0.005
SCREEN = "var D:0:1 writable value\nvar D:1:9 rest\nmodbus holding 0 D:0:1\n"


class ModbusWatch:
    """A Modbus client polling holding register 0: when each value was first seen."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.seen = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read(self):
        self.sock.sendall(modbus_frame(3, struct.pack(">HH", 0, 1)))
        pdu = read_reply(self.sock)
        return struct.unpack(">H", pdu[2:4])[0] if pdu and pdu[0] == 3 else None

    def run(self):
        while not self.stop.is_set():
            v = self.read()
            self.seen.setdefault(v, time.time())
            time.sleep(POLL_S)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


class MqttWatch:
    """mosquitto_sub on the value's state: when each value was first seen."""

    def __init__(self, broker, topic):
        self.proc = subprocess.Popen(["mosquitto_sub", *broker.client_args(), "-t", topic],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.seen = {}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for line in self.proc.stdout:
            at = time.time()
            marker = '"values":['
            i = line.find(marker)
            if i >= 0 and '"stale":false' in line:
                v = int(line[i + len(marker):].split("]", 1)[0])
                self.seen.setdefault(v, at)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.thread.join(5)
        self.proc.stdout.close()


def modbus_reads(port, seconds):
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frame = modbus_frame(3, struct.pack(">HH", 0, 1))
        end = time.monotonic() + seconds
        count = 0
        while time.monotonic() < end:
            s.sendall(frame)
            read_reply(s)
            count += 1
    return count / seconds


def measure(build):
    work = tempfile.mkdtemp(prefix="brenlow-uabench-")
    link = os.path.join(work, "tty")
    sim = subprocess.Popen([os.path.join(build, "sim", "brenlow-sim"), "--pty", "--link", link,
                            "--line-baud", "9600"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    sim.stdout.readline()
    screen = os.path.join(work, "bench.screen")
    with open(screen, "w") as f:
        f.write(SCREEN)
    users = os.path.join(work, "users")
    with open(users, "w") as f:
        f.write("bench:bench-password\n")
    os.chmod(users, 0o600)
    broker = Broker(work)
    ua_port, mb_port = free_port(), free_port()
    gw = subprocess.Popen([os.path.join(build, "gateway", "brenlow-gateway"), "--port", link,
                           "--screen", screen, "--modbus-listen", "127.0.0.1:%d" % mb_port,
                           "--mqtt", broker.url("bench"), "--opcua-listen",
                           "127.0.0.1:%d" % ua_port, "--opcua-pki", os.path.join(work, "pki"),
                           "--opcua-users", users], stderr=subprocess.DEVNULL)
    clients = []
    try:
        wait_listening(ua_port, gw)
        wait_listening(mb_port, gw)
        endpoint = "opc.tcp://127.0.0.1:%d/brenlow" % ua_port
        for _ in range(2):
            c = OpcuaClient(work)
            clients.append(c)
            c.call("connect", timeout=60, endpoint=endpoint, user="bench",
                   password="bench-password", pki=os.path.join(work, "client-pki"))
        reader, writer = clients
        deadline = time.monotonic() + 20
        while reader.call("read", nodes=["ns=1;s=value"])["values"][0]["status"] != "Good":
            if time.monotonic() > deadline:
                raise SystemExit("the value never came live")
            time.sleep(0.1)
        ua_rate = reader.call("readloop", timeout=READ_S + 30, node="ns=1;s=value",
                              seconds=READ_S)["count"] / READ_S
        mb_rate = modbus_reads(mb_port, READ_S)

        reader.call("subscribe", nodes=["ns=1;s=value"], interval=100, sampling=50)
        modbus = ModbusWatch(mb_port)
        mqtt = MqttWatch(broker, "bench/value")
        latencies = {"OPC UA": [], "MQTT": [], "Modbus": []}
        try:
            for k in range(1, CHANGES + 1):
                value = 1000 + k
                r = writer.call("write", node="ns=1;s=value", type="UInt16", value=value)
                if r["status"] != "Good":
                    raise SystemExit("write: %s" % r)
                done = time.time()
                _, change = reader.wait_change(lambda ch: ch["value"] == value, timeout=10)
                until = time.monotonic() + 10
                while (value not in modbus.seen or value not in mqtt.seen) and \
                        time.monotonic() < until:
                    time.sleep(0.01)
                if value not in modbus.seen or value not in mqtt.seen:
                    raise SystemExit("change %d not seen on Modbus or MQTT" % value)
                latencies["OPC UA"].append(change["at"] / 1000.0 - done)
                latencies["MQTT"].append(mqtt.seen[value] - done)
                latencies["Modbus"].append(modbus.seen[value] - done)
                time.sleep(0.3)
        finally:
            modbus.close()
            mqtt.close()
    finally:
        for c in clients:
            c.close()
        gw.terminate()
        gw.wait(10)
        broker.close()
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(work, True)
    return ua_rate, mb_rate, latencies


def section(build, ua_rate, mb_rate, latencies):
    ms = lambda s: "%.0f ms" % (max(s, 0) * 1000)  # noqa: E731
    lines = [HEADING, "",
             "Measured by `bench/opcua_bench.py` on %s (%s, %d cores, load average %s): the "
             "`%s` build, brenlow-sim on a pseudo-terminal paced as a 9600 baud line, a screen "
             "of one writable word and nine more (one read cycle of 10 words). Reads: one "
             "client reading the word as fast as it can, each read answered before the next "
             "(node-opcua-client 2.182.2 for OPC UA, its own time included; a raw Modbus TCP "
             "client). A change is an OPC UA write of the word confirmed by the controller; "
             "its latency runs from the write's answer to each subscriber's sight of the new "
             "value, %d changes."
             % (time.strftime("%Y-%m-%d"), cpu_model(), os.cpu_count(),
                " ".join("%.1f" % x for x in os.getloadavg()), os.path.basename(build), CHANGES),
             "",
             "| | Reads a second | Change to subscriber, median | 95th percentile | longest |",
             "|---|---|---|---|---|"]
    rates = {"OPC UA": "%.0f" % ua_rate, "Modbus": "%.0f" % mb_rate, "MQTT": "(no read)"}
    names = {"OPC UA": "OPC UA (subscription: sampling 50 ms, publishing 100 ms)",
             "Modbus": "Modbus TCP (a client polling every 5 ms)",
             "MQTT": "MQTT (the state topic, published on change)"}
    for name in ("OPC UA", "Modbus", "MQTT"):
        values = sorted(latencies[name])
        lines.append("| %s | %s | %s | %s | %s |"
                     % (names[name], rates[name], ms(statistics.median(values)),
                        ms(percentile(values, 95)), ms(values[-1])))
    lines += ["", "Every path waits for the read of the word after the write; OPC UA adds the server's turn (20 ms), its "
              "sampling and its publishing interval, MQTT the gateway's publish turn (50 ms).",
              ""]
    return "\n".join(lines)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ilp32")
    text = section(build, *measure(build))
    update(text, HEADING)
    print(text)


if __name__ == "__main__":
    main()
