"""The worked example's figures, read from worked_example.txt beside this
file, for the Python tests and tools: CLOCK, UTC_TIME, NAME, SIZE and so on,
with whole numbers as ints and lists of them as lists."""

import os


def _read():
    figures = {}
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "worked_example.txt")) as lines:
        for line in lines:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition("=")
            value = value.strip("'")
            words = value.split()
            if words and all(word.isdigit() for word in words):
                figures[key] = int(value) if len(words) == 1 else [int(word) for word in words]
            else:
                figures[key] = value
    return figures


globals().update(_read())


def report(name, newline="\n"):
    """The four lines a run prints on standard output for a piece of that name."""
    lines = [
        "Tombrel - a computer program that composes music for percussion.",
        "Written by Quelmar Tovesk in 2004 - http://www.tovesk.example/",
        f"My new percussion piece is in the file {name}.",
        "I hope you'll like it.",
    ]
    return "".join(line + newline for line in lines)
