"""brenlow-gateway's OPC UA server attacked: random bytes and truncated OPC
UA binary messages on its port, sessions opened and dropped by the hundred,
a read and a browse far past the limits. Meanwhile a normal client keeps reading and
writing; after it, the gateway holds no more descriptors than before, its
memory has not grown past a bound, and every confirmed write is in the
controller. The garbage runs BRENLOW_OPCUA_ATTACK_S seconds (default 3;
60 for the long run)."""

import os
import random
import socket
import struct
import threading
import time
import unittest

from opcua_support import USERS, OpcuaTestCase
from gateway_support import PEER_TIMEOUT

SCREEN = "var D:100:2 writable setpoints\nvar D:120:1/s16 oil scale 0.1 offset -40\n"
ATTACK_S = float(os.environ.get("BRENLOW_OPCUA_ATTACK_S", "3"))
SESSIONS = 200
# What the attacks may leave grown: allocator pools and the stack's caches.
MEMORY_BOUND_KB = 2 * 1024
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ


def hello(endpoint):
    """An OPC UA binary Hello message for endpoint."""
    url = endpoint.encode()
    body = struct.pack("<IIIIII", 0, 65535, 65535, 0, 0, len(url)) + url
    return b"HELF" + struct.pack("<I", 8 + len(body)) + body


def garbage(endpoint, rng):
    """One connection's worth of trouble: random bytes, a Hello cut short, a
    Hello that claims a huge size, or a Hello followed by a message of noise."""
    h = hello(endpoint)
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randbytes(rng.randrange(1, 4096))
    if kind == 1:
        return h[:rng.randrange(1, len(h))]
    if kind == 2:
        return b"HELF" + struct.pack("<I", 0x7FFFFFF0) + h[8:]
    noise = rng.randbytes(rng.randrange(0, 2048))
    return h + b"MSGF" + struct.pack("<I", 8 + len(noise) + rng.randrange(0, 64)) + noise


def attack(port, endpoint, seconds, seed):
    """Connections of garbage until seconds have passed; how many were made."""
    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    count = 0
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), 2) as s:
                s.settimeout(0.5)
                s.sendall(garbage(endpoint, rng))
                if rng.randrange(2):
                    try:
                        s.recv(4096)
                    except OSError:
                        pass
            count += 1
        except OSError:
            count += 1  # refused or reset: also what garbage may get
    return count


def attacks(port, endpoint, seconds, threads=4):
    """attack() from several connections at once; how many were made."""
    counts = [0] * threads

    def one(i):
        counts[i] = attack(port, endpoint, seconds, 100 + i)

    workers = [threading.Thread(target=one, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(seconds + PEER_TIMEOUT)
    return sum(counts)


def huge_requests(client):
    """A read and a browse of many nodes, past the limit (50,000) and within
    it (9,000): their results by (service, count)."""
    return {(service, count): client.call("huge", timeout=30, service=service, node=target,
                                          count=count)
            for service, target in (("read", "ns=1;s=oil"), ("browse", "ns=1;s=line.gateway"))
            for count in (50000, 9000)}


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class AttackTest(OpcuaTestCase):
    def test_garbage_churn_and_huge_requests_leave_it_serving_without_leaks(self):
        gw = self.start_gateway(SCREEN, "--opcua-max-sessions", "40",
                                sim_args=("--preload=D:100=1,2,D:120=650",))
        pid = gw.proc.pid
        normal = self.client(sessionTimeout=int(ATTACK_S * 1000) + 60000)
        self.wait_read(normal, "ns=1;s=oil", lambda v: v["status"] == "Good")
        # Idle while the garbage runs: its session outlives it.
        attacker = self.client(user="bob", sessionTimeout=int(ATTACK_S * 1000) + 60000)
        churn = dict(endpoint=self.endpoint, user="bob", password=USERS["bob"], parallel=10,
                     pki=os.path.join(self.workdir, "client-pki"))
        # A first round of each, so that what the server keeps for good
        # (its buffers, the allocator's pools) is there before measuring.
        attacks(self.ua_port, self.endpoint, 0.5)
        attacker.call("churn", timeout=60, count=20, **churn)
        huge_requests(attacker)
        self.wait_sessions_gone(pid)
        fds, rss = descriptors(pid), resident_kb(pid)

        writes = []
        stop = threading.Event()

        def served():
            """The normal client's reads and writes while the attacks run."""
            value = 0
            while not stop.is_set():
                value += 1
                self.assertEqual(normal.call("read", nodes=["ns=1;s=oil"])["values"][0]
                                 ["status"], "Good")
                r = normal.call("write", node="ns=1;s=setpoints", type="UInt16",
                                value=[value, value + 1])
                self.assertEqual(r["status"], "Good")
                writes.append(value)

        errors = []
        worker = threading.Thread(target=lambda: self.guard(served, errors))
        worker.start()
        try:
            made = attacks(self.ua_port, self.endpoint, ATTACK_S)
            opened = attacker.call("churn", timeout=120, count=SESSIONS, **churn)["opened"]
            # Far past the limit on nodes per request: refused, not served.
            huge = huge_requests(attacker)
        finally:
            stop.set()
            worker.join(PEER_TIMEOUT * 3)
        self.assertEqual(errors, [])
        self.assertGreater(made, 10)
        self.assertEqual(opened, SESSIONS)
        for (service, count), r in huge.items():
            self.assertEqual(r["status"], "Refused" if count > 10000 else "Good",
                             (service, count, r))
        self.assertGreater(len(writes), 0)
        # Every confirmed write in the controller: the last one's values.
        self.sim.wait_memory({("D", "100"): writes[-1], ("D", "101"): writes[-1] + 1})
        self.assertEqual(normal.call("read", nodes=["ns=1;s=setpoints"])["values"][0]["status"],
                         "Good")

        self.wait_sessions_gone(pid, fds)
        self.assertLessEqual(descriptors(pid), fds)
        # A sanitizer's runtime holds freed memory back (ASan's quarantine):
        # there the leak check at the clean stop below stands for this bound.
        if not SANITIZED:
            self.assertLess(resident_kb(pid) - rss, MEMORY_BOUND_KB)
        self.assertExit(gw.interrupt(), 0)

    @staticmethod
    def guard(work, errors):
        try:
            work()
        except BaseException as e:  # noqa: B902 - reported by the test's thread
            errors.append(e)

    def wait_sessions_gone(self, pid, fds=None, timeout=15):
        """Until the abandoned sessions timed out (2 s) and the channels
        closed: the descriptors down to fds, or steady when none is given."""
        deadline = time.monotonic() + timeout
        last = -1
        while True:
            now = descriptors(pid)
            if (fds is not None and now <= fds) or (fds is None and now == last):
                return
            if time.monotonic() > deadline:
                return
            last = now
            time.sleep(2.5 if fds is None else 0.2)


if __name__ == "__main__":
    unittest.main()
