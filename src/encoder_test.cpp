#include "encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "composer.hpp"
#include "worked_example.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

MidiFile encode(const std::vector<std::int32_t>& values) {
    EventStream stream;
    for (const std::int32_t value : values) {
        stream_push(stream, value);
    }
    return encode_midi_file(stream);
}

Bytes slice(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
    if (at + count > bytes.size()) {
        ADD_FAILURE() << "no bytes " << at << " to " << at + count << " in a file of " << bytes.size();
        return {};
    }
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
}

constexpr std::size_t kHeaderSize = 153;
constexpr std::size_t kTempoSize = 7;
constexpr std::size_t kTimeSignatureSize = 9;
constexpr std::size_t kBlockSize = 39;

TEST(EncodeMidiFile, WritesAOneNotePieceExactly) {
    const MidiFile file = encode({1, 4, 4, 120, 11, 60, 100, 3, 60, 0, 0, END_OF_TRACK});
    EXPECT_EQ(file.fault, StreamFault::none);
    const Bytes head = {
        'M', 'T', 'h', 'd',
        0x00, 0x00, 0x00, 0x06,  // header length
        0x00, 0x01,              // format 1
        0x00, 0x02,              // two track chunks
        0x00, 0xC0,              // 192 ticks per quarter note
        'M', 'T', 'r', 'k',
        0x00, 0x00, 0x00, 0x96,  // conductor length 150
        0x00, 0xFF, 0x03, 0x09,  // track name, 9 bytes
    };
    const Bytes tail = {
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 500,000 us a quarter note
        0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,  // 4/4, 24 clocks a click, 8 32nds a quarter
        0x00,                                      // delta of End of Track
        0xFF, 0x2F, 0x00,                          // conductor End of Track
        'M', 'T', 'r', 'k',
        0x00, 0x00, 0x00, 0x28,                    // track length 40
        0x00, 0xFF, 0x21, 0x01, 0x00,              // MIDI port 0
        0x00, 0xFF, 0x03, 0x07, 'S', 't', 'a', 'f', 'f', '-', '1',
        0x00, 0xB0, 0x07, 0x7F,                    // channel volume 127
        0x00, 0xB0, 0x0A, 0x40,                    // pan centre
        0x00, 0xC0, 0x0B,                          // program 11
        0x00,                                      // delta of the first note
        0x90, 0x3C, 0x64,                          // middle C struck, velocity 100
        0x81, 0x10,                                // 3 steps
        0x90, 0x3C, 0x00,                          // released
        0x00,                                      // delta of End of Track
        0xFF, 0x2F, 0x00,
    };
    ASSERT_EQ(file.bytes().size(), kHeaderSize + tail.size());
    EXPECT_EQ(slice(file.bytes(), 0, head.size()), head);
    EXPECT_EQ(slice(file.bytes(), kHeaderSize, tail.size()), tail);
}

TEST(EncodeMidiFile, PatchesTheHeaderForTheTrackCount) {
    struct Case {
        std::int32_t tracks;
        std::uint8_t chunks;
        std::uint32_t conductor_length;
        std::size_t file_size;
    };
    constexpr Case kCases[] = {
        {0, 1, 143, 165},
        {4, 5, 171, kHeaderSize + 4 * kTempoSize + kTimeSignatureSize + 4 * kBlockSize + 3},
        {8, 9, 199, kHeaderSize + 8 * kTempoSize + kTimeSignatureSize + 8 * kBlockSize + 3},
        {9, 10, 206, kHeaderSize + 9 * kTempoSize + kTimeSignatureSize + 9 * kBlockSize + 3},  // the most
    };
    for (const Case& c : kCases) {
        std::vector<std::int32_t> values = {c.tracks, 4, 4, 100};
        for (std::int32_t t = 0; t < c.tracks; ++t) {
            values.insert(values.end(), {9, END_OF_TRACK});
        }
        const MidiFile file = encode(values);
        SCOPED_TRACE(testing::Message() << c.tracks << " tracks");
        EXPECT_EQ(file.fault, StreamFault::none);
        ASSERT_EQ(file.bytes().size(), c.file_size);
        EXPECT_EQ(file.bytes()[10], 0);
        EXPECT_EQ(file.bytes()[11], c.chunks);
        EXPECT_EQ(be32(file.bytes(), 18), c.conductor_length);
        // The conductor chunk ends where the first instrument chunk (or the file) begins.
        EXPECT_EQ(22 + c.conductor_length, c.tracks == 0 ? file.bytes().size()
                                                          : kHeaderSize + c.tracks * kTempoSize + kTimeSignatureSize + 3);
    }
}

