"""--trace decodes every frame beside its hex, --trace-file writes the same
with the time of day, and --decode reads the host's own trace file or a
capture of `socat -x -v` back into the same lines."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

from e2e_support import SIM, E2ETestCase, preload, run_host

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"
VALUES = preload(D_100=4660, D_101=43981, X_3=1, CV32_200=305419896)
WORK = ["--var", "D:100:2", "--var", "X:0:20", "--var", "CV32:200:2",
        "--write", "M:12=1", "--write", "D:200=1,2", "--write", "Y:10=0"]


def body(line):
    """A trace line from its direction on: the time taken off."""
    match = re.search(r"(?:^|\s)((?:TX|RX) +\d+  .*)$", line)
    if not match:
        raise AssertionError("no trace line: %r" % line)
    return match.group(1)


def live_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("[")]


def decoded(line):
    """What a trace line says after its bytes."""
    return body(line).split("|  ", 1)[1]


# The run of WORK with every fourth reply spoilt: the writes and forces
# first, the first read's reply with a bad checksum and its resend.
EXPECTED = [
    "force M 12 on", "ACK",
    "write D 200-201 = 1 2", "ACK",
    "force Y 10 off", "ACK",
    "read X 0-27: 3 bytes (24 bits) (or S 1024)",
    "checksum error (carries 2C, the bytes sum to 2B): X 0-27 = 00010000 00000000 00000000",
    "read X 0-27: 3 bytes (24 bits) (or S 1024)",
    "X 0-27 = 00010000 00000000 00000000",
    "read D 100-101: 2 words", "D 100-101 = 4660 43981",
    "read CV32 200: 1 counter", "CV32 200 = 305419896",
]


class LiveTrace(E2ETestCase):
    def test_reads_writes_forces_and_a_bad_checksum_decoded(self):
        result = run_host(*WORK, "--trace", "--sim-arg", VALUES, "--sim-arg=--corrupt-every=4")
        self.assertExit(result, 0)
        lines = live_lines(result.stderr)
        self.assertEqual([decoded(line) for line in lines], EXPECTED, result.stderr)
        self.assertIn("TX  11  02 30 31 30 43 38 30 34 03 37 33 |.010C804.73|  "
                      "read D 100-101: 2 words", [body(line) for line in lines])
        self.assertIn("RX  12  02 33 34 31 32 43 44 41 42 03 44 37 |.3412CDAB.D7|  "
                      "D 100-101 = 4660 43981", [body(line) for line in lines])

    def test_no_reply_and_a_late_reply_discarded(self):
        result = run_host("--var", "D:7:1", "--trace", "--timeout-ms", "100", "--retries", "1",
                          "--sim-arg=--delay-ms=150")
        # The late reply raises the reply timeout: the resend is answered.
        self.assertExit(result, 0)
        said = [decoded(line) for line in live_lines(result.stderr)]
        self.assertEqual(said[:2], ["read D 7: 1 word", "no reply (wanted 8)"])
        self.assertRegex(said[2], r"^discarded while settling \(\d+ ms after the frame\)$")

    def test_forwarding_frames_decoded(self):
        result = run_host("--forward", "--var", "D:100:2", "--write", "D:200=5", "--write",
                          "M:3=1", "--trace", "--sim-arg", VALUES)
        self.assertExit(result, 0)
        said = [decoded(line) for line in live_lines(result.stderr)]
        self.assertRegex(said[0], r"^forwarded write D 200 = 5 \(tag \d+, node 0, station 0\)$")
        self.assertEqual(said[1], "ACK")
        self.assertRegex(said[2], r"^forwarded write M 3 on \(tag \d+, node 0, station 0\)$")
        self.assertEqual(said[4:6], ["forwarded read D 100-101: 2 words (tag 0, node 0, station 0)",
                                     "D 100-101 = 4660 43981"])


class TraceFileAndDecode(E2ETestCase):
    def test_trace_file_and_its_decoding_reproduce_the_live_lines(self):
        runs = {
            "faults": [*WORK, "--sim-arg", VALUES, "--sim-arg=--corrupt-every=4",
                       "--sim-arg=--drop-every=7", "--timeout-ms", "200"],
            "late": ["--var", "D:7:1", "--timeout-ms", "100", "--retries", "1",
                     "--sim-arg=--delay-ms=150"],
        }
        for name, args in runs.items():
            with self.subTest(name):
                path = os.path.join(self.workdir, name + ".trace")
                result = run_host(*args, "--trace", "--trace-file", path)
                live = [body(line) for line in live_lines(result.stderr)]
                with open(path) as f:
                    recorded = f.read().splitlines()
                self.assertGreater(len(recorded), 4)
                for line in recorded:
                    self.assertRegex(line, "^" + ISO_TIME + " (TX|RX) ")
                self.assertEqual([body(line) for line in recorded], live)
                decode = run_host("--decode", path)
                self.assertExit(decode, 0)
                self.assertEqual(decode.stdout.splitlines(), recorded)
                # A saved stderr, the host's messages among the lines, reads back too.
                saved = os.path.join(self.workdir, name + ".stderr")
                with open(saved, "w") as f:
                    f.write(result.stderr)
                decode = run_host("--decode", saved)
                self.assertExit(decode, 0)
                self.assertEqual(decode.stdout.splitlines(), live_lines(result.stderr))
        with open(os.path.join(self.workdir, "faults.trace")) as f:
            said = [decoded(line) for line in f]
        self.assertTrue(any(s.startswith("no reply (wanted ") for s in said), said)
        self.assertTrue(any(s.startswith("checksum error") for s in said), said)

    def test_decode_as_json_one_object_a_frame(self):
        path = os.path.join(self.workdir, "faults.trace")
        result = run_host(*WORK, "--sim-arg", VALUES, "--sim-arg=--corrupt-every=4",
                          "--sim-arg=--drop-every=9", "--timeout-ms", "200", "--cycles", "2",
                          "--trace-file", path)
        self.assertExit(result, 0)
        text = run_host("--decode", path)
        decode = run_host("--decode", path, "--json")
        self.assertExit(decode, 0)
        objects = [json.loads(line) for line in decode.stdout.splitlines()]
        lines = text.stdout.splitlines()
        self.assertEqual(len(objects), len(lines))
        for obj, line in zip(objects, lines):
            self.assertEqual((obj["time"], obj["text"], obj["kind"]),
                             (line.split(" ", 1)[0], decoded(line), "frame"))
            self.assertEqual(obj["direction"], "tx" if " TX " in line else "rx")
            hex_pairs = re.search(r"\d  ((?:[0-9A-F]{2} )*)\|", body(line)).group(1)
            self.assertEqual(obj["bytes"], hex_pairs.strip())
        # The first frames as EXPECTED has them, field by field.
        fields = [{k: v for k, v in obj.items() if k not in ("time", "bytes", "text", "kind")}
                  for obj in objects[:10]]
        self.assertEqual(fields, [
            {"direction": "tx", "command": "force", "area": "M", "address": "12", "units": 1,
             "values": [1]},
            {"direction": "rx", "outcome": "ack"},
            {"direction": "tx", "command": "write", "area": "D", "address": "200", "units": 2,
             "values": [1, 2]},
            {"direction": "rx", "outcome": "ack"},
            {"direction": "tx", "command": "force", "area": "Y", "address": "10", "units": 1,
             "values": [0]},
            {"direction": "rx", "outcome": "ack"},
            {"direction": "tx", "command": "read", "area": "X", "address": "0", "units": 24},
            {"direction": "rx", "outcome": "checksum error", "area": "X", "address": "0",
             "units": 24, "values": [0, 0, 0, 1] + [0] * 20},
            {"direction": "tx", "command": "read", "area": "X", "address": "0", "units": 24},
            {"direction": "rx", "outcome": "ok", "area": "X", "address": "0", "units": 24,
             "values": [0, 0, 0, 1] + [0] * 20},
        ])
        replies = [obj for obj in objects if obj["direction"] == "rx"]
        self.assertIn({"direction": "rx", "outcome": "no reply", "bytes": "", "kind": "frame"},
                      [{k: v for k, v in obj.items() if k not in ("time", "text")}
                       for obj in replies])
        self.assertIn([305419896], [obj.get("values") for obj in replies if obj.get("area") == "CV32"])

    def test_decode_as_json_names_the_station_of_a_forwarding_frame(self):
        path = os.path.join(self.workdir, "forward.trace")
        result = run_host("--forward", "--station", "4", "--var", "D:100:2", "--trace-file",
                          path, "--sim-arg", VALUES)
        self.assertExit(result, 0)
        decode = run_host("--decode", path, "--json")
        self.assertExit(decode, 0)
        request, reply = [json.loads(line) for line in decode.stdout.splitlines()]
        self.assertEqual((request["command"], request["station"], request["area"],
                          request["address"], request["units"]), ("forwarded read", 4, "D", "100", 2))
        self.assertEqual((reply["outcome"], reply["values"]), ("ok", [4660, 43981]))

    def test_trace_file_alone_leaves_stderr_quiet(self):
        path = os.path.join(self.workdir, "only.trace")
        result = run_host("--var", "D:100:2", "--trace-file", path, "--sim-arg", VALUES)
        self.assertExit(result, 0)
        self.assertEqual(result.stderr, "")
        with open(path) as f:
            self.assertEqual([decoded(line) for line in f],
                             ["read D 100-101: 2 words", "D 100-101 = 4660 43981"])

    def test_decode_mistakes(self):
        bad = os.path.join(self.workdir, "bad.trace")
        with open(bad, "w") as f:
            f.write("2026-12-30T10:00:00.000+00:00 TX   2  02 30 |.0|  x\n"
                    "2026-12-30T10:00:00.001+00:00 RX   3  06 |.|  ACK\n")
        chunk = os.path.join(self.workdir, "short.socat")
        with open(chunk, "w") as f:
            f.write("> 2026/12/30 10:00:00.000000  length=4 from=0 to=3\n 02 30\n--\n")
        cases = [
            (["--decode", bad], "%s:2: byte 2 of 3 is no hex pair" % bad),
            (["--decode", chunk], "%s:1: the chunk has 2 of its 4 bytes" % chunk),
            (["--decode", os.path.join(self.workdir, "none")], "--decode: cannot read"),
            (["--decode", bad, "--var", "D:0:1"], "--decode reads a capture back and talks to "
                                                   "no controller: give it alone"),
            (["--decode", bad, "--csv"], "--decode reads a capture back and talks to no "
                                         "controller: give it alone, or with --json (not --csv)"),
            (["--decode", bad, "--interval=50"], "give it alone, or with --json (not --interval)"),
            (["--json", "--log", "x.csv", "--decode", bad], "with --json (not --log)"),
            (["--var", "D:0:1", "--trace-file", os.path.join(self.workdir, "no", "dir")],
             "--trace-file: cannot open %s" % os.path.join(self.workdir, "no", "dir")),
        ]
        for args, message in cases:
            with self.subTest(message):
                result = run_host(*args)
                self.assertExit(result, 2)
                self.assertIn(message, result.stderr)


def socat_text(chunks, stamps=None):
    """socat -x -v output for (direction, bytes) chunks, stamped with the
    given times of day or made-up ones."""
    out = []
    pos = {">": 0, "<": 0}
    for i, (direction, data) in enumerate(chunks):
        stamp = stamps[i] if stamps else "10:00:00.%06d" % len(out)
        out.append("%s 2026/12/30 %s  length=%d from=%d to=%d\n"
                   % (direction, stamp, len(data), pos[direction],
                      pos[direction] + len(data) - 1))
        pos[direction] += len(data)
        for k in range(0, len(data), 16):
            piece = data[k:k + 16]
            hex_part = "".join(" %02x" % b for b in piece)
            text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in piece)
            out.append(hex_part.ljust(49) + text + "\n")
        out.append("--\n")
    return "".join(out)


class SocatCaptures(E2ETestCase):
    def test_recorded_capture_decoded(self):
        # Recorded between the host and a paced simulator: replies arrive in
        # pieces, which come together as one frame each.
        capture = os.path.join(FIXTURES, "socat_capture.txt")
        result = run_host("--decode", capture)
        self.assertExit(result, 0)
        with open(os.path.join(FIXTURES, "socat_capture.decoded")) as f:
            self.assertEqual(result.stdout, f.read())
        lines = result.stdout.splitlines()
        self.assertEqual([decoded(line) for line in lines], EXPECTED)
        with open(capture) as f:
            self.assertGreater(f.read().count("length="), len(lines))

    def test_stray_bytes_nak_unfinished_and_forwarded_frames(self):
        forward_read = bytes.fromhex("16 00 00 02 01 00 07 00 00 00 64 00 02 00 00 00 00 00 00 00 00 86")
        reply = b"\x023412CDAB\x03D7"
        chunks = [
            (">", forward_read[:10]), (">", forward_read[10:]),
            ("<", b"\xff\xfe" + reply[:5]), ("<", reply[5:]),
            (">", b"\x02010C804\x0374"),               # a read with a spoilt checksum
            ("<", b"\x15"),
            (">", b"\x02010C804\x0373"),
            ("<", b"\x023412"),                       # cut short by the next request
            (">", b"\x02110C8023412\x033C"),
            ("<", b"\x06\x06"),
        ]
        path = os.path.join(self.workdir, "edge.socat")
        with open(path, "w") as f:
            f.write(socat_text(chunks))
        result = run_host("--decode", path)
        self.assertExit(result, 0)
        self.assertEqual([decoded(line) for line in result.stdout.splitlines()], [
            "forwarded read D 100-101: 2 words (tag 0, node 2, station 1)",
            "discarded: 2 bytes that start no frame",
            "D 100-101 = 4660 43981",
            "read D 100-101: 2 words, checksum error (carries 74, the bytes sum to 73)",
            "NAK",
            "read D 100-101: 2 words",
            "bad length: 5 bytes, wanted 12: bad reply: no ETX",
            "write D 100 = 4660",
            "ACK",
            "ACK",
        ])
        self.assertTrue(result.stdout.startswith("2026/12/30 10:00:00.000000 TX  22  16 00 "))

    def test_socat_stamps_with_microseconds_for_nanoseconds_are_put_right(self):
        chunks = [(">", b"\x02010C804\x0373"), ("<", b"\x023412CDAB\x03D7")]
        note = ("brenlow-host: --decode: %s: socat's time stamps hold microseconds where "
                "nanoseconds belong (a fault of socat 1.7.4 to 1.8.1.0); shown as the "
                "microseconds they are: ")
        cases = [
            # socat 1.7.4: 13 ms across a second's turn reads as a second.
            (["10:00:00.000995000", "10:00:01.000008000"],
             ["10:00:00.995000", "10:00:01.008000"], "10:00:00.000995000 is 10:00:00.995000"),
            (["10:00:00.000000000", "10:00:00.000013000"],
             ["10:00:00.000000", "10:00:00.013000"], "10:00:00.000000000 is 10:00:00.000000"),
            # True nanoseconds, one stamp past the first millisecond.
            (["10:00:00.000995000", "10:00:00.008000123"],
             ["10:00:00.000995000", "10:00:00.008000123"], None),
            (["10:00:00.995000", "10:00:01.008000"], ["10:00:00.995000", "10:00:01.008000"],
             None),
        ]
        for given, shown, told in cases:
            with self.subTest(given):
                path = os.path.join(self.workdir, "stamps.socat")
                with open(path, "w") as f:
                    f.write(socat_text(chunks, given))
                result = run_host("--decode", path)
                self.assertExit(result, 0)
                self.assertEqual([line.split(" ")[1] for line in result.stdout.splitlines()],
                                 shown)
                self.assertEqual(result.stderr, (note % path + told + "\n") if told else "")
                as_json = run_host("--decode", path, "--json")
                self.assertEqual([json.loads(line)["time"] for line in as_json.stdout.splitlines()],
                                 ["2026/12/30 " + stamp for stamp in shown])

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_live_capture_decodes_as_the_host_traced_it(self):
        host_link = os.path.join(self.workdir, "host")
        plc_link = os.path.join(self.workdir, "plc")
        capture = os.path.join(self.workdir, "capture.txt")
        with open(capture, "w") as err:
            socat = subprocess.Popen(["socat", "-x", "-v", "PTY,link=%s,raw,echo=0" % host_link,
                                      "PTY,link=%s,raw,echo=0" % plc_link],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err, start_new_session=True)
        self.addCleanup(self.stop, socat)
        self.wait_for(host_link)
        self.wait_for(plc_link)
        sim = subprocess.Popen([SIM, "--port", plc_link, "--corrupt-every=4", VALUES],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.stop, sim)
        time.sleep(0.3)
        result = run_host("--port", host_link, *WORK, "--trace")
        self.assertExit(result, 0)
        self.stop(sim)
        self.stop(socat)
        decode = run_host("--decode", capture)
        self.assertExit(decode, 0)
        self.assertEqual([body(line) for line in decode.stdout.splitlines()],
                         [body(line) for line in live_lines(result.stderr)])
        self.assertEqual([decoded(line) for line in decode.stdout.splitlines()], EXPECTED)

    @staticmethod
    def wait_for(path, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("%s never appeared" % path)
            time.sleep(0.02)

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
