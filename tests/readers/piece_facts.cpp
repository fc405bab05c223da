// Prints, as JSON, what the piece of a clock reading holds, so that scripts
// can hold MIDI readers and synthesizers to the composed piece rather than to
// each other: piece_facts CLOCK [STREAM_FILE]. With a second argument it also
// saves the composed stream there, as int32 values in the machine's byte order,
// the form the encoder's fuzz target reads.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "tests/readers/piece_layout.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: piece_facts CLOCK [STREAM_FILE]\n");
        return 2;
    }
    const std::time_t clock = static_cast<std::time_t>(std::strtoll(argv[1], nullptr, 10));
    EventStream stream;
    if (!compose_piece(stream, clock)) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }
    PieceLayout layout;
    const std::string error = read_layout(stream_values(stream), layout);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (argc == 3) {
        std::FILE* out = std::fopen(argv[2], "wb");
        const bool saved = out != nullptr &&
                           std::fwrite(stream_values(stream).data(), sizeof(std::int32_t), stream_values(stream).size(), out) ==
                               stream_values(stream).size();
        if (out == nullptr || std::fclose(out) != 0 || !saved) {
            std::fprintf(stderr, "cannot save the stream to %s\n", argv[2]);
            return 1;
        }
    }
    const MidiFile file = encode_midi_file(stream);
    std::string programs, steps, strikes;
    std::size_t rests = 0;
    const auto add = [](std::string& list, long long value) {
        if (!list.empty()) list.append(", ");
        list.append(std::to_string(value));
    };
    for (const TrackLayout& track : layout.tracks) {
        add(programs, track.program);
        add(steps, track.steps);
        add(strikes, static_cast<long long>(track.strikes));
        rests += track.triples - 2 * track.strikes;  // a note is two triples, a rest one
    }
    std::printf("{\"tempo\": %d, \"microseconds_per_quarter\": %d, \"bytes\": %zu, \"programs\": [%s], "
                "\"steps\": [%s], \"strikes\": [%s], \"rests\": %zu, \"ticks\": %lld, \"seconds\": %.6f}\n",
                layout.tempo, layout.microseconds_per_quarter(), file.size, programs.c_str(),
                steps.c_str(), strikes.c_str(), rests, static_cast<long long>(layout.longest_steps() * kTicksPerStep),
                layout.seconds());
    return 0;
}
