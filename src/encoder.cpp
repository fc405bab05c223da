#include "encoder.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// A fixed run of bytes filled at compile time, field by field.
template <std::size_t N>
struct Template {
    std::array<std::uint8_t, N> bytes{};
    std::size_t size = 0;

    constexpr Template& put(std::initializer_list<std::uint8_t> values) {
        for (const std::uint8_t value : values) {
            bytes[size++] = value;
        }
        return *this;
    }
    constexpr Template& put(const std::array<std::uint8_t, 4>& tag) {
        return put({tag[0], tag[1], tag[2], tag[3]});
    }
    // A meta-event at delta 0 whose data is text.
    constexpr Template& meta_text(std::uint8_t type, std::string_view text) {
        put({0, smf::kMeta, type, static_cast<std::uint8_t>(text.size())});
        for (const char c : text) {
            bytes[size++] = static_cast<std::uint8_t>(c);
        }
        return *this;
    }
};

// The file header and the conductor track up to its tempo events.
constexpr std::size_t kTrackCountAt = 11;  // low byte of the chunk count
constexpr std::size_t kConductorLengthAt = 20;  // bits 8 to 15, then 0 to 7
constexpr std::size_t kConductorDataAt = 22;
constexpr auto header_template = [] {
    Template<153> t;
    t.put(smf::kHeaderChunk).put({0, 0, 0, smf::kHeaderLength});
    t.put({0, smf::kFormatMultiTrack});
    t.put({0, 5});  // chunk count, patched
    t.put({0, smf::kTicksPerQuarter});
    t.put(smf::kTrackChunk).put({0, 0, 0, 0xAB});  // conductor length, patched
    t.meta_text(smf::kMetaTrackName, "*Dadudi**");
    t.meta_text(smf::kMetaText, "By Quelmar Tovesk");
    // The piece belongs to the person who made it by running the program.
    t.meta_text(smf::kMetaCopyright, "Copyright (c) whoever ran Tombrel");
    t.meta_text(smf::kMetaCopyright, "The piece is theirs.");
    t.meta_text(smf::kMetaText, "PPPPPPPPPPPPPPPPPPPP Q. Tovesk  ");
    return t;
}();
static_assert(header_template.size == header_template.bytes.size());

// One Set Tempo per instrument track, all at delta 0.
constexpr std::size_t kMicrosecondsAt = 4;  // three bytes, most significant first
constexpr auto tempo_event = Template<7>{}.put({0, smf::kMeta, smf::kMetaSetTempo, 3, 0x0F, 0x42, 0x40});  // 1,000,000 until patched

constexpr std::size_t kNumeratorAt = 4;
constexpr std::size_t kDenominatorAt = 5;  // as a power of two
constexpr auto time_signature_event = Template<9>{}.put({
    0, smf::kMeta, smf::kMetaTimeSignature, 4,
    4, 2, smf::kClocksPerClick, smf::kThirtySecondsPerQuarter,
    0,  // delta of the conductor track's End of Track, which the first track block carries
});

// Starts every instrument track: it closes the previous chunk, opens this
// one and sets the channel up. Its last byte is the delta of the first note.
constexpr std::size_t kTrackLengthAt = 7;
constexpr std::size_t kTrackDataAt = 11;
constexpr std::size_t kStaffDigitAt = 26;
constexpr std::size_t kVolumeStatusAt = 28;
constexpr std::size_t kPanStatusAt = 32;
constexpr std::size_t kProgramStatusAt = 36;
constexpr std::size_t kProgramAt = 37;
constexpr auto track_block = [] {
    Template<39> t;
    t.put({smf::kMeta, smf::kMetaEndOfTrack, 0});
    t.put(smf::kTrackChunk).put({0, 0, 0x03, 0x3C});  // length, patched after the track
    t.put({0, smf::kMeta, smf::kMetaMidiPort, 1, 0});
    t.meta_text(smf::kMetaTrackName, "Staff-1");
    t.put({0, smf::kControlChange, smf::kChannelVolume, smf::kFullVolume});
    t.put({0, smf::kControlChange, smf::kPan, smf::kPanCentre});
    t.put({0, smf::kProgramChange, 0});
    t.put({0});
    return t;
}();
static_assert(track_block.size == track_block.bytes.size());

constexpr auto final_end_of_track = Template<3>{}.put({smf::kMeta, smf::kMetaEndOfTrack, 0});
constexpr std::size_t kEndOfTrackSize = final_end_of_track.bytes.size();

constexpr std::int32_t kMaxTracks = 9;  // a tenth would land on the percussion channel
constexpr std::int32_t kMinTempo = 4;   // slower needs more than three bytes of microseconds
constexpr std::int32_t kMicrosecondsPerMinute = 60'000'000;
constexpr std::int32_t kMaxWait = static_cast<std::int32_t>(smf::kMaxDelta / kTicksPerStep);

