#pragma once

// A strict reader of the Standard MIDI Files Tombrel writes. It accepts only
// what a correct file of ours may hold, so the sweep over every piece and the
// encoder's fuzz target share one idea of "well formed".

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace smf_check {

inline constexpr std::uint8_t kMetaStatus = 0xFF;

struct Event {
    std::uint32_t delta = 0;          // ticks since the previous event of the track
    std::uint8_t status = 0;          // kMetaStatus for a meta-event
    std::uint8_t meta_type = 0;       // meta-events only
    // A channel message's data bytes or a meta-event's payload, within the
    // buffer that was read.
    std::span<const std::uint8_t> data;
};

struct Track {
    std::vector<Event> events;  // End of Track included
    std::uint64_t ticks = 0;    // the sum of the deltas
    std::uint32_t length = 0;   // the chunk's stated length in bytes
};

struct File {
    std::uint16_t format = 0;
    std::uint16_t division = 0;
    std::vector<Track> tracks;  // the conductor first
};

struct Options {
    // Every pitch struck is released before its track ends and is not struck
    // again while it sounds. True of every composed piece; a stream from
    // elsewhere may leave notes hanging and still make a well-formed file.
    bool require_released = true;
};

struct Result {
    std::string error;  // empty when the bytes are well formed
    File file;
    bool ok() const { return error.empty(); }
};

// Reads the whole buffer, which must outlive the result. Beyond the file format it insists on our layout:
// format 1 at 192 ticks per quarter, a conductor of meta-events only, then
// instrument track k (from 0) on channel k and never the percussion channel,
// no running status, minimal variable-length quantities, and End of Track as
// the last event of every chunk and nowhere else.
Result check(std::span<const std::uint8_t> bytes, Options options = {});

// The number of Note On events with a velocity other than zero.
std::size_t strikes(const Track& track);

}  // namespace smf_check
