// PS keys of a simulated demo headset through the USB connection: the cache
// against real traffic, whole-list dump, load and validation, and the USB
// serial-number rewrite.
#include "usb/CVPSKeyInfoList.h"
#include "ConnectionSimFixture.h"
#include "DemoHeadset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const demo::Words& words)
{
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(static_cast<unsigned char>(w >> 8));
        b.push_back(static_cast<unsigned char>(w));
    }
    return b;
}

class DemoHeadsetTest : public StrictSimBusTest {
protected:
    void TearDown() override
    {
        connections.clear();
        StrictSimBusTest::TearDown();
    }

    struct Headset {
        usbsim::Device* device;
        usbsim::PsStore* ps;
        std::shared_ptr<usbsim::BccmdModel> bccmd;
        CVUSBConnection* connection;
    };

    // A demo headset in HCI mode with its connection (id: its serial).
    Headset add(const std::string& address12, const std::string& serial = "")
    {
        const std::string s = serial.empty() ? "Corvane_" + address12 : serial;
        usbsim::Device& dev = bus.add(usbsim::hidReportsHeadset(0x03, s), usbsim::Mode::HCI);
        demo::fillDefaults(demo::psOf(dev), address12);
        const std::string id = isPotentiallySerialNumber(s.c_str()) ? s : dev.portPath();
        connections.emplace_back(new CVUSBConnection(nullptr, nullptr, nullptr, 0x1F6F, 0x8000, id, dev.portPath()));
        return {&dev, &demo::psOf(dev), dev.model<usbsim::BccmdModel>(), connections.back().get()};
    }

    // PS keys the host set, in order, from the bus transcript.
    std::vector<unsigned> keysSet()
    {
        std::vector<unsigned> keys;
        for (const auto& r : bus.transcript()) {
            const auto& d = r.data;
            if (r.call != "usb_control_msg" || d.size() < 4 + 12 || d[0] != 0x00 || d[1] != 0xFC || d[3] != 0xC2)
                continue;
            const unsigned type = d[4] | d[5] << 8, varid = d[10] | d[11] << 8;
            if (type == 2 && varid == 0x7003)
                keys.push_back(d[14] | d[15] << 8);
        }
        return keys;
    }

    std::vector<std::unique_ptr<CVUSBConnection>> connections;
};

std::unique_ptr<CVPSKeyInfoList> parse(const wxString& psr) { return std::unique_ptr<CVPSKeyInfoList>(new CVPSKeyInfoList(psr)); }

} // namespace

TEST_F(DemoHeadsetTest, CacheSavesTrafficAndFollowsWrites)
{
    Headset h = add("00025B0A1B2C");
    unsigned length = 0;
    std::unique_ptr<unsigned char[]> first(h.connection->ReadPSKeyBytes(0x2273, &length));
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(first.get(), first.get() + length), bytesOf(h.ps->get(0x2273)));
    const int requests = h.bccmd->commands();
    const uint64_t calls = bus.calls();
    std::unique_ptr<unsigned char[]> second(h.connection->ReadPSKeyBytes(0x2273, &length));
    EXPECT_EQ(bus.calls(), calls) << "a cached key costs no USB traffic";

    const unsigned char value[] = {0x00, 0x05, 0x11, 0x22, 0x00, 0x00};
    ASSERT_TRUE(h.connection->WritePSKeyBytes(0x2273, 0, value, 6, false));
    EXPECT_EQ(h.ps->get(0x2273), (demo::Words{0x0005, 0x1122, 0x0000}));
    const int afterWrite = h.bccmd->commands();
    EXPECT_GT(afterWrite, requests);
    std::unique_ptr<unsigned char[]> third(h.connection->ReadPSKeyBytes(0x2273, &length));
    EXPECT_EQ(Bytes(third.get(), third.get() + length), Bytes(value, value + 6)) << "the cache holds what was written";
    EXPECT_TRUE(h.connection->WritePSKeyBytes(0x2273, 0, value, 6, false));
    EXPECT_EQ(h.bccmd->commands(), afterWrite) << "reading and rewriting the same value cost nothing";
}

