/*
 * Checks the composer by the values it leaves in an EventStream, before any are encoded as MIDI.
 * Whole pieces go from a clock reading through compose_values, and the tests that look at tracks
 * rebuild them with parse. One clock is checked against known values, a spread of clocks against
 * ranges and track lengths, and a few for the repeat of the seed. The phrase and rest tests set up
 * a Composer by hand and compare the raw values, the track time and the current pitch.
 */
#include "compose/composer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <set>
#include <vector>

namespace {

// Its low 16 bits are 30122, below 32768, so sign extension leaves the seed positive.
constexpr std::time_t kWorkedClock = 1'086'617'002;

std::vector<std::int32_t> compose_values(std::time_t clock) {
    EventStream stream;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the values written so far are still returned.
    EXPECT_TRUE(compose_piece(stream, clock));
    return stream.values;
}

// One event as the stream holds it. Velocity 0 marks a release or a rest, and the wait is counted
// in steps after the event.
struct Triple {
    std::int32_t pitch, velocity, wait;
};

struct Track {
    std::int32_t program = 0;
    std::vector<Triple> events;
};

struct Piece {
    std::int32_t track_count = 0, numerator = 0, denominator = 0, tempo = 0;
    std::vector<Track> tracks;
};

// Reads the values back in the layout the composer writes; any value out
// of place fails the test.
Piece parse(const std::vector<std::int32_t>& values) {
    Piece piece;
    std::size_t at = 0;
    // Past the end this yields STREAM_EMPTY and leaves the position alone, so a stream cut off
    // inside a triple is still caught at the next pitch.
    const auto next = [&]() { return at < values.size() ? values[at++] : STREAM_EMPTY; };
    piece.track_count = next();
    piece.numerator = next();
    piece.denominator = next();
    piece.tempo = next();
    for (std::int32_t t = 0; t < piece.track_count; ++t) {
        Track track;
        track.program = next();
        // END_OF_TRACK is looked for only where a pitch is due; it closes the track and is not
        // stored as an event.
        for (std::int32_t pitch = next(); pitch != END_OF_TRACK; pitch = next()) {
            if (pitch == STREAM_EMPTY) {
                ADD_FAILURE() << "track " << t << " has no end";
                return piece;
            }
            const std::int32_t velocity = next();
            const std::int32_t wait = next();
            track.events.push_back({pitch, velocity, wait});
        }
        piece.tracks.push_back(track);
    }
    EXPECT_EQ(at, values.size()) << "values after the last track";
    return piece;
}

TEST(ComposePiece, WorkedExampleOpensAsPlanned) {
    const std::vector<std::int32_t> values = compose_values(kWorkedClock);
    const std::vector<std::int32_t> opening = {
        5, 4, 4, 73,  // five tracks, 4/4, 73 quarter notes a minute
        11,           // Vibraphone
        60, 0, 1,     // the one-step opening rest, on the pitch before any note
        60, 0, 20,    // a long rest
        41,           // register 24 + 10, a fifth up: the first note of pattern 0, 12, 12
    };
    // Must be fatal: the comparison below reads as many values as the opening has.
    ASSERT_GE(values.size(), opening.size());
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), values.begin()));

    const Piece piece = parse(values);
    const std::vector<std::int32_t> programs = {11, 115, 9, 114, 14};
    ASSERT_EQ(piece.tracks.size(), programs.size());
    for (std::size_t t = 0; t < programs.size(); ++t) {
        EXPECT_EQ(piece.tracks[t].program, programs[t]) << "track " << t;
    }
    // Every track plays pattern 12 from its own base: offsets 0, 12, 12.
    const std::vector<Triple>& first = piece.tracks[0].events;
    // Events 0 and 1 are the two rests. Each note then takes two events, struck and released, so
    // the strikes fall at 2, 4 and 6: 41 + 0, 41 + 12, 41 + 12.
    EXPECT_EQ(first[2].pitch, 41);
    EXPECT_EQ(first[4].pitch, 53);
    EXPECT_EQ(first[6].pitch, 53);
}

