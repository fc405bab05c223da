/*
 * Composes the piece of one seed, encodes it and folds the file's bytes into a hash; if composing
 * fails, the default digest goes back with whole still false.
 */
#include "tests/readers/digest.hpp"

#include <ctime>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"

PieceDigest digest_of_seed(std::int32_t seed) {
    constexpr std::uint32_t kOffsetBasis = 2166136261u;
    constexpr std::uint32_t kPrime = 16777619u;
    EventStream stream;
    PieceDigest digest;
    if (!compose_piece(stream, static_cast<std::time_t>(seed))) return digest;
    const MidiFile file = encode_midi_file(stream);
    digest.whole = file.fault == StreamFault::none;
    digest.size = file.size;
    digest.hash = kOffsetBasis;
    for (const std::uint8_t byte : file.bytes()) {
        // Unsigned arithmetic wraps, giving the reduction modulo 2^32 the hash needs.
        digest.hash = (digest.hash ^ byte) * kPrime;
    }
    return digest;
}
