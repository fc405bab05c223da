#pragma once

// What a composed stream must look like, read back value by value, and the
// facts about the piece that a file reader can be held to.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct TrackLayout {
    std::int32_t program = 0;
    std::int64_t steps = 0;      // the sum of the waits
    std::size_t triples = 0;     // events in the file
    std::size_t strikes = 0;     // notes struck
};

struct PieceLayout {
    std::int32_t tempo = 0;  // quarter notes per minute
    std::vector<TrackLayout> tracks;

    std::int32_t microseconds_per_quarter() const;
    std::int64_t longest_steps() const;
    // The playing time at the file's own tempo, which is rounded to whole
    // microseconds per quarter note.
    double seconds() const;
};

// Reads a whole composed stream. The error text is empty when every value is
// where and within what the composer produces: the plan, then per track a
// program, an optional opening rest, notes as a strike and its release, rests
// of 20 steps on the last pitch struck, two closing strokes of 8 steps, and
// End of Track; and nothing after the last track.
std::string read_layout(std::span<const std::int32_t> values, PieceLayout& layout);
