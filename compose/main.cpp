// Tombrel composes a new piece for pitched percussion at every start and
// writes it to the working directory as a Standard MIDI File.

#include <cstdio>
#include <cstring>
#include <ctime>

#include "compose/composer.hpp"
#include "compose/event_stream.hpp"
#include "midi/output_name.hpp"
#include "midi/writer.hpp"

namespace {

constexpr const char* kReport =
    "Tombrel - a computer program that composes music for percussion.\n"
    "Written by Quelmar Tovesk in 2004 - http://www.tovesk.example/\n"
    "My new percussion piece is in the file %s.\n"
    "I hope you'll like it.\n";

// The report goes to standard output as it always has; the reason for a
// failure goes to standard error, in the form other tools use.
void say_why(const char* what, const char* name, const char* reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "tombrel: %s %s: %s\n", what, name, reason);
}

constexpr int kExitWritten = 0;
constexpr int kExitNotCreated = 1;
constexpr int kExitNotWritten = -1;  // 255 to the shell

}  // namespace

// Arguments are ignored: every run makes a new piece and there is nothing to choose.
int main() {
    EventStream stream;
    const bool composed = compose_piece(stream, std::time(nullptr));
    const MidiFile file = composed ? encode_midi_file(stream) : MidiFile{};
    if (!composed || file.fault == StreamFault::out_of_memory) {
        std::printf("Out of memory while making the piece.\n");
        return kExitNotCreated;
    }

    const auto name = make_output_name(std::time(nullptr));
    if (!name) {
        std::printf("Cannot name the file after the local time.\n");
        return kExitNotCreated;
    }
    std::printf(kReport, name->c_str());

    const WriteResult written = write_midi_file(name->c_str(), file.bytes);
    switch (written.status) {
        case WriteStatus::cannot_create:
            std::printf("Error opening file %s.\n", name->c_str());
            say_why("cannot create", name->c_str(), std::strerror(written.error));
            return kExitNotCreated;
        case WriteStatus::write_failed:
            std::printf("Error writing file %s.\n", name->c_str());
            say_why("cannot write", name->c_str(), std::strerror(written.error));
            return kExitNotWritten;
        case WriteStatus::written:
            break;
    }
    if (file.fault != StreamFault::none) {
        // Never the composer's pieces; the file on disk is not a whole one.
        std::printf("Error writing file %s.\n", name->c_str());
        say_why("cannot write", name->c_str(), "the piece was cut short");
        return kExitNotWritten;
    }
    return kExitWritten;
}
