"""What the host tells a user whose line does not work: the serial ports of
the machine, a missing port with the ones there are, a port the user may not
open with the group to join, a silent line on a terminal, and exit 3 for a
port that cannot be opened."""

import grp
import os
import pty
import pwd
import subprocess
import tempfile
import unittest

from e2e_support import (HOST, E2ETestCase, host_args, read_terminal, run_host,
                         skip_unless_runs_as)

# A device tree as Linux shows it: a USB adapter with its by-id name, a modem,
# a UART and two ttyS the kernel only reserved (one of unknown type, one with
# no device behind it).
TREE = {
    "dev/ttyUSB0": None,
    "dev/ttyACM1": None,
    "dev/ttyS0": None,
    "dev/ttyS1": None,
    "dev/ttyS2": None,
    "dev/tty1": None,
    "sys/class/tty/ttyS0/type": "4\n",
    "sys/class/tty/ttyS0/device/": None,
    "sys/class/tty/ttyS1/type": "0\n",
    "sys/class/tty/ttyS1/device/": None,
}
BY_ID = "usb-Maker_Cable_A1B2-if00-port0"
LISTED = ["/dev/serial/by-id/%s -> /dev/ttyUSB0" % BY_ID, "/dev/ttyUSB0", "/dev/ttyACM1",
          "/dev/ttyS0"]

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


class DiagnosticsCase(E2ETestCase):
    def device_tree(self, with_ports=True):
        root = tempfile.mkdtemp(dir=self.workdir)
        os.makedirs(os.path.join(root, "dev"))
        if with_ports:
            for path, text in TREE.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                if path.endswith("/"):
                    os.makedirs(full, exist_ok=True)
                else:
                    with open(full, "w") as f:
                        f.write(text or "")
            os.makedirs(os.path.join(root, "dev/serial/by-id"))
            os.symlink("../../ttyUSB0", os.path.join(root, "dev/serial/by-id", BY_ID))
        return {"BRENLOW_DEVICE_ROOT": root}


class ListPorts(DiagnosticsCase):
    def test_the_ports_of_the_tree_one_a_line(self):
        result = run_host("--list-ports", env=self.device_tree())
        self.assertExit(result, 0)
        self.assertEqual(result.stdout.splitlines(), LISTED)
        self.assertEqual(result.stderr, "")

    def test_no_port_is_said_on_stderr(self):
        result = run_host("--list-ports", env=self.device_tree(with_ports=False))
        self.assertExit(result, 0)
        self.assertEqual((result.stdout, result.stderr),
                         ("", "brenlow-host: no serial port found on this machine\n"))


class PortsThatCannotBeOpened(DiagnosticsCase):
    def test_a_missing_port_offers_the_ports_there_are(self):
        missing = os.path.join(self.workdir, "ttyUSB9")
        ports = ", ".join(line.split(" -> ")[0] for line in LISTED)
        for tree, advice in [(True, "ports here: " + ports),
                             (False, "no serial port found on this machine")]:
            with self.subTest(ports=tree):
                result = run_host("--port", missing, "--var", "D:0:1",
                                  env=self.device_tree(tree))
                self.assertExit(result, 3)
                self.assertEqual(result.stderr,
                                 "brenlow-host: cannot open %s: No such file or directory; %s\n"
                                 % (missing, advice))

    def test_access_denied_names_the_group_to_join(self):
        # The pty as a serial device is set up: owned by a group the user is
        # not in, or by none that may read and write it.
        skip_unless_runs_as(self, AS_NOBODY)
        sim = self.simulator()
        group = grp.getgrnam("dialout")
        user = pwd.getpwuid(NOBODY).pw_name
        os.chown(sim.pty, 0, group.gr_gid)
        for mode, advice in [
                (0o660, "the port belongs to group dialout: join it with 'sudo usermod -aG "
                        "dialout %s', then log out and in again" % user),
                (0o600, "the port's group dialout may not read and write it either (mode 600):"
                        " ask whoever set up the device")]:
            with self.subTest(mode=oct(mode)):
                os.chmod(sim.pty, mode)
                result = run_host("--port", sim.pty, "--var", "D:0:1",
                                  prefix=AS_NOBODY)
                self.assertExit(result, 3)
                self.assertEqual(result.stderr,
                                 "brenlow-host: cannot open %s: Permission denied; %s\n"
                                 % (sim.pty, advice))
        self.assertEqual(sim.memory(), {})


class SilentLine(DiagnosticsCase):
    def run_on_terminal(self, *args):
        """The host with stderr on a terminal; its exit status and stderr."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([HOST, *host_args(args)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=slave)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        os.close(slave)
        output = read_terminal(master, proc, 30)
        return proc.wait(30), output.replace("\r\n", "\n")

    def test_a_terminal_is_told_once_that_the_host_waits(self):
        sim = self.simulator("--drop-every=1")
        status, stderr = self.run_on_terminal("--port", sim.link, "--var", "D:0:1",
                                              "--var", "D:10:1", "--retries", "0",
                                              "--timeout-ms", "1500")
        self.assertEqual(status, 1, stderr)
        waiting = [line for line in stderr.splitlines() if "waiting" in line]
        self.assertEqual(waiting, ["brenlow-host: waiting for the controller on %s "
                                   "(9600 7E1)..." % sim.link])

    def test_no_word_of_waiting_where_it_does_not_apply(self):
        # A controller that answers; a silent one with stderr in a file.
        sim = self.simulator()
        status, stderr = self.run_on_terminal("--port", sim.link, "--var", "D:0:1",
                                              "--cycles", "5")
        self.assertEqual((status, stderr), (0, ""))
        dead = self.simulator("--drop-every=1", link_name="dead")
        result = run_host("--port", dead.link, "--var", "D:0:1", "--retries", "0",
                          "--timeout-ms", "1500")
        self.assertExit(result, 1)
        self.assertNotIn("waiting", result.stderr)


if __name__ == "__main__":
    unittest.main()