// Besides the fixed parts of the most tracks a file may have, a value
// becomes at most four bytes: a program is patched into its track's block, a
// pitch brings its status byte, a velocity is one byte, and a wait's delta
// fits in four.
constexpr std::size_t kFixedBytesBound = header_template.size + kMaxTracks * (tempo_event.size + track_block.size) +
                                         time_signature_event.size + kEndOfTrackSize;
constexpr std::size_t kMostBytesPerValue = 4;

// Multi-byte fields are big-endian.
void put_be16(std::uint8_t* at, std::int32_t value) {
    at[0] = byte_of(value, 1);
    at[1] = byte_of(value, 0);
}

void put_be24(std::uint8_t* at, std::int32_t value) {
    at[0] = byte_of(value, 2);
    at[1] = byte_of(value, 1);
    at[2] = byte_of(value, 0);
}

void put_be32(std::uint8_t* at, std::int32_t value) {
    at[0] = byte_of(value, 3);
    at[1] = byte_of(value, 2);
    at[2] = byte_of(value, 1);
    at[3] = byte_of(value, 0);
}

constexpr std::uint8_t delta_byte(std::uint32_t bits) { return static_cast<std::uint8_t>(bits & smf::kDeltaLowBits); }

// Appends to a block that midi_file_bound made large enough.
class Bytes {
public:
    explicit Bytes(std::uint8_t* block) : begin_(block), at_(block) {}

    std::size_t size() const { return static_cast<std::size_t>(at_ - begin_); }
    std::uint8_t* at(std::size_t offset) { return begin_ + offset; }

    void put(std::uint8_t value) { *at_++ = value; }

    template <std::size_t N>
    void put(const std::array<std::uint8_t, N>& bytes) {
        std::memcpy(at_, bytes.data(), N);
        at_ += N;
    }

    // A variable-length quantity: seven bits a byte, most significant first,
    // every byte but the last with its top bit set, and no leading byte
    // that holds nothing. Four bytes hold 28 bits.
    // The tests nest, longest last, so that a short delta (most of them)
    // costs one test and the shifts are worked out only when needed.
    void put_delta(std::uint32_t ticks) {
        constexpr unsigned kBits = smf::kDeltaBitsPerByte;
        if ((ticks >> kBits) != 0) {
            if ((ticks >> (2 * kBits)) != 0) {
                if ((ticks >> (3 * kBits)) != 0) put(delta_byte(ticks >> (3 * kBits)) | smf::kDeltaMore);
                put(delta_byte(ticks >> (2 * kBits)) | smf::kDeltaMore);
            }
            put(delta_byte(ticks >> kBits) | smf::kDeltaMore);
        }
        put(delta_byte(ticks));
    }

private:
    std::uint8_t* begin_;
    std::uint8_t* at_;
};

std::uint8_t denominator_power(std::int32_t denominator, std::uint8_t otherwise) {
    switch (denominator) {
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        case 16: return 4;
        default: return otherwise;
    }
}

// The values a field of the piece may take.
struct Range {
    std::int32_t low;
    std::int32_t high;
};

constexpr Range kTrackCounts = {0, kMaxTracks};
// Only a numerator's low byte is written, and a denominator that is not a
// power of two is written as a quarter: any value will do for either.
constexpr Range kAnyValue = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
constexpr Range kTempos = {kMinTempo, kMicrosecondsPerMinute};
constexpr Range kDataBytes = {0, smf::kDataMax};
constexpr Range kWaits = {0, kMaxWait};

// Pops a value in the range, or says why not: false, and why_not() of the
// value tells whether the stream ran out or held a value the field cannot
// carry.
bool pop_in(EventStream& stream, Range range, std::int32_t& value) {
    value = stream_pop(stream);
    // The range first: for one that holds no negative value the compiler
    // then drops the test for STREAM_EMPTY. Told that the value is nearly
    // always in range, it lays each event out straight, its faults aside
    // (a [[likely]] branch here left the callers' layout as it was).
    return __builtin_expect(value >= range.low && value <= range.high && value != STREAM_EMPTY, 1);
}

StreamFault why_not(std::int32_t value) {
    return value == STREAM_EMPTY ? StreamFault::ran_out : StreamFault::bad_value;
}

