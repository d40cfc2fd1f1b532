// Serial flash of a bulk-family headset behind its text commands (see
// usbsim_sflash.h for the protocol as the device sees it).
#include "usbsim_sflash.h"

#include <cstdio>
#include <cstring>

namespace usbsim {

namespace {

constexpr uint8_t kCommandOut = 0x06;
constexpr uint8_t kReplyIn = 0x86;
constexpr uint8_t kDataOut = 0x0A;
constexpr uint8_t kDataIn = 0x8A;

// The copy takes in the terminating zero, so "I_OK" goes out as five bytes and a joined reply
// keeps a zero between its two texts.
std::vector<uint8_t> reply(const char *text) { return std::vector<uint8_t>(text, text + strlen(text) + 1); }

// "<name>=<hex>,<hex>" with lower-case hex digits only, as the firmware parses it.
bool parse(const std::string &text, const std::string &name, uint32_t &a, uint32_t &b)
{
    if (text.compare(0, name.size() + 1, name + "=") != 0)
        return false;
    uint32_t values[2] = {0, 0};
    size_t i = name.size() + 1;
    // Traced with "sfusbread=1f000,0": the first pass starts at index 10 and stops at the comma
    // with 0x1f000, and the second must run to the end of the text. An empty number, a missing
    // comma or a second comma makes the parse fail.
    for (int v = 0; v < 2; ++v) {
        size_t digits = 0;
        for (; i < text.size() && text[i] != ','; ++i, ++digits) {
            const char c = text[i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                return false;
            // Eight hex digits fill the 32 bits. A ninth is refused even after leading zeros,
            // since it would push the top digit out.
            if (digits >= 8)
                return false;
            values[v] = values[v] * 16 + static_cast<uint32_t>(d);
        }
        if (digits == 0)
            return false;
        if (v == 0) {
            if (i >= text.size())
                return false;
            ++i; // the comma
        } else if (i != text.size()) {
            return false;
        }
    }
    // Written only on success, so a failed attempt leaves the caller's values untouched for the
    // next name it tries.
    a = values[0];
    b = values[1];
    return true;
}

} // namespace

// An image of any other size is replaced by an erased flash, not padded. The range checks in
// command() rely on flash_ holding exactly kSize bytes.
SerialFlashTextModel::SerialFlashTextModel(std::vector<uint8_t> image) : flash_(std::move(image))
{
    if (flash_.size() != kSize)
        flash_.assign(kSize, 0xFF);
}

// A command must arrive whole in one transfer ending in '\r'; nothing is joined across transfers.
// Pass leaves the bytes to other handlers.
Reply SerialFlashTextModel::out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data)
{
    if (dev.currentMode() != Mode::HID)
        return Reply::Pass;
    if (endpoint == kCommandOut) {
        if (data.empty() || data.back() != '\r')
            return Reply::Pass; // a mode-switch text or something else for another handler
        const std::string text(data.begin(), data.end() - 1);
        if (text.compare(0, 2, "sf") != 0)
            return Reply::Pass;
        command(dev, text);
        return Reply::Ack;
    }
    if (endpoint == kDataOut) {
        if (!writing_) {
            dev.violation("serial flash: " + std::to_string(data.size()) + " data bytes without a write command");
            return Reply::Ack;
        }
        // An overrun cancels the whole write: nothing is programmed and no C_OK follows.
        if (writeData_.size() + data.size() > writeLength_) {
            dev.violation("serial flash: more data than the write command announced");
            writing_ = false;
            return Reply::Ack;
        }
        writeData_.insert(writeData_.end(), data.begin(), data.end());
        // The host may split the data anywhere. After "sfusbwrite=0,400" (1024 bytes), two
        // transfers of 512 program the flash once, on the second.
        if (writeData_.size() == writeLength_)
            program(dev);
        return Reply::Ack;
    }
    return Reply::Pass;
}

void SerialFlashTextModel::left(Device &)
{
    // A command in progress dies with the firmware's USB session.
    writing_ = false;
    writeData_.clear();
}

void SerialFlashTextModel::command(Device &dev, const std::string &text)
{
    // Logged before parsing, so refused commands are recorded too.
    commands_.push_back(text);
    if (writing_) {
        // The host gave up on the previous write; its partial data is dropped.
        writing_ = false;
        writeData_.clear();
    }
    uint32_t a = 0, b = 0;
    if (parse(text, "sferase", a, b)) {
        // Must come before the block check, which would refuse length 0. "sferase=0,0" clears the
        // chip, "sferase=0,40" only the first block.
        if (a == 0 && b == 0) {
            flash_.assign(kSize, 0xFF);
            save(dev);
            accept(dev, options_.chipEraseMs, true);
            return;
        }
        if (b != 0x40 || a % kBlockSize || a >= kSize) {
            dev.violation("serial flash: bad erase command \"" + text + "\"");
            return;
        }
        const int block = static_cast<int>(a / kBlockSize);
        // A one-time fault: the block keeps its contents and the host gets I_OK but no C_OK.
        // Resetting the field lets a retry succeed.
        const bool fails = faults_.failEraseAtBlock == block;
        if (fails)
            faults_.failEraseAtBlock = -1;
        else {
            memset(flash_.data() + a, 0xFF, kBlockSize);
            save(dev);
        }
        accept(dev, options_.blockEraseMs, !fails);
        return;
    }
    const bool isWrite = parse(text, "sfusbwrite", a, b);
    const bool isRead = !isWrite && parse(text, "sfusbread", a, b);
    if (!isWrite && !isRead) {
        dev.violation("serial flash: unknown command \"" + text + "\"");
        return;
    }
    const uint32_t n = b == 0 ? kBlockSize : b;
    // Testing a > kSize first keeps the subtraction from wrapping, and comparing n with the room
    // left avoids an overflow in a + n. As n is at least 1 here, an address equal to kSize is
    // refused too.
    if (n > kBlockSize || a > kSize || n > kSize - a) {
        dev.violation("serial flash: range outside the flash in \"" + text + "\"");
        return;
    }
    // Reported only; the command is still carried out.
    if (a % 2 || n % 2)
        dev.violation("serial flash: odd address or length in \"" + text + "\"");
    if (isWrite) {
        writing_ = true;
        writeAddress_ = a;
        writeLength_ = n;
        // Bytes gathered by an overrun write may still be here.
        writeData_.clear();
        accept(dev, 0, false); // C_OK follows the data
        return;
    }
    accept(dev, 0, false);
    std::vector<uint8_t> bytes(flash_.begin() + a, flash_.begin() + a + n);
    // Only the copy being sent is changed, so the stored flash stays intact. The 64-bit sum cannot
    // wrap.
    if (faults_.flipBitAt >= a && faults_.flipBitAt < static_cast<int64_t>(a) + n)
        bytes[static_cast<size_t>(faults_.flipBitAt - a)] ^= 0x01;
    bytes.insert(bytes.end(), faults_.extraReadBytes, 0x5A);
    // With 1022, a read of 2500 bytes goes out as 1022, 1022 and 456.
    const uint32_t chunk = options_.dataChunk ? options_.dataChunk : 1022;
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        const size_t end = std::min(bytes.size(), off + chunk);
        dev.sendIn(kDataIn, std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + end), options_.readMs);
    }
    complete(dev, options_.readMs);
}

