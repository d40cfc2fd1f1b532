// PS keys over BCCMD and raw bulk transfers, against simulated headsets.
#include "hci.h"
#include "sim_fixture.h"

#include <functional>

namespace {

const char kSerial[] = "Corvane_00025B0A1B2C";
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// Outcome of one key read; bytes stays empty unless status is 0, while count is kept on failure
// too so that tests can check it.
struct Read {
    int status;
    Bytes bytes;
    uint16_t count;
};

// Reads a key through the public call and copies the result out, so that no test has to own the
// library's buffer.
Read readKey(uint16_t key, UsbApiLock *lock = nullptr)
{
    unsigned char *buffer = nullptr;
    // A preset that no test expects: if the library left the count unwritten, 0xBEEF would show up
    // in the comparison.
    uint16_t count = 0xBEEF;
    Read r;
    r.status = UsbApiReadPSKeyBytes(kSerial, lock, key, &buffer, &count);
    r.count = count;
    // After a failure the count is not used as a length, since it can be non-zero then; the copy
    // is empty instead.
    if (buffer)
        r.bytes.assign(buffer, buffer + (r.status == 0 ? count : 0));
    // Runs whatever the status was, so a buffer handed out by a failed read is released as well.
    UsbApiFreeMem(buffer);
    return r;
}

} // namespace

// Gives the tests a headset already in HCI mode and direct access to its key store and fault
// switches, so that a result can be checked in the device and not just through the library.
class BccmdTest : public SimBusTest {
protected:
    void SetUp() override
    {
        SimBusTest::SetUp();
        headset = &bus.add(usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::HCI);
        bccmd = headset->model<usbsim::BccmdModel>();
    }
    usbsim::PsStore &ps() { return bccmd->ps(*headset); }
    usbsim::BccmdFaults &faults() { return bccmd->faults(); }

    // Sequence numbers of the BCCMD commands sent, in order.
    std::vector<uint16_t> sequencesSent()
    {
        std::vector<uint16_t> sequences;
        // Picks out BCCMD commands by their bytes: opcode 0xFC00 low byte first, a length byte,
        // then channel 0xC2. The sequence number is at offsets 8 and 9, low byte first, so 0x00
        // 0x01 there reads as 0x0100. The size check covers the 4 leading bytes and the 10-byte
        // BCCMD header, which keeps these accesses in range.
        for (const auto &r : calls("usb_control_msg"))
            if (r.data.size() >= 4 + 10 && r.data[0] == 0x00 && r.data[1] == 0xFC && r.data[3] == 0xC2)
                sequences.push_back(static_cast<uint16_t>(r.data[8] | r.data[9] << 8));
        return sequences;
    }

    usbsim::Device *headset = nullptr;
    std::shared_ptr<usbsim::BccmdModel> bccmd;
};

// Public bytes carry the high byte of a word first, the wire carries the low byte first: 0x12 0x34
// is the word 0x1234 and travels as 0x34 0x12.
TEST_F(BccmdTest, WriteThenReadInPublicByteForm)
{
    const unsigned char value[] = { 0x12, 0x34, 0x56, 0x78 };
    // Fixes the sequence number so that the whole message can be compared byte for byte.
    bccmd_set_sequence(0x0100);
    bus.clearTranscript();
    ASSERT_EQ(0, UsbApiWritePSKeyBytes(kSerial, nullptr, 0x0210, value, sizeof value));
    EXPECT_EQ((Words{ 0x1234, 0x5678 }), ps().get(0x0210));

    // On the wire: HCI 0xFC00, channel 0xC2, set request 0x7003 with little-endian words.
    const Bytes expected = { 0x00, 0xFC, 21, 0xC2, 0x02, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x03, 0x70,
                             0x00, 0x00, 0x10, 0x02, 0x02, 0x00, 0x80, 0x00, 0x34, 0x12, 0x78, 0x56 };
    auto sent = calls("usb_control_msg");
    ASSERT_FALSE(sent.empty());
    // The length byte 21 is the channel byte plus 20 bytes of BCCMD, and those 20 bytes are the
    // 0x0A words named in the header: five of header, three of key, length and store, two of
    // value.
    EXPECT_EQ(expected, sent.back().data);

    Read r = readKey(0x0210);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(4, r.count);
    EXPECT_EQ(Bytes(value, value + 4), r.bytes);
}