TEST(EncodeMidiFile, WritesTheTempoInMicrosecondsAQuarter) {
    struct Case {
        std::int32_t tempo;
        Bytes microseconds;
    };
    const Case kCases[] = {
        {70, {0x0D, 0x14, 0x36}},   // 857,142
        {73, {0x0C, 0x8A, 0x9D}},   // 821,917
        {120, {0x07, 0xA1, 0x20}},  // 500,000
        {149, {0x06, 0x24, 0xFC}},  // 402,684
        {4, {0xE4, 0xE1, 0xC0}},    // 15,000,000: the slowest that fits
    };
    for (const Case& c : kCases) {
        const MidiFile file = encode({2, 4, 4, c.tempo, 9, END_OF_TRACK, 9, END_OF_TRACK});
        ASSERT_EQ(file.fault, StreamFault::none);
        for (std::size_t copy = 0; copy < 2; ++copy) {
            EXPECT_EQ(slice(file.bytes(), kHeaderSize + copy * kTempoSize + 4, 3), c.microseconds) << c.tempo;
        }
    }
}

TEST(EncodeMidiFile, WritesTheTimeSignature) {
    struct Case {
        std::int32_t numerator, denominator;
        Bytes data;
    };
    const Case kCases[] = {
        {4, 4, {0x04, 0x02, 0x18, 0x08}},
        {3, 2, {0x03, 0x01, 0x18, 0x08}},
        {6, 8, {0x06, 0x03, 0x18, 0x08}},
        {7, 16, {0x07, 0x04, 0x18, 0x08}},
        {4, 3, {0x04, 0x02, 0x18, 0x08}},      // not a power of two: a quarter
        {4, 32, {0x04, 0x02, 0x18, 0x08}},
        {0x105, 4, {0x05, 0x02, 0x18, 0x08}},  // only the low byte is written
    };
    for (const Case& c : kCases) {
        const MidiFile file = encode({0, c.numerator, c.denominator, 100});
        EXPECT_EQ(slice(file.bytes(), kHeaderSize + 4, 4), c.data) << c.numerator << "/" << c.denominator;
    }
}

TEST(EncodeMidiFile, EncodesWaitsAsVariableLengthDeltas) {
    struct Case {
        std::int32_t wait;
        Bytes delta;
    };
    const Case kCases[] = {
        {0, {0x00}},
        {1, {0x30}},
        {2, {0x60}},
        {3, {0x81, 0x10}},
        {8, {0x83, 0x00}},
        {20, {0x87, 0x40}},
        {341, {0xFF, 0x70}},              // 16,368 ticks, the most two bytes hold at 48 a step
        {342, {0x81, 0x80, 0x20}},        // 16,416 ticks
        {5'592'405, {0xFF, 0xFF, 0xFF, 0x70}},  // the most four bytes hold
    };
    for (const Case& c : kCases) {
        const MidiFile file = encode({1, 4, 4, 100, 9, 60, 0, c.wait, END_OF_TRACK});
        ASSERT_EQ(file.fault, StreamFault::none) << c.wait;
        const std::size_t events = kHeaderSize + kTempoSize + kTimeSignatureSize + kBlockSize;
        Bytes event = {0x90, 0x3C, 0x00};
        event.insert(event.end(), c.delta.begin(), c.delta.end());
        EXPECT_EQ(slice(file.bytes(), events, event.size()), event) << c.wait;
        EXPECT_EQ(be32(file.bytes(), events - 32), 28 + 3 + c.delta.size() + 3);
    }
}

