// Runs alone in its own binary: it replaces malloc and realloc, handing on
// to the C library's own allocator until allocations are made to fail.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "worked_example.hpp"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* memory, std::size_t size);

namespace {
bool allocations_fail = false;
}  // namespace

extern "C" void* malloc(std::size_t size) noexcept { return allocations_fail ? nullptr : __libc_malloc(size); }
extern "C" void* realloc(void* memory, std::size_t size) noexcept {
    return allocations_fail ? nullptr : __libc_realloc(memory, size);
}

namespace {

constexpr std::time_t kClock = worked_example::clock;

TEST(OutOfMemory, IsReportedByTheComposer) {
    EventStream stream;
    allocations_fail = true;
    const bool composed = compose_piece(stream, kClock);
    allocations_fail = false;
    EXPECT_FALSE(composed);
    EXPECT_TRUE(stream.out_of_memory);
    EXPECT_TRUE(stream_values(stream).empty());
}

TEST(OutOfMemory, MidwayDropsEveryLaterValue) {
    EventStream stream;
    while (stream.capacity == 0 || stream.tail != stream.capacity) {
        stream_push(stream, 5);
    }
    const std::size_t kept = stream_values(stream).size();
    allocations_fail = true;
    stream_push(stream, 6);
    allocations_fail = false;
    // Memory is back, but a value is missing: the stream stays as it was.
    stream_push(stream, 7);
    EXPECT_TRUE(stream.out_of_memory);
    EXPECT_EQ(stream_values(stream).size(), kept);
    EXPECT_EQ(stream_values(stream).back(), 5);
}

TEST(OutOfMemory, IsReportedByTheEncoderWithTheStreamLeftWhole) {
    EventStream stream;
    ASSERT_TRUE(compose_piece(stream, kClock));
    const std::size_t values = stream_values(stream).size();
    allocations_fail = true;
    const MidiFile file = encode_midi_file(stream);
    allocations_fail = false;
    EXPECT_EQ(file.fault, StreamFault::out_of_memory);
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(stream_values(stream).size(), values);
}

}  // namespace
