#!/usr/bin/env python3
"""Measures what a line costs the host core and writes its section of
docs/performance.md: the CPU of brenlow-gateway and of brenlow-host --watch,
each polling as fast as the line allows, against brenlow-sim on a
pseudo-terminal paced at 9600 and 115200 baud, with a one-word screen and
bench/report's 40-variable screen. CPU is the time on a core of all the
process's threads, from /proc/PID/task/*/schedstat, over the run's wall time;
the simulator's own is measured the same way beside it.
Usage: bench/line_cost.py [BUILD_DIR]   (default build/native)
bench/report writes the same section when it writes the whole file.
"""

import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))

from gateway_support import free_port, wait_listening  # noqa: E402

OUTPUT = os.path.join(ROOT, "docs", "performance.md")
HEADING = "## A line's cost"
BAUDS = (115200, 9600)
# The goal: percent of a core, by baud.
TARGETS = {115200: 2.0, 9600: 0.5}
# The first 5 s after the port opens the host core watches it for late replies.
WARMUP_S = 7
MEASURE_S = 8
ROUNDS = 3

# bench/report's screen of 40 variables, none merged with another.
SCREEN40 = (["D:%d:2" % a for a in range(0, 1600, 100)]
            + ["M:%d:16" % a for a in range(0, 1600, 200)]
            + ["X:0:16", "Y:0:16", "X:100:8", "Y:100:8", "S:0:16", "S:500:16", "T:0:16",
               "C:0:16", "SM:8000:16", "SD:8000:4", "TV:0:4", "TV:100:4", "CV:0:4",
               "CV:100:4", "CV32:200:4", "CV32:220:4"])
SCREENS = (("one word", ["D:100:1"]), ("40 variables", SCREEN40))


def cpu_ns(pid):
    """Time on a core so far of every thread of the process, in ns."""
    total = 0
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "schedstat")) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def written_chars(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def start_sim(build, work, baud):
    link = os.path.join(work, "tty%d" % baud)
    sim = subprocess.Popen([os.path.join(build, "sim", "brenlow-sim"), "--pty", "--link", link,
                            "--line-baud", str(baud)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sim.stdout.readline()
    return sim, link


def start_gateway(build, work, link, baud, vars_):
    screen = os.path.join(work, "line.screen")
    with open(screen, "w") as f:
        f.write("".join("var %s\n" % v for v in vars_))
        f.write("modbus holding 0 D:100:1\n")
    port = free_port()
    gw = subprocess.Popen([os.path.join(build, "gateway", "brenlow-gateway"), "--port", link,
                           "--baud", str(baud), "--screen", screen,
                           "--modbus-listen", "127.0.0.1:%d" % port],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, gw)
    return gw


def start_host(build, work, link, baud, vars_):
    args = [os.path.join(build, "host", "brenlow-host"), "--port", link, "--baud", str(baud),
            "--watch", "--poll-ms", "0", "--json"]
    for v in vars_:
        args += ["--var", v]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def one_run(build, program, baud, vars_):
    """CPU of the program and of the simulator in percent of a core, and the
    simulator's characters a second."""
    work = tempfile.mkdtemp(prefix="brenlow-linecost-")
    sim, link = start_sim(build, work, baud)
    proc = None
    try:
        starter = start_gateway if program == "brenlow-gateway" else start_host
        proc = starter(build, work, link, baud, vars_)
        time.sleep(WARMUP_S)
        if proc.poll() is not None:
            raise SystemExit("%s exited with %d" % (program, proc.returncode))
        t0 = time.monotonic()
        p0, s0, c0 = cpu_ns(proc.pid), cpu_ns(sim.pid), written_chars(sim.pid)
        time.sleep(MEASURE_S)
        p1, s1, c1 = cpu_ns(proc.pid), cpu_ns(sim.pid), written_chars(sim.pid)
        wall = time.monotonic() - t0
    finally:
        for p in (proc, sim):
            if p is not None:
                p.terminate()
                p.wait(30)
        shutil.rmtree(work, True)
    return (100.0 * (p1 - p0) / (wall * 1e9), 100.0 * (s1 - s0) / (wall * 1e9),
            (c1 - c0) / wall)


def measure(build):
    """(program, screen, baud) -> list of (cpu, sim cpu, chars/s), rounds in turn."""
    results = {}
    for _ in range(ROUNDS):
        for baud in BAUDS:
            for label, vars_ in SCREENS:
                for program in ("brenlow-gateway", "brenlow-host"):
                    key = (program, label, baud)
                    results.setdefault(key, []).append(one_run(build, program, baud, vars_))
    return results


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def section(build, results):
    lines = [HEADING, "",
             "Measured by `bench/line_cost.py` on %s (%s, %d cores, load average %s): the `%s` "
             "build. Each program polls as fast as the line allows (brenlow-gateway with one "
             "Modbus mapping and no client, brenlow-host with `--watch --poll-ms 0 --json`) "
             "through brenlow-sim on a pseudo-terminal paced as a line of that speed (7E1), "
             "with a one-word screen (`D:100:1`) and bench/report's screen of 40 variables. "
             "CPU: the time on a core of all the process's threads from "
             "`/proc/PID/task/*/schedstat` over %d s, after %d s of polling; %d runs of each, "
             "taken in turn. The simulator, which sleeps for each character it sends, is "
             "measured the same way beside it; its characters a second show the line busy."
             % (time.strftime("%Y-%m-%d"), cpu_model(), os.cpu_count(),
                " ".join("%.1f" % x for x in os.getloadavg()), os.path.basename(build),
                MEASURE_S, WARMUP_S, ROUNDS), "",
             "| Program | Screen | Baud | CPU, lowest | CPU, highest | Target | | "
             "Simulator CPU | Simulator characters/s |",
             "|---|---|---|---|---|---|---|---|---|"]
    for (program, label, baud), runs in results.items():
        cpus = [r[0] for r in runs]
        target = TARGETS[baud]
        lines.append("| %s | %s | %d | %.2f %% | %.2f %% | under %g %% | %s | %.2f %% | %.0f |"
                     % (program, label, baud, min(cpus), max(cpus), target,
                        "met" if max(cpus) < target else "**missed**",
                        statistics.median(r[1] for r in runs),
                        statistics.median(r[2] for r in runs)))
    lines += ["", "A line of %d baud carries %.0f characters a second at the most (10 bits "
              "each), one of %d %.0f; the simulator's figure counts the replies it sent."
              % (BAUDS[0], BAUDS[0] / 10.0, BAUDS[1], BAUDS[1] / 10.0), ""]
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
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "native")
    text = section(build, measure(build))
    update(text)
    print(text)


if __name__ == "__main__":
    main()
