#include "compose/rng.hpp"

namespace {

constexpr std::uint32_t kMultiplier = 5377;
constexpr std::uint32_t kIncrement = 13849;

}  // namespace

void rng_seed_from_clock(Rng& rng, std::time_t clock) {
    // Unsigned conversions keep the two's-complement bits of any reading,
    // before 1970 or after 2038 alike.
    const auto low16 = static_cast<std::uint16_t>(static_cast<std::uint64_t>(clock));
    rng.state = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(low16)));
}

std::uint32_t rng_draw(Rng& rng, std::uint32_t n) {
    rng.state = rng.state * kMultiplier + kIncrement;
    return rng.state % n;
}