TEST(EncodeMidiFile, GivesEachTrackItsChannelAndName) {
    std::vector<std::int32_t> values = {8, 4, 4, 100};
    for (std::int32_t t = 0; t < 8; ++t) {
        values.insert(values.end(), {114, 60, 90, 1, END_OF_TRACK});
    }
    const MidiFile file = encode(values);
    ASSERT_EQ(file.fault, StreamFault::none);
    const std::size_t first = kHeaderSize + 8 * kTempoSize + kTimeSignatureSize;
    constexpr std::size_t kTrackSize = kBlockSize + 4;  // the block and one struck note
    for (std::uint8_t t = 0; t < 8; ++t) {
        const std::size_t at = first + t * kTrackSize;
        SCOPED_TRACE(testing::Message() << "track " << int{t});
        EXPECT_EQ(be32(file.bytes(), at + 7), 28u + 4 + 3);
        EXPECT_EQ(file.bytes()[at + 26], '1' + t);
        EXPECT_EQ(file.bytes()[at + 28], 0xB0 + t);
        EXPECT_EQ(file.bytes()[at + 32], 0xB0 + t);
        EXPECT_EQ(slice(file.bytes(), at + 36, 2), (Bytes{static_cast<std::uint8_t>(0xC0 + t), 114}));
        EXPECT_EQ(file.bytes()[at + 39], 0x90 + t);
    }
}

// Where the encoding stops, for a stream that ends or holds a value no file
// can carry, and what the bytes and the fault are then.
struct Stop {
    const char* name;
    std::vector<std::int32_t> values;
    StreamFault fault;
    std::size_t size;
    Bytes tail;  // the last bytes of the file
};

const std::size_t kOneTrackHead = kHeaderSize + kTempoSize + kTimeSignatureSize;
const std::size_t kFirstEvent = kOneTrackHead + kBlockSize;
const Bytes kConductorEnd = {0x18, 0x08, 0x00};  // the time signature's last bytes, the delta of End of Track
const Bytes kProgramEnd = {0xC0, 0x09, 0x00};     // program 9, the delta of the first event

