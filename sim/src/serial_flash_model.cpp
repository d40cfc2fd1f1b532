// Serial flash behind the bulk channels in HID mode (see usbsim.h for the
// commands as the firmware sees them).
#include <algorithm>
#include <cstring>

#include "sim_internal.h"

namespace usbsim {

namespace {

constexpr uint8_t kCommandOut = 0x06;
constexpr uint8_t kReplyIn = 0x86;
constexpr uint8_t kDataOut = 0x0A;
constexpr uint8_t kDataIn = 0x8A;
// Longer than any command: of bytes without a '\r' only this tail is kept.
constexpr size_t kMaxLine = 64;

std::vector<uint8_t> reply(const char *text) { return std::vector<uint8_t>(text, text + strlen(text) + 1); }

// "<name>=<hex>,<hex>" with lower-case hex digits only, as the firmware parses it.
bool parse(const std::string &text, const std::string &name, uint32_t &a, uint32_t &b)
{
    if (text.compare(0, name.size() + 1, name + "=") != 0)
        return false;
    uint32_t values[2] = {0, 0};
    size_t i = name.size() + 1;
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
    a = values[0];
    b = values[1];
    return true;
}

} // namespace

std::vector<uint8_t> &SerialFlashModel::flash(Device &dev)
{
    Hold held = dev.hold();
    if (!loaded_) {
        flash_ = dev.store().get(kStoreName);
        flash_.resize(kSize, 0xFF);
        loaded_ = true;
    }
    return flash_;
}

void SerialFlashModel::persist(Device &dev)
{
    if (!options_.persist)
        return;
    // Kept without its erased tail, so that a state directory stays small.
    const auto end = std::find_if(flash_.rbegin(), flash_.rend(), [](uint8_t b) { return b != 0xFF; }).base();
    dev.store().set(kStoreName, std::vector<uint8_t>(flash_.begin(), end));
}

void SerialFlashModel::forgetCommand()
{
    line_.clear();
    writeLeft_ = 0;
}

// A command in progress dies with the firmware's USB session.
void SerialFlashModel::enumerated(Device &) { forgetCommand(); }

void SerialFlashModel::left(Device &) { forgetCommand(); }

Reply SerialFlashModel::out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &bytes)
{
    if (dev.currentMode() != Mode::HID)
        return Reply::Pass;
    if (endpoint == kDataOut)
        return data(dev, bytes);
    if (endpoint != kCommandOut)
        return Reply::Pass;
    if (faults_.stallCommands > 0) {
        --faults_.stallCommands;
        return Reply::Stall;
    }
    // The firmware reads its command channel as a byte stream; bytes that
    // never end in a command are dropped.
    for (uint8_t b : bytes) {
        if (b != '\r') {
            line_ += static_cast<char>(b);
            if (line_.size() > kMaxLine)
                line_.erase(0, line_.size() - kMaxLine);
            continue;
        }
        const std::string line = line_;
        line_.clear();
        run(dev, line);
    }
    return Reply::Ack;
}

void SerialFlashModel::run(Device &dev, const std::string &line)
{
    // A new command ends a write still waiting for data: the host gave up
    // on it, and what arrived of it stays programmed.
    writeLeft_ = 0;
    if (line.compare(0, 2, "sf") != 0)
        return; // not for the serial flash: the firmware ignores it
    uint32_t a = 0, b = 0;
    if (parse(line, "sferase", a, b)) {
        commands_.push_back(line);
        erase(dev, line, a, b);
        return;
    }
    const bool isWrite = parse(line, "sfusbwrite", a, b);
    const bool isRead = !isWrite && parse(line, "sfusbread", a, b);
    if (!isWrite && !isRead) {
        dev.violation("serial flash: unknown command \"" + line + "\"");
        return;
    }
    commands_.push_back(line);
    const uint32_t n = b == 0 ? kBlockSize : b;
    if (n > kBlockSize || a > kSize || n > kSize - a) {
        dev.violation("serial flash: range outside the flash in \"" + line + "\"");
        return;
    }
    if (a % 2 || n % 2)
        dev.violation("serial flash: odd address or length in \"" + line + "\"");
    flash(dev);
    accept(dev);
    if (isWrite) {
        writeAt_ = a;
        writeLeft_ = n; // C_OK follows the data
        return;
    }
    read(dev, a, n);
}