// The header and the conductor track, up to the End of Track that the first
// track block (or the final one) brings.
void put_conductor(Bytes& out, std::int32_t track_count, std::int32_t numerator, std::int32_t denominator,
                   std::int32_t tempo) {
    auto header = header_template.bytes;
    header[kTrackCountAt] = byte_of(track_count + 1, 0);
    const std::int32_t conductor_length = static_cast<std::int32_t>(header.size() - kConductorDataAt) +
                                          track_count * static_cast<std::int32_t>(tempo_event.size) +
                                          static_cast<std::int32_t>(time_signature_event.size + kEndOfTrackSize);
    put_be16(&header[kConductorLengthAt], conductor_length);
    out.put(header);

    auto tempo_bytes = tempo_event.bytes;
    put_be24(&tempo_bytes[kMicrosecondsAt], kMicrosecondsPerMinute / tempo);
    for (std::int32_t k = 0; k < track_count; ++k) {
        out.put(tempo_bytes);
    }

    auto time_signature = time_signature_event.bytes;
    time_signature[kNumeratorAt] = byte_of(numerator, 0);
    time_signature[kDenominatorAt] = denominator_power(denominator, time_signature[kDenominatorAt]);
    out.put(time_signature);
}

// How a track's events ended: closed by END_OF_TRACK, with the fault that
// leaves the piece, or stopped short by the fault.
struct TrackEnd {
    bool closed;
    StreamFault fault;
};

TrackEnd ended_at(std::int32_t value, StreamFault if_closed) {
    return value == END_OF_TRACK ? TrackEnd{true, if_closed} : TrackEnd{false, why_not(value)};
}

// A track's (pitch, velocity, wait) triples. END_OF_TRACK in place of a
// pitch closes the track; in place of a velocity or a wait it closes it too,
// after the bytes of the broken event, but the piece is then not whole.
TrackEnd put_events(EventStream& stream, Bytes& out, std::uint8_t note_on) {
    std::int32_t pitch = 0;
    std::int32_t velocity = 0;
    std::int32_t wait = 0;
    for (;;) {
        if (!pop_in(stream, kDataBytes, pitch)) return ended_at(pitch, StreamFault::none);
        out.put(note_on);
        out.put(byte_of(pitch, 0));
        if (!pop_in(stream, kDataBytes, velocity)) return ended_at(velocity, StreamFault::bad_value);
        out.put(byte_of(velocity, 0));
        if (!pop_in(stream, kWaits, wait)) return ended_at(wait, StreamFault::bad_value);
        out.put_delta(static_cast<std::uint32_t>(wait * kTicksPerStep));
    }
}

// The next track block is the same but for its channel and staff.
void next_channel(std::array<std::uint8_t, track_block.size>& block) {
    ++block[kStaffDigitAt];
    ++block[kVolumeStatusAt];
    ++block[kPanStatusAt];
    ++block[kProgramStatusAt];
}

// The piece's bytes, or the fault that stopped them short.
StreamFault encode(EventStream& stream, Bytes& out) {
    std::int32_t track_count = 0;
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
    std::int32_t tempo = 0;
    if (!pop_in(stream, kTrackCounts, track_count)) return why_not(track_count);
    if (!pop_in(stream, kAnyValue, numerator)) return why_not(numerator);
    if (!pop_in(stream, kAnyValue, denominator)) return why_not(denominator);
    if (!pop_in(stream, kTempos, tempo)) return why_not(tempo);
    put_conductor(out, track_count, numerator, denominator, tempo);

    StreamFault fault = StreamFault::none;
    auto block = track_block.bytes;
    std::uint8_t note_on = smf::kNoteOn;
    for (std::int32_t k = 0; k < track_count; ++k) {
        std::int32_t program = 0;
        if (!pop_in(stream, kDataBytes, program)) return why_not(program);
        block[kProgramAt] = byte_of(program, 0);
        const std::size_t block_at = out.size();
        out.put(block);
        const TrackEnd end = put_events(stream, out, note_on);
        if (!end.closed) return end.fault;
        if (end.fault != StreamFault::none) fault = end.fault;
        // The length counts the End of Track that the next block (or the
        // final one) will bring.
        const std::size_t length = out.size() - (block_at + kTrackDataAt) + kEndOfTrackSize;
        put_be32(out.at(block_at + kTrackLengthAt), static_cast<std::int32_t>(length));
        next_channel(block);
        ++note_on;
    }
    out.put(final_end_of_track.bytes);
    return fault;
}

}  // namespace

std::size_t midi_file_bound(std::size_t values) { return kFixedBytesBound + kMostBytesPerValue * values; }

MidiFile encode_midi_file(EventStream& stream) {
    MidiFile file;
    file.data.reset(static_cast<std::uint8_t*>(std::malloc(midi_file_bound(stream_values(stream).size()))));
    if (!file.data) {
        file.fault = StreamFault::out_of_memory;
        return file;
    }
    Bytes out(file.data.get());
    file.fault = encode(stream, out);
    file.size = out.size();
    return file;
}