TEST_F(DemoHeadsetTest, OverlayBanksOfTheDemoHeadset)
{
    Headset h = add("00025B0A1B2C");
    EXPECT_EQ(h.connection->GetPSKeyOverlayAddress(0x2C3, 5), 1208 + 64 * 5 + 1);
    EXPECT_EQ(h.connection->GetPSKeyOverlayAddress(0x2BF, 6), 1208 + 64 * 6);
    EXPECT_EQ(h.connection->GetPSKeyOverlayAddress(0x2BF, 1), -1) << "bank 1 has no directory";
    // Hardware version 07: the firmware version (80 01, not 80 00) picks bank 6.
    h.ps->set(1208 + 64 * 6, {0x0023});
    EXPECT_EQ(h.connection->GetPID(false), 0x23);
    EXPECT_EQ(h.connection->GetProductPID(), 0x23);
    const int requests = h.bccmd->commands();
    EXPECT_EQ(h.connection->GetPID(false), 0x23);
    EXPECT_EQ(h.bccmd->commands(), requests);

    const unsigned char copy[] = {0x00, 0x47};
    EXPECT_TRUE(h.connection->WriteOverlayPSKey(copy, 2, 0x2BF, 5, nullptr));
    EXPECT_EQ(h.ps->get(1208 + 64 * 5), demo::Words{0x0047});
    EXPECT_FALSE(h.connection->WriteOverlayPSKey(copy, 2, 0x2BF, 2, nullptr));
    EXPECT_EQ(h.connection->EraseOverlayPSKey(5, 0x2BF, nullptr), 0);
    EXPECT_EQ(h.ps->get(1205), (demo::Words{0x0000, 0x02C3}));
    EXPECT_FALSE(h.ps->has(1208 + 64 * 5));
    EXPECT_EQ(h.connection->EraseOverlayPSKey(5, 0x2BF, nullptr), e_usbapi_not_found);
}

