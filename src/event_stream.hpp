#pragma once

// The first-in first-out queue of values that carries a piece from the
// composer to the encoder. A piece is laid out in it as:
//
//   track count, time-signature numerator, denominator, tempo (quarter
//   notes a minute), then for each track its program, its events as
//   (pitch, velocity, wait) triples, and END_OF_TRACK.
//
// A velocity of 0 silences the pitch. A wait is the time in steps from the
// event to the next one of its track, or to the track's end.

#include <cstddef>
#include <cstdint>
#include <span>

// Closes each track.
inline constexpr std::int32_t END_OF_TRACK = -1;
// What a pop returns once everything pushed has been taken; never pushed.
inline constexpr std::int32_t STREAM_EMPTY = -2;
// A step, the unit of waits, is a sixteenth note.
inline constexpr std::int32_t kStepsPerQuarter = 4;

// Values sit side by side in one block rather than one heap node each: a
// piece is up to about 22,000 of them.
struct EventStream {
    EventStream() = default;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    ~EventStream();

    std::int32_t* values = nullptr;  // the block
    std::size_t capacity = 0;        // its size in values
    std::size_t head = 0;            // the oldest value not yet popped
    std::size_t tail = 0;            // where the next push goes
    bool out_of_memory = false;      // a push found no room, and it and every later one were dropped
};

// Makes room at the tail, moving the values not yet popped to the front of
// the block or making the block larger; false, with out_of_memory set, when
// memory ran out.
bool stream_make_room(EventStream& stream);

// Appends a value. When memory runs out the value is dropped and
// out_of_memory is set, so the composer can finish its loop and the entry
// point report it once.
inline void stream_push(EventStream& stream, std::int32_t value) {
    if (stream.tail == stream.capacity && !stream_make_room(stream)) {
        return;
    }
    stream.values[stream.tail++] = value;
}

// Takes the oldest value, or returns STREAM_EMPTY when there is none.
inline std::int32_t stream_pop(EventStream& stream) {
    if (stream.head == stream.tail) {
        return STREAM_EMPTY;
    }
    return stream.values[stream.head++];
}

// The values pushed and not yet popped, oldest first, to look at without
// taking them.
inline std::span<const std::int32_t> stream_values(const EventStream& stream) {
    return {stream.values + stream.head, stream.tail - stream.head};
}
