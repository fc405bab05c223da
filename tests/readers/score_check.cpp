/*
 * Turns a MusicXML score and a MIDI track into the same kind of sorted note list, so that a caller
 * can compare the two one by one. The score is read by matching the start of each line, not by a
 * general XML parser, so the layout of the lines matters. read() gives each part a fresh
 * PartReader, passes it the lines one at a time and collects its notes at the closing tag. The
 * reader follows one position in steps through voices and measures, and holds tied notes back
 * until their last piece. The first error stops the reading.
 */
#include "tests/readers/score_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace score_check {
namespace {

// A step is a sixteenth note, so a whole note holds 16.
constexpr int kStepsPerWhole = 16;
// Dynamics are a percentage of velocity 90: a velocity is 0.9 times them.
constexpr long long kVelocityPerThousandHundredths = 9;
// Semitones above C, in the same order as kLetters, because an index found there is used here.
constexpr std::array<int, 7> kNaturals = {0, 2, 4, 5, 7, 9, 11};  // C D E F G A B
constexpr std::string_view kLetters = "CDEFGAB";
constexpr int kPitchesPerOctave = 12;
constexpr std::uint8_t kNoteOnMessage = 0x90;
// Drops the channel from a status byte: 0x93 becomes 0x90, a Note On whatever its channel.
constexpr std::uint8_t kMessageMask = 0xF0;
constexpr std::string_view kClefChange = "<attributes><clef>";
// The clefs the writer writes: treble, bass and treble an octave up.
constexpr std::array<std::string_view, 3> kClefs = {
    "<sign>G</sign><line>2</line></clef>",
    "<sign>F</sign><line>4</line></clef>",
    "<sign>G</sign><line>2</line><clef-octave-change>1</clef-octave-change></clef>",
};

// The text between `open` and the next `close`, or nothing.
std::string_view field(std::string_view line, std::string_view open, std::string_view close = "<") {
    const std::size_t from = line.find(open);
    if (from == std::string_view::npos) return {};
    const std::size_t start = from + open.size();
    const std::size_t end = line.find(close, start);
    // Without its closing text a field reads as empty, which number() then refuses.
    return end == std::string_view::npos ? std::string_view{} : line.substr(start, end - start);
}

bool number(std::string_view text, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "12a" stops early and fails, and so does a value too large
    // for the type.
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Dynamics written as the writer writes them, to a hundredth: "111.11".
bool dynamics(std::string_view text, long long& hundredths) {
    const std::size_t point = text.find('.');
    long long whole = 0;
    long long fraction = 0;
    // The point and exactly two digits must remain: in "111.11" the size is 6 and the point is at
    // 3, which leaves 3.
    if (point == std::string_view::npos || text.size() - point != 3 || !number(text.substr(0, point), whole) ||
        !number(text.substr(point + 1), fraction)) {
        return false;
    }
    // "111.11" gives 11111, which velocity_of turns into (99999 + 500) / 1000 = 100.
    hundredths = whole * 100 + fraction;
    return true;
}

// 0.9 times the dynamics, rounded to the nearest velocity.
long long velocity_of(long long hundredths) { return (hundredths * kVelocityPerThousandHundredths + 500) / 1000; }

// What a note's line holds, read tag by tag in one pass.
struct NoteLine {
    // Views into the line that was read, so they last only as long as the score's text. Empty
    // means the tag was missing or held nothing.
    std::string_view dynamics, step, alter, octave, duration, voice;
    bool chord = false;
    bool rest = false;
    bool tie_stop = false;
    bool tie_start = false;
};

// Goes from one '<' to the next and keeps the tags it knows; others are passed over. For
// "<duration>4</duration>" the name is "duration", the attributes are empty and the text is "4".
NoteLine note_line(std::string_view line) {
    NoteLine note;
    const auto until = [&](std::size_t at, auto stop) {
        while (at < line.size() && !stop(line[at])) ++at;
        return at;
    };
    for (std::size_t at = until(0, [](char c) { return c == '<'; }); at < line.size();) {
        // A closing tag holds nothing read.
        if (at + 1 < line.size() && line[at + 1] == '/') {
            at = until(at + 1, [](char c) { return c == '<'; });
            continue;
        }
        const std::size_t name_end = until(at + 1, [](char c) { return c == ' ' || c == '/' || c == '>'; });
        const std::size_t close = until(name_end, [](char c) { return c == '>'; });
        const std::size_t text_end = until(close, [](char c) { return c == '<'; });
        const std::string_view name = line.substr(at + 1, name_end - at - 1);
        // Runs up to the '>', so an empty tag keeps its leading space and its slash. The test for
        // a tie's type compares against exactly that form.
        const std::string_view attributes = line.substr(name_end, close - name_end);
        // If no '>' was found, both positions are the line's end, and substr from one past it
        // would throw.
        const std::string_view text = close < text_end ? line.substr(close + 1, text_end - close - 1) : "";
        if (name == "note") note.dynamics = field(attributes, "dynamics=\"", "\"");
        else if (name == "step") note.step = text;
        else if (name == "alter") note.alter = text;
        else if (name == "octave") note.octave = text;
        else if (name == "duration") note.duration = text;
        else if (name == "voice") note.voice = text;
        else if (name == "chord") note.chord = true;
        else if (name == "rest") note.rest = true;
        else if (name == "tie") (attributes == " type=\"stop\"/" ? note.tie_stop : note.tie_start) = true;
        at = text_end;
    }
    return note;
}

// Gives the MIDI pitch, in which octave 4 starts at 60. E flat in octave 4 is (4 + 1) * 12 + 4 - 1
// = 63. An absent alter counts as 0.
bool pitch_of(const NoteLine& note, int& pitch) {
    long long octave = 0;
    if (note.step.size() != 1 || kLetters.find(note.step[0]) == std::string_view::npos ||
        !number(note.octave, octave)) {
        return false;
    }
    long long alter = 0;
    if (!note.alter.empty() && !number(note.alter, alter)) return false;
    pitch = static_cast<int>((octave + 1) * kPitchesPerOctave + kNaturals[kLetters.find(note.step[0])] + alter);
    return true;
}

// Score notes arrive voice by voice and MIDI notes in order of release, so both lists need one
// common order before they can be compared by index.
void sort_notes(std::vector<Note>& notes) {
    std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        return std::tie(a.onset, a.pitch, a.length) < std::tie(b.onset, b.pitch, b.length);
    });
}

