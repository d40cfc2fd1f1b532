// Mode switches and serial-flash update mode against a simulated bulk-family
// headset: partition writes with unmount/mount and progress, the erase pacer,
// every failure code of the mode, named-file reads. The erase pacer runs on a
// thread of its own, so these tests also run under ThreadSanitizer.
#include "sfu.h"
#include "sim_fixture.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Drives the library's serial-flash calls against a simulated headset and checks three things: the
// code returned, what the simulator then holds (partition blobs, the priority key, the mode), and
// the USB calls and bus time spent. SfuTest mounts the partitions before each test, and its
// write() wraps the C interface, taking signatures computed here so that the simulated device's
// own check can pass. Progress callbacks arrive from two threads into one mutex-guarded Progress.
// Faults and options set on the simulator models stay set until replaced, so the table-driven
// tests reset them before each row.
const char kSerial[] = "Corvane_00025B0A1B2D";
constexpr uint16_t kPriorityKey = 0x25E6;
using Bytes = std::vector<uint8_t>;

// v such that a reflected CRC-32 register started at v and fed FF FF FF FF and
// the data (bytes of each word exchanged) ends at 0: the CRC run backwards.
uint32_t partitionCrc(const Bytes &data)
{
    // The usual CRC-32 table: entry i is the register i after eight shift steps. No two entries
    // share a top byte, and the backward walk below depends on that.
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    Bytes fed{ 0xFF, 0xFF, 0xFF, 0xFF };
    fed.insert(fed.end(), data.begin(), data.end());
    // Starting at 4 leaves the four leading FF bytes alone. With an odd data length the last byte
    // has no partner and keeps its place.
    for (size_t i = 4; i + 1 < fed.size(); i += 2)
        std::swap(fed[i], fed[i + 1]);
    // The walk starts from the wanted end value 0 and undoes one byte at a time, last byte first.
    uint32_t reg = 0;
    for (size_t i = fed.size(); i-- > 0;) {
        uint32_t idx = 0;
        // A forward step is reg = (reg >> 8) ^ table[idx], and the shift leaves the top byte zero,
        // so the top byte of the result is that of table[idx] alone. The search therefore always
        // finds exactly one idx.
        while ((table[idx] >> 24) != (reg >> 24))
            idx++;
        // Removing the table entry clears the top byte, so the shift loses nothing, and the old
        // low byte is idx ^ the data byte. From 0 the first four steps just load the last four
        // bytes, the very last one ending up on top.
        reg = ((reg ^ table[idx]) << 8) | (idx ^ fed[i]);
    }
    return reg;
}

// Builds a 140-byte signature whose last four bytes carry the partitionCrc value; the rest is
// filler. The value is stored low 16-bit word first with the high byte first in each word, so
// 0x11223344 becomes 33 44 11 22.
Bytes signatureFor(const Bytes &data)
{
    Bytes sig(140, 0xA5);
    uint32_t v = partitionCrc(data);
    sig[136] = static_cast<uint8_t>(v >> 8);
    sig[137] = static_cast<uint8_t>(v);
    sig[138] = static_cast<uint8_t>(v >> 24);
    sig[139] = static_cast<uint8_t>(v >> 16);
    return sig;
}

// Makes a repeatable pattern. The i * 13 part repeats every 256 bytes, so i >> 8 is added to make
// byte i + 256 differ from byte i; data shifted by a whole block would then show up.
Bytes image(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

// Progress as the callback saw it; the pacer calls from its own thread.
struct Progress {
    std::mutex mutex;
    std::vector<int> values;
    // Bus time of each callback, index for index with values; 0 when no bus was set.
    std::vector<uint64_t> times;
    usbsim::Bus *bus = nullptr;
    static void callback(void *context, int percent, eUsbApiStatus status)
    {
        auto *p = static_cast<Progress *>(context);
        std::lock_guard<std::mutex> lock(p->mutex);
        EXPECT_EQ(e_usbapi_ok, status);
        p->values.push_back(percent);
        p->times.push_back(p->bus ? p->bus->nowMs() : 0);
    }
    // Copies under the lock, so a test can compare the list while the pacer thread might still be
    // adding to it.
    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
};

} // namespace

