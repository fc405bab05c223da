// The page's one way into the program: the piece of a clock, its bytes as
// the console program writes them, and its name from the local time the
// browser gives. This build's time_t is 32 bits, so the browser breaks the
// clock down into local fields itself and passes only the low 16 bits of
// the clock, all that the composer reads.

#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "output_name.hpp"

namespace {

constexpr int kTmYearBase = 1900;

// The last piece composed, held until the next call so that the caller can
// copy it out.
struct Piece {
    MidiFile file;
    OutputName name{};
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
    piece.file = encode_midi_file(stream);
    if (piece.file.fault != StreamFault::none) {
        return 0;
    }
    return piece.file.size;
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* tombrel_file_bytes() { return piece.file.data.get(); }

EMSCRIPTEN_KEEPALIVE const char* tombrel_file_name() { return piece.name.data(); }

}  // extern "C"
