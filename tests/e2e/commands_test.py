"""--commands: writes and one-shot reads typed or piped in while a watch
runs: each goes out at once, lands in the controller's memory, and its
outcome appears in the live table, the plain and NDJSON records and the
events log; a bad line is named once and changes nothing."""

import csv
import fcntl
import io
import json
import os
import pty
import select
import signal
import struct
import subprocess
import termios
import time
import unittest

from e2e_support import HOST, E2ETestCase, host_args, preload, run_host


class PipedHost:
    """A watching host on the simulator whose commands come in on its stdin."""

    def __init__(self, test, sim, *args):
        self.proc = subprocess.Popen([HOST, *host_args(["--port", sim.link, "--var", "D:5:1",
                                                        "--watch", "--commands", "-", *args])],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        test.addCleanup(lambda: self.proc.poll() is None and self.proc.kill())

        self.read = ""

    def send(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()

    def read_until(self, text, timeout=5.0):
        """Reads stdout a line at a time until a line holds text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if select.select([self.proc.stdout], [], [], 0.1)[0]:
                line = self.proc.stdout.readline()
                self.read += line
                if text in line:
                    return
        raise AssertionError("the host never wrote %r:\n%s" % (text, self.read))

    def finish(self):
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, self.read + out, err


class PipedCommands(E2ETestCase):
    def test_writes_and_reads_land_and_their_outcomes_are_recorded(self):
        sim = self.simulator(preload(D_5=1, D_7=70))
        host = PipedHost(self, sim, "--interval", "200", "--cycles", "8", "--json")
        # The first record holds the value from before the write.
        host.read_until('"values":[1]')
        host.send("write D:5=77 Set", "read-once D:7:1 Check", "WRITE M:3=1")
        sim.wait_memory({("D", "5"): 77, ("M", "3"): 1})
        code, out, err = host.finish()
        self.assertEqual((code, err), (0, ""))
        records = [json.loads(line) for line in out.splitlines()]
        writes = [w for r in records for w in r.get("writes", [])]
        reads = [o for r in records for o in r.get("onceReads", [])]
        # Each outcome once, in the record after it settled.
        self.assertEqual([(w.get("name"), w["area"], w["address"], w["values"], w["statusText"])
                          for w in writes],
                         [("Set", "D", "5", [77], "ok"), (None, "M", "3", [1], "ok")])
        self.assertEqual([(o["name"], o["values"], o["statusText"]) for o in reads],
                         [("Check", [70], "ok")])
        self.assertEqual(records[0]["vars"][0]["values"], [1])
        self.assertEqual(records[-1]["vars"][0]["values"], [77])

    def test_a_bad_line_is_named_once_and_changes_nothing(self):
        sim = self.simulator(preload(D_5=1))
        host = PipedHost(self, sim, "--interval", "100", "--cycles", "10")
        time.sleep(0.2)
        host.send("write D:5=70000", "var D:6:1", "write X:0=1", "bogus", "",
                  "# a comment", "write D:5=2")
        sim.wait_memory({("D", "5"): 2})
        code, out, err = host.finish()
        # Refused lines fail the run, counted in its last line.
        self.assertEqual(code, 1, err)
        self.assertEqual(err.splitlines(), [
            "brenlow-host: --commands line 1: write: invalid value '70000' for area D as u16 "
            "(0 to 65535)",
            "brenlow-host: --commands line 2: a screen variable cannot be added while "
            "watching; give write or read-once",
            "brenlow-host: --commands line 3: write: area X holds the controller's inputs and "
            "takes no device write",
            "brenlow-host: --commands line 4: 'bogus' is no item: give var, write or read-once",
            "brenlow-host: --commands: 4 lines refused"])
        self.assertEqual(sim.memory(), {"D": {"5": 2}})
        # Plain records: the one write that went, once.
        told = [line.split(" ", 1)[1] for line in out.splitlines() if " write " in line]
        self.assertEqual(told, ["write D:5=2: 1 ok"])

    def test_the_events_log_has_a_row_per_write_and_read_and_the_csv_no_write_column(self):
        # Three writes and a one-shot read settle within one interval.
        sim = self.simulator(preload(D_5=1, D_7=70))
        events = os.path.join(self.workdir, "events.csv")
        host = PipedHost(self, sim, "--interval", "2000", "--cycles", "2", "--csv",
                         "--log-events", events)
        host.read_until("D:5:1 readAt")
        host.send("write D:5=9 Level, tank 1", "write D:6=2,3", "write D:5=10",
                  "read-once D:7:1 Check")
        sim.wait_memory({("D", "5"): 10, ("D", "6"): 2, ("D", "7"): 3})
        code, out, err = host.finish()
        self.assertEqual((code, err), (0, ""))
        rows = list(csv.reader(io.StringIO(out)))
        self.assertEqual(rows[0], ["time", "D:5", "D:5:1 status", "D:5:1 readAt"])
        with open(events, newline="") as f:
            logged = list(csv.reader(f))
        self.assertEqual(logged[0], ["time", "item", "values", "status", "text"])
        self.assertEqual([row[1:] for row in logged[1:]], [
            ["write D:5 [Level, tank 1]", "9", "1", "ok"],
            ["write D:6", "2 3", "1", "ok"],
            ["write D:5", "10", "1", "ok"],
            ["read-once D:7:1 [Check]", "3", "1", "ok"]])
        # Each at the moment it settled, in that order.
        times = [row[0] for row in logged[1:]]
        self.assertTrue(all(t.endswith("Z") and len(t) == 24 for t in times), times)
        self.assertEqual(times, sorted(times))

    def test_a_write_settled_after_the_last_record_is_in_a_closing_record(self):
        sim = self.simulator(preload(D_5=1))
        events = os.path.join(self.workdir, "events.csv")
        host = PipedHost(self, sim, "--interval", "5000", "--json", "--log-events", events)
        host.read_until('"frames"')
        host.send("write D:5=6")
        deadline = time.monotonic() + 5
        while "write D:5" not in open(events).read():
            self.assertLess(time.monotonic(), deadline, "the write never settled")
            time.sleep(0.05)
        # Interrupted long before the next record was due.
        host.proc.send_signal(signal.SIGINT)
        code, out, err = host.finish()
        self.assertEqual(code, 0, err)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(len(records), 2, out)
        self.assertEqual([(w["values"], w["statusText"]) for r in records
                          for w in r.get("writes", [])], [([6], "ok")])

    def test_events_are_logged_as_they_settle_while_the_controller_is_silent(self):
        sim = self.simulator(preload(D_5=1), "--freeze-after-ms=800", "--freeze-for-ms=6000")
        frozen_at = time.monotonic() + 0.8
        events = os.path.join(self.workdir, "events.csv")
        host = PipedHost(self, sim, "--interval", "100", "--timeout-ms", "200", "--retries", "0",
                         "--late-watch-ms", "300", "--json", "--log-events", events)
        host.read_until('"frames"')
        time.sleep(max(0.0, frozen_at + 0.2 - time.monotonic()))
        host.send("write D:5=4")
        deadline = frozen_at + 5.0
        logged = []
        while len(logged) < 2:
            self.assertLess(time.monotonic(), deadline, "no event while frozen: %r" % logged)
            time.sleep(0.05)
            with open(events, newline="") as f:
                logged = list(csv.reader(f))
        self.assertEqual(logged[1][1:3], ["write D:5", "4"])
        self.assertNotEqual(logged[1][4], "ok")
        host.proc.send_signal(signal.SIGINT)
        code, _, err = host.finish()
        self.assertEqual(code, 1, err)

    def test_writes_go_out_at_once_whatever_the_poll_rate(self):
        # One read cycle every 5 s; the write and the read after it do not
        # wait for the next.
        sim = self.simulator(preload(D_7=70))
        host = PipedHost(self, sim, "--interval", "100", "--poll-ms", "5000", "--json")
        host.read_until('"frames":1,')
        sent = time.monotonic()
        host.send("write D:5=3", "read-once D:5:1 Back")
        sim.wait_memory({("D", "5"): 3}, timeout=2)
        host.read_until('"onceReads"', timeout=2)
        self.assertLess(time.monotonic() - sent, 1.0)
        host.proc.send_signal(signal.SIGINT)
        code, out, err = host.finish()
        self.assertEqual(code, 0, err)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([o["values"] for r in records for o in r.get("onceReads", [])], [[3]])
        # No second cycle of the screen in that time.
        self.assertEqual(records[-1]["frames"], 3)

    def test_a_commands_file_is_read_as_the_watch_starts(self):
        sim = self.simulator()
        path = os.path.join(self.workdir, "setpoints.txt")
        with open(path, "w") as f:
            f.write("# setpoints\nwrite D:10=1,2,3\nread-once D:10:3 Check\n")
        result = run_host("--port", sim.link, "--var", "D:5:1", "--watch", "--interval", "100",
                          "--cycles", "5", "--commands", path)
        self.assertExit(result, 0)
        sim.wait_memory({("D", "10"): 1, ("D", "11"): 2, ("D", "12"): 3})
        self.assertIn("read-once D:10:3 [Check]: done 1 2 3", result.stdout)
        missing = run_host("--var", "D:5:1", "--watch", "--commands",
                           os.path.join(self.workdir, "none.txt"))
        self.assertExit(missing, 2)
        self.assertIn("--commands: cannot read %s: No such file or directory"
                      % os.path.join(self.workdir, "none.txt"), missing.stderr)

    def test_a_directory_or_an_unreadable_file_is_refused_at_the_start(self):
        sim = self.simulator()
        closed = os.path.join(self.workdir, "closed.txt")
        with open(closed, "w") as f:
            f.write("write D:5=1\n")
        os.chmod(closed, 0)
        cases = [(self.workdir, "--commands: %s is a directory: give a file, or - for standard "
                                "input" % self.workdir)]
        if os.geteuid() != 0:  # root reads any file
            cases.append((closed, "--commands: cannot read %s: Permission denied" % closed))
        for path, told in cases:
            with self.subTest(path):
                result = run_host("--port", sim.link, "--var", "D:5:1", "--watch", "--cycles",
                                  "2", "--commands", path)
                self.assertExit(result, 2)
                self.assertEqual(result.stderr, "brenlow-host: " + told + "\n")
        self.assertEqual(sim.memory(), {})


class FollowedCommandFile(E2ETestCase):
    """A commands file is followed as tail -f follows it: lines appended,
    the file truncated and the file replaced under its name."""

    def test_lines_appended_truncated_and_replaced_are_all_taken(self):
        sim = self.simulator()
        path = os.path.join(self.workdir, "setpoints.txt")
        with open(path, "w") as f:
            f.write("write D:5=1\n")
        host = self.background_host("--port", sim.link, "--var", "D:5:1", "--watch",
                                    "--interval", "100", "--commands", path)
        sim.wait_memory({("D", "5"): 1})
        with open(path, "a") as f:
            f.write("write D:5=2\n")
        sim.wait_memory({("D", "5"): 2})
        # A line is taken once it is whole.
        with open(path, "a") as f:
            f.write("write D:5=")
            f.flush()
            time.sleep(0.3)
            f.write("3\n")
        sim.wait_memory({("D", "5"): 3})
        with open(path, "w") as f:  # truncated, shorter than what was read
            f.write("write D:5=4\n")
        sim.wait_memory({("D", "5"): 4})
        # Replaced by a file longer than what was read of the old one.
        with open(path + ".new", "w") as f:
            f.write("write D:5=5\nbogus\n")
        os.replace(path + ".new", path)
        sim.wait_memory({("D", "5"): 5})
        host.wait_stderr("--commands line 6: 'bogus' is no item")
        # Removed, then made again: the new file is read.
        os.remove(path)
        host.wait_stdout("write D:5=5: 1 ok")
        with open(path, "w") as f:
            f.write("write D:5=6\n")
        sim.wait_memory({("D", "5"): 6})
        host.wait_stdout("write D:5=6: 1 ok")
        result = host.interrupt()
        self.assertExit(result, 1)
        self.assertEqual(result.stderr.splitlines(), [
            "brenlow-host: --commands line 6: 'bogus' is no item: give var, write or read-once",
            "brenlow-host: --commands: 1 line refused"])
        told = [line.split(" ", 1)[1] for line in result.stdout.splitlines() if " write " in line]
        self.assertEqual(told, ["write D:5=%d: 1 ok" % n for n in range(1, 7)])

    def test_a_fifo_is_read_until_its_writer_closes_it(self):
        sim = self.simulator()
        path = os.path.join(self.workdir, "commands.fifo")
        os.mkfifo(path)
        host = self.background_host("--port", sim.link, "--var", "D:5:1", "--watch",
                                    "--interval", "100", "--commands", path)
        with open(path, "w") as f:  # opens once the host has opened its end
            f.write("write D:5=7\n")
        sim.wait_memory({("D", "5"): 7})
        host.wait_stdout("write D:5=7: 1 ok")
        self.assertExit(host.interrupt(), 0)


class TypedUnderTheLiveTable(E2ETestCase):
    def test_typed_commands_and_their_outcomes_under_the_table(self):
        sim = self.simulator(preload(D_5=1))
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 20, 80, 0, 0))
        proc = subprocess.Popen([HOST, *host_args(["--port", sim.link, "--var", "D:5:1", "--watch",
                                                   "--interval", "100", "--commands", "-"])],
                                stdin=follower, stdout=follower, stderr=subprocess.PIPE,
                                start_new_session=True)
        os.close(follower)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        output = b""

        def read_for(seconds):
            nonlocal output
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if select.select([leader], [], [], 0.05)[0]:
                    try:
                        output += os.read(leader, 65536)
                    except OSError:  # the host has gone
                        return

        read_for(0.5)
        os.write(leader, b"write D:5=42 Set\n")
        os.write(leader, b"bogus\n")
        sim.wait_memory({("D", "5"): 42})
        read_for(0.6)
        proc.send_signal(2)
        read_for(0.3)
        # The refused line fails the run.
        self.assertEqual(proc.wait(10), 1)
        os.close(leader)
        text = output.decode(errors="replace")
        # The first redraw puts the cursor on the last line for the typing;
        # later ones save it and put it back there.
        self.assertIn("\x1b[20;1H", text)
        self.assertIn("\x1b7\x1b[H", text)
        last = text.split("\x1b7\x1b[H")[-1].split("\x1b8")[0]
        lines = [line for line in last.replace("\x1b[K", "").replace("\r", "").split("\n")
                 if line.strip()]
        self.assertIn("  write D:5=42 [Set]: 1 ok", lines)
        self.assertIn("  --commands line 2: 'bogus' is no item: give var, write or read-once",
                      lines)
        self.assertLessEqual(len(last.split("\n")), 20)
        self.assertEqual(proc.stderr.read(), b"brenlow-host: --commands: 1 line refused\n")
        proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
