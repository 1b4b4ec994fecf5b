"""brenlow-gateway's points as plant engineers configure them, on a Mosquitto
broker: scaled values with their raw values and unit, writes in engineering
units, the plain value topics, and the /set payloads of JSON and of lists
with spaces."""

import json
import time
import unittest

from gateway_support import GatewayTestCase, publish

SCREEN = """# scaled and plain points
var D:100:1/s16 writable temp scale 0.01 offset -40 unit "°C"
var D:101:2 writable pair
var D:103:1 writable valve raw 0 27648 range 0 100 unit % description "Inlet valve"
"""
PRELOAD = "--preload=D:100=6734,31,32,13824"
PREFIX = "plant/line1"


def topic(name):
    return PREFIX + "/" + name


class ScaledPointsTest(GatewayTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.simulator(PRELOAD)
        self.broker_ = self.broker()
        self.gw = self.gateway(self.sim, self.screen(SCREEN), "--mqtt", self.broker_.url(),
                               "--mqtt-plain")
        self.live = self.subscriber(self.broker_, PREFIX + "/#")
        self.live.wait_topic(topic("status"), lambda p: p == "online")

    def write(self, name, payload):
        at = self.live.count()
        publish(self.broker_, topic(name + "/set"), payload)
        payload, _, _ = self.live.wait_topic(topic(name + "/set/result"), after=at)
        return json.loads(payload)

    def test_a_scaled_point_serves_engineering_values_raw_values_and_its_unit(self):
        state = self.live.wait_state(topic("temp"), lambda s: s["values"] is not None)
        self.assertEqual((state["values"], state["raw"], state["unit"], state["format"]),
                         ([27.34], [6734], "°C", "s16"))
        value, retained, _ = self.live.wait_topic(topic("temp/value"), lambda p: p != "null")
        self.assertEqual(value, "27.34")
        late = self.subscriber(self.broker_, topic("pair/value"))
        value, retained, _ = late.wait_topic(topic("pair/value"))
        self.assertEqual((value, retained), ("31,32", True))
        # An unscaled point's state has no raw or unit of its own.
        pair = self.live.wait_state(topic("pair"), lambda s: s["values"] == [31, 32])
        self.assertNotIn("raw", pair)
        self.assertNotIn("unit", pair)

    def test_a_write_in_engineering_units_goes_out_raw_and_out_of_range_is_refused(self):
        self.live.wait_state(topic("temp"), lambda s: s["values"] == [27.34])
        # (30.005 + 40) / 0.01 is 7000.5: a half, rounded away from zero.
        self.assertTrue(self.write("temp", "30.005")["ok"])
        state = self.live.wait_state(topic("temp"), lambda s: s["raw"] == [7001]
                                     and not s["pending"])
        self.assertEqual(state["values"], [30.01])
        self.live.wait_topic(topic("temp/value"), lambda p: p == "30.01")
        # 300 °C is raw 34000, past an s16's 32767: refused unsent.
        refused = self.write("temp", "300")
        self.assertFalse(refused["ok"])
        self.assertIsNone(refused["status"])
        self.assertIn("300 is raw 34000", refused["statusText"])

    def test_a_raw_range_serves_its_engineering_range_and_writes_back(self):
        state = self.live.wait_state(topic("valve"), lambda s: s["values"] is not None)
        self.assertEqual((state["values"], state["raw"], state["unit"], state["description"]),
                         ([50], [13824], "%", "Inlet valve"))
        self.assertTrue(self.write("valve", "25")["ok"])
        self.live.wait_state(topic("valve"), lambda s: s["raw"] == [6912] and s["values"] == [25])

    def test_set_takes_json_arrays_objects_and_lists_with_spaces(self):
        for payload, values in (("[33,34]", [33, 34]), ('{"values": [35, 36]}', [35, 36]),
                                ("31, 32", [31, 32])):
            with self.subTest(payload=payload):
                result = self.write("pair", payload)
                self.assertTrue(result["ok"], result)
                self.live.wait_state(topic("pair"), lambda s: s["values"] == values
                                     and not s["pending"])
                self.live.wait_topic(topic("pair/value"),
                                     lambda p: p == ",".join(map(str, values)))
        self.assertIn("a JSON payload is", self.write("pair", "[1,2")["statusText"])

    def test_a_stale_point_publishes_null_as_its_value_and_its_last_values_in_its_state(self):
        self.live.wait_topic(topic("temp/value"), lambda p: p == "27.34")
        self.pause(self.sim)
        at, _ = self.live.wait(lambda m: m[0] == topic("temp/value") and m[3] == "null")
        state = self.live.wait_state(topic("temp"), lambda s: s["stale"] and s["values"])
        self.assertEqual(state["values"], [27.34])
        self.resume(self.sim)
        self.live.wait_topic(topic("temp/value"), lambda p: p == "27.34", after=at)


# One word ramped by the simulator, 20 raw steps a second, seen by four points.
RAMP_SCREEN = """var D:110:1 every
var D:110:1 banded scale 0.1 deadband 1
var D:110:1 percent range 0 1000 deadband 1%
var D:110:1 paced publish-ms 1000
var D:110:1 held publish-ms 60000
"""


class DeadbandTest(GatewayTestCase):
    def test_a_slow_ramp_publishes_at_the_deadband_and_the_interval_and_stale_at_once(self):
        sim = self.simulator("--ramp=D:110=1", "--ramp-ms=50")
        broker = self.broker()
        live = self.subscriber(broker, PREFIX + "/+")
        self.gateway(sim, self.screen(RAMP_SCREEN), "--mqtt", broker.url())
        # Counted from the last point's first values on, which come with the others'.
        start, _ = live.wait(lambda m: m[0] == topic("held") and '"values":[' in m[3])
        start += 1
        time.sleep(3.0)
        states = {}
        for name, retained, _, payload in live.messages[start:live.count()]:
            if not retained and payload.startswith("{"):
                state = json.loads(payload)
                states.setdefault(name.split("/")[-1], []).append(state["values"][0])
        every, banded, paced = states.get("every", []), states["banded"], states["paced"]
        # 3 s of the ramp is 6.0 in banded's units: about six publishes, each
        # at least the deadband from the one before.
        self.assertTrue(4 <= len(banded) <= 7, banded)
        for before, after in zip(banded, banded[1:]):
            self.assertGreaterEqual(round(after - before, 6), 1, banded)
        self.assertGreater(len(every), 3 * len(banded), "an unbanded point publishes each change")
        # 1% of a range of 1000 is the same 10 raw steps.
        percent = states["percent"]
        self.assertTrue(4 <= len(percent) <= 7, percent)
        for before, after in zip(percent, percent[1:]):
            self.assertGreaterEqual(after - before, 10, percent)
        # At most one publish a second, each some 20 raw steps on.
        self.assertTrue(2 <= len(paced) <= 4, paced)
        for before, after in zip(paced, paced[1:]):
            self.assertGreaterEqual(after - before, 15, paced)
        self.assertNotIn("held", states, "a value change went out within publish-ms")
        # Staleness is no value change: out at once, whatever the interval.
        at = live.count()
        self.pause(sim)
        held = live.wait_state(topic("held"), lambda s: s["stale"], after=at, timeout=10)
        self.assertGreater(held["values"][0], 0)


    def test_a_value_held_by_its_deadband_still_goes_out_every_publish_s(self):
        sim = self.simulator("--ramp=D:110=1", "--ramp-ms=50")
        broker = self.broker()
        live = self.subscriber(broker, topic("still"))
        self.gateway(sim, self.screen("var D:110:1 still deadband 100000\n"), "--mqtt",
                     broker.url(), "--publish-s", "1")
        first, _ = live.wait(lambda m: not m[1] and '"values":[' in m[3])
        # Each a second on, the ramp some 20 steps further, inside the deadband.
        _, message = live.wait(lambda m: True, after=first + 1, timeout=5)
        _, again = live.wait(lambda m: True, after=first + 2, timeout=5)
        values = [json.loads(m[3])["values"][0] for m in (message, again)]
        self.assertGreater(values[1], values[0])

if __name__ == "__main__":
    unittest.main()