// A key with no words is a success with count 0, while a missing key is -199 with count 0, so
// callers must look at the status to tell them apart.
TEST_F(BccmdTest, KeysOfNoWordsMissingKeysAndErase)
{
    ps().set(0x0200, {});
    Read empty = readKey(0x0200);
    EXPECT_EQ(0, empty.status);
    EXPECT_EQ(0, empty.count);

    Read missing = readKey(0x0300);
    EXPECT_EQ(-199, missing.status);
    EXPECT_EQ(0, missing.count);

    ps().set(0x0400, { 1, 2 });
    EXPECT_EQ(0, UsbApiErasePSKey(kSerial, nullptr, 0x0400));
    EXPECT_FALSE(ps().has(0x0400));
    EXPECT_EQ(-199, readKey(0x0400).status);
}

// The walk starts from key 0 and each answer is the next start; an answer of 0 ends it, so here
// the calls return 1, 5, 9 and then 0.
TEST_F(BccmdTest, NextKeyWalksOneStore)
{
    for (uint16_t key : { 1, 5, 9 })
        ps().set(key, { 0 }, 1);
    ps().set(3, { 0 }, 0); // another store's key is not on the walk
    // Starts at a value that neither ends the walk nor is a stored key, so an unwritten result
    // would not pass for the end.
    uint16_t next = 0xFFFF;
    std::vector<uint16_t> walk;
    for (uint16_t key = 0;; key = next) {
        ASSERT_EQ(0, UsbApiGetPSKeyNextAddress(kSerial, nullptr, 1, key, &next));
        if (next == 0)
            break;
        walk.push_back(next);
    }
    EXPECT_EQ((std::vector<uint16_t>{ 1, 5, 9 }), walk);

    // Store 4 and a null result pointer are refused as invalid arguments; the unchanged call count
    // proves that the bus was not touched.
    uint64_t before = bus.calls();
    EXPECT_EQ(-98, UsbApiGetPSKeyNextAddress(kSerial, nullptr, 4, 0, &next));
    EXPECT_EQ(-98, UsbApiGetPSKeyNextAddress(kSerial, nullptr, 0, 0, nullptr));
    EXPECT_EQ(before, bus.calls());
}

// One read sends two commands, the size query and the get, so starting at 0xFFFF puts the wrap
// between them.
TEST_F(BccmdTest, SequenceWrapsFromFFFFToZero)
{
    ps().set(0x0010, { 0xABCD });
    bccmd_set_sequence(0xFFFF);
    bus.clearTranscript();
    Read r = readKey(0x0010);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ((Bytes{ 0xAB, 0xCD }), r.bytes);
    EXPECT_EQ((std::vector<uint16_t>{ 0xFFFF, 0x0000 }), sequencesSent());
}