TEST_F(DemoHeadsetTest, DumpLoadAndValidateThroughPsrText)
{
    Headset a = add("00025B0A1B2C");
    Headset b = add("00025B0A1B3D");
    b.ps->set(0x0108, {0x4F74, 0x6865, 0x7200});
    b.ps->set(0x226C, {0x0904, 0x0311, 0x0001, 0x0000});

    std::unique_ptr<CVPSKeyInfoList> dump(a.connection->ReadPSKeyList());
    ASSERT_TRUE(dump);
    // Four stores are walked; every key is listed once, in store order.
    ASSERT_EQ(dump->GetListSize(), a.ps->contents().size());
    unsigned previous = 0;
    for (unsigned i = 0; i < dump->GetListSize(); ++i) {
        const CVPSKeyInfo* r = dump->GetElement(i);
        EXPECT_EQ(r->GetError(), nullptr);
        EXPECT_GT(r->GetAddress(), previous);
        previous = r->GetAddress();
        EXPECT_EQ(Bytes(r->GetData(), r->GetData() + r->GetNumBytes()), bytesOf(a.ps->get(r->GetAddress())));
    }
    bool anyError = true;
    const wxString psr = dump->GetPSRFormat(nullptr, &anyError);
    EXPECT_FALSE(anyError);
    auto list = parse(psr);
    ASSERT_EQ(list->GetListSize(), dump->GetListSize());

    EXPECT_FALSE(b.connection->ValidatePSKeyList(list.get(), nullptr));
    // Loaded with a mask that keeps b's own friendly name and the high byte
    // of each hardware-version word; a mask shorter than its key keeps the
    // bytes beyond it too.
    auto mask = parse("&0108 = 0000 0000 0000\n&226c = 00ff 00ff\n");
    ASSERT_TRUE(b.connection->WritePSKeyList(list.get(), mask.get()));
    EXPECT_EQ(b.ps->get(0x0108), (demo::Words{0x4F74, 0x6865, 0x7200, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b.ps->get(0x226C), (demo::Words{0x0904, 0x0310, 0x0001, 0x0000}));
    EXPECT_EQ(b.ps->get(0x0292), a.ps->get(0x0292));
    EXPECT_TRUE(b.connection->ValidatePSKeyList(list.get(), mask.get()));
    EXPECT_FALSE(b.connection->ValidatePSKeyList(list.get(), nullptr));

    // Without a mask b becomes a's twin; a changed key is reported.
    ASSERT_TRUE(b.connection->WritePSKeyList(list.get(), nullptr));
    EXPECT_EQ(b.ps->contents(), a.ps->contents());
    EXPECT_TRUE(b.connection->ValidatePSKeyList(list.get(), nullptr));
    demo::Words changed = b.ps->get(0x2273);
    changed[2] ^= 0x0100;
    b.ps->set(0x2273, changed);
    EXPECT_FALSE(b.connection->ValidatePSKeyList(list.get(), nullptr));
    auto ignoreChange = parse("&2273 = ffff ffff 00ff\n");
    EXPECT_TRUE(b.connection->ValidatePSKeyList(list.get(), ignoreChange.get()));
}

TEST_F(DemoHeadsetTest, ListEdgeCases)
{
    Headset h = add("00025B0A1B2C");
    // Length differs: no mask hides that.
    auto wrongLength = parse("&2273 = 0004 2310\n");
    auto zeroMask = parse("&2273 = 0000 0000 0000\n");
    EXPECT_FALSE(h.connection->ValidatePSKeyList(wrongLength.get(), zeroMask.get()));
    // A zero-length key matches a zero-length record.
    h.ps->set(0x0300, {});
    CVPSKeyInfoList empty;
    empty.Append(new CVPSKeyInfo(0x0300, 0, nullptr));
    EXPECT_TRUE(h.connection->ValidatePSKeyList(&empty, nullptr));
    EXPECT_TRUE(h.connection->ValidatePSKeyList(nullptr, nullptr));
    EXPECT_TRUE(h.connection->WritePSKeyList(nullptr, nullptr));

    // A masked key that cannot be read ends the load; earlier keys stay written.
    auto list = parse("&0108 = 1111\n&0555 = 2222\n&0109 = 3333\n");
    auto mask = parse("&0555 = ffff\n");
    EXPECT_FALSE(h.connection->WritePSKeyList(list.get(), mask.get()));
    EXPECT_EQ(h.ps->get(0x0108), demo::Words{0x1111});
    EXPECT_FALSE(h.ps->has(0x0109));
}

// A value that is not a whole number of 16-bit words (or too long for one
// write) would reach the device cut short. Such a list is refused before
// any key is written, and the record is named by its PSR line.
TEST_F(DemoHeadsetTest, ListWithAValueThatCannotBeWrittenWholeIsRefused)
{
    Headset h = add("00025B0A1B2C");
    const unsigned char three[] = {0x00, 0x12, 0x34};
    CVPSKeyInfoList built;
    built.Append(new CVPSKeyInfo(0x0108, 2, three));
    built.Append(new CVPSKeyInfo(0x0109, 3, three));
    const std::vector<unsigned char> huge(0x10002, 0x11); // its 16-bit length would read 2
    CVPSKeyInfoList tooLong;
    tooLong.Append(new CVPSKeyInfo(0x0109, static_cast<unsigned>(huge.size()), huge.data()));

    const auto halfWord = parse("// name\n&0108 = 1111\n&0109 = 0012 34\n");
    const auto oneByte = parse("&0108 = 1111\n\n&0109 = 12\n");
    const struct {
        const char* name;
        const CVPSKeyInfoList* list;
        std::string said;
    } cases[] = {
        {"three bytes in PSR text", halfWord.get(), "PS key 0109 (line 3) has 3 bytes"},
        {"one byte in PSR text", oneByte.get(), "PS key 0109 (line 3) has 1 bytes"},
        {"three bytes appended", &built, "PS key 0109 (list record 1) has 3 bytes"},
        {"longer than a write", &tooLong, "PS key 0109 (list record 0) has 65538 bytes"},
    };
    const auto before = h.ps->contents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t calls = bus.calls();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(h.connection->WritePSKeyList(c.list, nullptr));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_EQ(bus.calls(), calls) << "nothing reaches the device";
        EXPECT_EQ(h.ps->contents(), before);
    }
}

TEST_F(DemoHeadsetTest, DumpOfADeviceThatRepeatsAKeyEnds)
{
    Headset h = add("00025B0A1B2C");
    h.bccmd->faults().nextRepeatsKey = 0x0292;
    std::unique_ptr<CVPSKeyInfoList> dump(h.connection->ReadPSKeyList());
    ASSERT_TRUE(dump);
    const CVPSKeyInfo* stuck = dump->GetElementForAddress(0x0292);
    ASSERT_NE(stuck, nullptr);
    EXPECT_EQ(stuck->GetError(), nullptr) << "the key itself was read";
    unsigned errors = 0;
    for (unsigned i = 0; i < dump->GetListSize(); ++i)
        if (dump->GetElement(i)->GetError())
            ++errors;
    EXPECT_EQ(errors, 2u) << "one error record per store that holds the key (implementation and ROM)";
}

TEST_F(DemoHeadsetTest, SerialNumberRewriteReEnumeratesWithIt)
{
    // A bulk-family headset and one that switches to HCI by itself whenever
    // it is searched in HID mode both come back in HID mode, as they boot,
    // with the new serial number.
    for (uint16_t product : {0x0041, 0x0003}) {
        SCOPED_TRACE(product);
        usbsim::Personality p = usbsim::hidReportsHeadset(product, "CSR_0000");
        usbsim::Device& dev = bus.add(p, usbsim::Mode::HCI);
        usbsim::PsStore* ps = &demo::psOf(dev);
        demo::fillDefaults(*ps, "00025B0A1B2C", product);
        ps->set(0x02C3, demo::serialWords("CSR_0000"));
        ps->set(1201, {0x02C3});
        ps->set(1208 + 64 * 1, demo::serialWords("CSR_0000"));
        CVUSBConnection connection(nullptr, nullptr, nullptr, 0x1F6F, 0x8000, dev.portPath(), dev.portPath());
        bus.clearTranscript();
        ASSERT_TRUE(connection.FixUsbSerialId("Corvane_00025B0A1B2C"));
        // Banks 1, 2, 3, 4, 6, 7, 5, 0 when they list the key, then the key itself.
        EXPECT_EQ(keysSet(), (std::vector<unsigned>{1208 + 64 * 1, 1208 + 64 * 6 + 1, 1208 + 64 * 5 + 1, 0x02C3}));
        EXPECT_EQ(ps->get(0x02C3), demo::serialWords("Corvane_00025B0A1B2C"));
        bus.sleepMs(2000);
        EXPECT_EQ(dev.serial(), "Corvane_00025B0A1B2C");
        EXPECT_GE(dev.enumerations(), 2);
        EXPECT_EQ(dev.mode(), usbsim::Mode::HID);
        bus.remove(dev);
    }
}

TEST_F(DemoHeadsetTest, SerialNumberRewriteThatFailsIsBounded)
{
    add("00025B0A1B2D"); // another port than the other rewrite test's device
    Headset h = add("00025B0A1B2C", "CSR_0001");
    h.ps->erase(1205);
    h.ps->erase(1206);
    h.bccmd->faults().errorStatus = -1;
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE(h.connection->FixUsbSerialId("Corvane_00025B0A1B2C"));
    const uint64_t calls = bus.calls();
    for (int scan = 0; scan < 10; ++scan)
        EXPECT_FALSE(h.connection->FixUsbSerialId("Corvane_00025B0A1B2C"));
    EXPECT_EQ(bus.calls(), calls) << "no more rewrites of a device that refuses them";
}
