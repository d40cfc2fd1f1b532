// The VCI link over a pseudo-terminal pair: the frames on the wire both ways,
// hostile frames from the headset, a line that goes away, the power-cycle
// retry of a refused write, and the headset's own commands.
#include "SerialLinkFixture.h"

#include "base/CVUtils.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace {

Bytes take(unsigned char* bytes, unsigned len)
{
    std::unique_ptr<unsigned char[]> owned(bytes);
    return bytes ? Bytes(bytes, bytes + len) : Bytes();
}

// The firmware-version key of a version-2 headset and its 12 bytes.
constexpr uint16_t kFirmwareKey = 0x0292;
const std::vector<uint16_t> kFirmwareWords = {0x5832, 0x0165, 0x1130, 0x0903, 0x1910, 0x0000};
const Bytes kFirmwareBytes = {0x58, 0x32, 0x01, 0x65, 0x11, 0x30, 0x09, 0x03, 0x19, 0x10, 0x00, 0x00};

} // namespace

class VciLinkTest : public SerialLinkTest {
protected:
    void SetUp() override
    {
        SerialLinkTest::SetUp();
        headset.setKey(kFirmwareKey, kFirmwareWords);
    }

    // A read of the firmware key: its bytes, or empty.
    Bytes readFirmwareKey(unsigned expected = 12)
    {
        unsigned len = expected;
        unsigned char* bytes = link->ReadPSKeyBytes(kFirmwareKey, &len);
        if (!bytes) {
            EXPECT_EQ(len, 0u) << "a failed read leaves no length behind";
        }
        return take(bytes, len);
    }
};

