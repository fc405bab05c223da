#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "event_stream.hpp"
#include "smf.hpp"

// A step is a sixteenth note; the file counts 192 ticks to a quarter.
inline constexpr std::int32_t kTicksPerStep = smf::kTicksPerQuarter / kStepsPerQuarter;

// Why the encoder stopped short of a whole piece.
enum class StreamFault {
    none,
    ran_out,        // the stream ended before the piece did
    bad_value,      // a value no file can carry (see encode_midi_file)
    out_of_memory,  // there was no room for the file's bytes
};

struct FreeBytes {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
};

struct MidiFile {
    std::unique_ptr<std::uint8_t[], FreeBytes> data;
    std::size_t size = 0;
    StreamFault fault = StreamFault::none;

    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// Bits 8k to 8k + 7 of value, k from 0 to 3.
constexpr std::uint8_t byte_of(std::int32_t value, int k) {
    return static_cast<std::uint8_t>(value >> (8 * k));
}

// The most bytes a stream of this many values can become: the file is made
// in one block of that size.
std::size_t midi_file_bound(std::size_t values);

// Drains a piece from the stream into the bytes of a format-1 Standard MIDI
// File: a conductor track, then one track per instrument.
//
// When the stream ends early the bytes are those written up to that point
// and fault is ran_out. A value outside what the file can carry stops the
// encoding the same way, before the value, with fault bad_value: a track
// count outside 0 to 9, a tempo outside 4 to 60,000,000 quarter notes per
// minute, a program, pitch or velocity outside 0 to 127, a negative wait or
// one whose ticks need more than four bytes. END_OF_TRACK in place of a
// velocity or a wait closes the track after the bytes of the broken event,
// and encoding goes on, but fault is bad_value. When there is no memory for
// the bytes, fault is out_of_memory, there are none, and the stream is left
// as it was.
MidiFile encode_midi_file(EventStream& stream);

enum class WriteStatus {
    written,
    cannot_create,  // the piece cannot be put under its name
    write_failed,
};

struct WriteResult {
    WriteStatus status = WriteStatus::written;
    int error = 0;  // the errno of the call that failed, for the user
};

// Puts the bytes under the name whole or not at all. They are written in one
// call to a new file created beside it (see part_name), which is closed and
// then renamed onto the name: whatever is there, a link, a FIFO, a device or
// an older piece, is replaced and never written through, and a folder there
// is a failure. On any failure the new file is removed, and what was at the
// name is left as it was.
WriteResult write_midi_file(const char* name, std::span<const std::uint8_t> bytes);

// Room for the name of the file a piece is written to before it is renamed.
using PartName = std::array<char, 128>;

// NAME.tombrel-PID.part, or NAME.tombrel-PID-ATTEMPT.part after the first
// attempt: no player takes it for a piece, and a person can tell which run
// of which program left it and which piece it was to be. False when it does
// not fit.
bool part_name(const char* name, long process, int attempt, PartName& part);

// Writes the bytes and closes the file. Returns 0 only if every byte reached
// it and the close succeeded, and otherwise the errno of the first failure.
int write_and_close(std::FILE* file, std::span<const std::uint8_t> bytes);
