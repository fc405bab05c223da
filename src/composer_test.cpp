/*
 * Checks the composer by the raw values it pushes to an event stream, before any of them become
 * MIDI bytes. The piece tests compose from a clock reading, then compare the values with a known
 * opening, run them through a layout reader, or compare them with the values of other clocks. The
 * phrase and rest tests skip the plan: they set a composer's pitch and track time by hand, call
 * one function, and check both the emitted values and the state left behind.
 */
#include "composer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "tests/readers/piece_layout.hpp"
#include "worked_example.hpp"

namespace {

// Copies the values out, so the result outlives the stream it came from.
std::vector<std::int32_t> values_of(const EventStream& stream) {
    const std::span<const std::int32_t> values = stream_values(stream);
    return {values.begin(), values.end()};
}

// Each call starts from a new stream, so the result holds one piece and two results can be
// compared directly.
std::vector<std::int32_t> compose_values(std::time_t clock) {
    EventStream stream;
    EXPECT_TRUE(compose_piece(stream, clock));
    return values_of(stream);
}

TEST(ComposePiece, WorkedExampleOpensAsPlanned) {
    const std::vector<std::int32_t> values = compose_values(worked_example::clock);
    const std::vector<std::int32_t> opening = {
        5, 4, 4, 73,  // five tracks, 4/4, 73 quarter notes a minute
        11,           // Vibraphone
        60, 0, 1,     // the one-step opening rest, on the pitch before any note
        60, 0, 20,    // a long rest
        41,           // register 24 + 10, a fifth up: the first note of pattern 0, 12, 12
        115, 2,       // struck with velocity 115 for 2 steps
        41, 0, 0,     // and released at once
        53,           // pattern 12's second offset, an octave up
    };
    // The three-iterator std::equal below doesn't check the length of values, so a short piece
    // must stop the test here.
    ASSERT_GE(values.size(), opening.size());
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), values.begin()));

    PieceLayout layout;
    ASSERT_EQ(read_layout(values, layout), "");
    EXPECT_EQ(layout.tempo, worked_example::tempo);
    // Fatal on a mismatch, because the loop indexes the expected programs by track.
    ASSERT_EQ(layout.tracks.size(), static_cast<std::size_t>(worked_example::tracks));
    for (std::size_t t = 0; t < layout.tracks.size(); ++t) {
        EXPECT_EQ(layout.tracks[t].program, worked_example::programs[t]) << "track " << t;
    }
}

// The layout oracle holds each piece to the plan, the ranges, the closing
// strokes and the track lengths.
TEST(ComposePiece, KeepsItsPromisesOverThousandsOfSeeds) {
    // A step of 16 takes 4096 clocks spread evenly over one 65536-second cycle.
    for (std::time_t clock = 0; clock < 65536; clock += 16) {
        PieceLayout layout;
        ASSERT_EQ(read_layout(compose_values(clock), layout), "") << "clock " << clock;
    }
}

TEST(ComposePiece, RepeatsEverySixtyFiveThousandFiveHundredThirtySixSeconds) {
    constexpr std::time_t kCycle = 65536;
    // The last clock plus either shift exceeds 32 signed bits, so these sums need a wider time_t.
    constexpr std::time_t kClocks[] = {worked_example::clock, 0, 0x9C12, -12345, 0x7FFF'FFFF};
    for (const std::time_t clock : kClocks) {
        const std::vector<std::int32_t> piece = compose_values(clock);
        EXPECT_EQ(compose_values(clock + kCycle), piece) << clock;
        EXPECT_EQ(compose_values(clock + 1000 * kCycle), piece) << clock;
    }
    // Without this, a generator that ignored the clock would pass the comparisons above.
    EXPECT_NE(compose_values(worked_example::clock + 1), compose_values(worked_example::clock));
}

// A fixture of one phrase: the composer's state before it, and the
// (pitch, length) of every note it must emit.
struct PhraseCase {
    const char* name;
    std::int32_t track_time_before;
    std::int32_t repeats;
    Pattern pattern;
    std::int32_t length;
    std::vector<std::int32_t> pitches;
    std::int32_t track_time_after;
    std::int32_t current_pitch_after;
};

// The cut-off is strict. From 998 with length 2, the first note reaches 1000 and the phrase goes
// on; the second reaches 1002, is struck again and ends it at 1004.
const PhraseCase kPhrases[] = {
    {"all passes within the track", 0, 2, {0, 4, 7, kPatternEnd}, 3, {50, 54, 57, 50, 54, 57}, 18, 57},
    {"ends exactly at the end: nothing repeated", 994, 1, {0, 4, 7, kPatternEnd}, 2, {50, 54, 57}, 1000, 57},
    {"crosses mid-pattern: that pitch twice, then stop", 998, 3, {0, 4, 7, kPatternEnd}, 2, {50, 54, 54}, 1004, 54},
    {"crosses in a later pass", 990, 4, {0, 7, kPatternEnd}, 3, {50, 57, 50, 57, 57}, 1005, 57},
    {"the closing note, already past the end", 1005, 1, {0, kPatternEnd}, 8, {50, 50}, 1021, 50},
    {"an empty pattern emits nothing", 10, 3, {kPatternEnd}, 2, {}, 10, 33},
    {"seven offsets fill the entry", 0, 1, {0, 4, 7, 5, 4, 2, 0, kPatternEnd}, 1, {50, 54, 57, 55, 54, 52, 50}, 7, 50},
};

TEST(ComposePhrase, EmitsEachNoteStruckThenReleased) {
    for (const PhraseCase& c : kPhrases) {
        EventStream stream;
        Composer composer{stream};
        // No case sounds 33, so finding it afterwards proves that an empty pattern left the pitch
        // alone.
        composer.current_pitch = 33;
        composer.track_time = c.track_time_before;
        compose_phrase(composer, c.repeats, c.pattern, c.length, 50);

        SCOPED_TRACE(c.name);
        const std::vector<std::int32_t> values = values_of(stream);
        // A note is two triples, strike and release, hence six values; the check also keeps the
        // indexing below in bounds.
        ASSERT_EQ(values.size(), 6 * c.pitches.size());
        for (std::size_t i = 0; i < c.pitches.size(); ++i) {
            const std::int32_t* note = &values[6 * i];
            EXPECT_EQ(note[0], c.pitches[i]);
            // Velocity is drawn, so only its range is fixed: a floor of 75 plus 0 to 49.
            EXPECT_GE(note[1], 75);
            EXPECT_LE(note[1], 124);
            EXPECT_EQ(note[2], c.length);
            EXPECT_EQ(note[3], c.pitches[i]);
            EXPECT_EQ(note[4], 0);
            EXPECT_EQ(note[5], 0);
        }
        EXPECT_EQ(composer.track_time, c.track_time_after);
        EXPECT_EQ(composer.current_pitch, c.current_pitch_after);
    }
}

TEST(ComposeRest, CarriesTheWaitOnTheLastPitchAndNothingForZero) {
    EventStream stream;
    Composer composer{stream};
    composer.current_pitch = 47;
    compose_rest(composer, 0);
    EXPECT_TRUE(values_of(stream).empty());
    compose_rest(composer, 20);
    EXPECT_EQ(values_of(stream), (std::vector<std::int32_t>{47, 0, 20}));
    // Exactly 20 also shows that the zero rest added no time.
    EXPECT_EQ(composer.track_time, 20);
}

}  // namespace
