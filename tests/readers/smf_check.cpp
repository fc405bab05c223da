/*
 * Walks a MIDI file once from front to back and either fills a Result with its tracks or leaves a
 * text for the first fault found. check reads the header, then hands each announced track to
 * read_track, which parses the chunk through a second Reader confined to its body. read_event
 * splits off one event, and check_event judges it by the track's place in the file. Faults are
 * recorded through Reader::fail, and event data stays in the caller's buffer as spans.
 */
#include "tests/readers/smf_check.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>

#include "smf.hpp"

namespace smf_check {
namespace {

constexpr std::uint8_t kStatusBit = 0x80;
constexpr std::uint8_t kMessageMask = 0xF0;
constexpr std::uint8_t kChannelMask = 0x0F;
constexpr std::uint8_t kPercussionChannel = 9;
constexpr int kMaxVlqBytes = 4;
constexpr std::size_t kPitches = 128;

// Reads bytes front to back and remembers the first thing that went wrong.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::string& error) : bytes_(bytes), error_(error) {}

    bool at_end() const { return at_ == bytes_.size(); }
    std::size_t offset() const { return at_; }

    std::optional<std::uint8_t> byte(const char* what) {
        if (at_ == bytes_.size()) {
            fail(std::string("the data ends inside ") + what);
            return std::nullopt;
        }
        return bytes_[at_++];
    }

    // Big-endian, as the format stores its fixed-width numbers: the bytes 00 C0 give 192.
    std::optional<std::uint32_t> be(int count, const char* what) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const auto b = byte(what);
            if (!b) return std::nullopt;
            value = value << 8 | *b;
        }
        return value;
    }

    // Each byte carries seven bits, high group first, and a set top bit means another follows: 81
    // 48 gives 1 * 128 + 72 = 200. Four groups make 28 bits, so the value cannot overflow.
    std::optional<std::uint32_t> vlq(const char* what) {
        std::uint32_t value = 0;
        for (int i = 0; i < kMaxVlqBytes; ++i) {
            const auto b = byte(what);
            if (!b) return std::nullopt;
            // A first byte of 80 adds seven zero bits and nothing else, so the same number has a
            // shorter form: 80 05 is just a padded 5.
            if (i == 0 && *b == kStatusBit) {
                fail(std::string("a ") + what + " with a leading zero group");
                return std::nullopt;
            }
            value = value << 7 | (*b & smf::kDataMax);
            if ((*b & kStatusBit) == 0) return value;
        }
        fail(std::string("a ") + what + " longer than four bytes");
        return std::nullopt;
    }

    std::span<const std::uint8_t> take(std::size_t count, const char* what) {
        // Comparing with what remains avoids adding count to the position, which could overflow.
        // The position never exceeds the size, so the subtraction cannot wrap. On failure nothing
        // is consumed and the span is empty, so callers compare its size with what they asked for.
        if (bytes_.size() - at_ < count) {
            fail(std::string("the data ends inside ") + what);
            return {};
        }
        const auto taken = bytes_.subspan(at_, count);
        at_ += count;
        return taken;
    }

    // Later messages are dropped, so the first cause survives follow-on failures. The result is
    // false in every case, which lets a bool check end in "condition || fail(...)".
    bool fail(std::string message) {
        if (error_.empty()) error_ = message + " at byte " + std::to_string(at_);
        return false;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::string& error_;
};

bool is_conductor_meta(std::uint8_t type) {
    switch (type) {
        case smf::kMetaText:
        case smf::kMetaCopyright:
        case smf::kMetaTrackName:
        case smf::kMetaSetTempo:
        case smf::kMetaTimeSignature:
            return true;
        default:
            return false;
    }
}

