#include "midi/writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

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

constexpr bool is_data_byte(std::int32_t value) { return value >= 0 && value <= smf::kDataMax; }

// Every event the composer makes: pitch and velocity data bytes, and a wait
// whose ticks four bytes hold.
constexpr bool is_plain_event(std::int32_t pitch, std::int32_t velocity, std::int32_t wait) {
    return is_data_byte(pitch) && is_data_byte(velocity) && wait >= 0 && wait <= kMaxWait;
}

// Room to reserve for a file: every piece the composer makes fits in the
// fixed parts of nine tracks and five bytes for every three of its values.
constexpr std::size_t kFixedBytesBound = header_template.size + kMaxTracks * (tempo_event.size + track_block.size) +
                                         time_signature_event.size + kEndOfTrackSize;

constexpr std::size_t room_for(std::size_t values) { return kFixedBytesBound + values / 3 * 5 + 5; }

// Pitch, velocity, wait.
constexpr std::size_t kEventValues = 3;
// Status, pitch, velocity and a delta of up to four bytes.
constexpr std::size_t kLongestEvent = 7;
// Events written between two checks for room.
constexpr std::size_t kBatch = 64;

// The bytes are zeroed as they grow; a kilobyte at a time is a few vector
// stores, where zeroing all the room at once costs as much as writing it.
constexpr std::size_t kGrowth = 1024;

// Takes the stream's values where they lie, in the order stream_pop would
// give them, and on leaving puts the stream where those pops would have.
// Popping value by value cost more than all the rest of the encoding.
class StreamReader {
public:
    explicit StreamReader(EventStream& stream)
        : stream_(stream),
          first_(stream.values.data() + stream.head),
          next_(first_),
          end_(stream.values.data() + stream.values.size()) {}
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() {
        if (next_ == first_) {
            return;
        }
        if (next_ == end_) {
            stream_.values.clear();  // the last pop starts the stream over
            stream_.head = 0;
        } else {
            stream_.head = static_cast<std::size_t>(next_ - stream_.values.data());
        }
    }

    std::int32_t pop() { return next_ == end_ ? STREAM_EMPTY : *next_++; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - next_); }
    const std::int32_t* next() const { return next_; }
    const std::int32_t* end() const { return end_; }
    // Takes the values before next, which comes from next().
    void take_to(const std::int32_t* next) { next_ = next; }

private:
    EventStream& stream_;
    const std::int32_t* first_;
    const std::int32_t* next_;
    const std::int32_t* end_;
};

// Appends to the file's bytes through a pointer, checking for room once per
// event rather than once per byte. The bytes have their final size when it
// goes.
class ByteWriter {
public:
    ByteWriter(std::vector<std::uint8_t>& out, std::size_t expected) : out_(out) {
        // Only a guess: too little or none at all, and grow() makes more.
        try {
            out_.reserve(expected);
        } catch (const std::exception&) {
        }
        point_at(0);
    }
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;
    ~ByteWriter() { out_.resize(size()); }

    std::size_t size() const { return static_cast<std::size_t>(at_ - begin_); }

    // Makes sure count more bytes fit.
    void room(std::size_t count) {
        if (static_cast<std::size_t>(end_ - at_) < count) {
            grow(count);
        }
    }
    // After room().
    void byte(std::uint8_t value) { *at_++ = value; }
    void delta(std::uint32_t ticks) { at_ = put_delta(at_, ticks); }

    template <std::size_t N>
    void append(const std::array<std::uint8_t, N>& bytes) {
        room(N);
        std::memcpy(at_, bytes.data(), N);
        at_ += N;
    }
    void put_be32(std::size_t at, std::int32_t value) {
        for (int k = 0; k < 4; ++k) {
            begin_[at + static_cast<std::size_t>(k)] = byte_of(value, 3 - k);
        }
    }

