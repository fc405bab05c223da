// Tombrel composes a new piece for pitched percussion at every start and
// writes it to the working directory as a Standard MIDI File.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "composer.hpp"
#include "encoder.hpp"
#include "event_stream.hpp"
#include "file_replacement.hpp"
#include "output_name.hpp"

namespace {

constexpr const char* kReport =
    "Tombrel - a computer program that composes music for percussion.\n"
    "Written by Quelmar Tovesk in 2004 - http://www.tovesk.example/\n"
    "My new percussion piece is in the file %s.\n"
    "I hope you'll like it.\n";

constexpr int kExitWritten = 0;
constexpr int kExitNotCreated = 1;
constexpr int kExitNotWritten = -1;  // 255 to the shell

// A file-size limit must fail the write, and a reader that has gone away
// must cost the report, not the run: the status and standard error then say
// what became of the piece.
void keep_signals_from_ending_the_run() {
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// Every failure's reason goes to standard error, in the form other tools use.
void say_why(const char* failed, const char* what, const char* reason) {
    std::fprintf(stderr, "tombrel: %s %s: %s\n", failed, what, reason);
}

// Standard output carries the report and the verdict on the file. Each line
// is flushed at once, so nothing is left in the buffer while the piece's
// file is open: with standard output closed, that file may be given its
// descriptor. The first failure is kept to be told at the end.
struct Report {
    int error = 0;

    void print(const char* format, const char* name) {
        if ((std::printf(format, name) < 0 || std::fflush(stdout) != 0) && error == 0) {
            error = errno != 0 ? errno : EIO;
        }
    }
};

int out_of_memory() {
    say_why("cannot make", "the piece", "out of memory");
    return kExitNotCreated;
}

// Writes the piece and tells what became of it; returns the exit status.
int put_piece(const char* name, const MidiFile& file, Report& report) {
    if (file.fault != StreamFault::none) {
        // Never the composer's pieces; a piece that is not whole is not written.
        report.print("Error writing file %s.\n", name);
        say_why("cannot write", name, "the piece was cut short");
        return kExitNotWritten;
    }
    const WriteResult written = replace_file(name, file.bytes());
    switch (written.status) {
        case WriteStatus::cannot_create:
            report.print("Error opening file %s.\n", name);
            say_why("cannot create", name, std::strerror(written.error));
            return kExitNotCreated;
        case WriteStatus::write_failed:
            report.print("Error writing file %s.\n", name);
            say_why("cannot write", name, std::strerror(written.error));
            return kExitNotWritten;
        case WriteStatus::written:
            break;
    }
    return kExitWritten;
}

}  // namespace

// Arguments are ignored: every run makes a new piece and there is nothing to choose.
int main() {
    keep_signals_from_ending_the_run();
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
        say_why("cannot name", "the piece", "no local time for the clock");
        return kExitNotCreated;
    }
    Report report;
    report.print(kReport, name.data());
    const int status = put_piece(name.data(), file, report);
    if (report.error != 0) {
        say_why("cannot write", "the report", std::strerror(report.error));
    }
    return status;
}
