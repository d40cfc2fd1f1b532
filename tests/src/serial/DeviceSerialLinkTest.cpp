// A device object with a serial link attached in front of its USB
// connection: attaching and detaching (the event handler told), the locate
// tone and its flag, PS keys, names and the headset's version over the
// link, the headset operations that only the link carries, and the
// development routines; without a link every one of them fails and sends
// nothing.
#include "SerialLinkFixture.h"

#include "config/CSRConfig.h"
#include "devices/CVDevice.h"
#include "devices/CVEventHandler.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

// Records what the device reports about its link at the moment of each callback, so tests can
// compare the whole sequence of notifications. An entry is true only when the callback names the
// expected device and that device says it is linked; a call for another device is recorded as
// false.
class RecordingHandler : public CVEventHandler {
public:
    // Queries the device from inside the callback, so the new link state has to be in place, and
    // readable without blocking, before the handler is told.
    void OnConnectionStateChange(CVDevice* device) override
    {
        // The handler may ask the device at once.
        linked.push_back(device == expected && device->IsConnectedBluetooth());
    }
    CVDevice* expected = nullptr;
    std::vector<bool> linked; // one entry per call: the device's link state then
};

// A text as the headset sends it: big-endian words padded to an even
// length, each sent low byte first.
Bytes wireText(const std::string& text)
{
    // Worked example: "V\xC3\xB6rn 2.1" is nine bytes, so a zero makes it ten. Swapping each pair
    // then gives C3 'V', 'r' B6, ' ' 'n', '.' '2', 00 '1'. Without the padding the last swap would
    // index past the end.
    Bytes bytes(text.begin(), text.end());
    if (bytes.size() % 2)
        bytes.push_back(0);
    for (size_t i = 0; i < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

} // namespace

// Gives each test a device whose USB side is a recorder and whose serial side can reach the
// simulated headset. Nothing is attached in SetUp, so a test chooses when the link starts, and the
// recorder's counters show which way a call went.
class DeviceSerialLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the device exists, so pauses taken through the clock seam pass at once
        // from the start.
        UsbClockSet(&clock.seam);
        ASSERT_FALSE(headset.portName().empty()) << "no pseudo-terminal pair";
        headset.setKey(0x226C, {0x0704, 0x0210, 0x0000, 0x0000});
        headset.setKey(0x0292, {0x5832, 0x0165, 0x1130, 0x0903, 0x1910, 0x0000});
        headset.setKey(0x02AC, {0x0801});
        usb = new RecordingConnection;
        // With USB reported as absent, IsConnected can become true only through the serial link.
        usb->connected = false;
        usb->rawPid = usb->pid = 0x23;
        device = CVObjPtr<CVDevice>(
            new CVDevice(0x1F6F, 0x23, CVDevice::e_modeHID, "Corvane_00025B0A1B2C", &handler, usb.get()));
        // The handler goes into the device's constructor, so the pointer it compares with can be
        // filled in only afterwards.
        handler.expected = device.get();
        ASSERT_EQ(device->GetProductString(), "Tolvan");
    }
    void TearDown() override
    {
        // The device goes first because it works with the handler and the USB recorder. The clock
        // is unhooked last, since the seam lives in this fixture and the global pointer must not
        // outlast it.
        device = CVObjPtr<CVDevice>();
        usb = CVObjPtr<RecordingConnection>();
        UsbClockSet(nullptr);
    }

    // A port open on the headset's line, for the device to take.
    SerialPort* openPort()
    {
        auto* port = new SerialPortPosix;
        EXPECT_TRUE(port->Open(headset.portName()));
        return port;
    }
    // Attaches without asking for notification registrations, so tags counted later in a test come
    // from another call.
    bool attach() { return device->ConnectSerialPort(openPort(), false); }

    InstantClock clock;
    vcisim::VciHeadset headset;
    RecordingHandler handler;
    CVObjPtr<RecordingConnection> usb;
    CVObjPtr<CVDevice> device;
};

