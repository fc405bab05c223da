"""Promises of the README and the manual page that no other test holds the
built program to (docs/promises.md lists which test holds each one): the
lines that make the worked example again, and the report the README shows;
the one file the program reads, the time zone's entry; the copyright
notices that give the piece to whoever ran the program; the name two runs
share in the hour that repeats when the clocks go back.

usage: promises_test.py TOMBREL ROOT
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fixed_clock  # noqa: E402
import worked_example  # noqa: E402

ARGS = {}
META, META_COPYRIGHT = 0xFF, 0x02
CONDUCTOR_EVENTS = 22  # after the header chunk, the conductor's MTrk and its length
# What a run opens besides the loader's libraries (and, in a sanitized build,
# the sanitizers' reads of /proc and /sys).
OPENED = re.compile(r'^\d+ +(?:open|openat|openat2|creat)\((?:AT_FDCWD, )?"([^"]+)"')
LOADER = re.compile(r"^/(proc|sys)/|\.so(\.[0-9.]+)?$|^/etc/ld\.so\.")
PART = re.compile(r"^Percussion_\w+\.mid\.tombrel-[0-9]+\.part$")
# 31 October 2021, 01:30 in London, in summer time and an hour later, after
# the clocks went back.
REPEATED_HOUR = ("Europe/London", [1635640200, 1635643800], "Percussion_Sun_Oct_31_01_30_00_2021.mid")


def readme_blocks(heading):
    """The indented blocks under the README's "## HEADING" (or "###"), each
    as its lines without the indent."""
    with open(os.path.join(ARGS["root"], "README.md")) as f:
        text = f.read()
    section = re.search(rf"^#+ {re.escape(heading)}\n(.*?)(?=^#+ |\Z)", text, re.M | re.S).group(1)
    return [[line[4:] for line in block.group(0).splitlines()]
            for block in re.finditer(r"(?:^    \S.*\n)+", section, re.M)]


def manual_examples():
    """The commands of the manual page's EXAMPLES, without their "$ "."""
    with open(os.path.join(ARGS["root"], "man", "tombrel.1")) as f:
        text = f.read()
    examples = text.split(".SH EXAMPLES", 1)[1].split("\n.SH ", 1)[0]
    return [line[2:].replace("\\-", "-") for line in examples.splitlines() if line.startswith("$ ")]


def run_line(line, program_word, folder):
    """Runs a documented command line in folder, with the built program in
    place of the word that names it there."""
    words = [ARGS["program"] if word == program_word else word for word in shlex.split(line)]
    assignments = [word for word in words if re.fullmatch(r"[A-Z_]+=.*", word)]
    command = words[len(assignments):]
    environment = dict(os.environ, **dict(word.split("=", 1) for word in assignments))
    return subprocess.run(command, cwd=folder, env=environment, capture_output=True, text=True, timeout=60,
                          check=False)


def be32(data, at):
    return int.from_bytes(data[at:at + 4], "big")


def variable_length(data, at):
    """A MIDI variable-length quantity at `at`: its value and where it ends."""
    value = 0
    while True:
        value = (value << 7) | (data[at] & 0x7F)
        at += 1
        if not data[at - 1] & 0x80:
            return value, at


def conductor_metas(data):
    """The conductor track's meta-events as (type, bytes), in order; it holds
    nothing else."""
    end, at, metas = CONDUCTOR_EVENTS + be32(data, 18), CONDUCTOR_EVENTS, []
    while at < end:
        _, at = variable_length(data, at)
        assert data[at] == META, f"a status {data[at]:#x} in the conductor track"
        kind = data[at + 1]
        size, at = variable_length(data, at + 2)
        metas.append((kind, data[at:at + size]))
        at += size
    return metas


def piece_of(folder):
    [name] = os.listdir(folder)
    with open(os.path.join(folder, name), "rb") as f:
        return name, f.read()


class TheWorkedExampleAgain(unittest.TestCase):
    def test_the_documented_lines_make_the_piece_and_the_report_the_readme_shows(self):
        [report] = [block for block in readme_blocks("Build and run") if block[0].startswith("Tombrel - ")]
        [readme_line] = [block[0] for block in readme_blocks("Build and run") if block[0].startswith("TZ=")]
        [manual_line] = [line for line in manual_examples() if line.startswith("TZ=")]
        cases = [("README", readme_line, "./build/tombrel"), ("manual page", manual_line, "tombrel")]
        for where, line, program_word in cases:
            with self.subTest(where, line=line), tempfile.TemporaryDirectory() as folder:
                result = run_line(line, program_word, folder)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout.splitlines(), report)
                name, piece = piece_of(folder)
                self.assertEqual((name, len(piece)), (worked_example.NAME, worked_example.SIZE))


class WhatItReads(unittest.TestCase):
    def opened(self, folder, environment):
        """The files a run opens, but the loader's and its libraries'."""
        log = folder + ".strace"
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2,creat", "-o", log, ARGS["program"]],
                       cwd=folder, env=environment, capture_output=True, timeout=60, check=True)
        with open(log) as lines:
            paths = [found.group(1) for found in map(OPENED.match, lines) if found]
        return [path for path in paths if not LOADER.search(path)]

    def test_reads_no_file_but_the_local_zone_s_entry(self):
        unset = {key: value for key, value in os.environ.items() if key != "TZ"}
        cases = [("UTC", "/usr/share/zoneinfo/UTC"), ("Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"),
                 (None, "/etc/localtime")]
        with tempfile.TemporaryDirectory() as scratch:
            unset["LD_PRELOAD"] = fixed_clock.build(scratch)
            for tz, zone_file in cases:
                with self.subTest(tz=tz), tempfile.TemporaryDirectory(dir=scratch) as folder:
                    [zone, part] = self.opened(folder, unset if tz is None else dict(unset, TZ=tz))
                    self.assertEqual(zone, zone_file)
                    self.assertRegex(part, PART)


class ThePiece(unittest.TestCase):
    def test_says_in_its_copyright_notices_that_the_piece_is_theirs(self):
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["faketime", "-f", worked_example.UTC_TIME, ARGS["program"]], cwd=folder,
                           env=dict(os.environ, TZ="UTC"), capture_output=True, timeout=60, check=True)
            _, piece = piece_of(folder)
        notices = [text.decode() for kind, text in conductor_metas(piece) if kind == META_COPYRIGHT]
        self.assertEqual(notices, ["Copyright (c) whoever ran Tombrel", "The piece is theirs."])

    def test_two_runs_an_hour_apart_in_the_repeated_hour_share_one_name(self):
        zone, clocks, shared_name = REPEATED_HOUR
        pieces = []
        with tempfile.TemporaryDirectory() as folder:
            for clock in clocks:
                subprocess.run(["faketime", "-f", str(clock), ARGS["program"]], cwd=folder,
                               env=dict(os.environ, TZ=zone, FAKETIME_FMT="%s"), capture_output=True, timeout=60,
                               check=True)
                name, piece = piece_of(folder)
                self.assertEqual(name, shared_name)
                pieces.append(piece)
        self.assertNotEqual(pieces[0], pieces[1], "the second run should replace the first run's piece")


if __name__ == "__main__":
    program, root = (os.path.abspath(a) for a in sys.argv[1:3])
    ARGS.update(program=program, root=root)
    unittest.main(argv=sys.argv[:1], verbosity=2)
