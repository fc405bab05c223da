#pragma once

// A fingerprint of every piece: its file's size and a 32-bit FNV-1a hash of
// its bytes, by seed.

#include <cstddef>
#include <cstdint>

// A clock reading reaches the generator only through its low 16 bits, so the
// readings 0 to 65,535 give every seed there is.
inline constexpr std::int32_t kSeeds = 1 << 16;

inline constexpr const char* kDigestHeading = "# seed, file size in bytes, FNV-1a hash of the file\n";

struct PieceDigest {
    bool whole = false;  // composed and encoded without a fault
    std::size_t size = 0;
    std::uint32_t hash = 0;
};

PieceDigest digest_of_seed(std::int32_t seed);
