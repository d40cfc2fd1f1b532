// The USB library's diagnostics reach the application's log: same stream,
// same "file:line :: level: " form, same level filter.
#include "base/CVLog.h"
#include "usb/CVUsbLogBridge.h"
#include "usbapi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string ReadAll(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

TEST(CVUsbLogBridge, LibraryLinesGoThroughTheFacility)
{
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    CVLogSetStream(log);
    CVLogSetLevel(CVLogLevel::Info);
    CVUsbLogBridgeInstall();

    // An odd byte count is refused before any device is looked for, with an
    // error line of the library's own.
    const unsigned char value[3] = {0x12, 0x34, 0x56};
    EXPECT_EQ(UsbApiWritePSKeyBytes(nullptr, nullptr, 0x0109, value, 3), e_usbapi_invalid_args);
    const std::string first = ReadAll(log);
    EXPECT_NE(first.find("bccmd.c:"), std::string::npos) << first;
    EXPECT_NE(first.find(" :: error: pskey 0x109: 3 bytes are not a whole number of words\n"), std::string::npos)
        << first;

    // Lines below the facility's level stay out of the log.
    CVLogSetLevel(CVLogLevel::Error);
    CVUsbLogBridgeInstall();
    std::FILE* quiet = std::tmpfile();
    ASSERT_NE(quiet, nullptr);
    CVLogSetStream(quiet);
    EXPECT_EQ(UsbApiWritePSKeyBytes(nullptr, nullptr, 0x0109, value, 3), e_usbapi_invalid_args);
    EXPECT_FALSE(ReadAll(quiet).empty()); // errors still pass
    CVLogSetLevel(CVLogLevel::Info);

    UsbApiSetLogSink(nullptr, nullptr);
    CVLogSetStream(nullptr);
    std::fclose(quiet);
    std::fclose(log);
}

} // namespace
