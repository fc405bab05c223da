"""Pieces of the built program imported into MuseScore 3, run headless, and
read back from the MusicXML it exports.

At each of 8 clock readings (4 to 8 instrument tracks among them, and one
piece exactly 64 bars long) the score must hold one part per instrument
track, named after its track (MuseScore calls it "<instrument>, Staff-k"),
each with the track's program (counted from 1 in MusicXML), and as many
measures as the piece lasts: its longest track over one 4/4 bar, rounded up.
MuseScore reports each rest, a release of a pitch that is not sounding, as
"extra note off"; it must report exactly the piece's rests, and nothing else
of note.

usage: musescore_import.py TOMBREL PIECE_FACTS MSCORE
"""

import concurrent.futures
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile


def load_engrave():
    """tools/engrave, which runs MuseScore headless and reads its MusicXML, as
    a module: this test does both too."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "engrave")
    loader = importlib.machinery.SourceFileLoader("engrave", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("engrave", loader))
    loader.exec_module(module)
    return module


ENGRAVE = load_engrave()

# (clock reading, instrument tracks)
CLOCKS = [
    (1086617002, 5),  # the worked example
    (1086703415, 4),
    (1086876241, 4),
    (1087049067, 6),
    (1086789828, 7),
    (1090851239, 7),  # its longest track is 1024 steps: exactly 64 bars
    (1086962654, 8),
    (1087221893, 8),
]
STEPS_PER_BAR = 16
EXTRA_NOTE_OFF = "-extra note off at "


def check(tombrel, piece_facts, mscore, clock, tracks):
    facts = json.loads(subprocess.run([piece_facts, str(clock)], capture_output=True, text=True,
                                      check=True).stdout)
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["faketime", "-f", str(clock), tombrel], cwd=folder, check=True, capture_output=True,
                       env=dict(os.environ, TZ="UTC", FAKETIME_FMT="%s"), timeout=60)
        [midi] = [name for name in os.listdir(folder) if name.endswith(".mid")]
        score_path = os.path.join(folder, "piece.musicxml")
        done = subprocess.run([mscore, "-o", score_path, os.path.join(folder, midi)], capture_output=True,
                              text=True, env=ENGRAVE.headless(os.path.join(folder, "home")), timeout=300)
        if done.returncode != 0 or not os.path.exists(score_path):
            return facts, [f"mscore3 status {done.returncode}: {done.stderr[-2000:]}"], {}
        score = ENGRAVE.score_of(score_path)
    said = [line for line in done.stderr.splitlines() if line.strip()]
    extra = [line for line in said if line.startswith(EXTRA_NOTE_OFF)]
    # Besides the rests, MuseScore names the files it converts and says it succeeded.
    other = [line for line in said if not line.startswith(EXTRA_NOTE_OFF)
             and not line.startswith(("convert <", "\tto <", "... success"))]
    bars = -(-max(facts["steps"]) // STEPS_PER_BAR)
    parts = score["parts"]
    if len(facts["programs"]) != tracks:
        problems.append(f"the piece has {len(facts['programs'])} tracks, not {tracks}")
    if len(parts) != len(facts["programs"]):
        problems.append(f"{len(parts)} parts for {len(facts['programs'])} instrument tracks")
    for k, (part, program) in enumerate(zip(parts, facts["programs"]), start=1):
        if not part["name"].endswith(f"Staff-{k}"):
            problems.append(f"part {k} is named {part['name']!r}")
        if part["program"] != program + 1:
            problems.append(f"part {k} has program {part['program']}, the track {program} (from 0)")
        if part["measures"] != bars:
            problems.append(f"part {k} has {part['measures']} measures, the piece lasts {bars} bars")
    if len(extra) != facts["rests"]:
        problems.append(f"{len(extra)} extra note offs for {facts['rests']} rests")
    problems += [f"mscore3 said: {line}" for line in other]
    return facts, problems, {"parts": len(parts), "names": [part["name"] for part in parts],
                             "measures": [part["measures"] for part in parts], "bars": bars,
                             "extra_note_offs": len(extra)}


def main():
    tombrel, piece_facts, mscore = sys.argv[1:4]
    tombrel, piece_facts = os.path.abspath(tombrel), os.path.abspath(piece_facts)
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        results = pool.map(lambda case: check(tombrel, piece_facts, mscore, *case), CLOCKS)
        for (clock, _), (facts, problems, seen) in zip(CLOCKS, results):
            print(f"clock {clock}: {seen.get('parts')} parts {seen.get('names')}, programs "
                  f"{[p + 1 for p in facts['programs']]} (from 1), {seen.get('measures')} measures for "
                  f"{seen.get('bars')} bars, {seen.get('extra_note_offs')} extra note offs for {facts['rests']} rests")
            for problem in problems:
                print(f"clock {clock}: {problem}")
            failures += bool(problems)
    print(f"{len(CLOCKS) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
