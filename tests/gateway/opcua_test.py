"""brenlow-gateway's OPC UA server with node-opcua-client: the address space
from the screen file, values with their status and source timestamp,
subscriptions, writes confirmed in the controller's memory, the controller
stopped and back, a write that waits while other clients are served, and
each security mode, user and certificate the server takes or refuses."""

import os
import socket
import stat
import subprocess
import time
import unittest

from opcua_support import (APP_URI, BOOLEAN, DOUBLE, FLOAT, INT16, INT32, READ, READ_WRITE,
                           UINT16, UINT32, OpcuaClient, OpcuaTestCase, client_certificate,
                           gateway_env, read_bytes, thumbprint)
from gateway_support import PEER_TIMEOUT

SCREEN = """var X:0:4                     inputs
var M:10:1         writable   flag
var D:100:2        writable   setpoints description "Two set points"
var D:110:2/float  writable   temperature
var D:112:1/s16               level
var D:113:1/hex               mask
var D:114:2/s32-hi            wide
var CV32:200:2                parts
var D:120:1/s16    writable   oil scale 0.1 offset -40 unit "\u00b0C" range -40 160
var D:121:1        writable   speed scale 2 unit "furlongs"
modbus holding 0 D:300:2
"""
PRELOAD = ("--preload=X:1=1,X:3=1,M:10=1,D:100=5,6,D:110=0,16320,D:112=65535,D:113=4660,"
           "D:114=65535,65534,CV32:200=70000,D:120=650,D:121=21,D:300=9")

# Each point: its NodeId, DataType, ValueRank, ArrayDimensions, AccessLevel
# and value as the preload makes it.
POINTS = [
    ("inputs", BOOLEAN, 1, [4], READ, [False, True, False, True]),
    ("flag", BOOLEAN, -1, None, READ_WRITE, True),
    ("setpoints", UINT16, 1, [2], READ_WRITE, [5, 6]),
    ("temperature", FLOAT, -1, None, READ_WRITE, 1.5),
    ("level", INT16, -1, None, READ, -1),
    ("mask", UINT16, -1, None, READ, 0x1234),
    ("wide", INT32, -1, None, READ, -2),
    ("parts", UINT32, -1, None, READ, 70000),
    ("oil", DOUBLE, -1, None, READ_WRITE, 25.0),
    ("speed", DOUBLE, -1, None, READ_WRITE, 42.0),
]
OIL = "ns=1;s=oil"
SETPOINTS = "ns=1;s=setpoints"
# A host core bound: a request given up after --timeout-ms 200 and one
# retry, then the next turn.
STALE_BOUND_S = 3


def node(name):
    return "ns=1;s=" + name


