// The bus as Debian's libusb 0.1 (direct usbfs) and a real headset behave:
// device-number file names and the sysfs tree with port paths, the root hub,
// kernel drivers, error codes, 16-byte HCI event packets, DFU descriptors,
// non-tolerant manifestation, the chip's BCCMD checks, the timing profile.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "simtest.h"

using namespace usbsim;
using simtest::words;

namespace {

// Reads only the first line of the attribute file. A file that can't be opened also gives "",
// because getline then leaves the text empty, so a missing entry looks like an empty attribute;
// sysfsHas tells the two apart. With the variable unset, the path falls back to the machine's own
// /sys.
std::string sysfsText(const std::string &entry, const char *file)
{
    const char *root = getenv("CORVANE_SYSFS_ROOT");
    std::ifstream in(std::string(root ? root : "") + "/sys/bus/usb/devices/" + entry + "/" + file);
    std::string text;
    std::getline(in, text);
    return text;
}

bool sysfsHas(const std::string &entry)
{
    const char *root = getenv("CORVANE_SYSFS_ROOT");
    struct stat st;
    return stat((std::string(root ? root : "") + "/sys/bus/usb/devices/" + entry).c_str(), &st) == 0;
}

// Fixture with the real bus behaviour and strict checking. A violation is reported through
// ADD_FAILURE, which marks the test failed but lets it run on. Tests that break the rules on
// purpose must turn strict off before the offending call.
struct RealBus : ::testing::Test {
    Bus bus;
    void SetUp() override
    {
        bus.setBehaviour(Behaviour::real());
        bus.setStrict(true, [](const std::string &v) { ADD_FAILURE() << v; });
    }
    // Opens the device as a program on the real bus must: the kernel's
    // driver detached from interface 0, which is then claimed. Null when any
    // step fails.
    static usb_dev_handle *openDetached(Device &dev)
    {
        usb_dev_handle *h = usb_open(simtest::byFile(dev.fileName()));
        // The order matters: claiming interface 0 while a kernel driver holds it gives -EBUSY.
        // Detaching gives -ENODATA when no driver is bound, so this helper returns null for a
        // device in DFU mode, where interface 0 has none; the DFU test uses simtest::openClaimed
        // instead.
        if (h && (usb_detach_kernel_driver_np(h, 0) != 0 || usb_claim_interface(h, 0) != 0)) {
            usb_close(h);
            return nullptr;
        }
        return h;
    }
    // An HCI event read as the chip sends it: the first packet, then the rest by the length header.
    std::vector<uint8_t> readEvent(usb_dev_handle *h)
    {
        // Holds the longest event: 2 header bytes plus at most 255 parameter bytes make 257.
        char b[260];
        int got = usb_interrupt_read(h, 0x81, b, 16, 5000);
        // Catches error codes, which are negative, as well as a packet too short to hold the
        // length byte.
        if (got < 2)
            return {};
        // The second byte counts the parameters after the two header bytes. The cast keeps lengths
        // from 0x80 up from turning negative where char is signed.
        const int total = 2 + static_cast<uint8_t>(b[1]);
        // A second read is due only when the first packet was full and the header promises more.
        // It must ask for exactly the rest, for example 16 bytes of a 32-byte event: a larger
        // request would wait for a short packet that never comes, time out and lose the data.
        if (got == 16 && total > 16) {
            const int r = usb_interrupt_read(h, 0x81, b + 16, total - 16, 5000);
            if (r < 0)
                return {};
            got += r;
        }
        return std::vector<uint8_t>(b, b + got);
    }
};

} // namespace

TEST_F(RealBus, DeviceNumbersChangeWhilePortPathsStayAndSysfsFollows)
{
    Device &dev = bus.add(hidReportsHeadset());
    std::set<std::string> names;
    // HID stands at both ends of the list, so the last round shows that a return to an earlier
    // mode still gets a new device number.
    for (Mode m : {Mode::HID, Mode::HCI, Mode::DFU, Mode::HID}) {
        dev.setMode(m);
        const std::string file = dev.fileName();
        EXPECT_EQ(3u, file.size());
        names.insert(file);
        EXPECT_EQ("1-1", dev.portPath());
        EXPECT_EQ("1", sysfsText(dev.portPath(), "busnum"));
        // The file name is padded to three digits and devnum is not, so "002" goes through atoi
        // and back to become "2" before the comparison.
        EXPECT_EQ(std::to_string(std::atoi(file.c_str())), sysfsText(dev.portPath(), "devnum"));
    }
    EXPECT_EQ(4u, names.size());
    EXPECT_EQ("1", sysfsText("usb1", "devnum"));
    dev.unplug();
    EXPECT_FALSE(sysfsHas("1-1"));
    EXPECT_TRUE(sysfsHas("usb1"));
}