TEST_F(DeviceSerialLinkTest, AttachAndDetachTellTheHandler)
{
    bool needsSwitch = true;
    EXPECT_FALSE(device->IsConnectedBluetooth());
    EXPECT_FALSE(device->IsConnected(&needsSwitch));

    // No port, and a port on which nothing answers: no link, nobody told.
    EXPECT_FALSE(device->ConnectSerialPort(nullptr, false));
    // This port was never opened, so the attempt has to fail without a callback, just as it does
    // for a null port.
    EXPECT_FALSE(device->ConnectSerialPort(new SerialPortPosix, false));
    EXPECT_FALSE(device->IsConnectedBluetooth());
    EXPECT_TRUE(handler.linked.empty());

    ASSERT_TRUE(attach());
    EXPECT_EQ(handler.linked, (std::vector<bool>{true}));
    EXPECT_TRUE(device->IsConnectedBluetooth());
    EXPECT_TRUE(device->IsConnected(&needsSwitch));
    EXPECT_FALSE(needsSwitch);
    EXPECT_FALSE(device->IsConnectedUSB(&needsSwitch)) << "USB is as it was";

    // A second attach replaces the first link.
    ASSERT_TRUE(device->ConnectSerialPort(openPort(), true));
    // The first attach passed false and registered nothing; both tags belong to this second
    // attach, which passed true.
    EXPECT_EQ(headset.registrationTags().size(), 2u);
    // Replacing a link is reported as one more attach, with no false entry in between for the link
    // that was dropped.
    EXPECT_EQ(handler.linked, (std::vector<bool>{true, true}));

    EXPECT_TRUE(device->DisconnectSerialPort());
    EXPECT_EQ(handler.linked, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(device->IsConnectedBluetooth());
    EXPECT_FALSE(device->IsConnected(&needsSwitch));
    // With the serial link gone, a connected USB side alone is enough for IsConnected.
    usb->connected = true;
    EXPECT_TRUE(device->IsConnected(&needsSwitch));
}

TEST_F(DeviceSerialLinkTest, LocateToneAndItsFlag)
{
    ASSERT_TRUE(attach());
    EXPECT_FALSE(device->IsLocateRunning());
    ASSERT_TRUE(device->SetLocateOn());
    EXPECT_TRUE(device->IsLocateRunning());
    // Texts reach the simulated headset asynchronously over the pseudo-terminal, so the test waits
    // for the count before comparing. One SetLocateOn sends three texts, and their order matters:
    // the DSP is switched on before the tones are requested.
    ASSERT_TRUE(headset.waitForTexts(3));
    EXPECT_EQ(headset.texts(),
              (std::vector<std::string>{"@dsp=1\r", "rmp=7,6,-30,0,10,6\r", "swp=6,1500,3500,1,-10,6\r"}));
    ASSERT_TRUE(device->SetLocateOff());
    EXPECT_FALSE(device->IsLocateRunning());
    // The count is cumulative: three texts from switching on plus one from switching off.
    ASSERT_TRUE(headset.waitForTexts(4));
    EXPECT_EQ(headset.texts().back(), "nop=6\r");

    // Without the link the flag stays as the last command left it.
    ASSERT_TRUE(device->SetLocateOn());
    device->DisconnectSerialPort();
    // The command fails and leaves the flag alone, so the flag tells which locate command last
    // went out, not whether a tone is sounding now.
    EXPECT_FALSE(device->SetLocateOff());
    EXPECT_TRUE(device->IsLocateRunning());
}

TEST_F(DeviceSerialLinkTest, PsKeysAndNamesTravelOverTheLink)
{
    ASSERT_TRUE(attach());
    unsigned len = 0;
    // The returned array belongs to the caller, and the unique_ptr frees it with delete[].
    std::unique_ptr<uint8_t[]> firmware(device->ReadPSKeyBytes(e_psKey_FirmwareVersion, &len));
    ASSERT_TRUE(firmware);
    // Key words come back high byte first: 0x5832 becomes 58 32, and six words make twelve bytes.
    EXPECT_EQ(Bytes(firmware.get(), firmware.get() + len),
              (Bytes{0x58, 0x32, 0x01, 0x65, 0x11, 0x30, 0x09, 0x03, 0x19, 0x10, 0x00, 0x00}));
    EXPECT_EQ(device->GetHardwareVersion(), "0704 0210 0000 0000");
    EXPECT_EQ(device->GetManufacturingDate(), "2009-11-30");

    const uint8_t paired[4] = {0xAB, 0xCD, 0x01, 0x02};
    ASSERT_TRUE(device->WritePSKeyBytes(e_psKey_PairedDevice0, paired, sizeof paired));
    // The same byte order applies to writing: AB CD 01 02 arrives as the two words 0xABCD and
    // 0x0102.
    EXPECT_EQ(headset.key(0x02B4), (std::vector<uint16_t>{0xABCD, 0x0102}));
    ASSERT_TRUE(device->SetFriendlyName("Desk"));
    EXPECT_EQ(headset.friendlyName(), "Desk");
    EXPECT_EQ(usb->reads, 0);
    EXPECT_EQ(usb->writes, 0);

    // Detached, the same calls reach the USB connection again.
    device->DisconnectSerialPort();
    // Counted after the detach, so that traffic caused by detaching itself cannot disturb the
    // comparison below.
    const size_t seen = headset.commands().size();
    // Empty because the recorder answers each read with null and length zero; the rise in its read
    // count proves the call went there.
    EXPECT_EQ(device->GetHardwareVersion(), "");
    EXPECT_TRUE(device->WritePSKeyBytes(e_psKey_PairedDevice0, paired, sizeof paired));
    EXPECT_GT(usb->reads, 0);
    EXPECT_EQ(usb->writes, 1);
    EXPECT_EQ(headset.commands().size(), seen);
}

TEST_F(DeviceSerialLinkTest, HeadsetVersionAndOperationsOverTheLink)
{
    headset.setVersion(wireText("V\xC3\xB6rn 2.1"));
    headset.setInternalData(4, 245);
    // One word holds both states: the high byte 0x03 is the first and the low byte 0x00 the
    // second.
    headset.setInternalData(2, 0x0300);
    ASSERT_TRUE(attach());
    EXPECT_EQ(device->GetHeadsetVersion(), wxString::FromUTF8("V\xC3\xB6rn 2.1"));

    unsigned minutes = 0;
    ASSERT_TRUE(device->GetBatteryTalkTimeMinutes(&minutes));
    EXPECT_EQ(minutes, 245u);
    CVDevice_eHSState first = e_hsState_Idle, second = e_hsState_Idle;
    ASSERT_TRUE(device->GetHfpStates(&first, &second));
    EXPECT_EQ(first, 0x03);
    EXPECT_EQ(second, 0x00);
    EXPECT_TRUE(device->IsHeadsetCallInProgress());

    // One operation and the message ids it must post, in order. Dialling is the case that posts
    // two.
    struct Posting {
        const char* what;
        std::function<bool()> run;
        std::vector<uint16_t> ids;
    };
    const Posting postings[] = {
        {"answer", [this] { return device->AnswerCall(); }, {0x6006}},
        {"reject", [this] { return device->RejectCall(); }, {0x6007}},
        {"end", [this] { return device->EndCall(); }, {0x6008}},
        {"noise shield on", [this] { return device->SetNoiseShieldOn(); }, {0x606E}},
        {"noise shield off", [this] { return device->SetNoiseShieldOff(); }, {0x606F}},
        {"connect", [this] { return device->EstablishConnection(); }, {0x6074}},
        {"dial", [this] { return device->DialPhoneNumber("42", nullptr); }, {0x6076, 0x6077}},
    };
    for (const Posting& p : postings) {
        SCOPED_TRACE(p.what);
        // The posted list keeps growing, so each case looks only at what was added after this
        // point. There is no wait as there is for texts: the messages must be recorded by the time
        // the call returns.
        const size_t seen = headset.posted().size();
        ASSERT_TRUE(p.run());
        const std::vector<vcisim::Posted> posted = headset.posted();
        // Fatal on a mismatch, because the loop below indexes the list by the expected number of
        // ids.
        ASSERT_EQ(posted.size() - seen, p.ids.size());
        for (size_t i = 0; i < p.ids.size(); ++i)
            EXPECT_EQ(posted[seen + i].id, p.ids[i]);
    }
    // Looks at the last message of the table, so the dial case has to stay at its end. The number
    // travels one character per word with a closing zero, behind a leading 3 that matches the
    // three words following it.
    EXPECT_EQ(headset.posted().back().data, (std::vector<uint16_t>{3, '4', '2', 0}));

    EXPECT_TRUE(device->PlaySIN(1500, -10));
    EXPECT_TRUE(device->EnableDSP(true));
    ASSERT_TRUE(headset.waitForTexts(2));
    EXPECT_EQ(headset.texts(), (std::vector<std::string>{"SIN=6,1500,-10,6\r", "@dsp=1\r"}));
    // Registers afresh on the existing link; as attach() registered nothing, both tags come from
    // this call.
    EXPECT_TRUE(device->ReinitializeHeadsetRegistrations(true));
    EXPECT_EQ(headset.registrationTags().size(), 2u);
}

TEST_F(DeviceSerialLinkTest, WithoutALinkEveryOperationFailsAndSendsNothing)
{
    headset.setInternalData(4, 245);
    ASSERT_TRUE(attach());
    // Leaves the locate flag set, so the check at the end can show that a failed SetLocateOff does
    // not clear it.
    ASSERT_TRUE(device->SetLocateOn());
    device->DisconnectSerialPort();
    const size_t commands = headset.commands().size(), texts = headset.texts().size();

    // Start values that differ from what the headset would supply (245 minutes), so a failed call
    // that still wrote its outputs would be noticed.
    unsigned minutes = 7;
    CVDevice_eHSState first = e_hsState_NotAvailable, second = e_hsState_NotAvailable;
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"locate on", [&] { return device->SetLocateOn(); }},
        {"locate off", [&] { return device->SetLocateOff(); }},
        {"talk time", [&] { return device->GetBatteryTalkTimeMinutes(&minutes); }},
        {"registrations", [&] { return device->ReinitializeHeadsetRegistrations(true); }},
        {"noise shield on", [&] { return device->SetNoiseShieldOn(); }},
        {"noise shield off", [&] { return device->SetNoiseShieldOff(); }},
        {"SIN", [&] { return device->PlaySIN(1, 2); }},
        {"DSP", [&] { return device->EnableDSP(true); }},
        {"answer", [&] { return device->AnswerCall(); }},
        {"connect", [&] { return device->EstablishConnection(); }},
        {"end", [&] { return device->EndCall(); }},
        {"reject", [&] { return device->RejectCall(); }},
        {"call in progress", [&] { return device->IsHeadsetCallInProgress(); }},
        {"HFP states", [&] { return device->GetHfpStates(&first, &second); }},
        {"dial", [&] { return device->DialPhoneNumber("42", nullptr); }},
        {"linked", [&] { return device->IsConnectedBluetooth(); }},
    };
    for (const auto& op : operations)
        EXPECT_FALSE(op.second()) << op.first;
    EXPECT_EQ(device->GetHeadsetVersion(), "");
    EXPECT_EQ(minutes, 7u);
    EXPECT_EQ(first, e_hsState_NotAvailable);
    EXPECT_TRUE(device->IsLocateRunning());
    EXPECT_EQ(headset.commands().size(), commands);
    EXPECT_EQ(headset.texts().size(), texts);
}

