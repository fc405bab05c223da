/*
 * Runs scripted pushes and pops against an event stream and compares each popped value with the
 * one expected. Each script in the table gets a stream of its own, so no case depends on what
 * another left behind. A second test mixes single pushes with whole blocks and expects one
 * unbroken sequence. A drained stream is recognised by a pop that returns STREAM_EMPTY.
 */
#include "compose/event_stream.hpp"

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
                // The step counts pushes too, from 0, so it is the index into ops: in the "first
                // in, first out" case step 3 is the pop of 5.
                EXPECT_EQ(stream_pop(stream), op.value) << c.name << ", step " << step;
            }
            ++step;
        }
        EXPECT_FALSE(stream.out_of_memory) << c.name;
    }
}

TEST(EventStream, PushesABlockAsThatManyPushes) {
    EventStream stream;
    stream_push(stream, 0);
    const std::vector<std::int32_t> block = {1, END_OF_TRACK, 3};
    stream_push_all(stream, block);
    // An empty block must add nothing, so 4 has to follow 3 directly.
    stream_push_all(stream, {});
    stream_push(stream, 4);
    for (const std::int32_t expected : {0, 1, END_OF_TRACK, 3, 4, STREAM_EMPTY}) {
        EXPECT_EQ(stream_pop(stream), expected);
    }
}

}  // namespace
