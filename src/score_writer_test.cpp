/*
 * Feeds write_score small hand-built streams and checks the MusicXML that comes out, either
 * character by character or boiled down to a short string. piece_of and measures_of build the
 * streams; lines_of splits the text, and sketch and clefs_of walk those lines to give the notes or
 * the clefs of a part. Both walks lean on the line layout of the text, one note or attributes
 * element to a line, so a change of layout breaks them even where the music is the same. The last
 * tests cover the faults and a composed piece whose stream must be left whole.
 */
#include "score_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "composer.hpp"
#include "event_stream.hpp"
#include "worked_example.hpp"

namespace {

using Values = std::vector<std::int32_t>;

// Ends a track in the streams below; the fault cases also put it where a velocity or a wait
// belongs.
constexpr std::int32_t E = END_OF_TRACK;

// One track of 4/4 at 120 on the vibraphone, around its events.
Values piece_of(Values events, std::int32_t numerator = 4, std::int32_t denominator = 4) {
    // The header is the track count, the time signature and the tempo, then the track's own
    // program. Events follow as triples of pitch, velocity and wait, the wait being the sixteenths
    // that pass before the next event. {60, 100, 3, 60, 0, 0} strikes 60 at step 0 and releases it
    // at step 3, a velocity of 0 being a release.
    Values values = {1, numerator, denominator, 120, 11};
    values.insert(values.end(), events.begin(), events.end());
    // Callers leave the end mark off their events. A case that needs a stream without one, or with
    // one in an odd place, has to spell out the whole stream instead.
    values.push_back(E);
    return values;
}

// The lines are views into the text, so they last only as long as the ScoreText that owns it. A
// newline closes a line and does not open another: two lines that each end in one give two
// entries, and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // On a last line without a newline, end is npos and end - at is a huge count, which substr
        // cuts to what remains. The step forward has to test for npos as well, since end + 1 would
        // wrap to 0 and start the text over.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string_view::npos ? text.size() : end + 1;
    }
    return lines;
}

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// Takes the first open and the first close after it, and returns a copy that outlives the text
// searched. A missing open gives an empty string; a missing close gives everything up to the end,
// as substr clamps the count. Given a whole score and not a line, it finds the first match in the
// piece.
std::string between(std::string_view line, std::string_view open, std::string_view close) {
    const std::size_t from = line.find(open);
    if (from == std::string_view::npos) return "";
    const std::size_t start = from + open.size();
    return std::string(line.substr(start, line.find(close, start) - start));
}

// A part's measures in short: "|" a barline, "<<" a backup, and each note
// as [+ for a chord][~ tied from]PITCH:STEPS[~ tied on][(#) or (n) an
// accidental][@VOICE beyond the first], a rest as r:STEPS, a whole
// measure's rest as R:STEPS; a dotted value shows in its steps.
std::string sketch(std::string_view text, int part) {
    std::string out;
    bool inside = false;
    for (const std::string_view line : lines_of(text)) {
        // The whole line is compared, so the score-part entries of the part list, which carry the
        // same ids, do not start the walk.
        if (line == "<part id=\"P" + std::to_string(part) + "\">") inside = true;
        if (!inside) continue;
        if (line == "</part>") break;
        const auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
        // Measure 1 adds no bar, so the bars stand between measures: three measures give two. The
        // closing quote in the search keeps measures 10 to 19 from passing for the first.
        if (line.starts_with("<measure") && !has(line, "number=\"1\"")) add("|");
        if (line.starts_with("<backup>")) add("<<");
        // The bracket is left open to take in notes with a dynamics attribute as well as rests
        // without one. Attributes, directions and the final barline leave no trace, so a change of
        // clef cannot be seen in a sketch.
        if (!line.starts_with("<note")) continue;
        // The marks go on in a fixed order that the expected strings must follow: a chord note
        // tied from the measure before reads +~E4:4.
        std::string word = has(line, "<chord/>") ? "+" : "";
        if (has(line, "<tie type=\"stop\"/>")) word += "~";
        // This rest carries an attribute, so the search for a plain rest would miss it and the
        // line would be taken for a pitch.
        if (has(line, "<rest measure=\"yes\"/>")) {
            word += "R";
        } else if (has(line, "<rest/>")) {
            word += "r";
        } else {
            word += between(line, "<step>", "</step>");
            // Only an alter of 1 is looked for, black keys being spelt as sharps. Another alter
            // would show as the plain step.
            if (has(line, "<alter>1</alter>")) word += "#";
            word += between(line, "<octave>", "</octave>");
        }
        word += ':';
        word += between(line, "<duration>", "</duration>");
        if (has(line, "<tie type=\"start\"/>")) word += "~";
        // The printed accidental is separate from the alter that sets the pitch. C#4:4 without (#)
        // is a sharp that sounds but is not marked on the page, as on a note tied from the measure
        // before.
        if (has(line, "<accidental>sharp")) word += "(#)";
        if (has(line, "<accidental>natural")) word += "(n)";
        // A note line with no voice element would show as a bare @, so the lack of one fails the
        // comparison.
        const std::string voice = between(line, "<voice>", "</voice>");
        if (voice != "1") word += "@" + voice;
        add(word);
    }
    return out;
}

