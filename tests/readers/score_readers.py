"""Pieces' scores, as Tombrel's score writer makes them, read by programs of
other people and held to the pieces' MIDI files.

    score_readers.py musescore PIECE_SCORE MSCORE

At the clock readings of score_clocks.txt, MuseScore 3, run headless, opens
each score without a complaint and exports it as MIDI; the export holds the
file's notes, read by mido: track by track the same pitches and onsets in
order, each length within one of MuseScore's ticks (it ends each note a tick
early) and each velocity within 1; and each track's program.

    score_readers.py xml PIECE_SCORE

A sample of 1,000 seeds' scores, parsed by Python's XML parser (expat):
MusicXML 4.0's score-partwise, one part per track named after it with its
program (from 1), as many measures in every part as the piece lasts, every
voice of every measure filled, and each part's notes struck (tied notes
once) as many as the track's.
"""

import concurrent.futures
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import mido

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = 1 << 16
SAMPLE = 1000
CHUNK = 50  # seeds a process writes and parses at a time
STEPS_PER_BAR = 16
DIVISIONS = 4  # a step, a sixteenth, is a division
MUSESCORE_SAYS = ("convert <", "\tto <", "... success")


def load_engrave():
    """tools/engrave, which runs MuseScore headless, as a module."""
    path = os.path.join(HERE, "..", "..", "tools", "engrave")
    loader = importlib.machinery.SourceFileLoader("engrave", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("engrave", loader))
    loader.exec_module(module)
    return module


def clocks():
    with open(os.path.join(HERE, "score_clocks.txt")) as listed:
        return [int(line.split()[0]) for line in listed if line[:1].isdigit()]


def write_pieces(piece_score, folder, readings):
    """Each reading's .mid and .musicxml in the folder, and its facts."""
    done = subprocess.run([piece_score, folder, *map(str, readings)], capture_output=True, text=True, check=True,
                          env=dict(os.environ, TZ="UTC"))
    return [json.loads(line) for line in done.stdout.splitlines()]


def midi_notes(path):
    """Per track with notes: its program and its notes as (onset, pitch,
    length, velocity) in quarter notes, a strike of a sounding pitch ending
    it as a release does."""
    midi = mido.MidiFile(path)
    tracks = []
    for track in midi.tracks:
        now, sounding, notes, program = 0, {}, [], None
        for message in track:
            now += message.time
            if message.type == "program_change":
                program = message.program
            if message.type not in ("note_on", "note_off"):
                continue
            if message.note in sounding:
                onset, velocity = sounding.pop(message.note)
                notes.append((onset, message.note, now - onset, velocity))
            if message.type == "note_on" and message.velocity > 0:
                sounding[message.note] = (now, message.velocity)
        if notes:
            quarter = midi.ticks_per_beat
            tracks.append((program, sorted((o / quarter, p, n / quarter, v) for o, p, n, v in notes)))
    return tracks, 1 / midi.ticks_per_beat


def compare(ours, theirs, tick):
    """What differs between our file's tracks and a reader's, or nothing."""
    if len(ours) != len(theirs):
        return [f"{len(theirs)} tracks with notes for {len(ours)}"]
    problems = []
    for k, ((program, notes), (their_program, their_notes)) in enumerate(zip(ours, theirs), start=1):
        if their_program != program:
            problems.append(f"track {k}: program {their_program} for {program}")
        if len(their_notes) != len(notes):
            problems.append(f"track {k}: {len(their_notes)} notes for {len(notes)}")
        for (onset, pitch, length, velocity), (o, p, n, v) in zip(notes, their_notes):
            if (o, p) != (onset, pitch) or abs(n - length) > tick + 1e-9 or abs(v - velocity) > 1:
                problems.append(f"track {k}: pitch {p} at {o} for {n} at {v}; the file's pitch {pitch} at "
                                f"{onset} for {length} at {velocity}")
                break
    return problems