TEST_F(DeviceSerialLinkTest, DevelopmentRoutinesExerciseTheLink)
{
    // Eleven words, or 22 bytes: 0x0003, then the digits packed two to a word with the first in
    // the high byte ('1' and '2' give 0x3132), then zeros. The long read below must return just
    // "12345".
    headset.setKey(0x02AD, {0x0003, '1' << 8 | '2', '3' << 8 | '4', '5' << 8, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(attach());
    // The speed-dial mode (bit 2 of the dial flags: set for the stored
    // number, clear for voice dial) goes back and forth.
    for (int round = 0; round < 2; ++round) {
        // The mode is static and outlives a single device, so the expected value is derived from
        // the current one instead of assuming a start: 1 leads to 2, and anything else to 1.
        const int next = CVDevice::TestSpeedDialMode() == 1 ? 2 : 1;
        ASSERT_TRUE(device->RunTestPSKeyRW());
        EXPECT_EQ(CVDevice::TestSpeedDialMode(), next);
        // Only bit 2 may change: 0x0801 with 0x0004 set is 0x0805, and the other bits of the word
        // survive the rewrite.
        EXPECT_EQ(headset.key(0x02AC), (std::vector<uint16_t>{static_cast<uint16_t>(next == 2 ? 0x0805 : 0x0801)}));
    }
    EXPECT_EQ(device->RunTestPSKeyRW_Long(), "12345");
    EXPECT_EQ(usb->writes, 0);

    // The endless test runs until the link goes.
    const size_t seen = headset.commands().size();
    auto testing = std::async(std::launch::async, [this] { device->RunTesting(); });
    // Nine version reads, then two rounds of the speed-dial read, write and read.
    ASSERT_TRUE(headset.waitForCommands(seen + 9 + 2 * 3));
    EXPECT_EQ(headset.commands()[seen].type, 1);
    // Detaching is what makes RunTesting return, so it must come before the wait for the future.
    device->DisconnectSerialPort();
    ASSERT_EQ(testing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(usb->writes, 0);
}

// Another thread keeps reading the headset, through the device and through
// its configuration, while the link is detached and attached again: no call
// ever reaches a link that is gone.
TEST_F(DeviceSerialLinkTest, DetachWhileAnotherThreadUsesTheLink)
{
    headset.setInternalData(4, 245);
    ASSERT_TRUE(attach());
    // Both values are shared between the two threads, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> linkedReads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            unsigned minutes = 0, len = 0;
            std::unique_ptr<uint8_t[]> key(device->ReadPSKeyBytes(e_psKey_FirmwareVersion, &len));
            // Counts a pass only if both reads came from the headset. While detached, the version
            // falls back to the USB recorder and is empty, so such a pass is not counted.
            if (device->GetHardwareVersion() == "0704 0210 0000 0000" && device->GetBatteryTalkTimeMinutes(&minutes))
                ++linkedReads;
        }
    });
    int rounds = 0;
    for (bool attached = true; attached && rounds < 20; ++rounds) {
        const int before = linkedReads.load();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for a fresh successful pass, so that each detach hits a link the reader is
        // actively using. The limit is taken from the real steady clock, because the seam's clock
        // jumps ahead with each sleep.
        while (linkedReads.load() == before && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        // Leaves before the round is counted, so a stalled reader shows up as fewer than 20
        // rounds. A fatal assertion here would return past the join, and destroying a joinable
        // std::thread ends the program.
        if (linkedReads.load() == before)
            break;
        device->DisconnectSerialPort();
        attached = attach();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(rounds, 20);
}
