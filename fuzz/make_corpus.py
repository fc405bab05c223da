"""Writes the fuzz targets' starting corpus: streams at and beyond every edge
of what the encoder takes, a few that the score writes with chords, voices
and ties, and a few composed ones.

usage: make_corpus.py PIECE_FACTS FOLDER

Inputs the fuzzer finds worth keeping are merged into the same folder
(encoder_fuzz -merge=1 fuzz/corpus NEW_FINDS), so it is not rewritten, only
added to.
"""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import worked_example  # noqa: E402

END = -1       # closes a track
MAX_WAIT = 0x0FFFFFFF // 48


def track(program, *triples):
    return [program] + [value for triple in triples for value in triple] + [END]


def piece(count, numerator, denominator, tempo, *tracks):
    return [count, numerator, denominator, tempo] + [value for t in tracks for value in t]


NOTE = [(60, 100, 2), (60, 0, 0)]
HAND_MADE = {
    "no_tracks": piece(0, 4, 4, 120),
    "one_note": piece(1, 4, 4, 120, track(9, *NOTE)),
    "empty_track": piece(1, 4, 4, 120, track(9)),
    "nine_tracks": piece(9, 3, 8, 149, *(track(k, *NOTE) for k in range(9))),
    "ten_tracks": piece(10, 4, 4, 120, *(track(k, *NOTE) for k in range(10))),
    "negative_tracks": piece(-1, 4, 4, 120),
    "waits_at_the_edges": piece(1, 4, 16, 70, track(
        12, (40, 90, 341), (40, 0, 342), (41, 90, MAX_WAIT), (41, 0, 0), (19, 127, 2), (91, 0, 1))),
    "wait_too_long": piece(1, 4, 4, 120, track(12, (40, 90, MAX_WAIT + 1))),
    "wait_negative": piece(1, 4, 4, 120, track(12, (40, 90, -3))),
    "tempo_slowest": piece(1, 4, 2, 4, track(0, *NOTE)),
    "tempo_fastest": piece(1, 4, 4, 60_000_000, track(0, *NOTE)),
    "tempo_too_slow": piece(1, 4, 4, 3, track(0, *NOTE)),
    "tempo_zero": piece(1, 4, 4, 0, track(0, *NOTE)),
    "tempo_negative": piece(1, 4, 4, -120, track(0, *NOTE)),
    "tempo_too_fast": piece(1, 4, 4, 60_000_001, track(0, *NOTE)),
    "odd_time_signature": piece(1, 300, 3, 120, track(0, *NOTE)),
    "program_too_high": piece(1, 4, 4, 120, track(128, *NOTE)),
    "pitch_too_high": piece(1, 4, 4, 120, track(1, (128, 100, 1))),
    "velocity_negative": piece(1, 4, 4, 120, track(1, (60, -5, 1))),
    "end_in_place_of_velocity": piece(2, 4, 4, 120, [1, 60, END], track(2, *NOTE)),
    "end_in_place_of_wait": piece(2, 4, 4, 120, [1, 60, 100, END], track(2, *NOTE)),
    "runs_out_in_header": [4, 4],
    "runs_out_before_program": piece(2, 4, 4, 120, track(1, *NOTE)),
    "runs_out_in_track": piece(1, 4, 4, 120, [1, 60, 100]),
    "hanging_note": piece(1, 4, 4, 120, track(1, (60, 100, 4))),
    # A chord tied over the barline of 3/4, a second voice over it, and sharps.
    "score_chord_and_voices": piece(2, 3, 4, 96, track(
        11, (60, 0, 10), (61, 100, 0), (64, 90, 3), (68, 80, 5), (68, 0, 0), (61, 0, 0), (64, 0, 4)),
        track(47, (43, 120, 2), (50, 70, 2), (43, 0, 0), (50, 0, 20))),
    "score_four_voices": piece(1, 6, 8, 120, track(
        13, (72, 100, 1), (74, 100, 1), (76, 100, 1), (77, 100, 30), (72, 0, 0), (74, 0, 0), (76, 0, 0),
        (77, 0, 0))),
}


def composed(piece_facts, clock):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "stream")
        subprocess.run([piece_facts, str(clock), path], check=True, capture_output=True)
        with open(path, "rb") as stream:
            data = stream.read()
    return list(struct.unpack(f"<{len(data) // 4}i", data))


def main():
    piece_facts, folder = sys.argv[1:3]
    os.makedirs(folder, exist_ok=True)
    seeds = dict(HAND_MADE)
    # One whole piece, the smallest there is, and one track of the worked
    # example's piece on its own.
    seeds["composed_smallest"] = composed(piece_facts, 4886)
    example = composed(piece_facts, worked_example.CLOCK)
    seeds["composed_one_track"] = [1] + example[1:example.index(END) + 1]
    for name, values in seeds.items():
        with open(os.path.join(folder, name), "wb") as seed:
            seed.write(struct.pack(f"<{len(values)}i", *values))


if __name__ == "__main__":
    main()