TEST_F(RealBus, RootHubIsListedFirstAndCannotBeOpened)
{
    bus.add(hidReportsHeadset());
    simtest::rescan();
    std::vector<struct usb_device *> devices = simtest::listed();
    // Stops the test here if an entry is missing, since the lines below index the list directly.
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ(0x1D6B, devices[0]->descriptor.idVendor);
    EXPECT_EQ(9, devices[0]->descriptor.bDeviceClass);
    EXPECT_STREQ("001", devices[0]->filename);
    // The failure reaches the caller in two parts: a null handle and the reason in errno, so errno
    // has to be read before another call can change it.
    EXPECT_EQ(nullptr, usb_open(devices[0]));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(0x1F6F, devices[1]->descriptor.idVendor);
}

TEST_F(RealBus, KernelDriversHoldInterfacesUntilDetached)
{
    Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
    bus.setStrict(false); // requests to interfaces this handle cannot claim yet, on purpose
    usb_dev_handle *h = usb_open(simtest::byFile(dev.fileName()));
    ASSERT_NE(nullptr, h);
    char name[32] = "";
    EXPECT_EQ(0, usb_get_driver_np(h, 0, name, sizeof name));
    EXPECT_STREQ("btusb", name);
    EXPECT_EQ(-ENODATA, usb_get_driver_np(h, 2, name, sizeof name)); // DFU runtime: no driver
    EXPECT_EQ(-EBUSY, usb_claim_interface(h, 0));
    char b[16];
    // Request type 0xA1 addresses an interface, here number 1 in the index argument. The call
    // therefore needs that interface, and btusb holds it along with interface 0.
    EXPECT_EQ(-EBUSY, usb_control_msg(h, 0xA1, 3, 0, 1, b, 6, 1000)); // class request to the SCO interface
    // btusb takes the HCI events while it holds the interface.
    const char reset[3] = {0x03, 0x0C, 0x00};
    // Request type 0x20 addresses the device and not an interface, so this command goes through
    // although btusb still holds interface 0.
    EXPECT_EQ(3, usb_control_msg(h, 0x20, 0, 0, 0, const_cast<char *>(reset), 3, 1000));
    // Gives the event time to arrive; otherwise the empty queue checked next could just mean that
    // the answer was not sent yet.
    bus.sleepMs(50);
    EXPECT_EQ(0u, dev.pendingIn(0x81));

    EXPECT_EQ(0, usb_detach_kernel_driver_np(h, 0));
    EXPECT_EQ("", dev.kernelDriver(1)) << "btusb lets go of both of its interfaces";
    EXPECT_EQ(-ENODATA, usb_detach_kernel_driver_np(h, 0));
    EXPECT_EQ(0, usb_claim_interface(h, 0));
    EXPECT_EQ(0, usb_get_driver_np(h, 0, name, sizeof name));
    EXPECT_STREQ("usbfs", name);
    EXPECT_EQ(3, usb_control_msg(h, 0x20, 0, 0, 0, const_cast<char *>(reset), 3, 1000));
    // Same command as before, but now the event reaches this handle: 2 header bytes and 4
    // parameter bytes.
    EXPECT_EQ(6u, readEvent(h).size());
    simtest::closeReleased(h, 0);

    // Bound again at the next enumeration; HID mode has usbhid.
    dev.setMode(Mode::HID);
    EXPECT_EQ("usbhid", dev.kernelDriver(0));
    dev.setMode(Mode::DFU);
    EXPECT_EQ("", dev.kernelDriver(0));
}

TEST_F(RealBus, TimeOutDropsPartialDataAndAGoneDeviceGivesEnodev)
{
    Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
    usb_dev_handle *h = openDetached(dev);
    ASSERT_NE(nullptr, h);
    // A 32-byte event in two full 16-byte packets and no zero-length packet:
    // a read asking for more waits for its time-out and loses both packets.
    const char unknown[3] = {0x01, 0x10, 0x00};
    ASSERT_EQ(3, usb_control_msg(h, 0x20, 0, 0, 0, const_cast<char *>(unknown), 3, 1000));
    // Lets the answer to the command queue up first, so that the 6-byte event is ahead of the
    // 32-byte one and the two reads below meet them in that order.
    bus.sleepMs(10);
    dev.sendIn(0x81, std::vector<uint8_t>(32, 0x11), 0, false);
    char b[244];
    EXPECT_EQ(6, usb_interrupt_read(h, 0x81, b, sizeof b, 1000)); // the command-complete event: a short packet
    EXPECT_EQ(-ETIMEDOUT, usb_interrupt_read(h, 0x81, b, sizeof b, 1000));
    // The timed-out read had already taken both packets off the endpoint, so a retry would find
    // nothing.
    EXPECT_EQ(0u, dev.pendingIn(0x81));
    dev.unplug();
    EXPECT_EQ(-ENODEV, usb_interrupt_read(h, 0x81, b, 16, 100));
    EXPECT_EQ(-ENODEV, usb_control_msg(h, 0x20, 0, 0, 0, const_cast<char *>(unknown), 3, 1000));
    usb_close(h);
}

