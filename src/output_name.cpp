#include "output_name.hpp"

#include <cstdio>

namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kExtensionLength = 4;  // ".mid"

// Not std::isalnum: the locale must not decide what a file name holds.
constexpr bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The time zone is read afresh each time, so a change to TZ is honoured by
// the next name.
bool to_local_time(std::time_t clock, std::tm& local) {
#ifdef _WIN32
    _tzset();
    return localtime_s(&local, &clock) == 0;
#else
    tzset();
    return localtime_r(&clock, &local) != nullptr;
#endif
}

}  // namespace

bool make_output_name(std::time_t clock, OutputName& name) {
    std::tm local{};
    return to_local_time(clock, local) && format_output_name(local, name);
}

bool format_output_name(const std::tm& local, OutputName& name) {
    if (local.tm_wday < 0 || local.tm_wday >= 7 || local.tm_mon < 0 || local.tm_mon >= 12) {
        return false;
    }
    // The date as the C library's asctime lays it out, with '_' for its
    // spaces and colons.
    const int length = std::snprintf(name.data(), name.size(), "Percussion_%s_%s_%02d_%02d_%02d_%02d_%04lld.mid",
                                     kWeekdays[static_cast<std::size_t>(local.tm_wday)],
                                     kMonths[static_cast<std::size_t>(local.tm_mon)], local.tm_mday, local.tm_hour,
                                     local.tm_min, local.tm_sec, static_cast<long long>(local.tm_year) + 1900);
    if (length < 0 || static_cast<std::size_t>(length) >= name.size()) {
        return false;
    }
    // A year before 1 brings a '-'.
    for (int i = 0; i < length - kExtensionLength; ++i) {
        if (!is_ascii_alnum(name[static_cast<std::size_t>(i)])) {
            name[static_cast<std::size_t>(i)] = '_';
        }
    }
    return true;
}
