#include "score_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <tuple>

namespace {

// The MusicXML the writer speaks, tag by tag. A note and a rest are each
// one line, so the text reads line by line.
namespace mx {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
    "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
    "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
    "<score-partwise version=\"4.0\">\n"
    "<work><work-title>";
constexpr std::string_view kAfterTitle =
    "</work-title></work>\n"
    "<identification><encoding><software>Tombrel</software></encoding></identification>\n"
    "<part-list>\n";
constexpr std::string_view kPartListEnd = "</part-list>\n";
constexpr std::string_view kScoreEnd = "</score-partwise>\n";

constexpr std::string_view kScorePart = "<score-part id=\"P";
constexpr std::string_view kPartName = "\"><part-name>Staff-";
constexpr std::string_view kInstrument = "</part-name><score-instrument id=\"P";
constexpr std::string_view kInstrumentName = "-I1\"><instrument-name>";
constexpr std::string_view kMidiInstrument = "</instrument-name></score-instrument><midi-instrument id=\"P";
constexpr std::string_view kMidiChannel = "-I1\"><midi-channel>";
constexpr std::string_view kMidiProgram = "</midi-channel><midi-program>";
// Volume 100 is the full 127 of the file's channel volume, pan 0 its centre.
constexpr std::string_view kScorePartEnd =
    "</midi-program><volume>100</volume><pan>0</pan></midi-instrument></score-part>\n";

constexpr std::string_view kPart = "<part id=\"P";
constexpr std::string_view kTagEnd = "\">\n";
constexpr std::string_view kPartEnd = "</part>\n";
constexpr std::string_view kMeasure = "<measure number=\"";
constexpr std::string_view kMeasureEnd = "</measure>\n";
constexpr std::string_view kFinalBarline = "<barline location=\"right\"><bar-style>light-heavy</bar-style></barline>\n";

// No key signature: C major, every accidental written where it falls.
constexpr std::string_view kAttributes =
    "<attributes><divisions>4</divisions><key><fifths>0</fifths></key><time><beats>";
constexpr std::string_view kBeatType = "</beats><beat-type>";
constexpr std::string_view kTimeEnd = "</beat-type></time>";
constexpr std::string_view kAttributesEnd = "</attributes>\n";
constexpr std::string_view kClefChange = "<attributes>";

constexpr std::string_view kMetronome =
    "<direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>";
constexpr std::string_view kSoundTempo = "</per-minute></metronome></direction-type><sound tempo=\"";
constexpr std::string_view kDirectionEnd = "\"/></direction>\n";

constexpr std::string_view kBackup = "<backup><duration>";
constexpr std::string_view kBackupEnd = "</duration></backup>\n";

constexpr std::string_view kNote = "<note>";
constexpr std::string_view kNoteDynamics = "<note dynamics=\"";
constexpr std::string_view kDynamicsEnd = "\">";
constexpr std::string_view kChord = "<chord/>";
constexpr std::string_view kRest = "<rest/>";
constexpr std::string_view kMeasureRest = "<rest measure=\"yes\"/>";
constexpr std::string_view kStep = "<pitch><step>";
constexpr std::string_view kSharp = "</step><alter>1</alter><octave>";
constexpr std::string_view kOctave = "</step><octave>";
constexpr std::string_view kPitchEnd = "</octave></pitch>";
constexpr std::string_view kDuration = "<duration>";
constexpr std::string_view kDurationEnd = "</duration>";
constexpr std::string_view kTieStop = "<tie type=\"stop\"/>";
constexpr std::string_view kTieStart = "<tie type=\"start\"/>";
constexpr std::string_view kVoice = "<voice>";
constexpr std::string_view kVoiceEnd = "</voice>";
constexpr std::string_view kType = "<type>";
constexpr std::string_view kTypeEnd = "</type>";
constexpr std::string_view kDot = "<dot/>";
constexpr std::string_view kAccidentalSharp = "<accidental>sharp</accidental>";
constexpr std::string_view kAccidentalNatural = "<accidental>natural</accidental>";
constexpr std::string_view kNotations = "<notations>";
constexpr std::string_view kTiedStop = "<tied type=\"stop\"/>";
constexpr std::string_view kTiedStart = "<tied type=\"start\"/>";
constexpr std::string_view kNotationsEnd = "</notations>";
constexpr std::string_view kNoteEnd = "</note>\n";

}  // namespace mx

// General MIDI's instruments, by program counted from 0.
constexpr std::array<std::string_view, 128> kInstrumentNames = {
    "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honky-tonk Piano",
    "Electric Piano 1", "Electric Piano 2", "Harpsichord", "Clavinet",
    "Celesta", "Glockenspiel", "Music Box", "Vibraphone",
    "Marimba", "Xylophone", "Tubular Bells", "Dulcimer",
    "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ",
    "Reed Organ", "Accordion", "Harmonica", "Tango Accordion",
    "Acoustic Guitar (nylon)", "Acoustic Guitar (steel)", "Electric Guitar (jazz)", "Electric Guitar (clean)",
    "Electric Guitar (muted)", "Overdriven Guitar", "Distortion Guitar", "Guitar Harmonics",
    "Acoustic Bass", "Electric Bass (finger)", "Electric Bass (pick)", "Fretless Bass",
    "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2",
    "Violin", "Viola", "Cello", "Contrabass",
    "Tremolo Strings", "Pizzicato Strings", "Orchestral Harp", "Timpani",
    "String Ensemble 1", "String Ensemble 2", "Synth Strings 1", "Synth Strings 2",
    "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit",
    "Trumpet", "Trombone", "Tuba", "Muted Trumpet",
    "French Horn", "Brass Section", "Synth Brass 1", "Synth Brass 2",
    "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax",
    "Oboe", "English Horn", "Bassoon", "Clarinet",
    "Piccolo", "Flute", "Recorder", "Pan Flute",
    "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina",
    "Lead 1 (square)", "Lead 2 (sawtooth)", "Lead 3 (calliope)", "Lead 4 (chiff)",
    "Lead 5 (charang)", "Lead 6 (voice)", "Lead 7 (fifths)", "Lead 8 (bass + lead)",
    "Pad 1 (new age)", "Pad 2 (warm)", "Pad 3 (polysynth)", "Pad 4 (choir)",
    "Pad 5 (bowed)", "Pad 6 (metallic)", "Pad 7 (halo)", "Pad 8 (sweep)",
    "FX 1 (rain)", "FX 2 (soundtrack)", "FX 3 (crystal)", "FX 4 (atmosphere)",
    "FX 5 (brightness)", "FX 6 (goblins)", "FX 7 (echoes)", "FX 8 (sci-fi)",
    "Sitar", "Banjo", "Shamisen", "Koto",
    "Kalimba", "Bagpipe", "Fiddle", "Shanai",
    "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock",
    "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal",
    "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet",
    "Telephone Ring", "Helicopter", "Applause", "Gunshot",
};
// The most characters a text of the table takes.
template <typename Table, typename Text>
constexpr std::size_t longest(const Table& table, Text text) {
    std::size_t most = 0;
    for (const auto& entry : table) most = std::max(most, text(entry).size());
    return most;
}

constexpr std::size_t kLongestInstrumentName = longest(kInstrumentNames, [](std::string_view name) { return name; });

// Every pitch class spelt with a sharp where it needs one.
constexpr std::array<bool, 12> kSharps = {false, true, false, true, false, false, true, false, true, false, true, false};
constexpr std::int32_t kPitchesPerOctave = 12;
constexpr std::int32_t kNamesPerOctave = 7;  // C to B
constexpr std::int32_t kOctaves = 10;        // 0 to 9
constexpr std::int32_t kLowestPitch = 12;    // C0: MusicXML's octaves start at 0
constexpr std::int32_t kStepsPerWhole = 4 * kStepsPerQuarter;

// The clefs, each with the note names (counted from C0, seven an octave)
// on the bottom and top lines of its staff. Every part reads treble or
// bass; an instrument written an octave or two below its sound (celesta,
// glockenspiel, xylophone) reads treble an octave up too.
struct Clef {
    std::string_view tags;
    std::int32_t bottom_line;
    std::int32_t top_line;
};
constexpr std::array<Clef, 3> kClefs = {{
    {"<clef><sign>G</sign><line>2</line></clef>", 30, 38},  // E4 to F5
    {"<clef><sign>F</sign><line>4</line></clef>", 18, 26},  // G2 to A3
    {"<clef><sign>G</sign><line>2</line><clef-octave-change>1</clef-octave-change></clef>", 37, 45},
}};
constexpr std::size_t kPlainClefs = 2;  // the clefs every part reads, first in kClefs
constexpr std::array<std::int32_t, 3> kOctaveUpPrograms = {8, 9, 13};  // celesta, glockenspiel, xylophone
// A part changes clef at a measure whose notes struck another clef would
// spare this many ledger lines or more. Between treble and bass a lone note
// far off the staff is spared six at most (their staves lie six lines
// apart), so it keeps the clef in force.
constexpr std::int64_t kClefChangeSaving = 8;
constexpr std::size_t kLongestClef = longest(kClefs, [](const Clef& clef) { return clef.tags; });

// The values a note or rest is written in, longest first, each with the
// step within the measure it must start on (a multiple of its own undotted
// length, or for a dotted value of twice that), so that a length breaks
// at the beats.
struct Value {
    std::int32_t steps;
    std::int32_t starts_on;
    std::string_view type;
    bool dotted;
};
constexpr std::array<Value, 8> kValues = {{
    {16, 16, "whole", false},
    {12, 16, "half", true},
    {8, 8, "half", false},
    {6, 8, "quarter", true},
    {4, 4, "quarter", false},
    {3, 4, "eighth", true},
    {2, 2, "eighth", false},
    {1, 1, "16th", false},
}};
constexpr std::size_t kLongestType = longest(kValues, [](const Value& value) { return value.type; });

// MusicXML's dynamics are a percentage of velocity 90, written to a
// hundredth so that rounding 0.9 times it gives the velocity back.
constexpr std::int32_t kForteVelocity = 90;
constexpr std::int32_t kHundredthsPerForte = 10'000;

struct Range {
    std::int32_t low;
    std::int32_t high;
};
constexpr std::int32_t kMaxTracks = 9;  // the file's channels below the percussion channel
constexpr Range kTrackCounts = {1, kMaxTracks};
constexpr Range kNumerators = {1, 32};
constexpr Range kDenominators = {1, 16};  // and a power of two
constexpr Range kTempos = {1, 60'000'000};
constexpr Range kDataBytes = {0, 127};
constexpr Range kPitches = {kLowestPitch, 127};
constexpr Range kWaits = {0, std::numeric_limits<std::int32_t>::max()};

// The most characters a number of each field takes.
constexpr std::size_t kTrackDigits = 1;
constexpr std::size_t kProgramDigits = 3;
constexpr std::size_t kMeasureDigits = 4;   // kMaxScoreSteps measures of one step at most
constexpr std::size_t kDurationDigits = 3;  // a measure of 32 whole notes
constexpr std::size_t kTempoDigits = 8;
constexpr std::size_t kDynamicsChars = 6;   // 141.11
constexpr std::size_t kMostEscapedChar = 6;  // &quot;

constexpr std::size_t kMostNoteBytes =
    mx::kNoteDynamics.size() + kDynamicsChars + mx::kDynamicsEnd.size() + mx::kChord.size() + mx::kStep.size() + 1 +
    mx::kSharp.size() + 1 + mx::kPitchEnd.size() + mx::kDuration.size() + kDurationDigits + mx::kDurationEnd.size() +
    mx::kTieStop.size() + mx::kTieStart.size() + mx::kVoice.size() + 1 + mx::kVoiceEnd.size() + mx::kType.size() +
    kLongestType + mx::kTypeEnd.size() + mx::kDot.size() + mx::kAccidentalNatural.size() + mx::kNotations.size() +
    mx::kTiedStop.size() + mx::kTiedStart.size() + mx::kNotationsEnd.size() + mx::kNoteEnd.size();
constexpr std::size_t kMostPartBytes =
    mx::kScorePart.size() + kTrackDigits + mx::kPartName.size() + kTrackDigits + mx::kInstrument.size() +
    kTrackDigits + mx::kInstrumentName.size() + kLongestInstrumentName + mx::kMidiInstrument.size() + kTrackDigits +
    mx::kMidiChannel.size() + kTrackDigits + mx::kMidiProgram.size() + kProgramDigits + mx::kScorePartEnd.size() +
    mx::kPart.size() + kTrackDigits + mx::kTagEnd.size() + mx::kPartEnd.size() + mx::kAttributes.size() +
    2 * kDurationDigits + mx::kBeatType.size() + mx::kTimeEnd.size() + kLongestClef + mx::kAttributesEnd.size() +
    mx::kMetronome.size() + 2 * kTempoDigits + mx::kSoundTempo.size() + mx::kDirectionEnd.size() +
    mx::kFinalBarline.size();
constexpr std::size_t kMostMeasureBytes = mx::kMeasure.size() + kMeasureDigits + mx::kTagEnd.size() +
                                          mx::kClefChange.size() + kLongestClef + mx::kAttributesEnd.size() +
                                          mx::kMeasureEnd.size();
constexpr std::size_t kMostBackupBytes = mx::kBackup.size() + kDurationDigits + mx::kBackupEnd.size();
constexpr std::size_t kFixedBytes = mx::kHeader.size() + mx::kAfterTitle.size() + mx::kPartListEnd.size() +
                                    mx::kScoreEnd.size();

struct Note {
    std::int32_t onset;   // steps from the start
    std::int32_t length;  // steps; 0 while it sounds
    std::uint8_t pitch;
    std::uint8_t velocity;
    std::uint8_t voice;  // from 0
};

struct Track {
    std::int32_t program = 0;
    Note* notes = nullptr;
    std::size_t count = 0;
    std::int32_t voices = 1;
    std::int32_t steps = 0;
    std::int64_t note_steps = 0;  // the notes' lengths added up
};

struct Piece {
    std::int32_t track_count = 0;
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
    std::int32_t tempo = 0;
    std::array<Track, kMaxTracks> tracks{};
    std::int32_t measure_steps = 0;
    std::int32_t measures = 0;
};

struct FreeNotes {
    void operator()(Note* notes) const noexcept { std::free(notes); }
};

// Takes the stream's values in order, each held to a range.
class Reader {
public:
    explicit Reader(std::span<const std::int32_t> values) : values_(values) {}

