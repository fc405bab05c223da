// Every piece Tombrel can ever write: a clock reading only reaches the
// generator through its low 16 bits, so the readings 0 to 65,535 give every
// seed there is. Each piece is composed, its stream read back against the
// composer's layout, encoded, and the file read strictly and compared with
// the stream; libsmf reads a share of them as a second opinion. Each piece's
// score is written from the same stream and read back against the file.

#include <glib.h>
#include <gtest/gtest.h>
#include <smf.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "score_writer.hpp"
#include "smf.hpp"
#include "tests/readers/piece_layout.hpp"
#include "tests/readers/score_check.hpp"
#include "tests/readers/smf_check.hpp"

namespace {

constexpr int kSeeds = 1 << 16;
constexpr int kShards = 16;
constexpr int kSeedsPerShard = kSeeds / kShards;
// libsmf reads every this-many-th piece; it allocates per event and is the
// slow part of the sweep.
constexpr int kLibsmfStride = 8;
// Files run from 6 KiB and a bit to 31 KiB and a bit.
constexpr std::size_t kSmallestFile = 6 * 1024;
constexpr std::size_t kLargestFile = 32 * 1024 - 1;
constexpr std::size_t kEventsBeforeNotes = 5;  // port, name, volume, pan, program
constexpr int kScoreStride = TOMBREL_SCORE_STRIDE;  // 1: every piece's score

struct Piece {
    std::vector<std::int32_t> stream;
    PieceLayout layout;
    MidiFile file;
};

// Composes the piece of `clock`, keeps a copy of its stream and encodes it.
// Failures are reported with the clock reading so one seed can be rerun.
Piece make_piece(std::time_t clock) {
    Piece piece;
    EventStream stream;
    EXPECT_TRUE(compose_piece(stream, clock));
    piece.stream.assign(stream_values(stream).begin(), stream_values(stream).end());
    const std::string error = read_layout(piece.stream, piece.layout);
    EXPECT_EQ(error, "") << "clock " << clock;
    piece.file = encode_midi_file(stream);
    EXPECT_EQ(piece.file.fault, StreamFault::none) << "clock " << clock;
    EXPECT_EQ(stream_pop(stream), STREAM_EMPTY) << "the encoder left values, clock " << clock;
    return piece;
}

bool same(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<std::uint8_t> be_bytes(std::uint32_t value, int count) {
    std::vector<std::uint8_t> bytes;
    for (int k = count - 1; k >= 0; --k) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    return bytes;
}

// The file says what the stream said: one Set Tempo per instrument track at
// the stream's tempo, 4/4, and per track its name, program, note count and
// length in ticks.
void expect_file_matches(const smf_check::File& file, const PieceLayout& layout, std::time_t clock) {
    ASSERT_EQ(file.tracks.size(), layout.tracks.size() + 1) << "clock " << clock;
    std::size_t tempi = 0;
    for (const smf_check::Event& event : file.tracks[0].events) {
        if (event.meta_type == smf::kMetaSetTempo) {
            ++tempi;
            EXPECT_TRUE(same(event.data, be_bytes(static_cast<std::uint32_t>(layout.microseconds_per_quarter()), 3)));
        }
        if (event.meta_type == smf::kMetaTimeSignature) {
            EXPECT_TRUE(same(event.data, {4, 2, smf::kClocksPerClick, smf::kThirtySecondsPerQuarter}));
        }
    }
    EXPECT_EQ(tempi, layout.tracks.size()) << "clock " << clock;
    for (std::size_t k = 0; k < layout.tracks.size(); ++k) {
        const smf_check::Track& track = file.tracks[k + 1];
        const TrackLayout& composed = layout.tracks[k];
        ASSERT_EQ(track.events.size(), kEventsBeforeNotes + composed.triples + 1) << "clock " << clock;
        const smf_check::Event& name = track.events[1];
        EXPECT_EQ(std::string(name.data.begin(), name.data.end()), "Staff-" + std::to_string(k + 1));
        const smf_check::Event& program = track.events[kEventsBeforeNotes - 1];
        EXPECT_EQ(program.status, smf::kProgramChange + k);
        EXPECT_EQ(program.data[0], composed.program) << "clock " << clock;
        EXPECT_EQ(smf_check::strikes(track), composed.strikes) << "clock " << clock;
        EXPECT_EQ(track.ticks, static_cast<std::uint64_t>(composed.steps * kTicksPerStep)) << "clock " << clock;
    }
}

class Shard : public testing::TestWithParam<int> {
protected:
    std::time_t first() const { return static_cast<std::time_t>(GetParam()) * kSeedsPerShard; }
    std::time_t last() const { return first() + kSeedsPerShard - 1; }
};

using EveryPiece = Shard;

TEST_P(EveryPiece, IsComposedInLayoutAndWrittenWellFormed) {
    std::size_t smallest = SIZE_MAX;
    std::size_t largest = 0;
    std::size_t values_min = SIZE_MAX;
    std::size_t values_max = 0;
    for (std::time_t clock = first(); clock <= last(); ++clock) {
        const Piece piece = make_piece(clock);
        const std::size_t size = piece.file.size;
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
        values_min = std::min(values_min, piece.stream.size());
        values_max = std::max(values_max, piece.stream.size());
        const smf_check::Result read = smf_check::check(piece.file.bytes());
        ASSERT_TRUE(read.ok()) << "clock " << clock << ": " << read.error;
        expect_file_matches(read.file, piece.layout, clock);
        if (HasFailure()) return;
    }
    EXPECT_GE(smallest, kSmallestFile);
    EXPECT_LE(largest, kLargestFile);
    RecordProperty("smallest_file", std::to_string(smallest));
    RecordProperty("largest_file", std::to_string(largest));
    std::printf("clocks %lld to %lld: files of %zu to %zu bytes, streams of %zu to %zu values\n",
                static_cast<long long>(first()), static_cast<long long>(last()), smallest, largest, values_min,
                values_max);
}

// The first note where the score and the file differ, or "".
std::string first_difference(const std::vector<score_check::Note>& score, const std::vector<score_check::Note>& file) {
    for (std::size_t k = 0; k < std::max(score.size(), file.size()); ++k) {
        if (k < score.size() && k < file.size() && score[k] == file[k]) continue;
        const auto show = [&](const std::vector<score_check::Note>& notes) {
            if (k >= notes.size()) return std::string("nothing");
            const score_check::Note& n = notes[k];
            return "pitch " + std::to_string(n.pitch) + " at step " + std::to_string(n.onset) + " for " +
                   std::to_string(n.length) + " at velocity " + std::to_string(n.velocity);
        };
        return "note " + std::to_string(k) + ": the score has " + show(score) + ", the file " + show(file);
    }
    return "";
}

// Each piece's score, read as a notation program reads it (every voice
// filling every measure, ties joined), holds the file's notes track by
// track: every onset, pitch, length and velocity. One piece at a time:
// a score is up to about a megabyte of text.
TEST_P(EveryPiece, HasAScoreOfTheFilesNotes) {
    std::size_t largest = 0;
    std::size_t notes = 0;
    int scores = 0;
    for (std::time_t clock = first(); clock <= last(); clock += kScoreStride) {
        EventStream stream;
        ASSERT_TRUE(compose_piece(stream, clock));
        const ScoreText score = write_score(stream_values(stream), "");
        ASSERT_EQ(score.fault, ScoreFault::none) << "clock " << clock;
        const MidiFile file = encode_midi_file(stream);
        const smf_check::Result midi = smf_check::check(file.bytes());
        ASSERT_TRUE(midi.ok()) << "clock " << clock << ": " << midi.error;
        const score_check::Result read = score_check::read(score.text());
        ASSERT_TRUE(read.ok()) << "clock " << clock << ": " << read.error;
        ASSERT_EQ(read.parts.size() + 1, midi.file.tracks.size()) << "clock " << clock;
        for (std::size_t k = 0; k < read.parts.size(); ++k) {
            const std::vector<score_check::Note> played = score_check::notes_of(midi.file.tracks[k + 1], kTicksPerStep);
            ASSERT_EQ(first_difference(read.parts[k].notes, played), "") << "clock " << clock << " track " << k;
            notes += played.size();
        }
        largest = std::max(largest, score.size);
        ++scores;
    }
    RecordProperty("largest_score", std::to_string(largest));
    std::printf("clocks %lld to %lld: %d scores of up to %zu bytes hold their files' %zu notes\n",
                static_cast<long long>(first()), static_cast<long long>(last()), scores, largest, notes);
}

// libsmf reports trouble only through GLib's log, on the thread that called
// it; any warning or worse is a failure of the piece being read.
std::vector<std::string> logged;

void keep_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return;
    logged.push_back(std::string(domain ? domain : "") + ": " + message);
}

using EveryEighthPiece = Shard;

TEST_P(EveryEighthPiece, IsReadByLibsmf) {
    g_log_set_default_handler(keep_log, nullptr);
    int read = 0;
    for (std::time_t clock = first(); clock <= last(); clock += kLibsmfStride) {
        const Piece piece = make_piece(clock);
        logged.clear();
        smf_t* loaded = smf_load_from_memory(piece.file.data.get(), static_cast<int>(piece.file.size));
        ASSERT_NE(loaded, nullptr) << "clock " << clock;
        EXPECT_EQ(logged, std::vector<std::string>{}) << "clock " << clock;
        ASSERT_EQ(loaded->number_of_tracks, static_cast<int>(piece.layout.tracks.size()) + 1);
        EXPECT_EQ(loaded->ppqn, smf::kTicksPerQuarter);
        for (std::size_t k = 0; k < piece.layout.tracks.size(); ++k) {
            const smf_track_t* track = smf_get_track_by_number(loaded, static_cast<int>(k) + 2);
            ASSERT_NE(track, nullptr);
            // libsmf keeps End of Track as an event of its own.
            EXPECT_EQ(track->number_of_events,
                      static_cast<int>(kEventsBeforeNotes + piece.layout.tracks[k].triples + 1))
                << "clock " << clock << " track " << k;
        }
        EXPECT_EQ(smf_get_length_pulses(loaded), piece.layout.longest_steps() * kTicksPerStep) << "clock " << clock;
        EXPECT_NEAR(smf_get_length_seconds(loaded), piece.layout.seconds(), 1e-6) << "clock " << clock;
        smf_delete(loaded);
        ++read;
        if (HasFailure()) break;
    }
    g_log_set_default_handler(g_log_default_handler, nullptr);
    std::printf("libsmf read %d pieces of clocks %lld to %lld\n", read, static_cast<long long>(first()),
                static_cast<long long>(last()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, EveryPiece, testing::Range(0, kShards));
INSTANTIATE_TEST_SUITE_P(Seeds, EveryEighthPiece, testing::Range(0, kShards));

}  // namespace
