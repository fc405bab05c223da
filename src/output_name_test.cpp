#include "output_name.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

struct Case {
    std::time_t clock;
    const char* tz;
    const char* name;
};

const Case kCases[] = {
    {1'086'617'002, "UTC", "Percussion_Mon_Jun_07_14_03_22_2004.mid"},
    {1'086'617'002, "EST5EDT,M3.2.0,M11.1.0", "Percussion_Mon_Jun_07_10_03_22_2004.mid"},  // summer time
    {1'086'617'002, "JST-9", "Percussion_Mon_Jun_07_23_03_22_2004.mid"},
    {1'086'617'002, "NZST-12NZDT,M9.5.0,M4.1.0/3", "Percussion_Tue_Jun_08_02_03_22_2004.mid"},  // the next day
    {0, "UTC", "Percussion_Thu_Jan_01_00_00_00_1970.mid"},              // leading zeros everywhere
    {-1, "UTC", "Percussion_Wed_Dec_31_23_59_59_1969.mid"},
    {951'782'400, "UTC", "Percussion_Tue_Feb_29_00_00_00_2000.mid"},     // a leap day
    {2'147'483'647, "UTC", "Percussion_Tue_Jan_19_03_14_07_2038.mid"},   // the last 32-bit second
    {2'147'483'648, "UTC", "Percussion_Tue_Jan_19_03_14_08_2038.mid"},   // and the first after it
    {4'102'444'799, "UTC", "Percussion_Thu_Dec_31_23_59_59_2099.mid"},
    {1'700'000'000, "EST5", "Percussion_Tue_Nov_14_17_13_20_2023.mid"},
};

// Years of other lengths: every character but the extension's dot is still
// a letter, a digit or '_'.
const Case kOtherYears[] = {
    {253'402'300'800, "UTC", "Percussion_Sat_Jan_01_00_00_00_10000.mid"},
    {-62'167'219'201, "UTC", "Percussion_Fri_Dec_31_23_59_59__001.mid"},  // the year -1
};

class OutputNameTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(OutputNameTest, NamesThePieceAfterTheLocalTime) {
    for (const Case& c : kCases) {
        setenv("TZ", c.tz, 1);
        OutputName name;
        name.fill('#');
        ASSERT_TRUE(make_output_name(c.clock, name)) << c.clock;
        EXPECT_STREQ(name.data(), c.name) << c.clock << " in " << c.tz;
        EXPECT_EQ(std::string(name.data()).size(), 39u);
    }
}

TEST_F(OutputNameTest, KeepsToLettersDigitsAndUnderscoresInAnyYear) {
    setenv("TZ", "UTC", 1);
    for (const Case& c : kOtherYears) {
        OutputName name;
        ASSERT_TRUE(make_output_name(c.clock, name)) << c.clock;
        EXPECT_STREQ(name.data(), c.name) << c.clock;
    }
}

}  // namespace
