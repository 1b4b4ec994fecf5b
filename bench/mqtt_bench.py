#!/usr/bin/env python3
"""Measures how soon brenlow-gateway's MQTT side publishes a change and
writes its section of docs/performance.md: from the end of the reply that
carried a new value (brenlow-sim's --stamps) and from the controller's
change itself (its --control cue) to a subscriber on 127.0.0.1, beside
Mosquitto's own time from a publish to the same subscriber. Rounds of the
gateway and of the broker alone alternate; each figure is the lowest over
the rounds, since the machine's load only adds time.
Usage: bench/mqtt_bench.py [BUILD_DIR]   (default build/bench32)
bench/report writes the same section when it writes the whole file, and
this section alone with --mqtt.
"""

import json
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "gateway"))

from gateway_support import Broker, MqttProbe  # noqa: E402

OUTPUT = os.path.join(ROOT, "docs", "performance.md")
HEADING = "## brenlow-gateway: MQTT on change"
ROUNDS = 3
CHANGES = 150               # per round
SPACING_MS = (60, 120)      # between changes, at random: beyond a point's 50 ms gap
BAUD = 115200
MEDIAN_TARGET_MS = 1.0
P99_TARGET_MS = 5.0
PREFIX = "bench/line1"
SCREEN = "var D:100:1 level\n"
WAIT_S = 5.0                # for one change to arrive
FIRST_WAIT_S = 30.0         # for the first read: the gateway watches a port it opens first


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100.0))]


def stamps_of(path):
    """(kind, monotonic ns, rest) of each line of a --stamps file."""
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            seconds, fraction = fields[1].split(".")
            rows.append((fields[0], int(seconds) * 10**9 + int(fraction), fields[3:]))
    return rows


def spacing():
    time.sleep(random.uniform(*SPACING_MS) / 1000.0)


