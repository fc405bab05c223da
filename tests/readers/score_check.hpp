#pragma once

// A strict reader of the MusicXML Tombrel's score writer makes, and the notes
// of a MIDI track it is held to. Shared by the sweep over every piece and
// the score writer's fuzz target, so both mean the same by "the same notes".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/readers/smf_check.hpp"

namespace score_check {

// A note as the ear has it: ties joined, in steps (sixteenth notes).
struct Note {
    std::int64_t onset = 0;
    std::int64_t length = 0;
    int pitch = 0;
    int velocity = 0;

    friend bool operator==(const Note&, const Note&) = default;
};

struct Part {
    std::vector<Note> notes;  // by onset, then pitch
    int measures = 0;
};

struct Result {
    std::string error;  // empty when the text is as the writer makes it
    std::vector<Part> parts;
    bool ok() const { return error.empty(); }
};

// Reads the score line by line, one element a line as the writer puts
// them, and insists that every voice fills every measure, that each tie
// joins a note to the next of its pitch and voice, that a chord's notes
// start and end together, that a clef changes only at a measure's end,
// after every voice, to a clef the writer writes, and that every part has
// as many measures.
// Velocities are 0.9 times the dynamics, rounded.
Result read(std::string_view text);

// A MIDI track's notes, from each Note On to the next Note On of its pitch
// (a release, or a strike again) or to the track's end, in steps of
// `ticks_per_step`; a note that gets no length is left out.
std::vector<Note> notes_of(const smf_check::Track& track, std::uint32_t ticks_per_step);

}  // namespace score_check
