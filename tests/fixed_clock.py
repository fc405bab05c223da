"""A clock held still by a preloaded time() of a few lines, for runs of the
program that libfaketime would disturb: its start-up takes memory that a
sweep of memory limits would count, and it opens files of its own, which
take the descriptors a test has closed (with standard output closed, its
shared memory becomes descriptor 1)."""

import os
import subprocess

import worked_example

SOURCE = """
#include <time.h>
time_t time(time_t *out) {{
    if (out) *out = {clock};
    return {clock};
}}
"""


def build(folder, clock=worked_example.CLOCK):
    """Compiles the library for that clock into folder; returns its path."""
    source = os.path.join(folder, f"fixed_clock_{clock}.c")
    with open(source, "w") as f:
        f.write(SOURCE.format(clock=clock))
    library = os.path.join(folder, f"fixed_clock_{clock}.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source], check=True)
    return library