    ScoreFault fault() const { return fault_; }

    // The next value when it lies in the range; otherwise false, and fault
    // says why.
    bool take(Range range, std::int32_t& value) {
        if (at_ == values_.size()) return fail(ScoreFault::ran_out);
        value = values_[at_++];
        return (value >= range.low && value <= range.high) || fail(ScoreFault::bad_value);
    }

    // Takes END_OF_TRACK when it comes next.
    bool ends_track() {
        if (at_ == values_.size() || values_[at_] != END_OF_TRACK) return false;
        ++at_;
        return true;
    }

    bool fail(ScoreFault fault) {
        fault_ = fault;
        return false;
    }

private:
    std::span<const std::int32_t> values_;
    std::size_t at_ = 0;
    ScoreFault fault_ = ScoreFault::none;
};

constexpr bool is_power_of_two(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Reads the plan: track count, time signature and tempo.
bool read_plan(Reader& reader, Piece& piece) {
    if (!reader.take(kTrackCounts, piece.track_count) || !reader.take(kNumerators, piece.numerator) ||
        !reader.take(kDenominators, piece.denominator) || !reader.take(kTempos, piece.tempo)) {
        return false;
    }
    if (!is_power_of_two(piece.denominator)) return reader.fail(ScoreFault::bad_value);
    piece.measure_steps = piece.numerator * kStepsPerWhole / piece.denominator;
    return true;
}

// The note each pitch of a track sounds, while it sounds.
class Sounding {
public:
    Sounding() { notes_.fill(nullptr); }

    void strike(Note& note) { notes_[note.pitch] = &note; }

    // Ends the pitch's note, if it sounds, at `now`; false when that leaves
    // the note no length.
    bool release(std::int32_t pitch, std::int32_t now) {
        Note*& note = notes_[static_cast<std::size_t>(pitch)];
        if (note == nullptr) return true;
        note->length = now - note->onset;
        const bool has_length = note->length > 0;
        note = nullptr;
        return has_length;
    }

    bool release_all(std::int32_t now) {
        bool all_have_length = true;
        for (std::int32_t pitch = 0; pitch < static_cast<std::int32_t>(notes_.size()); ++pitch) {
            all_have_length = release(pitch, now) && all_have_length;
        }
        return all_have_length;
    }

private:
    std::array<Note*, 128> notes_;
};

// A track's program and (pitch, velocity, wait) triples up to END_OF_TRACK,
// as notes from `notes` on, which has room for every note the stream holds.
bool read_track(Reader& reader, Track& track, Note* notes) {
    if (!reader.take(kDataBytes, track.program)) return false;
    track.notes = notes;
    Sounding sounding;
    std::int32_t now = 0;
    std::int32_t pitch = 0;
    std::int32_t velocity = 0;
    std::int32_t wait = 0;
    while (!reader.ends_track()) {
        if (!reader.take(kPitches, pitch) || !reader.take(kDataBytes, velocity) || !reader.take(kWaits, wait)) {
            return false;
        }
        // A strike of a pitch that sounds ends its note first.
        if (!sounding.release(pitch, now)) return reader.fail(ScoreFault::unnotatable);
        if (velocity > 0) {
            Note& note = notes[track.count++];
            note = {now, 0, static_cast<std::uint8_t>(pitch), static_cast<std::uint8_t>(velocity), 0};
            sounding.strike(note);
        }
        if (wait > kMaxScoreSteps - now) return reader.fail(ScoreFault::too_long);
        now += wait;
    }
    track.steps = now;
    return sounding.release_all(now) || reader.fail(ScoreFault::unnotatable);
}

bool same_chord(const Note& a, const Note& b) { return a.onset == b.onset && a.length == b.length; }

// Note names from C, by pitch class.
constexpr std::array<std::int32_t, 12> kNoteNames = {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
constexpr std::string_view kNoteLetters = "CDEFGAB";

// The line or space a pitch sits on, as its note name counted from C0.
constexpr std::int32_t staff_place(std::int32_t pitch) {
    return (pitch / kPitchesPerOctave - 1) * kNamesPerOctave + kNoteNames[static_cast<std::size_t>(pitch % kPitchesPerOctave)];
}

constexpr std::int32_t ledger_lines(std::int32_t place, const Clef& clef) {
    if (place < clef.bottom_line) return (clef.bottom_line - place) / 2;
    if (place > clef.top_line) return (place - clef.top_line) / 2;
    return 0;
}

using ClefCosts = std::array<std::int64_t, kClefs.size()>;

bool reads_octave_up(std::int32_t program) {
    return std::find(kOctaveUpPrograms.begin(), kOctaveUpPrograms.end(), program) != kOctaveUpPrograms.end();
}

// The clef of each measure of a part in turn: from the first measure to
// the first with notes, the clef those notes need the fewest ledger lines
// on; then the clef in force until another spares the notes struck in a
// measure kClefChangeSaving ledger lines.
class PartClefs {
public:
    PartClefs(std::span<const Note> notes, std::int32_t program, std::int32_t measure_steps)
        : notes_(notes), offered_(reads_octave_up(program) ? kClefs.size() : kPlainClefs) {
        if (!notes.empty()) clef_ = best(costs((notes.front().onset / measure_steps + 1) * measure_steps));
    }

    std::size_t clef() const { return clef_; }

    // Moves on to the measure after the last, which ends at `end`; true when
    // it changes clef.
    bool next_measure(std::int32_t end) {
        const ClefCosts measure = costs(end);
        const std::size_t better = best(measure);
        if (measure[clef_] - measure[better] < kClefChangeSaving) return false;
        clef_ = better;
        return true;
    }

private:
    // The ledger lines on each clef of the notes struck before `end` not yet
    // counted.
    ClefCosts costs(std::int32_t end) {
        ClefCosts ledgers{};
        for (; next_ < notes_.size() && notes_[next_].onset < end; ++next_) {
            const std::int32_t place = staff_place(notes_[next_].pitch);
            for (std::size_t k = 0; k < offered_; ++k) ledgers[k] += ledger_lines(place, kClefs[k]);
        }
        return ledgers;
    }

    // The offered clef with the fewest, treble first where two tie.
    std::size_t best(const ClefCosts& ledgers) const {
        const auto fewest = std::min_element(ledgers.begin(), ledgers.begin() + offered_);
        return static_cast<std::size_t>(fewest - ledgers.begin());
    }

    std::span<const Note> notes_;
    std::size_t offered_;  // the first clefs of kClefs
    std::size_t next_ = 0;  // the first note not yet counted
    std::size_t clef_ = 0;  // treble
};

// Orders a track's notes by onset, makes chords of those that start and end
// together, and gives each chord the lowest voice free at its onset; false
// when a chord finds no voice free.
bool arrange(Track& track) {
    const std::span<Note> notes(track.notes, track.count);
    std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        return std::tie(a.onset, a.length, a.pitch) < std::tie(b.onset, b.length, b.pitch);
    });
    std::array<std::int32_t, kMaxVoices> free_from{};
    for (std::size_t first = 0; first < notes.size();) {
        const Note& chord = notes[first];
        const auto voice =
            std::find_if(free_from.begin(), free_from.end(), [&](std::int32_t free) { return free <= chord.onset; });
        if (voice == free_from.end()) return false;
        *voice = chord.onset + chord.length;
        track.voices = std::max(track.voices, static_cast<std::int32_t>(voice - free_from.begin()) + 1);
        std::size_t end = first;
        for (; end < notes.size() && same_chord(notes[end], chord); ++end) {
            notes[end].voice = static_cast<std::uint8_t>(voice - free_from.begin());
            track.note_steps += notes[end].length;
        }
        first = end;
    }
    return true;
}

// The whole piece, read and arranged, into `piece`; its notes go into
// `notes`, which has room for all of them.
ScoreFault read_piece(std::span<const std::int32_t> values, Piece& piece, Note* notes) {
    Reader reader(values);
    if (!read_plan(reader, piece)) return reader.fault();
    std::int32_t longest = 0;
    for (std::int32_t k = 0; k < piece.track_count; ++k) {
        Track& track = piece.tracks[static_cast<std::size_t>(k)];
        if (!read_track(reader, track, notes)) return reader.fault();
        if (!arrange(track)) return ScoreFault::unnotatable;
        notes += track.count;
        longest = std::max(longest, track.steps);
    }
    piece.measures = std::max(1, (longest + piece.measure_steps - 1) / piece.measure_steps);
    return ScoreFault::none;
}

// The most bytes the piece's text can take. A voice's notes and rests each
// last a step at least, and each note of a chord after the first adds one
// more per piece of its length.
std::uint64_t score_bound(const Piece& piece, std::size_t title_size) {
    const std::uint64_t part_steps = static_cast<std::uint64_t>(piece.measures) * piece.measure_steps;
    std::uint64_t bytes = kFixedBytes + title_size * kMostEscapedChar;
    for (std::int32_t k = 0; k < piece.track_count; ++k) {
        const Track& track = piece.tracks[static_cast<std::size_t>(k)];
        const auto voices = static_cast<std::uint64_t>(track.voices);
        bytes += kMostPartBytes;
        bytes += static_cast<std::uint64_t>(piece.measures) * (kMostMeasureBytes + (voices - 1) * kMostBackupBytes);
        bytes += (voices * part_steps + static_cast<std::uint64_t>(track.note_steps)) * kMostNoteBytes;
    }
    return bytes;
}

// Appends to a block that score_bound made large enough.
class Text {
public:
    explicit Text(char* block) : begin_(block), at_(block) {}

