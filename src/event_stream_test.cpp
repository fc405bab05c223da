/*
 * Checks the queue's order, its growth and the reuse of its block. A table of short push and pop
 * scripts covers the plain behaviour. Two longer tests then drive stream_make_room down its two
 * paths, doubling the block and moving waiting values to the front. Both push consecutive integers
 * from 0, so the count of values popped so far is also the next value due.
 */
#include "event_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

// A push of a value, or a pop that must return it.
struct Op {
    enum { push, pop } kind;
    std::int32_t value;
};

struct Case {
    const char* name;
    std::vector<Op> ops;
};

// These scripts are too short to fill a block, so only the first push of each calls
// stream_make_room. The fresh stream has no block at all: its pop returns on head == tail before
// touching values.
const Case kCases[] = {
    {"a fresh stream is empty", {{Op::pop, STREAM_EMPTY}}},
    {"first in, first out, sentinels as data",
     {{Op::push, 5}, {Op::push, END_OF_TRACK}, {Op::push, 7},
      {Op::pop, 5}, {Op::pop, END_OF_TRACK}, {Op::pop, 7}, {Op::pop, STREAM_EMPTY}}},
    {"usable again once drained",
     {{Op::push, 1}, {Op::pop, 1}, {Op::pop, STREAM_EMPTY}, {Op::pop, STREAM_EMPTY},
      {Op::push, 3}, {Op::pop, 3}, {Op::pop, STREAM_EMPTY}}},
    {"pushes between pops keep their order",
     {{Op::push, 1}, {Op::push, 2}, {Op::pop, 1}, {Op::push, 3}, {Op::pop, 2}, {Op::pop, 3}}},
    {"extreme values come back exactly",
     {{Op::push, std::numeric_limits<std::int32_t>::min()}, {Op::push, std::numeric_limits<std::int32_t>::max()},
      {Op::push, 0}, {Op::pop, std::numeric_limits<std::int32_t>::min()},
      {Op::pop, std::numeric_limits<std::int32_t>::max()}, {Op::pop, 0}}},
};

TEST(EventStream, PushesAndPops) {
    for (const Case& c : kCases) {
        EventStream stream;
        int step = 0;
        for (const Op& op : c.ops) {
            if (op.kind == Op::push) {
                stream_push(stream, op.value);
            } else {
                EXPECT_EQ(stream_pop(stream), op.value) << c.name << ", step " << step;
            }
            ++step;
        }
        EXPECT_FALSE(stream.out_of_memory) << c.name;
    }
}

// With one pop to three pushes, about two thirds of a full block is still waiting, more than the
// half that allows a move. So it doubles each time, from 4,096 to 65,536, with head past 0.
TEST(EventStream, KeepsOrderAsItGrowsPastTheLongestPiece) {
    // More values than the longest piece, with pops between the pushes.
    constexpr std::int32_t kValues = 50'000;
    EventStream stream;
    std::int32_t popped = 0;
    for (std::int32_t value = 0; value < kValues; ++value) {
        stream_push(stream, value);
        if (value % 3 == 0) {
            ASSERT_EQ(stream_pop(stream), popped++);
        }
    }
    // Stops the test on a mismatch, since front() on an empty span is undefined. Here 16,667
    // values are popped and 33,333 wait.
    ASSERT_EQ(stream_values(stream).size(), static_cast<std::size_t>(kValues - popped));
    EXPECT_EQ(stream_values(stream).front(), popped);
    while (popped < kValues) {
        ASSERT_EQ(stream_pop(stream), popped++);
    }
    EXPECT_EQ(stream_pop(stream), STREAM_EMPTY);
    EXPECT_TRUE(stream_values(stream).empty());
    EXPECT_FALSE(stream.out_of_memory);
}

TEST(EventStream, ReusesItsBlockOnceItsHeadIsDrainedAndKeepsEveryValue) {
    // The first capacity is private to event_stream.cpp, so one push is made to read it.
    EventStream probe;
    stream_push(probe, 0);
    const std::size_t first = probe.capacity;
    // The block is filled, then in each round drained by some values and
    // pushed as many again, so that the push finds the block's end.
    struct Case {
        const char* name;
        std::size_t drained;
        int rounds;
        std::size_t capacity;  // afterwards
    };
    // With 4,096 values, draining 2,048 leaves exactly half and the rest moves; draining 2,047
    // leaves 2,049 and the block doubles.
    const Case kCases[] = {
        {"drained whole", first, 3, first},
        {"drained to one value", first - 1, 3, first},
        {"drained to half", first / 2, 5, first},
        {"drained to just over half, which grows it", first / 2 - 1, 1, 2 * first},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EventStream stream;
        std::int32_t pushed = 0;
        std::int32_t popped = 0;
        const auto push = [&](std::size_t count) {
            for (std::size_t k = 0; k < count; ++k) stream_push(stream, pushed++);
        };
        // Pops count values, or stops at the first out of order.
        const auto pop = [&](std::size_t count) {
            for (std::size_t k = 0; k < count; ++k) {
                // A mismatch leaves popped at the value that was due, which the failure message
                // prints.
                if (stream_pop(stream) != popped) return false;
                ++popped;
            }
            return true;
        };
        push(first);
        ASSERT_EQ(stream.tail, stream.capacity);
        const std::int32_t* block = stream.values;
        for (int round = 0; round < c.rounds; ++round) {
            ASSERT_TRUE(pop(c.drained)) << "round " << round << ", value " << popped;
            push(c.drained);
        }
        EXPECT_EQ(stream.capacity, c.capacity);
        // Growing may relocate the block, so its address is compared only where the capacity
        // stayed.
        if (c.capacity == first) {
            EXPECT_EQ(stream.values, block);
        }
        const auto waiting = static_cast<std::size_t>(pushed - popped);
        ASSERT_EQ(stream_values(stream).size(), waiting);
        EXPECT_EQ(stream_values(stream).front(), popped);
        EXPECT_TRUE(pop(waiting)) << "value " << popped;
        EXPECT_EQ(stream_pop(stream), STREAM_EMPTY);
        // The flag is never cleared, so one look at the end covers the earlier pushes.
        EXPECT_FALSE(stream.out_of_memory);
    }
}

}  // namespace
