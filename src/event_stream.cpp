#include "event_stream.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// A piece is 4,272 to 22,037 values: the block starts at a fifth of the
// longest and doubles as it fills.
constexpr std::size_t kFirstCapacity = 4096;

}  // namespace

EventStream::~EventStream() { std::free(values); }

bool stream_grow(EventStream& stream) {
    // Once a value has been dropped every later one is too, so the stream
    // never holds a piece with a hole in it.
    if (stream.out_of_memory) {
        return false;
    }
    const std::size_t capacity = stream.capacity == 0 ? kFirstCapacity : 2 * stream.capacity;
    void* grown = capacity > SIZE_MAX / sizeof(std::int32_t)
                      ? nullptr
                      : std::realloc(stream.values, capacity * sizeof(std::int32_t));
    if (grown == nullptr) {
        stream.out_of_memory = true;
        return false;
    }
    stream.values = static_cast<std::int32_t*>(grown);
    stream.capacity = capacity;
    return true;
}