    std::size_t size() const { return static_cast<std::size_t>(at_ - begin_); }

    void put(std::string_view text) {
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
    }
    void put(char c) { *at_++ = c; }

    void number(std::int32_t value) {
        std::array<char, 10> digits{};
        std::size_t count = 0;
        auto left = static_cast<std::uint32_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + left % 10);
            left /= 10;
        } while (left != 0);
        while (count != 0) put(digits[--count]);
    }

    // Text with XML's special characters as entities.
    void escaped(std::string_view text) {
        for (const char c : text) {
            switch (c) {
                case '&': put("&amp;"); break;
                case '<': put("&lt;"); break;
                case '>': put("&gt;"); break;
                case '"': put("&quot;"); break;
                default: put(c);
            }
        }
    }

private:
    char* begin_;
    char* at_;
};

void put_score_part(Text& out, const Track& track, std::int32_t number) {
    out.put(mx::kScorePart);
    out.number(number);
    out.put(mx::kPartName);
    out.number(number);
    out.put(mx::kInstrument);
    out.number(number);
    out.put(mx::kInstrumentName);
    out.put(kInstrumentNames[static_cast<std::size_t>(track.program)]);
    out.put(mx::kMidiInstrument);
    out.number(number);
    out.put(mx::kMidiChannel);
    out.number(number);
    out.put(mx::kMidiProgram);
    out.number(track.program + 1);  // MusicXML counts programs from 1
    out.put(mx::kScorePartEnd);
}

