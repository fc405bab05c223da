// The page's one way into the program: the piece of a clock, its bytes as
// the console program writes them, its name from the local time the
// browser gives, and its score as MusicXML. This build's time_t is 32 bits,
// so the browser breaks the clock down into local fields itself and passes
// only the low 16 bits of the clock, all that the composer reads.

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "output_name.hpp"
#include "score_writer.hpp"

namespace {

constexpr int kTmYearBase = 1900;

constexpr std::string_view kMidiSuffix = ".mid";

// The last piece composed, held until the next call so that the caller can
// copy it out. Its stream's values are kept, so that its score is written
// only when asked for and composing costs no more than the file.
struct Piece {
    MidiFile file;
    OutputName name{};
    std::unique_ptr<std::int32_t[]> values;
    std::size_t value_count = 0;
    ScoreText score;
};

Piece piece;

}  // namespace

extern "C" {

// Composes the piece whose seed is `low_bits` and names it after the local
// time in the fields JS Date gives: the full year, the month from 0, the
// day of the month, the hour, minute and second, the weekday from Sunday = 0.
// Returns the file's size in bytes, or 0 when memory ran out or the time
// cannot be named; the bytes and the name stay valid until the next call.
EMSCRIPTEN_KEEPALIVE std::size_t tombrel_compose(std::uint32_t low_bits, int year, int month, int day, int hour,
                                                 int minute, int second, int weekday) {
    piece = Piece{};
    std::tm local{};
    local.tm_year = year - kTmYearBase;
    local.tm_mon = month;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_wday = weekday;
    if (!format_output_name(local, piece.name)) {
        return 0;
    }
    EventStream stream;
    if (!compose_piece(stream, static_cast<std::time_t>(low_bits))) {
        return 0;
    }
    const std::span<const std::int32_t> values = stream_values(stream);
    piece.values.reset(new (std::nothrow) std::int32_t[values.size()]);
    if (!piece.values) {
        return 0;
    }
    std::copy(values.begin(), values.end(), piece.values.get());
    piece.value_count = values.size();
    piece.file = encode_midi_file(stream);
    if (piece.file.fault != StreamFault::none) {
        return 0;
    }
    return piece.file.size;
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* tombrel_file_bytes() { return piece.file.data.get(); }

EMSCRIPTEN_KEEPALIVE const char* tombrel_file_name() { return piece.name.data(); }

// Writes the score of the last piece composed, as MusicXML 4.0 in UTF-8
// titled with its name without ".mid", and returns its size in bytes: 0
// when there is no piece or it has no score, and tombrel_score_fault says
// why. The text (not terminated) stays valid until the next call of either
// function.
EMSCRIPTEN_KEEPALIVE std::size_t tombrel_score() {
    std::string_view title(piece.name.data());
    if (title.ends_with(kMidiSuffix)) title.remove_suffix(kMidiSuffix.size());
    piece.score = write_score({piece.values.get(), piece.value_count}, title);
    return piece.score.size;
}

EMSCRIPTEN_KEEPALIVE const char* tombrel_score_text() { return piece.score.data.get(); }

// Why the last tombrel_score wrote nothing, in a few words; "" when it wrote
// the score.
EMSCRIPTEN_KEEPALIVE const char* tombrel_score_fault() {
    if (piece.score.fault == ScoreFault::none) return "";
    return piece.value_count == 0 ? "no piece has been composed" : score_fault_reason(piece.score.fault);
}

}  // extern "C"
