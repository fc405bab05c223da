"""The built program's files, opened by other people's MIDI readers.

tombrel runs under faketime at clock readings spread over all 65,536 seeds,
from before 1970 to after 2106 and in eight time zones; each file is read by
mido and by midicsv and held to the facts of the composed piece.

usage: program_readers.py TOMBREL PIECE_FACTS
"""

import calendar
import concurrent.futures
import csv
import datetime
import json
import os
import subprocess
import sys
import tempfile
import warnings
import zoneinfo

import mido

SEED_SPACE = 1 << 16
READINGS = 40
YEARS = [1969, 1975, 1999, 2004, 2037, 2038, 2039, 2050, 2106, 2107, 2400, 9000]
ZONES = ["UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "Pacific/Chatham",
         "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu"]
MIDO_SECONDS_SLACK = 1e-9


def readings():
    """Clock readings whose low 16 bits step evenly through the seed space
    (plus a little, so no two share their low bits' pattern), in many years."""
    for i in range(READINGS):
        seed = (i * SEED_SPACE // READINGS + 37 * i) % SEED_SPACE
        year_start = calendar.timegm((YEARS[i % len(YEARS)], 3, 1, 0, 0, 0))
        # Python's integers mask like two's complement, before 1970 too.
        yield (year_start & ~(SEED_SPACE - 1)) | seed, ZONES[i % len(ZONES)]


def expected_name(clock, zone):
    local = datetime.datetime.fromtimestamp(clock, zoneinfo.ZoneInfo(zone))
    days = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    return (f"Percussion_{days[local.weekday()]}_{months[local.month - 1]}_{local.day:02}_"
            f"{local.hour:02}_{local.minute:02}_{local.second:02}_{local.year:04}.mid")


def frozen_clock(clock, zone):
    """The faketime command and environment that hold the clock still at
    `clock`, so that the program's two readings fall in one second. Epoch
    seconds are unambiguous in every zone, but faketime reads no sign; a
    reading before 1970 is given as local time (none of ours is near a change
    of the zone's offset)."""
    environment = dict(os.environ, TZ=zone)
    if clock >= 0:
        environment["FAKETIME_FMT"] = "%s"
        return ["faketime", "-f", str(clock)], environment
    local = datetime.datetime.fromtimestamp(clock, zoneinfo.ZoneInfo(zone))
    return ["faketime", "-f", local.strftime("%Y-%m-%d %H:%M:%S")], environment


def check_with_mido(path, facts):
    problems = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        midi = mido.MidiFile(path)
    if midi.type != 1:
        problems.append(f"type {midi.type}")
    if midi.ticks_per_beat != 192:
        problems.append(f"{midi.ticks_per_beat} ticks per quarter")
    if len(midi.tracks) != len(facts["programs"]) + 1:
        problems.append(f"{len(midi.tracks)} tracks")
        return problems
    for k, track in enumerate(midi.tracks[1:]):
        sounding = set()
        struck = 0
        programs = []
        for message in track:
            if message.type == "program_change":
                programs.append(message.program)
            if message.type == "note_on" and message.velocity > 0:
                if message.note in sounding:
                    problems.append(f"track {k}: pitch {message.note} struck while sounding")
                sounding.add(message.note)
                struck += 1
            elif message.type in ("note_on", "note_off"):
                sounding.discard(message.note)
        if sounding:
            problems.append(f"track {k}: pitches {sorted(sounding)} never released")
        if struck != facts["strikes"][k]:
            problems.append(f"track {k}: {struck} notes struck, composed {facts['strikes'][k]}")
        if programs != [facts["programs"][k]]:
            problems.append(f"track {k}: programs {programs}, composed {facts['programs'][k]}")
    tick_seconds = facts["microseconds_per_quarter"] / 192 / 1e6
    if abs(midi.length - facts["seconds"]) > tick_seconds + MIDO_SECONDS_SLACK:
        problems.append(f"length {midi.length} s, composed {facts['seconds']} s")
    return problems


def check_with_midicsv(path, facts, folder):
    done = subprocess.run(["midicsv", path, os.path.join(folder, "piece.csv")],
                          capture_output=True, text=True)
    if done.returncode != 0 or done.stderr:
        return [f"midicsv status {done.returncode}: {done.stderr.strip()}"]
    with open(os.path.join(folder, "piece.csv"), newline="") as table:
        rows = [[field.strip() for field in row] for row in csv.reader(table)]
    problems = []
    tracks = len(facts["programs"]) + 1
    if rows[0][2:4] != ["Header", "1"] or rows[0][4:] != [str(tracks), "192"]:
        problems.append(f"header row {rows[0]}")
    ends = [row for row in rows if row[2] == "End_track"]
    if len(ends) != tracks:
        problems.append(f"{len(ends)} End_track rows")
    last_tick = max(int(row[1]) for row in ends)
    if last_tick != facts["ticks"]:
        problems.append(f"last End_track at tick {last_tick}, composed {facts['ticks']}")
    strikes = [sum(1 for row in rows if row[0] == str(k + 2) and row[2] == "Note_on_c" and row[5] != "0")
               for k in range(tracks - 1)]
    if strikes != facts["strikes"]:
        problems.append(f"notes struck {strikes}, composed {facts['strikes']}")
    if rows[-1][2] != "End_of_file":
        problems.append("no End_of_file row")
    return problems


def check_reading(tombrel, piece_facts, clock, zone):
    facts = json.loads(subprocess.run([piece_facts, str(clock)], capture_output=True, text=True,
                                      check=True).stdout)
    with tempfile.TemporaryDirectory() as folder:
        faketime, environment = frozen_clock(clock, zone)
        done = subprocess.run(faketime + [tombrel], cwd=folder, env=environment, capture_output=True, text=True)
        if done.returncode != 0:
            return [f"status {done.returncode}: {done.stdout} {done.stderr}"]
        files = [name for name in os.listdir(folder) if name.endswith(".mid")]
        if files != [expected_name(clock, zone)]:
            return [f"files {files}, expected {expected_name(clock, zone)}"]
        path = os.path.join(folder, files[0])
        if os.path.getsize(path) != facts["bytes"]:
            return [f"{os.path.getsize(path)} bytes, composed {facts['bytes']}"]
        return check_with_mido(path, facts) + check_with_midicsv(path, facts, folder)


def main():
    tombrel, piece_facts = (os.path.abspath(path) for path in sys.argv[1:3])
    cases = list(readings())
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        results = pool.map(lambda case: check_reading(tombrel, piece_facts, *case), cases)
        for (clock, zone), problems in zip(cases, results):
            for problem in problems:
                print(f"clock {clock} TZ={zone}: {problem}")
            failures += bool(problems)
    print(f"mido and midicsv read {len(cases) - failures} of {len(cases)} files")
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
