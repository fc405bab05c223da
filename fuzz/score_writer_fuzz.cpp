// Feeds the score writer streams of any int32 values, not only the
// composer's. Whatever comes in, writing must not crash, leak or run into
// undefined behaviour; a stream it cannot write leaves no text; and a score
// it writes must read back as the writer promises (every voice filling
// every measure, ties joined), holding, track by track, the notes of the
// file the encoder makes of the same stream.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder.hpp"
#include "event_stream.hpp"
#include "score_writer.hpp"
#include "tests/readers/score_check.hpp"
#include "tests/readers/smf_check.hpp"

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "a score written is wrong: %s\n", why.c_str());
    std::abort();
}

void expect(bool holds, const std::string& why) {
    if (!holds) fail(why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::int32_t> values(size / sizeof(std::int32_t));
    if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(std::int32_t));

    const ScoreText score = write_score(values, "A \"fuzzed\" <piece> & more");
    if (score.fault != ScoreFault::none) {
        expect(score.data == nullptr && score.size == 0, "text left by a stream with no score");
        return 0;
    }
    const score_check::Result read = score_check::read(score.text());
    if (!read.ok()) fail(read.error);

    // The writer takes some streams the encoder does not (a tempo under 4
    // quarter notes a minute, say); those have no file to compare with.
    EventStream stream;
    for (const std::int32_t value : values) stream_push(stream, value);
    const MidiFile file = encode_midi_file(stream);
    if (file.fault != StreamFault::none) return 0;
    const smf_check::Result midi = smf_check::check(file.bytes(), {.require_released = false});
    if (!midi.ok()) fail(midi.error);
    expect(read.parts.size() + 1 == midi.file.tracks.size(), "a part for each track");
    for (std::size_t k = 0; k < read.parts.size(); ++k) {
        expect(read.parts[k].notes == score_check::notes_of(midi.file.tracks[k + 1], kTicksPerStep),
               "the notes of track " + std::to_string(k));
    }
    return 0;
}
