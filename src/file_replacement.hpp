#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

enum class WriteStatus {
    written,
    cannot_create,  // the bytes cannot be put under the name
    write_failed,
};

struct WriteResult {
    WriteStatus status = WriteStatus::written;
    int error = 0;  // the errno of the call that failed, for the user
};

// Puts the bytes under the name whole or not at all. They are written in one
// call to a new file created beside it (see part_name), which is closed and
// then renamed onto the name: whatever is there, a link, a FIFO, a device or
// an older file, is replaced and never written through, and a folder there
// is a failure. On any failure the new file is removed, and what was at the
// name is left as it was.
WriteResult replace_file(const char* name, std::span<const std::uint8_t> bytes);

// Room for the name of the file the bytes are written to before it is renamed.
using PartName = std::array<char, 128>;

// NAME.tombrel-PID.part, or NAME.tombrel-PID-ATTEMPT.part after the first
// attempt: no player takes it for a piece, and a person can tell which run
// of which program left it and which file it was to be. False when it does
// not fit.
bool part_name(const char* name, long process, int attempt, PartName& part);

// Writes the bytes and closes the file. Returns 0 only if every byte reached
// it and the close succeeded, and otherwise the errno of the first failure.
int write_and_close(std::FILE* file, std::span<const std::uint8_t> bytes);
