#pragma once

#include <array>
#include <ctime>

// Room for a name: 39 characters and the terminator for the years 1000 to
// 9999, and for any other year too.
using OutputName = std::array<char, 64>;

// "Percussion_" and the local date and time of the clock reading, with
// everything but ASCII letters and digits turned into '_', then ".mid":
// Percussion_Mon_Jun_07_14_03_22_2004.mid. Day and month names are English
// whatever the locale. False when the reading has no local time.
bool make_output_name(std::time_t clock, OutputName& name);

// The same name for a local date and time already broken down, for a caller
// whose time_t cannot hold the clock. False when it does not fit the buffer.
bool format_output_name(const std::tm& local, OutputName& name);
