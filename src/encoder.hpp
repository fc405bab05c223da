#pragma once

#include <cstddef>
#include <cstdint>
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
