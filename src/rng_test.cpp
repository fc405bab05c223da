#include "rng.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace {

TEST(RngDraw, FollowsTheWorkedDrawsFromTheUnseededState) {
    struct Draw {
        std::uint32_t n;
        std::uint32_t result;
        std::uint32_t state_after;
    };
    struct Case {
        const char* name;
        std::vector<Draw> draws;
    };
    const Case kCases[] = {
        {"the worked draws", {{80, 26, 19226}, {4, 3, 103392051}, {5, 2, 1888290892}}},
        // A draw of one is always 0, and still advances the state.
        {"draws of one", {{1, 0, 19226}, {1, 0, 103392051}}},
    };
    for (const Case& c : kCases) {
        Rng rng;
        for (const Draw& draw : c.draws) {
            EXPECT_EQ(rng_draw(rng, draw.n), draw.result) << c.name << ", n " << draw.n;
            EXPECT_EQ(rng.state, draw.state_after) << c.name << ", n " << draw.n;
        }
    }
}

TEST(RngDraw, TakesTheRemainderOfTheStateAsUnsigned) {
    // 0xFFFF9C12 advances to 4157426731, which as a signed number would
    // leave a negative remainder.
    Rng rng{0xFFFF9C12u};
    EXPECT_EQ(rng_draw(rng, 1000), 731u);
    EXPECT_EQ(rng.state, 4157426731u);
}

TEST(RngSeed, KeepsTheLowSixteenBitsOfTheClockSignExtended) {
    struct Case {
        std::time_t clock;
        std::uint32_t state;
    };
    constexpr Case kCases[] = {
        {0x1234, 0x00001234u},
        {0x9C12, 0xFFFF9C12u},
        {1'086'617'002, 30122u},             // the worked example, June 2004
        {0x7FFF'FFFF, 0xFFFF'FFFFu},         // the last second a 32-bit clock holds
        {0x1'0000'1234LL, 0x00001234u},      // after 2038
        {-1, 0xFFFF'FFFFu},                  // before 1970
        {0x10000, 0u},
    };
    for (const Case& c : kCases) {
        Rng rng;
        rng_seed_from_clock(rng, c.clock);
        EXPECT_EQ(rng.state, c.state) << "clock " << c.clock;
    }
}

}  // namespace