TEST(ComposePiece, KeepsItsPromisesOverThousandsOfSeeds) {
    const std::set<std::int32_t> kPrograms = {9, 11, 12, 13, 14, 47, 93, 114, 115, 116, 117};
    // A step of 16 samples 4,096 of the 65,536 possible seeds, evenly over the whole cycle.
    for (std::time_t clock = 0; clock < 65536; clock += 16) {
        const Piece piece = parse(compose_values(clock));
        SCOPED_TRACE(testing::Message() << "clock " << clock);
        ASSERT_GE(piece.track_count, 4);
        ASSERT_LE(piece.track_count, 8);
        ASSERT_EQ(piece.numerator, 4);
        ASSERT_EQ(piece.denominator, 4);
        ASSERT_GE(piece.tempo, 70);
        ASSERT_LE(piece.tempo, 149);
        for (const Track& track : piece.tracks) {
            ASSERT_EQ(kPrograms.count(track.program), 1u);
            std::int32_t steps = 0;
            for (const Triple& e : track.events) {
                ASSERT_GE(e.pitch, 19);
                ASSERT_LE(e.pitch, 91);
                ASSERT_TRUE(e.velocity == 0 || (e.velocity >= 75 && e.velocity <= 124)) << e.velocity;
                ASSERT_GE(e.wait, 0);
                ASSERT_LE(e.wait, 20);
                steps += e.wait;
            }
            // 1016 is 1000 steps of track plus the two closing strokes of 8. The upper bound
            // allows the music before them to overrun by up to 19 steps.
            ASSERT_GE(steps, 1016);
            ASSERT_LE(steps, 1035);
            // The closing pitch is struck twice, 8 steps each, and released at once.
            ASSERT_GE(track.events.size(), 4u);
            // The last four events are strike, release, strike, release, so each stroke moves the
            // pointer on by two.
            const Triple* last = &track.events[track.events.size() - 4];
            for (int stroke = 0; stroke < 2; ++stroke, last += 2) {
                EXPECT_GT(last[0].velocity, 0);
                EXPECT_EQ(last[0].wait, 8);
                EXPECT_EQ(last[1].pitch, last[0].pitch);
                EXPECT_EQ(last[1].velocity, 0);
                EXPECT_EQ(last[1].wait, 0);
            }
            EXPECT_EQ(track.events[track.events.size() - 2].pitch, track.events.back().pitch);
        }
    }
}

TEST(ComposePiece, RepeatsEverySixtyFiveThousandFiveHundredThirtySixSeconds) {
    constexpr std::time_t kCycle = 65536;
    // Adding a multiple of 65,536 leaves the low 16 bits unchanged. The clocks include one with
    // bit 15 set, one before 1970 and the last second of a 32-bit clock.
    constexpr std::time_t kClocks[] = {kWorkedClock, 0, 0x9C12, -12345, 0x7FFF'FFFF};
    for (const std::time_t clock : kClocks) {
        const std::vector<std::int32_t> piece = compose_values(clock);
        EXPECT_EQ(compose_values(clock + kCycle), piece) << clock;
        EXPECT_EQ(compose_values(clock + 1000 * kCycle), piece) << clock;
    }
    // Without this, a composer that ignored the clock would pass the checks above.
    EXPECT_NE(compose_values(kWorkedClock + 1), compose_values(kWorkedClock));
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

// The track ends at step 1000, and only a note that goes past it is repeated. From 998 with length
// 2, pitch 50 ends at 1000 exactly; 54 ends at 1002, is struck again to 1004, and the remaining
// offset and passes are dropped.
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
        // No case emits 33, so the empty pattern shows that the current pitch was left alone.
        composer.current_pitch = 33;
        composer.track_time = c.track_time_before;
        compose_phrase(composer, c.repeats, c.pattern, c.length, 50);

        SCOPED_TRACE(c.name);
        // Six values a note: a struck triple that carries the length, then a release with no wait.
        // The velocity is drawn at random, so only its range is checked.
        ASSERT_EQ(stream.values.size(), 6 * c.pitches.size());
        for (std::size_t i = 0; i < c.pitches.size(); ++i) {
            const std::int32_t* note = &stream.values[6 * i];
            EXPECT_EQ(note[0], c.pitches[i]);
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
    EXPECT_TRUE(stream.values.empty());
    compose_rest(composer, 20);
    // A rest is a release of the last pitch with a wait, so it makes no sound but still moves the
    // track time.
    EXPECT_EQ(stream.values, (std::vector<std::int32_t>{47, 0, 20}));
    EXPECT_EQ(composer.track_time, 20);
}

}  // namespace