TEST_F(BccmdTest, LongestKeyFitsAndLongerOnesAreRefusedUnsent)
{
    // The limit is in words and the public call counts bytes, hence the factor of two.
    Bytes longest(2 * BCCMD_MAX_PSKEY_WORDS);
    for (size_t i = 0; i < longest.size(); i++)
        longest[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(0, UsbApiWritePSKeyBytes(kSerial, nullptr, 0x0500, longest.data(), longest.size()));
    Read r = readKey(0x0500);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(longest, r.bytes);

    // Two bytes more is one whole word more, so the refusal comes from the length and not from an
    // odd count.
    Bytes tooLong(longest.size() + 2);
    uint64_t before = bus.calls();
    EXPECT_EQ(-98, UsbApiWritePSKeyBytes(kSerial, nullptr, 0x0500, tooLong.data(), tooLong.size()));
    EXPECT_EQ(before, bus.calls());
}

// The library refuses a byte count that is not whole words itself, before
// anything is sent: the key keeps its value.
TEST_F(BccmdTest, OddByteCountIsRefusedUnsent)
{
    ps().set(0x0600, { 0x1122, 0x3344 });
    const unsigned char value[] = { 0xAA, 0xBB, 0xCC, 0xDD, 0xEE };
    // The value array has five bytes, so even the largest count stays inside it.
    for (uint16_t count : { 1, 3, 5 }) {
        SCOPED_TRACE(count);
        uint64_t before = bus.calls();
        EXPECT_EQ(-98, UsbApiWritePSKeyBytes(kSerial, nullptr, 0x0600, value, count));
        EXPECT_EQ(before, bus.calls());
        EXPECT_EQ((Words{ 0x1122, 0x3344 }), ps().get(0x0600));
    }
}

// Each row sets one fault, reads a two-word key and checks the status and the time taken on the
// bus clock. Faults that pass within the retries must still give the right bytes, and lasting ones
// must end in -199 within the row's limit.
TEST_F(BccmdTest, DeviceFaultsTable)
{
    // A read is a size query and a get; each exchange skips at most 32 stray
    // events, and the public call tries 11 times.
    const struct {
        const char *name;
        std::function<void(usbsim::BccmdFaults &)> inject;
        int expected;
        // Upper limit in bus milliseconds. With an event every 10 ms, 11 attempts of 33 events
        // give 3630 ms plus 1000 of slack; with no answer, 11 attempts of two 5000 ms waits give
        // 110000 plus 1000.
        uint64_t maxMs;
    } table[] = {
        { "stale answers first", [](auto &f) { f.staleAnswers = 2; }, 0, 1000 },
        { "other HCI events first", [](auto &f) { f.unrelatedEvents = 3; }, 0, 1000 },
        { "truncated size answers, then good", [](auto &f) { f.truncatedAnswers = 3; }, 0, 1000 },
        { "error status 3 times", [](auto &f) { f.errorStatus = 3; }, 0, 1000 },
        { "data shorter than the size", [](auto &f) { f.shortAnswers = 2; }, 0, 1000 },
        { "error status always", [](auto &f) { f.errorStatus = -1; }, -199, 1000 },
        { "1000 other HCI events before the answer", [](auto &f) { f.unrelatedEvents = 1000; }, -199, 1000 },
        { "other HCI events every 10 ms, no answer", [](auto &f) { f.unrelatedForever = true; }, -199,
          11 * 33 * 10 + 1000 },
        { "no answer", [](auto &f) { f.noAnswer = -1; }, -199, 11 * 2 * 5000 + 1000 },
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        ps().set(0x0600, { 0x1234, 0x5678 });
        faults() = usbsim::BccmdFaults{};
        row.inject(faults());
        uint64_t t0 = bus.nowMs();
        Read r = readKey(0x0600);
        EXPECT_EQ(row.expected, r.status);
        EXPECT_LE(bus.nowMs() - t0, row.maxMs);
        if (row.expected == 0) {
            EXPECT_EQ((Bytes{ 0x12, 0x34, 0x56, 0x78 }), r.bytes);
        }
        // Faults are cleared and the queue of endpoint 0x81 emptied, or events left over from this
        // row would be read as answers in the next.
        faults() = usbsim::BccmdFaults{};
        headset->clearIn(0x81);
    }
}

// The count is in bytes and follows what arrived, not what the size query promised.
TEST_F(BccmdTest, CountNeverClaimsMoreThanWasRead)
{
    ps().set(0x0700, { 1, 2, 3, 4 });
    faults().shortAnswers = -1; // the size says 4 words, every read brings 2
    Read r = readKey(0x0700);
    EXPECT_EQ(-199, r.status);
    // Two words came, so the count is 4 bytes and not the 8 that the size answer stands for; the
    // status still reports the failure.
    EXPECT_EQ(4, r.count);

    faults() = usbsim::BccmdFaults{};
    faults().getRefused = -1;
    r = readKey(0x0700);
    EXPECT_EQ(-199, r.status);
    EXPECT_EQ(0, r.count) << "a failure code is no count";

    faults() = usbsim::BccmdFaults{};
    // A positive count lets the fault run out after that many commands, while -1 above keeps it
    // on.
    faults().errorStatus = 1; // the size read fails once
    Read size = readKey(0x0700);
    EXPECT_EQ(0, size.status) << "a failed size read is retried";
}

// A refused write ends in -94, where a refused read ends in -199.
TEST_F(BccmdTest, WriteRefusedInEveryAttemptIsAGeneralError)
{
    const unsigned char value[] = { 0x00, 0x01 };
    faults().errorStatus = -1;
    // The model's counter runs from the start of the test, so the attempts are taken as a
    // difference.
    const int before = bccmd->commands();
    EXPECT_EQ(-94, UsbApiWritePSKeyBytes(kSerial, nullptr, 0x0800, value, sizeof value));
    EXPECT_EQ(11, bccmd->commands() - before) << "eleven attempts";
    EXPECT_FALSE(ps().has(0x0800));

    faults().errorStatus = 10; // the eleventh attempt gets through
    EXPECT_EQ(0, UsbApiWritePSKeyBytes(kSerial, nullptr, 0x0800, value, sizeof value));
    EXPECT_EQ((Words{ 0x0001 }), ps().get(0x0800));
}

// ---------------------------------------------------------------- bulk

class BulkTest : public SimBusTest {
protected:
    void SetUp() override
    {
        SimBusTest::SetUp();
        headset = &bus.add(usbsim::hidBulkHeadset(0x41, kSerial));
    }
    // Sizes of the bulk writes to one endpoint, in the order sent; an argument other than 0x06 is
    // looked up as 0x0A.
    std::vector<size_t> writeSizes(uint8_t endpoint)
    {
        std::vector<size_t> sizes;
        for (const auto &r : calls("usb_bulk_write"))
            if (r.args.find(endpoint == 0x06 ? "ep=0x06" : "ep=0x0A") != std::string::npos)
                sizes.push_back(r.data.size());
        return sizes;
    }
    usbsim::Device *headset = nullptr;
};

// A transfer that fills its last 64-byte packet has no short packet to end it, so such a count is
// cut two bytes short and the rest follows: 128 goes out as 126 and 2. The largest piece is 1022,
// which is 15 full packets and 62 bytes. Without writeAll just the first piece is sent.
TEST_F(BulkTest, WritePiecesNeverEndOnAPacketBoundary)
{
    const struct {
        unsigned long count;
        int writeAll;
        int channel;
        std::vector<size_t> pieces;
    } table[] = {
        { 64, 1, 0, { 62, 2 } },      { 128, 1, 0, { 126, 2 } }, { 1024, 1, 1, { 1022, 2 } },
        { 1025, 1, 1, { 1022, 3 } }, { 100, 1, 0, { 100 } },    { 128, 0, 0, { 126 } },
        { 3000, 0, 1, { 1022 } },
    };
    const Bytes data(4000, 0x5A);
    for (const auto &row : table) {
        bus.clearTranscript();
        // The count goes in as the bytes wanted and comes back as the bytes sent, so each row
        // needs a fresh copy.
        unsigned long count = row.count;
        EXPECT_EQ(0, UsbApiWriteBulkBytes(kSerial, nullptr, row.channel, data.data(), &count, row.writeAll, 1000));
        unsigned long total = 0;
        for (size_t p : row.pieces)
            total += p;
        EXPECT_EQ(total, count) << row.count;
        EXPECT_EQ(row.pieces, writeSizes(row.channel == 0 ? 0x06 : 0x0A)) << row.count;
    }
    // Channel 2 is refused, and the count must drop to 0 so that a caller does not take the 10 as
    // sent.
    unsigned long count = 10;
    EXPECT_EQ(-98, UsbApiWriteBulkBytes(kSerial, nullptr, 2, data.data(), &count, 1, 1000));
    EXPECT_EQ(0u, count);
}

// Three transfers of 1000 bytes make up the 3000 wanted, and no fourth read may follow, as it
// would take data that belongs to the next call.
TEST_F(BulkTest, ReadStopsWhenTheWantedBytesAreIn)
{
    Bytes stream(3000);
    for (size_t i = 0; i < stream.size(); i++)
        stream[i] = static_cast<uint8_t>(i * 3);
    // The device answers in transfers of 1000 bytes (each ends in a short packet).
    for (size_t off = 0; off < stream.size(); off += 1000)
        headset->sendIn(0x86, Bytes(stream.begin() + off, stream.begin() + off + 1000));
    headset->sendIn(0x86, Bytes(500, 0xEE)); // more than wanted: left alone

    unsigned char *buffer = nullptr;
    unsigned long count = 3000;
    EXPECT_EQ(0, UsbApiReadBulkBytes(kSerial, nullptr, 0, &buffer, &count, 1000));
    ASSERT_EQ(3000u, count);
    EXPECT_EQ(stream, Bytes(buffer, buffer + count));
    UsbApiFreeMem(buffer);
    EXPECT_EQ(3u, calls("usb_bulk_read").size());
    // The request length is fixed: before the last read 1000 bytes are missing, yet it still asks
    // for 1022.
    for (const auto &r : calls("usb_bulk_read"))
        EXPECT_NE(std::string::npos, r.args.find("len=1022"));
}

TEST_F(BulkTest, ReadEndsOnErrorOrEmptyTransfer)
{
    // Nothing comes: a failure with no buffer.
    unsigned char *buffer = nullptr;
    unsigned long count = 100;
    // Channel 1 reads endpoint 0x8A and channel 0 reads 0x86, which is why the queued data below
    // goes to those two.
    EXPECT_EQ(-94, UsbApiReadBulkBytes(kSerial, nullptr, 1, &buffer, &count, 200));
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(0u, count);

    // 1000 bytes, then a time-out: what came is kept.
    headset->sendIn(0x8A, Bytes(1000, 0x11));
    count = 3000;
    // A time-out after some data counts as success, so callers must compare the returned count
    // with what they asked for.
    EXPECT_EQ(0, UsbApiReadBulkBytes(kSerial, nullptr, 1, &buffer, &count, 200));
    EXPECT_EQ(1000u, count);
    UsbApiFreeMem(buffer);

    // 100 bytes, then a zero-length transfer: the end.
    headset->sendIn(0x86, Bytes(100, 0x22));
    headset->sendIn(0x86, Bytes{});
    headset->sendIn(0x86, Bytes(100, 0x33));
    count = 3000;
    uint64_t t0 = bus.nowMs();
    // The third transfer must not be joined to the first, so the count stays at 100.
    EXPECT_EQ(0, UsbApiReadBulkBytes(kSerial, nullptr, 0, &buffer, &count, 5000));
    EXPECT_EQ(100u, count);
    EXPECT_LT(bus.nowMs() - t0, 5000u) << "the empty transfer ended the read at once";
    UsbApiFreeMem(buffer);
    // Drops the transfer that the read left queued.
    headset->clearIn(0x86);
}

// The bulk channels are reached in HID mode on every product that has them,
// from HID or HCI mode, also on the products that the HID search switches
// to HCI mode on its own: the device stays in HID mode for them (at most one
// reset to leave HCI mode), and a PS-key read afterwards still finds it in
// HCI mode as ever.
TEST_F(SimBusTest, BulkChannelsAreReachedWithoutSwitchingTheDeviceAway)
{
    const std::string command = "sfusbread=0,40\r";
    const Bytes accepted = {'I', '_', 'O', 'K', 0};
    // The product is varied together with the starting mode, because the library treats some
    // products differently when it searches in HID mode.
    for (int product : { 0x4F, 0x4B, 0x47, 0x53, 0x13, 0x41 }) {
        for (usbsim::Mode mode : { usbsim::Mode::HID, usbsim::Mode::HCI }) {
            SCOPED_TRACE(testing::Message() << "product " << std::hex << product << (mode == usbsim::Mode::HCI ? " from HCI" : " from HID"));
            usbsim::Device &headset = bus.add(usbsim::hidBulkHeadset(static_cast<uint16_t>(product), kSerial), mode);
            headset.model<usbsim::BccmdModel>()->ps(headset).set(0x0001, { 0x1234 });
            bus.clearTranscript();
            const uint64_t t0 = bus.nowMs();

            unsigned long count = command.size();
            EXPECT_EQ(0, UsbApiWriteBulkBytes(kSerial, nullptr, 0, reinterpret_cast<const unsigned char *>(command.data()),
                                              &count, 1, 1000));
            unsigned char *buffer = nullptr;
            count = accepted.size();
            EXPECT_EQ(0, UsbApiReadBulkBytes(kSerial, nullptr, 0, &buffer, &count, 1000));
            // Guards against a null buffer, so that a failed read shows as a mismatch and not as a
            // crash.
            EXPECT_EQ(accepted, buffer ? Bytes(buffer, buffer + count) : Bytes());
            UsbApiFreeMem(buffer);
            EXPECT_EQ(usbsim::Mode::HID, headset.mode());
            // Leaving HCI mode costs one reset; a device already in HID mode must not be reset at
            // all.
            EXPECT_EQ(mode == usbsim::Mode::HCI ? 1u : 0u, calls("usb_reset").size());
            EXPECT_LT(bus.nowMs() - t0, 3000u);

            const Read key = readKey(0x0001);
            EXPECT_EQ(0, key.status);
            EXPECT_EQ((Bytes{ 0x12, 0x34 }), key.bytes);
            EXPECT_EQ(usbsim::Mode::HCI, headset.mode());
            // The next round adds a headset with the same serial, so this one has to go first.
            bus.remove(headset);
        }
    }
}