    // Takes events while they are whole and plain, each a Note On with the
    // given status, and stops before anything else. Room is made for a batch
    // of events at a time, and the loop works on copies of the pointers,
    // which byte stores cannot alias; out of line, it has the registers to
    // itself.
    [[gnu::noinline]] void plain_events(StreamReader& values, std::uint8_t status) {
        const std::int32_t* next = values.next();
        const std::int32_t* const end = values.end();
        std::uint8_t* at = at_;
        for (;;) {
            const std::size_t batch = std::min(static_cast<std::size_t>(end - next) / kEventValues, kBatch);
            if (batch == 0) {
                break;
            }
            if (static_cast<std::size_t>(end_ - at) < batch * kLongestEvent) {
                at_ = at;
                grow(batch * kLongestEvent);
                at = at_;
            }
            const std::int32_t* const batch_end = next + batch * kEventValues;
            for (; next != batch_end; next += kEventValues) {
                const std::int32_t pitch = next[0];
                const std::int32_t velocity = next[1];
                const std::int32_t wait = next[2];
                if (!is_plain_event(pitch, velocity, wait)) {
                    at_ = at;
                    values.take_to(next);
                    return;
                }
                at[0] = status;
                at[1] = byte_of(pitch, 0);
                at[2] = byte_of(velocity, 0);
                at = put_delta(at + 3, static_cast<std::uint32_t>(wait * kTicksPerStep));
            }
        }
        at_ = at;
        values.take_to(next);
    }

private:
    static std::uint8_t* put_delta(std::uint8_t* at, std::uint32_t ticks) {
        // A composer's wait takes one byte or two; those go straight.
        if (ticks <= smf::kDeltaLowBits) {
            at[0] = static_cast<std::uint8_t>(ticks);
            return at + 1;
        }
        if ((ticks >> (2 * smf::kDeltaBitsPerByte)) == 0) {
            at[0] = static_cast<std::uint8_t>((ticks >> smf::kDeltaBitsPerByte) | smf::kDeltaMore);
            at[1] = static_cast<std::uint8_t>(ticks & smf::kDeltaLowBits);
            return at + 2;
        }
        unsigned shift = 0;  // of the most significant group
        while (shift < 3 * smf::kDeltaBitsPerByte && (ticks >> (shift + smf::kDeltaBitsPerByte)) != 0) {
            shift += smf::kDeltaBitsPerByte;
        }
        for (; shift > 0; shift -= smf::kDeltaBitsPerByte) {
            *at++ = static_cast<std::uint8_t>(((ticks >> shift) & smf::kDeltaLowBits) | smf::kDeltaMore);
        }
        *at++ = static_cast<std::uint8_t>(ticks & smf::kDeltaLowBits);
        return at;
    }

    void point_at(std::size_t size) {
        begin_ = out_.data();
        at_ = begin_ + size;
        end_ = begin_ + out_.size();
    }

    // Out of bytes, as the last push_back that found none would be: the
    // bytes so far are kept, and bad_alloc goes to the caller.
    void grow(std::size_t count) {
        const std::size_t used = size();
        out_.resize(used + std::max(count, kGrowth));
        point_at(used);
    }

