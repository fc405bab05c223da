/*
 * Parses a composed stream in one forward pass and measures it on the way. read_layout pulls
 * values through a Cursor, returns a text at the first thing out of place, and otherwise leaves
 * one TrackLayout per track with its sums. PieceLayout's methods derive times from those sums and
 * the tempo, so call them after a read that returned an empty text: until a tempo is read it is 0,
 * and it serves as a divisor.
 */
#include "tests/readers/piece_layout.hpp"

#include <algorithm>
#include <array>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "smf.hpp"

namespace {

constexpr std::array<std::int32_t, 11> kPrograms = {9, 11, 12, 13, 14, 47, 93, 114, 115, 116, 117};
constexpr std::int32_t kFirstPitch = 60;  // what a rest sounds before any note
constexpr std::int32_t kLowestPitch = 19;
constexpr std::int32_t kHighestPitch = 91;
constexpr std::int32_t kSoftest = 75;
constexpr std::int32_t kLoudest = 124;
constexpr std::int32_t kLongestNote = 3;
constexpr std::int32_t kClosingNote = 8;
constexpr std::int32_t kRest = 20;
constexpr std::int64_t kShortestTrack = 1016;
constexpr std::int64_t kLongestTrack = 1035;
constexpr double kMicrosecondsPerSecond = 1e6;

bool in(std::int32_t value, std::int32_t low, std::int32_t high) { return value >= low && value <= high; }

class Cursor {
public:
    explicit Cursor(std::span<const std::int32_t> values) : values_(values) {}
    bool more() const { return at_ < values_.size(); }
    // Past the end both peek and next give STREAM_EMPTY and the position stays put, so callers can
    // read on without testing each value.
    std::int32_t peek() const { return more() ? values_[at_] : STREAM_EMPTY; }
    std::int32_t next() { return more() ? values_[at_++] : STREAM_EMPTY; }
    std::size_t at() const { return at_; }

private:
    std::span<const std::int32_t> values_;
    std::size_t at_ = 0;
};

}  // namespace

// Integer division drops the fraction: tempo 70 gives 857,142, not 857,142.86.
std::int32_t PieceLayout::microseconds_per_quarter() const { return 60'000'000 / tempo; }

std::int64_t PieceLayout::longest_steps() const {
    std::int64_t longest = 0;
    for (const TrackLayout& track : tracks) longest = std::max(longest, track.steps);
    return longest;
}

double PieceLayout::seconds() const {
    const double ticks = static_cast<double>(longest_steps() * kTicksPerStep);
    return ticks * microseconds_per_quarter() / smf::kTicksPerQuarter / kMicrosecondsPerSecond;
}

std::string read_layout(std::span<const std::int32_t> values, PieceLayout& layout) {
    Cursor cursor(values);
    // The cursor has already passed the value at fault, so positions count from 1: the first
    // program, at index 4, is reported as value 5.
    const auto where = [&cursor] { return " at value " + std::to_string(cursor.at()); };
    const std::int32_t track_count = cursor.next();
    if (!in(track_count, 4, 8)) return "track count " + std::to_string(track_count);
    if (cursor.next() != 4 || cursor.next() != 4) return "a time signature other than 4/4";
    layout.tempo = cursor.next();
    if (!in(layout.tempo, 70, 149)) return "tempo " + std::to_string(layout.tempo);

    // Kept outside the track loop, because a later track's opening rest must sit on the last pitch
    // struck in the track before it.
    std::int32_t last_struck = kFirstPitch;
    for (std::int32_t t = 0; t < track_count; ++t) {
        // Tracks are appended, so the layout must arrive without any.
        TrackLayout& track = layout.tracks.emplace_back();
        track.program = cursor.next();
        if (std::find(kPrograms.begin(), kPrograms.end(), track.program) == kPrograms.end()) {
            return "program " + std::to_string(track.program) + where();
        }
        std::vector<std::int32_t> note_lengths;
        std::vector<std::int32_t> note_pitches;
        bool first = true;
        while (cursor.peek() != END_OF_TRACK) {
            const std::int32_t pitch = cursor.next();
            const std::int32_t velocity = cursor.next();
            const std::int32_t wait = cursor.next();
            // Once the values run out every further read gives STREAM_EMPTY, so testing the last
            // of the three also catches a missing pitch or velocity.
            if (wait == STREAM_EMPTY) return "the stream ends inside a track";
            ++track.triples;
            track.steps += wait;
            // Velocity 0 can only mean a rest here, since a note's release is consumed together
            // with its strike below.
            if (velocity == 0) {
                // A rest: the opening one of up to 2t + 1 steps, or a long one.
                const bool opening = first && in(wait, 1, 2 * t + 1);
                if (pitch != last_struck) return "a rest not on the last pitch struck" + where();
                if (wait != kRest && !opening) return "a rest of " + std::to_string(wait) + " steps" + where();
            } else {
                if (!in(pitch, kLowestPitch, kHighestPitch)) return "pitch " + std::to_string(pitch) + where();
                if (!in(velocity, kSoftest, kLoudest)) return "velocity " + std::to_string(velocity) + where();
                if (!in(wait, 1, kLongestNote) && wait != kClosingNote) {
                    return "a note of " + std::to_string(wait) + " steps" + where();
                }
                // The reads run left to right as pitch, velocity and wait. A strike of 60, 100, 2
                // must be followed by 60, 0, 0, which counts as a second triple but adds no steps.
                if (cursor.next() != pitch || cursor.next() != 0 || cursor.next() != 0) {
                    return "a strike not released at once" + where();
                }
                ++track.triples;
                ++track.strikes;
                last_struck = pitch;
                note_lengths.push_back(wait);
                note_pitches.push_back(pitch);
            }
            first = false;
        }
        cursor.next();
        const std::size_t notes = note_lengths.size();
        // The count is tested first; with fewer than two notes the indexes would wrap below zero.
        if (notes < 2 || note_lengths[notes - 1] != kClosingNote || note_lengths[notes - 2] != kClosingNote ||
            note_pitches[notes - 1] != note_pitches[notes - 2]) {
            return "track " + std::to_string(t) + " does not close with one pitch struck twice for 8 steps";
        }
        if (track.steps - 2 * kClosingNote < kTrackSteps || track.steps < kShortestTrack ||
            track.steps > kLongestTrack) {
            return "track " + std::to_string(t) + " of " + std::to_string(track.steps) + " steps";
        }
    }
    if (cursor.more()) return "values after the last track" + where();
    return {};
}
