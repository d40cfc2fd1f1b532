// The USB library's diagnostics: levels, line framing, file and line, sink.
#include "usbapi_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the texts, so a recorded line does not depend on the sink's pointers after the call.
struct Line {
    UsbApiLogLevel level;
    std::string file;
    int line;
    std::string text;
};

// The context is the vector given to UsbApiSetLogSink along with this function.
void collect(void *context, UsbApiLogLevel level, const char *file, int line, const char *text)
{
    static_cast<std::vector<Line> *>(context)->push_back({ level, file, line, text });
}

class UsbApiLogTest : public testing::Test {
protected:
    // Sink and level outlive a test. Without this reset the library would keep a pointer to the
    // destroyed lines, and later tests would start at another level.
    void TearDown() override
    {
        UsbApiSetLogSink(nullptr, nullptr);
        UsbApiSetLogLevel(USBAPI_LOG_LEVEL_INFO);
    }
    std::vector<Line> lines;
};

} // namespace

TEST_F(UsbApiLogTest, StandardErrorGetsOneFramedLinePerDiagnosticFromInfoUp)
{
    EXPECT_EQ(USBAPI_LOG_LEVEL_INFO, UsbApiGetLogLevel());
    testing::internal::CaptureStderr();
    USBAPI_LOG_DEBUG("chatter %d\n", 1);
    // Has to stay directly above the info call; the warning and error must follow on the next two
    // lines, as the expected text counts on from here.
    const int infoLine = __LINE__ + 1;
    USBAPI_LOG_INFO("found %s\n", "it");
    USBAPI_LOG_WARNING("\nwatch out\n\n");
    USBAPI_LOG_ERROR("gone %d\n", 2);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string file = "log_test.cpp:";
    // The debug line is missing because it is below INFO. Newlines around a text are stripped and
    // one is added, and INFO gets no severity word.
    EXPECT_EQ(file + std::to_string(infoLine) + " :: found it\n" + file + std::to_string(infoLine + 1) +
                  " :: warning: watch out\n" + file + std::to_string(infoLine + 2) + " :: error: gone 2\n",
              out);
}

TEST_F(UsbApiLogTest, SinkTakesTheLinesAtTheSetLevel)
{
    UsbApiSetLogSink(collect, &lines);
    USBAPI_LOG_DEBUG("dropped\n");
    UsbApiSetLogLevel(USBAPI_LOG_LEVEL_DEBUG);
    const int line = __LINE__ + 1;
    USBAPI_LOG_DEBUG("kept %s\n", "now");
    UsbApiSetLogLevel(USBAPI_LOG_LEVEL_ERROR);
    USBAPI_LOG_WARNING("below error\n");
    // Of the three calls just the middle one passes: debug is below the initial INFO, and warning
    // is below ERROR.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(USBAPI_LOG_LEVEL_DEBUG, lines[0].level);
    EXPECT_EQ("log_test.cpp", lines[0].file);
    EXPECT_EQ(line, lines[0].line);
    EXPECT_EQ("kept now", lines[0].text);
}

// The library's own texts carry their severity as the level, not as a word.
TEST_F(UsbApiLogTest, LibraryDiagnosticsCarryTheirSeverityAsTheLevel)
{
    UsbApiSetLogSink(collect, &lines);
    UsbApiLock *lock = UsbApiCreateLock("log");
    lock->mode = USBAPI_MODE_HCI; // a mode without a device
    UpdateDeviceMode(lock);
    // Freed before the assertions, so a failing ASSERT cannot leave the mutex held for later
    // tests.
    UsbApiFreeLock(lock);
    // Exactly one line also means that taking and freeing the lock report nothing at this level.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(USBAPI_LOG_LEVEL_WARNING, lines[0].level);
    EXPECT_EQ("usbapi.c", lines[0].file);
    EXPECT_EQ("Invalid device mode in lock", lines[0].text);
}