class AddressSpaceTest(OpcuaTestCase):
    def test_points_browse_and_read_with_types_and_truth(self):
        self.start_gateway(SCREEN, sim_args=(PRELOAD,))
        c = self.client()
        objects = c.call("browse", node="ns=0;i=85")["refs"]
        line = [r for r in objects if r["name"] == "gateway"]
        self.assertEqual(len(line), 1, objects)
        self.assertEqual((line[0]["node"], line[0]["ns"], line[0]["cls"]),
                         ("ns=1;s=line.gateway", 1, "Object"))
        children = c.call("browse", node=line[0]["node"])["refs"]
        names = [r["name"] for r in children]
        # Only var points, in the screen's order; the Modbus mapping is not there.
        self.assertEqual(names, [p[0] for p in POINTS] + ["Diagnostics"])
        for r in children[:-1]:
            self.assertEqual((r["node"], r["display"], r["cls"]),
                             (node(r["name"]), r["name"], "Variable"))

        before = time.time() * 1000
        values = self.wait_read_all(c)
        for (name, dtype, rank, dims, access, expected), value in zip(POINTS, values):
            with self.subTest(point=name):
                a = c.call("attrs", node=node(name))
                self.assertEqual((a["dataType"], a["valueRank"], a["dims"], a["access"]),
                                 (dtype, rank, dims, access))
                self.assertEqual(value["status"], "Good")
                if dtype == FLOAT:
                    self.assertAlmostEqual(value["value"], expected, places=5)
                else:
                    self.assertEqual(value["value"], expected)
                # The time of the read the value came from: a recent one.
                self.assertGreater(value["source"], before - 5000)
                self.assertLess(value["source"], time.time() * 1000 + 1000)
        self.assertEqual(c.call("attrs", node=SETPOINTS)["description"], "Two set points")

    def wait_read_all(self, c):
        deadline = time.monotonic() + PEER_TIMEOUT
        while True:
            values = c.call("read", nodes=[node(p[0]) for p in POINTS])["values"]
            if all(v["status"] == "Good" for v in values):
                return values
            self.assertLess(time.monotonic(), deadline, values)
            time.sleep(0.05)

    def test_engineering_units_range_and_diagnostics(self):
        self.start_gateway(SCREEN, sim_args=(PRELOAD,))
        c = self.client()
        props = {r["name"]: r["node"] for r in c.call("browse", node=OIL)["refs"]}
        self.assertEqual(sorted(props), ["EURange", "EngineeringUnits"])
        eu, eurange = [v["value"] for v in
                       c.call("read", nodes=[props["EngineeringUnits"], props["EURange"]])
                       ["values"]]
        # UNECE "CEL", its letters as the unit id.
        self.assertEqual(eu["unitId"], (ord("C") << 16) | (ord("E") << 8) | ord("L"))
        self.assertEqual(eu["namespaceUri"], "http://www.opcfoundation.org/UA/units/un/cefact")
        self.assertEqual(eu["displayName"]["text"], "\u00b0C")
        self.assertEqual((eurange["low"], eurange["high"]), (-40, 160))
        # A unit not in the table: its text alone, no id.
        speed = {r["name"]: r["node"] for r in c.call("browse", node=node("speed"))["refs"]}
        self.assertEqual(sorted(speed), ["EngineeringUnits"])
        unknown = c.call("read", nodes=[speed["EngineeringUnits"]])["values"][0]["value"]
        self.assertEqual((unknown["unitId"], unknown["displayName"]["text"]), (-1, "furlongs"))

        diag = {r["name"]: r["node"] for r in
                c.call("browse", node="ns=1;s=line.gateway.Diagnostics")["refs"]}
        self.assertEqual(sorted(diag), ["Failures", "Frames", "LateReplies", "LinkState",
                                        "LinkUp", "ReadCycles", "Retries"])
        self.wait_read(c, diag["LinkUp"], lambda v: v["value"] is True, what="link up")
        frames = c.call("read", nodes=[diag["Frames"], diag["LinkState"]])["values"]
        # node-opcua gives a UInt64 as [high, low].
        self.assertGreater(frames[0]["value"][1], 0)
        self.assertEqual(frames[1]["value"], "open")


