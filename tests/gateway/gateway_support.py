"""Runs brenlow-gateway against brenlow-sim on a pseudo-terminal and against
real peers started here on 127.0.0.1 with ports of their own: a Mosquitto
broker with a generated configuration, its clients, mbpoll and pymodbus."""

import getpass
import itertools
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2e_support import E2ETestCase  # noqa: E402

GATEWAY = os.environ.get("BRENLOW_GATEWAY", "")
PEER_TIMEOUT = 10  # seconds for a peer to start or answer


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_peer(proc, grace=3):
    """SIGTERM, then SIGKILL when the peer has not exited within grace
    seconds: a mosquitto_sub receiving messages was seen not to exit on
    SIGTERM, and a peer left running keeps its output pipe open."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(PEER_TIMEOUT)


def wait_listening(port, proc=None, timeout=PEER_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("the peer on port %d exited with %d" % (port, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


class Certificates:
    """A CA, a server certificate and a client certificate it signed, and a
    second CA that signed nothing here, made with openssl in workdir; more
    server certificates of the CA on asking (for another name, expired)."""

    def __init__(self, workdir):
        self.dir = workdir
        self.ca = self._path("ca.crt")
        self.other_ca = self._path("other-ca.crt")
        self.server_cert = self._path("server.crt")
        self.server_key = self._path("server.key")
        self.client_cert = self._path("client.crt")
        self.client_key = self._path("client.key")
        self._self_signed("ca", "brenlow test CA")
        self._self_signed("other-ca", "another CA")
        self.server("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost")
        self._signed("client", "gateway", None)

    def server(self, name, subject, names, days=2):
        """A server certificate of the CA for names (subjectAltName), valid
        for days from now (a negative count: expired), as (cert, key)."""
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n" % names)
        self._signed(name, subject, ext, days)
        return self._path(name + ".crt"), self._path(name + ".key")

    def _signed(self, name, subject, ext, days=2):
        self._run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  self._path(name + ".key"), "-out", self._path(name + ".csr"),
                  "-subj", "/CN=" + subject)
        self._run("x509", "-req", "-in", self._path(name + ".csr"), "-CA", self.ca,
                  "-CAkey", self._path("ca.key"), "-CAcreateserial", "-days", str(days),
                  "-out", self._path(name + ".crt"), *(["-extfile", ext] if ext else []))

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _self_signed(self, name, subject):
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                  "-keyout", self._path(name + ".key"), "-out", self._path(name + ".crt"),
                  "-subj", "/CN=" + subject)

    def _run(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class Broker:
    """mosquitto on its own port of 127.0.0.1, running as the test's user,
    anonymous or with a password file, plain or with TLS (the certificates'
    server certificate, or server's (cert, key))."""

    def __init__(self, workdir, users=None, certs=None, port=None, client_certs=False,
                 server=None):
        self.workdir = workdir
        self.port = port or free_port()
        self.tls = certs is not None
        self.conf = os.path.join(workdir, "mosquitto-%d.conf" % self.port)
        lines = ["user %s" % getpass.getuser(), "listener %d 127.0.0.1" % self.port,
                 "persistence false", "log_dest stderr"]
        if users:
            passwords = os.path.join(workdir, "passwords-%d" % self.port)
            open(passwords, "w").close()
            for user, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", passwords, user, password],
                               check=True, capture_output=True, timeout=PEER_TIMEOUT)
            lines += ["allow_anonymous false", "password_file %s" % passwords]
        else:
            lines.append("allow_anonymous true")
        if certs:
            cert, key = server or (certs.server_cert, certs.server_key)
            lines += ["cafile %s" % certs.ca, "certfile %s" % cert, "keyfile %s" % key]
            if client_certs:
                lines.append("require_certificate true")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(workdir, "mosquitto-%d.log" % self.port), "a")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        try:
            wait_listening(self.port, self.proc)
        except BaseException:
            stop_peer(self.proc)  # one that never listened is not left running
            raise

    def stop(self):
        if self.proc:
            stop_peer(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        self.log.close()

    def url(self, prefix="plant/line1"):
        return "%s://127.0.0.1:%d/%s" % ("mqtts" if self.tls else "mqtt", self.port, prefix)

    def client_args(self):
        return ["-h", "127.0.0.1", "-p", str(self.port)]


class Subscriber:
    """mosquitto_sub in the background: every message as (topic, retained,
    payload, correlation data), waited for by a condition. It returns once
    its subscription stands, proven by a probe message of its own that it
    received, so that nothing published after it can be missed."""

    def __init__(self, broker, topic, args=()):
        self.probe = "brenlow-test/ready/%d" % next(Subscriber._probes)
        self.proc = subprocess.Popen(
            ["mosquitto_sub", *broker.client_args(), *args, "-V", "5", "-q", "1", "-t", topic,
             "-t", self.probe, "-F", "%t\t%r\t%D\t%p"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        self.messages = []
        self._ready = False
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._wait_ready(broker, args)

    _probes = itertools.count()

    def _read(self):
        for line in self.proc.stdout:
            topic, retained, correlation, payload = line.rstrip("\n").split("\t", 3)
            with self._cond:
                if topic == self.probe:
                    self._ready = True
                else:
                    self.messages.append((topic, retained == "1", correlation, payload))
                self._cond.notify_all()

    def _wait_ready(self, broker, args):
        deadline = time.monotonic() + PEER_TIMEOUT
        while True:
            publish(broker, self.probe, "ready", *args)
            with self._cond:
                self._cond.wait_for(lambda: self._ready, 0.5)
                if self._ready:
                    return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError("mosquitto_sub on port %d never subscribed" % broker.port)

    def wait(self, predicate, timeout=PEER_TIMEOUT, after=0, what="a message"):
        """The first message from index `after` on that predicate accepts,
        as (index, message)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(after, len(self.messages)):
                    if predicate(self.messages[i]):
                        return i, self.messages[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s among %s" % (what, self.messages[after:][-20:]))
                self._cond.wait(min(left, 0.2))

    def wait_topic(self, topic, accept=lambda payload: True, **kwargs):
        _, (_, retained, correlation, payload) = self.wait(
            lambda m: m[0] == topic and accept(m[3]), what="message on " + topic, **kwargs)
        return payload, retained, correlation

    def wait_state(self, topic, accept, **kwargs):
        """The first JSON state on topic that accept takes."""
        payload, _, _ = self.wait_topic(topic, lambda p: p.startswith("{")
                                        and accept(json.loads(p)), **kwargs)
        return json.loads(payload)

    def count(self):
        with self._cond:
            return len(self.messages)

    def close(self):
        stop_peer(self.proc)
        self._reader.join(PEER_TIMEOUT)
        self.proc.stdout.close()


class MqttProbe:
    """A bare MQTT 3.1.1 client of its own on one socket, for timing: every
    PUBLISH that arrives as (monotonic ns once whole, topic, retained,
    payload), from a thread that does nothing else; publish() sends at QoS 1
    (the PUBACKs ignored). Subscriptions are at QoS 0 and stand once their
    SUBACK came."""

    def __init__(self, port, client_id):
        self.sock = socket.create_connection(("127.0.0.1", port), PEER_TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.messages = []
        self._acks = set()
        self._mid = 0
        self._cond = threading.Condition()
        self._buffer = b""
        body = self._text("MQTT") + bytes([4, 0x02]) + struct.pack(">H", 60)
        self.sock.sendall(self._packet(0x10, body + self._text(client_id)))
        kind, body = self._read_packet()
        if kind >> 4 != 2 or body[1] != 0:
            raise AssertionError("the broker refused the probe: %r" % body)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @staticmethod
    def _text(text):
        data = text.encode()
        return struct.pack(">H", len(data)) + data

    @staticmethod
    def _packet(first, body):
        length, n = b"", len(body)
        while True:
            n, digit = n >> 7, n & 0x7F
            length += bytes([digit | (0x80 if n else 0)])
            if not n:
                return bytes([first]) + length + body

    def _take(self, size):
        while len(self._buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self._buffer += chunk
        data, self._buffer = self._buffer[:size], self._buffer[size:]
        return data

    def _read_packet(self):
        first = self._take(1)[0]
        length, shift = 0, 0
        while True:
            digit = self._take(1)[0]
            length |= (digit & 0x7F) << shift
            shift += 7
            if not digit & 0x80:
                return first, self._take(length)

    def _read(self):
        try:
            while True:
                first, body = self._read_packet()
                at = time.monotonic_ns()
                with self._cond:
                    if first >> 4 == 3:
                        size = struct.unpack(">H", body[:2])[0]
                        start = 2 + size + (2 if first & 0x06 else 0)
                        self.messages.append((at, body[2:2 + size].decode(), bool(first & 1),
                                              body[start:].decode()))
                    elif first >> 4 == 9:
                        self._acks.add(struct.unpack(">H", body[:2])[0])
                    self._cond.notify_all()
        except (EOFError, OSError):
            pass

    def _next_mid(self):
        self._mid = self._mid % 65535 + 1
        return self._mid

    def subscribe(self, topic):
        mid = self._next_mid()
        self.sock.sendall(self._packet(0x82, struct.pack(">H", mid) + self._text(topic) + b"\0"))
        with self._cond:
            if not self._cond.wait_for(lambda: mid in self._acks, PEER_TIMEOUT):
                raise AssertionError("no SUBACK for %s" % topic)

    def publish(self, topic, payload):
        body = self._text(topic) + struct.pack(">H", self._next_mid()) + payload.encode()
        self.sock.sendall(self._packet(0x32, body))

    def wait(self, accept, timeout=PEER_TIMEOUT, after=0):
        """The first message from index after on that accept takes, as
        (index, message); None at the timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(after, len(self.messages)):
                    if accept(self.messages[i]):
                        return i, self.messages[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def close(self):
        try:
            self.sock.sendall(b"\xe0\x00")  # DISCONNECT
        except OSError:
            pass
        self.sock.close()
        self._reader.join(PEER_TIMEOUT)


def publish(broker, topic, payload, *args):
    """mosquitto_pub of a text payload, or of bytes through a file."""
    if isinstance(payload, bytes):
        path = os.path.join(broker.workdir, "payload")
        with open(path, "wb") as f:
            f.write(payload)
        message = ["-f", path]
    else:
        message = ["-m", payload]
    subprocess.run(["mosquitto_pub", *broker.client_args(), "-V", "5", "-q", "1", "-t", topic,
                    *message, *args], check=True, capture_output=True, timeout=PEER_TIMEOUT)


def modbus_frame(function, body, transaction=1, unit=1):
    """A Modbus TCP request: the MBAP header, then function and body."""
    pdu = bytes([function]) + body
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def modbus_exchange(port, frame, timeout=5.0):
    """Sends one raw frame and returns the reply's PDU, or None when the
    gateway closed the connection without one."""
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(frame)
        return read_reply(s)


def read_reply(sock):
    header = b""
    while len(header) < 7:
        chunk = sock.recv(7 - len(header))
        if not chunk:
            return None
        header += chunk
    length = struct.unpack(">H", header[4:6])[0]
    pdu = b""
    while len(pdu) < length - 1:
        chunk = sock.recv(length - 1 - len(pdu))
        if not chunk:
            return None
        pdu += chunk
    return pdu


class GatewayTestCase(E2ETestCase):
    """A work directory, the controller, peers and gateways a test starts,
    all stopped after it."""

    def setUp(self):
        super().setUp()
        if not os.access(GATEWAY, os.X_OK):
            self.fail("BRENLOW_GATEWAY must name the built brenlow-gateway")

    def screen(self, text, name="gateway.screen"):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def broker(self, **kwargs):
        broker = Broker(self.workdir, **kwargs)
        self.addCleanup(broker.close)
        return broker

    def subscriber(self, broker, topic, args=()):
        sub = Subscriber(broker, topic, args)
        self.addCleanup(sub.close)
        return sub

    def gateway(self, sim, screen, *args, env=None, ready="polling", retries=1):
        # A short late window keeps the return of a paused controller and
        # the watch of the line at the start short.
        gw = self.background_host("--port", sim.link, "--screen", screen, "--timeout-ms", "200",
                                  "--retries", str(retries), "--late-watch-ms", "500", *args,
                                  program=GATEWAY, env=env)
        gw.wait_stderr(ready)
        return gw

    def wait_online(self, broker, prefix="plant/line1"):
        """Until the gateway has said it is online: it subscribes to its
        /set topics before that, and the broker keeps a client's order."""
        status = self.subscriber(broker, prefix + "/status")
        status.wait_topic(prefix + "/status", lambda payload: payload == "online")

    def run_gateway(self, *args, env=None, timeout=30):
        proc = subprocess.run([GATEWAY, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout, env=env)
        return proc

    def pause(self, sim):
        """The controller stops answering, its line left open."""
        os.kill(sim.proc.pid, signal.SIGSTOP)
        self.addCleanup(self.resume, sim)

    def resume(self, sim):
        if sim.proc and sim.proc.poll() is None:
            os.kill(sim.proc.pid, signal.SIGCONT)
