// The numbers the development commands ask for are read whole and checked
// against their range: a sign, junk or an overflow never reaches the device.
#include "app/TrayCommands.h"

#include <gtest/gtest.h>

namespace {

// Signs and surrounding blanks are part of a valid number here, so "-1" parses to -1 and turning
// negatives down is left to the range checks tested below.
TEST(TrayInputs, WholeDecimalRejectsJunk)
{
    struct Case {
        const char* text;
        bool ok;
        long value;
    } const cases[] = {
        {"0", true, 0},      {" 127 ", true, 127}, {"-1", true, -1},   {"+8", true, 8},
        {"", false, 0},      {"  ", false, 0},     {"-", false, 0},    {"12abc", false, 0},
        {"0x10", false, 0},  {"1 2", false, 0},    {"1.5", false, 0},  {"99999999999999999999999", false, 0},
    };
    // The preset 12345 matches no expected value, so a parse that reports success without storing
    // its result fails here. After a rejected text the output is not checked.
    for (const Case& c : cases) {
        long value = 12345;
        EXPECT_EQ(c.ok, ParseWholeDecimal(c.text, &value)) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(c.value, value) << c.text;
        }
    }
}

// Text that parses but lies outside the range gives e_illegal, as 128 does; text that is no number
// gives e_notNumber.
TEST(TrayInputs, EraseStartBlockIsZeroTo127)
{
    struct Case {
        const char* text;
        EraseBlockInput result;
    } const cases[] = {
        {"-1", EraseBlockInput::e_illegal}, {"0", EraseBlockInput::e_ok},         {"127", EraseBlockInput::e_ok},
        {"128", EraseBlockInput::e_illegal}, {"-2147483648", EraseBlockInput::e_illegal},
        {"abc", EraseBlockInput::e_notNumber}, {"5x", EraseBlockInput::e_notNumber},
    };
    for (const Case& c : cases) {
        long start = 0;
        EXPECT_EQ(c.result, CheckEraseStartBlock(c.text, &start)) << c.text;
    }
}

// The largest count is 128 minus the start: from 120 that is 8, so 9 is refused, and from 127 only
// 1 fits.
TEST(TrayInputs, EraseCountIsOneToWhatIsLeftAfterTheStart)
{
    // The last row pairs a valid count with starts outside 0 to 127. For -1 the subtraction alone
    // would allow 129 blocks, so the start needs its own check.
    struct Case {
        long start;
        const char* text;
        EraseBlockInput result;
    } const cases[] = {
        {120, "0", EraseBlockInput::e_illegal}, {120, "-1", EraseBlockInput::e_illegal},
        {120, "1", EraseBlockInput::e_ok},      {120, "8", EraseBlockInput::e_ok},
        {120, "9", EraseBlockInput::e_illegal}, {0, "128", EraseBlockInput::e_ok},
        {0, "129", EraseBlockInput::e_illegal}, {127, "1", EraseBlockInput::e_ok},
        {127, "2", EraseBlockInput::e_illegal}, {120, "8 blocks", EraseBlockInput::e_notNumber},
        {-1, "1", EraseBlockInput::e_illegal},  {128, "1", EraseBlockInput::e_illegal},
    };
    for (const Case& c : cases) {
        long count = 0;
        EXPECT_EQ(c.result, CheckEraseBlockCount(c.text, c.start, &count)) << c.start << " " << c.text;
    }
}

} // namespace
