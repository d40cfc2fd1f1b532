/*
 * Runs the byte, number and thread-name helpers on fixed inputs and compares exact results.
 * Outputs are mostly prefilled with a marker value or given a spare byte, so a write on failure or
 * past the stated length shows up as a difference.
 */
#include "base/CVUtils.h"

#include <gtest/gtest.h>

#include <climits>

#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(CVUtils, BTAddressFromString)
{
    const Bytes expected = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // Separators and letter case do not matter, and reading stops after twelve hex digits: the
    // last text has fourteen, and its final 77 is ignored.
    for (const char* text : {"00:1A:2B:3C:4D:5E", "001a2b3c4d5e", "00-1A-2B-3C-4D-5E", " 00 1a 2B 3c 4D 5e ",
                             "001A2B3C4D5E77"}) {
        Bytes out(6, 0xEE);
        EXPECT_EQ(CVUtils_BTAddressFromString(text, out.data()), 1) << text;
        EXPECT_EQ(out, expected) << text;
    }
    // The first text holds three good bytes before it runs out, so nothing may reach the output
    // until all six are known.
    for (const char* text : {"00:1A:2B", "", "zz:zz:zz:zz:zz:zz", static_cast<const char*>(nullptr)}) {
        Bytes out(6, 0xEE);
        EXPECT_EQ(CVUtils_BTAddressFromString(text, out.data()), 0) << (text ? text : "(null)");
        EXPECT_EQ(out, Bytes(6, 0xEE)) << "output must stay untouched";
    }
    EXPECT_EQ(CVUtils_BTAddressFromString("001a2b3c4d5e", nullptr), 0);
}

TEST(CVUtils, SwapBytesInPlace)
{
    Bytes even = {0x41, 0x42, 0x43, 0x44};
    EXPECT_EQ(CVUtils_SwapBytesInPlace(even.data(), even.size()), even.data());
    EXPECT_EQ(even, (Bytes{0x42, 0x41, 0x44, 0x43}));

    Bytes untouched = {0x41, 0x42};
    CVUtils_SwapBytesInPlace(untouched.data(), 0);
    EXPECT_EQ(untouched, (Bytes{0x41, 0x42}));

    // An odd final byte stays, and nothing beyond the length is touched.
    Bytes odd = {0x01, 0x02, 0x03, 0x99};
    // Length 3 in a buffer of 4: 01 and 02 trade places, 03 has no partner, and 99 lies beyond the
    // length.
    CVUtils_SwapBytesInPlace(odd.data(), 3);
    EXPECT_EQ(odd, (Bytes{0x02, 0x01, 0x03, 0x99}));

    EXPECT_EQ(CVUtils_SwapBytesInPlace(nullptr, 4), nullptr);
}

TEST(CVUtils, SwapBytesWithWordZeroPadding)
{
    // An odd length pads to a whole word and writes exactly that, never past it.
    const Bytes odd = {0x41, 0x42, 0x43};
    Bytes out(5, 0xEE);
    // Three bytes pad to 41 42 43 00 and are then swapped in pairs, so the zero lands before 43.
    // The fifth byte is a guard that must keep its marker.
    EXPECT_TRUE(CVUtils_SwapBytesWithWordZeroPadding(out.data(), 4, odd.data(), odd.size()));
    EXPECT_EQ(out, (Bytes{0x42, 0x41, 0x00, 0x43, 0xEE}));

    const Bytes even = {0x01, 0x02, 0x03, 0x04};
    Bytes evenOut(5, 0xEE);
    EXPECT_TRUE(CVUtils_SwapBytesWithWordZeroPadding(evenOut.data(), 4, even.data(), even.size()));
    EXPECT_EQ(evenOut, (Bytes{0x02, 0x01, 0x04, 0x03, 0xEE}));

    // A destination one byte short of the padded length is left untouched:
    // sized by the odd length, the pad would have run past it.
    Bytes tight(3, 0xEE);
    EXPECT_FALSE(CVUtils_SwapBytesWithWordZeroPadding(tight.data(), tight.size(), odd.data(), odd.size()));
    EXPECT_EQ(tight, (Bytes{0xEE, 0xEE, 0xEE}));

    EXPECT_FALSE(CVUtils_SwapBytesWithWordZeroPadding(nullptr, 4, even.data(), 4));
    EXPECT_FALSE(CVUtils_SwapBytesWithWordZeroPadding(evenOut.data(), 4, nullptr, 4));
}

TEST(CVUtils, ParseDecimalTakesPlainDigitsWithinItsBound)
{
    // The bound is inclusive and leading zeros are fine, but signs, blanks and prefixes are
    // refused, although strtoul would take several of them. The rows around ULONG_MAX rely on a
    // 64-bit unsigned long.
    const struct {
        const char* text;
        unsigned long max;
        bool valid;
        unsigned long value;
    } cases[] = {
        {"0", 15, true, 0},
        {"15", 15, true, 15},
        {"007", 15, true, 7},
        {"16", 15, false, 0},
        {"9", 5, false, 0},
        {"", 15, false, 0},
        {"-1", 15, false, 0},
        {"+1", 15, false, 0},
        {" 1", 15, false, 0},
        {"1 ", 15, false, 0},
        {"0x1", 15, false, 0},
        {"1e1", 255, false, 0},
        {"18446744073709551615", ULONG_MAX, true, ULONG_MAX},
        {"18446744073709551616", ULONG_MAX, false, 0}, // one past: no wrap to 0
        {"99999999999999999999999", ULONG_MAX, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 12345, so a refused text that still wrote its result would be noticed.
        unsigned long value = 12345;
        EXPECT_EQ(CVUtils_ParseDecimal(c.text, c.max, &value), c.valid);
        EXPECT_EQ(value, c.valid ? c.value : 12345UL);
    }
    unsigned long value = 0;
    EXPECT_FALSE(CVUtils_ParseDecimal(nullptr, 15, &value));
}

TEST(CVUtils, AllocAndFree)
{
    void* block = CVUtils_alloc(32);
    ASSERT_NE(block, nullptr);
    CVUtils_free(block);
    CVUtils_free(nullptr);
}

// Renames a thread of its own, so the test runner's thread keeps its name. The join makes it sound
// to read the string without a lock.
std::string NameGivenTo(const char* requested)
{
    std::string seen;
    std::thread worker([&] {
        CVUtils_ChangeCurrentThreadName(requested);
        char name[64] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    worker.join();
    return seen;
}

TEST(CVUtils, ThreadNamesAreShortenedPredictably)
{
    // Linux keeps at most 15 bytes of a thread name. A closing "thread" word, in either case, goes
    // first, so "Device poll thread" (18 bytes) gives "Device poll" and not "Device poll thr". In
    // the last row the cut at 15 would fall inside the two-byte ü of "Prüfer", so the name ends at
    // 14 bytes.
    const struct {
        const char* requested;
        const char* expected;
    } cases[] = {
        {"HTTP Server", "HTTP Server"},
        {"Device poll thread", "Device poll"},
        {"Hotplug device thread", "Hotplug device"},
        {"Backend Sync Thread", "Backend Sync"},
        {"Backend Backup Thread", "Backend Backup"},
        {"HTTP API jsonIsConnected", "HTTP API jsonIs"},
        {"Firmware check x worker", "Firmware check"},  // cut at 15, trailing blank dropped
        {"Gerät für Prüfer", "Gerät für Pr"},  // never split a UTF-8 sequence
    };
    for (const auto& c : cases)
        EXPECT_EQ(NameGivenTo(c.requested), c.expected) << c.requested;
}

}  // namespace
