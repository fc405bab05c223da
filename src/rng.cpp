#include "rng.hpp"

void rng_seed_from_clock(Rng& rng, std::time_t clock) {
    // Unsigned conversions keep the two's-complement bits of any reading,
    // before 1970 or after 2038 alike.
    const auto low16 = static_cast<std::uint16_t>(static_cast<std::uint64_t>(clock));
    rng.state = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(low16)));
}