const Stop kStops[] = {
    // The stream ends.
    {"no values", {}, StreamFault::ran_out, 0, {}},
    {"after the track count", {1}, StreamFault::ran_out, 0, {}},
    {"after the numerator", {1, 4}, StreamFault::ran_out, 0, {}},
    {"after the denominator", {1, 4, 4}, StreamFault::ran_out, 0, {}},
    {"where the first program is due", {1, 4, 4, 100}, StreamFault::ran_out, kOneTrackHead, kConductorEnd},
    {"just after a program", {1, 4, 4, 100, 9}, StreamFault::ran_out, kFirstEvent, kProgramEnd},
    {"where a velocity is due", {1, 4, 4, 100, 9, 60}, StreamFault::ran_out, kFirstEvent + 2, {0x00, 0x90, 0x3C}},
    {"where a wait is due", {1, 4, 4, 100, 9, 60, 90}, StreamFault::ran_out, kFirstEvent + 3, {0x90, 0x3C, 0x5A}},
    {"after a whole event", {1, 4, 4, 100, 9, 60, 90, 1}, StreamFault::ran_out, kFirstEvent + 4,
     {0x3C, 0x5A, 0x30}},
    {"where the second program is due", {2, 4, 4, 100, 9, END_OF_TRACK}, StreamFault::ran_out,
     kHeaderSize + 2 * kTempoSize + kTimeSignatureSize + kBlockSize, {0x00, 0xC0, 0x09, 0x00}},
    // A track ends early: it is closed after the broken event.
    {"End of Track for a velocity", {1, 4, 4, 100, 9, 60, END_OF_TRACK}, StreamFault::bad_value,
     kFirstEvent + 2 + 3, {0x90, 0x3C, 0xFF, 0x2F, 0x00}},
    {"End of Track for a wait", {1, 4, 4, 100, 9, 60, 90, END_OF_TRACK}, StreamFault::bad_value,
     kFirstEvent + 3 + 3, {0x3C, 0x5A, 0xFF, 0x2F, 0x00}},
    // A value no file can carry stops the encoding before it.
    {"ten tracks", {10, 4, 4, 100}, StreamFault::bad_value, 0, {}},
    {"a negative track count", {-1, 4, 4, 100}, StreamFault::bad_value, 0, {}},
    {"tempo 3", {1, 4, 4, 3}, StreamFault::bad_value, 0, {}},
    {"tempo 0", {1, 4, 4, 0}, StreamFault::bad_value, 0, {}},
    {"a negative tempo", {1, 4, 4, -120}, StreamFault::bad_value, 0, {}},
    {"a tempo with no microseconds", {1, 4, 4, 60'000'001}, StreamFault::bad_value, 0, {}},
    {"program 128", {1, 4, 4, 100, 128, END_OF_TRACK}, StreamFault::bad_value, kOneTrackHead, kConductorEnd},
    {"End of Track for a program", {1, 4, 4, 100, END_OF_TRACK}, StreamFault::bad_value, kOneTrackHead,
     kConductorEnd},
    {"a negative pitch", {1, 4, 4, 100, 9, -3, 90, 1, END_OF_TRACK}, StreamFault::bad_value, kFirstEvent,
     kProgramEnd},
    {"pitch 128", {1, 4, 4, 100, 9, 128, 90, 1, END_OF_TRACK}, StreamFault::bad_value, kFirstEvent, kProgramEnd},
    {"velocity 200", {1, 4, 4, 100, 9, 60, 200, 1, END_OF_TRACK}, StreamFault::bad_value, kFirstEvent + 2,
     {0x00, 0x90, 0x3C}},
    {"a negative wait", {1, 4, 4, 100, 9, 60, 90, -5, END_OF_TRACK}, StreamFault::bad_value, kFirstEvent + 3,
     {0x90, 0x3C, 0x5A}},
    {"a wait beyond four delta bytes", {1, 4, 4, 100, 9, 60, 90, 5'592'406, END_OF_TRACK}, StreamFault::bad_value,
     kFirstEvent + 3, {0x90, 0x3C, 0x5A}},
    // Whole pieces, at the edges of what the file carries.
    {"an empty track", {1, 4, 4, 100, 9, END_OF_TRACK}, StreamFault::none, kFirstEvent + 3,
     {0xC0, 0x09, 0x00, 0xFF, 0x2F, 0x00}},
    {"the least values", {1, 4, 4, 4, 0, 0, 0, 0, END_OF_TRACK}, StreamFault::none, kFirstEvent + 4 + 3,
     {0xC0, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0xFF, 0x2F, 0x00}},
    {"the greatest values", {1, 4, 4, 60'000'000, 127, 127, 127, 5'592'405, END_OF_TRACK}, StreamFault::none,
     kFirstEvent + 7 + 3, {0xC0, 0x7F, 0x00, 0x90, 0x7F, 0x7F, 0xFF, 0xFF, 0xFF, 0x70, 0xFF, 0x2F, 0x00}},
};

TEST(EncodeMidiFile, StopsWhereTheStreamEndsOrCannotBeCarried) {
    for (const Stop& c : kStops) {
        const MidiFile file = encode(c.values);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file.fault, c.fault);
        ASSERT_EQ(file.bytes().size(), c.size);
        EXPECT_EQ(slice(file.bytes(), c.size - c.tail.size(), c.tail.size()), c.tail);
    }
}

