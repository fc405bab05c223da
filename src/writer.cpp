#include "writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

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
    void put_delta(std::uint32_t ticks) {
        constexpr unsigned kBits = smf::kDeltaBitsPerByte;
        if ((ticks >> (3 * kBits)) != 0) put(delta_byte(ticks >> (3 * kBits)) | smf::kDeltaMore);
        if ((ticks >> (2 * kBits)) != 0) put(delta_byte(ticks >> (2 * kBits)) | smf::kDeltaMore);
        if ((ticks >> kBits) != 0) put(delta_byte(ticks >> kBits) | smf::kDeltaMore);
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

// The piece's bytes, or the fault that stopped them short.
StreamFault encode(EventStream& stream, Bytes& out) {
    const std::int32_t track_count = stream_pop(stream);
    if (track_count == STREAM_EMPTY) return StreamFault::ran_out;
    if (track_count < 0 || track_count > kMaxTracks) return StreamFault::bad_value;
    auto header = header_template.bytes;
    header[kTrackCountAt] = byte_of(track_count + 1, 0);
    const std::int32_t conductor_length = static_cast<std::int32_t>(header.size() - kConductorDataAt) +
                                          track_count * static_cast<std::int32_t>(tempo_event.size) +
                                          static_cast<std::int32_t>(time_signature_event.size + kEndOfTrackSize);
    put_be16(&header[kConductorLengthAt], conductor_length);

    const std::int32_t numerator = stream_pop(stream);
    if (numerator == STREAM_EMPTY) return StreamFault::ran_out;
    auto time_signature = time_signature_event.bytes;
    time_signature[kNumeratorAt] = byte_of(numerator, 0);

    const std::int32_t denominator = stream_pop(stream);
    if (denominator == STREAM_EMPTY) return StreamFault::ran_out;
    time_signature[kDenominatorAt] = denominator_power(denominator, time_signature[kDenominatorAt]);

    const std::int32_t tempo = stream_pop(stream);
    if (tempo == STREAM_EMPTY) return StreamFault::ran_out;
    if (tempo < kMinTempo || tempo > kMicrosecondsPerMinute) return StreamFault::bad_value;
    auto tempo_bytes = tempo_event.bytes;
    put_be24(&tempo_bytes[kMicrosecondsAt], kMicrosecondsPerMinute / tempo);

    out.put(header);
    for (std::int32_t k = 0; k < track_count; ++k) {
        out.put(tempo_bytes);
    }
    out.put(time_signature);

    StreamFault fault = StreamFault::none;
    auto block = track_block.bytes;
    std::uint8_t note_on = smf::kNoteOn;
    for (std::int32_t k = 0; k < track_count; ++k) {
        const std::int32_t program = stream_pop(stream);
        if (program == STREAM_EMPTY) return StreamFault::ran_out;
        if (!is_data_byte(program)) return StreamFault::bad_value;
        block[kProgramAt] = byte_of(program, 0);
        const std::size_t block_at = out.size();
        out.put(block);

        // The sentinels are negative, so one range check lets every sound
        // value through and leaves the rest to be told apart.
        for (;;) {
            const std::int32_t pitch = stream_pop(stream);
            if (!is_data_byte(pitch)) {
                if (pitch == END_OF_TRACK) break;
                return pitch == STREAM_EMPTY ? StreamFault::ran_out : StreamFault::bad_value;
            }
            out.put(note_on);
            out.put(byte_of(pitch, 0));

            const std::int32_t velocity = stream_pop(stream);
            if (!is_data_byte(velocity)) {
                if (velocity == END_OF_TRACK) {
                    fault = StreamFault::bad_value;
                    break;
                }
                return velocity == STREAM_EMPTY ? StreamFault::ran_out : StreamFault::bad_value;
            }
            out.put(byte_of(velocity, 0));

            const std::int32_t wait = stream_pop(stream);
            if (wait < 0 || wait > kMaxWait) {
                if (wait == END_OF_TRACK) {
                    fault = StreamFault::bad_value;
                    break;
                }
                return wait == STREAM_EMPTY ? StreamFault::ran_out : StreamFault::bad_value;
            }
            out.put_delta(static_cast<std::uint32_t>(wait * kTicksPerStep));
        }

        // The length counts the End of Track that the next block (or the
        // final one) will bring.
        const std::size_t length = out.size() - (block_at + kTrackDataAt) + kEndOfTrackSize;
        put_be32(out.at(block_at + kTrackLengthAt), static_cast<std::int32_t>(length));
        ++block[kStaffDigitAt];
        ++block[kVolumeStatusAt];
        ++block[kPanStatusAt];
        ++block[kProgramStatusAt];
        ++note_on;
    }
    out.put(final_end_of_track.bytes);
    return fault;
}

// The errno of the call that just failed, or EIO from a C library that set
// none.
int last_error() { return errno != 0 ? errno : EIO; }

long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

// Creates the file for writing and fails if anything at all is at its name,
// a dangling link included. Its mode is 0666 less the umask, as fopen's.
std::FILE* create_new(const char* path) {
#ifdef _WIN32
    // The system's C library takes no "x" in a mode.
    const int descriptor = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr) {
        const int error = last_error();
        _close(descriptor);
        std::remove(path);
        errno = error;
    }
    return file;
#else
    return std::fopen(path, "wbx");
#endif
}

// A part that a killed run left under the same process ID (in another
// container, say, or after the IDs came round) is passed over.
constexpr int kPartAttempts = 100;

std::FILE* create_part(const char* name, PartName& part) {
    const long process = process_id();
    for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
        if (!part_name(name, process, attempt, part)) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        errno = 0;
        std::FILE* file = create_new(part.data());
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    return nullptr;
}

#ifdef _WIN32
// The errno that the C library gives the same failure of a file call.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}
#endif

// Puts the finished file in the name's place in one step; 0, or the errno.
int replace_with(const char* part, const char* name) {
#ifdef _WIN32
    // The system's rename refuses a name that is taken.
    return MoveFileExA(part, name, MOVEFILE_REPLACE_EXISTING) ? 0 : errno_of(GetLastError());
#else
    return std::rename(part, name) == 0 ? 0 : last_error();
#endif
}

WriteResult abandon(const PartName& part, WriteResult result) {
    std::remove(part.data());
    return result;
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

int write_and_close(std::FILE* file, std::span<const std::uint8_t> bytes) {
    // Errors are kept from the first call that failed; later calls can
    // overwrite errno with one of their own.
    int error = 0;
    const auto keep = [&error](bool failed) {
        if (failed && error == 0) {
            error = last_error();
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

bool part_name(const char* name, long process, int attempt, PartName& part) {
    const int length = attempt == 0
                           ? std::snprintf(part.data(), part.size(), "%s.tombrel-%ld.part", name, process)
                           : std::snprintf(part.data(), part.size(), "%s.tombrel-%ld-%d.part", name, process, attempt);
    return length >= 0 && static_cast<std::size_t>(length) < part.size();
}

WriteResult write_midi_file(const char* name, std::span<const std::uint8_t> bytes) {
    PartName part;
    std::FILE* file = create_part(name, part);
    if (file == nullptr) {
        return {WriteStatus::cannot_create, last_error()};
    }
    if (const int error = write_and_close(file, bytes); error != 0) {
        return abandon(part, {WriteStatus::write_failed, error});
    }
    if (const int error = replace_with(part.data(), name); error != 0) {
        return abandon(part, {WriteStatus::cannot_create, error});
    }
    return {};
}
