#!/usr/bin/env python3
"""Measures many lines in one brenlow-gateway and writes its section of
docs/performance.md: 50 lines polled flat out against brenlow-sim paced as
115200 baud lines, with a Mosquitto broker (the gateway's CPU, extrapolated
to lines per core), and 500 lines on the 32-bit build (its address space,
descriptors and threads). Each line is a simulator of its own on a
pseudo-terminal, a one-word screen served on Modbus and MQTT.
Usage: bench/lines_bench.py [BUILD_DIR]   (default build/ilp32)
bench/report writes the same section when it writes the whole file.
"""

import os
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
from gateway_bench import cpu_model, cpu_seconds  # noqa: E402

OUTPUT = os.path.join(ROOT, "docs", "performance.md")
HEADING = "## brenlow-gateway: many lines in one process"
SCREEN = "var D:100:1 level\nmodbus holding 0 D:100:1\n"
BAUD = 115200
CPU_LINES = 50
CPU_S = 20
MANY_LINES = 500
MANY_POLL_MS = 1000   # the 500 lines paced, so that the machine's cores are not what is measured
LIVE_TIMEOUT_S = 120
LAST_UNIT = 247


def start_sims(build, work, n, baud):
    sims = []
    for i in range(n):
        link = os.path.join(work, "tty%d" % i)
        args = [os.path.join(build, "sim", "brenlow-sim"), "--pty", "--link", link,
                "--preload=D:100=%d" % (i + 1)]
        if baud:
            args += ["--line-baud", str(baud)]
        sims.append((link, subprocess.Popen(args, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL)))
    for _, sim in sims:
        sim.stdout.readline()
    return sims


def start_broker(work):
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_connections -1\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    wait_listening(port, broker)
    return port, broker


def all_live(port, n):
    """Until every unit answers its own preset word."""
    deadline = time.monotonic() + LIVE_TIMEOUT_S
    left = set(range(1, n + 1))
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        while left:
            for unit in sorted(left):
                s.sendall(modbus_frame(3, struct.pack(">HH", 0, 1), unit=unit))
                pdu = read_reply(s)
                if pdu and pdu[0] == 3 and struct.unpack(">H", pdu[2:4])[0] == unit:
                    left.discard(unit)
            if time.monotonic() > deadline:
                raise RuntimeError("%d of %d lines never live" % (len(left), n))
            time.sleep(0.2)


def online_lines(mqtt_port, n):
    """How many lines' retained status says online, once all have or a while has passed."""
    deadline = time.monotonic() + LIVE_TIMEOUT_S
    while True:
        proc = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mqtt_port), "-t",
                               "bench/+/status", "--retained-only", "-W", "3", "-F", "%p"],
                              capture_output=True, text=True, timeout=60)
        online = proc.stdout.split().count("online")
        if online == n or time.monotonic() > deadline:
            return online
        time.sleep(1)


def status_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(text):
    return int(text.split()[0])


def measure_lines(build, n, baud, poll_ms, cpu_s):
    """One gateway of n lines: its figures once every line is live."""
    work = tempfile.mkdtemp(prefix="brenlow-linesbench-")
    sims, gw, broker = [], None, None
    try:
        sims = start_sims(build, work, n, baud)
        mqtt_port, broker = start_broker(work)
        screen = os.path.join(work, "line.screen")
        with open(screen, "w") as f:
            f.write(SCREEN)
        lines = os.path.join(work, "lines")
        with open(lines, "w") as f:
            # Past the last unit a line is on MQTT alone.
            for i, (link, _) in enumerate(sims):
                f.write("port=%s screen=%s%s\n" % (link, screen,
                                                  "" if i < LAST_UNIT else " unit=none"))
        port = free_port()
        args = [os.path.join(build, "gateway", "brenlow-gateway"), "--lines", lines,
                "--modbus-listen", "127.0.0.1:%d" % port, "--mqtt",
                "mqtt://127.0.0.1:%d/bench" % mqtt_port, "--timeout-ms", "500"]
        if poll_ms:
            args += ["--poll-ms", str(poll_ms)]
        log_path = os.path.join(work, "gateway.log")
        log = open(log_path, "w")
        gw = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        gw_log = lambda: open(log_path).read()[-2000:]  # noqa: E731
        try:
            wait_listening(port, gw, timeout=LIVE_TIMEOUT_S)
        except AssertionError:
            raise RuntimeError("the gateway did not listen: " + gw_log())
        all_live(port, min(n, LAST_UNIT))
        figures = {"lines": n, "online": online_lines(mqtt_port, n)}
        if cpu_s:
            t0, g0 = time.monotonic(), cpu_seconds(gw.pid)
            s0 = sum(cpu_seconds(sim.pid) for _, sim in sims)
            b0 = cpu_seconds(broker.pid)
            time.sleep(cpu_s)
            elapsed = time.monotonic() - t0
            figures["gateway_cpu"] = 100 * (cpu_seconds(gw.pid) - g0) / elapsed
            figures["sims_cpu"] = 100 * (sum(cpu_seconds(sim.pid) for _, sim in sims) - s0) / elapsed
            figures["broker_cpu"] = 100 * (cpu_seconds(broker.pid) - b0) / elapsed
        status = status_of(gw.pid)
        figures["vm_kib"] = kib(status["VmPeak"])
        figures["rss_kib"] = kib(status["VmRSS"])
        figures["threads"] = int(status["Threads"])
        figures["fds"] = len(os.listdir("/proc/%d/fd" % gw.pid))
        with open("/proc/%d/limits" % gw.pid) as f:
            figures["fd_limit"] = [line.split()[3] for line in f if line.startswith("Max open files")][0]
        if gw.poll() is not None:
            raise RuntimeError("the gateway ended: " + gw_log())
        return figures
    finally:
        if gw and gw.poll() is None:
            gw.terminate()
            try:
                gw.wait(60)
            except subprocess.TimeoutExpired:
                gw.kill()
                gw.wait()
        for _, sim in sims:
            sim.terminate()
        for _, sim in sims:
            sim.wait(10)
        if broker:
            broker.terminate()
            broker.wait(10)
        shutil.rmtree(work, True)


