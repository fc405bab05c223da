"""One piece of the built program, played by two synthesizers.

timidity and fluidsynth (with Debian's FluidR3 General MIDI soundfont) render
the file to WAV. Neither may say anything of errors or warnings; the sound
lasts the composed length within a second, once the fading tail below
-60 dBFS that both synthesizers append is left out; and it is not silent.

The piece (a clock of June 2004 with seed 11,430) is one of the shortest,
149 quarter notes a minute for 103 s, on marimba, xylophone, woodblock and
melodic tom, whose sounds die quickly rather than ringing past the end.

usage: synthesizers.py TOMBREL PIECE_FACTS
"""

import json
import os
import re
import subprocess
import sys
import tempfile

CLOCK = 1086598310
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TAIL_THRESHOLD = "-60d"
LENGTH_TOLERANCE = 1.0  # seconds
MIN_RMS = 0.01           # of full scale
MIN_PEAK = 0.1
COMPLAINTS = re.compile(r"error|warning|can't|cannot|not found|no instrument|(cut|lost totally): [1-9]", re.I)


def renderers(midi, folder):
    timidity_wav = os.path.join(folder, "timidity.wav")
    fluid_wav = os.path.join(folder, "fluidsynth.wav")
    return [
        ("timidity", ["timidity", "-Ow", "-o", timidity_wav, midi], timidity_wav),
        ("fluidsynth", ["fluidsynth", "-niq", "-F", fluid_wav, "-r", "44100", SOUNDFONT, midi], fluid_wav),
    ]


def statistics(wav, *effects):
    done = subprocess.run(["sox", wav, "-n", *effects, "stat"], capture_output=True, text=True, check=True)
    return {key.strip(): value.strip() for key, _, value in
            (line.partition(":") for line in done.stderr.splitlines()) if value}


def main():
    tombrel, piece_facts = (os.path.abspath(path) for path in sys.argv[1:3])
    facts = json.loads(subprocess.run([piece_facts, str(CLOCK)], capture_output=True, text=True,
                                      check=True).stdout)
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        # Held still there, so the name falls in the same second.
        subprocess.run(["faketime", "-f", str(CLOCK), tombrel], cwd=folder,
                       env=dict(os.environ, TZ="UTC", FAKETIME_FMT="%s"), check=True, capture_output=True)
        [midi] = [name for name in os.listdir(folder) if name.endswith(".mid")]
        for name, command, wav in renderers(os.path.join(folder, midi), folder):
            done = subprocess.run(command, capture_output=True, text=True)
            said = done.stdout + done.stderr
            whole = statistics(wav)
            # Reversed, the tail is a leading quiet part that sox can cut.
            sounding = statistics(wav, "reverse", "silence", "1", "0.05", TAIL_THRESHOLD, "reverse")
            length = float(sounding["Length (seconds)"])
            problems = []
            if done.returncode != 0:
                problems.append(f"status {done.returncode}")
            problems += [f"said: {line}" for line in said.splitlines() if COMPLAINTS.search(line)]
            if name == "fluidsynth" and said.strip():
                problems.append(f"said: {said.strip()}")
            if abs(length - facts["seconds"]) > LENGTH_TOLERANCE:
                problems.append(f"sounds for {length:.2f} s, composed {facts['seconds']:.2f} s")
            if float(whole["RMS     amplitude"]) < MIN_RMS or float(whole["Maximum amplitude"]) < MIN_PEAK:
                problems.append(f"too quiet: RMS {whole['RMS     amplitude']}, peak {whole['Maximum amplitude']}")
            print(f"{name}: {float(whole['Length (seconds)']):.2f} s of audio, {length:.2f} s above "
                  f"{TAIL_THRESHOLD}B, composed {facts['seconds']:.2f} s; RMS {whole['RMS     amplitude']}")
            for problem in problems:
                print(f"{name}: {problem}")
            failures += bool(problems)
    print(f"{2 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
