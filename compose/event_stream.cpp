/*
 * Queues values in one growing vector: pushes append at the back, while pops only advance head
 * until the last one empties the buffer.
 */
#include "compose/event_stream.hpp"

#include <new>

void stream_push(EventStream& stream, std::int32_t value) noexcept {
    try {
        stream.values.push_back(value);
    } catch (const std::bad_alloc&) {
        stream.out_of_memory = true;
    }
}

void stream_push_all(EventStream& stream, std::span<const std::int32_t> values) noexcept {
    try {
        // A failed allocation leaves the vector unchanged, so the block is dropped whole, not in
        // part.
        stream.values.insert(stream.values.end(), values.begin(), values.end());
    } catch (const std::bad_alloc&) {
        stream.out_of_memory = true;
    }
}

std::int32_t stream_pop(EventStream& stream) noexcept {
    if (stream.head == stream.values.size()) {
        return STREAM_EMPTY;
    }
    const std::int32_t value = stream.values[stream.head++];
    if (stream.head == stream.values.size()) {
        // Drained: start over at the front and keep the capacity for the
        // next piece.
        stream.values.clear();
        // A stale head would index past the values pushed next.
        stream.head = 0;
    }
    return value;
}
