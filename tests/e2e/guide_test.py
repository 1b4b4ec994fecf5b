"""The user guide (docs/host.md) as a user runs it: its PATH line, then every
command of its console blocks, in order, from a checkout-like directory,
against the built-in simulator; each ends with the exit status the guide
gives it (0 unless an `<!-- exit N ... -->` line before the block says
otherwise, one status per command) and prints what the guide shows, times,
pseudo-terminal names, paths and counts that differ from run to run set
aside. A block after `<!-- needs-terminal -->` runs on a terminal and shows
its last redraw in the text block that follows it, on a UTF-8 terminal; a
block after `<!-- makes-png FILE -->` leaves FILE, a PNG image; only the
blocks after `<!-- needs-device -->` are not run."""

import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import termios
import unittest

from e2e_support import HOST, SIM, E2ETestCase, read_terminal

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(SOURCE_DIR, "docs", "host.md")
COMMAND_TIMEOUT = 60
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TERMINAL = (40, 100)  # rows, columns

# What differs from run to run, each with what stands for it.
VARIABLE = [
    (r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d|Z)", "<time>"),
    (r"\b\d\d:\d\d:\d\d\.\d{3}\b", "<time>"),
    (r"\[ *\d+\.\d{6}\]", "[<t>]"),
    (r"/dev/pts/\d+", "<pty>"),
    (r"/tmp/brenlow-guide-\w+", "<dir>"),
    (r"\b\d+\.\d{3}s\b", "<age>"),
    (r"\b\d+ frames?\b", "<n> frames"),
    (r'"frames":\d+', '"frames":<n>'),
    (r"^library: .*$", "library: <path>"),
    (r"\b\d+ ms after\b", "<n> ms after"),
    (r"waiting \d+ ms for each reply", "waiting <n> ms for each reply"),
    (r"the latest \d+ ms", "the latest <n> ms"),
    (r"raise it above \d+", "raise it above <n>"),
    (r"\(\d+ late characters? discarded\)", "(<n> late characters discarded)"),
]


def normalised(lines):
    out = []
    for line in lines:
        line = line.rstrip()
        if line.startswith("stats:") or line.startswith('{"') and '"stats":' in line:
            line = re.sub(r"\d+(\.\d+)?", "<n>", line)
        for pattern, stand_in in VARIABLE:
            line = re.sub(pattern, stand_in, line, flags=re.M)
        out.append(line)
    return out


class Block:
    def __init__(self, kind, lines, markers, number):
        self.kind = kind
        self.lines = lines
        self.markers = markers
        self.number = number  # the guide's line of the fence

    def marker(self, name):
        for marker in self.markers:
            words = marker.split()
            if words and words[0] == name:
                return words[1:]
        return None

    def commands(self):
        """(command, the output lines the guide shows) in order."""
        runs = []
        for line in self.lines:
            if line.startswith("$ "):
                runs.append((line[2:], []))
            elif runs:
                runs[-1][1].append(line)
        return runs


def guide_blocks(path):
    blocks = []
    markers = []
    with open(path) as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        comment = re.fullmatch(r"<!-- (.*) -->", line.strip())
        if comment:
            markers.append(comment.group(1))
        elif line.startswith("```"):
            end = lines.index("```", i + 1)
            blocks.append(Block(line[3:].strip(), lines[i + 1:end], markers, i + 1))
            markers = []
            i = end
        elif line.strip():
            markers = []
        i += 1
    return blocks


