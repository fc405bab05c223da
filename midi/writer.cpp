#include "midi/writer.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <string_view>
#include <utility>

#include "midi/smf.hpp"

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
    t.meta_text(smf::kMetaCopyright, "Copyright (c) 2004 Quelmar Tovesk");
    t.meta_text(smf::kMetaCopyright, "All rights reserved.");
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

// What to reserve for a file: every piece the composer makes fits in the
// fixed parts of nine tracks and three bytes for every two of its values.
constexpr std::size_t kFixedBytesBound = header_template.size + kMaxTracks * (tempo_event.size + track_block.size) +
                                         time_signature_event.size + kEndOfTrackSize;

constexpr std::size_t reserve_for(std::size_t values) { return kFixedBytesBound + values + values / 2; }

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_be32(std::vector<std::uint8_t>& out, std::size_t at, std::int32_t value) {
    for (int k = 0; k < 4; ++k) {
        out[at + static_cast<std::size_t>(k)] = byte_of(value, 3 - k);
    }
}

void append_vlq(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::array<std::uint8_t, 4> groups{};
    std::size_t count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & smf::kDeltaLowBits);
        value >>= smf::kDeltaBitsPerByte;
    } while (value != 0);
    while (count > 1) {
        out.push_back(static_cast<std::uint8_t>(groups[--count] | smf::kDeltaMore));
    }
    out.push_back(groups[0]);
}

constexpr bool is_data_byte(std::int32_t value) { return value >= 0 && value <= smf::kDataMax; }

std::uint8_t denominator_power(std::int32_t denominator, std::uint8_t otherwise) {
    switch (denominator) {
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        case 16: return 4;
        default: return otherwise;
    }
}

}  // namespace

MidiFile encode_midi_file(EventStream& stream) {
    MidiFile file;
    std::vector<std::uint8_t>& out = file.bytes;
    const auto stop = [&file](StreamFault fault) {
        file.fault = fault;
        return std::move(file);
    };

    const std::int32_t track_count = stream_pop(stream);
    if (track_count == STREAM_EMPTY) return stop(StreamFault::ran_out);
    if (track_count < 0 || track_count > kMaxTracks) return stop(StreamFault::bad_value);
    auto header = header_template.bytes;
    header[kTrackCountAt] = byte_of(track_count + 1, 0);
    const std::int32_t conductor_length = static_cast<std::int32_t>(header.size() - kConductorDataAt) +
                                          track_count * static_cast<std::int32_t>(tempo_event.size) +
                                          static_cast<std::int32_t>(time_signature_event.size + kEndOfTrackSize);
    header[kConductorLengthAt] = byte_of(conductor_length, 1);
    header[kConductorLengthAt + 1] = byte_of(conductor_length, 0);

    const std::int32_t numerator = stream_pop(stream);
    if (numerator == STREAM_EMPTY) return stop(StreamFault::ran_out);
    auto time_signature = time_signature_event.bytes;
    time_signature[kNumeratorAt] = byte_of(numerator, 0);

    const std::int32_t denominator = stream_pop(stream);
    if (denominator == STREAM_EMPTY) return stop(StreamFault::ran_out);
    time_signature[kDenominatorAt] = denominator_power(denominator, time_signature[kDenominatorAt]);

    const std::int32_t tempo = stream_pop(stream);
    if (tempo == STREAM_EMPTY) return stop(StreamFault::ran_out);
    if (tempo < kMinTempo || tempo > kMicrosecondsPerMinute) return stop(StreamFault::bad_value);
    const std::int32_t microseconds = kMicrosecondsPerMinute / tempo;
    auto tempo_bytes = tempo_event.bytes;
    for (int k = 0; k < 3; ++k) {
        tempo_bytes[kMicrosecondsAt + static_cast<std::size_t>(k)] = byte_of(microseconds, 2 - k);
    }

    // Room for the whole file at once; the bytes still grow it if it falls short.
    try {
        out.reserve(reserve_for(stream.values.size() - stream.head));
    } catch (const std::exception&) {
    }
    append(out, header);
    for (std::int32_t k = 0; k < track_count; ++k) {
        append(out, tempo_bytes);
    }
    append(out, time_signature);

    auto block = track_block.bytes;
    std::uint8_t note_on = smf::kNoteOn;
    for (std::int32_t k = 0; k < track_count; ++k) {
        const std::int32_t program = stream_pop(stream);
        if (program == STREAM_EMPTY) return stop(StreamFault::ran_out);
        if (!is_data_byte(program)) return stop(StreamFault::bad_value);
        block[kProgramAt] = byte_of(program, 0);
        const std::size_t block_at = out.size();
        append(out, block);

        for (;;) {
            const std::int32_t pitch = stream_pop(stream);
            if (pitch == STREAM_EMPTY) return stop(StreamFault::ran_out);
            if (pitch == END_OF_TRACK) break;
            if (!is_data_byte(pitch)) return stop(StreamFault::bad_value);
            out.push_back(note_on);
            out.push_back(byte_of(pitch, 0));

            const std::int32_t velocity = stream_pop(stream);
            if (velocity == STREAM_EMPTY) return stop(StreamFault::ran_out);
            if (velocity == END_OF_TRACK) {
                file.fault = StreamFault::bad_value;
                break;
            }
            if (!is_data_byte(velocity)) return stop(StreamFault::bad_value);
            out.push_back(byte_of(velocity, 0));

            const std::int32_t wait = stream_pop(stream);
            if (wait == STREAM_EMPTY) return stop(StreamFault::ran_out);
            if (wait == END_OF_TRACK) {
                file.fault = StreamFault::bad_value;
                break;
            }
            if (wait < 0 || wait > kMaxWait) return stop(StreamFault::bad_value);
            append_vlq(out, static_cast<std::uint32_t>(wait * kTicksPerStep));
        }

        // The length counts the End of Track that the next block (or the
        // final one) will bring.
        const std::size_t length = out.size() - (block_at + kTrackDataAt) + kEndOfTrackSize;
        put_be32(out, block_at + kTrackLengthAt, static_cast<std::int32_t>(length));
        ++block[kStaffDigitAt];
        ++block[kVolumeStatusAt];
        ++block[kPanStatusAt];
        ++block[kProgramStatusAt];
        ++note_on;
    }
    append(out, final_end_of_track.bytes);
    return file;
}

bool write_and_close(std::FILE* file, std::span<const std::uint8_t> bytes) {
    bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // A failed write inside fwrite can still count every byte as taken, and
    // the close can then flush the rest cleanly: only the error flag tells.
    wrote = std::fflush(file) == 0 && !std::ferror(file) && wrote;
    const bool closed = std::fclose(file) == 0;
    return wrote && closed;
}

WriteResult write_midi_file(const char* name, std::span<const std::uint8_t> bytes) {
    std::FILE* file = std::fopen(name, "w+b");
    if (file == nullptr) {
        return WriteResult::cannot_create;
    }
    return write_and_close(file, bytes) ? WriteResult::written : WriteResult::write_failed;
}
