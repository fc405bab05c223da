#include "composer.hpp"

#include <cstddef>

namespace {

// General MIDI programs, counted from 0.
constexpr std::array<std::int32_t, 11> instrument_table = {
    9,    // Glockenspiel
    11,   // Vibraphone
    12,   // Marimba
    13,   // Xylophone
    14,   // Tubular Bells
    47,   // Timpani
    93,   // Pad 6 (metallic)
    114,  // Steel Drums
    115,  // Woodblock
    116,  // Taiko Drum
    117,  // Melodic Tom
};

constexpr std::array<Pattern, 15> pattern_table = {{
    {0, kPatternEnd},
    {0, 7, kPatternEnd},
    {0, 5, kPatternEnd},
    {0, 4, 7, 12, 7, 4, kPatternEnd},
    {0, 4, 7, kPatternEnd},
    {0, 4, 7, 4, kPatternEnd},
    {0, 4, 7, 4, 7, 4, kPatternEnd},
    {0, 0, 0, kPatternEnd},
    {0, 2, 4, 5, 7, kPatternEnd},
    {12, 11, 9, kPatternEnd},
    {0, 7, 5, 4, 3, kPatternEnd},
    {0, 7, 7, kPatternEnd},
    {0, 12, 12, kPatternEnd},
    {0, 7, 6, 7, kPatternEnd},
    {0, 4, 7, 5, 4, 2, 0, kPatternEnd},
}};

// Each track's first phrase pitch above the register. There is one more
// entry than the most tracks a piece has.
constexpr std::array<std::int32_t, 9> base_pitch_table = {10, 22, 29, 34, 38, 41, 46, 50, 58};

constexpr std::int32_t kVelocityFloor = 75;
constexpr std::uint32_t kVelocitySpread = 50;
constexpr std::int32_t kLongRest = 20;
constexpr std::int32_t kClosingLength = 8;
constexpr std::int32_t kFifth = 7;
constexpr std::int32_t kBand = 48;  // four octaves of phrase pitches above the register
constexpr std::int32_t kBeatsPerBar = 4;
constexpr std::int32_t kBeatUnit = 4;

constexpr bool ends_pattern(std::uint8_t offset) { return (offset & kPatternEndBit) != 0; }

std::int32_t draw(Composer& composer, std::uint32_t n) {
    return static_cast<std::int32_t>(rng_draw(composer.rng, n));
}

// A note: struck with a fresh velocity, sounding for `length` steps, then
// released with no gap.
void strike(Composer& composer, std::int32_t pitch, std::int32_t length) {
    EventStream& stream = composer.stream;
    const std::int32_t velocity = draw(composer, kVelocitySpread) + kVelocityFloor;
    stream_push(stream, pitch);
    stream_push(stream, velocity);
    stream_push(stream, length);
    stream_push(stream, pitch);
    stream_push(stream, 0);
    stream_push(stream, 0);
    composer.track_time += length;
}

}  // namespace

void compose_rest(Composer& composer, std::int32_t length) {
    if (length == 0) {
        return;
    }
    EventStream& stream = composer.stream;
    stream_push(stream, composer.current_pitch);
    stream_push(stream, 0);
    stream_push(stream, length);
    composer.track_time += length;
}

void compose_phrase(Composer& composer, std::int32_t repeats, const Pattern& pattern,
                    std::int32_t length, std::int32_t base) {
    if (ends_pattern(pattern[0])) {
        return;
    }
    std::int32_t pitch = composer.current_pitch;
    for (std::int32_t pass = 0; pass < repeats; ++pass) {
        for (std::size_t i = 0; i < pattern.size() && !ends_pattern(pattern[i]); ++i) {
            pitch = base + pattern[i];
            strike(composer, pitch, length);
            if (composer.track_time > kTrackSteps) {
                // The note that crosses the end of the track is sounded again
                // and ends the phrase.
                strike(composer, pitch, length);
                composer.current_pitch = pitch;
                return;
            }
        }
    }
    composer.current_pitch = pitch;
}

bool compose_piece(EventStream& stream, std::time_t clock) {
    Composer composer{stream};
    rng_seed_from_clock(composer.rng, clock);

    const std::int32_t tempo = draw(composer, 80) + 70;
    const std::int32_t slot_count = draw(composer, 4) + 1;
    const std::int32_t track_count = draw(composer, 5) + 4;
    for (const std::int32_t value : {track_count, kBeatsPerBar, kBeatUnit, tempo}) {
        stream_push(stream, value);
    }
    const std::int32_t register_pitch = draw(composer, 12) + 18;
    std::array<std::int32_t, 4> pattern_slots{};
    for (std::int32_t& slot : pattern_slots) {
        slot = draw(composer, 15);
    }
    // These draws choose nothing any more, but every piece depends on them
    // advancing the generator.
    for (int i = 0; i < 9; ++i) {
        draw(composer, 30);
    }

    for (std::int32_t track = 0; track < track_count; ++track) {
        stream_push(stream, instrument_table[static_cast<std::size_t>(draw(composer, 11))]);
        composer.track_time = 0;
        std::int32_t pitch = base_pitch_table[static_cast<std::size_t>(track)] + register_pitch;
        // Later tracks may enter later.
        compose_rest(composer, draw(composer, static_cast<std::uint32_t>(2 * track + 2)));
        const Pattern& pattern =
            pattern_table[static_cast<std::size_t>(pattern_slots[static_cast<std::size_t>(track % slot_count)])];
        while (composer.track_time < kTrackSteps) {
            if (draw(composer, 5) < 2) {
                compose_rest(composer, kLongRest);
            } else {
                const std::int32_t length = draw(composer, 3) + 1;
                const std::int32_t repeats = draw(composer, 4) + 3;
                compose_phrase(composer, repeats, pattern, length, pitch);
            }
            pitch += kFifth;
            if (pitch > register_pitch + kBand) {
                pitch -= kBand;
            }
        }
        compose_phrase(composer, 1, pattern_table[0], kClosingLength, pitch);
        stream_push(stream, END_OF_TRACK);
    }
    return !stream.out_of_memory;
}
