#include "compose/composer.hpp"

#include <cstddef>
#include <exception>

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

// The most values a piece has, seed 0 to 65,535.
constexpr std::size_t kLongestPieceValues = 22'037;

constexpr std::int32_t kVelocityFloor = 75;
constexpr std::uint32_t kVelocitySpread = 50;
constexpr std::int32_t kLongRest = 20;
constexpr std::int32_t kClosingLength = 8;
constexpr std::int32_t kFifth = 7;
constexpr std::int32_t kBand = 48;  // four octaves of phrase pitches above the register
constexpr std::int32_t kBeatsPerBar = 4;
constexpr std::int32_t kBeatUnit = 4;

constexpr bool ends_pattern(std::uint8_t offset) { return (offset & 0x80) != 0; }

std::int32_t draw(Composer& composer, std::uint32_t n) {
    return static_cast<std::int32_t>(rng_draw(composer.rng, n));
}

// Values on their way to the stream. They gather on the stack and go over
// in large blocks, as storing each through the stream's vector cost more
// than composing it. The stream gets the same values in the same order, or
// is marked out of memory. The place of the next value is passed along by
// value, where the values stored cannot alias it.
struct Pending {
    explicit Pending(EventStream& to) : stream(to) {}

    std::int32_t* first() { return values.data(); }
    // The next value at a place beyond this does not fit.
    const std::int32_t* last() const { return values.data() + values.size() - 1; }

    EventStream& stream;
    std::array<std::int32_t, 1536> values;  // written before read
};

// Hands over the values before at; returns where the next one goes.
std::int32_t* hand_over(Pending& pending, std::int32_t* at) noexcept {
    stream_push_all(pending.stream, {pending.first(), at});
    return pending.first();
}

std::int32_t* put(Pending& pending, std::int32_t* at, std::int32_t value) {
    if (at > pending.last()) {
        at = hand_over(pending, at);
    }
    *at = value;
    return at + 1;
}

constexpr std::ptrdiff_t kNoteValues = 6;

std::int32_t* rest_into(Composer& composer, Pending& pending, std::int32_t* at, std::int32_t length) {
    if (length == 0) {
        return at;
    }
    at = put(pending, at, composer.current_pitch);
    at = put(pending, at, 0);
    at = put(pending, at, length);
    composer.track_time += length;
    return at;
}

std::int32_t* phrase_into(Composer& composer, Pending& pending, std::int32_t* at, std::int32_t repeats,
                          const Pattern& pattern, std::int32_t length, std::int32_t base) {
    if (ends_pattern(pattern[0])) {
        return at;
    }
    // The generator and the track's time too are worked on in copies, and
    // put back at the end.
    Rng rng = composer.rng;
    std::int32_t track_time = composer.track_time;
    const std::int32_t* const last_note = pending.last() + 1 - kNoteValues;
    const auto strike = [&](std::int32_t pitch) {
        if (at > last_note) {
            at = hand_over(pending, at);
        }
        const auto velocity = static_cast<std::int32_t>(rng_draw(rng, kVelocitySpread)) + kVelocityFloor;
        // Struck, then released at once.
        at[0] = pitch;
        at[1] = velocity;
        at[2] = length;
        at[3] = pitch;
        at[4] = 0;
        at[5] = 0;
        at += kNoteValues;
        track_time += length;
    };

    std::int32_t pitch = composer.current_pitch;
    bool track_ended = false;
    for (std::int32_t pass = 0; pass < repeats && !track_ended; ++pass) {
        for (std::size_t i = 0; i < pattern.size() && !ends_pattern(pattern[i]); ++i) {
            pitch = base + pattern[i];
            strike(pitch);
            if (track_time > kTrackSteps) {
                // The note that crosses the end of the track is sounded again
                // and ends the phrase.
                strike(pitch);
                track_ended = true;
                break;
            }
        }
    }
    composer.rng = rng;
    composer.track_time = track_time;
    composer.current_pitch = pitch;
    return at;
}

}  // namespace

void compose_rest(Composer& composer, std::int32_t length) {
    Pending pending(composer.stream);
    hand_over(pending, rest_into(composer, pending, pending.first(), length));
}

void compose_phrase(Composer& composer, std::int32_t repeats, const Pattern& pattern,
                    std::int32_t length, std::int32_t base) {
    Pending pending(composer.stream);
    hand_over(pending, phrase_into(composer, pending, pending.first(), repeats, pattern, length, base));
}

bool compose_piece(EventStream& stream, std::time_t clock) {
    // Room for the longest piece at once spares growing the buffer step by
    // step. Without it the values handed over still grow it, or mark the
    // stream.
    try {
        stream.values.reserve(stream.values.size() + kLongestPieceValues);
    } catch (const std::exception&) {
    }
    Composer composer{stream};
    rng_seed_from_clock(composer.rng, clock);
    Pending pending(stream);
    std::int32_t* at = pending.first();

    const std::int32_t tempo = draw(composer, 80) + 70;
    const std::int32_t slot_count = draw(composer, 4) + 1;
    const std::int32_t track_count = draw(composer, 5) + 4;
    for (const std::int32_t value : {track_count, kBeatsPerBar, kBeatUnit, tempo}) {
        at = put(pending, at, value);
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
        at = put(pending, at, instrument_table[static_cast<std::size_t>(draw(composer, 11))]);
        composer.track_time = 0;
        std::int32_t pitch = base_pitch_table[static_cast<std::size_t>(track)] + register_pitch;
        // Later tracks may enter later.
        at = rest_into(composer, pending, at, draw(composer, static_cast<std::uint32_t>(2 * track + 2)));
        const Pattern& pattern =
            pattern_table[static_cast<std::size_t>(pattern_slots[static_cast<std::size_t>(track % slot_count)])];
        while (composer.track_time < kTrackSteps) {
            if (draw(composer, 5) < 2) {
                at = rest_into(composer, pending, at, kLongRest);
            } else {
                const std::int32_t length = draw(composer, 3) + 1;
                const std::int32_t repeats = draw(composer, 4) + 3;
                at = phrase_into(composer, pending, at, repeats, pattern, length, pitch);
            }
            pitch += kFifth;
            if (pitch > register_pitch + kBand) {
                pitch -= kBand;
            }
        }
        at = phrase_into(composer, pending, at, 1, pattern_table[0], kClosingLength, pitch);
        at = put(pending, at, END_OF_TRACK);
    }
    hand_over(pending, at);
    return !stream.out_of_memory;
}