// Reads one part's lines, from its <part> to its </part>.
class PartReader {
public:
    // Empty while all is well, else what went wrong.
    std::string line(std::string_view line) {
        // Tested before the clef flag, which stays set past </measure> until the next measure
        // clears it.
        if (line.starts_with("<measure ")) return measure(line);
        if (clef_changed_ && line != "</measure>") return "a clef change before its measure's end";
        // Must come before the test for "<attributes>", which a clef change also starts with.
        if (line.starts_with(kClefChange)) return clef_change(line);
        if (line.starts_with("<attributes>")) return attributes(line);
        if (line.starts_with("<backup>")) return backup(line);
        if (line.starts_with("<note")) return note(line);
        if (line == "</measure>") return at_ == measure_end() ? "" : "a voice ends short of its measure's end";
        return "";
    }

    // Moves the notes out, so the reader is spent afterwards. A tie still open here never met its
    // other end.
    std::string finish(Part& part) {
        if (!open_.empty()) return "a tie to nothing";
        if (clef_changed_) return "a clef change after the last measure";
        part.notes = std::move(done_);
        sort_notes(part.notes);
        part.measures = measures_;
        return measures_ == 0 ? "a part with no measures" : "";
    }

private:
    // The count already includes the measure being read: in the third measure of 16 steps this is
    // 48.
    std::int64_t measure_end() const { return static_cast<std::int64_t>(measures_) * measure_steps_; }