void put_attributes(Text& out, const Piece& piece, std::size_t clef) {
    out.put(mx::kAttributes);
    out.number(piece.numerator);
    out.put(mx::kBeatType);
    out.number(piece.denominator);
    out.put(mx::kTimeEnd);
    out.put(kClefs[clef].tags);
    out.put(mx::kAttributesEnd);
}

// A change of clef, after every voice of a measure.
void put_clef(Text& out, std::size_t clef) {
    out.put(mx::kClefChange);
    out.put(kClefs[clef].tags);
    out.put(mx::kAttributesEnd);
}

void put_tempo(Text& out, std::int32_t tempo) {
    out.put(mx::kMetronome);
    out.number(tempo);
    out.put(mx::kSoundTempo);
    out.number(tempo);
    out.put(mx::kDirectionEnd);
}

// A measure being written: its steps, and the accidental in force on each
// line and space of the staff (none at the barline: the key is C).
struct Measure {
    std::int32_t start;
    std::int32_t end;
    std::array<bool, kOctaves * kNamesPerOctave> sharp{};
};

// The longest value that fits in `left` steps and may start `offset` steps
// into the measure; a sixteenth always does.
const Value& value_at(std::int32_t offset, std::int32_t left) {
    return *std::find_if(kValues.begin(), kValues.end(), [&](const Value& value) {
        return value.steps <= left && offset % value.starts_on == 0;
    });
}

