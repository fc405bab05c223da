#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Closes each track in the stream.
inline constexpr std::int32_t END_OF_TRACK = -1;
// What a pop returns once everything pushed has been taken; never pushed.
inline constexpr std::int32_t STREAM_EMPTY = -2;

// The first-in first-out queue of values that carries a piece from the
// composer to the writer. Values sit side by side in one buffer rather than
// one heap node each: a piece is up to about 22,000 of them.
struct EventStream {
    std::vector<std::int32_t> values;
    std::size_t head = 0;        // index of the oldest value not yet popped
    bool out_of_memory = false;  // a push could not be stored
};

// Appends a value. When memory runs out the value is dropped and
// out_of_memory is set, so the composer can finish its loop and the entry
// point can report it once.
void stream_push(EventStream& stream, std::int32_t value) noexcept;

// Appends the values in order, as that many pushes would, in one step.
void stream_push_all(EventStream& stream, std::span<const std::int32_t> values) noexcept;

// Takes the oldest value, or returns STREAM_EMPTY when there is none.
std::int32_t stream_pop(EventStream& stream) noexcept;