class SfuTest : public SimBusTest {
protected:
    void SetUp() override
    {
        // The base class must run first: it puts the library on the bus clock and turns on strict
        // mode before the device is added.
        SimBusTest::SetUp();
        headset = &bus.add(usbsim::hidBulkHeadset(0x41, kSerial));
        bcc = headset->model<usbsim::BccmdModel>();
        sfu = headset->model<usbsim::HidsfuModel>();
        setPriorities({ 0x1000, 0x0000, 0x1001 }); // mounted
        progress.bus = &bus;
    }

    // One partition to write. Empty data and an empty signature ask for an erase without a write.
    struct Part {
        unsigned long index;
        Bytes data;
        Bytes signature;
    };

    // Turns the parts into the library's C structs, runs the write with progress recording, and
    // frees the structs only after the call, which works on them through the list. The parts
    // themselves outlive the call because the caller owns them.
    eUsbApiStatus write(const std::vector<Part> &parts, std::vector<uint16_t> priorities = loaderPriorities())
    {
        std::vector<SerialFlashPartition *> list;
        for (const Part &p : parts)
            list.push_back(UsbApiCreateStructSerialFlashPartition(p.index, p.data.data(), p.data.size(),
                                                                  p.signature.data(), p.signature.size()));
        eUsbApiStatus r = UsbApiWriteSerialFlashPartitions(kSerial, list.data(), list.size(), priorities.data(),
                                                           priorities.size(), &progress, Progress::callback,
                                                           nullptr);
        for (auto *p : list)
            UsbApiFreeStructSerialFlashPartition(p);
        return r;
    }

    static Part part(unsigned long index, const Bytes &data) { return { index, data, signatureFor(data) }; }

    // The serial-flash loader's priority bytes 10 00 00 00 10 01, as they lie in memory.
    static std::vector<uint16_t> loaderPriorities()
    {
        const uint8_t bytes[6] = { 0x10, 0x00, 0x00, 0x00, 0x10, 0x01 };
        std::vector<uint16_t> words(3);
        // Copying bytes makes the memory layout the same on any host; on a little-endian one the
        // words read 0x0010, 0x0000, 0x0110. The tests expect the key to end up as 0x1000, 0x0000,
        // 0x1001, so each pair of bytes counts as high byte first.
        memcpy(words.data(), bytes, sizeof bytes);
        return words;
    }

    // Reads the key straight from the simulated store, without USB traffic, so it works in any
    // mode and adds nothing to the transcript.
    std::vector<uint16_t> priorities() { return bcc->ps(*headset).get(kPriorityKey); }
    void setPriorities(const std::vector<uint16_t> &words) { bcc->setKey(*headset, kPriorityKey, words); }
    Bytes partition(int index) { return headset->store().get(usbsim::HidsfuModel::partitionName(index)); }
    void setFile(const std::string &name, const Bytes &contents) { headset->store().set("sffile." + name, contents); }

    // Lengths of the data commands sent, in order.
    std::vector<size_t> dataCommands()
    {
        std::vector<size_t> lengths;
        // A data command is a full 1023-byte report with command byte 3 and its length in bytes 2
        // and 3, high byte first: 03 C4 means 964. The size test comes first, so shorter writes
        // are never indexed.
        for (const auto &r : calls("usb_interrupt_write"))
            if (r.data.size() == 1023 && r.data[1] == 3)
                lengths.push_back(static_cast<size_t>(r.data[2]) << 8 | r.data[3]);
        return lengths;
    }

public:
    // These are public because the failure table's lambdas reach them through a SfuTest reference;
    // protected access from a derived test class does not extend to a base reference.
    usbsim::Device *headset = nullptr;
    std::shared_ptr<usbsim::BccmdModel> bcc;
    std::shared_ptr<usbsim::HidsfuModel> sfu;
    Progress progress;
};

// ---------------------------------------------------------------- partition writes

