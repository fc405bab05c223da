#pragma once

// The score of a piece as MusicXML 4.0 (score-partwise, uncompressed text),
// read from the stream's layout (event_stream.hpp) without taking its
// values, so that the encoder can drain the same stream afterwards.
//
// It is exact to the step grid: one part per track, named as the Standard
// MIDI File names the track ("Staff-1" on), with its General MIDI
// instrument and program; the tempo as a metronome mark over the first
// part, the time signature, no key signature and every black key spelt as a
// sharp; a treble or bass clef by the notes' range, changing at a barline
// where the register moves (an instrument written below its sound,
// as a glockenspiel is, reads treble an octave up too); every note's onset
// and length in sixteenths (divisions of 4 a quarter), tied across
// barlines; notes struck together for the same length make a chord, and
// notes that overlap otherwise take another voice of the staff; rests fill
// every measure in every voice; each note carries its velocity in its
// dynamics attribute.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "event_stream.hpp"

// Why a stream has no score.
enum class ScoreFault {
    none,
    ran_out,        // the stream ended before the piece did
    bad_value,      // a value no score can carry (see write_score)
    too_long,       // a track runs past kMaxScoreSteps
    unnotatable,    // a note released where it is struck, or more than kMaxVoices at once
    out_of_memory,  // there was no room for the notes or the text
};

// The most voices a staff holds, as notation programs offer them.
inline constexpr std::int32_t kMaxVoices = 4;
// 512 bars of 4/4: eight times the longest composed piece.
inline constexpr std::int32_t kMaxScoreSteps = 8192;

struct FreeText {
    void operator()(char* text) const noexcept { std::free(text); }
};

struct ScoreText {
    std::unique_ptr<char[], FreeText> data;
    std::size_t size = 0;
    ScoreFault fault = ScoreFault::none;

    std::string_view text() const { return {data.get(), size}; }
};

// The piece laid out in `values` (a whole stream, as stream_values gives
// it) as MusicXML with `title` as its work title. Values after the last
// track are not read.
//
// The whole piece is read before any text is written: when the stream ends
// early (ran_out), or holds a value outside what a score carries
// (bad_value: a track count outside 1 to 9, a numerator outside 1 to 32, a
// denominator other than 1, 2, 4, 8 or 16, a tempo outside 1 to 60,000,000
// quarter notes a minute, a program outside 0 to 127, a pitch outside 12 to
// 127, octaves 0 to 9, a velocity outside 0 to 127, a negative wait, or
// END_OF_TRACK in place of a velocity or a wait), or its notes cannot be
// written, there is no text and fault says why. A note still sounding at
// its track's end ends there; a release of a pitch that is not sounding is
// silence.
ScoreText write_score(std::span<const std::int32_t> values, std::string_view title);

// A fault in a few words, to follow "cannot write the score: ".
const char* score_fault_reason(ScoreFault fault);