// Completes is false when C_OK must wait for data, or never comes because an erase failed. A
// joined reply is held back for the full operation time, so the host sees no early I_OK.
void SerialFlashTextModel::accept(Device &dev, uint32_t completeAfterMs, bool completes)
{
    const bool acceptDropped = faults_.dropAccepts > 0;
    if (acceptDropped)
        --faults_.dropAccepts;
    if (faults_.joinReplies && completes) {
        std::vector<uint8_t> both = reply("I_OK");
        const std::vector<uint8_t> c = reply("C_OK");
        both.insert(both.end(), c.begin(), c.end());
        dev.sendIn(kReplyIn, both, options_.acceptMs + completeAfterMs);
        return;
    }
    if (!acceptDropped)
        dev.sendIn(kReplyIn, reply("I_OK"), options_.acceptMs);
    if (completes)
        complete(dev, options_.acceptMs + completeAfterMs);
}

// A dropped completion loses only the reply; the erase, write or read behind it has already been
// done.
void SerialFlashTextModel::complete(Device &dev, uint32_t delayMs)
{
    if (faults_.dropCompletions > 0) {
        --faults_.dropCompletions;
        return;
    }
    dev.sendIn(kReplyIn, reply("C_OK"), delayMs);
}

void SerialFlashTextModel::program(Device &dev)
{
    writing_ = false;
    for (uint32_t i = 0; i < writeLength_; ++i) {
        uint8_t &cell = flash_[writeAddress_ + i];
        // Programming can only turn 1 bits into 0. Writing 0xF0 over 0x0F asks for cleared bits to
        // be set, so it is counted, and the cell ends as 0x00.
        if (writeData_[i] & ~cell)
            ++programmedOverData_;
        cell &= writeData_[i];
    }
    dataBytesWritten_ += writeLength_;
    writeData_.clear();
    save(dev);
    complete(dev, options_.writeMs);
}

void SerialFlashTextModel::save(Device &dev)
{
    if (options_.persist)
        dev.store().set(kStoreName, flash_);
}

// A stored image is loaded whatever the persist option says, as that option governs saving only.
// Without one, the empty vector makes the constructor start with an erased flash.
std::shared_ptr<SerialFlashTextModel> addSerialFlashTextModel(Device &dev)
{
    std::vector<uint8_t> image;
    if (dev.store().has(SerialFlashTextModel::kStoreName))
        image = dev.store().get(SerialFlashTextModel::kStoreName);
    auto model = std::make_shared<SerialFlashTextModel>(std::move(image));
    dev.addHandler(Mode::HID, 0, model);
    return model;
}

} // namespace usbsim
