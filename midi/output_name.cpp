#include "midi/output_name.hpp"

#include <array>
#include <cstdio>
#include <new>

namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Not std::isalnum: the locale must not decide what a file name holds.
constexpr bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> make_output_name(std::time_t clock) {
    // Read TZ afresh, so a change to it is honoured by the next name.
    tzset();
    std::tm local{};
    if (localtime_r(&clock, &local) == nullptr) {
        return std::nullopt;
    }
    // The date as the C library's asctime lays it out, newline included.
    std::array<char, 64> date{};
    const int length = std::snprintf(date.data(), date.size(), "%s %s %02d %02d:%02d:%02d %04lld\n",
                                     kWeekdays[static_cast<std::size_t>(local.tm_wday)],
                                     kMonths[static_cast<std::size_t>(local.tm_mon)], local.tm_mday,
                                     local.tm_hour, local.tm_min, local.tm_sec,
                                     static_cast<long long>(local.tm_year) + 1900);
    try {
        std::string name = "Percussion_";
        name.append(date.data(), static_cast<std::size_t>(length));
        for (char& c : name) {
            if (!is_ascii_alnum(c)) {
                c = '_';
            }
        }
        name.pop_back();  // the former newline
        name += ".mid";
        return name;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