TEST_F(RealBus, PacketsAreCutByEachEndpointsOwnSize)
{
    Device &dev = bus.add(hidBulkHeadset(), Mode::HCI);
    usb_dev_handle *h = openDetached(dev);
    ASSERT_NE(nullptr, h);
    bus.settle();
    dev.sendIn(0x81, std::vector<uint8_t>(48, 1), 0, false);
    bus.settle();
    // 48 bytes at 16 per packet make three full packets, and no zero-length packet is added
    // because the last argument is false.
    EXPECT_EQ(3u, dev.pendingIn(0x81));
    dev.sendIn(0x81, std::vector<uint8_t>(16, 2), 0, true); // asked for: a zero-length packet follows
    // Adds two to the three already waiting: one full 16-byte packet and the zero-length packet
    // that ends it.
    EXPECT_EQ(5u, dev.pendingIn(0x81));
    simtest::closeReleased(h, 0);
    dev.setMode(Mode::HID);
    bus.settle();
    dev.sendIn(0x86, std::vector<uint8_t>(100, 3), 0, false);
    EXPECT_EQ(2u, dev.pendingIn(0x86)); // 64 + 36
}

TEST_F(RealBus, DfuDescriptorsAsTheChipReportsThem)
{
    Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
    for (Mode m : {Mode::HCI, Mode::DFU}) {
        dev.setMode(m);
        // Looked up again in each round because setMode gives the device a new file name, and
        // byFile rescans so that the descriptors belong to the current mode.
        struct usb_device *d = simtest::byFile(dev.fileName());
        ASSERT_NE(nullptr, d);
        const usb_config_descriptor &c = d->config[0];
        EXPECT_EQ(m == Mode::DFU ? 1 : 3, c.bNumInterfaces);
        // In HCI mode the DFU interface is the last of three, at index 2; in DFU mode it is the
        // only one, at index 0.
        const usb_interface_descriptor &dfu = c.interface[m == Mode::DFU ? 0 : 2].altsetting[0];
        EXPECT_EQ(0xFE, dfu.bInterfaceClass);
        EXPECT_EQ(1, dfu.bInterfaceSubClass);
        EXPECT_EQ(0, dfu.bInterfaceProtocol);
        ASSERT_EQ(7, dfu.extralen);
        // The size is stored low byte first: 0xFF | 0x03 << 8 is 0x03FF, which is 1023.
        EXPECT_EQ(1023, dfu.extra[5] | dfu.extra[6] << 8); // wTransferSize
    }
}

