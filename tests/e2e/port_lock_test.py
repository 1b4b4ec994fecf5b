"""One program per port: a second brenlow-host, or a brenlow-sim on --port,
is refused at once on a line that another of them holds, as root and as an
unprivileged user, with the holder named; the port is free again once the
holder ends."""

import os
import pty
import subprocess
import time
import tty
import unittest

from e2e_support import E2ETestCase, preload, run_host, skip_unless_runs_as, SIM

# Runs a program as nobody, with no groups of root's.
UNPRIVILEGED = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# A refusal comes at once, not after a reply timeout or a reconnect.
AT_ONCE_S = 3.0


class SecondHostRefused(E2ETestCase):
    def hold(self, port, prefix=()):
        """A watching host that has read the line, so it holds the port."""
        host = self.background_host("--port", port, "--var", "D:100:1", "--watch", "--json",
                                    "--interval", "100", prefix=prefix)
        host.wait_stdout('"statusText":"ok"')
        return host

    def assertRefused(self, port, holder, prefix=()):
        start = time.monotonic()
        second = run_host("--port", port, "--var", "D:200:1", "--json", prefix=prefix)
        self.assertLess(time.monotonic() - start, AT_ONCE_S, str(second))
        self.assertExit(second, 3)  # a port that cannot be opened
        line = "port %s is in use by brenlow-host (pid %d)" % (port, holder.proc.pid)
        self.assertIn(line, second.stderr)
        self.assertEqual(second.json(), {"error": line})

    def assertFreeAgain(self, port, holder, prefix=()):
        holder.interrupt()
        again = run_host("--port", port, "--var", "D:100:1", "--json", prefix=prefix)
        self.assertExit(again, 0)
        self.assertEqual(again.json()["vars"][0]["values"], [5])

    def test_as_root(self):
        # Root passes a device's exclusive mode: the lock holds all the same,
        # through the link as through the pty itself.
        sim = self.simulator(preload(D_100=5))
        holder = self.hold(sim.link)
        self.assertRefused(sim.link, holder)
        self.assertRefused(sim.pty, holder)
        self.assertFreeAgain(sim.link, holder)

    def test_as_an_unprivileged_user(self):
        skip_unless_runs_as(self, UNPRIVILEGED)
        sim = self.simulator(preload(D_100=5))
        os.chmod(sim.pty, 0o666)
        holder = self.hold(sim.pty, UNPRIVILEGED)
        self.assertRefused(sim.pty, holder, UNPRIVILEGED)
        # The pty keeps no exclusive mode after the holder: the same user
        # opens it again while the controller stays.
        self.assertFreeAgain(sim.pty, holder, UNPRIVILEGED)


class SimulatorOnAPort(E2ETestCase):
    """brenlow-sim --port locks the device as the host does."""

    def line(self):
        """A pty pair of the test's own: its other side is the port."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        path = os.ttyname(slave)
        os.close(slave)
        self.addCleanup(os.close, master)
        return path

    def sim_on(self, port):
        """brenlow-sim --port, its stderr captured; with --verbose it names the
        port once it has it."""
        proc = subprocess.Popen([SIM, "--port", port, "--data-bits", "8", "--parity", "none",
                                 "--verbose"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.wait, 5)
        self.addCleanup(proc.terminate)
        return proc

    def assertSimRefused(self, port):
        refused = self.sim_on(port)
        refused.wait(AT_ONCE_S)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("brenlow-sim: %s is in use by another program" % port,
                      refused.stderr.read())

    def test_a_host_on_the_simulators_port(self):
        port = self.line()
        sim = self.sim_on(port)
        self.assertIn(port + " at 9600 8N1", sim.stderr.readline())
        host = run_host("--port", port, "--var", "D:100:1")
        self.assertExit(host, 3)
        self.assertIn("port %s is in use by brenlow-sim (pid %d)" % (port, sim.pid), host.stderr)
        self.assertSimRefused(port)

    def test_the_simulator_on_a_hosts_port(self):
        port = self.line()
        # Nothing answers: the host goes on sending, holding the port.
        host = self.background_host("--port", port, "--var", "D:100:1", "--watch", "--json",
                                    "--interval", "100", "--timeout-ms", "50")
        host.wait_stdout('"statusText"')
        self.assertSimRefused(port)


if __name__ == "__main__":
    unittest.main()