TEST(EncodeMidiFile, KeepsTheLengthsOfTracksItFinished) {
    // Ends inside the second track: the first keeps its length, the second
    // keeps the placeholder.
    const MidiFile file = encode({2, 4, 4, 100, 9, END_OF_TRACK, 9, 60});
    const std::size_t first = kHeaderSize + 2 * kTempoSize + kTimeSignatureSize;
    EXPECT_EQ(be32(file.bytes(), first + 7), 31u);  // an empty track: the block and End of Track
    EXPECT_EQ(slice(file.bytes(), first + kBlockSize + 7, 4), (Bytes{0x00, 0x00, 0x03, 0x3C}));
    // The length of an event that End of Track broke counts its bytes.
    const MidiFile broken = encode({1, 4, 4, 100, 9, 60, END_OF_TRACK});
    EXPECT_EQ(be32(broken.bytes(), kOneTrackHead + 7), 28u + 2 + 3);
}

TEST(EncodeMidiFile, StaysWithinTheBoundOfTheHeaviestStreams) {
    // Nine tracks of events whose waits each take four delta bytes, the most
    // a value becomes; and nine empty ones, the most fixed bytes for the
    // fewest values. Each size is worked out from the layout and held to the
    // bound before the encoder writes into a block of that size.
    for (const std::int32_t events : {0, 100}) {
        SCOPED_TRACE(testing::Message() << events << " events a track");
        std::vector<std::int32_t> values = {9, 4, 4, 4};
        for (std::int32_t t = 0; t < 9; ++t) {
            values.push_back(127);
            for (std::int32_t event = 0; event < events; ++event) {
                values.insert(values.end(), {127, 127, 5'592'405});
            }
            values.push_back(END_OF_TRACK);
        }
        const std::size_t size = kHeaderSize + 9 * kTempoSize + kTimeSignatureSize +
                                 9 * (kBlockSize + static_cast<std::size_t>(events) * 7) + 3;
        ASSERT_LE(size, midi_file_bound(values.size()));
        const MidiFile file = encode(values);
        EXPECT_EQ(file.fault, StreamFault::none);
        EXPECT_EQ(file.size, size);
    }
}

TEST(EncodeMidiFile, WritesTheWorkedExample) {
    EventStream stream;
    ASSERT_TRUE(compose_piece(stream, worked_example::clock));
    const MidiFile file = encode_midi_file(stream);
    EXPECT_EQ(file.fault, StreamFault::none);
    EXPECT_EQ(stream_pop(stream), STREAM_EMPTY);
    ASSERT_EQ(file.size, static_cast<std::size_t>(worked_example::size));
    EXPECT_EQ(slice(file.bytes(), 10, 4), (Bytes{0x00, 0x06, 0x00, 0xC0}));
    EXPECT_EQ(be32(file.bytes(), 18), worked_example::conductor_length);
    const std::size_t conductor_end = 22 + worked_example::conductor_length;
    EXPECT_EQ(slice(file.bytes(), conductor_end - 12, 9), (Bytes{0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08, 0x00}));
    const std::size_t first = conductor_end - 3;
    EXPECT_EQ(be32(file.bytes(), first + 7), worked_example::first_track_length);
    EXPECT_EQ(slice(file.bytes(), first + 36, 2), (Bytes{0xC0, 0x0B}));
    const Bytes events = {
        0x90, 0x3C, 0x00, 0x30,        // the one-step opening rest on pitch 60
        0x90, 0x3C, 0x00, 0x87, 0x40,  // a 20-step rest
        0x90, 0x29, 0x73, 0x60,        // pitch 41 struck with velocity 115 for 2 steps
        0x90, 0x29, 0x00, 0x00,        // and released
        0x90, 0x35, 0x4C, 0x60,
        0x90, 0x35, 0x00, 0x00,
    };
    EXPECT_EQ(slice(file.bytes(), first + kBlockSize, events.size()), events);
}

}  // namespace
