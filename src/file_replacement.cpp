#include "file_replacement.hpp"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// The errno of the call that just failed, or EIO from a C library that set
// none.
int last_error() { return errno != 0 ? errno : EIO; }

long process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

// Creates the file for writing and fails if anything at all is at its name,
// a dangling link included. Its mode is 0666 less the umask, as fopen's.
std::FILE* create_new(const char* path) {
#ifdef _WIN32
    // The system's C library takes no "x" in a mode.
    const int descriptor = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(descriptor, "wb");
    if (file == nullptr) {
        const int error = last_error();
        _close(descriptor);
        std::remove(path);
        errno = error;
    }
    return file;
#else
    return std::fopen(path, "wbx");
#endif
}

// A part that a killed run left under the same process ID (in another
// container, say, or after the IDs came round) is passed over.
constexpr int kPartAttempts = 100;

std::FILE* create_part(const char* name, PartName& part) {
    const long process = process_id();
    for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
        if (!part_name(name, process, attempt, part)) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        errno = 0;
        std::FILE* file = create_new(part.data());
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    return nullptr;
}

#ifdef _WIN32
// The errno that the C library gives the same failure of a file call.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}
#endif

// Puts the finished file in the name's place in one step; 0, or the errno.
int replace_with(const char* part, const char* name) {
#ifdef _WIN32
    // The system's rename refuses a name that is taken.
    return MoveFileExA(part, name, MOVEFILE_REPLACE_EXISTING) ? 0 : errno_of(GetLastError());
#else
    return std::rename(part, name) == 0 ? 0 : last_error();
#endif
}

WriteResult abandon(const PartName& part, WriteResult result) {
    std::remove(part.data());
    return result;
}

}  // namespace

int write_and_close(std::FILE* file, std::span<const std::uint8_t> bytes) {
    // Errors are kept from the first call that failed; later calls can
    // overwrite errno with one of their own.
    int error = 0;
    const auto keep = [&error](bool failed) {
        if (failed && error == 0) {
            error = last_error();
        }
    };
    errno = 0;
    keep(!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size());
    // A failed write inside fwrite can still count every byte as taken, and
    // the close can then flush the rest cleanly: only the error flag tells.
    keep(std::ferror(file) != 0);
    keep(std::fflush(file) != 0);
    keep(std::fclose(file) != 0);
    return error;
}

bool part_name(const char* name, long process, int attempt, PartName& part) {
    const int length = attempt == 0
                           ? std::snprintf(part.data(), part.size(), "%s.tombrel-%ld.part", name, process)
                           : std::snprintf(part.data(), part.size(), "%s.tombrel-%ld-%d.part", name, process, attempt);
    return length >= 0 && static_cast<std::size_t>(length) < part.size();
}

WriteResult replace_file(const char* name, std::span<const std::uint8_t> bytes) {
    PartName part;
    std::FILE* file = create_part(name, part);
    if (file == nullptr) {
        return {WriteStatus::cannot_create, last_error()};
    }
    if (const int error = write_and_close(file, bytes); error != 0) {
        return abandon(part, {WriteStatus::write_failed, error});
    }
    if (const int error = replace_with(part.data(), name); error != 0) {
        return abandon(part, {WriteStatus::cannot_create, error});
    }
    return {};
}
