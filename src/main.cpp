// Tombrel composes a new piece for pitched percussion at every start and
// writes it to the working directory as a Standard MIDI File.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "composer.hpp"
#include "event_stream.hpp"
#include "output_name.hpp"
#include "writer.hpp"

namespace {

constexpr const char* kReport =
    "Tombrel - a computer program that composes music for percussion.\n"
    "Written by Quelmar Tovesk in 2004 - http://www.tovesk.example/\n"
    "My new percussion piece is in the file %s.\n"
    "I hope you'll like it.\n";

constexpr int kExitWritten = 0;
constexpr int kExitNotCreated = 1;
constexpr int kExitNotWritten = -1;  // 255 to the shell

int out_of_memory() {
    std::printf("Out of memory while making the piece.\n");
    return kExitNotCreated;
}

// The report goes to standard output as it always has; the reason for a
// failure goes to standard error, in the form other tools use.
void say_why(const char* what, const char* name, const char* reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "tombrel: %s %s: %s\n", what, name, reason);
}

}  // namespace

// Arguments are ignored: every run makes a new piece and there is nothing to choose.
int main() {
    // One reading of the clock gives both the piece and its name, so the
    // name always tells which piece the file holds.
    const std::time_t clock = std::time(nullptr);

    EventStream stream;
    if (!compose_piece(stream, clock)) {
        return out_of_memory();
    }
    const MidiFile file = encode_midi_file(stream);
    if (file.fault == StreamFault::out_of_memory) {
        return out_of_memory();
    }

    OutputName name;
    if (!make_output_name(clock, name)) {
        std::printf("Cannot name the file after the local time.\n");
        return kExitNotCreated;
    }
    std::printf(kReport, name.data());

    const WriteResult written = write_midi_file(name.data(), file.bytes());
    switch (written.status) {
        case WriteStatus::cannot_create:
            // Opening a file takes memory too.
            if (written.error == ENOMEM) {
                return out_of_memory();
            }
            std::printf("Error opening file %s.\n", name.data());
            say_why("cannot create", name.data(), std::strerror(written.error));
            return kExitNotCreated;
        case WriteStatus::write_failed:
            std::printf("Error writing file %s.\n", name.data());
            say_why("cannot write", name.data(), std::strerror(written.error));
            return kExitNotWritten;
        case WriteStatus::written:
            break;
    }
    if (file.fault != StreamFault::none) {
        // Never the composer's pieces; the file on disk is not a whole one.
        std::printf("Error writing file %s.\n", name.data());
        say_why("cannot write", name.data(), "the piece was cut short");
        return kExitNotWritten;
    }
    return kExitWritten;
}
