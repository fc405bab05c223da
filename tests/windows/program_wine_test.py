"""The Windows build, run under Wine in a temporary folder with its clock
held still by faketime, against the native build.

usage: program_wine_test.py TOMBREL_EXE NATIVE_TOMBREL

Wine gets a prefix of its own in a temporary folder. Its server is started
before any run under faketime and kept until the end: a wineserver started
under a frozen clock never reaches its own exit timer, and faketime would
wait for it for ever.
"""

import calendar
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import worked_example  # noqa: E402

EXE = ""
NATIVE = ""
PREFIX = ""
# The same second in JST-9, a zone the Windows C runtime reads from TZ.
TOKYO_NAME = "Percussion_Mon_Jun_07_23_03_22_2004.mid"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
NAME_PATTERN = re.compile(r"Percussion_[A-Z][a-z]{2}_([A-Z][a-z]{2})_(\d\d)_(\d\d)_(\d\d)_(\d\d)_(\d{4})\.mid")


def report(name, newline):
    return worked_example.report(name, newline).encode()


def clock_of(name):
    """The clock reading a name in UTC stands for."""
    month, day, hour, minute, second, year = NAME_PATTERN.fullmatch(name).groups()
    return calendar.timegm((int(year), MONTHS.index(month) + 1, int(day), int(hour), int(minute), int(second)))


def wine_env(tz="UTC"):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    # Seconds, not a date: faketime reads a date in the run's zone.
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", TZ=tz, FAKETIME_FMT="%s")
    return env


def run_exe(folder, tz="UTC"):
    """tombrel.exe, copied into folder and run there at the worked example's clock."""
    shutil.copy(EXE, os.path.join(folder, "tombrel.exe"))
    return subprocess.run(["faketime", "-f", str(worked_example.CLOCK), "wine", "tombrel.exe"],
                          cwd=folder, env=wine_env(tz), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120, check=False)


def native_piece(clock):
    """The native program's file at that clock, in UTC."""
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["faketime", "-f", str(clock), NATIVE], cwd=folder, check=True, capture_output=True,
                       env=dict(os.environ, TZ="UTC", FAKETIME_FMT="%s"), stdin=subprocess.DEVNULL, timeout=60)
        [name] = os.listdir(folder)
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()


def pieces_in(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".mid"))


class UnderWine(unittest.TestCase):
    def test_writes_the_piece_of_the_clock_its_name_gives(self):
        with tempfile.TemporaryDirectory() as folder:
            result = run_exe(folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
            [name] = pieces_in(folder)
            self.assertEqual(name, worked_example.NAME)
            # Lines end as a Windows console expects.
            self.assertEqual(result.stdout, report(name, "\r\n"))
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), native_piece(clock_of(name)))

    def test_names_the_file_in_the_zone_of_tz(self):
        with tempfile.TemporaryDirectory() as folder:
            result = run_exe(folder, tz="JST-9")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(pieces_in(folder), [TOKYO_NAME])
            with open(os.path.join(folder, TOKYO_NAME), "rb") as f:
                self.assertEqual(f.read(), native_piece(worked_example.CLOCK))

    def test_replaces_an_older_piece_of_the_same_name(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, worked_example.NAME), "wb") as f:
                f.write(b"\xaa" * 20000)
            result = run_exe(folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
            self.assertEqual(sorted(os.listdir(folder)), [worked_example.NAME, "tombrel.exe"])
            with open(os.path.join(folder, worked_example.NAME), "rb") as f:
                self.assertEqual(f.read(), native_piece(worked_example.CLOCK))

    def test_a_folder_in_the_way_gives_status_1_and_the_reason(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, worked_example.NAME))
            result = run_exe(folder)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stdout, report(worked_example.NAME, "\r\n") +
                             f"Error opening file {worked_example.NAME}.\r\n".encode())
            self.assertEqual(result.stderr, f"tombrel: cannot create {worked_example.NAME}: "
                                            "Permission denied\r\n".encode())
            self.assertEqual(os.listdir(os.path.join(folder, worked_example.NAME)), [])
            self.assertEqual(sorted(os.listdir(folder)), [worked_example.NAME, "tombrel.exe"])


def main():
    global EXE, NATIVE, PREFIX
    EXE, NATIVE = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="tombrel-wine-") as prefix:
        PREFIX = os.path.join(prefix, "prefix")
        os.mkdir(PREFIX)
        env = wine_env()
        quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The server first: wineboot would otherwise start one that
            # leaves a few seconds after its last client.
            subprocess.run(["wineserver", "-p"], timeout=60, check=True, **quiet)
            subprocess.run(["wineboot", "-i"], timeout=300, check=True, **quiet)
            # The first run after wineboot may still finish the prefix and
            # start Wine's services; none of that may happen under faketime.
            with tempfile.TemporaryDirectory() as warm:
                subprocess.run(["wine", EXE], cwd=warm, timeout=300, check=True, **quiet)
            program = unittest.main(exit=False, verbosity=2)
        finally:
            subprocess.run(["wineserver", "-k"], env=env, timeout=60, check=False)
            subprocess.run(["wineserver", "-w"], env=env, timeout=60, check=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
