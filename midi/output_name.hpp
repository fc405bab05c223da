#pragma once

#include <ctime>
#include <optional>
#include <string>

// "Percussion_" and the local date and time of the clock reading, with
// everything but ASCII letters and digits turned into '_', then ".mid":
// Percussion_Mon_Jun_07_14_03_22_2004.mid. Day and month names are English
// whatever the locale. Empty when the reading has no local time or memory
// runs out.
std::optional<std::string> make_output_name(std::time_t clock);
