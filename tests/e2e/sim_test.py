"""brenlow-sim on its own terms: consecutive preload values read back by the
host, recovery after a host with the wrong frame format, unfinished frames
given up after a silence or a hang-up, the line settings of --port, units
changed on cue through --control and the stamps of --stamps, and the
messages of its options."""

import os
import re
import select
import subprocess
import termios
import time
import tty
import unittest

from e2e_support import SIM, E2ETestCase, preload, run_host


def by_address(items):
    return {(item["area"], item["address"]): item for item in items}


# Reads D 100 and D 101, as ASCII and as a forwarding frame, and the reply with
# D 100 = 0x1234 and D 101 = 0.
READ_D100 = b"\x02" + b"010C804" + b"\x03" + b"73"
FORWARD_READ_D100 = bytes.fromhex("16 00 00 02 01 00 07 00 00 00 64 00 02"
                                  " 00 00 00 00 00 00 00 00 86")
REPLY_D100 = b"\x02" + b"34120000" + b"\x03" + b"8D"


class Line:
    """The other end of a simulator's line, written and read byte for byte."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def send(self, data):
        os.write(self.fd, data)

    def receive(self, size, timeout=2.0):
        """Up to size bytes, or what came before the timeout."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                break
            data += os.read(self.fd, size - len(data))
        return data

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class SimTestCase(E2ETestCase):
    def line(self, path):
        line = Line(path)
        self.addCleanup(line.close)
        return line

    def log_of(self, sim, text, timeout=2.0):
        """The simulator's stderr once it holds text."""
        path = sim.log.name
        deadline = time.monotonic() + timeout
        while True:
            sim.log.flush()
            with open(path) as f:
                log = f.read()
            if text in log:
                return log
            if time.monotonic() > deadline:
                raise AssertionError("simulator log lacks %r:\n%s" % (text, log))
            time.sleep(0.02)


class ConsecutivePreload(SimTestCase):
    def test_values_read_back_through_the_host(self):
        # Bare values continue at the next address: octal for X, whole
        # counters for CV32; a second --preload adds to the first.
        items = ["--preload=D:100=7,65535,300,X:6=1,0,1,CV32:254=70000,4294967295",
                 "--preload=M:13=1,1"]
        reads = [("D:100:4", [7, 65535, 300, 0]),
                 ("X:6:3", [1, 0, 1]),
                 ("CV32:254:4", [70000, 4294967295]),
                 ("M:13:3", [1, 1, 0])]
        args = []
        for text, _ in reads:
            args += ["--read-once", text]
        for forward in (False, True):
            mode = ["--forward"] if forward else []
            with self.subTest(forward=forward):
                sim = self.simulator(*items, *mode, link_name="tty%d" % forward)
                result = run_host("--port", sim.link, "--json", *mode, *args)
                self.assertExit(result, 0)
                once = result.json()["onceReads"]
                for (text, values), read in zip(reads, once):
                    self.assertEqual((text, read["result"], read["values"]), (text, 1, values))
                # the dump names every unit by its own address text
                memory = sim.memory()
                self.assertEqual(memory["D"], {"100": 7, "101": 65535, "102": 300})
                self.assertEqual(memory["X"], {"6": 1, "10": 1})
                self.assertEqual(memory["CV32"], {"254": 70000, "255": 4294967295})
                sim.close()

    def test_a_ramp_steps_its_words_together_each_period_modulo_65536(self):
        # D 100 steps down by one from 1 (through 0 to 65535), D 101 up by 2.
        sim = self.simulator("--preload=D:100=1,0", "--ramp=D:100=65535,2", "--ramp-ms=50")
        started = time.monotonic()
        deadline = started + 10
        steps = 0
        while steps < 3 and time.monotonic() < deadline:
            result = run_host("--port", sim.link, "--json", "--read-once", "D:100:2")
            self.assertExit(result, 0)
            down, up = result.json()["onceReads"][0]["values"]
            self.assertEqual(up % 2, 0, (down, up))
            steps = up // 2
            self.assertEqual(down, (1 - steps) % 65536, (down, up))
        self.assertGreaterEqual(steps, 3)
        # No faster than the period.
        self.assertLessEqual(steps, (time.monotonic() - started) / 0.05 + 1)

def stamps_of(path):
    """The lines of a --stamps file as (kind, monotonic, realtime, rest)."""
    with open(path) as f:
        lines = [line.rstrip("\n").split(" ", 3) for line in f]
    return [(f[0], float(f[1]), float(f[2]), f[3] if len(f) > 3 else "") for f in lines]