void put_value(Text& out, std::int32_t voice, const Value& value) {
    out.put(mx::kVoice);
    out.number(voice + 1);
    out.put(mx::kVoiceEnd);
    out.put(mx::kType);
    out.put(value.type);
    out.put(mx::kTypeEnd);
    if (value.dotted) out.put(mx::kDot);
}

void put_duration(Text& out, std::int32_t steps) {
    out.put(mx::kDuration);
    out.number(steps);
    out.put(mx::kDurationEnd);
}

// Silence from `from` to `to` in a voice: a whole measure's rest, or rests
// that break at the beats.
void put_rest(Text& out, std::int32_t voice, std::int32_t from, std::int32_t to, const Measure& measure) {
    if (from == measure.start && to == measure.end) {
        out.put(mx::kNote);
        out.put(mx::kMeasureRest);
        put_duration(out, to - from);
        out.put(mx::kVoice);
        out.number(voice + 1);
        out.put(mx::kVoiceEnd);
        out.put(mx::kNoteEnd);
        return;
    }
    for (std::int32_t at = from; at < to;) {
        const Value& value = value_at(at - measure.start, to - at);
        out.put(mx::kNote);
        out.put(mx::kRest);
        put_duration(out, value.steps);
        put_value(out, voice, value);
        out.put(mx::kNoteEnd);
        at += value.steps;
    }
}

