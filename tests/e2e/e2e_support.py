"""Runs brenlow-host and brenlow-sim over real pseudo-terminals for the
end-to-end tests: every process is bounded in time and cleaned up."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

HOST = os.environ.get("BRENLOW_HOST", "")
SIM = os.environ.get("BRENLOW_SIM", "")
# What runs the host, when it is no program of this system (Wine for a
# Windows build); empty: the host runs by itself.
HOST_RUNNER = [os.environ["BRENLOW_HOST_RUNNER"]] if os.environ.get("BRENLOW_HOST_RUNNER") else []

HOST_TIMEOUT = 60   # seconds for one host run
START_TIMEOUT = 10  # seconds for the simulator to name its pty


class HostResult:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def json(self):
        """The host's JSON report: the last line of its output."""
        lines = [line for line in self.stdout.splitlines() if line.startswith("{")]
        if not lines:
            raise AssertionError("no JSON report in output:\n%s\nstderr:\n%s"
                                 % (self.stdout, self.stderr))
        return json.loads(lines[-1])

    def __str__(self):
        return "exit %d\nstdout:\n%s\nstderr:\n%s" % (self.returncode, self.stdout, self.stderr)


def skip_unless_runs_as(test, prefix):
    """Skips test unless the host runs under prefix (another user): root,
    setpriv, and libraries that user may read (a Qt built under root's home
    is not)."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        test.skipTest("needs root and setpriv to run the host as another user")
    probe = subprocess.run([*prefix, *HOST_RUNNER, HOST, "--version"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=HOST_TIMEOUT)
    if probe.returncode != 0:
        test.skipTest("the host does not run as that user (its libraries are out of its reach)")


# A run on a port given with --port watches the line for the late window (5 s
# by default) before its first frame. A test's own simulator carries no other
# program's answers: such runs watch 300 ms, unless the test gives
# --late-watch-ms itself or asks for the default (default_watch).
SHORT_LATE_WATCH = ("--late-watch-ms", "300")


def host_args(args, default_watch=False):
    """The arguments of a brenlow-host run, with the short late window where
    it applies."""
    given = lambda name: any(a == name or a.startswith(name + "=") for a in args)
    if default_watch or not given("--port") or given("--late-watch-ms"):
        return list(args)
    return [*SHORT_LATE_WATCH, *args]


def run_host(*args, timeout=HOST_TIMEOUT, host=None, env=None, prefix=(), default_watch=False):
    """brenlow-host (or another host program) with the arguments, to its end;
    env adds to the environment, prefix runs it (e.g. as another user);
    default_watch keeps the default late window on a --port run."""
    command = [*prefix, host] if host else [*prefix, *HOST_RUNNER, HOST]
    if not host:
        args = host_args(args, default_watch)
    proc = subprocess.run([*command, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout,
                          env={**os.environ, **env} if env else None)
    return HostResult(proc.returncode, proc.stdout, proc.stderr)


def read_terminal(leader, proc=None, timeout=30):
    """As text, all that comes out of a pseudo-terminal's leader side until
    its other side is closed everywhere, proc has ended with nothing left to
    read, or timeout seconds have passed; then the leader is closed."""
    chunks = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not select.select([leader], [], [], 0.1)[0]:
            if proc is not None and proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(leader, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(leader)
    return b"".join(chunks).decode(errors="replace")


def preload(**units):
    """--preload text from D_100=4660, M_5=1, CV32_200=7 style keywords."""
    items = []
    for key, value in units.items():
        area, address = key.split("_")
        items.append("%s:%s=%d" % (area, address, value))
    return "--preload=" + ",".join(items)


class Simulator:
    """A controller started outside the host: brenlow-sim on a pseudo-terminal
    with a link to it (in workdir, or at `link`) and a dump of its memory."""

    def __init__(self, workdir, *args, link_name="ttyPLC", link=None):
        self.link = link or os.path.join(workdir, link_name)
        self.dump = os.path.join(workdir, link_name + ".json")
        self.args = list(args)
        self.log = open(os.path.join(workdir, link_name + ".log"), "a")
        self.proc = None
        self.pty = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [SIM, "--pty", "--link", self.link, "--dump", self.dump, *self.args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log,
            start_new_session=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_TIMEOUT)
        if not ready:
            self.stop()
            raise AssertionError("brenlow-sim named no pseudo-terminal")
        self.pty = self.proc.stdout.readline().decode().strip()
        if not self.pty.startswith("/dev/"):
            self.stop()
            raise AssertionError("brenlow-sim printed %r, not a pty path" % self.pty)

    def memory(self):
        with open(self.dump) as f:
            return json.load(f)

    def wait_memory(self, expected, timeout=5.0):
        """The dump once it holds every expected area:address value, or a
        failure showing what it holds."""
        deadline = time.monotonic() + timeout
        while True:
            memory = self.memory()
            if all(memory.get(area, {}).get(address) == value
                   for (area, address), value in expected.items()):
                return memory
            if time.monotonic() > deadline:
                raise AssertionError("controller memory %s lacks %s" % (memory, expected))
            time.sleep(0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None

    def close(self):
        self.stop()
        self.log.close()


class BackgroundHost:
    """brenlow-host running on its own, its stderr watched line by line;
    prefix runs it (e.g. as another user); program, when given, runs in its
    place, with env as its environment; default_watch as for run_host."""

    def __init__(self, *args, prefix=(), program=None, env=None, default_watch=False):
        command = [program] if program else [*HOST_RUNNER, HOST]
        if not program:
            args = host_args(args, default_watch)
        self.proc = subprocess.Popen([*prefix, *command, *args], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.stdout = []
        self.stderr = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout)),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self._cond:
                lines.append(line)
                self._cond.notify_all()

    def wait_stderr(self, text, timeout=10.0, after=0):
        """Waits until text appears on a stderr line from line `after` on;
        returns that line's index."""
        return self._wait(self.stderr, text, timeout, after)

    def wait_stdout(self, text, timeout=10.0, after=0):
        """Waits until text appears on a stdout line from line `after` on;
        returns that line's index."""
        return self._wait(self.stdout, text, timeout, after)

    def _wait(self, lines, text, timeout, after):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(after, len(lines)):
                    if text in lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("host never printed %r; stdout:\n%s\nstderr:\n%s"
                                         % (text, "".join(self.stdout[-20:]),
                                            "".join(self.stderr[-20:])))
                self._cond.wait(min(left, 0.2))

    def interrupt(self, timeout=HOST_TIMEOUT):
        """Ctrl-C, then the result of the run."""
        self.proc.send_signal(signal.SIGINT)
        return self.finish(timeout)

    def finish(self, timeout=HOST_TIMEOUT):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        finally:
            self._close()
        return HostResult(self.proc.returncode, "".join(self.stdout), "".join(self.stderr))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        for reader in self._readers:
            reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class E2ETestCase(unittest.TestCase):
    """A work directory, and the simulators and hosts a test starts, removed
    after it."""

    def setUp(self):
        if not (os.access(HOST, os.X_OK) and os.access(SIM, os.X_OK)):
            self.fail("BRENLOW_HOST and BRENLOW_SIM must name the built programs")
        self.workdir = tempfile.mkdtemp(prefix="brenlow-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def simulator(self, *args, link_name="ttyPLC", link=None):
        sim = Simulator(self.workdir, *args, link_name=link_name, link=link)
        self.addCleanup(sim.close)
        return sim

    def background_host(self, *args, prefix=(), program=None, env=None, default_watch=False):
        host = BackgroundHost(*args, prefix=prefix, program=program, env=env,
                              default_watch=default_watch)
        self.addCleanup(host.kill)
        return host

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, str(result))