TEST_F(VciLinkTest, FramesOnTheWireBothWays)
{
    ASSERT_TRUE(connect());
    // Reset with the first tag, the LED blink, two registrations.
    EXPECT_EQ(framesFrom(0), (std::vector<Bytes>{
                                 {0xA0, 0x0C, 0xFE, 0xEE, 0x00, 0x01, 0x03, 0x00},
                                 {0xA0, 0x11, 0xFE, 0xEF, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0xFF, 0x0F, 0x01, 0x00, 0, 0},
                                 {0xA0, 0x11, 0xFE, 0xF0, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00},
                                 {0xA0, 0x11, 0xFE, 0xF1, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 {0xA0, 0x07, 0xFE, 0xF2, 0x00, 0x03, 0x00, 0x60, 0x00, 0xFF, 0x00, 0x00},
                                 {0xA0, 0x07, 0xFE, 0xF3, 0x00, 0x03, 0x00, 0x6E, 0x00, 0xFF, 0x00, 0x00},
                             }));
    EXPECT_EQ(clock.ms.load(), 1000u + 500u) << "the port's settling time and the LED pause";
    EXPECT_TRUE(link->NotificationsRegistered());
    EXPECT_EQ(headset.registrationTags(), (std::vector<uint16_t>{0xFEF2, 0xFEF3}));

    // A read asks for whole words, 12 or 11 bytes alike; the answer's
    // little-endian words come back as the key's big-endian words.
    size_t seen = headset.commands().size();
    EXPECT_EQ(readFirmwareKey(12), kFirmwareBytes);
    EXPECT_EQ(readFirmwareKey(11), kFirmwareBytes);
    EXPECT_EQ(framesFrom(seen), (std::vector<Bytes>{{0xA0, 0x02, 0xFE, 0xF4, 0x00, 0x02, 0x92, 0x02, 0x06, 0x00},
                                                    {0xA0, 0x02, 0xFE, 0xF5, 0x00, 0x02, 0x92, 0x02, 0x06, 0x00}}));

    // Bytes a terminal would act on (CR, LF, XON, XOFF, ^C, DEL, ^D) cross
    // the line as they are, both ways.
    const Bytes binary = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7F, 0x04, 0xFF};
    seen = headset.commands().size();
    ASSERT_TRUE(link->WritePSKeyBytes(0x23, 0x028A, binary.data(), 8, false));
    EXPECT_EQ(framesFrom(seen), (std::vector<Bytes>{{0xA0, 0x03, 0xFE, 0xF6, 0x00, 0x05, 0x23, 0x00, 0x0A, 0x0D, 0x13,
                                                     0x11, 0x7F, 0x03, 0xFF, 0x04}}));
    EXPECT_EQ(headset.key(0x02AD), (std::vector<uint16_t>{0x0D0A, 0x1113, 0x037F, 0x04FF}));
    unsigned len = 8;
    unsigned char* back = link->ReadPSKeyBytes(0x02AD, &len);
    EXPECT_EQ(take(back, len), binary);

    // An odd write is padded with a zero byte before the swap.
    const unsigned char odd[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(link->WritePSKeyBytes(0x24, 0x028A, odd, 5, false));
    EXPECT_EQ(headset.commands().back().payload, (Bytes{0x24, 0x00, 0x02, 0x01, 0x04, 0x03, 0x00, 0x05}));
    EXPECT_EQ(headset.key(0x02AE), (std::vector<uint16_t>{0x0102, 0x0304, 0x0500}));

    // A frame of odd length is followed by one zero byte on the wire.
    headset.setInternalData(4, 0x0123);
    auto* payload = static_cast<unsigned char*>(CVUtils_alloc(1));
    payload[0] = 4;
    VciResponse* response = nullptr;
    const size_t before = headset.received().size();
    ASSERT_TRUE(link->SendCommandSerial(VciCommand_new(13, 0x1234, payload, 1), &response));
    EXPECT_TRUE(VciResponse_IsOK(response));
    EXPECT_EQ(VciResponse_GetNumPayloadBytes(response), 2u);
    EXPECT_EQ(response->payload[0], 0x01) << "payload words come back big-endian";
    EXPECT_EQ(response->payload[1], 0x23);
    VciResponse_delete(response);
    const Bytes wire = headset.received();
    EXPECT_EQ(Bytes(wire.begin() + static_cast<long>(before), wire.end()),
              (Bytes{0xA0, 0x0D, 0x12, 0x34, 0x00, 0x01, 0x04, 0x00}));

    // Friendly names: count and payload length by the name's length; more than 31 bytes is never sent.
    seen = headset.commands().size();
    ASSERT_TRUE(link->ChangeHeadsetFriendlyName(std::string(31, 'a').c_str()));
    EXPECT_EQ(headset.friendlyName(), std::string(31, 'a'));
    ASSERT_TRUE(link->ChangeHeadsetFriendlyName("Abcd"));
    EXPECT_EQ(headset.friendlyName(), "Abcd");
    EXPECT_FALSE(link->ChangeHeadsetFriendlyName(std::string(32, 'b').c_str()));
    const auto named = framesFrom(seen);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0][5], 17) << "34 payload bytes";
    EXPECT_EQ(named[0][6], 33) << "count of a 31-byte name";
    EXPECT_EQ(Bytes(named[1].begin() + 5, named[1].end()), (Bytes{0x03, 5, 'A', 'b', 'c', 'd', 0}));

    // The version comes back in the order it arrived; answers byte by byte are put together.
    headset.setVersion({0x01, 0x00, 0x23, 0x45});
    headset.setChunkSize(1);
    unsigned versionLen = 0;
    unsigned char* version = link->GetHeadsetVersion(&versionLen);
    EXPECT_EQ(take(version, versionLen), (Bytes{0x01, 0x00, 0x23, 0x45}));
    EXPECT_EQ(readFirmwareKey(), kFirmwareBytes);
}