void put_dynamics(Text& out, std::int32_t velocity) {
    const std::int32_t hundredths = (velocity * kHundredthsPerForte + kForteVelocity / 2) / kForteVelocity;
    out.put(mx::kNoteDynamics);
    out.number(hundredths / 100);
    out.put('.');
    out.put(static_cast<char>('0' + hundredths / 10 % 10));
    out.put(static_cast<char>('0' + hundredths % 10));
    out.put(mx::kDynamicsEnd);
}

// One value of a note that sounds at `at`, tied to what comes before and
// after it of the same note.
void put_note(Text& out, const Note& note, bool in_chord, std::int32_t at, const Value& value, Measure& measure) {
    const bool tied_from = at > note.onset;
    const bool tied_on = at + value.steps < note.onset + note.length;
    const std::int32_t octave = note.pitch / kPitchesPerOctave - 1;
    const std::size_t pitch_class = note.pitch % kPitchesPerOctave;
    const bool sharp = kSharps[pitch_class];
    put_dynamics(out, note.velocity);
    if (in_chord) out.put(mx::kChord);
    out.put(mx::kStep);
    out.put(kNoteLetters[static_cast<std::size_t>(kNoteNames[pitch_class])]);
    out.put(sharp ? mx::kSharp : mx::kOctave);
    out.number(octave);
    out.put(mx::kPitchEnd);
    put_duration(out, value.steps);
    if (tied_from) out.put(mx::kTieStop);
    if (tied_on) out.put(mx::kTieStart);
    put_value(out, note.voice, value);
    // A tied note goes on under the accidental it began with.
    bool& in_force = measure.sharp[static_cast<std::size_t>(staff_place(note.pitch))];
    if (!tied_from && in_force != sharp) {
        out.put(sharp ? mx::kAccidentalSharp : mx::kAccidentalNatural);
        in_force = sharp;
    }
    if (tied_from || tied_on) {
        out.put(mx::kNotations);
        if (tied_from) out.put(mx::kTiedStop);
        if (tied_on) out.put(mx::kTiedStart);
        out.put(mx::kNotationsEnd);
    }
    out.put(mx::kNoteEnd);
}