class TruthTest(OpcuaTestCase):
    def test_never_read_then_live_then_stopped_and_back(self):
        self.start_gateway(SCREEN, sim_args=(PRELOAD,), paused=True)
        c = self.client()
        first = c.call("read", nodes=[OIL])["values"][0]
        self.assertEqual((first["status"], first["value"]), ("BadWaitingForInitialData", None))
        c.call("subscribe", nodes=[OIL], interval=50)
        self.resume(self.sim)
        i, live = c.wait_change(lambda ch: ch["status"] == "Good", what="a Good value")
        self.assertEqual(live["value"], 25.0)
        # Stopped: the last value, Uncertain, its own (older) time, within the bound.
        self.pause(self.sim)
        paused = time.monotonic()
        _, stale = c.wait_change(lambda ch: ch["status"] != "Good", after=i + 1,
                                 timeout=STALE_BOUND_S + 2, what="a value no longer Good")
        self.assertLess(time.monotonic() - paused, STALE_BOUND_S)
        self.assertEqual(stale["status"], "UncertainLastUsableValue")
        self.assertEqual(stale["value"], 25.0)
        # The time of the last read before the pause (a reply on its way
        # then may still have come in).
        self.assertGreaterEqual(stale["source"], live["source"])
        self.assertLessEqual(stale["source"], paused_wall(paused) + 500)
        read = c.call("read", nodes=[OIL])["values"][0]
        self.assertEqual(read["status"], "UncertainLastUsableValue")
        # Back: Good again, with a newer time.
        self.resume(self.sim)
        _, back = c.wait_change(lambda ch: ch["status"] == "Good" and ch["source"] > stale["source"],
                                after=i + 1, what="Good again")
        self.assertEqual(back["value"], 25.0)

    def test_subscription_delivers_each_change_of_value(self):
        # The controller's word drifts by itself: each read cycle a new value.
        self.start_gateway("var D:100:1 ramp\n", sim_args=("--ramp", "D:100=1", "--ramp-ms",
                                                            "100"))
        c = self.client()
        c.call("subscribe", nodes=[node("ramp")], interval=50)
        c.wait_change(lambda ch: ch["status"] == "Good", what="a first value")
        start = len(c.changes)
        c.wait_change(lambda ch: True, after=start + 5, timeout=5, what="five more changes")
        values = [ch["value"] for ch in c.changes[start:start + 6]]
        self.assertEqual(values, sorted(values), values)
        self.assertEqual(len(set(values)), len(values), values)


def paused_wall(monotonic_at):
    """A monotonic moment as wall time in ms."""
    return (time.time() - (time.monotonic() - monotonic_at)) * 1000


