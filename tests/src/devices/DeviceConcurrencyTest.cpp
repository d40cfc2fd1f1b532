// A device used from several threads while it is identified again: the
// configuration is replaced (the family flips) while readers and setters
// run on it. Run under ThreadSanitizer as well.
#include "DeviceSimFixture.h"

#include <thread>

class DeviceConcurrencyTest : public DeviceSimTest {};

// Two threads identify the device over and over, one as a CSR-family
// product and one as an ADK2 one, so the configuration is replaced again
// and again; readers meanwhile get the same answers from either family.
TEST_F(DeviceConcurrencyTest, ConfigurationIsReplacedWhileReadersRun)
{
    plug(profiles::byName("Fennick"));
    CVDevice* d = device.get();
    // The readers' keys of both families are read once first: the threads
    // below then run on the host's copies and never wait on the device
    // (a thread that spins stops the simulator's clock for the others).
    auto readAll = [d] {
        EXPECT_NE(d->GetDeviceConfig(), nullptr);
        EXPECT_EQ(d->GetFirmwareVersion(), "8102 8112 1130 0413 0000 0000");
        EXPECT_EQ(d->GetHardwareVersion(), "0D01 0210 0100 0000");
        EXPECT_EQ(d->GetFriendlyName(), "Corvane Fennick");
        EXPECT_EQ(d->ReadPSKeyBitfieldUInt(e_psKey_ButtonDialLinkFlags, 0, 0, 0), 1u);
        const std::string product = d->GetProductString();
        EXPECT_TRUE(product == "Fennick" || product == "Vorn") << product;
    };
    ASSERT_TRUE(d->SetDeviceConfig(0x1F6F, 0x03, CVDevice::e_modeHID, kSerial));
    readAll();
    ASSERT_TRUE(d->SetDeviceConfig(0x1F6F, 0x4B, CVDevice::e_modeHID, kSerial));
    readAll();

    auto identify = [d](unsigned pid) {
        for (int i = 0; i < 300; ++i)
            EXPECT_TRUE(d->SetDeviceConfig(0x1F6F, pid, CVDevice::e_modeHID, kSerial));
    };
    auto read = [&] {
        for (int i = 0; i < 300; ++i)
            readAll();
    };
    std::thread r1(read), r2(read);
    std::thread a(identify, 0x03), b(identify, 0x4B);
    a.join();
    b.join();
    r1.join();
    r2.join();

    EXPECT_TRUE(d->SetDeviceConfig(0x1F6F, 0x8000, CVDevice::e_modeHCI, kSerial));
    EXPECT_EQ(d->GetProductType(), CVDevice::e_productFennick);
    EXPECT_EQ(d->GetConfigType(), CVDevice::e_configADK2);
}

// Setters of fields in one key on three threads, each identifying the
// device as another family before every change, so the configuration is
// replaced under the others' changes: no change is lost.
TEST_F(DeviceConcurrencyTest, SettersOfOneKeyKeepEveryChangeAcrossReplacements)
{
    plug(profiles::byName("Brackley"));
    CVDevice* d = device.get();
    ASSERT_TRUE(d->SetTapTapMode(false));
    ASSERT_TRUE(d->SetShakeShakeMode(false));
    ASSERT_TRUE(d->SetMultiShakeMode(false));
    const uint16_t untouched = wordsOf(deviceKey(0x2260))[0];

    auto toggle = [d](bool (CVDevice::*set)(bool), unsigned pid) {
        for (int i = 0; i < 25; ++i) {
            EXPECT_TRUE(d->SetDeviceConfig(0x1F6F, i % 2 ? 0x13 : pid, CVDevice::e_modeHID, kSerial));
            EXPECT_TRUE((d->*set)(i % 2 == 0)); // ends on true
        }
    };
    std::thread a(toggle, &CVDevice::SetTapTapMode, 0x4B);
    std::thread b(toggle, &CVDevice::SetShakeShakeMode, 0x4F);
    std::thread c(toggle, &CVDevice::SetMultiShakeMode, 0x53);
    a.join();
    b.join();
    c.join();

    EXPECT_EQ(wordsOf(deviceKey(0x2260))[0], static_cast<uint16_t>(untouched | 0x3800));
}
