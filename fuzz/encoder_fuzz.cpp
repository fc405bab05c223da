// Feeds the encoder streams of any int32 values, not only the composer's.
// Whatever comes in, encoding must not crash, leak or run into undefined
// behaviour, and a file the encoder calls whole (no fault) must be well formed
// and say exactly what the stream said: the plan in the conductor track, and
// per track its program and every triple, each wait as the delta of the event
// after it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder.hpp"
#include "event_stream.hpp"
#include "smf.hpp"
#include "tests/readers/smf_check.hpp"

namespace {

constexpr std::size_t kEventsBeforeNotes = 5;  // port, name, volume, pan, program
constexpr std::int32_t kMicrosecondsPerMinute = 60'000'000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "a file reported whole is wrong: %s\n", why.c_str());
    std::abort();
}

void expect(bool holds, const std::string& why) {
    if (!holds) fail(why);
}

std::uint32_t be(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (const std::uint8_t b : bytes) value = value << 8 | b;
    return value;
}

std::uint8_t denominator_power(std::int32_t denominator) {
    switch (denominator) {
        case 2: return 1;
        case 8: return 3;
        case 16: return 4;
        default: return 2;  // 4, and what the file cannot say
    }
}

// Holds a file reported whole to the stream it came from.
void expect_file_says(const smf_check::File& file, const std::vector<std::int32_t>& values) {
    std::size_t at = 0;
    const auto next = [&] {
        expect(at < values.size(), "more read than the stream held");
        return values[at++];
    };
    const std::int32_t track_count = next();
    const std::int32_t numerator = next();
    const std::int32_t denominator = next();
    const std::int32_t tempo = next();
    expect(file.tracks.size() == static_cast<std::size_t>(track_count) + 1, "track count");

    std::size_t tempi = 0;
    for (const smf_check::Event& event : file.tracks[0].events) {
        if (event.meta_type == smf::kMetaSetTempo) {
            ++tempi;
            expect(be(event.data) == static_cast<std::uint32_t>(kMicrosecondsPerMinute / tempo), "tempo");
        }
        if (event.meta_type == smf::kMetaTimeSignature) {
            expect(event.data[0] == static_cast<std::uint8_t>(numerator), "numerator");
            expect(event.data[1] == denominator_power(denominator), "denominator");
        }
    }
    expect(tempi == static_cast<std::size_t>(track_count), "one Set Tempo per instrument track");

    for (std::int32_t k = 0; k < track_count; ++k) {
        const smf_check::Track& track = file.tracks[static_cast<std::size_t>(k) + 1];
        const std::string in_track = " in track " + std::to_string(k);
        expect(track.events.size() > kEventsBeforeNotes, "setup events" + in_track);
        expect(track.events[kEventsBeforeNotes - 1].data[0] == next(), "program" + in_track);
        std::size_t event = kEventsBeforeNotes;
        std::int64_t wait_ticks = 0;  // the delta the next event must carry
        for (std::int32_t pitch = next(); pitch != END_OF_TRACK; pitch = next()) {
            expect(event + 1 < track.events.size(), "fewer events than triples" + in_track);
            const smf_check::Event& note = track.events[event++];
            expect(note.delta == wait_ticks, "delta" + in_track);
            expect(note.status == smf::kNoteOn + k, "Note On status" + in_track);
            expect(note.data[0] == pitch && note.data[1] == next(), "pitch or velocity" + in_track);
            wait_ticks = static_cast<std::int64_t>(next()) * kTicksPerStep;
        }
        expect(event + 1 == track.events.size(), "more events than triples" + in_track);
        expect(track.events.back().delta == wait_ticks, "delta of End of Track" + in_track);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::int32_t> values(size / sizeof(std::int32_t));
    if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(std::int32_t));

    EventStream stream;
    for (const std::int32_t value : values) stream_push(stream, value);
    const MidiFile file = encode_midi_file(stream);
    if (file.fault != StreamFault::none) return 0;

    // Any stream may leave notes sounding; that is music, not a broken file.
    const smf_check::Result read = smf_check::check(file.bytes(), {.require_released = false});
    if (!read.ok()) fail(read.error);
    expect_file_says(read.file, values);
    return 0;
}
