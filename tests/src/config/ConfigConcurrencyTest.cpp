// Settings of one device changed from several threads at once: each
// bit-field change reads, changes and writes the whole key, and no thread
// may lose another's change.
#include "ConfigSimFixture.h"

#include <thread>

class ConfigConcurrencyTest : public ConfigSimTest {};

TEST_F(ConfigConcurrencyTest, ConcurrentChangesToOneKeyAreAllKept)
{
    plug(profiles::byName("MiniTolvan"));
    ADK2Config* cfg = adk2();
    ASSERT_TRUE(cfg->SetWidebandSpeechEnabled(false));
    ASSERT_TRUE(cfg->SetTuskEnabled(false));
    ASSERT_TRUE(cfg->SetEnhancedLocatorEnabled(false));
    const uint16_t untouched = deviceWords(0x02AC)[0] & static_cast<uint16_t>(~(1u << 8 | 1u << 7 | 1u << 5));

    auto toggle = [cfg](bool (ADK2Config::*set)(bool)) {
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE((cfg->*set)(i % 2 == 0)); // ends on true
    };
    std::thread a(toggle, &ADK2Config::SetWidebandSpeechEnabled);
    std::thread b(toggle, &ADK2Config::SetTuskEnabled);
    std::thread c(toggle, &ADK2Config::SetEnhancedLocatorEnabled);
    a.join();
    b.join();
    c.join();

    EXPECT_EQ(deviceWords(0x02AC)[0], static_cast<uint16_t>(untouched | 1u << 8 | 1u << 7 | 1u << 5));
    connection->uncachePskeyBytes();
    EXPECT_TRUE(cfg->GetWidebandSpeechEnabled());
    EXPECT_TRUE(cfg->GetTuskEnabled());
    EXPECT_TRUE(cfg->GetEnhancedLocatorEnabled());
}
