"""The README's pictures of the worked example: the piano roll that
tools/piano_roll.py draws and the first page of the score that tools/engrave
has MuseScore engrave. Each script makes its picture of the piece the
program has just written, the picture shows that piece, and the committed
picture shows what the script makes of it now.

Pictures are compared by what they show, as the scripts record it in the
PNG (the legend and the notes drawn; the parts, measures and notes of the
score's MusicXML), never by their pixels, which change with the versions of
matplotlib and MuseScore.

usage: pictures_test.py TOMBREL PIECE_FACTS ROOT SCRATCH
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


def make_picture(script, picture, key):
    """Runs the script on a fresh worked example in its own folder; what it
    recorded in the picture, and the piece's facts."""
    folder = os.path.join(ARGS["scratch"], os.path.basename(script))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    subprocess.run(["faketime", "-f", CLOCK, ARGS["program"]], cwd=folder, env=dict(os.environ, TZ="UTC"),
                   check=True, capture_output=True)
    made = os.path.join(folder, picture)
    subprocess.run(["/usr/bin/python3", script, os.path.join(folder, NAME), made], check=True)
    facts = json.loads(subprocess.run([ARGS["facts"], str(CLOCK_SECONDS)], capture_output=True, text=True,
                                      check=True).stdout)
    return json.loads(png_text(made, key)), facts


def committed(picture, key):
    path = os.path.join(ARGS["root"], "docs", picture)
    recorded = png_text(path, key)
    if recorded is None:
        raise AssertionError(f"{path} records nothing; remake it with the command in CONTRIBUTING.md")
    return json.loads(recorded)


class PianoRoll(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.drawn, cls.facts = make_picture(os.path.join(ARGS["root"], "tools", "piano_roll.py"),
                                            "piano-roll.png", "Drawing")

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
        self.assertEqual(committed("piano-roll.png", "Drawing"), self.drawn,
                         "docs/piano-roll.png is out of date; remake it with the command in CONTRIBUTING.md")


class EngravedScore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.score, cls.facts = make_picture(os.path.join(ARGS["root"], "tools", "engrave"), "engraved.png", "Score")

    def test_engraves_one_part_per_track_with_its_program_and_every_bar(self):
        parts = self.score["parts"]
        self.assertEqual(len(parts), len(self.facts["programs"]))
        bars = -(-max(self.facts["steps"]) // STEPS_PER_BAR)
        for k, part in enumerate(parts):
            with self.subTest(part=k + 1):
                self.assertTrue(part["name"].endswith(f"Staff-{k + 1}"), part["name"])
                self.assertEqual(part["program"], self.facts["programs"][k] + 1)  # MusicXML counts from 1
                self.assertEqual(part["measures"], bars)
                self.assertGreater(part["notes"], 0)
        self.assertEqual(self.score["tempos"], [float(self.facts["tempo"])])

    def test_the_committed_picture_is_up_to_date(self):
        self.assertEqual(committed("engraved.png", "Score"), self.score,
                         "docs/engraved.png is out of date; remake it with the command in CONTRIBUTING.md")


if __name__ == "__main__":
    program, facts, root, scratch = (os.path.abspath(a) for a in sys.argv[1:5])
    ARGS.update(program=program, facts=facts, root=root, scratch=scratch)
    unittest.main(argv=sys.argv[:1], verbosity=2)
