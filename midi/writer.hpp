#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "compose/event_stream.hpp"

// Ticks per step: a step is a sixteenth note at 192 ticks per quarter.
inline constexpr std::int32_t kTicksPerStep = 48;

// Why the encoder stopped short of a whole piece.
enum class StreamFault {
    none,
    ran_out,    // the stream ended before the piece did
    bad_value,  // a value no file can carry (see encode_midi_file)
    out_of_memory,  // the bytes found no room
};

struct MidiFile {
    std::vector<std::uint8_t> bytes;
    StreamFault fault = StreamFault::none;
};

// Bits 8k to 8k + 7 of value, k from 0 to 3.
constexpr std::uint8_t byte_of(std::int32_t value, int k) {
    return static_cast<std::uint8_t>(value >> (8 * k));
}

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
// and encoding goes on, but fault is bad_value. When memory runs out the
// bytes so far are kept and fault is out_of_memory.
MidiFile encode_midi_file(EventStream& stream);

enum class WriteStatus {
    written,
    cannot_create,
    write_failed,
};

struct WriteResult {
    WriteStatus status = WriteStatus::written;
    int error = 0;  // the errno of the call that failed, for the user
};

// Creates or truncates the file and writes the bytes in one call.
WriteResult write_midi_file(const char* name, std::span<const std::uint8_t> bytes);

// Writes the bytes and closes the file. Returns 0 only if every byte reached
// it and the close succeeded, and otherwise the errno of the first failure.
int write_and_close(std::FILE* file, std::span<const std::uint8_t> bytes);