class WriteTest(OpcuaTestCase):
    def test_writes_confirmed_in_memory_and_refusals(self):
        gw = self.start_gateway(SCREEN, sim_args=(PRELOAD,), anonymous=True)
        c = self.client()
        self.wait_read(c, SETPOINTS, lambda v: v["status"] == "Good")
        cases = [
            # node, type, value, status, memory expected after
            (SETPOINTS, "UInt16", [7, 8], "Good", {("D", "100"): 7, ("D", "101"): 8}),
            (OIL, "Double", 30.5, "Good", {("D", "120"): 705}),
            (node("flag"), "Boolean", False, "Good", {("M", "10"): None}),
            (node("temperature"), "Float", -2.5, "Good", {("D", "111"): 49184}),
            (OIL, "Double", 1e9, "BadOutOfRange", {("D", "120"): 705}),
            (OIL, "Float", 3.0, "BadTypeMismatch", {("D", "120"): 705}),
            (SETPOINTS, "UInt16", [1, 2, 3], "BadTypeMismatch", {("D", "100"): 7}),
            (SETPOINTS, "UInt16", 4, "BadTypeMismatch", {("D", "100"): 7}),
            # A point without "writable": its AccessLevel has no write.
            (node("level"), "Int16", 3, "BadUserAccessDenied", {("D", "112"): 65535}),
        ]
        for target, dtype, value, status, memory in cases:
            with self.subTest(node=target, value=value):
                r = c.call("write", node=target, type=dtype, value=value)
                self.assertEqual(r["status"], status)
                # Answered once the controller holds it: its dump (written
                # before its reply) has it already.
                held = self.sim.memory()
                for (area, address), expected in memory.items():
                    self.assertEqual(held.get(area, {}).get(address), expected)
        # Each acknowledged write: one line with the user and the client.
        acknowledged = [l for l in gw.stderr if "acknowledged by the controller" in l]
        self.assertEqual(len(acknowledged), 4, acknowledged)
        self.assertIn("write D:100 (setpoints)=7,8 acknowledged by the controller, for OPC UA "
                      "user alice, client " + APP_URI, acknowledged[0])
        # The value read back after the write.
        self.wait_read(c, OIL, lambda v: v["status"] == "Good" and v["value"] == 30.5)
        # Anonymous sessions read but do not write.
        anon = self.client(user=None)
        self.assertEqual(anon.call("read", nodes=[OIL])["values"][0]["status"], "Good")
        r = anon.call("write", node=OIL, type="Double", value=20.0)
        self.assertEqual(r["status"], "BadUserAccessDenied")
        # A clean stop, its clients still connected: exit 0 (and under the
        # sanitizers nothing leaked).
        self.assertExit(gw.interrupt(), 0)

    def test_write_held_while_the_controller_is_away_is_not_sent(self):
        self.start_gateway(SCREEN, "--write-max-age-s", "1", sim_args=(PRELOAD,))
        c = self.client()
        self.wait_read(c, SETPOINTS, lambda v: v["status"] == "Good")
        self.pause(self.sim)
        self.wait_read(c, SETPOINTS, lambda v: v["status"] == "UncertainLastUsableValue",
                       timeout=STALE_BOUND_S + 2)
        started = time.monotonic()
        r = c.call("write", node=SETPOINTS, type="UInt16", value=[9, 9])
        self.assertEqual(r["status"], "BadNoCommunication")
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.resume(self.sim)
        self.wait_read(c, SETPOINTS, lambda v: v["status"] == "Good")
        self.assertEqual(self.sim.memory()["D"]["100"], 5)

    def test_other_clients_served_while_a_write_waits(self):
        # Every reply 150 ms late (the gateway waits 200): a write waits for
        # its turn and its acknowledgement.
        self.start_gateway("var D:100:1 writable target\nvar D:200:1 ramp\n",
                           sim_args=("--delay-ms", "150", "--ramp", "D:200=1", "--ramp-ms",
                                     "50"))
        writer = self.client()
        other = self.client(user="bob")
        self.wait_read(other, node("ramp"), lambda v: v["status"] == "Good")
        other.call("subscribe", nodes=[node("ramp")], interval=50)
        before = len(other.changes)
        started = time.monotonic()
        rid = writer.send("write", node=node("target"), type="UInt16", value=1234)
        reads = []
        reply = None
        while reply is None:
            t = time.monotonic()
            other.call("read", nodes=[node("ramp")])
            other.call("browse", node="ns=1;s=line.gateway")
            reads.append(time.monotonic() - t)
            with writer._cond:
                reply = writer.replies.pop(rid, None)
            self.assertLess(time.monotonic() - started, 15, "the write never ended")
        waited = time.monotonic() - started
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["status"], "Good")
        self.sim.wait_memory({("D", "100"): 1234})
        self.assertGreater(waited, 0.15)
        # Served meanwhile, each at once, the subscription fed by the cycles.
        self.assertGreater(len(reads), 3, reads)
        self.assertLess(max(reads), 0.5, reads)
        self.assertGreaterEqual(len(other.changes) - before, 1, other.changes)