TEST_F(SfuTest, TwoPartitionsUnmountedWhileWrittenThenMounted)
{
    const Bytes first = image(600, 1), second = image(400, 2);
    ASSERT_EQ(0, write({ part(0, first), part(1, second) }));

    // The device refuses erases and writes while the partitions are mounted.
    EXPECT_EQ(first, partition(0));
    EXPECT_EQ(second, partition(1));
    EXPECT_TRUE(sfu->lastVerifyOk()) << "the device's own checksum agrees";
    // The original priorities are back, which shows that the write mounted the partitions again
    // after unmounting them.
    EXPECT_EQ((std::vector<uint16_t>{ 0x1000, 0x0000, 0x1001 }), priorities());
    EXPECT_EQ(usbsim::Mode::HCI, headset->mode());

    // Erase 0-18 by the pacer (2.5 s: steps at 0, 1, 2 s, then its end), the
    // writer's erase end, the data; then 60-72 and 72-100; finally 100.
    EXPECT_EQ((std::vector<int>{ 0, 0, 0, 18, 18, 60, 60, 60, 60, 72, 72, 100, 100 }), progress.snapshot());
}

// Repeats one write for several device queue depths and command times. The data commands must come
// out the same in each row; what may differ is whether the device had to NAK.
TEST_F(SfuTest, TwoPartitionsWhateverTheDevicesCommandQueue)
{
    // A device that holds one command at a time makes each data command wait
    // (NAKed) until the last one is worked off; the write still completes.
    const struct {
        size_t queueDepth;
        uint32_t commandMs;
        bool commandsWait;
    } table[] = { { 2, 5, false }, { 1, 5, true }, { 1, 300, true } };
    const Bytes first = image(3000, 5), second = image(2100, 6);
    for (const auto &row : table) {
        SCOPED_TRACE(testing::Message() << "depth " << row.queueDepth << ", " << row.commandMs << " ms a command");
        // The previous row's write leaves the device in HCI mode, so each row puts it back to the
        // same start.
        headset->setMode(usbsim::Mode::HID);
        setPriorities({ 0x1000, 0x0000, 0x1001 });
        sfu->options().queueDepth = row.queueDepth;
        sfu->options().commandMs = row.commandMs;
        bus.clearTranscript();
        // The NAK counter keeps running across rows, so only its growth during this write counts.
        const int naks = sfu->naks();
        ASSERT_EQ(0, write({ part(0, first), part(1, second) }));
        EXPECT_EQ(row.commandsWait, sfu->naks() > naks);
        EXPECT_EQ(first, partition(0));
        EXPECT_EQ(second, partition(1));
        EXPECT_TRUE(sfu->lastVerifyOk());
        EXPECT_EQ((std::vector<uint16_t>{ 0x1000, 0x0000, 0x1001 }), priorities());
        // 3000 bytes split into 1018 + 1018 + 964 and 2100 into 1018 + 1018 + 64. No command mixes
        // bytes of two partitions.
        EXPECT_EQ((std::vector<size_t>{ 1018, 1018, 964, 1018, 1018, 64 }), dataCommands());
    }
}

TEST_F(SfuTest, DataCommandsCarryAtMost1018BytesWithOneInFlight)
{
    const struct {
        size_t length;
        int queueDepth;
        std::vector<size_t> commands;
    } table[] = {
        { 1018, 2, { 1018 } },
        { 1019, 2, { 1018, 1 } },
        { 5000, 2, { 1018, 1018, 1018, 1018, 928 } },
        { 3000, 3, { 1018, 1018, 964 } },
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.length);
        // Without this, dataCommands() would also return the commands of the earlier rows.
        bus.clearTranscript();
        sfu->options().queueDepth = static_cast<size_t>(row.queueDepth);
        sfu->options().commandMs = 20;
        const Bytes data = image(row.length, 7);
        ASSERT_EQ(0, write({ part(1, data) }));
        EXPECT_EQ(data, partition(1));
        EXPECT_EQ(row.commands, dataCommands());
    }
    // The transcript now holds the last row, whose final data command carries 964 bytes; it too
    // must go out as a full-length report, as must the erase and signature commands.
    for (const auto &r : calls("usb_interrupt_write"))
        EXPECT_EQ(1023u, r.data.size());
}