def musescore(piece_score, mscore):
    engrave = load_engrave()
    readings = clocks()
    with tempfile.TemporaryDirectory() as folder:
        write_pieces(piece_score, folder, readings)
        jobs = [{"in": os.path.join(folder, f"{c}.musicxml"), "out": os.path.join(folder, f"{c}.ms.mid")}
                for c in readings]
        # A few MuseScores side by side, each converting its share in one run.
        processes = min(4, len(os.sched_getaffinity(0)))
        shares = [jobs[k::processes] for k in range(processes)]

        def convert(k):
            job_file = os.path.join(folder, f"job{k}.json")
            with open(job_file, "w") as out:
                json.dump(shares[k], out)
            return subprocess.run([mscore, "-j", job_file], capture_output=True, text=True, timeout=600,
                                  env=engrave.headless(os.path.join(folder, f"home{k}")))

        with concurrent.futures.ThreadPoolExecutor(len(shares)) as pool:
            runs = list(pool.map(convert, range(len(shares))))
        complaints = 0
        for run in runs:
            said = [line for line in (run.stdout + run.stderr).splitlines()
                    if line.strip() and not line.startswith(MUSESCORE_SAYS)]
            if run.returncode != 0 or said:
                print(f"mscore3 status {run.returncode}, said: {said[:20]}")
                complaints += 1
        failures = 0
        for clock in readings:
            ours, _ = midi_notes(os.path.join(folder, f"{clock}.mid"))
            exported = os.path.join(folder, f"{clock}.ms.mid")
            problems = ["no MIDI export"]
            if os.path.exists(exported):
                theirs, tick = midi_notes(exported)
                problems = compare(ours, theirs, tick)
            notes = sum(len(notes) for _, notes in ours)
            print(f"clock {clock}: {len(ours)} tracks, {notes} notes: "
                  + ("MuseScore's export agrees" if not problems else "; ".join(problems[:5])))
            failures += bool(problems)
    print(f"{len(readings) - failures} passed, {failures + complaints} failed")
    return 1 if failures or complaints else 0


def voices_filled(measure, length):
    """Whether every voice of the measure lasts exactly the measure."""
    at, ends = 0, []
    for element in measure:
        if element.tag == "backup":
            ends.append(at)
            at -= int(element.findtext("duration"))
        elif element.tag == "note" and element.find("chord") is None:
            at += int(element.findtext("duration"))
    ends.append(at)
    return all(end == length for end in ends)


def check_score(path, facts):
    """What is wrong with one score, parsed whole, or nothing."""
    root = ET.parse(path).getroot()
    if root.tag != "score-partwise" or root.get("version") != "4.0":
        return [f"the root is {root.tag} {root.get('version')}"]
    score_parts, parts = root.findall("part-list/score-part"), root.findall("part")
    if len(parts) != len(facts["programs"]) or len(score_parts) != len(parts):
        return [f"{len(parts)} parts for {len(facts['programs'])} tracks"]
    bars = -(-max(facts["steps"]) // STEPS_PER_BAR)
    problems = []
    for k, (listed, part) in enumerate(zip(score_parts, parts), start=1):
        program = int(listed.findtext("midi-instrument/midi-program"))
        if listed.findtext("part-name") != f"Staff-{k}" or program != facts["programs"][k - 1] + 1:
            problems.append(f"part {k} is {listed.findtext('part-name')} with program {program}")
        measures = part.findall("measure")
        if len(measures) != bars:
            problems.append(f"part {k} has {len(measures)} measures for {bars} bars")
        if not all(voices_filled(m, STEPS_PER_BAR) for m in measures):
            problems.append(f"part {k} has a voice that does not fill its measure")
        struck = sum(1 for note in part.iter("note") if note.find("pitch") is not None
                     and not any(tie.get("type") == "stop" for tie in note.findall("tie")))
        if struck != facts["strikes"][k - 1]:
            problems.append(f"part {k} strikes {struck} notes for {facts['strikes'][k - 1]}")
    if root.findtext("part/measure/attributes/divisions") != str(DIVISIONS):
        problems.append("divisions other than 4")
    return problems


def check_chunk(piece_score, seeds):
    with tempfile.TemporaryDirectory() as folder:
        facts = write_pieces(piece_score, folder, seeds)
        return [(f["clock"], check_score(os.path.join(folder, f"{f['clock']}.musicxml"), f)) for f in facts]


def xml(piece_score):
    seeds = [k * SEEDS // SAMPLE for k in range(SAMPLE)]
    chunks = [seeds[k:k + CHUNK] for k in range(0, len(seeds), CHUNK)]
    with concurrent.futures.ProcessPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        results = [r for chunk in pool.map(check_chunk, [piece_score] * len(chunks), chunks) for r in chunk]
    failed = [(seed, problems) for seed, problems in results if problems]
    for seed, problems in failed[:10]:
        print(f"seed {seed}: {'; '.join(problems[:5])}")
    print(f"{len(results)} scores parsed, {len(failed)} with problems")
    print("1 passed, 0 failed" if not failed and len(results) == SAMPLE else "0 passed, 1 failed")
    return 1 if failed or len(results) != SAMPLE else 0


def main():
    mode, piece_score = sys.argv[1], os.path.abspath(sys.argv[2])
    if mode == "musescore":
        return musescore(piece_score, sys.argv[3])
    return xml(piece_score)


if __name__ == "__main__":
    sys.exit(main())
