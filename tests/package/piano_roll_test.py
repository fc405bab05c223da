"""The README's picture script draws the piece the program has just written,
and the committed picture shows what the script draws for it now.

Pictures are compared by what they show, as the script records it in the
PNG (the legend, and per track the notes drawn), never by their pixels,
which change with matplotlib's version.

usage: piano_roll_test.py TOMBREL PIANO_ROLL_SCRIPT COMMITTED_PNG PIECE_FACTS SCRATCH
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import worked_example  # noqa: E402

CLOCK = worked_example.UTC_TIME  # held still
CLOCK_SECONDS = worked_example.CLOCK
NAME = worked_example.NAME
STEPS_PER_BAR = 16
ARGS = {}


def png_text(path, key):
    """The value of one tEXt chunk of a PNG file, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    at = 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"tEXt" and body.split(b"\0", 1)[0] == key.encode():
            return body.split(b"\0", 1)[1].decode("latin-1")
        at += 12 + length
    return None


class PianoRoll(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scratch = ARGS["scratch"]
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        subprocess.run(["faketime", "-f", CLOCK, ARGS["program"]], cwd=scratch, env=dict(os.environ, TZ="UTC"),
                       check=True, capture_output=True)
        cls.picture = os.path.join(scratch, "piano-roll.png")
        subprocess.run(["/usr/bin/python3", ARGS["script"], os.path.join(scratch, NAME), cls.picture], check=True)
        cls.drawn = json.loads(png_text(cls.picture, "Drawing"))
        cls.facts = json.loads(subprocess.run([ARGS["facts"], str(CLOCK_SECONDS)], capture_output=True, text=True,
                                              check=True).stdout)

    def test_draws_every_track_and_note_of_the_piece(self):
        legend = self.drawn["legend"]
        self.assertEqual(len(legend), len(self.facts["programs"]))
        for k, entry in enumerate(legend):
            with self.subTest(track=k + 1):
                self.assertTrue(entry["label"].startswith(f"Staff-{k + 1}: {self.facts['programs'][k]} "),
                                entry["label"])
                self.assertEqual(entry["notes"], self.facts["strikes"][k])
                # The last note ends with the track, in bars.
                self.assertAlmostEqual(entry["bars"][1], self.facts["steps"][k] / STEPS_PER_BAR)
        self.assertEqual(self.drawn["unlabelled_notes"], 0)
        self.assertIn(f"{NAME}  ({len(legend)} tracks, {self.facts['tempo']} quarter notes per minute)",
                      self.drawn["title"])
        self.assertAlmostEqual(self.drawn["x"][1], max(self.facts["steps"]) / STEPS_PER_BAR)

    def test_the_committed_picture_is_up_to_date(self):
        committed = png_text(ARGS["committed"], "Drawing")
        self.assertIsNotNone(committed, f"{ARGS['committed']} records nothing; remake it with the README's command")
        self.assertEqual(json.loads(committed), self.drawn,
                         f"{ARGS['committed']} is out of date; remake it with the command in the README")


if __name__ == "__main__":
    program, script, committed, facts, scratch = (os.path.abspath(a) for a in sys.argv[1:6])
    ARGS.update(program=program, script=script, committed=committed, facts=facts, scratch=scratch)
    unittest.main(argv=sys.argv[:1], verbosity=2)