TEST_F(SfuTest, EraseOnlyPartitionAndPriorityWordCounts)
{
    std::vector<uint16_t> four = { 1, 2, 3, 4 };
    // An unchanged call count proves that a bad number of priority words, here four or none, is
    // refused before the bus is touched.
    uint64_t before = bus.calls();
    EXPECT_EQ(-98, write({ part(0, image(10, 1)) }, four));
    EXPECT_EQ(-98, write({ part(0, image(10, 1)) }, {}));
    EXPECT_EQ(before, bus.calls());

    // 0x0101 reads the same in either byte order, so the expected key needs no swapping.
    ASSERT_EQ(0, write({ { 0, {}, {} } }, { 0x0101 }));
    EXPECT_TRUE(partition(0).empty());
    EXPECT_EQ((std::vector<uint16_t>{ 0x0101 }), priorities());
    // Erase-only counts down from 0 to 1 and ends at 100.
    EXPECT_EQ(100, progress.snapshot().back());
}

// ---------------------------------------------------------------- erase pacer

TEST_F(SfuTest, ErasePacerTicksEverySecondAndStopsBeforeTheEraseReturns)
{
    setPriorities({ 0 }); // unmounted
    // The erase call is made directly here, so the test itself must do what a full write does
    // first: unmount the partitions and enter serial-flash mode.
    headset->setMode(usbsim::Mode::HIDSFU);
    UsbApiLock *lock = UsbApiCreateLock("test");
    ASSERT_TRUE(UsbApiPeekDevice(kSerial, lock));
    const uint64_t t0 = bus.nowMs();
    // The range 10 to 70 spread over 60 s gives one point a second. The first callback comes at
    // once with 11, then 12 and 13, and the end of the erase jumps to 70.
    EXPECT_EQ(0, UsbApiEraseSerialFlashPartition(0, &progress, Progress::callback, 10, 70, 60, lock));
    const uint64_t returned = bus.nowMs();
    const std::vector<int> values = progress.snapshot();
    {
        // The inner block releases this lock before snapshot() is called again below; the mutex is
        // not recursive, so holding it there would deadlock.
        std::lock_guard<std::mutex> guard(progress.mutex);
        EXPECT_EQ((std::vector<int>{ 11, 12, 13, 70 }), values);
        EXPECT_EQ((std::vector<uint64_t>{ t0, t0 + 1000, t0 + 2000, t0 + 3000 }), progress.times);
    }
    // The simulated erase ends at 2.5 s, but the call also waits for the pacer, which wakes on
    // whole seconds, hence 3000 ms.
    EXPECT_EQ(t0 + 3000, returned) << "the pacer saw the stop when it woke";
    // Lets five more ticks' worth of bus time pass, so a pacer left running would have added
    // callbacks.
    bus.sleepMs(5000);
    EXPECT_EQ(values.size(), progress.snapshot().size()) << "no callback after the erase returned";

    // Busy reports while erasing keep the wait alive.
    sfu->faults().busyKeepAliveMs = 400;
    EXPECT_EQ(0, UsbApiEraseSerialFlashPartition(1, nullptr, nullptr, 0, 10, 60, lock));
    // Frees the lock before TearDown, which fails the test if a handle is still open or an
    // interface still claimed.
    UsbApiFreeLock(lock);
}

// ---------------------------------------------------------------- failures

