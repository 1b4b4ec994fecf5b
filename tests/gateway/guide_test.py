"""The five-minute start of docs/gateway.md as a user runs it: its shell
blocks, in order, from a checkout-like directory whose build/ilp32 holds the
built programs, with the guide's broker and Modbus ports and its link path
swapped for the test's own; the states and the values the guide shows are
what the clients print."""

import os
import re
import signal
import subprocess
import time
import unittest

from gateway_support import GATEWAY, GatewayTestCase, PEER_TIMEOUT, free_port
from e2e_support import HOST, SIM

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(SOURCE_DIR, "docs", "gateway.md")
SECTION = "## A five-minute start"
# What the guide names that the test gives its own of.
BROKER_PORT, MODBUS_PORT, LINK = "1884", "1502", "/tmp/plc"


def start_blocks():
    """The section's fenced blocks, (kind, lines), in order."""
    with open(GUIDE) as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.index("\n## ", start + len(SECTION))
    return [(kind, body.splitlines()) for kind, body in
            re.findall(r"^```(\w*)\n(.*?)^```$", text[start:end], re.M | re.S)]


def normalised(line):
    line = re.sub(r'"id":"[0-9a-f]+"', '"id":<id>', line)
    line = re.sub(r'"session":"[0-9a-f]+"', '"session":<id>', line)
    line = re.sub(r'"(since|time)":"[^"]+"', r'"\1":<time>', line)
    # The diagnostics' frames grow from the first poll on.
    line = re.sub(r'"frames":\d+', '"frames":<n>', line)
    return re.sub(r"\s+", " ", line).strip()


class QuickStartTest(GatewayTestCase):
    def setUp(self):
        super().setUp()
        self.top = os.path.join(self.workdir, "checkout")
        ilp32 = os.path.join(self.top, "build", "ilp32")
        os.makedirs(ilp32)
        os.symlink(os.path.join(SOURCE_DIR, "host"), os.path.join(self.top, "host"))
        for name, program in (("host", HOST), ("sim", SIM), ("gateway", GATEWAY)):
            os.symlink(os.path.dirname(os.path.abspath(program)), os.path.join(ilp32, name))
        self.swaps = [(BROKER_PORT, str(free_port())), (MODBUS_PORT, str(free_port())),
                      (LINK, os.path.join(self.workdir, "plc"))]

    def swapped(self, lines):
        text = "\n".join(lines)
        for ours, theirs in self.swaps:
            text = text.replace(ours, theirs)
        return text

    def unswapped(self, text):
        """What the programs printed with the guide's names again."""
        for ours, theirs in self.swaps:
            text = text.replace(theirs, ours)
        return text

    def start_background(self, lines):
        """The block that starts the three programs, in a session of its
        own, killed whole after the test."""
        log = open(os.path.join(self.workdir, "background.log"), "w")
        self.addCleanup(log.close)
        proc = subprocess.Popen(["bash", "-c", self.swapped(lines) + "\nwait"], cwd=self.top,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)

        def stop():
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=PEER_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.addCleanup(stop)
        return log.name

    def run_until(self, lines, accept, log):
        """Each command of the block, its exports first, until accept takes
        what they printed together; the last output."""
        exports = "export PATH=\"%s:$PATH\"\n" % ":".join(
            os.path.join(self.top, "build", "ilp32", d) for d in ("host", "sim", "gateway"))
        deadline = time.monotonic() + 2 * PEER_TIMEOUT
        while True:
            proc = subprocess.run(["bash", "-c", exports + self.swapped(lines)], cwd=self.top,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=PEER_TIMEOUT * 2)
            if accept(proc.stdout):
                return self.unswapped(proc.stdout)
            if time.monotonic() > deadline:
                with open(log) as f:
                    self.fail("the guide's commands printed\n%s%s\nwhile the programs said\n%s"
                              % (proc.stdout, proc.stderr, f.read()))
            time.sleep(0.2)

    def test_the_commands_print_what_the_guide_shows(self):
        blocks = start_blocks()
        kinds = [kind for kind, _ in blocks]
        self.assertEqual(kinds, ["sh", "sh", "", "sh", ""], "the section's blocks changed")
        (_, start), (_, sub), (_, states), (_, mbpoll), (_, values) = blocks
        self.assertTrue(start[0].startswith("export PATH="), start[0])
        self.assertIn("$PWD/build/ilp32/gateway", start[0])
        log = self.start_background(start)

        shown = [normalised(line) for line in states if line != "…"]
        # The guide's reader waits for "values live"; the states retained
        # before it say "never read".
        messages = int(re.search(r" -C (\d+)", sub[-1]).group(1))
        printed = self.run_until(
            sub, lambda out: len(out.splitlines()) == messages and '"stale":true' not in out, log)
        lines = [normalised(line) for line in printed.splitlines()]
        for line in shown:
            # A line cut with "…}" shows the start of what is printed.
            start = line[:-2] if line.endswith("…}") else line
            with self.subTest(line=line[:40]):
                self.assertTrue(any(got == line or got.startswith(start) for got in lines)
                                if start != line else line in lines,
                                "%s not in\n%s" % (line, printed))

        got = self.run_until(mbpoll, lambda out: len(re.findall(r"^\[", out, re.M)) == 4, log)
        self.assertEqual([normalised(line) for line in got.splitlines() if line.startswith("[")],
                         [normalised(line) for line in values])


if __name__ == "__main__":
    unittest.main()