    std::vector<std::uint8_t>& out_;
    std::uint8_t* begin_ = nullptr;
    std::uint8_t* at_ = nullptr;
    std::uint8_t* end_ = nullptr;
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

// The piece's bytes, or the fault that stopped them short.
StreamFault encode(StreamReader& values, ByteWriter& out) {
    const std::int32_t track_count = values.pop();
    if (track_count == STREAM_EMPTY) return StreamFault::ran_out;
    if (track_count < 0 || track_count > kMaxTracks) return StreamFault::bad_value;
    auto header = header_template.bytes;
    header[kTrackCountAt] = byte_of(track_count + 1, 0);
    const std::int32_t conductor_length = static_cast<std::int32_t>(header.size() - kConductorDataAt) +
                                          track_count * static_cast<std::int32_t>(tempo_event.size) +
                                          static_cast<std::int32_t>(time_signature_event.size + kEndOfTrackSize);
    header[kConductorLengthAt] = byte_of(conductor_length, 1);
    header[kConductorLengthAt + 1] = byte_of(conductor_length, 0);

    const std::int32_t numerator = values.pop();
    if (numerator == STREAM_EMPTY) return StreamFault::ran_out;
    auto time_signature = time_signature_event.bytes;
    time_signature[kNumeratorAt] = byte_of(numerator, 0);

    const std::int32_t denominator = values.pop();
    if (denominator == STREAM_EMPTY) return StreamFault::ran_out;
    time_signature[kDenominatorAt] = denominator_power(denominator, time_signature[kDenominatorAt]);

    const std::int32_t tempo = values.pop();
    if (tempo == STREAM_EMPTY) return StreamFault::ran_out;
    if (tempo < kMinTempo || tempo > kMicrosecondsPerMinute) return StreamFault::bad_value;
    const std::int32_t microseconds = kMicrosecondsPerMinute / tempo;
    auto tempo_bytes = tempo_event.bytes;
    for (int k = 0; k < 3; ++k) {
        tempo_bytes[kMicrosecondsAt + static_cast<std::size_t>(k)] = byte_of(microseconds, 2 - k);
    }

    out.append(header);
    for (std::int32_t k = 0; k < track_count; ++k) {
        out.append(tempo_bytes);
    }
    out.append(time_signature);

    StreamFault fault = StreamFault::none;
    auto block = track_block.bytes;
    std::uint8_t note_on = smf::kNoteOn;
    for (std::int32_t k = 0; k < track_count; ++k) {
        const std::int32_t program = values.pop();
        if (program == STREAM_EMPTY) return StreamFault::ran_out;
        if (!is_data_byte(program)) return StreamFault::bad_value;
        block[kProgramAt] = byte_of(program, 0);
        const std::size_t block_at = out.size();
        out.append(block);

        for (;;) {
            // The composer's events in one sweep; anything else value by value.
            out.plain_events(values, note_on);
            out.room(kLongestEvent);

            const std::int32_t pitch = values.pop();
            if (pitch == STREAM_EMPTY) return StreamFault::ran_out;
            if (pitch == END_OF_TRACK) break;
            if (!is_data_byte(pitch)) return StreamFault::bad_value;
            out.byte(note_on);
            out.byte(byte_of(pitch, 0));

            const std::int32_t velocity = values.pop();
            if (velocity == STREAM_EMPTY) return StreamFault::ran_out;
            if (velocity == END_OF_TRACK) {
                fault = StreamFault::bad_value;
                break;
            }
            if (!is_data_byte(velocity)) return StreamFault::bad_value;
            out.byte(byte_of(velocity, 0));

            const std::int32_t wait = values.pop();
            if (wait == STREAM_EMPTY) return StreamFault::ran_out;
            if (wait == END_OF_TRACK) {
                fault = StreamFault::bad_value;
                break;
            }
            if (wait < 0 || wait > kMaxWait) return StreamFault::bad_value;
            out.delta(static_cast<std::uint32_t>(wait * kTicksPerStep));
        }

        // The length counts the End of Track that the next block (or the
        // final one) will bring.
        const std::size_t length = out.size() - (block_at + kTrackDataAt) + kEndOfTrackSize;
        out.put_be32(block_at + kTrackLengthAt, static_cast<std::int32_t>(length));
        ++block[kStaffDigitAt];
        ++block[kVolumeStatusAt];
        ++block[kPanStatusAt];
        ++block[kProgramStatusAt];
        ++note_on;
    }
    out.append(final_end_of_track.bytes);
    return fault;
}

}  // namespace

MidiFile encode_midi_file(EventStream& stream) {
    MidiFile file;
    try {
        StreamReader values(stream);
        ByteWriter out(file.bytes, room_for(values.left()));
        file.fault = encode(values, out);
    } catch (const std::bad_alloc&) {
        file.fault = StreamFault::out_of_memory;
    }
    return file;
}

int write_and_close(std::FILE* file, std::span<const std::uint8_t> bytes) {
    // Errors are kept from the first call that failed; later calls can
    // overwrite errno with one of their own.
    int error = 0;
    const auto keep = [&error](bool failed) {
        if (failed && error == 0) {
            error = errno != 0 ? errno : EIO;
        }
    };
    errno = 0;
    keep(!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size());
    // A failed write inside fwrite can still count every byte as taken, and
    // the close can then flush the rest cleanly: only the error flag tells.
    keep(std::ferror(file) != 0);
    keep(std::fflush(file) != 0);
    keep(std::fclose(file) != 0);
    return error;
}

WriteResult write_midi_file(const char* name, std::span<const std::uint8_t> bytes) {
    errno = 0;
    std::FILE* file = std::fopen(name, "w+b");
    if (file == nullptr) {
        return {WriteStatus::cannot_create, errno != 0 ? errno : EIO};
    }
    const int error = write_and_close(file, bytes);
    return error == 0 ? WriteResult{} : WriteResult{WriteStatus::write_failed, error};
}
