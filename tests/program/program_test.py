"""The built program, run in a temporary folder with its clock fixed by faketime.

Usage: program_test.py PATH_TO_TOMBREL
"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import worked_example  # noqa: E402

PROGRAM = ""
# Held still, in the TZ of the run, UTC.
WORKED_CLOCK = worked_example.UTC_TIME
WORKED_NAME = worked_example.NAME


report = worked_example.report


def run(folder, *args, shell_prefix="", under="", program=None, clock=WORKED_CLOCK):
    """Runs the program in folder at the worked example's clock, in UTC:
    shell_prefix is shell code run first, under a command to run it with."""
    env = dict(os.environ, TZ="UTC")
    command = f'{shell_prefix} exec {under} faketime -f "$0" "$@"'
    return subprocess.run(
        ["sh", "-c", command, clock, program or PROGRAM, *args],
        cwd=folder, env=env, capture_output=True, text=True, timeout=60, check=False,
    )


def be32(data, at):
    return int.from_bytes(data[at:at + 4], "big")


class WorkedExample(unittest.TestCase):
    def test_writes_the_piece_and_reports_it(self):
        with tempfile.TemporaryDirectory() as folder:
            result = run(folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, report(WORKED_NAME))
            self.assertEqual(result.stderr, "")
            self.assertEqual(os.listdir(folder), [WORKED_NAME])
            with open(os.path.join(folder, WORKED_NAME), "rb") as f:
                data = f.read()
        self.assertEqual(len(data), worked_example.SIZE)
        self.assertEqual(data[:4], b"MThd")
        self.assertEqual(data[10:14], bytes([0x00, 0x06, 0x00, 0xC0]))
        self.assertEqual(be32(data, 18), worked_example.CONDUCTOR_LENGTH)
        # The first block starts with the conductor's End of Track.
        first = 22 + worked_example.CONDUCTOR_LENGTH - 3
        self.assertEqual(data[first:first + 7], b"\xff\x2f\x00MTrk")
        self.assertEqual(be32(data, first + 7), worked_example.FIRST_TRACK_LENGTH)
        self.assertEqual(data[first + 36:first + 38], bytes([0xC0, 0x0B]))
        self.assertEqual(
            data[first + 39:first + 39 + 17].hex(" "),
            "90 3c 00 30 90 3c 00 87 40 90 29 73 60 90 29 00 00",
        )
        self.assertEqual(data[-3:], b"\xff\x2f\x00")

    def test_ignores_its_arguments(self):
        with tempfile.TemporaryDirectory() as plain, tempfile.TemporaryDirectory() as given:
            self.assertEqual(run(plain).returncode, 0)
            result = run(given, "--help", "-o", "elsewhere.mid", "")
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout, report(WORKED_NAME))
            self.assertEqual(os.listdir(given), [WORKED_NAME])
            with open(os.path.join(plain, WORKED_NAME), "rb") as a, open(os.path.join(given, WORKED_NAME), "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_gives_the_piece_the_mode_of_the_umask(self):
        for umask, mode in [("022", 0o644), ("077", 0o600), ("000", 0o666)]:
            with self.subTest(umask=umask), tempfile.TemporaryDirectory() as folder:
                self.assertEqual(run(folder, shell_prefix=f"umask {umask};").returncode, 0)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, WORKED_NAME)).st_mode), mode)

    def test_names_the_file_after_the_second_of_its_piece(self):
        # A clock that moves a second at every reading: the program reads it
        # once, so the file of the worked example's piece bears its name.
        with tempfile.TemporaryDirectory() as still, tempfile.TemporaryDirectory() as ticking:
            self.assertEqual(run(still).returncode, 0)
            result = run(ticking, clock=f"@{WORKED_CLOCK} i1.0")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, report(WORKED_NAME))
            self.assertEqual(os.listdir(ticking), [WORKED_NAME])
            with open(os.path.join(still, WORKED_NAME), "rb") as a, open(os.path.join(ticking, WORKED_NAME), "rb") as b:
                self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
