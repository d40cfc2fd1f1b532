// The HCI/BCCMD model: PS-key get, set, clear, size and next with the exact
// frames of the chip maker's command channel, the PS store and its faults.
#include <gtest/gtest.h>

#include <cerrno>

#include "simtest.h"

using namespace usbsim;
using simtest::words;

namespace {

// Sends hand-framed BCCMD commands to a simulated headset in HCI mode and decodes the events it
// returns. In BccmdTest, send() builds the frame and passes it on as a control transfer, read()
// fetches one event, and Answer picks words out of it by position. exchange() does both and then
// advances the shared sequence number, so a test compares its answer with seq - 1; tests that call
// send() and read() themselves advance seq by hand. The last test leaves the wire aside and checks
// that device state survives on disk.
uint16_t wordAt(const std::vector<uint8_t> &b, size_t i) { return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8); }

// One event as read. A failed read leaves ev empty, so the word accessors may be used only after a
// read that returned enough bytes; after a timeout only result has meaning.
struct Answer {
    int result;              // read result
    std::vector<uint8_t> ev; // the event as read
    uint16_t seq() const { return wordAt(frame(), 2); }
    uint16_t status() const { return wordAt(frame(), 4); }
    uint16_t payload(size_t i) const { return wordAt(frame(), 5 + i); }
    // Drops the three bytes in front of the frame. What remains is five header words (type, length
    // in words, sequence, varid, status) and then the payload, so payload(0) is word 5.
    std::vector<uint8_t> frame() const { return std::vector<uint8_t>(ev.begin() + 3, ev.end()); }
};

// Members are initialised in the order declared: dev needs bus, and model needs dev, so the order
// must stay.
struct BccmdTest : ::testing::Test {
    simtest::KindBus bus;
    Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
    std::shared_ptr<BccmdModel> model = dev.model<BccmdModel>();
    usb_dev_handle *h = nullptr;
    uint16_t seq = 0x1234;

    void SetUp() override
    {
        ASSERT_NE(model, nullptr);
        h = simtest::openClaimed(dev, 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        // A null handle means that SetUp failed or that the test closed it itself; the tests that
        // do so clear h to avoid a second close.
        if (h)
            simtest::closeReleased(h, 0);
    }
    // One BCCMD command as the host frames it: max(18, payload+10) bytes.
    int send(uint16_t type, uint16_t varid, std::vector<uint8_t> payload)
    {
        if (payload.size() < 8)
            payload.resize(8, 0);
        // The length field counts 16-bit words including the five header words: an 8-byte payload
        // gives (8 + 10) / 2 = 9.
        std::vector<uint8_t> frame = words({type, static_cast<uint16_t>((payload.size() + 10) / 2), seq, varid, 0});
        frame.insert(frame.end(), payload.begin(), payload.end());
        // The length byte counts the 0xC2 after it as well, so an 18-byte frame gives 19, or 0x13.
        std::vector<uint8_t> cmd{0x00, 0xFC, static_cast<uint8_t>(frame.size() + 1), 0xC2};
        cmd.insert(cmd.end(), frame.begin(), frame.end());
        return usb_control_msg(h, 0x20, 0, 0, 0, reinterpret_cast<char *>(cmd.data()), static_cast<int>(cmd.size()), 5000);
    }
    Answer read(int timeout = 5000)
    {
        std::vector<char> b(244);
        Answer a;
        a.result = usb_interrupt_read(h, 0x01, b.data(), 244, timeout);
        if (a.result > 0)
            a.ev.assign(b.begin(), b.begin() + a.result);
        return a;
    }
    Answer exchange(uint16_t type, uint16_t varid, std::vector<uint8_t> payload)
    {
        EXPECT_GT(send(type, varid, std::move(payload)), 0);
        Answer a = read();
        // Advanced only after the read, so the answer carries the number that was sent.
        ++seq;
        return a;
    }
};

} // namespace

