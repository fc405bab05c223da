// Runs alone in its own binary: it replaces the global allocator so that
// allocations can be made to fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "compose/composer.hpp"
#include "compose/event_stream.hpp"
#include "midi/output_name.hpp"
#include "midi/writer.hpp"

namespace {
bool allocations_fail = false;
}  // namespace

void* operator new(std::size_t size) {
    if (allocations_fail) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// Out of line, so the compiler does not pair the inlined free with a new
// expression and warn of a mismatch.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

TEST(OutOfMemory, IsReportedByTheComposerNotThrown) {
    EventStream stream;
    allocations_fail = true;
    const bool composed = compose_piece(stream, 1'086'617'002);
    allocations_fail = false;
    EXPECT_FALSE(composed);
    EXPECT_TRUE(stream.out_of_memory);
}

TEST(OutOfMemory, MidwayLeavesTheStreamMarked) {
    EventStream stream;
    stream_push(stream, 5);
    stream.values.shrink_to_fit();
    allocations_fail = true;
    stream_push(stream, 6);
    allocations_fail = false;
    EXPECT_TRUE(stream.out_of_memory);
    EXPECT_EQ(stream_pop(stream), 5);
    EXPECT_EQ(stream_pop(stream), STREAM_EMPTY);
}

TEST(OutOfMemory, IsReportedByTheEncoderAndTheNameNotThrown) {
    EventStream stream;
    ASSERT_TRUE(compose_piece(stream, 1'086'617'002));
    allocations_fail = true;
    const MidiFile file = encode_midi_file(stream);
    const bool named = make_output_name(1'086'617'002).has_value();
    allocations_fail = false;
    EXPECT_EQ(file.fault, StreamFault::out_of_memory);
    EXPECT_FALSE(named);
}

}  // namespace