TEST_F(RealBus, NotTolerantDeviceManifestsOnlyAfterAStatusRequest)
{
    Device &dev = bus.add(hidReportsHeadset(), Mode::DFU);
    auto model = dev.model<DfuModel>();
    model->options().manifestOnStatusRequest = true;
    bus.setStrict(false); // the refused block below is host misuse on purpose
    usb_dev_handle *h = simtest::openClaimed(dev, 0);
    ASSERT_NE(nullptr, h);
    char block[1024] = {1, 2, 3};
    char st[6];
    EXPECT_EQ(-EPIPE, usb_control_msg(h, 0x21, 1, 0, 0, block, 1024, 1000)) << "wTransferSize is 1023";
    EXPECT_EQ(6, usb_control_msg(h, 0xA1, 3, 0, 0, st, 6, 1000));
    // The refused block leaves the device in an error state, which has to be cleared before the
    // valid download below can start.
    EXPECT_EQ(0, usb_control_msg(h, 0x21, 4, 0, 0, nullptr, 0, 1000)); // CLRSTATUS
    // From here on the sequence is a correct one, so a violation fails the test again.
    bus.setStrict(true, [](const std::string &v) { ADD_FAILURE() << v; });
    EXPECT_EQ(1023, usb_control_msg(h, 0x21, 1, 0, 0, block, 1023, 1000));
    EXPECT_EQ(6, usb_control_msg(h, 0xA1, 3, 0, 0, st, 6, 1000));
    // A download of length zero ends the transfer. It carries block number 1, following block 0
    // above.
    EXPECT_EQ(0, usb_control_msg(h, 0x21, 1, 1, 0, nullptr, 0, 1000));
    bus.sleepMs(10000);
    EXPECT_EQ(dfu::dfuMANIFEST_SYNC, model->state()) << "waits for the status request";
    EXPECT_EQ(0, model->manifestations());
    // This status request is what starts the manifestation; byte 4 of the answer holds the new
    // state.
    EXPECT_EQ(6, usb_control_msg(h, 0xA1, 3, 0, 0, st, 6, 1000));
    EXPECT_EQ(dfu::dfuMANIFEST, st[4]);
    bus.sleepMs(model->options().manifestMs);
    EXPECT_EQ(1, model->manifestations());
    EXPECT_EQ(dfu::dfuMANIFEST_WAIT_RESET, model->state());
    EXPECT_EQ(-EPIPE, usb_control_msg(h, 0xA1, 3, 0, 0, st, 6, 1000)) << "answers nothing while it waits for its reset";
    // Checked before the reset below, which comes only after manifestMs has passed and so doesn't
    // interrupt the manifestation.
    EXPECT_EQ(0, model->resetsWhileManifesting());
    EXPECT_EQ(0, usb_reset(h));
    usb_close(h);
    bus.sleepMs(1000);
    EXPECT_EQ(Mode::HID, dev.mode());
}

namespace {

// Fixture for BCCMD requests to a device in HCI mode. The base SetUp runs first, so behaviour and
// strict checking are in place before the device is added. TearDown closes whatever `h` holds, so
// a test that restarts the device must close the old handle and call open() again.
struct Chip : RealBus {
    Device *dev = nullptr;
    std::shared_ptr<BccmdModel> model;
    usb_dev_handle *h = nullptr;
    uint16_t seq = 1;
    void SetUp() override
    {
        RealBus::SetUp();
        dev = &bus.add(hidReportsHeadset(), Mode::HCI);
        model = dev->model<BccmdModel>();
        open();
    }
    void open()
    {
        h = openDetached(*dev);
        ASSERT_NE(nullptr, h);
    }
    void TearDown() override { simtest::closeReleased(h, 0); }
    // Status of one PS request; `lengthWords` overrides the frame's length word.
    int ps(uint16_t type, uint16_t key, std::vector<uint16_t> value, uint16_t stores, int lengthWords = -1,
           std::vector<uint16_t> *read = nullptr)
    {
        std::vector<uint8_t> payload = words({key, static_cast<uint16_t>(value.size()), stores});
        for (uint16_t v : value)
            payload.push_back(static_cast<uint8_t>(v)), payload.push_back(static_cast<uint8_t>(v >> 8));
        // Pads the payload to at least four words, so a request with a single value, 6 + 2 bytes,
        // is already long enough.
        if (payload.size() < 8)
            payload.resize(8, 0);
        // The length word counts 16-bit words, with the 10 header bytes included. Two values give
        // a payload of 6 + 4 = 10 bytes and a length of (10 + 10) / 2 = 10.
        const uint16_t length = static_cast<uint16_t>(lengthWords >= 0 ? lengthWords : (payload.size() + 10) / 2);
        std::vector<uint8_t> frame = words({type, length, seq++, 0x7003, 0});
        frame.insert(frame.end(), payload.begin(), payload.end());
        // The third byte counts what follows it: the 0xC2 byte and the frame, so a 20-byte frame
        // gives 21.
        std::vector<uint8_t> cmd{0x00, 0xFC, static_cast<uint8_t>(frame.size() + 1), 0xC2};
        cmd.insert(cmd.end(), frame.begin(), frame.end());
        EXPECT_EQ(static_cast<int>(cmd.size()),
                  usb_control_msg(h, 0x20, 0, 0, 0, reinterpret_cast<char *>(cmd.data()), static_cast<int>(cmd.size()), 5000));
        std::vector<uint8_t> e = readEvent(h);
        // Too short to hold the status word. -1 can't be mistaken for a status, which is put
        // together from two unsigned bytes.
        if (e.size() < 13)
            return -1;
        if (read)
            for (size_t i = 0; 3 + 10 + 6 + 2 * i + 1 < e.size() && i < value.size(); ++i)
                read->push_back(static_cast<uint16_t>(e[19 + 2 * i] | e[20 + 2 * i] << 8));
        // The answer's frame starts at offset 3, after the event header and the channel byte. The
        // status is its fifth word, so it lies at 3 + 8 = 11.
        return e[11] | e[12] << 8;
    }
};

} // namespace

