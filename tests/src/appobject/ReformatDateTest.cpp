// The release date in year-month-day form, also for texts shorter than a date.
#include "app/wxAppSelfUpdate.h"

#include <gtest/gtest.h>

TEST(ReformatDate, DatesAndShortTexts)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"May  1 2015 10:00:00", "2015-05-01"},
        {"Dec 31 1999", "1999-12-31"},
        {"", "0000-00-00"},
        {"M", "0000-00-00"},
        {"May", "0000-05-00"},
        {"May  1", "0000-05-01"},
        {"May  1 20", "0020-05-01"},
        {"may  1 2015", "2015-00-01"},
        {"Xyz 12 2020", "2020-00-12"},
        {"May ab cdef", "0000-05-00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wxAppSelfUpdate::ReformatDate(c.in), c.out) << '"' << c.in << '"';
}
