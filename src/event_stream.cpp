#include "event_stream.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A piece is 4,272 to 22,037 values: the block starts at a fifth of the
// longest and doubles as it fills.
constexpr std::size_t kFirstCapacity = 4096;

}  // namespace

EventStream::~EventStream() { std::free(values); }

bool stream_make_room(EventStream& stream) {
    // Once a value has been dropped every later one is too, so the stream
    // never holds a piece with a hole in it.
    if (stream.out_of_memory) {
        return false;
    }
    const std::size_t waiting = stream.tail - stream.head;
    // Popped values leave room at the front. Moving the rest there is worth
    // it once that frees at least half the block, so no value moves more
    // than a few times.
    if (stream.capacity != 0 && waiting <= stream.capacity / 2) {
        std::memmove(stream.values, stream.values + stream.head, waiting * sizeof(std::int32_t));
        stream.head = 0;
        stream.tail = waiting;
        return true;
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
