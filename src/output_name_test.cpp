#include "output_name.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// POSIX's setenv and unsetenv; the Windows C runtime has _putenv_s, for
// which an empty value removes the variable.
void set_tz(const char* value) {
#ifdef _WIN32
    _putenv_s("TZ", value);
#else
    setenv("TZ", value, 1);
#endif
}

void unset_tz() {
#ifdef _WIN32
    _putenv_s("TZ", "");
#else
    unsetenv("TZ");
#endif
}

bool local_time(std::time_t clock, std::tm& local) {
#ifdef _WIN32
    return localtime_s(&local, &clock) == 0;
#else
    return localtime_r(&clock, &local) != nullptr;
#endif
}

struct Case {
    std::time_t clock;
    const char* tz;
    const char* name;
};

const Case kCases[] = {
    {1'086'617'002, "UTC", "Percussion_Mon_Jun_07_14_03_22_2004.mid"},
    {1'086'617'002, "EST5EDT,M3.2.0,M11.1.0", "Percussion_Mon_Jun_07_10_03_22_2004.mid"},  // summer time
    {1'086'617'002, "JST-9", "Percussion_Mon_Jun_07_23_03_22_2004.mid"},
#ifdef _WIN32
    // The Windows C runtime reads three-letter names and no rules after them.
    {1'086'617'002, "NZS-12", "Percussion_Tue_Jun_08_02_03_22_2004.mid"},  // the next day
#else
    {1'086'617'002, "NZST-12NZDT,M9.5.0,M4.1.0/3", "Percussion_Tue_Jun_08_02_03_22_2004.mid"},  // the next day
#endif
    {0, "UTC", "Percussion_Thu_Jan_01_00_00_00_1970.mid"},              // leading zeros everywhere
#ifndef _WIN32
    {-1, "UTC", "Percussion_Wed_Dec_31_23_59_59_1969.mid"},  // Windows has no local time before 1970
#endif
    {951'782'400, "UTC", "Percussion_Tue_Feb_29_00_00_00_2000.mid"},     // a leap day
    {2'147'483'647, "UTC", "Percussion_Tue_Jan_19_03_14_07_2038.mid"},   // the last 32-bit second
    {2'147'483'648, "UTC", "Percussion_Tue_Jan_19_03_14_08_2038.mid"},   // and the first after it
    {4'102'444'799, "UTC", "Percussion_Thu_Dec_31_23_59_59_2099.mid"},
    {1'700'000'000, "EST5", "Percussion_Tue_Nov_14_17_13_20_2023.mid"},
};

#ifndef _WIN32
// Years of other lengths: every character but the extension's dot is still
// a letter, a digit or '_'. Windows has local times from 1970 to 3000 only.
const Case kOtherYears[] = {
    {253'402'300'800, "UTC", "Percussion_Sat_Jan_01_00_00_00_10000.mid"},
    {-62'167'219'201, "UTC", "Percussion_Fri_Dec_31_23_59_59__001.mid"},  // the year -1
};
#endif

class OutputNameTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
    }
    void TearDown() override {
        if (had_tz_) {
            set_tz(saved_tz_.c_str());
        } else {
            unset_tz();
        }
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(OutputNameTest, NamesThePieceAfterTheLocalTime) {
    for (const Case& c : kCases) {
        set_tz(c.tz);
        OutputName name;
        name.fill('#');
        ASSERT_TRUE(make_output_name(c.clock, name)) << c.clock;
        EXPECT_STREQ(name.data(), c.name) << c.clock << " in " << c.tz;
        // The row itself is the C library's own local time of the clock.
        std::tm local{};
        ASSERT_TRUE(local_time(c.clock, local)) << c.clock;
        char formatted[64];
        ASSERT_NE(std::strftime(formatted, sizeof formatted, "Percussion_%a_%b_%d_%H_%M_%S_%Y.mid", &local), 0u);
        EXPECT_STREQ(formatted, c.name) << c.clock << " in " << c.tz;
    }
}

#ifndef _WIN32
TEST_F(OutputNameTest, KeepsToLettersDigitsAndUnderscoresInAnyYear) {
    set_tz("UTC");
    for (const Case& c : kOtherYears) {
        OutputName name;
        ASSERT_TRUE(make_output_name(c.clock, name)) << c.clock;
        EXPECT_STREQ(name.data(), c.name) << c.clock;
    }
}
#else
TEST_F(OutputNameTest, HasNoNameBeforeNineteenSeventyOnWindows) {
    set_tz("UTC");
    OutputName name;
    EXPECT_FALSE(make_output_name(-1, name));
}
#endif

TEST(FormatOutputName, NamesALocalTimeGivenInFields) {
    struct FieldCase {
        std::tm local;
        const char* name;  // nullptr: no name
    };
    auto at = [](int year, int month, int day, int hour, int minute, int second, int weekday) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_wday = weekday;
        return local;
    };
    const FieldCase kFieldCases[] = {
        {at(2004, 5, 7, 14, 3, 22, 1), "Percussion_Mon_Jun_07_14_03_22_2004.mid"},
        {at(2100, 11, 31, 23, 59, 59, 5), "Percussion_Fri_Dec_31_23_59_59_2100.mid"},  // beyond a 32-bit clock
        {at(2004, 12, 7, 14, 3, 22, 1), nullptr},  // no thirteenth month
        {at(2004, -1, 7, 14, 3, 22, 1), nullptr},
        {at(2004, 5, 7, 14, 3, 22, 7), nullptr},   // no eighth weekday
        {at(2004, 5, 7, 14, 3, 22, -1), nullptr},
    };
    for (const FieldCase& c : kFieldCases) {
        OutputName name;
        const bool named = format_output_name(c.local, name);
        EXPECT_EQ(named, c.name != nullptr) << (c.name ? c.name : "no name");
        if (named && c.name != nullptr) {
            EXPECT_STREQ(name.data(), c.name);
        }
    }
}

}  // namespace