TEST_F(SfuTest, FailureCodesOfTheSerialFlashUpdateMode)
{
    // Three commands (1018 + 1018 + 464) make the second one neither first nor last, so its faults
    // strike in mid-write.
    const Bytes data = image(2500, 3); // three data commands
    const struct {
        const char *name;
        std::function<void(SfuTest &)> inject;
        int expected;
        // Upper bound in bus time, not real time. The two rows where the erase itself never
        // finishes are allowed far longer than the others.
        uint64_t maxMs;
    } table[] = {
        { "erase never answers", [](SfuTest &t) { t.sfu->faults().eraseNeverAnswers = true; }, -389, 360000 },
        { "busy for ever", [](SfuTest &t) { t.sfu->faults().busyForever = true; }, -389, 360000 },
        { "status without its zero-length packet", [](SfuTest &t) { t.sfu->faults().noZlp = true; }, -389, 40000 },
        { "erase command not taken", [](SfuTest &t) { t.sfu->options().queueDepth = 0; }, -390, 40000 },
        { "second data command answers failed", [](SfuTest &t) { t.sfu->faults().ackFailAtWrite = 2; }, -386, 40000 },
        { "verify mismatch", [](SfuTest &t) { t.sfu->faults().verifyMismatch = true; }, -384, 40000 },
        { "unmount refused", [](SfuTest &t) { t.bcc->faults().errorStatus = -1; }, -392, 40000 },
        { "no serial-flash mode", [](SfuTest &t) { t.headset->faults().ignoreSwitch = true; }, -80, 40000 },
        { "back in HCI form after the reset", [](SfuTest &t) { t.headset->faults().returnMode = usbsim::Mode::HCI; },
          -82, 40000 },
        { "no device", [](SfuTest &t) { t.headset->unplug(); }, -96, 40000 },
        { "signature refused", [](SfuTest &t) { t.sfu->faults().signatureRefused = true; }, -385, 40000 },
        { "second data command never taken", [](SfuTest &t) { t.sfu->faults().stopTakingAtWrite = 2; }, -387,
          40000 },
        { "mount refused", [](SfuTest &t) { t.bcc->faults().setsBeforeRefusal = 1; }, -391, 40000 },
        { "stays in serial-flash mode", [](SfuTest &t) { t.sfu->faults().switchIgnored = true; }, -79, 40000 },
        { "no HCI mode from HID",
          [](SfuTest &t) {
              // The rows start in HCI mode by default. Starting in HID makes the step into HCI
              // fail first and gives -81, while the same ignored switch from HCI gives -80 above.
              t.headset->setMode(usbsim::Mode::HID);
              t.headset->faults().ignoreSwitch = true;
          },
          -81, 40000 },
        { "in DFU mode", [](SfuTest &t) { t.headset->setMode(usbsim::Mode::DFU); }, -83, 40000 },
    };
    // Each row restores mode, faults, priorities and options before it injects its own fault. A
    // failed write may leave the partitions unmounted or the device in another mode, which would
    // otherwise spill into the next row.
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        headset->setMode(usbsim::Mode::HCI);
        headset->faults() = usbsim::Faults{};
        bcc->faults() = usbsim::BccmdFaults{};
        setPriorities({ 0x1000, 0x0000, 0x1001 });
        sfu->faults() = usbsim::HidsfuFaults{};
        sfu->options() = usbsim::HidsfuOptions{};
        // Must come after the resets, which would wipe the fault, and before t0, so that only the
        // write is timed.
        row.inject(*this);
        const uint64_t t0 = bus.nowMs();
        EXPECT_EQ(row.expected, write({ part(0, data) }));
        EXPECT_LE(bus.nowMs() - t0, row.maxMs);
        headset->faults() = usbsim::Faults{};
        // The row without a device unplugs it; the next row needs it on the bus again.
        if (!headset->present())
            headset->replug();
        bus.sleepMs(1000);
    }
}

