#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "event_stream.hpp"
#include "rng.hpp"

// Pitch offsets in semitones from a phrase's base pitch, ended by a byte
// with its top bit set.
using Pattern = std::array<std::uint8_t, 8>;

// Any byte with this bit set ends a pattern; the table uses kPatternEnd.
inline constexpr std::uint8_t kPatternEndBit = 0x80;
inline constexpr std::uint8_t kPatternEnd = 0xFF;

// A track is composed until it has used this many steps (sixteenth notes),
// about 64 bars of 4/4.
inline constexpr std::int32_t kTrackSteps = 1000;

// What composing one piece needs besides the plan.
struct Composer {
    EventStream& stream;
    Rng rng{};
    std::int32_t current_pitch = 60;  // last pitch a phrase sounded; rests reuse it
    std::int32_t track_time = 0;      // steps used so far in the current track
};

// Seeds a generator from the clock reading and fills the stream with a whole
// piece. Returns false when memory ran out and the stream is incomplete.
bool compose_piece(EventStream& stream, std::time_t clock);

// A silent event that carries `length` steps of waiting; nothing for 0.
void compose_rest(Composer& composer, std::int32_t length);

// The pattern's notes `repeats` times, each `length` steps long, over `base`.
// Cut short, with its last pitch struck twice, once the track passes
// kTrackSteps.
void compose_phrase(Composer& composer, std::int32_t repeats, const Pattern& pattern,
                    std::int32_t length, std::int32_t base);