def measure(build):
    cpu = measure_lines(build, CPU_LINES, BAUD, 0, CPU_S)
    many = measure_lines(build, MANY_LINES, 0, MANY_POLL_MS, CPU_S)
    return cpu, many


def section(build, cpu, many):
    per_line = cpu["gateway_cpu"] / cpu["lines"]
    per_core = 100 / per_line
    cores = os.cpu_count()
    mib = lambda k: "%.0f MiB" % (k / 1024)  # noqa: E731
    row = lambda label, f: "| %s | %.1f %% of a core | %.2f %% | %s | %s | %d | %d | %d |" % (  # noqa: E731
        label, f["gateway_cpu"], f["gateway_cpu"] / f["lines"], mib(f["vm_kib"]),
        mib(f["rss_kib"]), f["fds"], f["threads"], f["online"])
    lines = [
        HEADING, "",
        "Measured by `bench/lines_bench.py` on %s (%s, %d cores, load average %s), the `%s` "
        "build: one gateway, each line a brenlow-sim of its own on a pseudo-terminal with a "
        "one-word screen (`var D:100:1`, `modbus holding 0 D:100:1`), the first %d lines on "
        "Modbus TCP, every line with its own MQTT connection to one Mosquitto on 127.0.0.1."
        % (time.strftime("%Y-%m-%d"), cpu_model(), cores,
           " ".join("%.1f" % x for x in os.getloadavg()), os.path.basename(build), LAST_UNIT),
        "",
        "| Run | Gateway CPU | Per line | Address space (peak) | Resident | Descriptors | "
        "Threads | MQTT online |",
        "|---|---|---|---|---|---|---|---|",
        row("%d lines at %d baud, polled flat out" % (cpu["lines"], BAUD), cpu),
        row("%d lines, `--poll-ms %d`" % (many["lines"], MANY_POLL_MS), many), "",
        "Beside the gateway in the %d-line run: the %d simulators together %.1f %% of a core, "
        "the broker %.1f %%. Extrapolated, one core polls about %d lines flat out at %d baud, "
        "this machine's %d cores about %d; the limit that binds first is CPU. The %d lines' "
        "address space is %.0f %% of the 32-bit build's 4 GiB and their descriptors %d of "
        "the limit of %s that the gateway raised its own to (`LimitNOFILE` in the example "
        "unit): per line 3 threads of %d KiB stacks and 5 descriptors."
        % (cpu["lines"], cpu["lines"], cpu["sims_cpu"], cpu["broker_cpu"], per_core, BAUD,
           cores, per_core * cores, many["lines"], 100 * many["vm_kib"] / (4 * 1024 * 1024),
           many["fds"], many["fd_limit"], 512), ""]
    return "\n".join(lines)


def update(text):
    with open(OUTPUT) as f:
        doc = f.read()
    start = doc.find(HEADING)
    if start < 0:
        doc = doc.rstrip("\n") + "\n\n" + text
    else:
        end = doc.find("\n## ", start + len(HEADING))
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