    // Sets the length of a measure: 4/4 gives 4 * 16 / 4 = 16 steps, 3/8 gives 6. Four divisions
    // to a quarter note make one unit of duration equal one step, so durations need no conversion.
    // The position goes back to 0, which is the start of the first measure only, so the time
    // signature belongs there.
    std::string attributes(std::string_view line) {
        long long beats = 0;
        long long beat_type = 0;
        if (field(line, "<divisions>") != "4") return "divisions other than 4";
        if (!number(field(line, "<beats>"), beats) || !number(field(line, "<beat-type>"), beat_type) ||
            beat_type <= 0 || beats * kStepsPerWhole % beat_type != 0) {
            return "a time signature off the step grid";
        }
        measure_steps_ = beats * kStepsPerWhole / beat_type;
        at_ = 0;
        return "";
    }

    // A clef alone, for the next measure, after every voice of this one.
    std::string clef_change(std::string_view line) {
        if (at_ != measure_end()) return "a clef change before its measure's end";
        clef_changed_ = true;
        // What is left still ends in "</clef>", as the entries of kClefs do.
        const std::string_view clef = field(line, kClefChange, "</attributes>");
        return std::find(kClefs.begin(), kClefs.end(), clef) == kClefs.end() ? "a clef change to no clef" : "";
    }

    std::string measure(std::string_view line) {
        long long n = 0;
        if (!number(field(line, "number=\"", "\""), n) || n != measures_ + 1) return "measures out of order";
        ++measures_;
        // In the first measure the length is still 0, so this gives 0 until the time signature is
        // read.
        at_ = measure_end() - measure_steps_;
        clef_changed_ = false;
        return "";
    }

    std::string backup(std::string_view line) {
        long long steps = 0;
        if (at_ != measure_end()) return "a voice ends short of its measure's end";
        if (!number(field(line, "<duration>"), steps) || steps != measure_steps_) return "a backup of part of a measure";
        // Back at the measure's start, where the next voice begins.
        at_ -= steps;
        return "";
    }

    std::string note(std::string_view line) {
        const NoteLine note = note_line(line);
        long long steps = 0;
        long long voice = 0;
        if (measure_steps_ == 0) return "a note before the time signature";
        if (!number(note.duration, steps) || steps <= 0) return "a note without a duration";
        if (!number(note.voice, voice)) return "a note without a voice";
        // Before any note the last length is 0, which no accepted duration equals, so a part
        // cannot open with a chord's later note.
        if (note.chord && steps != last_steps_) return "a chord's notes of different lengths";
        // A chord's later notes share the onset of the note before them and leave the position
        // alone; otherwise the chord would count several times towards filling the measure.
        const std::int64_t onset = note.chord ? last_onset_ : at_;
        if (!note.chord) {
            at_ += steps;
            if (at_ > measure_end()) return "a note past its measure's end";
        }
        last_onset_ = onset;
        last_steps_ = steps;
        // A rest has moved the position by now and adds no note.
        if (note.rest) return note.chord ? "a rest in a chord" : "";
        return pitched(note, onset, steps, voice);
    }

    std::string pitched(const NoteLine& note, std::int64_t onset, std::int64_t steps, long long voice) {
        int pitch = 0;
        if (!pitch_of(note, pitch)) return "a note without a pitch";
        long long hundredths = 0;
        if (!dynamics(note.dynamics, hundredths)) return "a note without dynamics to a hundredth";
        const auto key = std::make_pair(voice, pitch);
        Note sounded{onset, steps, pitch, static_cast<int>(velocity_of(hundredths))};
        // Stop is handled before start, so a note in the middle of a chain is taken out,
        // lengthened and put back. A note at step 12 for 4, tied to one at 16 for 16, becomes one
        // at 12 for 20.
        if (note.tie_stop) {
            const auto tied = open_.find(key);
            if (tied == open_.end() || tied->second.onset + tied->second.length != onset) return "a tie from nothing";
            if (tied->second.velocity != sounded.velocity) return "a tied note at another velocity";
            // Keeps the onset and velocity of the chain's first note; only the length grows.
            sounded = tied->second;
            sounded.length += steps;
            open_.erase(tied);
        }
        if (note.tie_start) {
            open_[key] = sounded;
        } else {
            done_.push_back(sounded);
        }
        return "";
    }

