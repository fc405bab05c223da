#pragma once

#include <cstdint>
#include <ctime>

// A 32-bit linear congruential generator. Every musical choice is a draw
// from one of these, so a seed fixes the piece note for note.
struct Rng {
    std::uint32_t state = 1;
};

// Replaces the state with the low 16 bits of the clock reading, read as a
// signed 16-bit number: only 65,536 pieces exist, and the seed repeats every
// 65,536 seconds.
void rng_seed_from_clock(Rng& rng, std::time_t clock);

inline constexpr std::uint32_t kRngMultiplier = 5377;
inline constexpr std::uint32_t kRngIncrement = 13849;

// Advances the state and returns it modulo n (n at least 1). The remainder is
// taken of the whole state; the weak low bits are part of the program's sound.
// Inline: a piece makes thousands of draws.
inline std::uint32_t rng_draw(Rng& rng, std::uint32_t n) {
    rng.state = rng.state * kRngMultiplier + kRngIncrement;
    return rng.state % n;
}