// The note lasts 3 steps, a dotted eighth, and the 13 left in the measure become rests of 1, 4 and
// 8, ending at steps 4, 8 and 16. Program 11 is written as 12, since MusicXML counts programs from
// 1, and velocity 100 as 100 / 90 = 111.11 percent. The title holds four characters that must come
// out escaped.
TEST(WriteScore, WritesAOneNotePieceExactly) {
    const ScoreText score = write_score(piece_of({60, 100, 3, 60, 0, 0}), "One <&> \"note\"");
    ASSERT_EQ(score.fault, ScoreFault::none);
    EXPECT_EQ(score.text(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
              "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
              "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
              "<score-partwise version=\"4.0\">\n"
              "<work><work-title>One &lt;&amp;&gt; &quot;note&quot;</work-title></work>\n"
              "<identification><encoding><software>Tombrel</software></encoding></identification>\n"
              "<part-list>\n"
              "<score-part id=\"P1\"><part-name>Staff-1</part-name><score-instrument id=\"P1-I1\">"
              "<instrument-name>Vibraphone</instrument-name></score-instrument><midi-instrument id=\"P1-I1\">"
              "<midi-channel>1</midi-channel><midi-program>12</midi-program><volume>100</volume><pan>0</pan>"
              "</midi-instrument></score-part>\n"
              "</part-list>\n"
              "<part id=\"P1\">\n"
              "<measure number=\"1\">\n"
              "<attributes><divisions>4</divisions><key><fifths>0</fifths></key><time><beats>4</beats>"
              "<beat-type>4</beat-type></time><clef><sign>G</sign><line>2</line></clef></attributes>\n"
              "<direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit>"
              "<per-minute>120</per-minute></metronome></direction-type><sound tempo=\"120\"/></direction>\n"
              "<note dynamics=\"111.11\"><pitch><step>C</step><octave>4</octave></pitch><duration>3</duration>"
              "<voice>1</voice><type>eighth</type><dot/></note>\n"
              "<note><rest/><duration>1</duration><voice>1</voice><type>16th</type></note>\n"
              "<note><rest/><duration>4</duration><voice>1</voice><type>quarter</type></note>\n"
              "<note><rest/><duration>8</duration><voice>1</voice><type>half</type></note>\n"
              "<barline location=\"right\"><bar-style>light-heavy</bar-style></barline>\n"
              "</measure>\n"
              "</part>\n"
              "</score-partwise>\n");
}

// Lengths are cut where the beats fall as well as at barlines. A note from step 5 to step 16 is
// cut at 6 and 8, giving tied notes of 1, 2 and 8. In 6/8 a measure is 6 * 16 / 8 = 12 steps, so a
// note of 14 becomes 12 tied to 2.
TEST(WriteScore, SketchesNotesRestsChordsVoicesAndTies) {
    struct Case {
        const char* what;
        Values values;
        std::string sketch;
    };
    // The last case spells out two tracks: four header values, then for each track its program,
    // its events and its end mark. The first track lasts 1 step and the second 17, which reaches
    // into a second measure, so the first part gains a whole measure's rest.
    const Case cases[] = {
        {"an empty track is one measure's rest", piece_of({}), "R:16"},
        {"a release of a silent pitch is a rest", piece_of({60, 0, 20}), "R:16 | R:16"},
        {"a rest breaks at the beats", piece_of({60, 0, 5, 62, 90, 11, 62, 0, 0}),
         "r:4 r:1 D4:1~ ~D4:2~ ~D4:8"},
        {"notes struck together for as long make a chord",
         piece_of({60, 100, 0, 64, 100, 0, 67, 100, 4, 60, 0, 0, 64, 0, 0, 67, 0, 12}),
         "C4:4 +E4:4 +G4:4 r:4 r:8"},
        {"a note that overlaps another takes a second voice",
         piece_of({60, 100, 4, 64, 100, 4, 60, 0, 0, 64, 0, 8}),
         "C4:8 r:8 << r:4@2 E4:4@2 r:8@2"},
        {"notes struck together for different lengths take two voices",
         piece_of({60, 100, 0, 67, 100, 4, 67, 0, 4, 60, 0, 8}),
         "G4:4 r:4 r:8 << C4:8@2 r:8@2"},
        {"the second voice rests in every measure", piece_of({60, 100, 4, 64, 100, 4, 60, 0, 0, 64, 0, 24}),
         "C4:8 r:8 << r:4@2 E4:4@2 r:8@2 | R:16 << R:16@2"},
        {"a note ties across the barline", piece_of({60, 0, 12, 60, 100, 8, 60, 0, 0}),
         "r:12 C4:4~ | ~C4:4 r:4 r:8"},
        {"a chord ties across the barline",
         piece_of({60, 0, 12, 60, 100, 0, 64, 100, 8, 60, 0, 0, 64, 0, 0}),
         "r:12 C4:4~ +E4:4~ | ~C4:4 +~E4:4 r:4 r:8"},
        {"a note longer than a measure ties through it", piece_of({60, 100, 40, 60, 0, 0}),
         "C4:16~ | ~C4:16~ | ~C4:8 r:8"},
        {"a measure of 3/4", piece_of({60, 100, 6, 60, 0, 0}, 3, 4), "C4:6 r:2 r:4"},
        {"a measure of 6/8", piece_of({60, 100, 14, 60, 0, 0}, 6, 8), "C4:12~ | ~C4:2 r:2 r:4 r:4"},
        {"a measure of 1/16", piece_of({60, 100, 2, 60, 0, 0}, 1, 16), "C4:1~ | ~C4:1"},
        {"accidentals are sharps, cancelled within the measure and shown again in the next",
         piece_of({61, 100, 4, 61, 0, 0, 60, 100, 4, 60, 0, 0, 61, 100, 4, 61, 0, 0, 73, 100, 4, 73, 0, 0,
                   61, 100, 4, 61, 0, 0}),
         "C#4:4(#) C4:4(n) C#4:4(#) C#5:4(#) | C#4:4(#) r:4 r:8"},
        {"a tied note keeps its accidental unwritten", piece_of({61, 100, 20, 61, 0, 0, 61, 100, 4, 61, 0, 0}),
         "C#4:16~(#) | ~C#4:4 C#4:4(#) r:8"},
        {"a strike of a sounding pitch ends its note", piece_of({60, 100, 4, 60, 100, 4, 60, 0, 8}),
         "C4:4 C4:4 r:8"},
        {"a note that sounds at its track's end ends there", piece_of({60, 100, 4}), "C4:4 r:4 r:8"},
        {"every part lasts as long as the longest track",
         {2, 4, 4, 100, 11, 60, 100, 1, 60, 0, 0, E, 12, 60, 0, 17, E}, "C4:1 r:1 r:2 r:4 r:8 | R:16"},
    };
    for (const Case& c : cases) {
        const ScoreText score = write_score(c.values, "");
        // A fault ends the test here, as there would be no text to sketch. A wrong sketch is only
        // reported, and the next case still runs.
        ASSERT_EQ(score.fault, ScoreFault::none) << c.what;
        EXPECT_EQ(sketch(score.text(), 1), c.sketch) << c.what;
    }
}

// The clef in force in each measure of the first part, in short: G for
// treble, F for bass, G8 for treble an octave up.
std::string clefs_of(std::string_view text) {
    std::string out;
    std::string clef;
    // A change is written inside the measure before the one it governs, so it waits here until
    // that measure closes.
    std::string next;
    bool inside = false;
    for (const std::string_view line : lines_of(text)) {
        if (line == "<part id=\"P1\">") inside = true;
        if (!inside) continue;
        if (line == "</part>") break;
        if (!has(line, "<clef>")) {
            // The measure is recorded with its own clef before a waiting change takes over; the
            // other way round, a change would show one measure early. A bass part whose second
            // measure ends with a change to treble gives F F G.
            if (line == "</measure>") out += (out.empty() ? "" : " ") + clef;
            if (line == "</measure>" && !next.empty()) clef = std::exchange(next, "");
            continue;
        }
        // The first measure's attributes, or a change for the next measure.
        (line.starts_with("<attributes><clef>") ? next : clef) =
            between(line, "<sign>", "</sign>") + (has(line, "<clef-octave-change>1<") ? "8" : "");
    }
    return out;
}

// Measures of 4/4 on the program's one track, each its pitches as
// quarter notes from its start and rests after them.
Values measures_of(std::int32_t program, const std::vector<Values>& measures) {
    constexpr std::int32_t quarter = 4;
    constexpr std::int32_t measure = 16;
    Values values = {1, 4, 4, 120, program};
    for (const Values& pitches : measures) {
        // The release has a wait of 0, so the next pitch is struck on the same step. Two equal
        // pitches in a row stay two notes, the first being released before the second is struck.
        for (const std::int32_t pitch : pitches) values.insert(values.end(), {pitch, 100, quarter, pitch, 0, 0});
        // The size is cast to keep the sum signed: five pitches give 16 - 20 = -4 and no rest,
        // where an unsigned result would wrap round and pass the test below. A fifth pitch would
        // also push the later measures off their barlines, so a measure takes four at most.
        const auto rest = measure - quarter * static_cast<std::int32_t>(pitches.size());
        // Time passes only through an event's wait, so the rest rides on a release of 60, which is
        // not sounding by then. An empty measure is this event alone, with a wait of 16.
        if (rest > 0) values.insert(values.end(), {60, 0, rest});
    }
    values.push_back(E);
    return values;
}

// The clef follows the run of the notes and not each stray one: a single 96 between low measures
// keeps bass, while 84 and 88 together bring treble for their measure and bass again after it. The
// instrument counts too, as the same high pitches read G8 on the glockenspiel and G on the
// vibraphone.
TEST(WriteScore, ChangesClefWhereTheRegisterMoves) {
    constexpr std::int32_t vibraphone = 11;
    constexpr std::int32_t glockenspiel = 9;
    const Values low = {36, 40, 43, 47};       // C2 to B2
    const Values middle = {48, 52, 55, 59};    // C3 to B3: on the bass staff
    const Values high = {60, 64, 67, 71};      // C4 to B4: on the treble staff
    const Values higher = {72, 76, 79, 83};    // C5 to B5
    const Values highest = {84, 88, 91, 96};   // C6 to C7
    struct Case {
        const char* what;
        Values values;
        std::string clefs;
    };
    const Case cases[] = {
        {"an empty track is treble", measures_of(vibraphone, {{}}), "G"},
        {"four ledger lines on either staff: treble", measures_of(vibraphone, {{48, 72}}), "G"},
        {"on the bass staff and above it, or below the treble's", measures_of(vibraphone, {{55, 57, 59, 62}}), "F"},
        {"the lowest and highest pitches", measures_of(vibraphone, {{12}, {}, {127, 127}}), "F F G"},
        {"the highest on a glockenspiel", measures_of(glockenspiel, {{127}}), "G8"},
        {"a track that stays low keeps bass", measures_of(vibraphone, {low, middle, low, middle}), "F F F F"},
        {"a track that climbs changes to treble", measures_of(vibraphone, {low, middle, high, higher}), "F F G G"},
        {"and back as it falls", measures_of(vibraphone, {higher, high, middle, low}), "G G F F"},
        {"the first clef is the first notes' though rests come before",
         measures_of(vibraphone, {{}, {}, low, high}), "F F F G"},
        {"rests keep the clef in force", measures_of(vibraphone, {low, {}, {}, low}), "F F F F"},
        {"a glockenspiel's high register is treble an octave up",
         measures_of(glockenspiel, {high, highest, highest, higher}), "G G8 G8 G8"},
        {"a vibraphone's is treble", measures_of(vibraphone, {high, highest, highest}), "G G G"},
        {"a glockenspiel reads low notes on the bass staff", measures_of(glockenspiel, {low, highest}), "F G8"},
        {"a lone high note keeps bass", measures_of(vibraphone, {low, {96}, low, {72}, middle}), "F F F F F"},
        {"a lone low note keeps treble", measures_of(vibraphone, {higher, {24}, high, {43}}), "G G G G"},
        {"a high note among low ones keeps bass", measures_of(vibraphone, {low, {36, 96, 40, 43}}), "F F"},
        {"two high notes change clef", measures_of(vibraphone, {low, {84, 88}, low}), "F G F"},
    };
    for (const Case& c : cases) {
        const ScoreText score = write_score(c.values, "");
        ASSERT_EQ(score.fault, ScoreFault::none) << c.what;
        EXPECT_EQ(clefs_of(score.text()), c.clefs) << c.what;
    }
}

// A change of clef stands alone before the barline, after every voice of
// the measure before the one it is for.
TEST(WriteScore, WritesAClefChangeBeforeTheBarline) {
    // Pitch 36 fills the first measure. In the second, 72 sounds from step 16 to 24 and 76 from 20
    // to 24, so the staff needs another voice. That voice rests through the first measure as well,
    // and its rest is the last thing the change of clef has to follow.
    const ScoreText score =
        write_score(piece_of({36, 100, 16, 36, 0, 0, 72, 100, 4, 76, 100, 4, 72, 0, 0, 76, 0, 8}), "");
    ASSERT_EQ(score.fault, ScoreFault::none);
    // The string searched for runs across the barline, so it fixes the order: the second voice's
    // rest, the clef alone in its attributes, the end of the measure, then a measure that opens
    // with a note and no attributes of its own.
    EXPECT_NE(score.text().find("<rest measure=\"yes\"/><duration>16</duration><voice>2</voice></note>\n"
                                "<attributes><clef><sign>G</sign><line>2</line></clef></attributes>\n"
                                "</measure>\n<measure number=\"2\">\n<note "),
              std::string_view::npos);
    EXPECT_EQ(sketch(score.text(), 1), "C2:16 << R:16@2 | C5:8 r:8 << r:4@2 E5:4@2 r:8@2");
}

// MusicXML's dynamics are a percentage of velocity 90; a reader takes 0.9
// times the figure, rounded.
TEST(WriteScore, CarriesEveryVelocityThroughItsDynamics) {
    // Starts at 1 because a velocity of 0 is a release and would leave no note to read. Two
    // decimals are enough to come back to the same whole number: 1 is written as 1.11, and 1.11 *
    // 0.9 = 0.999 rounds to 1.
    for (std::int32_t velocity = 1; velocity <= 127; ++velocity) {
        const ScoreText score = write_score(piece_of({60, velocity, 16, 60, 0, 0}), "");
        ASSERT_EQ(score.fault, ScoreFault::none);
        const std::string dynamics = between(score.text(), "<note dynamics=\"", "\"");
        EXPECT_EQ(std::lround(std::stod(dynamics) * 0.9), velocity) << dynamics;
    }
    // These notes have no release and end with their track. The unnamed score lives until the
    // whole expression is done, and between hands back a copy, so the view into its text does not
    // outlive it.
    EXPECT_EQ(between(write_score(piece_of({60, 90, 16}), "").text(), "dynamics=\"", "\""), "100.00");
    EXPECT_EQ(between(write_score(piece_of({60, 127, 16}), "").text(), "dynamics=\"", "\""), "141.11");
}

TEST(WriteScore, NamesEachPartAfterItsTrackAndInstrument) {
    // Three tracks at tempo 73, each no more than a program and an end mark: a track without notes
    // still gets its part. Programs 9, 47 and 114 come out one higher, and the channel follows the
    // part's number.
    const ScoreText score = write_score(Values{3, 4, 4, 73, 9, E, 47, E, 114, E}, "");
    ASSERT_EQ(score.fault, ScoreFault::none);
    for (const char* expected : {
             "<score-part id=\"P1\"><part-name>Staff-1</part-name>",
             "<instrument-name>Glockenspiel</instrument-name>",
             "<midi-channel>1</midi-channel><midi-program>10</midi-program>",
             "<score-part id=\"P2\"><part-name>Staff-2</part-name>",
             "<instrument-name>Timpani</instrument-name>",
             "<midi-channel>2</midi-channel><midi-program>48</midi-program>",
             "<score-part id=\"P3\"><part-name>Staff-3</part-name>",
             "<instrument-name>Steel Drums</instrument-name>",
             "<midi-channel>3</midi-channel><midi-program>115</midi-program>",
         }) {
        EXPECT_NE(score.text().find(expected), std::string_view::npos) << expected;
    }
    // The tempo is marked once, over the first part.
    EXPECT_EQ(score.text().find("<sound tempo=\"73\"/>"), score.text().rfind("<sound tempo=\"73\"/>"));
}

TEST(WriteScore, SaysWhyAStreamHasNoScore) {
    struct Case {
        const char* what;
        Values values;
        ScoreFault fault;
    };
    // Many of these values lie just past a limit. A bad header value is reported even where the
    // stream also stops short: {0, 4, 4, 120} holds no track, yet gives bad_value and not ran_out.
    // A second strike ends the note already sounding, so striking 60 twice on one step leaves the
    // first with no length, which is unnotatable.
    const Case cases[] = {
        {"nothing", {}, ScoreFault::ran_out},
        {"no tempo", {1, 4, 4}, ScoreFault::ran_out},
        {"a track cut short", {1, 4, 4, 120, 11, 60, 100}, ScoreFault::ran_out},
        {"no END_OF_TRACK", {1, 4, 4, 120, 11, 60, 100, 4}, ScoreFault::ran_out},
        {"a track missing", {2, 4, 4, 120, 11, E}, ScoreFault::ran_out},
        {"no tracks", {0, 4, 4, 120}, ScoreFault::bad_value},
        {"ten tracks", {10, 4, 4, 120}, ScoreFault::bad_value},
        {"numerator 0", {1, 0, 4, 120, 11, E}, ScoreFault::bad_value},
        {"numerator 33", {1, 33, 4, 120, 11, E}, ScoreFault::bad_value},
        {"denominator 3", {1, 4, 3, 120, 11, E}, ScoreFault::bad_value},
        {"denominator 32", {1, 4, 32, 120, 11, E}, ScoreFault::bad_value},
        {"tempo 0", {1, 4, 4, 0, 11, E}, ScoreFault::bad_value},
        {"program 128", {1, 4, 4, 120, 128, E}, ScoreFault::bad_value},
        {"pitch 11, below octave 0", piece_of({11, 100, 4}), ScoreFault::bad_value},
        {"pitch 128", piece_of({128, 100, 4}), ScoreFault::bad_value},
        {"velocity 128", piece_of({60, 128, 4}), ScoreFault::bad_value},
        {"a negative wait", piece_of({60, 100, -1}), ScoreFault::bad_value},
        {"END_OF_TRACK for a velocity", {1, 4, 4, 120, 11, 60, E}, ScoreFault::bad_value},
        {"END_OF_TRACK for a wait", {1, 4, 4, 120, 11, 60, 100, E}, ScoreFault::bad_value},
        {"STREAM_EMPTY for a pitch", piece_of({STREAM_EMPTY, 100, 4}), ScoreFault::bad_value},
        {"a track past the longest score", piece_of({60, 0, kMaxScoreSteps, 60, 0, 1}), ScoreFault::too_long},
        {"a wait past the longest score", piece_of({60, 0, INT32_MAX}), ScoreFault::too_long},
        {"a note released where it is struck", piece_of({60, 100, 0, 60, 0, 4}), ScoreFault::unnotatable},
        {"a note struck twice at once", piece_of({60, 100, 0, 60, 100, 4}), ScoreFault::unnotatable},
        {"a note struck as its track ends", piece_of({60, 100, 4, 62, 100, 0}), ScoreFault::unnotatable},
        {"five voices at once",
         piece_of({60, 100, 1, 61, 100, 1, 62, 100, 1, 63, 100, 1, 64, 100, 1}), ScoreFault::unnotatable},
    };
    for (const Case& c : cases) {
        const ScoreText score = write_score(c.values, "");
        EXPECT_EQ(score.fault, c.fault) << c.what;
        EXPECT_EQ(score.size, 0u) << c.what;
        // No half-written text is handed out with a fault; text() is then an empty view.
        EXPECT_EQ(score.data, nullptr) << c.what;
    }
    // The longest track a score holds, and four voices at once.
    EXPECT_EQ(write_score(piece_of({60, 0, kMaxScoreSteps}), "").fault, ScoreFault::none);
    // The strikes come one step apart with no release, so all four notes sound together from step
    // 3 to the track's end at step 4. The five-voice case above adds one more strike in the same
    // way and is refused.
    EXPECT_EQ(write_score(piece_of({60, 100, 1, 61, 100, 1, 62, 100, 1, 63, 100, 1}), "").fault, ScoreFault::none);
    EXPECT_STREQ(score_fault_reason(ScoreFault::unnotatable), "the piece holds notes no staff can carry");
}

// The composed piece, read without taking its values: the encoder drains
// the same stream afterwards.
TEST(WriteScore, ReadsTheWorkedExampleWithoutTakingItsValues) {
    EventStream stream;
    ASSERT_TRUE(compose_piece(stream, worked_example::clock));
    // Only the count is kept, to compare with a fresh view of the stream once the score is
    // written.
    const std::size_t values = stream_values(stream).size();
    const ScoreText score = write_score(stream_values(stream), "Percussion");
    ASSERT_EQ(score.fault, ScoreFault::none);
    EXPECT_EQ(stream_values(stream).size(), values);
    std::size_t parts = 0;
    // The position is set in the condition, and ++at moves it past the match, without which find
    // would return the same place for ever. The opening bracket in the search leaves out the
    // score-part entries of the part list.
    for (std::size_t at = 0; (at = score.text().find("<part id=", at)) != std::string_view::npos; ++at) ++parts;
    EXPECT_EQ(parts, static_cast<std::size_t>(worked_example::tracks));
    EXPECT_NE(score.text().find("<sound tempo=\"" + std::to_string(worked_example::tempo) + "\"/>"),
              std::string_view::npos);
    // The root element closes last, so finding its end here shows that the text was written right
    // through.
    EXPECT_TRUE(score.text().ends_with("</score-partwise>\n"));
}

}  // namespace