// A chord from `from` to `to`, within a measure, in values that break at
// the beats.
void put_chord(Text& out, std::span<const Note> chord, std::int32_t from, std::int32_t to, Measure& measure) {
    for (std::int32_t at = from; at < to;) {
        const Value& value = value_at(at - measure.start, to - at);
        for (std::size_t k = 0; k < chord.size(); ++k) put_note(out, chord[k], k > 0, at, value, measure);
        at += value.steps;
    }
}

// A voice's notes and rests through the measure. `next` is the voice's
// first note not yet written to its end; it moves on past those that end
// within the measure.
void put_voice(Text& out, std::span<const Note> notes, std::int32_t voice, std::size_t& next, Measure& measure) {
    for (std::int32_t at = measure.start; at < measure.end;) {
        while (next < notes.size() && notes[next].voice != voice) ++next;
        if (next == notes.size() || notes[next].onset >= measure.end) {
            put_rest(out, voice, at, measure.end, measure);
            return;
        }
        const Note& first = notes[next];
        if (first.onset > at) {
            put_rest(out, voice, at, first.onset, measure);
            at = first.onset;
            continue;
        }
        std::size_t end = next;
        while (end < notes.size() && same_chord(notes[end], first)) ++end;
        const std::int32_t until = std::min(first.onset + first.length, measure.end);
        put_chord(out, notes.subspan(next, end - next), at, until, measure);
        if (until == first.onset + first.length) next = end;
        at = until;
    }
}