    // Zero until the time signature is read, which is how note() knows that none has come.
    std::int64_t measure_steps_ = 0;
    int measures_ = 0;
    bool clef_changed_ = false;  // for the next measure, so this one is done
    std::int64_t at_ = 0;  // where the voice being read has got to
    // Onset and length of the latest note or rest, for the chord notes that may follow it.
    std::int64_t last_onset_ = 0;
    std::int64_t last_steps_ = 0;
    std::map<std::pair<long long, int>, Note> open_;  // tied on, by voice and pitch
    std::vector<Note> done_;
};

}  // namespace

Result read(std::string_view text) {
    Result result;
    std::optional<PartReader> part;
    int line_number = 0;
    for (std::size_t at = 0; at < text.size() && result.ok();) {
        // A last line without a newline gives npos, which min turns into the text's end.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        if (line.starts_with("<part id=")) {
            // A new reader for each part, so that no position, tie or measure count carries over.
            part.emplace();
        } else if (line == "</part>" && part) {
            result.parts.emplace_back();
            result.error = part->finish(result.parts.back());
            part.reset();
        } else if (part) {
            result.error = part->line(line);
        }
        if (!result.error.empty()) result.error = "line " + std::to_string(line_number) + ": " + result.error;
    }
    // Catches a text cut off after its last complete part, which the line reader would accept.
    if (result.ok() && !text.ends_with("</score-partwise>\n")) result.error = "the score does not end";
    if (result.ok() && result.parts.empty()) result.error = "no parts";
    for (const Part& p : result.parts) {
        if (result.ok() && p.measures != result.parts.front().measures) result.error = "parts of different lengths";
    }
    return result;
}

std::vector<Note> notes_of(const smf_check::Track& track, std::uint32_t ticks_per_step) {
    std::vector<Note> notes;
    // At most one sounding note for each pitch; its length stays 0 until release() works it out.
    std::array<std::optional<Note>, 128> sounding;
    std::uint64_t now = 0;
    const auto release = [&](int pitch) {
        std::optional<Note>& note = sounding[static_cast<std::size_t>(pitch)];
        if (!note) return;
        // Both ends are rounded down to a step before subtracting. At 48 ticks a step, a strike at
        // tick 96 released at 240 has onset 2 and length 5 - 2 = 3.
        note->length = static_cast<std::int64_t>(now / ticks_per_step) - note->onset;
        if (note->length > 0) notes.push_back(*note);
        note.reset();
    };
    for (const smf_check::Event& event : track.events) {
        // Added before any event is skipped, since skipped events take up time too.
        now += event.delta;
        // Only Note On messages count, so a release has to be a Note On with velocity 0; a Note
        // Off message would not end a note.
        if (event.status == smf_check::kMetaStatus || (event.status & kMessageMask) != kNoteOnMessage) continue;
        const int pitch = event.data[0];
        // Comes before the new strike is stored, so striking a sounding pitch again ends the old
        // note rather than overwriting it.
        release(pitch);
        if (event.data[1] != 0) {
            sounding[pitch] = Note{static_cast<std::int64_t>(now / ticks_per_step), 0, pitch, event.data[1]};
        }
    }
    // Notes still sounding end at the track's last event, since the time now includes its delta.
    for (int pitch = 0; pitch < 128; ++pitch) release(pitch);
    sort_notes(notes);
    return notes;
}

}  // namespace score_check