class UserGuide(E2ETestCase):
    def setUp(self):
        super().setUp()
        # The top of a checkout, as the guide's examples are run from: the
        # examples and fixtures it names, and the build the PATH line names.
        self.top = os.path.join(self.workdir, "checkout")
        os.makedirs(os.path.join(self.top, "build", "ilp32"))
        for name in ("host", "tests", "docs"):
            os.symlink(os.path.join(SOURCE_DIR, name), os.path.join(self.top, name))
        os.symlink(os.path.dirname(os.path.abspath(HOST)),
                   os.path.join(self.top, "build", "ilp32", "host"))
        os.symlink(os.path.dirname(os.path.abspath(SIM)),
                   os.path.join(self.top, "build", "ilp32", "sim"))
        self.env = dict(os.environ)

    def shell(self, command, stdout=subprocess.PIPE):
        return subprocess.run(["bash", "-c", command], cwd=self.top, env=self.env,
                              stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.STDOUT, text=True, timeout=COMMAND_TIMEOUT)

    def take_path_line(self, block):
        """The guide's PATH line, run as printed; the PATH it gives is the
        examples' from here on."""
        for line in block.lines:
            if line.startswith("export PATH="):
                result = self.shell(line + ' && printf %s "$PATH"')
                self.assertEqual(result.returncode, 0, result.stdout)
                self.env["PATH"] = result.stdout
                found = self.shell("command -v brenlow-host brenlow-sim").stdout.split()
                self.assertEqual([os.path.realpath(p) for p in found],
                                 [os.path.realpath(HOST), os.path.realpath(SIM)])
                return True
        return False

    def on_terminal(self, command):
        """The command with stdout and stderr on a terminal: its exit status
        and the lines of its last redraw."""
        leader, follower = pty.openpty()
        rows, columns = TERMINAL
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        proc = subprocess.Popen(["bash", "-c", command], cwd=self.top,
                                env={**self.env, "LC_ALL": "C.UTF-8"}, stdin=subprocess.DEVNULL,
                                stdout=follower, stderr=follower, start_new_session=True)

        def kill_group():  # the shell and whatever it started, on a failure
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.addCleanup(kill_group)
        os.close(follower)
        output = read_terminal(leader, proc, COMMAND_TIMEOUT)
        status = proc.wait(10)
        last = output.split("\x1b[H")[-1]
        last = re.sub(r"\x1b\[[0-9;]*[A-Za-z]|\x1b[78]", "", last).replace("\r", "")
        return status, [line for line in last.split("\n") if line.strip()]

    def assertPng(self, path, where):
        """path holds a PNG image: its signature, and an image after it."""
        self.assertTrue(os.path.isfile(path), "%s: not made" % where)
        with open(path, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(PNG_SIGNATURE), "%s: no PNG image" % where)
        self.assertIn(b"IDAT", data, "%s: no image data" % where)

    def test_every_command_runs_as_printed(self):
        blocks = guide_blocks(GUIDE)
        self.assertTrue(any(self.take_path_line(b) for b in blocks if b.kind == "sh"),
                        "the guide gives no PATH line")
        ran = 0
        plotted = []
        for index, block in enumerate(blocks):
            if block.kind != "console" or block.marker("needs-device") is not None:
                continue
            runs = block.commands()
            statuses = [int(s) for s in block.marker("exit") or []] or [0] * len(runs)
            self.assertEqual(len(statuses), len(runs),
                             "docs/host.md:%d: one exit status per command" % block.number)
            for (command, expected), expected_status in zip(runs, statuses):
                where = "docs/host.md:%d: $ %s" % (block.number, command)
                with self.subTest(where):
                    if block.marker("needs-terminal") is not None:
                        shown = blocks[index + 1]
                        self.assertEqual(shown.kind, "text", where + ": no redraw follows")
                        status, printed = self.on_terminal(command)
                        expected = [line for line in shown.lines if line.strip()]
                    else:
                        result = self.shell(command)
                        status, printed = result.returncode, result.stdout.splitlines()
                    self.assertEqual(status, expected_status,
                                     "%s\nprinted:\n%s" % (where, "\n".join(printed)))
                    self.assertEqual(normalised(printed), normalised(expected), where)
                    ran += 1
            for name in block.marker("makes-png") or []:
                self.assertPng(os.path.join(self.top, name),
                               "docs/host.md:%d: %s" % (block.number, name))
                plotted.append(name)
        self.assertGreater(ran, 20)
        self.assertTrue(plotted, "the guide plots no log")


if __name__ == "__main__":
    unittest.main()
