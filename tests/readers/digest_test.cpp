// Every piece is the same, byte for byte, as the one recorded in
// pieces.digest. A change that means to alter pieces remakes the record with
// piece_digest; any other change must leave all 65,536 as they were.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/readers/digest.hpp"

namespace {

constexpr int kShards = 4;

struct Recorded {
    std::size_t size = 0;
    std::uint32_t hash = 0;
};

const std::vector<Recorded>& recorded() {
    // The table is read once, by the first test that asks for it, and later calls share it. A seed
    // absent from the record keeps size 0 and hash 0.
    static const std::vector<Recorded> table = [] {
        std::vector<Recorded> rows(kSeeds);
        std::ifstream in(TOMBREL_PIECES_DIGEST);
        std::string line;
        int read = 0;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            int seed = -1;
            // The left side of >> is evaluated before the right, so the seed is already read when
            // it picks the row; at() throws if it lies outside the table. The size is read as
            // decimal, and std::hex applies from the hash on.
            fields >> seed >> rows.at(static_cast<std::size_t>(seed)).size >> std::hex >>
                rows.at(static_cast<std::size_t>(seed)).hash;
            ++read;
        }
        EXPECT_EQ(read, kSeeds) << "seeds in " << TOMBREL_PIECES_DIGEST;
        return rows;
    }();
    return table;
}

class EverySeed : public testing::TestWithParam<int> {};

TEST_P(EverySeed, WritesTheRecordedBytes) {
    const std::vector<Recorded>& table = recorded();
    int differ = 0;
    // Shard 3 takes seeds 3, 7, 11 and so on up to 65,535; the four shards together visit each
    // seed once.
    for (std::int32_t seed = GetParam(); seed < kSeeds; seed += kShards) {
        const PieceDigest digest = digest_of_seed(seed);
        const Recorded& expected = table[static_cast<std::size_t>(seed)];
        ASSERT_TRUE(digest.whole) << "seed " << seed;
        if (digest.size != expected.size || digest.hash != expected.hash) {
            // The first ten differences in a shard are printed in full, the rest just counted for
            // the total below.
            if (++differ <= 10) {
                ADD_FAILURE() << "seed " << seed << ": " << digest.size << " bytes, hash " << std::hex << digest.hash
                              << std::dec << "; recorded " << expected.size << " bytes, hash " << std::hex
                              << expected.hash;
            }
        }
    }
    EXPECT_EQ(differ, 0) << "pieces differ from the record";
}

INSTANTIATE_TEST_SUITE_P(Shards, EverySeed, testing::Range(0, kShards));

}  // namespace