class CuesAndStamps(SimTestCase):
    def setUp(self):
        super().setUp()
        self.fifo = os.path.join(self.workdir, "control")
        self.stamps = os.path.join(self.workdir, "stamps")
        self.sim = self.simulator("--preload=D:100=1", "--control", self.fifo,
                                  "--stamps", self.stamps)

    def read_d100(self):
        result = run_host("--port", self.sim.link, "--json", "--read-once", "D:100:2")
        self.assertExit(result, 0)
        return result.json()["onceReads"][0]["values"]

    def cue(self, text):
        # Opened and closed for each line, as a shell's echo does.
        with open(self.fifo, "w") as f:
            f.write(text)

    def wait_stamps(self, accept, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            stamps = stamps_of(self.stamps)
            if accept(stamps) or time.monotonic() > deadline:
                return stamps
            time.sleep(0.02)

    def test_a_cue_changes_the_units_between_replies_and_both_are_stamped(self):
        started = time.monotonic(), time.time()
        self.assertEqual(self.read_d100(), [1, 0])
        self.cue("D:100=7,8\n")
        stamps = self.wait_stamps(lambda s: any(k == "set" for k, _, _, _ in s))
        self.assertEqual(self.read_d100(), [7, 8])
        ended = time.monotonic(), time.time()
        stamps = self.wait_stamps(lambda s: [k for k, _, _, _ in s].count("reply") >= 2)
        kinds = [kind for kind, _, _, _ in stamps]
        # Each run of the host reads once: a reply before the cue, one after.
        self.assertEqual([k for k in kinds if k == "set"], ["set"])
        self.assertIn("reply", kinds[:kinds.index("set")])
        self.assertIn("reply", kinds[kinds.index("set"):])
        self.assertEqual([rest for kind, _, _, rest in stamps if kind == "set"], ["D:100=7,8"])
        # Both clocks are the machine's own, in order and within the test's run.
        for kind, monotonic, realtime, _ in stamps:
            self.assertTrue(started[0] <= monotonic <= ended[0], (kind, monotonic, started))
            self.assertTrue(started[1] - 0.5 <= realtime <= ended[1] + 0.5, (kind, realtime))
        self.assertEqual([m for _, m, _, _ in stamps], sorted(m for _, m, _, _ in stamps))

    def test_a_bad_or_overlong_cue_changes_nothing_and_is_said(self):
        self.cue("X:8=1\n" + "D:100=" + "9" * 5000 + "\n")
        log = self.log_of(self.sim, "longer than 4096 bytes, dropped")
        self.assertIn("brenlow-sim: --control: invalid address '8' for area X", log)
        # Lines after them are taken, even in pieces.
        self.cue("D:10")
        self.cue("0=5\n")
        self.wait_stamps(lambda s: any(k == "set" for k, _, _, _ in s))
        self.assertEqual(self.read_d100(), [5, 0])
        self.assertEqual([rest for kind, _, _, rest in stamps_of(self.stamps) if kind == "set"],
                         ["D:100=5"])

    def test_the_fifo_goes_with_the_simulator(self):
        self.assertTrue(os.path.exists(self.fifo))
        self.sim.stop()
        self.assertFalse(os.path.exists(self.fifo))


class WrongFrameFormat(SimTestCase):
    def test_a_correct_run_follows_a_wrong_one(self):
        # A host in the other frame format gets no good answer; the next
        # correct runs are answered at once, without a NAK or a retry.
        for sim_forward in (True, False):
            right = ["--forward"] if sim_forward else []
            wrong = [] if sim_forward else ["--forward"]
            with self.subTest(simulator_forward=sim_forward):
                sim = self.simulator(preload(D_100=4660, D_101=43981), *right,
                                     link_name="tty%d" % sim_forward)
                failed = run_host("--port", sim.link, "--var", "D:100:2", "--timeout-ms", "300",
                                  "--retries", "1", "--json", *wrong)
                self.assertExit(failed, 1)
                self.log_of(sim, "ms of silence")
                for run in range(2):
                    result = run_host("--port", sim.link, "--var", "D:100:2", "--cycles", "3",
                                      "--json", *right)
                    self.assertExit(result, 0)
                    report = result.json()
                    self.assertEqual(report["vars"][0]["values"], [4660, 43981], run)
                    self.assertEqual((report["retries"], report["failures"]), (0, 0), run)
                self.log_of(sim, "that start no frame")
                sim.close()


class UnfinishedFrames(SimTestCase):
    FRAMES = [("ascii", [], READ_D100), ("forward", ["--forward"], FORWARD_READ_D100)]

    def test_a_short_pause_inside_a_frame_is_waited_for(self):
        for name, mode, frame in self.FRAMES:
            with self.subTest(name):
                sim = self.simulator(preload(D_100=4660), *mode, link_name="tty" + name)
                line = self.line(sim.link)
                line.send(frame[:5])
                time.sleep(0.03)
                line.send(frame[5:])
                self.assertEqual(line.receive(len(REPLY_D100)), REPLY_D100)

    def test_a_frame_left_unfinished_is_given_up(self):
        # The fragment would take the good frame's first bytes for its own.
        for name, mode, frame in self.FRAMES:
            with self.subTest(name):
                sim = self.simulator(preload(D_100=4660), *mode, link_name="tty" + name)
                line = self.line(sim.link)
                line.send(frame[:10])
                self.log_of(sim, "discarded 10 byte(s) of an unfinished frame after 100 ms"
                                 " of silence")
                line.send(frame)
                self.assertEqual(line.receive(len(REPLY_D100)), REPLY_D100)

    def test_the_rest_of_a_frame_given_up_starts_nothing(self):
        sim = self.simulator(preload(D_100=4660))
        line = self.line(sim.link)
        line.send(READ_D100[:6])
        self.log_of(sim, "discarded 6 byte(s) of an unfinished frame after 100 ms of silence:"
                         " 02 30 31 30 43 38")
        line.send(READ_D100[6:])
        self.assertEqual(line.receive(1, timeout=0.3), b"")
        self.log_of(sim, "ignored 5 byte(s) that start no frame: 30 34 03 37 33")
        line.send(READ_D100)
        self.assertEqual(line.receive(len(REPLY_D100)), REPLY_D100)

    def test_hang_up_gives_up_the_frame(self):
        # Reopened well inside the silence limit: only the hang-up clears it.
        sim = self.simulator(preload(D_100=4660), "--forward")
        line = self.line(sim.link)
        line.send(FORWARD_READ_D100[:10])
        time.sleep(0.01)
        line.close()
        time.sleep(0.02)
        line = self.line(sim.link)
        line.send(FORWARD_READ_D100)
        self.assertEqual(line.receive(len(REPLY_D100)), REPLY_D100)
        self.log_of(sim, "discarded 10 byte(s) of an unfinished frame on hang-up")


class PortSettings(SimTestCase):
    def start_on_port(self, *args):
        """brenlow-sim --port on a new pty; its master, the device's fd and the
        process, once it has opened the device."""
        master, device = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, device)
        proc = subprocess.Popen([SIM, "--port", os.ttyname(device), "--verbose", *args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)

        def stop():
            proc.terminate()
            proc.wait(5)
            proc.stderr.close()
        self.addCleanup(stop)
        ready = select.select([proc.stderr], [], [], 5)[0]
        self.assertTrue(ready, "brenlow-sim said nothing")
        return master, device, proc.stderr.readline().strip()

    def test_settings_reach_the_device(self):
        # A pty keeps the speed and stop bits; the character format shows in
        # the simulator's own account of the port.
        cases = [([], "9600 7E1", termios.B9600, False),
                 (["--forward"], "9600 8N1", termios.B9600, False),
                 (["--forward", "--parity", "even"], "9600 8E1", termios.B9600, False),
                 (["--baud", "19200", "--data-bits", "8", "--parity", "odd", "--stop-bits", "2"],
                  "19200 8O2", termios.B19200, True),
                 (["--data-bits=5", "--parity=N", "--baud=1200"], "1200 5N1", termios.B1200,
                  False)]
        for args, settings, speed, two_stop_bits in cases:
            with self.subTest(args=args):
                master, device, said = self.start_on_port(*args)
                self.assertTrue(said.endswith(" at " + settings), said)
                attrs = termios.tcgetattr(device)
                self.assertEqual((attrs[4], attrs[5]), (speed, speed))
                self.assertEqual(bool(attrs[2] & termios.CSTOPB), two_stop_bits)
                frame = FORWARD_READ_D100 if "--forward" in args else READ_D100
                os.write(master, frame)
                reply = b""
                while len(reply) < 12 and select.select([master], [], [], 2)[0]:
                    reply += os.read(master, 12)
                self.assertEqual(reply, b"\x02" + b"00000000" + b"\x03" + b"83")


class Messages(SimTestCase):
    # (arguments, exit status, the whole message)
    CASES = [
        (["--pty", "--preload", "X:8=1"], 2,
         "--preload: invalid address '8' for area X (addresses 0 to 407 (octal))"),
        (["--pty", "--preload=D:100=7,65536"], 2,
         "--preload: invalid value '65536' for area D (0 to 65535)"),
        (["--pty", "--preload=CV32:254=1,2,3"], 2,
         "--preload: CV32:254 with 3 unit(s) runs past the end of area CV32"
         " (addresses 200 to 255)"),
        (["--pty", "--preload=5,D:1=1"], 2, "--preload: value '5' follows no AREA:ADDRESS=VALUE"),
        (["--pty", "--ramp=M:0=1"], 2, "--ramp: M holds no words: ramp D, SD, TV or CV"),
        (["--pty", "--ramp=CV32:200=1"], 2, "--ramp: CV32 holds no words: ramp D, SD, TV or CV"),
        (["--pty", "--ramp-ms=0"], 2, "--ramp-ms: '0' is not a number from 1 to 4294967295"),
        (["--pty", "--baud", "19200"], 2,
         "--baud applies only to --port: a pseudo-terminal moves bytes with no speed or"
         " character format (--line-baud and --line-format pace the replies instead)"),
        (["--pty", "--stop-bits=2"], 2,
         "--stop-bits applies only to --port: a pseudo-terminal moves bytes with no speed or"
         " character format (--line-baud and --line-format pace the replies instead)"),
        (["--port", "/dev/null", "--baud", "12345"], 2,
         "--baud: '12345' is not a supported rate (1200, 2400, 4800, 9600, 19200, 38400,"
         " 57600, 115200, 230400, 460800, 921600)"),
        (["--port", "/dev/null", "--data-bits", "9"], 2,
         "--data-bits: '9' is not a number from 5 to 8"),
        (["--port", "/dev/null", "--parity", "mark"], 2,
         "--parity: 'mark' is not none, even or odd"),
        (["--pty", "--drop-every", "-1"], 2,
         "--drop-every: '-1' is not a number from 0 to 4294967295"),
        (["--pty", "--line-format", "7E3"], 2,
         "--line-format: '7E3' is not data bits 5-8, parity N, E or O, stop bits 1 or 2"
         " (e.g. 7E1)"),
        (["--pty", "--delay-ms"], 2, "--delay-ms needs a value (see --help)"),
        (["--pty", "--forward=1"], 2, "--forward takes no value"),
        (["--pty", "--frobnicate"], 2, "unknown option '--frobnicate' (see --help)"),
        (["--pty", "stray"], 2, "unexpected argument 'stray' (see --help)"),
        (["--pty", "-v"], 2, "unknown option '-v' (see --help)"),
        (["--version=1"], 2, "--version takes no value"),
        ([], 2, "give one of --pty and --port (see --help)"),
        (["--port", "/dev/null"], 1, "/dev/null is not a serial port"),
        (["--port", "/dev/null/none"], 1, "cannot open /dev/null/none: Not a directory"),
        # the file the user named, never the temporary written beside it
        (["--pty", "--dump", "/nonexistent/memory.json"], 1,
         "--dump: cannot write /nonexistent/memory.json: No such file or directory"),
        (["--pty", "--stamps", "/nonexistent/stamps"], 1,
         "--stamps: cannot write /nonexistent/stamps: No such file or directory"),
        # an existing file is never taken for the FIFO, nor removed
        (["--pty", "--control", "/dev/null"], 1,
         "--control: cannot make the FIFO /dev/null: File exists"),
    ]

    def test_each_mistake_names_the_reason_and_the_range(self):
        for args, status, message in self.CASES:
            with self.subTest(args=args):
                proc = subprocess.run([SIM, *args], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=10)
                self.assertEqual((proc.returncode, proc.stderr),
                                 (status, "brenlow-sim: %s\n" % message))
                self.assertEqual(proc.stdout, "")


class HelpAndVersion(SimTestCase):
    def run_sim(self, *args):
        proc = subprocess.run([SIM, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=10)
        self.assertEqual((proc.returncode, proc.stderr), (0, ""), proc.stdout)
        return proc.stdout

    def test_help_in_both_forms_lists_the_options(self):
        text = self.run_sim("--help")
        self.assertEqual(self.run_sim("-h"), text)
        self.assertTrue(text.startswith("Usage: brenlow-sim "), text)
        for option in ["--pty", "--port", "--preload", "--ramp", "--dump", "--line-baud",
                       "--control", "--stamps", "--version",
                       "-h, --help"]:
            self.assertRegex(text, r"(?m)^  %s\b" % re.escape(option))

    def test_version_is_the_hosts(self):
        host = run_host("--version").stdout.splitlines()[0]
        self.assertRegex(host, r"^brenlow-host \d+\.\d+\.\d+$")
        self.assertEqual(self.run_sim("--version"),
                         "brenlow-sim %s\n" % host.split()[1])


if __name__ == "__main__":
    unittest.main()
