// The log facility: which lines pass the level, the "file:line :: " head
// with the level's name, the USB library's printers, and whole lines when
// threads log at once.
#include "base/CVLog.h"
#include "base/CVUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

class CVLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_savedLevel = CVLogGetLevel();
        NewStream();
    }

    void TearDown() override
    {
        CVLogSetStream(nullptr);
        CVLogSetLevel(m_savedLevel);
        if (m_file)
            std::fclose(m_file);
    }

    // Lines go to a new, empty file from here on.
    void NewStream()
    {
        CVLogSetStream(nullptr);
        if (m_file)
            std::fclose(m_file);
        m_file = std::tmpfile();
        ASSERT_NE(m_file, nullptr);
        CVLogSetStream(m_file);
    }

    // Every line written so far, without their line ends.
    std::vector<std::string> Lines()
    {
        std::fflush(m_file);
        std::rewind(m_file);
        std::vector<std::string> lines;
        std::string line;
        for (int c; (c = std::fgetc(m_file)) != EOF;) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += static_cast<char>(c);
            }
        }
        EXPECT_EQ(line, "") << "the last line has no line end";
        std::fseek(m_file, 0, SEEK_END);
        return lines;
    }

    static std::string Head(int line) { return "CVLogTest.cpp:" + std::to_string(line) + " :: "; }

    CVLogLevel m_savedLevel = CVLogLevel::Info;
    std::FILE* m_file = nullptr;
};

TEST_F(CVLogTest, LevelFilterAndHead)
{
    const struct {
        CVLogLevel level;
        std::vector<std::string> shown; // the level names of the lines that pass
    } cases[] = {
        {CVLogLevel::Debug, {"debug", "info", "warning", "error"}},
        {CVLogLevel::Info, {"info", "warning", "error"}},
        {CVLogLevel::Warning, {"warning", "error"}},
        {CVLogLevel::Error, {"error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        CVLogSetLevel(c.level);
        NewStream();

        int formatted = 0;
        auto count = [&formatted] { return ++formatted; };
        const int debugLine = __LINE__; CV_LOG_DEBUG("value %d of %s", count(), "debug");
        const int infoLine = __LINE__; CV_LOG_INFO("value %d of %s", count(), "info");
        const int warningLine = __LINE__; CV_LOG_WARNING("value %d of %s", count(), "warning");
        const int errorLine = __LINE__; CV_LOG_ERROR("value %d of %s\n", count(), "error");

        const std::pair<std::string, std::string> all[] = {
            {"debug", Head(debugLine) + "debug: value %d of debug"},
            {"info", Head(infoLine) + "value %d of info"},
            {"warning", Head(warningLine) + "warning: value %d of warning"},
            {"error", Head(errorLine) + "error: value %d of error"},
        };
        std::vector<std::string> expected;
        int n = 0;
        for (const auto& [name, format] : all)
            for (const std::string& shown : c.shown)
                if (shown == name) {
                    char text[256];
                    std::snprintf(text, sizeof text, format.c_str(), ++n);
                    expected.push_back(text);
                }
        // A text's own line end gives no empty line; arguments of a dropped
        // line are not even evaluated.
        EXPECT_EQ(Lines(), expected);
        EXPECT_EQ(formatted, static_cast<int>(c.shown.size()));
    }
}

// The USB library's printers pass their lines on at warning and debug level.
TEST_F(CVLogTest, UsbLibraryPrinters)
{
    CVLogSetLevel(CVLogLevel::Info);
    CVUsbLogWarningPrinter("pskey 0x%x of %d words is too long", 0x22c0, 300);
    CVUsbLogDebugPrinter("sent %d bytes", 12);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CVUtils.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" :: warning: pskey 0x22c0 of 300 words is too long"), std::string::npos) << lines[0];

    CVLogSetLevel(CVLogLevel::Debug);
    CVUsbLogDebugPrinter("sent %d bytes", 12);
    lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" :: debug: sent 12 bytes"), std::string::npos) << lines[1];
}

// Lines of threads that log at the same moment never mix: each line comes
// out whole, with its own head and its own text.
TEST_F(CVLogTest, ConcurrentLinesStayWhole)
{
    CVLogSetLevel(CVLogLevel::Info);
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    constexpr size_t kTextBytes = 3000; // larger than a stdio buffer's share of a write
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ready, t] {
            const std::string text(kTextBytes, static_cast<char>('a' + t));
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kLinesEach; ++i) {
                CV_LOG_WARNING("%d %s", t, text.c_str());
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    // Every line comes from the one CV_LOG_WARNING above.
    const size_t tag = lines[0].find(" :: warning: ");
    ASSERT_NE(tag, std::string::npos) << lines[0].substr(0, 80);
    const std::string head = lines[0].substr(0, tag) + " :: warning: ";
    EXPECT_EQ(head.rfind("CVLogTest.cpp:", 0), 0u) << head;
    std::vector<int> seen(kThreads, 0);
    for (const std::string& l : lines) {
        ASSERT_EQ(l.compare(0, head.size(), head), 0) << l.substr(0, 80);
        const int t = l[head.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << l.substr(0, 80);
        ASSERT_EQ(l.substr(head.size() + 1), " " + std::string(kTextBytes, static_cast<char>('a' + t)))
            << "line of thread " << t << " is not whole";
        ++seen[t];
    }
    EXPECT_EQ(seen, std::vector<int>(kThreads, kLinesEach));
}

} // namespace
