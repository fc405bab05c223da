"""The built program under every limit of its address space, from below the
smallest at which the loader starts it to well above where it writes its
piece whole, one page at a time.

At each limit from the first at which the program gets to say anything, the
run must end one of three ways: status 0 and the whole piece; status 1, the
out-of-memory reason on standard error and no file; or, when creating the
file is what ran out of memory, status 1, the report, "Error opening file"
and its reason, and no file. Nothing may abort, crash or leave a partial
file. Below that first limit the loader itself fails (it exits 127,
or the process dies before it can print), and that run must leave no file.

The clock is held still by a preloaded time() of a few lines rather than by
libfaketime, whose own start-up would take memory and move the limits.

usage: memory_limits.py TOMBREL
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fixed_clock  # noqa: E402
import worked_example  # noqa: E402

PROGRAM = ""
PAGE = 4096
COARSE_STEP = 64 * 1024
LOWEST = 256 * 1024
HIGHEST = 64 * 1024 * 1024
MARGIN = 512 * 1024  # swept beyond the first whole piece
OUT_OF_MEMORY = "tombrel: cannot make the piece: out of memory\n"
CANNOT_CREATE = (worked_example.report(worked_example.NAME) + f"Error opening file {worked_example.NAME}.\n",
                 f"tombrel: cannot create {worked_example.NAME}: Cannot allocate memory\n")



class Outcome:
    def __init__(self, limit, result, files):
        self.limit = limit
        self.status = result.returncode
        self.stdout = result.stdout.decode(errors="replace")
        self.stderr = result.stderr.decode(errors="replace")
        self.files = files

    def started(self):
        """The program itself ran: it printed or wrote something. The
        loader's own complaint names the program by its path."""
        return bool(self.stdout or self.files or self.stderr.startswith("tombrel: "))

    def __str__(self):
        said = (self.stdout + self.stderr).strip().splitlines()
        return f"{self.limit // 1024} KiB: status {self.status}, files {sorted(self.files)}, last words {said[-1:]}"


class MemoryLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.preload = fixed_clock.build(cls.scratch.name)
        whole = cls.run_at(None)
        assert whole.status == 0 and list(whole.files) == [worked_example.NAME], str(whole)
        cls.piece = whole.files[worked_example.NAME]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def run_at(cls, limit):
        with tempfile.TemporaryDirectory(dir=cls.scratch.name) as folder:
            command = [PROGRAM] if limit is None else ["prlimit", f"--as={limit}", PROGRAM]
            result = subprocess.run(command, cwd=folder, capture_output=True, timeout=60, check=False,
                                    env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "LD_PRELOAD": cls.preload})
            files = {}
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    files[name] = f.read()
            return Outcome(limit, result, files)

    def whole_piece(self, outcome):
        return outcome.status == 0 and outcome.files == {worked_example.NAME: self.piece} and not outcome.stderr

    def out_of_memory(self, outcome):
        return outcome.status == 1 and not outcome.stdout and outcome.stderr == OUT_OF_MEMORY and not outcome.files

    def cannot_create(self, outcome):
        return outcome.status == 1 and (outcome.stdout, outcome.stderr) == CANNOT_CREATE and not outcome.files

    def sweep(self, limits):
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            return list(pool.map(self.run_at, limits))

    def test_every_limit_gives_the_whole_piece_or_the_message(self):
        coarse = self.sweep(range(LOWEST, HIGHEST, COARSE_STEP))
        started = next((o.limit for o in coarse if o.started()), None)
        whole = next((o.limit for o in coarse if self.whole_piece(o)), None)
        self.assertIsNotNone(started, "the program never started")
        self.assertIsNotNone(whole, "no limit up to 64 MiB gave the whole piece")
        fine = self.sweep(range(max(LOWEST, started - COARSE_STEP), whole + MARGIN, PAGE))
        first_start = next(o.limit for o in fine if o.started())
        counts = {"loader failed": 0, "out of memory": 0, "no memory to create the file": 0, "whole piece": 0}
        for outcome in fine:
            with self.subTest(limit=outcome.limit):
                if outcome.limit < first_start:
                    self.assertFalse(outcome.files, str(outcome))
                    counts["loader failed"] += 1
                elif self.out_of_memory(outcome):
                    counts["out of memory"] += 1
                elif self.cannot_create(outcome):
                    counts["no memory to create the file"] += 1
                else:
                    self.assertTrue(self.whole_piece(outcome), str(outcome))
                    counts["whole piece"] += 1
        self.assertGreater(counts["out of memory"], 0, "no limit ran out of memory while making the piece")
        print(f"{len(fine)} limits from {fine[0].limit // 1024} to {fine[-1].limit // 1024} KiB, a page apart: "
              f"the loader starts at {first_start // 1024} KiB; " +
              ", ".join(f"{what} {count}" for what, count in counts.items()), file=sys.stderr)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