class SecurityTest(OpcuaTestCase):
    def endpoints(self):
        c = OpcuaClient(self.workdir)
        self.addCleanup(c.close)
        found = c.call("endpoints", timeout=30, endpoint=self.endpoint,
                       pki=os.path.join(self.workdir, "client-pki"))["endpoints"]
        for e in found:
            self.assertEqual((e["url"], e["server"]), (self.endpoint, "urn:brenlow:gateway"))
        return sorted((e["policy"], e["mode"]) for e in found)

    def test_each_security_mode_with_a_trusted_certificate(self):
        cert, key, der = client_certificate(self.workdir, "trusted")
        self.start_gateway(SCREEN, sim_args=(PRELOAD,), trusted=[der])
        self.assertEqual(self.endpoints(), [("Basic256Sha256", "Sign"),
                                            ("Basic256Sha256", "SignAndEncrypt"),
                                            ("None", "None")])
        for mode in ("None", "Sign", "SignAndEncrypt"):
            with self.subTest(mode=mode):
                c = self.client(mode=mode, cert=cert, key=key)
                value = self.wait_read(c, OIL, lambda v: v["status"] == "Good")
                self.assertEqual(value["value"], 25.0)
                c.call("close")

    def test_certificate_created_once_then_kept(self):
        gw = self.start_gateway(SCREEN, sim_args=(PRELOAD,))
        created = gw.stderr[gw.wait_stderr("OPC UA: created the server's certificate")]
        cert = os.path.join(self.pki, "own", "cert.der")
        key = os.path.join(self.pki, "own", "private", "key.der")
        self.assertIn(thumbprint(cert), created)
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(key)).st_mode), 0o700)
        # The host's name among the certificate's names, and the application URI.
        names = subprocess.run(["openssl", "x509", "-inform", "der", "-in", cert, "-noout",
                                "-ext", "subjectAltName"], capture_output=True, text=True,
                               check=True, timeout=30).stdout
        self.assertIn("DNS:" + socket.gethostname(), names)
        self.assertIn("URI:urn:brenlow:gateway", names)
        before = read_bytes(key)
        self.assertExit(gw.interrupt(), 0)
        again = self.gateway(self.sim, os.path.join(self.workdir, "gateway.screen"),
                             "--opcua-listen", "127.0.0.1:%d" % self.ua_port, "--opcua-pki",
                             self.pki, "--opcua-users", self.users_file(),
                             ready="OPC UA: serving", env=gateway_env())
        self.assertFalse(any("created" in line for line in again.stderr), again.stderr)
        self.assertEqual(read_bytes(key), before)
        self.assertEqual(self.wait_read(self.client(), OIL,
                                        lambda v: v["status"] == "Good")["value"], 25.0)

    def test_untrusted_certificate_refused_logged_and_kept(self):
        gw = self.start_gateway(SCREEN, sim_args=(PRELOAD,))
        cert, key, der = client_certificate(self.workdir, "stranger")
        c = OpcuaClient(self.workdir)
        self.addCleanup(c.close)
        r = c.attempt("connect", timeout=30, endpoint=self.endpoint, mode="SignAndEncrypt",
                      cert=cert, key=key, user="alice", password="s3cret-Alice",
                      pki=os.path.join(self.workdir, "client-pki"))
        self.assertFalse(r["ok"], r)
        line = gw.stderr[gw.wait_stderr("client certificate rejected")]
        self.assertIn("CN=stranger", line)
        self.assertIn(thumbprint(der), line)
        self.assertEqual(read_bytes(os.path.join(self.pki, "rejected", thumbprint(der) + ".der")),
                         read_bytes(der))

    def test_wrong_password_and_anonymous_refused(self):
        gw = self.start_gateway(SCREEN, sim_args=(PRELOAD,))
        for identity in ({"user": "alice", "password": "wrong"}, {"user": "mallory",
                                                                   "password": "x"}, {}):
            with self.subTest(identity=identity):
                c = OpcuaClient(self.workdir)
                self.addCleanup(c.close)
                r = c.attempt("connect", timeout=30, endpoint=self.endpoint,
                              pki=os.path.join(self.workdir, "client-pki"), **identity)
                self.assertFalse(r["ok"], r)
        gw.wait_stderr("OPC UA: login refused for user mallory")
        self.assertFalse(any("wrong" in l for l in gw.stderr), gw.stderr)

    def test_no_none_policy_off_loopback(self):
        cert, key, der = client_certificate(self.workdir, "trusted")
        self.start_gateway(SCREEN, sim_args=(PRELOAD,), host="0.0.0.0", trusted=[der])
        self.assertEqual(self.endpoints(), [("Basic256Sha256", "Sign"),
                                            ("Basic256Sha256", "SignAndEncrypt")])
        c = OpcuaClient(self.workdir)
        self.addCleanup(c.close)
        r = c.attempt("connect", timeout=30, endpoint=self.endpoint, user="alice",
                      password="s3cret-Alice", pki=os.path.join(self.workdir, "client-pki"))
        self.assertFalse(r["ok"], r)
        # The same server, with security: served.
        secure = self.client(mode="SignAndEncrypt", cert=cert, key=key)
        self.assertEqual(self.wait_read(secure, OIL, lambda v: v["status"] == "Good")["value"],
                         25.0)

if __name__ == "__main__":
    unittest.main()
