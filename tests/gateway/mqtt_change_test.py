"""brenlow-gateway publishes a change as soon as the read that brought it
completes: timed from the end of that reply (brenlow-sim's --stamps) to a
subscriber of the test's own, with the unit changed on cue (--control);
only the changed point goes out, and a burst of changes within a point's
50 ms gap goes out as few messages, the last holding the last value."""

import json
import os
import random
import statistics
import sys
import time
import unittest

from gateway_support import GatewayTestCase, MqttProbe

SCREEN = """var D:100:1 level
var D:200:1 flow
"""
PREFIX = "plant/line1"
CHANGES = 30
# Far below what a look at the states once a 50 ms turn gave (2 to 39 ms,
# 15 ms at the median, measured here), ten times the fraction of a
# millisecond measured on a loaded machine on two cores.
MEDIAN_LIMIT_MS = 5.0
FIRST_READ_S = 30  # the gateway watches a port it opens before its first frame
WAIT_S = 5


def stamps_of(path):
    """(kind, monotonic ns, rest) of each line of a --stamps file."""
    rows = []
    with open(path) as f:
        for line in f:
            kind, monotonic, _, *rest = line.split()
            seconds, fraction = monotonic.split(".")
            rows.append((kind, int(seconds) * 10**9 + int(fraction), rest))
    return rows


def holds(topic, value, live=True):
    return lambda m: (m[1] == topic and (not live or not m[2])
                      and json.loads(m[3])["values"] == [value])


class MqttOnChangeTest(GatewayTestCase):
    def setUp(self):
        super().setUp()
        self.fifo = os.path.join(self.workdir, "control")
        self.stamps = os.path.join(self.workdir, "stamps")
        sim = self.simulator("--preload=D:100=1,D:200=2", "--control", self.fifo,
                             "--stamps", self.stamps)
        broker = self.broker()
        self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(), "--publish-s", "3600")
        self.probe = MqttProbe(broker.port, "change-test")
        self.addCleanup(self.probe.close)
        self.probe.subscribe(PREFIX + "/+")
        for name, value in (("level", 1), ("flow", 2)):
            self.assertIsNotNone(self.probe.wait(holds(PREFIX + "/" + name, value, False),
                                                 FIRST_READ_S), name)
        self.cue_fd = os.open(self.fifo, os.O_WRONLY)
        self.addCleanup(os.close, self.cue_fd)

    def cue(self, value):
        os.write(self.cue_fd, b"D:100=%d\n" % value)

    def test_a_change_goes_out_as_its_read_completes_and_alone(self):
        after = len(self.probe.messages)
        arrivals = []
        for value in range(10, 10 + CHANGES):
            time.sleep(random.uniform(0.06, 0.1))
            self.cue(value)
            got = self.probe.wait(holds(PREFIX + "/level", value), WAIT_S,
                                  len(self.probe.messages))
            self.assertIsNotNone(got, "D 100 = %d never published" % value)
            arrivals.append((value, got[1][0]))
        stamps = stamps_of(self.stamps)
        latencies = []
        for value, arrived in arrivals:
            changed = next(i for i, (kind, _, rest) in enumerate(stamps)
                           if kind == "set" and rest == ["D:100=%d" % value])
            reply = next(at for kind, at, _ in stamps[changed + 1:] if kind == "reply")
            latencies.append((arrived - reply) / 1e6)
        median = statistics.median(latencies)
        print("reply's end to subscriber: median %.3f ms, longest %.3f ms"
              % (median, max(latencies)), file=sys.stderr)
        self.assertLess(median, MEDIAN_LIMIT_MS, sorted(latencies))
        # One message per change, and none for the point that did not change.
        sent = [m for m in self.probe.messages[after:] if m[1].startswith(PREFIX + "/")]
        self.assertEqual([m[1] for m in sent if m[1] != PREFIX + "/diagnostics"],
                         [PREFIX + "/level"] * CHANGES, sent[-5:])

    def test_a_burst_within_the_gap_goes_out_as_the_point_then_stands(self):
        after = len(self.probe.messages)
        started = time.monotonic()
        for value in range(100, 120):
            self.cue(value)
            time.sleep(0.005)
        self.assertIsNotNone(self.probe.wait(holds(PREFIX + "/level", 119), WAIT_S, after))
        took = time.monotonic() - started
        # Settled: nothing held back goes out after the last value.
        time.sleep(0.2)
        states = [json.loads(m[3])["values"][0] for m in self.probe.messages[after:]
                  if m[1] == PREFIX + "/level"]
        self.assertEqual(states[-1], 119, states)
        # At most one a 50 ms gap, the first at once.
        self.assertLessEqual(len(states), int(took / 0.05) + 2, states)
        self.assertLess(len(states), 20, states)


if __name__ == "__main__":
    unittest.main()
