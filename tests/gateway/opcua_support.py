"""The gateway's OPC UA server against node-opcua-client (tests/node_modules,
installed by scripts/install-deps): a client process per session, driven by
JSON lines (opcua_client.js), and a gateway started with a PKI folder and a
users file of its own."""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import threading
import time

from gateway_support import GatewayTestCase, PEER_TIMEOUT, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "opcua_client.js")
MODULES = os.path.join(HERE, "..", "node_modules", "node-opcua-client")
NODE = shutil.which("node") or "/usr/bin/node"
USERS = {"alice": "s3cret-Alice", "bob": "b0b:with:colons"}
APP_URI = "urn:brenlow:test-client"
CONNECT_TIMEOUT = 30  # node-opcua's first start creates its own PKI folder
TSAN_SUPPRESSIONS = os.path.join(HERE, "tsan-open62541.supp")

# DataType NodeIds of namespace 0.
BOOLEAN, INT16, UINT16, INT32, UINT32, FLOAT, DOUBLE = (
    "ns=0;i=1", "ns=0;i=4", "ns=0;i=5", "ns=0;i=6", "ns=0;i=7", "ns=0;i=10", "ns=0;i=11")
READ, READ_WRITE = 1, 3


class OpcuaClient:
    """node running opcua_client.js: requests answered in order, a
    subscription's changes kept as they come."""

    def __init__(self, workdir):
        self.proc = subprocess.Popen([NODE, CLIENT], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, cwd=workdir, start_new_session=True)
        self.replies = {}
        self.changes = []
        self._ids = 0
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.startswith("{"):
                continue
            message = json.loads(line)
            with self._cond:
                if "event" in message:
                    self.changes.append(message)
                else:
                    self.replies[message["id"]] = message
                self._cond.notify_all()

    def send(self, op, **request):
        """Sends a request; its id, for reply()."""
        self._ids += 1
        request.update(id=self._ids, op=op)
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self._ids

    def reply(self, rid, timeout=PEER_TIMEOUT):
        deadline = time.monotonic() + timeout
        with self._cond:
            while rid not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("no reply to request %d" % rid)
                self._cond.wait(min(left, 0.2))
            return self.replies.pop(rid)

    def call(self, op, timeout=PEER_TIMEOUT, **request):
        """The reply to op, which must succeed."""
        r = self.reply(self.send(op, **request), timeout)
        if not r["ok"]:
            raise AssertionError("%s failed: %s" % (op, r["error"]))
        return r

    def attempt(self, op, timeout=PEER_TIMEOUT, **request):
        return self.reply(self.send(op, **request), timeout)

    def wait_change(self, predicate, timeout=PEER_TIMEOUT, after=0, what="a change"):
        """The first change from index `after` on that predicate accepts, as
        (index, change)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(after, len(self.changes)):
                    if predicate(self.changes[i]):
                        return i, self.changes[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s among %s" % (what, self.changes[after:][-10:]))
                self._cond.wait(min(left, 0.2))

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(PEER_TIMEOUT)
        self.proc.stdout.close()


def client_certificate(workdir, name, uri=APP_URI):
    """A self-signed client certificate for uri (its subjectAltName, as an
    OPC UA application's must be), as (cert.pem, key.pem, cert.der)."""
    base = os.path.join(workdir, name)
    config = ("[req]\ndistinguished_name=dn\n[dn]\n[v3]\n"
              "subjectAltName=URI:%s,DNS:localhost\n"
              "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,"
              "dataEncipherment\nextendedKeyUsage=clientAuth\n"
              "basicConstraints=critical,CA:FALSE\n" % uri)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-keyout", base + ".key", "-out", base + ".pem", "-subj", "/CN=" + name,
                    "-extensions", "v3", "-config", "/dev/stdin"], input=config, text=True,
                   check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-in", base + ".pem", "-outform", "der", "-out",
                    base + ".der"], check=True, capture_output=True, timeout=60)
    return base + ".pem", base + ".key", base + ".der"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def thumbprint(path):
    """A DER certificate's SHA-1 thumbprint, as hex."""
    return hashlib.sha1(read_bytes(path)).hexdigest()


def gateway_env():
    """The environment of a gateway: under ThreadSanitizer with the OPC UA
    stack's own lock order suppressed."""
    env = dict(os.environ)
    if "TSAN_OPTIONS" in env:
        env["TSAN_OPTIONS"] += ":suppressions=" + TSAN_SUPPRESSIONS
    return env


class OpcuaTestCase(GatewayTestCase):
    def setUp(self):
        super().setUp()
        if not os.path.isdir(MODULES):
            self.fail("no node-opcua-client in tests/node_modules: run scripts/install-deps")

    def users_file(self):
        path = os.path.join(self.workdir, "opcua-users")
        with open(path, "w") as f:
            f.write("# test users\n")
            for user, password in USERS.items():
                f.write("%s:%s\n" % (user, password))
        os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
        return path

    def start_gateway(self, screen, *args, sim_args=(), host="127.0.0.1", anonymous=False,
                      paused=False, trusted=()):
        """The simulator (stopped from the start when paused) and a gateway
        serving OPC UA for it, the client certificates trusted (DER files)
        in its PKI folder's trusted/."""
        self.sim = self.simulator(*sim_args)
        if paused:
            self.pause(self.sim)
        self.ua_port = free_port()
        self.pki = os.path.join(self.workdir, "pki")
        os.makedirs(os.path.join(self.pki, "trusted"), exist_ok=True)
        for der in trusted:
            shutil.copy(der, os.path.join(self.pki, "trusted"))
        extra = ["--opcua-anonymous"] if anonymous else []
        self.gw = self.gateway(self.sim, self.screen(screen), "--opcua-listen",
                               "%s:%d" % (host, self.ua_port), "--opcua-pki", self.pki,
                               "--opcua-users", self.users_file(), *extra, *args,
                               ready="OPC UA: serving", env=gateway_env())
        self.endpoint = "opc.tcp://127.0.0.1:%d/brenlow" % self.ua_port
        return self.gw

    def client(self, user="alice", timeout=CONNECT_TIMEOUT, **connect):
        """A client with a session: as user (None: anonymous), on the None
        endpoint unless mode says otherwise."""
        c = OpcuaClient(self.workdir)
        self.addCleanup(c.close)
        if user:
            connect.update(user=user, password=USERS[user])
        c.call("connect", timeout=timeout, endpoint=self.endpoint,
               pki=os.path.join(self.workdir, "client-pki"), **connect)
        return c

    def wait_read(self, client, node, accept, timeout=PEER_TIMEOUT, what="value"):
        """Reads node until accept takes its DataValue."""
        deadline = time.monotonic() + timeout
        while True:
            value = client.call("read", nodes=[node])["values"][0]
            if accept(value):
                return value
            if time.monotonic() > deadline:
                raise AssertionError("%s never came: last %s" % (what, value))
            time.sleep(0.05)