class Rig:
    """A broker, the simulator paced at BAUD with a FIFO and stamps, and the
    gateway polling it flat out with one point."""

    def __init__(self, build, work):
        self.work = work
        self.broker = Broker(work)
        self.link = os.path.join(work, "tty")
        self.fifo = os.path.join(work, "control")
        self.stamps = os.path.join(work, "stamps")
        self.sim = subprocess.Popen(
            [os.path.join(build, "sim", "brenlow-sim"), "--pty", "--link", self.link,
             "--line-baud", str(BAUD), "--preload=D:100=1", "--control", self.fifo,
             "--stamps", self.stamps], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.sim.stdout.readline()
        screen = os.path.join(work, "bench.screen")
        with open(screen, "w") as f:
            f.write(SCREEN)
        self.gateway = subprocess.Popen(
            [os.path.join(build, "gateway", "brenlow-gateway"), "--port", self.link,
             "--screen", screen, "--mqtt", self.broker.url(PREFIX), "--publish-s", "86400"],
            stderr=subprocess.DEVNULL)
        self.cue = os.open(self.fifo, os.O_WRONLY)
        self.value = 1

    def gateway_round(self):
        """Per change, (reply's end → subscriber, change → subscriber) in ns."""
        probe = MqttProbe(self.broker.port, "bench-state")
        try:
            probe.subscribe(PREFIX + "/level")
            holds = lambda v: (lambda m: json.loads(m[3])["values"] == [v])  # noqa: E731
            live = lambda v: (lambda m: not m[2] and holds(v)(m))  # noqa: E731
            # The retained state first, or the first live one.
            if probe.wait(holds(self.value), FIRST_WAIT_S) is None:
                raise SystemExit("the gateway never published D 100 = %d" % self.value)
            arrivals = []
            for _ in range(CHANGES):
                spacing()
                self.value = self.value % 60000 + 1
                after = len(probe.messages)
                os.write(self.cue, b"D:100=%d\n" % self.value)
                got = probe.wait(live(self.value), WAIT_S, after)
                if got is None:
                    raise SystemExit("no state with D 100 = %d" % self.value)
                arrivals.append((self.value, got[1][0]))
        finally:
            probe.close()
        return self.latencies(arrivals)

    def latencies(self, arrivals):
        stamps = stamps_of(self.stamps)
        sets = {}
        for i, (kind, at, rest) in enumerate(stamps):
            if kind == "set":
                sets[int(rest[0].split("=")[1])] = (at, i)
        from_reply, from_change = [], []
        for value, arrived in arrivals:
            changed, i = sets[value]
            reply = next(at for kind, at, _ in stamps[i + 1:] if kind == "reply")
            from_reply.append(arrived - reply)
            from_change.append(arrived - changed)
        return from_reply, from_change

    def broker_round(self):
        """Per message, publish → subscriber in ns: the broker alone."""
        sub = MqttProbe(self.broker.port, "bench-sub")
        pub = MqttProbe(self.broker.port, "bench-pub")
        try:
            sub.subscribe("bench/reference")
            latencies = []
            for k in range(CHANGES):
                spacing()
                after = len(sub.messages)
                sent = time.monotonic_ns()
                pub.publish("bench/reference", str(k))
                got = sub.wait(lambda m: m[3] == str(k), WAIT_S, after)
                if got is None:
                    raise SystemExit("the broker never delivered message %d" % k)
                latencies.append(got[1][0] - sent)
        finally:
            sub.close()
            pub.close()
        return latencies

    def close(self):
        os.close(self.cue)
        for proc in (self.gateway, self.sim):
            proc.terminate()
            proc.wait(10)
        self.broker.close()


def figures(latencies):
    """(median, 99th percentile) in ms."""
    ordered = sorted(latencies)
    return percentile(ordered, 50) / 1e6, percentile(ordered, 99) / 1e6


def lowest(rounds):
    return tuple(min(r[k] for r in rounds) for k in range(2))


def measure(build):
    """The lowest (median, p99) over the rounds of each path, in ms."""
    work = tempfile.mkdtemp(prefix="brenlow-mqttbench-")
    rig = Rig(build, work)
    try:
        replies, changes, broker = [], [], []
        for _ in range(ROUNDS):
            from_reply, from_change = rig.gateway_round()
            replies.append(figures(from_reply))
            changes.append(figures(from_change))
            broker.append(figures(rig.broker_round()))
    finally:
        rig.close()
        shutil.rmtree(work, True)
    return lowest(replies), lowest(changes), lowest(broker)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def section(build, reply, change, broker):
    ms = lambda v: "%.3f ms" % v  # noqa: E731
    met = reply[0] < MEDIAN_TARGET_MS and reply[1] < P99_TARGET_MS
    lines = [HEADING, "",
             "Measured by `bench/mqtt_bench.py` on %s (%s, %d cores, load average %s): the `%s` "
             "build, brenlow-sim on a pseudo-terminal paced as a %d baud line, the gateway "
             "polling one point (`var D:100:1 level`) flat out, Mosquitto %s on 127.0.0.1, and "
             "a subscriber of the bench's own (a bare MQTT client on one socket, its arrival "
             "time taken as the message is whole). The simulator's `--control` changes D 100 "
             "%d times a round, %d to %d ms apart, and its `--stamps` give the time of the "
             "change and of the end of the first reply after it, the one that carried the new "
             "value. Beside it, the broker alone: the bench's own client publishes at QoS 1 "
             "(as the gateway does) to the same kind of subscriber, as often. %d rounds of "
             "each, in turn; each figure is the lowest over them."
             % (time.strftime("%Y-%m-%d"), cpu_model(), os.cpu_count(),
                " ".join("%.1f" % x for x in os.getloadavg()), os.path.basename(build), BAUD,
                mosquitto_version(), CHANGES, SPACING_MS[0], SPACING_MS[1], ROUNDS), "",
             "| From | To the subscriber, median | 99th percentile | Target | |",
             "|---|---|---|---|---|",
             "| the reply that carried the change, its last byte | %s | %s | median under %g ms, "
             "99th percentile under %g ms | %s |"
             % (ms(reply[0]), ms(reply[1]), MEDIAN_TARGET_MS, P99_TARGET_MS,
                "met" if met else "not met"),
             "| the controller's change | %s | %s | | |" % (ms(change[0]), ms(change[1])),
             "| a publish, the broker alone | %s | %s | | |" % (ms(broker[0]), ms(broker[1])),
             "",
             "From the controller's change the time adds the rest of the read on the line "
             "when the change came, and up to a read's whole time at %d baud." % BAUD, ""]
    return "\n".join(lines)


def mosquitto_version():
    out = subprocess.run(["mosquitto", "-h"], capture_output=True, text=True).stdout
    words = out.split()
    return words[2] if len(words) > 2 and words[1] == "version" else ""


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
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench32")
    text = section(build, *measure(build))
    update(text)
    print(text)


if __name__ == "__main__":
    main()
