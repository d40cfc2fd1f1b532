// PS-key access of the USB connection: identity answers, the byte cache,
// overlay banks and product-id resolution in HCI mode.
#include "ConnectionSimFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The length is read after the call that sets it.
Bytes take(unsigned char* bytes, const unsigned* length)
{
    // Ownership is taken before the null test, so the array is released with delete[] on both
    // paths. A null result and a zero-length one both come back as empty Bytes; tests that must
    // tell them apart compare the raw pointer instead.
    std::unique_ptr<unsigned char[]> owned(bytes);
    return bytes ? Bytes(bytes, bytes + *length) : Bytes();
}

// Most tests here put no device on the simulated bus: a read then succeeds only if the connection
// can answer from its id string or its cache, and bus.calls() shows whether it tried the device.
class ConnectionPSKeyTest : public StrictSimBusTest {
protected:
    std::unique_ptr<CVUSBConnection> connect(const std::string& id, int pid)
    {
        return std::unique_ptr<CVUSBConnection>(new CVUSBConnection(nullptr, nullptr, nullptr, 0x1F6F, pid, id, "1-9"));
    }
};

} // namespace

TEST_F(ConnectionPSKeyTest, BluetoothAddressComesFromTheSerialNumber)
{
    auto connection = connect("Corvane_001A2B3C4D5E", 0x8000);
    unsigned length = 0;
    // Key 1 holds the address as four big-endian words, low part first: 001A2B3C4D5E becomes 003C
    // 4D5E (last three bytes, zero-padded), then 002B, then 001A.
    EXPECT_EQ(take(connection->ReadPSKeyBytes(1, &length), &length),
              (Bytes{0x00, 0x3C, 0x4D, 0x5E, 0x00, 0x2B, 0x00, 0x1A}));
    EXPECT_EQ(bus.calls(), 0u);
    EXPECT_EQ(CVUSBConnection::SerialToBtAddress("Corvane_001A2B3C4D5E"), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(CVUSBConnection::SerialToBtAddress("1-4"), "");

    // With a bus location as id the key is asked of the device.
    auto byLocation = connect("1-4", 0x8000);
    // This id carries no address to derive the key from, and the bus is empty, so the read fails;
    // the call count below proves that it was attempted.
    EXPECT_EQ(byLocation->ReadPSKeyBytes(1, &length), nullptr);
    EXPECT_GT(bus.calls(), 0u);
}

TEST_F(ConnectionPSKeyTest, ReadsThatNeverReachTheDevice)
{
    // Preset to a nonzero value, so the zero checked after each refused read must have been
    // written by the call.
    unsigned length = 7;
    // The dongle in HID mode answers no PS-key reads.
    auto dongle = connect("Corvane_00025B0A1B2E", 0x33);
    EXPECT_EQ(dongle->ReadPSKeyBytes(0x226C, &length), nullptr);
    EXPECT_EQ(length, 0u);
    // Key 0 is what a missing table entry would address.
    auto headset = connect("Corvane_00025B0A1B2C", 0x8000);
    length = 7;
    EXPECT_EQ(headset->ReadPSKeyBytes(0, &length), nullptr);
    EXPECT_EQ(length, 0u);
    const unsigned char value[] = {0, 1};
    EXPECT_FALSE(headset->WritePSKeyBytes(0x10000, 0, value, 2, false)) << "wraps to key 0";
    // Covers all three calls above, on both connections: each is refused before any USB traffic.
    EXPECT_EQ(bus.calls(), 0u);
}

TEST_F(ConnectionPSKeyTest, DeviceInDfuModeAnswersNothing)
{
    // The connection below gets 0x8000 as its product id, so nothing in its constructor arguments
    // says that the device is in DFU mode.
    usbsim::Device& dev = bus.add(usbsim::hidReportsHeadset(0x03, "Corvane_00025B0A1B2C"), usbsim::Mode::DFU);
    auto connection = connect(dev.serial(), 0x8000);
    unsigned length = 7;
    EXPECT_EQ(connection->ReadPSKeyBytes(0x226C, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(connection->InDFUMode());
}

TEST_F(ConnectionPSKeyTest, CacheAnswersReadsAndSkipsUnchangedWrites)
{
    auto connection = connect("Corvane_00025B0A1B2C", 0x8000);
    const unsigned char value[] = {0x12, 0x34, 0x56, 0x78};
    // Seeds the cache directly. With no device on the bus, the read below can only succeed from
    // these bytes.
    connection->cachePskeyBytes(0x2273, value, 4);
    unsigned length = 0;
    EXPECT_EQ(take(connection->ReadPSKeyBytes(0x2273, &length), &length), Bytes(value, value + 4));
    // key + base, truncated to 16 bits, is the key written.
    EXPECT_TRUE(connection->WritePSKeyBytes(0x2273 - 0x28A, 0x28A, value, 4, false));
    // The write above addressed 0x1FE9 + 0x28A = 0x2273 with the bytes already cached, so it
    // reports success without touching the bus.
    EXPECT_EQ(bus.calls(), 0u);

    // A different value goes to the device; a failed write drops the
    // cached value, so the next read asks the device too.
    const unsigned char other[] = {0x12, 0x34, 0x56, 0x79};
    EXPECT_FALSE(connection->WritePSKeyBytes(0x2273, 0, other, 4, false)); // no such device
    const uint64_t afterWrite = bus.calls();
    EXPECT_GT(afterWrite, 0u);
    EXPECT_EQ(connection->ReadPSKeyBytes(0x2273, &length), nullptr);
    // Had either the old or the rejected value stayed cached, the read would have returned bytes
    // and left the count unchanged.
    EXPECT_GT(bus.calls(), afterWrite);
}

TEST_F(ConnectionPSKeyTest, FirmwareVersionTextsInTheCache)
{
    auto connection = connect("Corvane_00025B0A1B2C", 0x8000);
    connection->cacheFirmwareVersion("ABCDEFGHIJ0423X10Y");
    // The result joins the four characters from index 10 (0423) and the two from index 15 (10);
    // the X between them and the trailing Y are left out.
    EXPECT_EQ(connection->cachedFirmwareMspVersion(), "042310");
    connection->cacheMspVersion("042310");
    // Drops the firmware text and the version derived from it, but not the MSP version cached on
    // its own; that one goes with uncachePskeyBytes below.
    connection->uncacheFirmwareVersion();
    EXPECT_EQ(connection->cachedFirmwareVersion(), "");
    EXPECT_EQ(connection->cachedFirmwareMspVersion(), "");
    EXPECT_EQ(connection->cachedMspVersion(), "042310");
    connection->uncachePskeyBytes();
    EXPECT_EQ(connection->cachedMspVersion(), "");
}

// The first byte of key 0x226C picks the bank, with key 0x0292 consulted for hardware 7. The
// bank's directory then leads to the copy; failing that, key 0x2BF itself is used, and last the
// raw id.
TEST_F(ConnectionPSKeyTest, ProductIdOfADeviceInHciModeFromTheOverlayBanks)
{
    struct Case {
        const char* name;
        unsigned char hardware0;
        Bytes firmware;     // key 0x0292, empty: not readable
        int bank;           // bank whose directory lists 0x2BF, -1: none
        Bytes copy;         // its copy
        Bytes base;         // key 0x2BF itself, empty: not readable
        // 0x8000 stands for "not resolved": GetPID falls back to the raw id, while GetProductPID
        // returns -1.
        int expected;
    };
    // Bytes 2 and 3 decide the bank: 80 00 here selects bank 5, 00 02 in v1 selects bank 6.
    const Bytes v2 = {0x00, 0x10, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes v1 = {0x00, 0x10, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"model 8 reads bank 1", 8, {}, 1, {0x00, 0x23}, {}, 0x23},
        {"model 9 reads bank 6", 9, {}, 6, {0x00, 0x41}, {}, 0x41},
        {"firmware 80 00 reads bank 5", 7, v2, 5, {0x00, 0x47}, {}, 0x47},
        {"other firmware reads bank 6", 7, v1, 6, {0x00, 0x4B}, {}, 0x4B},
        {"bank without the key: the key itself", 8, {}, 6, {0x00, 0x23}, {0x00, 0x53}, 0x53},
        {"copy of the wrong size: the key itself", 8, {}, 1, {0x00}, {0x00, 0x03}, 0x03},
        {"nothing readable: the raw id", 8, {}, -1, {}, {}, 0x8000},
        {"no firmware version: the raw id", 7, {}, 6, {0x00, 0x4B}, {}, 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No device at this id: every read the cache cannot answer fails.
        auto connection = connect("Corvane_0000000000AA", 0x8000);
        // Nothing is cached yet, so the id is unresolved. That failure must not be remembered,
        // because the same connection has to resolve it once the keys are seeded below.
        EXPECT_EQ(connection->GetProductPID(), -1);
        const unsigned char hardware[8] = {c.hardware0, 0, 0, 0, 0, 0, 0, 0};
        connection->cachePskeyBytes(0x226C, hardware, 8);
        // An empty vector must stay out of the cache: the case means a key that cannot be read,
        // not one of length zero.
        if (!c.firmware.empty())
            connection->cachePskeyBytes(0x0292, c.firmware.data(), c.firmware.size());
        if (c.bank >= 0) {
            const unsigned char directory[] = {0x02, 0x2C3 & 0xFF, 0x02, 0xBF}; // 0x2C3 at 0, 0x2BF at 1
            connection->cachePskeyBytes(1200 + c.bank, directory, sizeof directory);
            // The copy's key follows from the position in the directory: for bank 5 and position 1
            // it is 1208 + 320 + 1 = 1529, listed by directory key 1205.
            connection->cachePskeyBytes(1208 + 64 * c.bank + 1, c.copy.data(), c.copy.size());
        }
        if (!c.base.empty())
            connection->cachePskeyBytes(0x2BF, c.base.data(), c.base.size());
        EXPECT_EQ(connection->GetPID(false), c.expected);
        // Passing true bypasses the resolution, even after the call above has found a product id.
        EXPECT_EQ(connection->GetPID(true), 0x8000);
        EXPECT_EQ(connection->GetProductPID(), c.expected == 0x8000 ? -1 : c.expected);
    }
}

TEST_F(ConnectionPSKeyTest, OverlayAddressesAndProductIdAfterASwitch)
{
    auto connection = connect("Corvane_0000000000AA", 0x8000);
    // Three big-endian words: an unused zero entry still takes up position 0, so 0x2C3 maps to
    // 1529 and 0x2BF to 1530.
    const unsigned char directory[] = {0x00, 0x00, 0x02, 0xC3, 0x02, 0xBF};
    connection->cachePskeyBytes(1205, directory, sizeof directory);
    EXPECT_EQ(connection->GetPSKeyOverlayAddress(0x2BF, 5), 1208 + 64 * 5 + 2);
    EXPECT_EQ(connection->GetPSKeyOverlayAddress(0x2C3, 5), 1208 + 64 * 5 + 1);
    EXPECT_EQ(connection->GetPSKeyOverlayAddress(0x2C4, 5), -1);
    // Banks run from 0 to 7. Directory key 1200 + 8 would be 1208, which is already the first copy
    // in bank 0.
    EXPECT_EQ(connection->GetPSKeyOverlayAddress(0x2BF, 8), -1);

    connection->ResetVIDPID(0x1F6F, 0x23);
    EXPECT_EQ(connection->GetProductPID(), 0x23);
    connection->ResetVIDPID(0x1F6F, 0x8000);
    EXPECT_EQ(connection->GetPID(false), 0x23) << "the HID-mode id stays known in HCI mode";
    EXPECT_TRUE(CVUSBConnection::IsDFUPid(0x44));
    EXPECT_FALSE(CVUSBConnection::IsDFUPid(0x23));
}

TEST_F(ConnectionPSKeyTest, UpdateStateAndConnectionDuringAnUpdate)
{
    auto connection = connect("Corvane_0000000000AA", 0x23);
    EXPECT_FALSE(connection->IsConnected());
    // Taken after the first IsConnected, which may itself search the bus; the later calls must add
    // nothing to it.
    const uint64_t calls = bus.calls();
    for (efwUpdateStatus s : {e_fw_backup_in_progress, e_fw_backup_complete, e_fw_update_in_progress}) {
        connection->SetFwUpdateStatus(s);
        EXPECT_TRUE(connection->IsConnected()) << "the device comes and goes during an update";
    }
    EXPECT_EQ(bus.calls(), calls);
    // The loop left the status at e_fw_update_in_progress, so with these three setters all four
    // values differ from their defaults before the reset.
    connection->SetFwUpdateAction(e_psr_validation);
    connection->SetFWUpdateProgress(42);
    connection->SetFwUpdateError("Headset not present");
    EXPECT_EQ(connection->GetFwUpdateError(), "Headset not present");
    connection->ResetFwUpdateState();
    EXPECT_EQ(connection->GetFwUpdateStatus(), e_none);
    EXPECT_EQ(connection->GetFwUpdateAction(), e_action_none);
    EXPECT_EQ(connection->GetFwUpdateProgress(), 0);
    EXPECT_EQ(connection->GetFwUpdateError(), "");
    // The two lookups treat unknown values differently: a status outside the list gets the name of
    // a real status, an action outside it gets a text that says unknown.
    EXPECT_EQ(CVUSBConnection::GetUpdateStatusString(static_cast<efwUpdateStatus>(99)), "e_fw_update_in_progress");
    EXPECT_EQ(CVUSBConnection::GetUpdateStatusString(e_no_session), "e_no_session");
    EXPECT_EQ(CVUSBConnection::GetUpdateActionString(e_confirm_device_firmware_to_backend),
              "e_confirm_device_firmware_to_backend");
    EXPECT_EQ(CVUSBConnection::GetUpdateActionString(static_cast<efwUpdateAction>(16)), "efwUpdateAction unknown");
}
