"""The built program when its surroundings fail it.

Every run is at one clock reading, held still, in a fresh temporary folder,
and is compared with an undisturbed run of the same reading: the program must
write that same piece whole and say so with status 0, or say it failed with a
non-zero status. It never crashes, and never reports a file that is not whole
as written.

usage: faults.py TOMBREL
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import worked_example  # noqa: E402

PROGRAM = ""
CLOCK = worked_example.CLOCK
UTC_NAME = worked_example.NAME
EXIT_NOT_WRITTEN = 255
# A write cut short every this many bytes, besides the first and last bytes.
WRITE_FAILURE_STRIDE = 97


def run(folder, environment=None, redirect="", prefix="", under=""):
    """Runs the program at CLOCK in folder. `redirect` is shell redirection
    applied to it, `prefix` shell commands run before it, `under` a command
    that faketime starts and that starts the program."""
    env = dict(os.environ, TZ="UTC") if environment is None else dict(environment)
    env["FAKETIME_FMT"] = "%s"
    command = f'{prefix} exec faketime -f "$0" {under} "$1" {redirect}'
    return subprocess.run(["sh", "-c", command, str(CLOCK), PROGRAM], cwd=folder, env=env,
                          capture_output=True, timeout=60, check=False)


def files_of(folder):
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


def run_and_collect(**options):
    with tempfile.TemporaryDirectory() as folder:
        result = run(folder, **options)
        return result, files_of(folder)


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        result, files = run_and_collect()
        assert result.returncode == 0 and list(files) == [UTC_NAME], (result, list(files))
        cls.piece = files[UTC_NAME]

    def expect_piece(self, result, files, name=UTC_NAME):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(list(files), [name])
        self.assertEqual(files[name], self.piece)

    def test_standard_output_closed_or_full_still_writes_the_piece(self):
        # The report is lost; the piece is not, and the status is the file's.
        for redirect in [">&-", ">/dev/full"]:
            with self.subTest(redirect=redirect):
                self.expect_piece(*run_and_collect(redirect=redirect))

    def test_time_zone_unset_empty_or_nonsense_names_the_file_in_utc(self):
        environment = {key: value for key, value in os.environ.items() if key != "TZ"}
        # Unset, the machine's own zone applies; coreutils' date says what it is.
        system_name = subprocess.run(
            ["date", "-d", f"@{CLOCK}", "+Percussion_%a_%b_%d_%H_%M_%S_%Y.mid"],
            env=dict(environment, LC_ALL="C"), capture_output=True, text=True, check=True).stdout.strip()
        cases = [(None, system_name)] + [(tz, UTC_NAME) for tz in [
            "", ":", "Nowhere/Atlantis", "!!", "X" * 5000, "/dev/null", "../../../../etc/passwd"]]
        for tz, name in cases:
            with self.subTest(tz=tz if tz is None or len(tz) < 40 else f"{len(tz)} characters"):
                env = environment if tz is None else dict(environment, TZ=tz)
                self.expect_piece(*run_and_collect(environment=env), name=name)

    def test_write_failing_at_each_point_of_the_file_is_reported(self):
        # A file size limit stops the write k bytes in. With SIGXFSZ ignored
        # the write fails with EFBIG instead of killing the program. faketime
        # itself needs to write, so the limit is set after it.
        def limit_to(k):
            return f"prlimit --fsize={k}:{k}"

        size = len(self.piece)
        points = sorted(set(range(0, size, WRITE_FAILURE_STRIDE)) | {1, size - 1, size})
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            outcomes = list(pool.map(lambda k: run_and_collect(prefix="trap '' XFSZ;", under=limit_to(k)), points))
        for k, (result, files) in zip(points, outcomes):
            with self.subTest(limit=k):
                if k == size:
                    self.expect_piece(result, files)
                    continue
                self.assertEqual(result.returncode, EXIT_NOT_WRITTEN, (result.stdout, result.stderr))
                self.assertTrue(result.stdout.endswith(f"Error writing file {UTC_NAME}.\n".encode()),
                                result.stdout)
                self.assertEqual(result.stderr, f"tombrel: cannot write {UTC_NAME}: File too large\n".encode())
                # What did reach the disk is the start of the piece, nothing else.
                self.assertEqual(files[UTC_NAME], self.piece[:k])
        print(f"write cut short at {len(points) - 1} points of a {size}-byte file", file=sys.stderr)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
