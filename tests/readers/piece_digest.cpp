// Prints, for every seed, the size of its file and an FNV-1a hash of its
// bytes: the record that tests/readers/pieces.digest keeps, so that any change
// to the program shows byte for byte which pieces it changed.
//
//   piece_digest > tests/readers/pieces.digest

#include <cstdio>

#include "tests/readers/digest.hpp"

int main() {
    std::printf("%s", kDigestHeading);
    for (std::int32_t seed = 0; seed < kSeeds; ++seed) {
        const PieceDigest digest = digest_of_seed(seed);
        if (!digest.whole) {
            std::fprintf(stderr, "seed %d: the piece did not encode whole\n", seed);
            return 1;
        }
        std::printf("%d %zu %08x\n", seed, digest.size, digest.hash);
    }
    return 0;
}
