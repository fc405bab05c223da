#!/usr/bin/python3
"""Draw a Standard MIDI File written by tombrel as a piano roll.

    tools/piano_roll.py PIECE.mid OUTPUT.png

Time runs across in bars, pitch goes up, and every track has its own colour;
the legend names each track with its General MIDI program (counted from 0,
as the file stores it).

What the picture shows (the title, the ranges of the axes, and per legend
entry the notes drawn in its colour) is read back from the figure and kept
in the PNG as a text chunk named "Drawing", so the picture can be checked
by its content rather than by pixels that change with matplotlib.

Needs Debian's python3-mido and python3-matplotlib.
"""

import argparse
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")  # no display: CI and servers have none

import matplotlib.pyplot as plt  # noqa: E402
import mido  # noqa: E402

# The programs tombrel chooses from; other files get the bare number.
PROGRAM_NAMES = {
    9: "Glockenspiel",
    11: "Vibraphone",
    12: "Marimba",
    13: "Xylophone",
    14: "Tubular Bells",
    47: "Timpani",
    93: "Pad 6 (metallic)",
    114: "Steel Drums",
    115: "Woodblock",
    116: "Taiko Drum",
    117: "Melodic Tom",
}

NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def note_name(pitch):
    return f"{NOTE_NAMES[pitch % 12]}{pitch // 12 - 1}"  # 60 is C4


def read_piece(path):
    """Returns (tracks, ticks per bar, tempo in quarter notes per minute).

    Each track is a dict with its name, program and notes; a note is
    (start tick, length in ticks, pitch, velocity).
    """
    midi = mido.MidiFile(path)
    beats_per_bar, beat_unit = 4, 4
    tempo_us = None
    tracks = []
    for track in midi.tracks:
        name, program, notes = track.name, None, []
        sounding = {}  # (channel, pitch) -> (start, velocity)
        now = 0
        for message in track:
            now += message.time
            if message.type == "time_signature":
                beats_per_bar, beat_unit = message.numerator, message.denominator
            elif message.type == "set_tempo" and tempo_us is None:
                tempo_us = message.tempo
            elif message.type == "program_change":
                program = message.program
            elif message.type in ("note_on", "note_off"):
                key = (message.channel, message.note)
                # A release of a silent pitch is how the file spells a rest.
                if key in sounding:
                    start, velocity = sounding.pop(key)
                    notes.append((start, now - start, message.note, velocity))
                if message.type == "note_on" and message.velocity > 0:
                    sounding[key] = (now, message.velocity)
        for (_, pitch), (start, velocity) in sounding.items():
            notes.append((start, now - start, pitch, velocity))
        if notes:
            tracks.append({"name": name, "program": program, "notes": notes})
    ticks_per_bar = midi.ticks_per_beat * 4 * beats_per_bar // beat_unit
    tempo = round(60_000_000 / tempo_us) if tempo_us else None
    return tracks, ticks_per_bar, tempo


def drawing(axes):
    """What the axes show, read back from what matplotlib will draw: every
    bar, grouped by colour, each as (start in bars, length in bars, pitch)."""
    bars_by_colour = {}
    for collection in axes.collections:
        colour = tuple(round(c, 4) for c in collection.get_facecolor()[0][:3])
        for path in collection.get_paths():
            (x0, y0), (x1, _) = path.vertices.min(axis=0), path.vertices.max(axis=0)
            bars_by_colour.setdefault(colour, []).append((round(x0, 6), round(x1 - x0, 6), round(y0 + 0.4)))
    entries = []
    legend = axes.get_legend()
    for line, text in zip(legend.get_lines(), legend.get_texts()):
        colour = tuple(round(c, 4) for c in matplotlib.colors.to_rgb(line.get_color()))
        bars = sorted(bars_by_colour.pop(colour, []))
        entries.append({
            "label": text.get_text(),
            "notes": len(bars),
            "pitches": [min(b[2] for b in bars), max(b[2] for b in bars)] if bars else [],
            "bars": [bars[0][0], max(b[0] + b[1] for b in bars)] if bars else [],
        })
    return {
        "title": axes.get_title(),
        "x": [round(v, 6) for v in axes.get_xlim()],
        "y": [round(v, 6) for v in axes.get_ylim()],
        "legend": entries,
        "unlabelled_notes": sum(len(bars) for bars in bars_by_colour.values()),
    }


def draw(path, output):
    tracks, ticks_per_bar, tempo = read_piece(path)
    if not tracks:
        sys.exit(f"{path}: no notes to draw")

    figure, axes = plt.subplots(figsize=(14, 6.5), dpi=100)
    colours = plt.get_cmap("tab10").colors
    for index, track in enumerate(tracks):
        program = track["program"]
        label = track["name"] or f"Track {index + 1}"
        if program is not None:
            label += f": {program} {PROGRAM_NAMES.get(program, 'program')}"
        colour = colours[index % len(colours)]
        spans = [(start / ticks_per_bar, length / ticks_per_bar) for start, length, _, _ in track["notes"]]
        # One broken_barh per pitch keeps a 5000-note piece quick to draw.
        by_pitch = {}
        for span, (_, _, pitch, _) in zip(spans, track["notes"]):
            by_pitch.setdefault(pitch, []).append(span)
        for pitch, pitch_spans in by_pitch.items():
            axes.broken_barh(pitch_spans, (pitch - 0.4, 0.8), facecolors=colour, alpha=0.75, linewidth=0)
        axes.plot([], [], color=colour, linewidth=6, label=label)

    pitches = [pitch for track in tracks for _, _, pitch, _ in track["notes"]]
    end = max(start + length for track in tracks for start, length, _, _ in track["notes"])
    low, high = min(pitches) - 2, max(pitches) + 2
    axes.set_ylim(low, high)
    axes.set_xlim(0, end / ticks_per_bar)
    octaves = [p for p in range(low, high + 1) if p % 12 == 0]
    axes.set_yticks(octaves, [note_name(p) for p in octaves])
    axes.set_yticks(range(low, high + 1), minor=True)
    axes.grid(axis="y", which="major", color="0.8", linewidth=0.8)
    axes.grid(axis="x", color="0.9", linewidth=0.5)
    axes.set_axisbelow(True)
    axes.set_xlabel("time in bars")
    axes.set_ylabel("pitch")
    title = os.path.basename(path)
    if tempo:
        title += f"  ({len(tracks)} tracks, {tempo} quarter notes per minute)"
    axes.set_title(title)
    axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1), frameon=False)
    figure.tight_layout()
    shown = drawing(axes)
    # No software version in the file, so the picture changes only with the piece.
    figure.savefig(output, metadata={"Software": None, "Drawing": json.dumps(shown, sort_keys=True)})
    plt.close(figure)
    return shown


def main():
    parser = argparse.ArgumentParser(description="Draw a MIDI file as a piano roll (PNG).")
    parser.add_argument("midi", help="a .mid file written by tombrel")
    parser.add_argument("png", help="the picture to write")
    arguments = parser.parse_args()
    draw(arguments.midi, arguments.png)


if __name__ == "__main__":
    main()