TEST_F(Chip, LengthWordIsChecked)
{
    EXPECT_EQ(BccmdModel::kOk, ps(2, 0x0280, {1, 2}, 0));
    // The frame really has 10 words but claims 30. The values differ from the stored ones, so the
    // check below would notice if the refused set had been carried out.
    EXPECT_EQ(BccmdModel::kBadReq, ps(2, 0x0280, {3, 4}, 0, 30));
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), model->ps(*dev).get(0x0280));
}

TEST_F(Chip, StoreBitsAreHonouredAndRamIsLostAtRestart)
{
    EXPECT_EQ(BccmdModel::kOk, ps(2, 0x0281, {7}, 0x0001));  // implementation
    EXPECT_EQ(BccmdModel::kOk, ps(2, 0x0281, {9}, 0x0008));  // RAM over it
    std::vector<uint16_t> v;
    // The value passed to a read only sets how many words to ask for. With store bits 0 the RAM
    // value hides the one beneath it; bit 0x0001 below reaches the implementation store directly.
    EXPECT_EQ(BccmdModel::kOk, ps(0, 0x0281, {0}, 0, -1, &v));
    EXPECT_EQ((std::vector<uint16_t>{9}), v);
    v.clear();
    EXPECT_EQ(BccmdModel::kOk, ps(0, 0x0281, {0}, 0x0001, -1, &v));
    EXPECT_EQ((std::vector<uint16_t>{7}), v);
    EXPECT_EQ(BccmdModel::kNoValue, ps(0, 0x0281, {0}, 0x0002)); // not in the factory store
    EXPECT_EQ(BccmdModel::kReadOnly, ps(2, 0x0281, {1}, 0x0004)); // ROM

    EXPECT_EQ(0, usb_reset(h));
    usb_close(h);
    bus.sleepMs(1000);
    // The reset ends HCI mode, so the device is put back into it before open() looks it up under
    // its new file name.
    dev->setMode(Mode::HCI);
    open();
    v.clear();
    EXPECT_EQ(BccmdModel::kOk, ps(0, 0x0281, {0}, 0, -1, &v));
    EXPECT_EQ((std::vector<uint16_t>{7}), v) << "the RAM value went with the restart";
}

TEST_F(Chip, TooBigAboveThePduSizeAndEveryStatusInjectable)
{
    model->options().maxPduWords = 15; // header 5, key/length/stores 3, 7 value words
    EXPECT_EQ(BccmdModel::kOk, ps(2, 0x0282, std::vector<uint16_t>(7, 1), 0));
    // One value more makes 5 + 3 + 8 = 16 words, just over the limit of 15.
    EXPECT_EQ(BccmdModel::kTooBig, ps(2, 0x0282, std::vector<uint16_t>(8, 1), 0));
    // Starting at 0 matters: that first set succeeds and stores 0, which gives the reads in the
    // later rounds a value to find.
    for (int status = 0; status <= 10; ++status) {
        model->faults().statusCode = status;
        model->faults().statusCount = 1;
        EXPECT_EQ(status, ps(2, 0x0283, {static_cast<uint16_t>(status)}, 0)) << status;
        EXPECT_EQ(BccmdModel::kOk, ps(0, 0x0283, {0}, 0)) << "one command only";
    }
    EXPECT_EQ(std::vector<uint16_t>{0}, model->ps(*dev).get(0x0283)) << "a refused set changes nothing";
}

TEST(TimingProfile, RealHeadsetComesBackAfterOneToThreeSeconds)
{
    Bus bus;
    Device &dev = bus.add(hidReportsHeadset());
    dev.setTimingProfile(TimingProfile::RealHeadset);
    std::set<uint32_t> seen;
    for (int i = 0; i < 6; ++i) {
        dev.setMode(Mode::HID);
        const uint32_t t = dev.returnTime(500);
        EXPECT_GE(t, 1000u);
        EXPECT_LE(t, 3000u);
        seen.insert(t);
    }
    // At least four different times in six returns, so the delay varies and is not a fixed number
    // inside the range.
    EXPECT_GT(seen.size(), 3u);
    EXPECT_EQ(8u, dev.model<BccmdModel>()->options().answerDelayMs);
    EXPECT_TRUE(dev.model<DfuModel>()->faults().dnbusyAfterEachBlock);
    dev.setTimingProfile(TimingProfile::Fast);
    // The fast profile hands the given base time back unchanged, where the real one replaced it.
    EXPECT_EQ(500u, dev.returnTime(500));
}
