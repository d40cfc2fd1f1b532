// The USB mutex shared by an update and discovery polls on another thread.
#include "sim_fixture.h"

#include <atomic>
#include <thread>

namespace {

const char kSerial[] = "Corvane_00025B0A1B2C";

void ignoreProgress(void *, int, eUsbApiStatus) {}

} // namespace

// One thread updates while another polls the same headset every 100 ms; the update must succeed
// and the polls must see nothing but their two regular answers.
TEST_F(SimBusTest, DiscoveryPollsBesideAnUpdate)
{
    usbsim::Device &headset = bus.add(usbsim::hidReportsHeadset(0x03, kSerial));
    // The last 16 bytes are room for the DFU suffix, which is not part of the stored firmware.
    std::vector<unsigned char> image(20000 + 16);
    for (size_t i = 0; i < image.size() - 16; i++)
        image[i] = static_cast<unsigned char>(i);
    DfuAddSuffix(image.data(), image.size(), 0x1F6F, 0xFFFF, 0xFFFF);

    std::atomic<bool> updating{ true };
    // Filled by the discovery thread alone and read after join, so it needs no lock.
    std::vector<int> seen;
    std::thread discovery([&] {
        while (updating) {
            seen.push_back(UsbApiIsHeadsetAttached(kSerial, nullptr, nullptr));
            bus.sleepMs(100);
        }
    });
    int result = UsbApiPerformUpdate(kSerial, image.data(), image.size(), nullptr, ignoreProgress, 0, 75.0f);
    updating = false;
    discovery.join();

    EXPECT_EQ(0, result);
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end() - 16), headset.store().get("firmware.bin"));
    ASSERT_FALSE(seen.empty());
    // 2 is a headset found; -93 is none detected.
    for (int s : seen)
        EXPECT_TRUE(s == 2 || s == -93) << s;
    EXPECT_FALSE(UsbApiMutexHeldByMe());
}