void put_part(Text& out, const Piece& piece, std::int32_t k) {
    const Track& track = piece.tracks[static_cast<std::size_t>(k)];
    const std::span<const Note> notes(track.notes, track.count);
    std::array<std::size_t, kMaxVoices> next{};
    PartClefs clefs(notes, track.program, piece.measure_steps);
    out.put(mx::kPart);
    out.number(k + 1);
    out.put(mx::kTagEnd);
    for (std::int32_t m = 0; m < piece.measures; ++m) {
        out.put(mx::kMeasure);
        out.number(m + 1);
        out.put(mx::kTagEnd);
        if (m == 0) {
            put_attributes(out, piece, clefs.clef());
            if (k == 0) put_tempo(out, piece.tempo);
        }
        Measure measure{m * piece.measure_steps, (m + 1) * piece.measure_steps};
        for (std::int32_t voice = 0; voice < track.voices; ++voice) {
            if (voice > 0) {
                out.put(mx::kBackup);
                out.number(piece.measure_steps);
                out.put(mx::kBackupEnd);
            }
            put_voice(out, notes, voice, next[static_cast<std::size_t>(voice)], measure);
        }
        // The next measure's clef stands before the barline, as engravers
        // place it, and takes effect where that measure starts.
        if (m + 1 < piece.measures && clefs.next_measure(measure.end + piece.measure_steps)) {
            put_clef(out, clefs.clef());
        }
        if (m + 1 == piece.measures) out.put(mx::kFinalBarline);
        out.put(mx::kMeasureEnd);
    }
    out.put(mx::kPartEnd);
}

void put_score(Text& out, const Piece& piece, std::string_view title) {
    out.put(mx::kHeader);
    out.escaped(title);
    out.put(mx::kAfterTitle);
    for (std::int32_t k = 0; k < piece.track_count; ++k) put_score_part(out, piece.tracks[static_cast<std::size_t>(k)], k + 1);
    out.put(mx::kPartListEnd);
    for (std::int32_t k = 0; k < piece.track_count; ++k) put_part(out, piece, k);
    out.put(mx::kScoreEnd);
}

}  // namespace

ScoreText write_score(std::span<const std::int32_t> values, std::string_view title) {
    ScoreText score;
    // A note takes a triple at least.
    const std::size_t most_notes = values.size() / 3 + 1;
    std::unique_ptr<Note[], FreeNotes> notes(
        most_notes > SIZE_MAX / sizeof(Note) ? nullptr : static_cast<Note*>(std::malloc(most_notes * sizeof(Note))));
    if (!notes) {
        score.fault = ScoreFault::out_of_memory;
        return score;
    }
    Piece piece;
    score.fault = read_piece(values, piece, notes.get());
    if (score.fault != ScoreFault::none) return score;
    const std::uint64_t bound = score_bound(piece, title.size());
    if (bound <= SIZE_MAX) score.data.reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(bound))));
    if (!score.data) {
        score.fault = ScoreFault::out_of_memory;
        return score;
    }
    Text out(score.data.get());
    put_score(out, piece, title);
    score.size = out.size();
    return score;
}

const char* score_fault_reason(ScoreFault fault) {
    switch (fault) {
        case ScoreFault::none: return "no fault";
        case ScoreFault::ran_out: return "the piece was cut short";
        case ScoreFault::bad_value: return "the piece holds a value no score can carry";
        case ScoreFault::too_long: return "the piece is too long for a score";
        case ScoreFault::unnotatable: return "the piece holds notes no staff can carry";
        case ScoreFault::out_of_memory: return "out of memory";
    }
    return "unknown fault";
}