TEST_F(SfuTest, CommandStatusCodes)
{
    headset->setMode(usbsim::Mode::HIDSFU);
    UsbApiLock *lock = UsbApiCreateLock("test");
    ASSERT_TRUE(UsbApiPeekDevice(kSerial, lock));
    // The partitions are still mounted from SetUp, so the device answers the erase with a refusal.
    EXPECT_EQ(-388, UsbApiEraseSerialFlashPartition(0, nullptr, nullptr, 0, 1, 60, lock)) << "refused while mounted";
    hid_command_t command;
    memset(&command, 0, sizeof command);
    command.report = 0x01;
    command.command = 4; // a signature before any erase: refused
    // RunHIDSFUCommand tells three outcomes apart: -397 for a command answered as failed, -398 for
    // one without a final answer, and -399 for one the device never took. The erase call reports
    // the same three as -388, -389 and -390.
    EXPECT_EQ(-397, RunHIDSFUCommand(&command, lock));

    sfu->faults().busyForever = true;
    const uint64_t t0 = bus.nowMs();
    EXPECT_EQ(-398, RunHIDSFUCommand(&command, lock)) << "busy for ever is bounded";
    EXPECT_LE(bus.nowMs() - t0, 331000u);

    sfu->faults() = usbsim::HidsfuFaults{};
    sfu->options().queueDepth = 0; // takes nothing
    EXPECT_EQ(-399, RunHIDSFUCommand(&command, lock));
    UsbApiFreeLock(lock);

    UsbApiLock *empty = UsbApiCreateLock("test");
    // A lock that holds no device gives the same code as an erase command that was not taken.
    EXPECT_EQ(-390, UsbApiEraseSerialFlashPartition(0, nullptr, nullptr, 0, 1, 60, empty));
    UsbApiFreeLock(empty);
}

// ---------------------------------------------------------------- files

TEST_F(SfuTest, ReadFilesInOrderAndLeaveTheDeviceInHci)
{
    const Bytes version = image(29, 9);
    // The two config files have equal length but different bytes, so swapped results would be
    // noticed.
    Bytes config0(20), config1(20);
    for (int i = 0; i < 20; i++) {
        config0[i] = static_cast<uint8_t>(i);
        config1[i] = static_cast<uint8_t>(100 + i);
    }
    const Bytes big = image(200, 4); // reports of 59, 59, 59 and 23 bytes, sequence 0 to 3
    setFile("sf_version.dat", version);
    setFile("partition0.config", config0);
    setFile("partition1.config", config1);
    setFile("big", big);

    unsigned char buffers[4][256];
    // Each length goes in as the buffer's capacity and comes back as the number of bytes read.
    unsigned long lengths[4] = { 40, 40, 40, 256 };
    const char *names[4] = { "sf_version.dat", "partition0.config", "partition1.config", "big" };
    SerialFlashFileItem items[4];
    for (int i = 0; i < 4; i++)
        items[i] = { buffers[i], &lengths[i] };
    ASSERT_EQ(0, UsbApiReadFilesFromSerialFlash(kSerial, names, items, 4, nullptr));
    EXPECT_EQ(version, Bytes(buffers[0], buffers[0] + lengths[0]));
    EXPECT_EQ(config0, Bytes(buffers[1], buffers[1] + lengths[1]));
    EXPECT_EQ(config1, Bytes(buffers[2], buffers[2] + lengths[2]));
    EXPECT_EQ(big, Bytes(buffers[3], buffers[3] + lengths[3]));
    EXPECT_EQ(usbsim::Mode::HCI, headset->mode());
}

