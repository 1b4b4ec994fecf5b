#!/usr/bin/env python3
"""Measures brenlow-gateway's Modbus TCP server and writes its section of
docs/performance.md: the latency of a read of 100 registers served from the
register image with 8 clients asking as fast as they can (each client its
own process), and the gateway's CPU with each of the 8 clients at 10 reads a
second, beside its CPU with no client. The controller is brenlow-sim on a
pseudo-terminal paced as a 9600 baud line.
Usage: bench/gateway_bench.py [BUILD_DIR]   (default build/ilp32)
bench/report writes the same section when it writes the whole file.
"""

import multiprocessing
import os
import platform
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))

from gateway_support import free_port, modbus_frame, read_reply, wait_listening  # noqa: E402

OUTPUT = os.path.join(ROOT, "docs", "performance.md")
HEADING = "## brenlow-gateway: Modbus reads from the image"
CLIENTS = 8
REGISTERS = 100
FAST_S = 10
PACED_S = 20
PACED_RATE = 10             # reads a second per client
LATENCY_TARGET_MS = 1.0     # the 99th percentile
CPU_TARGET = 5.0            # percent of one core
SCREEN = "modbus holding 0 D:0:100\n"


def fast_client(port, seconds, queue):
    """The latencies in ns, or what went wrong, onto the queue."""
    latencies = []
    frame = modbus_frame(3, struct.pack(">HH", 0, REGISTERS))
    try:
        with socket.create_connection(("127.0.0.1", port), 10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                t = time.perf_counter_ns()
                s.sendall(frame)
                pdu = read_reply(s)
                latencies.append(time.perf_counter_ns() - t)
                if not pdu or pdu[0] != 3:
                    raise RuntimeError("answer %r" % pdu)
        queue.put(latencies)
    except Exception as e:
        queue.put("client failed: %s" % e)


def paced_client(port, seconds, rate):
    frame = modbus_frame(3, struct.pack(">HH", 0, REGISTERS))
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        start = time.monotonic()
        for i in range(int(seconds * rate)):
            time.sleep(max(0.0, start + i / rate - time.monotonic()))
            s.sendall(frame)
            assert read_reply(s)[0] == 3


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_percent(pid, seconds, load=None):
    before, t0 = cpu_seconds(pid), time.monotonic()
    if load:
        load()
    else:
        time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - before) / (time.monotonic() - t0)


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100.0))]


def measure(build):
    work = tempfile.mkdtemp(prefix="brenlow-gwbench-")
    link = os.path.join(work, "tty")
    sim = subprocess.Popen([os.path.join(build, "sim", "brenlow-sim"), "--pty", "--link", link,
                            "--line-baud", "9600", "--preload=D:0=" + ",".join(
                                str(i) for i in range(REGISTERS))],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sim.stdout.readline()
    screen = os.path.join(work, "bench.screen")
    with open(screen, "w") as f:
        f.write(SCREEN)
    port = free_port()
    gw = subprocess.Popen([os.path.join(build, "gateway", "brenlow-gateway"), "--port", link,
                           "--screen", screen, "--modbus-listen", "127.0.0.1:%d" % port,
                           "--modbus-max-clients", str(CLIENTS)],
                          stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, gw)
        time.sleep(3)  # the first cycle read
        idle = cpu_percent(gw.pid, PACED_S / 2)

        def paced():
            procs = [multiprocessing.Process(target=paced_client, args=(port, PACED_S, PACED_RATE))
                     for _ in range(CLIENTS)]
            for p in procs:
                p.start()
            for p in procs:
                p.join()
            failed = [p.exitcode for p in procs if p.exitcode != 0]
            if failed:
                raise SystemExit("a paced client failed: exit status %d" % failed[0])
        loaded = cpu_percent(gw.pid, PACED_S, paced)
        time.sleep(1)  # the paced clients' connections closed

        queue = multiprocessing.Queue()
        procs = [multiprocessing.Process(target=fast_client, args=(port, FAST_S, queue))
                 for _ in range(CLIENTS)]
        for p in procs:
            p.start()
        results = [queue.get() for _ in procs]
        failed = [r for r in results if isinstance(r, str)]
        if failed:
            raise SystemExit(failed[0])
        latencies = sorted(ns for r in results for ns in r)
        for p in procs:
            p.join()
    finally:
        gw.terminate()
        gw.wait(10)
        sim.terminate()
        sim.wait(10)
        shutil.rmtree(work, True)
    return idle, loaded, latencies


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def section(build, idle, loaded, latencies):
    ms = lambda ns: "%.3f ms" % (ns / 1e6)  # noqa: E731
    p99 = percentile(latencies, 99)
    rate = len(latencies) / FAST_S
    rows = [
        ("read of %d registers, 99th percentile, %d clients as fast as they can"
         % (REGISTERS, CLIENTS), ms(p99), p99 / 1e6 < LATENCY_TARGET_MS,
         "under %g ms" % LATENCY_TARGET_MS),
        ("gateway CPU, %d clients at %d reads a second" % (CLIENTS, PACED_RATE),
         "%.1f %%" % loaded, loaded < CPU_TARGET, "under %g %% of a core" % CPU_TARGET),
    ]
    lines = [HEADING, "",
             "Measured by `bench/gateway_bench.py` on %s (%s, %d cores, load average %s): the "
             "`%s` build, brenlow-sim on a pseudo-terminal paced as a 9600 baud line "
             "holding the 100 words, one `modbus holding 0 D:0:100` mapping. Each client is a "
             "process of its own with one connection; a latency is from the request's send to "
             "its whole answer, as the client sees it (the client's own time included)."
             % (time.strftime("%Y-%m-%d"), cpu_model(), os.cpu_count(),
                " ".join("%.1f" % x for x in os.getloadavg()), os.path.basename(build)), "",
             "| Goal | Measured | Target | |", "|---|---|---|---|"]
    for label, value, ok, target in rows:
        lines.append("| %s | %s | %s | %s |" % (label, value, target, "met" if ok else "not met"))
    lines += ["", "Reads served while the clients asked as fast as they could: %d a second; "
              "latency median %s, 99.9th percentile %s, longest %s. The gateway's CPU with no "
              "client (the polling of the line alone): %.1f %% of a core."
              % (rate, ms(percentile(latencies, 50)), ms(percentile(latencies, 99.9)),
                 ms(latencies[-1]), idle), ""]
    return "\n".join(lines)


def update(text, heading=HEADING):
    """The section under heading in docs/performance.md, replaced or appended."""
    with open(OUTPUT) as f:
        doc = f.read()
    start = doc.find(heading)
    if start < 0:
        doc = doc.rstrip("\n") + "\n\n" + text
    else:
        end = doc.find("\n## ", start + len(heading))
        doc = doc[:start] + text + (doc[end + 1:] if end >= 0 else "")
    with open(OUTPUT, "w") as f:
        f.write(doc)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ilp32")
    text = section(build, *measure(build))
    update(text)
    print(text)


if __name__ == "__main__":
    main()