TEST_F(BccmdTest, SizeOfAKeyMatchesTheWireExample)
{
    model->setKey(dev, 0x02C3, {1, 2, 3, 4, 5});
    // 22 bytes are sent: four in front plus the smallest frame of 18.
    ASSERT_EQ(send(0, 0x3006, words({0x02C3, 0})), 22);
    // The command as sent: 00 FC 13 C2 | 00 00 09 00 34 12 06 30 00 00 C3 02 00 00 00 00 00 00
    auto t = bus.transcript();
    EXPECT_EQ(t.back().data, (std::vector<uint8_t>{0x00, 0xFC, 0x13, 0xC2, 0x00, 0x00, 0x09, 0x00, 0x34, 0x12, 0x06,
                                                    0x30, 0x00, 0x00, 0xC3, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    Answer a = read();
    // The answer repeats sequence and varid, has status 0, and holds the key's length of 5 words
    // in the second payload word.
    EXPECT_EQ(a.ev, (std::vector<uint8_t>{0xFF, 0x13, 0xC2, 0x01, 0x00, 0x09, 0x00, 0x34, 0x12, 0x06, 0x30, 0x00, 0x00,
                                          0xC3, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(BccmdTest, SetGetClearRoundTrip)
{
    Answer a = exchange(2, 0x7003, words({0x0100, 2, 0x0080, 0x1234, 0x5678}));
    EXPECT_EQ(a.status(), 0);
    EXPECT_EQ(a.payload(3), 0x1234);
    EXPECT_EQ(model->ps(dev).get(0x0100), (std::vector<uint16_t>{0x1234, 0x5678}));

    // A get sends zero words as room for the values it expects, here two.
    a = exchange(0, 0x7003, words({0x0100, 2, 0x0080, 0, 0}));
    EXPECT_EQ(a.status(), 0);
    EXPECT_EQ(a.seq(), static_cast<uint16_t>(seq - 1));
    // Skips three bytes of event, ten of frame header and six for key, count and the third word;
    // the values start there.
    EXPECT_EQ(std::vector<uint8_t>(a.ev.begin() + 3 + 16, a.ev.begin() + 3 + 20),
              (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56})) << "words little-endian on the wire";

    a = exchange(2, 0x500C, words({0x0100, 0x0080}));
    EXPECT_EQ(a.status(), 0);
    a = exchange(0, 0x7003, words({0x0100, 2, 0x0080, 0, 0}));
    EXPECT_EQ(a.status(), BccmdModel::kNoValue);
    a = exchange(0, 0x3006, words({0x0100, 0}));
    EXPECT_EQ(a.status(), BccmdModel::kNoValue);

    // A key that exists with no words is not the same as a missing one: its size query succeeds
    // with 0, while the cleared key gave kNoValue.
    model->setKey(dev, 0x0200, {});
    a = exchange(0, 0x3006, words({0x0200, 0}));
    EXPECT_EQ(a.status(), 0);
    EXPECT_EQ(a.payload(1), 0) << "a key of zero words";
}

TEST_F(BccmdTest, NextWalksOneStoreInKeyOrder)
{
    model->setKey(dev, 0x0300, {1}, 1);
    model->setKey(dev, 0x0010, {1}, 1);
    model->setKey(dev, 0x0200, {1}, 1);
    // This key is in another store and must not turn up in the walk.
    model->setKey(dev, 0x0100, {1}, 0);
    std::vector<uint16_t> walk;
    uint16_t key = 0;
    do {
        // Each answer names the key after the one sent. Key 0 both starts the walk and marks its
        // end, giving 0x0010, 0x0200, 0x0300, 0.
        Answer a = exchange(0, 0x3005, words({key, (1 << 1) | 0x0080, 0}));
        ASSERT_EQ(a.status(), 0);
        EXPECT_EQ(a.payload(1), (1 << 1) | 0x0080);
        key = a.payload(2);
        walk.push_back(key);
    } while (key != 0);
    EXPECT_EQ(walk, (std::vector<uint16_t>{0x0010, 0x0200, 0x0300, 0}));
}

TEST_F(BccmdTest, SerialKeyChangesTheSerialAtTheNextEnumeration)
{
    const std::string serial = "Corvane_00025B0A1B99";
    std::vector<uint16_t> w(serial.begin(), serial.end());
    std::vector<uint8_t> payload = words({0x02C3, static_cast<uint16_t>(w.size()), 0x0080});
    for (uint16_t c : w) {
        // One character fills one 16-bit word, low byte first, so a zero byte follows each.
        payload.push_back(static_cast<uint8_t>(c));
        payload.push_back(0);
    }
    EXPECT_EQ(exchange(2, 0x7003, payload).status(), 0);
    // The key is already written, but the device keeps its old serial until it enumerates again,
    // which setMode brings about below.
    EXPECT_EQ(dev.serial(), "Corvane_00025B0A1B2C");
    simtest::closeReleased(h, 0);
    h = nullptr;
    dev.setMode(Mode::HID);
    EXPECT_EQ(dev.serial(), serial);
}

TEST_F(BccmdTest, AnswerFaults)
{
    // Stale answer first, then the right one.
    model->faults().staleAnswers = 1;
    ASSERT_GT(send(0, 0x3006, words({0x0001, 0})), 0);
    // The stale answer carries the previous sequence number, which is how a host can tell it from
    // its own answer.
    EXPECT_EQ(read().seq(), static_cast<uint16_t>(seq - 1));
    EXPECT_EQ(read().seq(), seq);
    ++seq;
    // Unrelated events first.
    model->faults().unrelatedEvents = 2;
    ASSERT_GT(send(0, 0x3006, words({0x0001, 0})), 0);
    EXPECT_EQ(read().ev[0], 0x13);
    EXPECT_EQ(read().ev[0], 0x13);
    EXPECT_EQ(read().ev[0], 0xFF);
    ++seq;
    // No answer: the read times out.
    model->faults().noAnswer = 1;
    ASSERT_GT(send(0, 0x3006, words({0x0001, 0})), 0);
    EXPECT_EQ(read().result, -ETIMEDOUT);
    ++seq;
    // Truncated, then good.
    model->setKey(dev, 0x0001, {7, 7});
    model->faults().truncatedAnswers = 1;
    Answer a = exchange(0, 0x3006, words({0x0001, 0}));
    // The length byte covers 0xC2, the ten header bytes and a single payload byte, so not even
    // payload(0) could be read from this event.
    EXPECT_EQ(a.ev[1], 1 + 10 + 1) << "one payload byte";
    a = exchange(0, 0x3006, words({0x0001, 0}));
    EXPECT_EQ(a.payload(1), 2);
    // Error status for two commands.
    model->faults().errorStatus = 2;
    // The fault counts commands: two fail and the third succeeds again.
    EXPECT_NE(exchange(0, 0x3006, words({0x0001, 0})).status(), 0);
    EXPECT_NE(exchange(0, 0x3006, words({0x0001, 0})).status(), 0);
    EXPECT_EQ(exchange(0, 0x3006, words({0x0001, 0})).status(), 0);
    // Oversized: more than the host's buffer.
    model->faults().oversizedAnswer = true;
    ASSERT_GT(send(0, 0x3006, words({0x0001, 0})), 0);
    EXPECT_EQ(read().result, -EOVERFLOW);
    EXPECT_EQ(read().result, 264 - 256) << "the rest of the event arrives as the next transfer";
    // Unlike the counted faults above, this one stays on until it is cleared.
    model->faults().oversizedAnswer = false;
    // Endless chatter.
    model->faults().unrelatedForever = true;
    ASSERT_GT(send(0, 0x3006, words({0x0001, 0})), 0);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(read().ev[0], 0x13);
}

TEST_F(BccmdTest, OnlyInHciMode)
{
    // The handle belongs to the device in its HCI form, so it is closed before the mode change and
    // a new one opened after it.
    simtest::closeReleased(h, 0);
    h = nullptr;
    dev.setMode(Mode::HID);
    h = simtest::openClaimed(dev, 0);
    EXPECT_EQ(send(0, 0x3006, words({0x0001, 0})), -EPIPE);
}

TEST(BccmdState, PsStorePersistsAsPsrText)
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/usbsim-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        simtest::KindBus bus;
        bus.setStateDirectory(dir);
        Device &dev = bus.add(hidReportsHeadset(), Mode::HCI);
        dev.model<BccmdModel>()->setKey(dev, 0x25E6, {0x1000, 0x0000, 0x1001});
        dev.setFirmwareValid(false);
        bus.save();
    }
    {
        // Each block has a bus of its own, so what it finds can only have come from the state
        // directory; the device is looked up by name, not added again.
        simtest::KindBus bus;
        bus.setStateDirectory(dir);
        Device *dev = bus.find("headset");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->mode(), Mode::HCI);
        EXPECT_FALSE(dev->firmwareValid());
        EXPECT_EQ(dev->model<BccmdModel>()->ps(*dev).get(0x25E6), (std::vector<uint16_t>{0x1000, 0x0000, 0x1001}));
        EXPECT_NE(dev->store().text("ps.psr").find("&25e6 = 1000 0000 1001"), std::string::npos);
        dev->store().set("scratch", {1, 2});
        bus.save();
        // The blob was saved once before it is erased, so the second save has to remove it from
        // disk and not merely leave it out.
        dev->store().erase("scratch");
        bus.save();
    }
    {
        simtest::KindBus bus;
        bus.setStateDirectory(dir);
        EXPECT_FALSE(bus.find("headset")->store().has("scratch")) << "an erased blob stays erased";
    }
    system(("rm -rf " + dir).c_str());
}
