// What a failed write leaves on a device: put back where the device
// answers, named exactly where it cannot be put back, and the candidates
// named where the device no longer answers.
#include "BackendWorkersFixture.h"

#include "backend/DeviceWriteGuard.h"

namespace {

std::unique_ptr<TiXmlElement> Root(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    EXPECT_FALSE(doc.Error()) << xml;
    return std::unique_ptr<TiXmlElement>(doc.RootElement() ? new TiXmlElement(*doc.RootElement()) : nullptr);
}

std::string Joined(const std::vector<wxString>& names)
{
    return DeviceWriteGuard::JoinNames(names).ToStdString();
}

} // namespace

TEST(DeviceWriteGuardParts, ChangedPartsByElement)
{
    const struct {
        const char* before;
        const char* after;
        const char* changed;
        const char* toChange; // what writing `after` over `before` would change
    } cases[] = {
        {"<S><Name>a</Name><Tone>true</Tone></S>", "<S><Name>a</Name><Tone>true</Tone></S>", "", ""},
        {"<S><Name>a</Name><Tone>true</Tone></S>", "<S><Name>b</Name><Tone>true</Tone></S>", "Name", "Name"},
        // An element left out changes nothing when written, but a device that
        // lost it has changed.
        {"<S><Name>a</Name><Tone>true</Tone></S>", "<S><Tone>false</Tone></S>", "Name, Tone", "Tone"},
        {"<S><Name>a</Name></S>", "<S><Name>a</Name><New>1</New></S>", "New", "New"},
        // Repeated names are told apart by their place.
        {"<S><L><P>1</P><P>2</P></L><P>x</P><P>y</P></S>", "<S><L><P>1</P><P>3</P></L><P>x</P><P>z</P></S>",
         "L, P#2", "L, P#2"},
        {"<S><Name>a</Name></S>", nullptr, "Name", ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TiXmlElement> before = Root(c.before);
        std::unique_ptr<TiXmlElement> after = c.after ? Root(c.after) : nullptr;
        EXPECT_EQ(Joined(DeviceWriteGuard::ChangedParts(before.get(), after.get())), c.changed) << c.after;
        EXPECT_EQ(Joined(DeviceWriteGuard::PartsToChange(before.get(), after.get())), c.toChange) << c.after;
    }
}

class DeviceWriteGuardTest : public BackendWorkersTest {};

// The three answers after a failed write, each checked against the PS store
// of the simulated headset.
TEST_F(DeviceWriteGuardTest, WhatAFailedWriteLeaves)
{
    enum class Then { NothingWritten, PartlyWritten, PartlyWrittenThenGone };
    const struct {
        Then then;
        const char* answer;
        bool storeAsBefore;
    } cases[] = {
        {Then::NothingWritten, "; nothing on the device was changed", true},
        {Then::PartlyWritten, "; the device's settings were put back as they were before the sync", true},
        {Then::PartlyWrittenThenGone,
         "; the device could not be read back, so it is not known which of these it now holds: Name, Voice_Tone",
         false},
    };
    for (const auto& c : cases) {
        Headset& h = Plug(profiles::byName("Tolvan"), "Corvane_00025B0A1B" + std::to_string(30 + int(c.then)));
        std::unique_ptr<TiXmlElement> intended = Renamed(h, "Intended");
        TiXmlElement* tone = intended->FirstChildElement("Voice_Tone");
        ASSERT_TRUE(tone && tone->GetText());
        const bool toneWas = std::string(tone->GetText()) == "true";
        tone->Clear();
        tone->LinkEndChild(new TiXmlText(toneWas ? "false" : "true"));
        const auto before = Store(h);

        DeviceWriteGuard guard(h.device.get(), wxString());
        ASSERT_TRUE(guard.Before(intended.get()));
        if (c.then != Then::NothingWritten) {
            // What a reader that stopped half-way would have done.
            ASSERT_TRUE(h.device->SetFriendlyName("Intended"));
            ASSERT_TRUE(h.device->SetVoiceAnnouncementMode(!toneWas));
        }
        if (c.then == Then::PartlyWrittenThenGone)
            h.sim->unplug();
        EXPECT_EQ(guard.AfterFailure(intended.get()), c.answer);
        EXPECT_EQ(Store(h) == before, c.storeAsBefore);
    }
}

// A device that cannot be read first must not be written to.
TEST_F(DeviceWriteGuardTest, UnreadableDeviceIsNotWritten)
{
    Headset& h = Plug(profiles::byName("Tolvan"));
    std::unique_ptr<TiXmlElement> intended = Renamed(h, "Intended");
    h.sim->unplug();
    DeviceWriteGuard guard(h.device.get(), wxString());
    EXPECT_FALSE(guard.Before(intended.get()));
    EXPECT_EQ(guard.AfterFailure(intended.get()),
              "; the device's settings could not be read before the write, so nothing was written");
}