TEST_F(SfuTest, ReadFileFailures)
{
    setFile("partition0.config", image(20, 5));
    setFile("long", image(100, 6));
    using usbsim::Mode;
    const struct {
        const char *name;
        const char *file;
        // Size of the buffer offered. The file "long" needs 100 bytes, so 40 is too small for it
        // while 200 leaves room to reach the sequence fault.
        unsigned long capacity;
        std::function<void(usbsim::HidsfuModel &)> inject;
        int expected;
        // Mode expected after the failed read: HCI, except where the device ignores the switch out
        // of serial-flash mode.
        Mode endsIn;
    } table[] = {
        { "missing file", "nothing.dat", 40, [](auto &) {}, -394, Mode::HCI },
        { "sequence 0, 2", "long", 200, [](auto &m) { m.faults().sequenceSkip = true; }, -393, Mode::HCI },
        { "file larger than the buffer", "long", 40, [](auto &) {}, -95, Mode::HCI },
        { "count byte above 59", "partition0.config", 40, [](auto &m) { m.faults().countByte = 255; }, -95,
          Mode::HCI },
        { "more for ever", "partition0.config", 40, [](auto &m) { m.faults().moreForever = true; }, -395, Mode::HCI },
        { "report without its zero-length packet", "partition0.config", 40,
          [](auto &m) { m.faults().noZlp = true; }, -395, Mode::HCI },
        { "read command never taken", "partition0.config", 40, [](auto &m) { m.options().queueDepth = 0; }, -396,
          Mode::HCI },
        { "stays in serial-flash mode", "partition0.config", 40, [](auto &m) { m.faults().switchIgnored = true; },
          -78, Mode::HIDSFU },
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        // A read ends in HCI or serial-flash mode, so each row starts again from HID.
        headset->setMode(Mode::HID);
        sfu->faults() = usbsim::HidsfuFaults{};
        sfu->options() = usbsim::HidsfuOptions{};
        row.inject(*sfu);
        std::vector<unsigned char> buffer(row.capacity); // exact size: ASan sees any overrun
        unsigned long length = row.capacity;
        EXPECT_EQ(row.expected, UsbApiReadFileFromSerialFlash(kSerial, row.file, buffer.data(), &length, nullptr));
        // Must hold on failure too, for instance when the device claims 255 bytes in one report.
        EXPECT_LE(length, row.capacity);
        sfu->faults() = usbsim::HidsfuFaults{};
        sfu->options() = usbsim::HidsfuOptions{};
        EXPECT_EQ(row.endsIn, headset->mode()) << "the mode a failed read leaves the device in";
    }
}

TEST_F(SfuTest, FileNameLimits)
{
    headset->setMode(usbsim::Mode::HIDSFU);
    UsbApiLock *lock = UsbApiCreateLock("test");
    ASSERT_TRUE(UsbApiPeekDevice(kSerial, lock));
    unsigned char buffer[40];
    unsigned long length = sizeof buffer;

    // A report has 1023 bytes: two in front, the name and its zero byte. That leaves 1020 for the
    // name, so 1021 is the first length that does not fit.
    const std::string tooLong(1021, 'n');
    uint64_t before = bus.calls();
    EXPECT_EQ(-98, ReadFileLocked(tooLong.c_str(), buffer, &length, lock));
    EXPECT_EQ(-98, ReadFileLocked("", buffer, &length, lock));
    EXPECT_EQ(before, bus.calls()) << "refused before anything was sent";

    const std::string longest(1020, 'n');
    // Clears earlier calls so that the count below proves that one report was sent for the whole
    // name.
    bus.clearTranscript();
    EXPECT_EQ(-394, ReadFileLocked(longest.c_str(), buffer, &length, lock)) << "no such file";
    auto sent = calls("usb_interrupt_write");
    ASSERT_EQ(1u, sent.size());
    Bytes expected{ 0x01, 0x06 };
    expected.insert(expected.end(), longest.begin(), longest.end());
    expected.push_back(0);
    EXPECT_EQ(expected, sent[0].data) << "the name and its zero byte fill the report";
    UsbApiFreeLock(lock);
}

// ---------------------------------------------------------------- switches

