// Writes the piece of each clock reading as the console program's MIDI file
// and as its score, both from one composed stream, for readers of MusicXML
// to be held to the file: piece_score FOLDER CLOCK... writes
// FOLDER/CLOCK.mid and FOLDER/CLOCK.musicxml, titled with the piece's name
// in the local time (TZ), and prints one line of JSON a clock with what the
// composed piece holds.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "output_name.hpp"
#include "score_writer.hpp"
#include "tests/readers/piece_layout.hpp"

namespace {

bool save(const std::string& path, std::span<const char> bytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return out != nullptr && std::fclose(out) == 0 && written;
}

std::string list(const PieceLayout& layout, auto field) {
    std::string text;
    for (const TrackLayout& track : layout.tracks) {
        text += (text.empty() ? "" : ", ") + std::to_string(field(track));
    }
    return text;
}

// Empty when the piece was written; otherwise why not.
std::string write_piece(const std::string& folder, std::time_t clock) {
    EventStream stream;
    if (!compose_piece(stream, clock)) return "out of memory";
    PieceLayout layout;
    const std::string error = read_layout(stream_values(stream), layout);
    if (!error.empty()) return error;
    OutputName name{};
    if (!make_output_name(clock, name)) return "no local time";
    std::string_view title(name.data());
    title.remove_suffix(std::string_view(".mid").size());
    const ScoreText score = write_score(stream_values(stream), title);
    if (score.fault != ScoreFault::none) return score_fault_reason(score.fault);
    const MidiFile file = encode_midi_file(stream);
    if (file.fault != StreamFault::none) return "the file is not whole";
    const std::string stem = folder + "/" + std::to_string(clock);
    const auto* bytes = reinterpret_cast<const char*>(file.data.get());
    if (!save(stem + ".mid", {bytes, file.size}) || !save(stem + ".musicxml", {score.data.get(), score.size})) {
        return "cannot save " + stem;
    }
    std::printf("{\"clock\": %lld, \"tempo\": %d, \"programs\": [%s], \"steps\": [%s], \"strikes\": [%s]}\n",
                static_cast<long long>(clock), layout.tempo,
                list(layout, [](const TrackLayout& t) { return t.program; }).c_str(),
                list(layout, [](const TrackLayout& t) { return t.steps; }).c_str(),
                list(layout, [](const TrackLayout& t) { return t.strikes; }).c_str());
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: piece_score FOLDER CLOCK...\n");
        return 2;
    }
    for (int k = 2; k < argc; ++k) {
        const std::time_t clock = static_cast<std::time_t>(std::strtoll(argv[k], nullptr, 10));
        const std::string error = write_piece(argv[1], clock);
        if (!error.empty()) {
            std::fprintf(stderr, "piece_score: clock %lld: %s\n", static_cast<long long>(clock), error.c_str());
            return 1;
        }
    }
    return 0;
}