void SerialFlashModel::erase(Device &dev, const std::string &line, uint32_t address, uint32_t kib)
{
    std::vector<uint8_t> &f = flash(dev);
    uint32_t delay;
    bool completes = true;
    if (address == 0 && kib == 0) {
        std::fill(f.begin(), f.end(), 0xFF);
        delay = options_.chipEraseMs;
    } else if (kib == kBlockSize / 1024 && address % kBlockSize == 0 && address < kSize) {
        if (faults_.failEraseAtBlock == static_cast<int>(address / kBlockSize)) {
            faults_.failEraseAtBlock = -1;
            completes = false;
        } else {
            std::fill(f.begin() + address, f.begin() + address + kBlockSize, 0xFF);
        }
        delay = options_.blockEraseMs;
    } else {
        dev.violation("serial flash: bad erase command \"" + line + "\"");
        return;
    }
    if (completes)
        persist(dev);
    if (faults_.joinReplies && completes) {
        std::vector<uint8_t> both = reply("I_OK");
        const std::vector<uint8_t> c = reply("C_OK");
        both.insert(both.end(), c.begin(), c.end());
        dev.sendIn(kReplyIn, both, options_.acceptMs + delay);
        return;
    }
    accept(dev);
    if (completes)
        complete(dev, options_.acceptMs + delay);
}

void SerialFlashModel::read(Device &dev, uint32_t address, uint32_t count)
{
    if (faults_.cutReads > 0) {
        --faults_.cutReads;
        dev.markDirty(); // the count left is written back to a state folder
        return;
    }
    std::vector<uint8_t> bytes(flash_.begin() + address, flash_.begin() + address + count);
    if (faults_.flipBitAt >= address && faults_.flipBitAt < static_cast<int64_t>(address) + count)
        bytes[static_cast<size_t>(faults_.flipBitAt - address)] ^= 0x01;
    bytes.insert(bytes.end(), faults_.extraReadBytes, 0x5A);
    // A transfer longer than the host's read would overflow it and lose data.
    const uint32_t chunk = std::min(options_.dataChunk ? options_.dataChunk : kMaxInTransfer, kMaxInTransfer);
    for (size_t off = 0; off < bytes.size(); off += chunk) {
        const size_t end = std::min(bytes.size(), off + chunk);
        dev.sendIn(kDataIn, std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + end), options_.readMs);
    }
    complete(dev, options_.readMs);
}

Reply SerialFlashModel::data(Device &dev, const std::vector<uint8_t> &bytes)
{
    if (!writeLeft_)
        return Reply::Ack; // no write open: the firmware drops them
    if (bytes.size() > writeLeft_)
        dev.violation("serial flash: more data than the write command announced");
    std::vector<uint8_t> &f = flash(dev);
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), writeLeft_);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t &cell = f[writeAt_ + i];
        if (bytes[i] & ~cell)
            ++programmedOverData_;
        cell &= bytes[i]; // NOR flash: programming only clears bits
    }
    writeAt_ += n;
    writeLeft_ -= n;
    if (writeLeft_ == 0) {
        persist(dev);
        complete(dev, options_.writeMs);
    }
    return Reply::Ack;
}

void SerialFlashModel::accept(Device &dev)
{
    if (faults_.dropAccepts > 0) {
        --faults_.dropAccepts;
        return;
    }
    dev.sendIn(kReplyIn, reply("I_OK"), options_.acceptMs);
}

void SerialFlashModel::complete(Device &dev, uint32_t delayMs)
{
    if (faults_.dropCompletions > 0) {
        --faults_.dropCompletions;
        return;
    }
    dev.sendIn(kReplyIn, reply("C_OK"), delayMs);
}

} // namespace usbsim
