"""brenlow-gateway on a flaky line (the controller spoils or drops one reply
in seven, no retries): the log and the MQTT messages stay within a bound per
minute, measured over a stretch of a running gateway and printed."""

import json
import sys
import time
import unittest

from gateway_support import GatewayTestCase

SCREEN = """# points read each on its own
var D:100:1 level
var D:200:1 flow
var D:300:1 speed
var D:400:1 load
"""
PREFIX = "plant/line1"
MEASURE_S = 16.0
PUBLISH_S = 5
# What a minute may hold: the link's lines at most one every 10 s, and for
# each point a message at each change of what it shows (a failed read, the
# good one after), at most one every 50 ms (4,800 for four points), besides
# one every --publish-s and the link's own. The simulator answers at once,
# so the points change faster than that and the gap is what bounds them: the
# bound is its ceiling, not a measured figure (without the gap, a message
# would go out at each of the thousands of reads a minute).
CHANGE_GAP_S = 0.05
LINES_PER_MINUTE = 12
MESSAGES_PER_MINUTE = 4 * 60 / CHANGE_GAP_S + 4 * 60 // PUBLISH_S + 600


def shown(state):
    """What a consumer sees change in a point's state."""
    return (state["values"], state["status"], state["stale"], state["pending"])


class FlakyLineTest(GatewayTestCase):
    def test_a_line_spoiling_one_reply_in_seven_raises_no_storm(self):
        self.measure("--corrupt-every")

    def test_a_line_dropping_one_reply_in_seven_raises_no_storm(self):
        # Each reply missing makes the link not answering until a whole good
        # cycle: it changes again and again.
        self.measure("--drop-every")

    def measure(self, fault):
        sim = self.simulator("--preload=D:100=1,D:200=2,D:300=3,D:400=4", fault, "7")
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(),
                          "--publish-s", str(PUBLISH_S), retries=0)
        live = self.subscriber(broker, PREFIX + "/#")
        live.wait_topic(PREFIX + "/status", lambda payload: payload == "online")
        lines, messages = len(gw.stderr), live.count()
        started = time.monotonic()
        # A stretch of the running gateway, the line spoiling all along.
        time.sleep(MEASURE_S)
        took = time.monotonic() - started
        logged = gw.stderr[lines:]
        sent = live.messages[messages:live.count()]
        per_minute = lambda n: n * 60.0 / took  # noqa: E731
        print("%s 7: %.0f log lines and %.0f MQTT messages a minute over %.1f s"
              % (fault, per_minute(len(logged)), per_minute(len(sent)), took), file=sys.stderr)
        # The line was flaky indeed: reads failed and the points said so.
        own = {PREFIX + "/" + name for name in ("link", "session", "diagnostics")}
        states = [json.loads(m[3]) for m in sent if m[0] not in own and m[3].startswith("{")]
        self.assertTrue(any(s["status"] != 1 for s in states), sent[-10:])
        self.assertTrue(any(s["status"] == 1 and not s["stale"] for s in states), sent[-10:])
        self.assertLessEqual(per_minute(len(logged)), LINES_PER_MINUTE, "".join(logged))
        self.assertLessEqual(per_minute(len(sent)), MESSAGES_PER_MINUTE, sent[-20:])
        # A point is published again unchanged only at its interval: its
        # failure count alone is no change.
        last, repeats = {}, 0
        for name, _, _, payload in sent:
            if name not in own and payload.startswith("{"):
                state = shown(json.loads(payload))
                repeats += last.get(name) == state
                last[name] = state
        self.assertLessEqual(repeats, len(last) * (int(took / PUBLISH_S) + 1), sent[-20:])
        # The link's lines: one at most every 10 s, the held changes counted.
        link = [line for line in logged if "controller" in line]
        self.assertLessEqual(len(link), int(took / 10) + 1, "".join(link))
        for line in link:
            self.assertRegex(line, r"values (live|stale)( \(link changed \d+ times in the last "
                                   r"\d+ s\))?$")


if __name__ == "__main__":
    unittest.main()
