#!/usr/bin/env python3
"""Measures brenlow-gateway's Modbus TCP server and writes its section of
docs/performance.md: the latency of a read of 100 registers served from the
register image with 8 clients asking as fast as they can (each client its
own process), and the gateway's CPU with each of the 8 clients at 10 reads a
second, beside its CPU with no client. The controller is brenlow-sim on a
pseudo-terminal paced as a 9600 baud line.
Its second section sets the gateway beside a reference server on libmodbus
(bench/modbus_reference.c, a static mapping): the same clients
(bench/modbus_load.c, 8 connections), the same simulator and poll rate, in
alternating rounds, with 2 and with 200 variables in the screen.
Usage: bench/gateway_bench.py [BUILD_DIR]   (default build/ilp32)
       bench/gateway_bench.py --side-by-side BUILD_DIR
                                           the second section alone
bench/report writes the same sections when it writes the whole file.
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

SIDE_HEADING = "## brenlow-gateway beside a libmodbus server"
SIDE_BAUD = 115200
SIDE_SECONDS = 3
SIDE_ROUNDS = 5
SIDE_SCREENS = (2, 200)     # variables in the screen
# (function, entries, label): ten holding registers, 200 coils.
SIDE_READS = ((3, 10, "FC3, 10 holding registers"), (1, 200, "FC1, 200 coils"))
SIDE_RATE_GOAL = 0.9        # the gateway's requests a second over the reference's
SIDE_P99_SLACK_US = 50      # the gateway's p99 at most the reference's plus this
READY_S = 30                # for the gateway's first read of every variable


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


def side_screen(variables):
    """Ten holding registers and 200 coils, then one register per variable
    more."""
    lines = ["modbus holding 0 D:0:10", "modbus coils 0 M:0:200"]
    lines += ["modbus holding %d D:%d:1" % (10 + i, 100 + i) for i in range(variables - 2)]
    return "\n".join(lines) + "\n"


def load(build, port, function, count, seconds, clients=CLIENTS):
    """modbus_load's figures: (requests a second, median µs, p99 µs,
    failures)."""
    out = subprocess.run([os.path.join(build, "bench", "modbus_load"), str(port), str(clients),
                          str(seconds), str(function), str(count)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), int(out[2]), int(out[3]), int(out[4])


def await_values(build, port, proc):
    """Until every read of the bench is answered without an exception."""
    deadline = time.monotonic() + READY_S
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("the server on port %d exited with %d" % (port, proc.returncode))
        if all(load(build, port, f, n, 0.2, 1)[3] == 0 for f, n, _ in SIDE_READS):
            return
        time.sleep(0.2)
    raise SystemExit("the server on port %d did not answer within %d s" % (port, READY_S))


def side_round(build, variables, work):
    """One screen's rounds: the gateway and the reference, in turn, each
    read; {(server, function): [figures per round]}."""
    link = os.path.join(work, "tty%d" % variables)
    sim = subprocess.Popen([os.path.join(build, "sim", "brenlow-sim"), "--pty", "--link", link,
                            "--line-baud", str(SIDE_BAUD),
                            "--preload=D:0=" + ",".join(str(i) for i in range(10))],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sim.stdout.readline()
    screen = os.path.join(work, "side%d.screen" % variables)
    with open(screen, "w") as f:
        f.write(side_screen(variables))
    ports = {"gateway": free_port(), "reference": free_port()}
    gw = subprocess.Popen([os.path.join(build, "gateway", "brenlow-gateway"), "--port", link,
                           "--baud", str(SIDE_BAUD), "--screen", screen,
                           "--modbus-listen", "127.0.0.1:%d" % ports["gateway"],
                           "--modbus-max-clients", str(CLIENTS)],
                          stderr=subprocess.DEVNULL)
    ref = subprocess.Popen([os.path.join(build, "bench", "modbus_reference"),
                            str(ports["reference"]), "200", str(10 + variables - 2)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    figures = {}
    try:
        ref.stdout.readline()
        wait_listening(ports["gateway"], gw)
        await_values(build, ports["gateway"], gw)
        await_values(build, ports["reference"], ref)
        for r in range(SIDE_ROUNDS):
            order = ("gateway", "reference") if r % 2 == 0 else ("reference", "gateway")
            for server in order:
                for function, count, _ in SIDE_READS:
                    got = load(build, ports[server], function, count, SIDE_SECONDS)
                    if got[3]:
                        raise SystemExit("%s: %d failed reads of function %d"
                                         % (server, got[3], function))
                    figures.setdefault((server, function), []).append(got)
    finally:
        for proc in (gw, ref, sim):
            proc.terminate()
            proc.wait(10)
    return figures


def side_by_side(build):
    """{variables: side_round's figures}."""
    work = tempfile.mkdtemp(prefix="brenlow-gwside-")
    try:
        return {v: side_round(build, v, work) for v in SIDE_SCREENS}
    finally:
        shutil.rmtree(work, True)


def side_section(build, results):
    """The side-by-side as a table: each server's best round (the most
    requests a second, the lowest p99), the goal per row."""
    lines = [SIDE_HEADING, "",
             "Measured by `bench/gateway_bench.py` on %s (%s, %d cores, load average %s): the "
             "`%s` build. The reference is `bench/modbus_reference.c`, a static mapping served "
             "by libmodbus's `modbus_receive`/`modbus_reply`, one thread per client; the "
             "clients are `bench/modbus_load.c`, %d connections on libmodbus each asking as "
             "fast as answered for %d s. Both servers run side by side with brenlow-sim on a "
             "pseudo-terminal paced as a %d baud line, which the gateway polls as fast as the "
             "line allows; %d rounds, the two servers in alternating order, each figure the "
             "best of its rounds (the machine's load only adds time). Latencies as the "
             "clients see them."
             % (time.strftime("%Y-%m-%d"), cpu_model(), os.cpu_count(),
                " ".join("%.1f" % x for x in os.getloadavg()), os.path.basename(build), CLIENTS,
                SIDE_SECONDS, SIDE_BAUD, SIDE_ROUNDS), "",
             "| Screen | Read | Gateway req/s | Reference req/s | Ratio | Gateway p99 | "
             "Reference p99 | Goal |", "|---|---|---|---|---|---|---|---|"]
    for variables, figures in sorted(results.items()):
        for function, count, label in SIDE_READS:
            gw, ref = figures[("gateway", function)], figures[("reference", function)]
            gw_rate, ref_rate = max(f[0] for f in gw), max(f[0] for f in ref)
            gw_p99, ref_p99 = min(f[2] for f in gw), min(f[2] for f in ref)
            ok = gw_rate >= SIDE_RATE_GOAL * ref_rate and gw_p99 <= ref_p99 + SIDE_P99_SLACK_US
            lines.append("| %d variables | %s | %.0f | %.0f | %.2f × | %d µs | %d µs | %s |"
                         % (variables, label, gw_rate, ref_rate, gw_rate / ref_rate, gw_p99,
                            ref_p99, "met" if ok else "not met"))
    lines += ["", "Goal: at least %.1f × the reference's requests a second, and a p99 at most "
              "the reference's + %d µs, with either screen." % (SIDE_RATE_GOAL,
                                                                 SIDE_P99_SLACK_US), ""]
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
    if sys.argv[1:2] == ["--side-by-side"]:
        build = sys.argv[2]
        text = side_section(build, side_by_side(build))
        update(text, SIDE_HEADING)
        print(text)
        return
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "ilp32")
    text = section(build, *measure(build))
    update(text)
    print(text)


if __name__ == "__main__":
    main()