// Checks the payload of an event already read into `event`.
bool check_event(Reader& reader, const Event& event, std::size_t track_index) {
    if (event.status == kMetaStatus) {
        const std::uint8_t type = event.meta_type;
        const std::size_t size = event.data.size();
        // Decided before the split by track, because End of Track belongs in the conductor and the
        // instrument tracks alike.
        if (type == smf::kMetaEndOfTrack) return size == 0 || reader.fail("an End of Track with data");
        if (type == smf::kMetaSetTempo && size != 3) return reader.fail("a Set Tempo not of 3 bytes");
        if (type == smf::kMetaTimeSignature && size != 4) return reader.fail("a Time Signature not of 4 bytes");
        if (type == smf::kMetaMidiPort && size != 1) return reader.fail("a MIDI Port not of 1 byte");
        if (track_index == 0) {
            return is_conductor_meta(type) || reader.fail("an unexpected meta-event in the conductor track");
        }
        return type == smf::kMetaTrackName || type == smf::kMetaMidiPort ||
               reader.fail("an unexpected meta-event in an instrument track");
    }
    if (track_index == 0) return reader.fail("a channel message in the conductor track");
    const std::size_t channel = event.status & kChannelMask;
    // Track 1 must use channel 0, track 2 channel 1. Track 0 has already returned, so the
    // subtraction cannot wrap.
    if (channel != track_index - 1) return reader.fail("a channel message on another track's channel");
    // Track 10 would pass the test above on channel 9 and is refused here.
    if (channel == kPercussionChannel) return reader.fail("a message on the percussion channel");
    return true;
}

std::optional<Event> read_event(Reader& reader, std::size_t track_index) {
    Event event;
    const auto delta = reader.vlq("delta time");
    if (!delta) return std::nullopt;
    event.delta = *delta;
    const auto status = reader.byte("an event");
    if (!status) return std::nullopt;
    if ((*status & kStatusBit) == 0) {
        reader.fail("running status or a stray data byte");
        return std::nullopt;
    }
    event.status = *status;
    if (*status == kMetaStatus) {
        const auto type = reader.byte("a meta-event");
        if (!type) return std::nullopt;
        event.meta_type = *type;
        const auto length = reader.vlq("meta-event length");
        if (!length) return std::nullopt;
        const auto payload = reader.take(*length, "a meta-event");
        if (payload.size() != *length) return std::nullopt;
        event.data = payload;
    } else {
        std::size_t data_bytes = 0;
        // Note Off falls to the default and is refused: a release has to be a Note On with
        // velocity 0, which is why check_notes looks at Note On alone.
        switch (*status & kMessageMask) {
            case smf::kNoteOn:
            case smf::kControlChange:
                data_bytes = 2;
                break;
            case smf::kProgramChange:
                data_bytes = 1;
                break;
            default:
                reader.fail("a status the encoder never uses");
                return std::nullopt;
        }
        event.data = reader.take(data_bytes, "a channel message");
        if (event.data.size() != data_bytes) return std::nullopt;
        // Data bytes below 128 are also what keeps check_notes within its bitset when it indexes
        // by pitch.
        for (const std::uint8_t b : event.data) {
            if ((b & kStatusBit) != 0) {
                reader.fail("a data byte with its top bit set");
                return std::nullopt;
            }
        }
    }
    if (!check_event(reader, event, track_index)) return std::nullopt;
    return event;
}

// Runs after the whole chunk is parsed, so its messages carry the offset of the chunk's end, not
// that of the note. One set of pitches is enough because a track keeps to a single channel.
bool check_notes(Reader& reader, const Track& track) {
    std::bitset<kPitches> sounding;
    for (const Event& event : track.events) {
        if ((event.status & kMessageMask) != smf::kNoteOn) continue;
        const std::size_t pitch = event.data[0];
        const bool strike = event.data[1] != 0;
        if (strike && sounding[pitch]) return reader.fail("pitch " + std::to_string(pitch) + " struck while sounding");
        // A strike sets the bit and a velocity of 0 clears it; releasing a pitch that is not
        // sounding changes nothing.
        sounding[pitch] = strike;
    }
    return sounding.none() || reader.fail("a note still sounding at End of Track");
}

