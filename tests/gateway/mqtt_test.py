"""brenlow-gateway on a Mosquitto broker: state topics, availability and
sessions, writes through /set and where their replies go, credentials, TLS
and its failures, and reconnection."""

import json
import os
import signal
import socket
import subprocess
import time
import unittest

from gateway_support import (PEER_TIMEOUT, Certificates, GatewayTestCase, free_port, modbus_frame,
                             publish, read_reply)

SCREEN = """# the gateway's MQTT points
var D:100:2 writable level
var M:0:4 writable
var CV32:200:2
var D:300:2/float
"""
PRELOAD = "--preload=D:100=11,22,M:1=1,CV32:200=70000"
PREFIX = "plant/line1"
POINTS = ("level", "M0", "CV32200", "D300")


def topic(name):
    return PREFIX + "/" + name


class DiagnosticsTest(GatewayTestCase):
    def test_the_link_s_counters_and_each_modbus_client_s_counts(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        port = free_port()
        self.gateway(sim, self.screen(SCREEN + "modbus holding 0 D:100:2\n"), "--mqtt",
                     broker.url(), "--publish-s", "2", "--modbus-listen", "127.0.0.1:%d" % port)
        live = self.subscriber(broker, topic("diagnostics"))
        first = live.wait_state(topic("diagnostics"),
                                lambda d: d["link"] == "open" and d["frames"] > 0)
        self.assertEqual((first["lastError"], first["modbus"]["clients"]), (None, []))
        self.assertRegex(first["linkSince"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        with socket.create_connection(("127.0.0.1", port), PEER_TIMEOUT) as s:
            s.sendall(modbus_frame(3, b"\x00\x00\x00\x02"))
            self.assertEqual(read_reply(s)[0], 3)
            s.sendall(modbus_frame(3, b"\x00\x50\x00\x01"))  # not mapped: exception 2
            self.assertEqual(read_reply(s), b"\x83\x02")
            mine = {"address": "127.0.0.1", "port": s.getsockname()[1], "requests": 2,
                    "exceptions": 1}
            # The counts go out at the interval, the same the server counts.
            seen, message = live.wait(
                lambda m: m[0] == topic("diagnostics")
                and json.loads(m[3])["modbus"]["clients"] == [mine], what="the client's counts")
            d = json.loads(message[3])
            self.assertEqual((d["modbus"]["requests"], d["modbus"]["exceptions"]), (2, 1))
        # A client gone is told at once, not at the next interval.
        live.wait_state(topic("diagnostics"), lambda d: d["modbus"]["clients"] == [],
                        after=seen + 1, timeout=1.0)
        self.pause(sim)
        away = live.wait_state(topic("diagnostics"), lambda d: d["link"] == "not answering")
        self.assertGreater(away["linkSince"], first["linkSince"])
        self.assertGreater(away["failures"], first["failures"])
        self.assertNotEqual(away["lastError"]["status"], 1)
        self.assertTrue(away["lastError"]["statusText"])

    def test_without_modbus_and_after_a_clean_stop(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        # The counters alone are no change: they go out at the interval.
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(), "--publish-s", "1")
        live = self.subscriber(broker, PREFIX + "/#")
        d = live.wait_state(topic("diagnostics"), lambda d: d["frames"] > 0)
        self.assertIsNone(d["modbus"])
        self.assertEqual(d["session"], live.wait_state(topic("session"), bool)["id"])
        gw.proc.send_signal(signal.SIGTERM)
        gw.finish()
        # The last figures stay, retained, with the link as it was.
        late = self.subscriber(broker, topic("diagnostics"))
        payload, retained, _ = late.wait_topic(topic("diagnostics"))
        self.assertTrue(retained)
        self.assertGreaterEqual(json.loads(payload)["frames"], d["frames"])


class StateTopicsTest(GatewayTestCase):
    def test_each_point_has_a_retained_state_and_the_gateway_is_online(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url())
        gw.wait_stderr("MQTT: connected")
        live = self.subscriber(broker, PREFIX + "/#")
        level = live.wait_state(topic("level"), lambda s: s["values"] == [11, 22])
        self.assertEqual((level["status"], level["statusText"], level["stale"], level["format"]),
                         (1, "ok", False, "u16"))
        self.assertRegex(level["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        read = lambda s: s["values"] is not None  # noqa: E731
        self.assertEqual(live.wait_state(topic("M0"), read)["values"], [0, 1, 0, 0])
        self.assertEqual(live.wait_state(topic("CV32200"), read)["values"], [70000])
        self.assertEqual(live.wait_state(topic("D300"), read)["values"], [0.0])
        self.assertEqual(live.wait_topic(topic("status"))[:2], ("online", True))
        live.wait_state(topic("link"), lambda s: s["state"] == "up")
        # A client that comes later gets the states kept by the broker.
        late = self.subscriber(broker, topic("level"))
        _, retained, _ = late.wait_topic(topic("level"))
        self.assertTrue(retained)

    def test_a_change_is_published_and_a_value_unchanged_only_at_the_interval(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(), "--publish-s", "2")
        live = self.subscriber(broker, topic("CV32200"))
        # The broker may hand over its retained copy first: time from a live one.
        first, _ = live.wait(lambda m: not m[1] and '"values":[70000]' in m[3],
                             what="a live message")
        time.sleep(1.0)
        self.assertEqual(live.count(), first + 1, "an unchanged value was published again early")
        second, message = live.wait(lambda m: True, after=first + 1, timeout=4)
        self.assertFalse(message[1], "the interval's publish is live, not a retained replay")

    def test_stale_while_the_controller_is_away_and_live_again_after(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url())
        live = self.subscriber(broker, PREFIX + "/#")
        live.wait_state(topic("level"), lambda s: not s["stale"])
        self.pause(sim)
        # Stale at the controller's first failed request, its own read's or
        # another's: the values are the last known ones.
        stale = live.wait_state(topic("level"), lambda s: s["stale"] and s["values"])
        self.assertEqual(stale["values"], [11, 22])
        self.assertEqual(live.wait_state(topic("link"), lambda s: s["state"] == "down")["port"],
                         sim.link)
        gw.wait_stderr("controller not answering", timeout=15)
        self.resume(sim)
        self.assertEqual(live.wait_state(topic("level"), lambda s: not s["stale"])["values"],
                         [11, 22])
        live.wait_state(topic("link"), lambda s: s["state"] == "up")


class AvailabilityTest(GatewayTestCase):
    def test_offline_on_a_clean_stop_and_through_the_will_when_killed(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        screen = self.screen(SCREEN)
        for stop in ("term", "kill"):
            with self.subTest(stop=stop):
                status = self.subscriber(broker, topic("status"))
                gw = self.gateway(sim, screen, "--mqtt", broker.url())
                at, _ = status.wait(lambda m: m[3] == "online" and not m[1])
                if stop == "term":
                    result = gw.proc.send_signal(signal.SIGTERM) or gw.finish()
                    self.assertEqual(result.returncode, 0, str(result))
                    self.assertIn("stopped", result.stderr)
                else:
                    gw.kill()
                status.wait(lambda m: m[3] == "offline", after=at + 1)
                # The offline state stays for clients that come later.
                later = self.subscriber(broker, topic("status"))
                self.assertEqual(later.wait_topic(topic("status"))[:2], ("offline", True))


    def test_a_clean_stop_leaves_the_link_down_and_every_state_stale_before_offline(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url())
        live = self.subscriber(broker, PREFIX + "/#")
        for name in POINTS:
            live.wait_state(topic(name), lambda s: not s["stale"])
        result = gw.proc.send_signal(signal.SIGTERM) or gw.finish()
        self.assertEqual(result.returncode, 0, str(result))
        offline, _ = live.wait(lambda m: m[0] == topic("status") and m[3] == "offline")
        for name in POINTS + ("link",):
            at, _ = live.wait(lambda m: m[0] == topic(name) and ('"stale":true' in m[3]
                                                                 or '"down"' in m[3]))
            self.assertLess(at, offline, name + " came after offline")
        # What a client that comes later is told.
        later = self.subscriber(broker, PREFIX + "/#")
        self.assertEqual(later.wait_topic(topic("status"))[:2], ("offline", True))
        self.assertEqual(later.wait_state(topic("link"), lambda s: True)["state"], "down")
        for name in POINTS:
            with self.subTest(point=name):
                self.assertTrue(later.wait_state(topic(name), lambda s: True)["stale"])
        self.assertEqual(later.wait_state(topic("level"), lambda s: True)["values"], [11, 22])

    def test_each_state_names_the_run_that_wrote_it_and_each_start_is_a_new_run(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        screen = self.screen(SCREEN)
        live = self.subscriber(broker, PREFIX + "/#")
        sessions = []
        for run in range(2):
            gw = self.gateway(sim, screen, "--mqtt", broker.url())
            at, message = live.wait(lambda m: m[0] == topic("session") and not m[1]
                                    and json.loads(m[3])["id"] not in sessions)
            session = json.loads(message[3])
            self.assertRegex(session["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            online, _ = live.wait(lambda m: m[0] == topic("status") and m[3] == "online",
                                  after=at)
            self.assertGreater(online, at, "online came before the session")
            for name in POINTS + ("link",):
                live.wait_state(topic(name), lambda s: s["session"] == session["id"], after=at)
            sessions.append(session["id"])
            gw.kill()
            live.wait(lambda m: m[0] == topic("status") and m[3] == "offline", after=online)
            # A dead gateway's states stay, telling whose they are.
            later = self.subscriber(broker, PREFIX + "/#")
            self.assertEqual(json.loads(later.wait_topic(topic("session"))[0])["id"],
                             session["id"])
            self.assertEqual(later.wait_state(topic("level"), lambda s: True)["session"],
                             session["id"])
        self.assertNotEqual(sessions[0], sessions[1])

    def test_with_mqtt_5_a_dead_gateway_s_states_expire_after_three_intervals(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(), "--publish-s", "1")
        self.wait_online(broker)
        expiry = self.retained(broker, topic("level"), "%E")
        self.assertTrue(expiry and 0 < int(expiry) <= 3, expiry)
        gw.kill()
        deadline = time.monotonic() + 12
        while self.retained(broker, topic("level"), "%p"):
            self.assertLess(time.monotonic(), deadline, "the dead gateway's state stayed")
        # The session's topic does not expire.
        self.assertTrue(self.retained(broker, topic("session"), "%p"))

    def retained(self, broker, name, field):
        """The field of the message the broker keeps on name, "" if none."""
        proc = subprocess.run(["mosquitto_sub", *broker.client_args(), "-V", "5", "-t", name,
                               "--retained-only", "-C", "1", "-W", "3", "-F", field],
                              capture_output=True, text=True, timeout=PEER_TIMEOUT)
        return proc.stdout.strip()


class WriteTest(GatewayTestCase):
    def test_a_write_reaches_the_controller_and_its_result_follows(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url())
        self.wait_online(broker)
        results = self.subscriber(broker, PREFIX + "/+/set/result")
        publish(broker, topic("level/set"), "4660,43981")
        payload, _, _ = results.wait_topic(topic("level/set/result"))
        result = json.loads(payload)
        self.assertEqual((result["ok"], result["status"], result["statusText"]), (True, 1, "ok"))
        sim.wait_memory({("D", "100"): 4660, ("D", "101"): 43981})
        publish(broker, topic("M0/set"), "1,0,1,1")
        self.assertTrue(json.loads(results.wait_topic(topic("M0/set/result"))[0])["ok"])
        sim.wait_memory({("M", "0"): 1, ("M", "2"): 1, ("M", "3"): 1})

    def test_off_on_off_in_a_burst_each_reach_the_controller(self):
        # A slow controller: the burst queues while a frame is in flight, and
        # the driver would merge the third write into the second.
        sim = self.simulator(PRELOAD, "--delay-ms=50")
        broker = self.broker()
        trace = os.path.join(self.workdir, "trace.txt")
        self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(), "--trace-file", trace)
        self.wait_online(broker)
        results = self.subscriber(broker, PREFIX + "/+/set/result")
        subprocess.run(["mosquitto_pub", *broker.client_args(), "-V", "5", "-q", "1",
                        "-t", topic("M0/set"), "-l"], input="0,0,0,0\n1,0,0,0\n0,0,0,0\n",
                       text=True, check=True, capture_output=True, timeout=10)
        after = 0
        for _ in range(3):
            after, message = results.wait(lambda m: m[0] == topic("M0/set/result"), after=after)
            self.assertTrue(json.loads(message[3])["ok"], message)
            after += 1
        with open(trace) as f:
            forces = [line.rsplit("|  ", 1)[1].strip() for line in f
                      if " TX " in line and "force M 0 " in line]
        self.assertEqual(forces, ["force M 0 off", "force M 0 on", "force M 0 off"])

    def test_refused_writes_are_answered_and_never_sent(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url())
        self.wait_online(broker)
        results = self.subscriber(broker, PREFIX + "/+/set/result")
        cases = [
            ("CV32200", "5", "not writable"),
            ("level", "1", "takes 2 value(s)"),
            ("level", "1,2,3", "takes 2 value(s)"),
            ("level", "x,1", "invalid value"),
            ("level", "70000,1", "invalid value"),
            ("M0", "1,0,2,0", "invalid value"),
            ("nosuch", "1", "no point named"),
        ]
        after = 0
        for name, payload, why in cases:
            with self.subTest(name=name, payload=payload):
                publish(broker, topic(name + "/set"), payload)
                at, message = results.wait(lambda m: m[0] == topic(name + "/set/result"),
                                           after=after)
                after = at + 1
                result = json.loads(message[3])
                self.assertFalse(result["ok"])
                self.assertIsNone(result["status"])
                self.assertIn(why, result["statusText"])
        publish(broker, topic("level/set"), "9,9", "-r")
        self.assertIn("retained", json.loads(results.wait_topic(
            topic("level/set/result"), lambda p: "retained" in p)[0])["statusText"])
        self.assertEqual(sim.memory(), {"D": {"100": 11, "101": 22}, "M": {"1": 1},
                                        "CV32": {"200": 70000}})
        self.assertEqual(sum("refused" in line for line in gw.stderr), len(cases) + 1)

    def test_a_result_goes_to_a_response_topic_only_where_replies_belong(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(),
                          "--mqtt-reply-prefix", "replies/line1/")
        self.wait_online(broker)
        everything = self.subscriber(broker, "#")
        far = "elsewhere/" + "x" * 300
        cases = [
            (topic("level/set/result/me"), True),
            ("replies/line1/me", True),
            (topic("status"), False),
            (topic("M0/set/result/me"), False),
            (topic("level/set/result"), False),
            ("replies/line1", False),
            ("replies/line10/me", False),
            ("elsewhere/me", False),
            (far, False),
        ]
        after = 0
        for n, (response, _) in enumerate(cases):
            publish(broker, topic("level/set"), "%d,6" % n, "-D", "publish", "response-topic",
                    response, "-D", "publish", "correlation-data", "req-%d" % n)
            # Its reply, if any, is sent right after the result.
            after = everything.wait(lambda m: m[0] == topic("level/set/result"), after=after)[0] + 1
        # Whatever the last one was answered with came before this reply.
        fence = topic("level/set/result/fence")
        publish(broker, topic("level/set"), "%d,6" % len(cases), "-D", "publish",
                "response-topic", fence)
        everything.wait_topic(fence)
        sim.wait_memory({("D", "100"): len(cases), ("D", "101"): 6})
        for n, (response, allowed) in enumerate(cases):
            with self.subTest(response=response[:40]):
                replies = [m for m in everything.messages if m[0] == response and not m[1]
                           and m[0] != topic("level/set/result")]
                if allowed:
                    self.assertEqual([m[2] for m in replies], ["req-%d" % n])
                    self.assertTrue(json.loads(replies[0][3])["ok"])
                else:
                    self.assertEqual(replies, [])
        self.assertFalse([m for m in everything.messages if m[0] == topic("level/set/result")
                          and m[2]], "the result topic got a reply's correlation data")
        refused = [line for line in gw.stderr if "response topic" in line]
        self.assertEqual(len(refused), sum(not allowed for _, allowed in cases), refused)
        self.assertTrue(any("..." in line and len(line) < 250 for line in refused), refused)

    def test_a_reply_prefix_that_would_reach_the_gateway_s_own_topics_is_refused(self):
        sim = self.simulator(PRELOAD)
        screen = self.screen(SCREEN)
        cases = [("plant/line1", "overlaps"), ("plant", "overlaps"), ("plant/line1/x", "overlaps"),
                 ("replies/#", "without +, #"), ("replies/+/x", "without +, #"),
                 ("replies%2Fx", "%-escapes"), ("", "a topic prefix")]
        for prefix, why in cases:
            with self.subTest(prefix=prefix):
                proc = self.run_gateway("--port", sim.link, "--screen", screen, "--check",
                                        "--mqtt", "mqtt://127.0.0.1:1/" + PREFIX,
                                        "--mqtt-reply-prefix", prefix)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(why, proc.stderr)
        proc = self.run_gateway("--port", sim.link, "--screen", screen, "--check", "--mqtt",
                                "mqtt://127.0.0.1:1/" + PREFIX, "--mqtt-reply-prefix",
                                "plant/line10")
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_a_write_is_held_while_the_controller_is_away_and_refused_once_too_old(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        # Room for the controller's return: a probe, its held answers
        # discarded, the late window, then the write.
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(),
                          "--write-max-age-s", "4")
        self.wait_online(broker)
        results = self.subscriber(broker, PREFIX + "/+/set/result")
        gw.wait_stderr("controller answering")
        self.pause(sim)
        gw.wait_stderr("controller not answering", timeout=15)
        publish(broker, topic("level/set"), "1,1")
        # Its own expiry, sooner than the gateway's age, counts as well.
        publish(broker, topic("M0/set"), "1,1,1,1", "-D", "publish", "message-expiry-interval",
                "1")
        started = time.monotonic()
        m0 = json.loads(results.wait_topic(topic("M0/set/result"))[0])
        self.assertLess(time.monotonic() - started, 1.9)
        level = json.loads(results.wait_topic(topic("level/set/result"))[0])
        for result in (m0, level):
            self.assertFalse(result["ok"])
            self.assertIn("not sent", result["statusText"])
        # A write that comes while it is away goes once it is back.
        publish(broker, topic("level/set"), "3,4")
        time.sleep(0.5)
        self.resume(sim)
        payload, _, _ = results.wait_topic(topic("level/set/result"), lambda p: '"ok":true' in p)
        memory = sim.wait_memory({("D", "100"): 3, ("D", "101"): 4})
        self.assertEqual(memory.get("M"), {"1": 1})


class CredentialsTest(GatewayTestCase):
    PASSWORD = "s3cret-Pa55"

    def test_the_password_from_a_file_or_the_environment_and_never_in_a_log(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker(users={"gw": self.PASSWORD})
        password_file = os.path.join(self.workdir, "password")
        with open(password_file, "w") as f:
            f.write(self.PASSWORD + "\n")
        # One every user may read is used, with a warning.
        os.chmod(password_file, 0o644)
        proc = self.run_gateway("--port", sim.link, "--screen", self.screen(SCREEN), "--check",
                                "--mqtt", broker.url(), "--mqtt-password-file", password_file)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("readable by every user", proc.stderr)
        os.chmod(password_file, 0o600)
        trace = os.path.join(self.workdir, "trace.txt")
        screen = self.screen(SCREEN)
        env = dict(os.environ, BRENLOW_MQTT_PASSWORD=self.PASSWORD)
        for source, args, environment in (("file", ["--mqtt-password-file", password_file], None),
                                          ("environment", [], env)):
            with self.subTest(source=source):
                gw = self.gateway(sim, screen, "--mqtt", broker.url(), "--mqtt-user", "gw",
                                  "--trace-file", trace, *args, env=environment)
                gw.wait_stderr("MQTT: connected")
                result = gw.proc.send_signal(signal.SIGTERM) or gw.finish()
                self.assertNotIn(self.PASSWORD, result.stdout + result.stderr)
                with open(trace) as f:
                    self.assertNotIn(self.PASSWORD, f.read())

    def test_a_wrong_password_is_refused_with_one_line(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker(users={"gw": self.PASSWORD})
        env = dict(os.environ, BRENLOW_MQTT_PASSWORD="wrong")
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(), "--mqtt-user", "gw",
                          env=env)
        gw.wait_stderr("refused the connection")
        time.sleep(3.5)  # attempts at 1 s and 2 s of back-off
        refusals = [line for line in gw.stderr if "MQTT" in line]
        self.assertEqual(len(refusals), 1, refusals)
        self.assertRegex(refusals[0].lower(), "not authori[sz]ed|user name or password")
        self.assertNotIn("wrong", "".join(gw.stderr))

    def test_passwords_that_would_leak_are_refused_before_anything_starts(self):
        sim = self.simulator(PRELOAD)
        screen = self.screen(SCREEN)
        env = dict(os.environ, BRENLOW_MQTT_PASSWORD=self.PASSWORD)
        cases = [
            (["--mqtt", "mqtt://192.0.2.1:1883/x", "--mqtt-user", "gw"], env, "in clear"),
            (["--mqtt", "mqtt://127.0.0.1:1/x", "--mqtt-password", self.PASSWORD], None,
             "command line"),
            (["--mqtt", "mqtt://gw:%s@127.0.0.1:1/x" % self.PASSWORD], None, "no user or password"),
        ]
        for args, environment, why in cases:
            with self.subTest(why=why):
                proc = self.run_gateway("--port", sim.link, "--screen", screen, *args,
                                        env=environment)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(why, proc.stderr)
                self.assertNotIn(self.PASSWORD, proc.stderr)
                self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
        # Allowed when asked for, for a network its owner trusts.
        proc = self.run_gateway("--port", sim.link, "--screen", screen, "--check", "--mqtt",
                                "mqtt://192.0.2.1:1883/x", "--mqtt-allow-plain", env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)


class TlsTest(GatewayTestCase):
    def test_tls_with_the_broker_s_ca(self):
        certs = Certificates(self.workdir)
        sim = self.simulator(PRELOAD)
        broker = self.broker(certs=certs)
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url(), "--mqtt-ca", certs.ca)
        gw.wait_stderr("MQTT: connected")
        live = self.subscriber(broker, topic("level"), args=["--cafile", certs.ca])
        self.assertEqual(live.wait_state(topic("level"), lambda s: s["values"])["values"], [11, 22])

    def test_each_tls_failure_is_one_line_naming_the_broker_and_what_is_wrong(self):
        certs = Certificates(self.workdir)
        sim = self.simulator(PRELOAD)
        screen = self.screen(SCREEN)
        other_name = certs.server("other-name", "broker.example", "DNS:broker.example")
        expired = certs.server("expired", "127.0.0.1", "IP:127.0.0.1", days=-1)
        cases = [
            ("unknown CA", self.broker(certs=certs).port, certs.other_ca,
             "unknown CA: its certificate is not signed by --mqtt-ca " + certs.other_ca),
            ("name mismatch", self.broker(certs=certs, server=other_name).port, certs.ca,
             "name mismatch: its certificate is not for 127.0.0.1"),
            ("expired", self.broker(certs=certs, server=expired).port, certs.ca, "expired"),
            ("not TLS", self.broker().port, certs.ca, "not TLS"),
            # Said, not tried again at once for ever in silence.
            ("nothing listens", free_port(), certs.ca, "no connection"),
        ]
        for n, (what, port, ca, why) in enumerate(cases):
            with self.subTest(what=what):
                url = "mqtts://127.0.0.1:%d/%s" % (port, PREFIX)
                gw = self.gateway(sim, screen, "--mqtt", url, "--mqtt-ca", ca)
                gw.wait_stderr("MQTT: cannot connect")
                if n == 0:
                    time.sleep(2.5)  # attempts at 1 s and 2 s of back-off, said once
                lines = [line for line in gw.stderr if "MQTT" in line]
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("cannot connect to 127.0.0.1:%d: %s" % (port, why), lines[0])
                gw.kill()

    def test_a_client_certificate_when_the_broker_asks_for_one(self):
        certs = Certificates(self.workdir)
        sim = self.simulator(PRELOAD)
        broker = self.broker(certs=certs, client_certs=True)
        screen = self.screen(SCREEN)
        gw = self.gateway(sim, screen, "--mqtt", broker.url(), "--mqtt-ca", certs.ca,
                          "--mqtt-cert", certs.client_cert, "--mqtt-key", certs.client_key)
        gw.wait_stderr("MQTT: connected")
        gw.proc.send_signal(signal.SIGTERM)
        gw.finish()
        without = self.gateway(sim, screen, "--mqtt", broker.url(), "--mqtt-ca", certs.ca)
        line = without.stderr[without.wait_stderr("MQTT: cannot connect")]
        self.assertIn("the broker refused the TLS connection: certificate required", line)
        self.assertFalse(any("MQTT: connected" in line for line in without.stderr))

    def test_check_says_what_is_wrong_with_each_tls_file(self):
        certs = Certificates(self.workdir)
        sim = self.simulator(PRELOAD)
        screen = self.screen(SCREEN)
        garbage = os.path.join(self.workdir, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
        expired, _ = certs.server("expired", "127.0.0.1", "IP:127.0.0.1", days=-1)
        missing = os.path.join(self.workdir, "missing.crt")
        cases = [
            ((garbage, expired, certs.client_key),
             ["--mqtt-ca: %s holds no PEM certificate" % garbage,
              "--mqtt-cert: the certificate in %s expired on" % expired,
              "--mqtt-key: %s is not the key of the certificate in %s" % (certs.client_key,
                                                                         expired)]),
            ((missing, certs.client_cert, garbage),
             ["--mqtt-ca: cannot read %s" % missing,
              "--mqtt-key: %s holds no PEM private key" % garbage]),
            ((expired, certs.client_cert, certs.client_key),
             ["--mqtt-ca: the certificate in %s expired on" % expired]),
        ]
        for (ca, cert, key), whys in cases:
            with self.subTest(ca=os.path.basename(ca)):
                proc = self.run_gateway("--port", sim.link, "--screen", screen, "--check",
                                        "--mqtt", "mqtts://127.0.0.1:1/x", "--mqtt-ca", ca,
                                        "--mqtt-cert", cert, "--mqtt-key", key)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
                for why in whys:
                    self.assertIn(why, proc.stderr)
        # A bundle serves while one of its CAs does.
        bundle = os.path.join(self.workdir, "bundle.crt")
        with open(bundle, "w") as out:
            for part in (expired, certs.ca):
                with open(part) as f:
                    out.write(f.read())
        proc = self.run_gateway("--port", sim.link, "--screen", screen, "--check", "--mqtt",
                                "mqtts://127.0.0.1:1/x", "--mqtt-ca", bundle, "--mqtt-cert",
                                certs.client_cert, "--mqtt-key", certs.client_key)
        self.assertEqual(proc.returncode, 0, proc.stderr)


class ReconnectTest(GatewayTestCase):
    def test_the_state_is_published_again_after_the_broker_returns(self):
        sim = self.simulator(PRELOAD)
        broker = self.broker()
        gw = self.gateway(sim, self.screen(SCREEN), "--mqtt", broker.url())
        gw.wait_stderr("MQTT: connected")
        broker.stop()
        lost = gw.wait_stderr("lost")
        time.sleep(1.5)
        broker.start()  # the same port, with nothing retained
        gw.wait_stderr("MQTT: connected", after=lost, timeout=15)
        live = self.subscriber(broker, PREFIX + "/#")
        self.assertEqual(live.wait_state(topic("level"), lambda s: s["values"])["values"], [11, 22])
        self.assertEqual(live.wait_topic(topic("status"))[0], "online")


if __name__ == "__main__":
    unittest.main()