TEST_F(SfuTest, SwitchesBetweenHidAndHci)
{
    // Mode 2 is refused; 0 selects HID and 1 selects HCI, as the calls further on show.
    EXPECT_EQ(-98, UsbApiSwitchToMode(kSerial, 2, 0, nullptr));

    UsbApiLock *lock = UsbApiCreateLock("test");
    EXPECT_EQ(0, UsbApiSwitchOutOfHID(kSerial, lock));
    EXPECT_EQ(usbsim::Mode::HCI, headset->mode());
    EXPECT_EQ(USBAPI_MODE_HCI, lock->mode);
    ASSERT_NE(nullptr, lock->device);

    EXPECT_EQ(-199, UsbApiSwitchOutOfHID(kSerial, lock)) << "already in HCI mode";
    EXPECT_EQ(nullptr, lock->device) << "the handle is left empty";

    // Works from the emptied lock: the device is found again by its serial, and the lock is filled
    // anew.
    EXPECT_EQ(0, UsbApiSwitchBackToHID(kSerial, lock));
    EXPECT_EQ(usbsim::Mode::HID, headset->mode());
    EXPECT_EQ(USBAPI_MODE_HID, lock->mode);
    EXPECT_EQ(-199, UsbApiSwitchBackToHID(kSerial, lock)) << "not in HCI form";
    UsbApiFreeLock(lock);

    headset->setMode(usbsim::Mode::DFU);
    // A device in DFU mode yields a positive value here, not a negative error code, and a null
    // lock is accepted.
    EXPECT_EQ(3, UsbApiSwitchOutOfHID(kSerial, nullptr));

    headset->setMode(usbsim::Mode::HCI);
    headset->faults().lingerAfterResetMs = 600; // still on the bus a while after the reset
    // The switch must not take the device still lingering in its old form for the one that comes
    // back.
    EXPECT_EQ(0, UsbApiSwitchToMode(kSerial, 0, 0, nullptr));
    EXPECT_EQ(usbsim::Mode::HID, headset->mode());
}

TEST_F(SfuTest, SwitchesThroughSerialFlashMode)
{
    UsbApiLock *lock = UsbApiCreateLock("test");
    EXPECT_EQ(0, UsbApiSwitchToHIDSFU(kSerial, lock));
    EXPECT_EQ(usbsim::Mode::HIDSFU, headset->mode());
    EXPECT_EQ(USBAPI_MODE_HIDSFU, lock->mode);
    EXPECT_EQ(0, UsbApiSwitchToHCI(kSerial, lock));
    EXPECT_EQ(usbsim::Mode::HCI, headset->mode());
    EXPECT_EQ(0, UsbApiSwitchToHIDSFU(kSerial, lock)) << "from HCI through HID";
    // The UsbApiSwitchMode_ functions return 1 for success and 0 for failure, the reverse of the
    // UsbApiSwitchTo calls around them, where 0 is success.
    EXPECT_EQ(1, UsbApiSwitchMode_HIDSFU_to_HID(kSerial, lock));
    EXPECT_EQ(USBAPI_MODE_HID, lock->mode);

    // A device that leaves and never comes back: about 5 s plus 5 s.
    ASSERT_EQ(1, UsbApiSwitchMode_HID_to_HIDSFU(kSerial, lock));
    headset->faults().neverReturn = true;
    const uint64_t t0 = bus.nowMs();
    EXPECT_EQ(0, UsbApiSwitchMode_HIDSFU_to_HCI(kSerial, lock));
    EXPECT_EQ(nullptr, lock->device);
    EXPECT_LE(bus.nowMs() - t0, 5200u);
    // The lower bound shows that the call really waited for the device to return before it gave
    // up.
    EXPECT_GE(bus.nowMs() - t0, 5000u);
    UsbApiFreeLock(lock);

    EXPECT_EQ(-98, UsbApiSwitchToHCI(nullptr, nullptr));
    EXPECT_EQ(-98, UsbApiSwitchToHIDSFU(kSerial, nullptr));
}

TEST_F(SfuTest, SwitchToModeWaitsForAMissingDeviceOnlyWhenAllowed)
{
    headset->unplug();
    uint64_t t0 = bus.nowMs();
    EXPECT_EQ(-93, UsbApiSwitchToMode(kSerial, 1, 0, nullptr));
    EXPECT_LT(bus.nowMs() - t0, 1000u);

    // Sleeps on the bus clock, so the device comes back 1.5 s into the wait of the call below.
    std::thread plug([this] {
        bus.sleepMs(1500);
        headset->replug();
    });
    t0 = bus.nowMs();
    EXPECT_EQ(0, UsbApiSwitchToMode(kSerial, 1, 1, nullptr));
    // Joined before the thread object goes away, since destroying a joinable std::thread ends the
    // program. The check above is an EXPECT for the same reason: an ASSERT would return past this
    // line.
    plug.join();
    EXPECT_EQ(usbsim::Mode::HCI, headset->mode());
}