bool read_track(Reader& reader, std::size_t track_index, Track& track, const Options& options) {
    const auto tag = reader.take(smf::kTrackChunk.size(), "a chunk type");
    if (tag.size() != smf::kTrackChunk.size()) return false;
    if (!std::equal(tag.begin(), tag.end(), smf::kTrackChunk.begin())) return reader.fail("a chunk other than MTrk");
    const auto length = reader.be(4, "a chunk length");
    if (!length) return false;
    track.length = *length;
    const std::size_t start = reader.offset();
    const auto body = reader.take(*length, "a track chunk");
    if (body.size() != *length) return false;

    // The inner reader counts from the start of the chunk's body and has its own error text, which
    // is put into context below.
    std::string error;
    Reader inner(body, error);
    // A Note On takes at least four bytes: one of delta, one of status and two of data. This is an
    // estimate, and the vector still grows if shorter events exceed it.
    track.events.reserve(body.size() / 4);
    bool ended = false;
    while (!inner.at_end()) {
        if (ended) {
            inner.fail("an event after End of Track");
            break;
        }
        auto event = read_event(inner, track_index);
        if (!event) break;
        track.ticks += event->delta;
        ended = event->status == kMetaStatus && event->meta_type == smf::kMetaEndOfTrack;
        track.events.push_back(std::move(*event));
    }
    if (error.empty() && !ended) inner.fail("a track without End of Track");
    // The result can be ignored, since a failure is already in error, which is tested next.
    if (error.empty() && options.require_released) check_notes(inner, track);
    if (!error.empty()) {
        // The outer reader has passed the chunk by now and adds its own offset. For a 400-byte
        // body at 950, a hanging note reads "at byte 400 of the chunk at 950 at byte 1350".
        return reader.fail("track " + std::to_string(track_index) + ": " + error + " of the chunk at " +
                           std::to_string(start));
    }
    return true;
}

}  // namespace

Result check(std::span<const std::uint8_t> bytes, Options options) {
    Result result;
    // The reader writes straight into result.error, so each early return below carries its
    // message.
    Reader reader(bytes, result.error);
    const auto tag = reader.take(smf::kHeaderChunk.size(), "the header");
    if (tag.size() != smf::kHeaderChunk.size()) return result;
    if (!std::equal(tag.begin(), tag.end(), smf::kHeaderChunk.begin())) {
        reader.fail("no MThd");
        return result;
    }
    const auto header_length = reader.be(4, "the header");
    const auto format = reader.be(2, "the header");
    const auto track_count = reader.be(2, "the header");
    const auto division = reader.be(2, "the header");
    // A field cut short uses up the remaining bytes, so the fields after it fail too; if the last
    // has a value, they all have.
    if (!division) return result;
    if (*header_length != smf::kHeaderLength) reader.fail("a header length other than 6");
    if (*format != smf::kFormatMultiTrack) reader.fail("a format other than 1");
    if (*division != smf::kTicksPerQuarter) reader.fail("a division other than 192 ticks per quarter");
    if (*track_count == 0) reader.fail("no track chunk announced");
    if (!result.ok()) return result;
    result.file.format = static_cast<std::uint16_t>(*format);
    result.file.division = static_cast<std::uint16_t>(*division);

    result.file.tracks.resize(*track_count);
    for (std::size_t k = 0; k < result.file.tracks.size(); ++k) {
        if (!read_track(reader, k, result.file.tracks[k], options)) return result;
    }
    // Chunks beyond the announced count are refused here along with any other trailing bytes.
    if (!reader.at_end()) reader.fail("bytes after the announced track chunks");
    return result;
}

std::size_t strikes(const Track& track) {
    std::size_t count = 0;
    for (const Event& event : track.events) {
        if (event.status != kMetaStatus && (event.status & kMessageMask) == smf::kNoteOn && event.data[1] != 0) {
            ++count;
        }
    }
    return count;
}

}  // namespace smf_check