TEST_F(VciLinkTest, HostileFramesNeitherWedgeNorGrowTheReader)
{
    ASSERT_TRUE(connect());
    using Pieces = std::vector<Bytes>;
    using Make = std::function<Pieces(const vcisim::Command&, const Bytes& answer)>;
    const Bytes junk(4096, 0x5A);
    struct Case {
        const char* what;
        Make make;
        bool readOk;
    };
    const Case cases[] = {
        {"a noise byte before the answer", [](const vcisim::Command&, const Bytes& a) { return Pieces{{0x55}, a}; },
         true},
        {"the answer byte by byte",
         [](const vcisim::Command&, const Bytes& a) {
             Pieces p;
             for (uint8_t b : a)
                 p.push_back({b});
             return p;
         },
         true},
        {"an event of a registration with length 0, then the answer",
         [](const vcisim::Command&, const Bytes& a) { return Pieces{{0xFE, 0xF2, 0x0A, 0x00, 0x00, 0x00}, a}; }, true},
        {"an event of no registration, then the answer",
         [](const vcisim::Command&, const Bytes& a) {
             return Pieces{vcisim::VciHeadset::event(0x1234, 0x6006, {1, 2}), a};
         },
         true},
        {"the longest event a registration can get, then the answer",
         [](const vcisim::Command&, const Bytes& a) {
             return Pieces{vcisim::VciHeadset::event(0xFEF3, 0x6E01, Bytes(508, 0xEE)), a};
         },
         true},
        {"a frame of the awaited tag and type with byte 4 set, then the answer",
         [](const vcisim::Command&, const Bytes& a) {
             Bytes bad = a;
             bad[4] = 1;
             return Pieces{bad, a};
         },
         true},
        {"4 KiB of junk, then the answer", [junk](const vcisim::Command&, const Bytes& a) { return Pieces{junk, a}; },
         true},
        {"an answer longer than asked for",
         [](const vcisim::Command& c, const Bytes&) {
             return Pieces{vcisim::VciHeadset::response(c.tag, c.type, 0, Bytes(40, 0x11))};
         },
         false},
        {"a header promising more than ever comes",
         [](const vcisim::Command&, const Bytes& a) { return Pieces{Bytes(a.begin(), a.begin() + 9)}; }, false},
        {"the answer under another command's tag",
         [](const vcisim::Command& c, const Bytes&) {
             return Pieces{vcisim::VciHeadset::response(static_cast<uint16_t>(c.tag - 1), c.type, 0, Bytes(12, 0))};
         },
         false},
        {"the answer of another command type",
         [](const vcisim::Command& c, const Bytes&) {
             return Pieces{vcisim::VciHeadset::response(c.tag, 3, 0, Bytes(12, 0))};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        headset.setScript(c.make);
        // A read that gets no usable answer waits only a short while here.
        link->SetResponseTimeoutMs(c.readOk ? CVSerialConnectionThread::kResponseTimeoutMs : 300);
        EXPECT_EQ(readFirmwareKey(), c.readOk ? kFirmwareBytes : Bytes());
        headset.setScript(nullptr);
        link->SetResponseTimeoutMs(CVSerialConnectionThread::kResponseTimeoutMs);
        EXPECT_LE(link->PendingRxBytes(), kVciMaxResponseFrameBytes);
        // The next command is answered as if nothing had happened.
        EXPECT_EQ(readFirmwareKey(), kFirmwareBytes);
        EXPECT_TRUE(link->IsConnected());
    }
}

TEST_F(VciLinkTest, FrameDecodingRefusesWhatCanNeverBeWhole)
{
    struct Case {
        const char* what;
        Bytes bytes;
        bool complete;
    };
    const Case cases[] = {
        {"a response without payload", {0x12, 0x34, 0x02, 0x00, 0x00, 0x00}, true},
        {"a response short of its words", {0x12, 0x34, 0x02, 0x00, 0x00, 0x02, 1, 2, 3}, false},
        {"byte 4 set", {0x12, 0x34, 0x02, 0x00, 0x01, 0x00}, false},
        {"an event without its message id", {0x12, 0x34, 0x0A, 0x00, 0x00, 0x00, 0x06, 0x60}, false},
        {"an event of its message id only", {0x12, 0x34, 0x0A, 0x00, 0x00, 0x01, 0x06, 0x60}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned n = static_cast<unsigned>(c.bytes.size());
        EXPECT_EQ(VciResponse_IsComplete(c.bytes.data(), n), c.complete);
        VciResponse* r = VciResponse_new(c.bytes.data(), n);
        EXPECT_EQ(r != nullptr, c.complete);
        if (r) {
            EXPECT_EQ(VciResponse_GetNumBytes(r), n);
            if (VciResponse_IsEvent(r)) {
                EXPECT_EQ(VciResponse_GetEventMessageID(r), 0x6006);
                EXPECT_EQ(VciResponse_GetNumPayloadBytes(r), 0u);
            }
        }
        VciResponse_delete(r);
    }
    // Longer than a frame can count: no command.
    EXPECT_EQ(VciCommand_new(2, 1, static_cast<unsigned char*>(CVUtils_alloc(511)), 511), nullptr);
}

TEST_F(VciLinkTest, ALineThatGoesAwayEndsTheLinkAndTheWaitingCommand)
{
    ASSERT_TRUE(connect());
    headset.setSilent(true);
    // Without the reader's end, this read would wait ten minutes.
    link->SetResponseTimeoutMs(600000);
    const size_t seen = headset.commands().size();
    auto pending = std::async(std::launch::async, [this] { return readFirmwareKey(); });
    ASSERT_TRUE(headset.waitForCommands(seen + 1));
    headset.hangUp();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pending.get(), Bytes());
    EXPECT_FALSE(link->IsConnected());
    // Later commands fail at once.
    EXPECT_EQ(readFirmwareKey(), Bytes());
    EXPECT_FALSE(link->AnswerCall());
}

TEST_F(VciLinkTest, ConnectingNeedsTheHeadsetToAnswerTheReset)
{
    // No port.
    CVSerialConnection none(nullptr, nullptr, true);
    EXPECT_FALSE(none.IsConnected());
    unsigned len = 12;
    EXPECT_EQ(none.ReadPSKeyBytes(kFirmwareKey, &len), nullptr);
    EXPECT_EQ(len, 0u);

    // A headset that never answers: only the reset went out.
    headset.setSilent(true);
    EXPECT_FALSE(connect(true, 300));
    EXPECT_EQ(headset.commands().size(), 1u);
    link.reset();

    // Without registrations there are none, and the flag says all is well.
    headset.setSilent(false);
    ASSERT_TRUE(connect(false));
    EXPECT_TRUE(link->NotificationsRegistered());
    EXPECT_TRUE(headset.registrationTags().empty());
    EXPECT_EQ(headset.commands().size(), 1u + 4u);
    // Events of registrations now reach the reader and are read past.
    ASSERT_TRUE(link->InitHeadsetRegistrations(true));
    EXPECT_TRUE(headset.notify(0x6006, {0x01, 0x00}));
    EXPECT_TRUE(headset.notify(0x6E05));
    EXPECT_EQ(readFirmwareKey(), kFirmwareBytes);
}

TEST_F(VciLinkTest, RefusedWritesAndTheirPowerCycle)
{
    ASSERT_TRUE(connect(false));
    const unsigned char data[4] = {0xAB, 0xCD, 0x01, 0x02};
    const std::vector<uint16_t> words = {0xABCD, 0x0102};

    // Return code 9: power cycle, ten seconds on the clock, one more write.
    headset.refuseWrites(1, 9);
    uint64_t start = clock.ms.load();
    EXPECT_TRUE(link->WritePSKeyBytes(0x23, 0x028A, data, 4, true));
    EXPECT_EQ(headset.powerCycles(), 1);
    EXPECT_EQ(clock.ms.load() - start, 10000u);
    EXPECT_EQ(headset.key(0x02AD), words);
    ASSERT_FALSE(headset.posted().empty());
    EXPECT_EQ(headset.posted().back().id, 0x6002);

    struct Case {
        const char* what;
        int refusals;
        uint8_t code;
        bool retry;
        int powerCycles;
    };
    const Case cases[] = {
        {"no retry asked for", 1, 9, false, 0},
        {"refused again after the power cycle", 2, 9, true, 1},
        {"another return code", 1, 5, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        headset.setKey(0x02AE, {0x1111});
        const int cycles = headset.powerCycles();
        headset.refuseWrites(c.refusals, c.code);
        EXPECT_FALSE(link->WritePSKeyBytes(0x24, 0x028A, data, 4, c.retry));
        EXPECT_EQ(headset.powerCycles() - cycles, c.powerCycles);
        EXPECT_EQ(headset.key(0x02AE), (std::vector<uint16_t>{0x1111}));
    }
    headset.refuseWrites(0, 0);

    // Only the user keys can be named; nothing goes out for another index.
    const size_t seen = headset.commands().size();
    EXPECT_FALSE(link->WritePSKeyBytes(50, 0x028A, data, 4, true));
    EXPECT_FALSE(link->WritePSKeyBytes(0xFFFF, 0x028A, data, 4, true));
    EXPECT_FALSE(link->WritePSKeyBytes(0x23, 0x028A, nullptr, 4, true));
    EXPECT_EQ(headset.commands().size(), seen);
    EXPECT_TRUE(link->WritePSKeyBytes(49, 0x028A, data, 4, true));
    EXPECT_EQ(headset.key(0x02BB), words);

    // A failed read leaves no length behind.
    unsigned len = 8;
    EXPECT_EQ(link->ReadPSKeyBytes(0x225E, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(VciLinkTest, HeadsetOperations)
{
    ASSERT_TRUE(connect(false));
    struct Event {
        const char* what;
        std::function<bool()> run;
        uint16_t id;
        std::vector<uint16_t> data;
    };
    const Event events[] = {
        {"answer", [this] { return link->AnswerCall(); }, 0x6006, {}},
        {"reject", [this] { return link->RejectCall(); }, 0x6007, {}},
        {"hang up", [this] { return link->HangUpCall(); }, 0x6008, {}},
        {"mute", [this] { return link->HeadsetMuteOutput(); }, 0x6028, {}},
        {"unmute", [this] { return link->HeadsetUnmuteOutput(); }, 0x6029, {}},
        {"noise shield on", [this] { return link->SetNoiseShieldOn(); }, 0x606E, {}},
        {"noise shield off", [this] { return link->SetNoiseShieldOff(); }, 0x606F, {}},
        {"connect", [this] { return link->EstablishConnection(); }, 0x6074, {}},
        {"dial", [this] { return link->DialPhoneNumber("123", 0); }, 0x6076, {4, '1', '2', '3', 0}},
        {"dial, flagged", [this] { return link->DialPhoneNumber("9", 1); }, 0x6077, {2, '9', 0}},
        {"a hands-free event", [this] { return link->PostMessage(static_cast<CVDevice_eHSEvent>(121), nullptr, 0, 7); },
         0x6E01, {}},
    };
    for (const Event& e : events) {
        SCOPED_TRACE(e.what);
        ASSERT_TRUE(e.run());
        const vcisim::Posted last = headset.posted().back();
        EXPECT_EQ(last.id, e.id);
        EXPECT_EQ(last.data, e.data);
    }
    // Messages the headset cannot take are not sent.
    const size_t seen = headset.commands().size();
    const unsigned char three[3] = {1, 2, 3};
    EXPECT_FALSE(link->PostMessage(static_cast<CVDevice_eHSEvent>(195), nullptr, 0, 0));
    EXPECT_FALSE(link->PostMessage(e_hsEvent_AnswerCall, three, 3, 0));
    EXPECT_FALSE(link->PostMessage(e_hsEvent_AnswerCall, nullptr, 2, 0));
    EXPECT_FALSE(link->SelectDestination(1));
    EXPECT_EQ(headset.commands().size(), seen);
    EXPECT_TRUE(link->CancelMessage(e_hsEvent_AnswerCall));
    EXPECT_EQ(headset.commands().back().payload, (Bytes{0x06, 0x60}));

    // Internal data and what it means.
    unsigned short value = 99;
    EXPECT_FALSE(link->GetVolumeLevel(&value)) << "a kind the headset does not know";
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(link->IsHeadsetCallInProgress()) << "unknown states count as a call";
    headset.setInternalData(1, 9);
    headset.setInternalData(3, 3900);
    headset.setInternalData(4, 245);
    EXPECT_TRUE(link->GetVolumeLevel(&value));
    EXPECT_EQ(value, 9);
    EXPECT_TRUE(link->GetBatteryMillivolts(&value));
    EXPECT_EQ(value, 3900);
    EXPECT_TRUE(link->GetBatteryTalkTimeMinutes(&value));
    EXPECT_EQ(value, 245);
    for (auto states : {std::make_pair(0x0000, false), std::make_pair(0xFF00, false), std::make_pair(0xFFFF, false),
                        std::make_pair(0x0300, true), std::make_pair(0x00FE, true)}) {
        headset.setInternalData(2, static_cast<uint16_t>(states.first));
        EXPECT_EQ(link->IsHeadsetCallInProgress(), states.second) << std::hex << states.first;
    }
    unsigned char first = 0, second = 0;
    EXPECT_TRUE(link->GetHfpStates(&first, &second));
    EXPECT_EQ(first, 0x00);
    EXPECT_EQ(second, 0xFE);
    EXPECT_FALSE(link->GetHfpStates(nullptr, &second));

    // DSP texts go out as they are, with the pauses on the clock.
    const uint64_t start = clock.ms.load();
    EXPECT_TRUE(link->SetLocateOn());
    EXPECT_TRUE(link->SetLocateOff());
    EXPECT_TRUE(link->PlayRingtone(3));
    EXPECT_TRUE(link->PlaySIN(1500, -10));
    EXPECT_TRUE(link->EnableDSP(false));
    ASSERT_TRUE(headset.waitForTexts(8));
    EXPECT_EQ(headset.texts(), (std::vector<std::string>{"@dsp=1\r", "rmp=7,6,-30,0,10,6\r",
                                                         "swp=6,1500,3500,1,-10,6\r", "nop=6\r", "@dsp=1\r",
                                                         "@tone=3\r", "SIN=6,1500,-10,6\r", "@dsp=0\r"}));
    EXPECT_EQ(clock.ms.load() - start, 3u * 50u);
    EXPECT_TRUE(link->RunTestReadHSInternalData());
    EXPECT_TRUE(link->PowerCycle());
    EXPECT_EQ(headset.powerCycles(), 1);
}
