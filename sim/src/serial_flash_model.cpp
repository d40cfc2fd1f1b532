// Serial flash behind the bulk channels in HID mode: text commands on
// channel 0 (OUT 0x06, answers "I_OK" and "C_OK" on IN 0x86), data on
// channel 1 (OUT 0x0A / IN 0x8A). NOR semantics: a write can only clear bits.
#include <cstdio>
#include <cstring>

#include "sim_internal.h"

namespace usbsim {

namespace {
constexpr uint32_t kFlashSize = 0x800000;
constexpr uint32_t kBlock = 0x10000;
const std::vector<uint8_t> kAccept{'I', '_', 'O', 'K', 0};
const std::vector<uint8_t> kDone{'C', '_', 'O', 'K', 0};
} // namespace

std::vector<uint8_t> &SerialFlashModel::flash(Device &dev)
{
    if (flash_.empty()) {
        // Kept without its erased tail, so that the store stays small.
        flash_ = dev.store().get("flash.bin");
        flash_.resize(kFlashSize, 0xFF);
    }
    return flash_;
}

void SerialFlashModel::persist(Device &dev)
{
    size_t end = flash_.size();
    while (end > 0 && flash_[end - 1] == 0xFF)
        --end;
    dev.store().set("flash.bin", std::vector<uint8_t>(flash_.begin(), flash_.begin() + static_cast<long>(end)));
}

void SerialFlashModel::enumerated(Device &) { command_.clear(), expectData_ = 0; }

void SerialFlashModel::answer(Device &dev, const std::vector<uint8_t> &text, uint32_t delay)
{
    dev.sendIn(0x86, text, delay);
}

Reply SerialFlashModel::out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data)
{
    if (endpoint == 0x0A)
        return dataIn(dev, data);
    if (endpoint != 0x06)
        return Reply::Pass;
    if (faults_.stallCommands > 0) {
        --faults_.stallCommands;
        return Reply::Stall;
    }
    command_.insert(command_.end(), data.begin(), data.end());
    size_t cr;
    while ((cr = std::string(command_.begin(), command_.end()).find('\r')) != std::string::npos) {
        const std::string line(command_.begin(), command_.begin() + static_cast<long>(cr));
        command_.erase(command_.begin(), command_.begin() + static_cast<long>(cr) + 1);
        run(dev, line);
    }
    if (command_.size() > 1024) // raw bytes without a line end: keep only a tail
        command_.erase(command_.begin(), command_.end() - 1024);
    return Reply::Ack;
}

void SerialFlashModel::run(Device &dev, const std::string &line)
{
    unsigned a = 0, n = 0;
    char verb[16] = {};
    if (sscanf(line.c_str(), "%15[a-z]=%x,%x", verb, &a, &n) != 3)
        return; // not a command of this channel: the firmware ignores it
    ++commands_;
    const bool accept = faults_.noAccept == 0;
    if (faults_.noAccept > 0)
        --faults_.noAccept;
    if (accept)
        answer(dev, kAccept, 1);
    const std::string v = verb;
    std::vector<uint8_t> &f = flash(dev);
    if (v == "sferase") {
        if (a == 0 && n == 0) {
            std::fill(f.begin(), f.end(), 0xFF);
            done(dev, options_.eraseAllMs);
        } else if (a % kBlock == 0 && n == kBlock / 1024 && a < kFlashSize) {
            std::fill(f.begin() + a, f.begin() + a + kBlock, 0xFF);
            done(dev, options_.eraseBlockMs);
        } else {
            dev.violation("sferase of an unknown range: " + line);
        }
        persist(dev);
    } else if (v == "sfusbwrite") {
        const uint32_t count = n ? n : kBlock;
        if (a + count > kFlashSize) {
            dev.violation("sfusbwrite beyond the flash: " + line);
            return;
        }
        writeAt_ = a;
        expectData_ = count;
    } else if (v == "sfusbread") {
        const uint32_t count = n ? n : kBlock;
        if (a + count > kFlashSize) {
            dev.violation("sfusbread beyond the flash: " + line);
            return;
        }
        std::vector<uint8_t> out(f.begin() + a, f.begin() + a + count);
        if (faults_.extraReadBytes > 0)
            out.resize(out.size() + static_cast<size_t>(faults_.extraReadBytes), 0x5A);
        // Sent as transfers of up to 4 KiB: the host reads in pieces anyway.
        for (size_t off = 0; off < out.size(); off += 4096)
            dev.sendIn(0x8A, std::vector<uint8_t>(out.begin() + static_cast<long>(off),
                                                  out.begin() + static_cast<long>(std::min(out.size(), off + 4096))),
                       options_.commandMs, true);
        done(dev, options_.commandMs);
    }
}

Reply SerialFlashModel::dataIn(Device &dev, const std::vector<uint8_t> &data)
{
    if (expectData_ == 0)
        return Reply::Ack; // no write command open: the firmware drops it
    std::vector<uint8_t> &f = flash(dev);
    const size_t n = std::min<size_t>(data.size(), expectData_);
    for (size_t i = 0; i < n; ++i)
        f[writeAt_ + i] &= data[i]; // NOR flash: bits only clear
    writeAt_ += static_cast<uint32_t>(n);
    expectData_ -= static_cast<uint32_t>(n);
    if (expectData_ == 0) {
        persist(dev);
        done(dev, options_.commandMs);
    }
    return Reply::Ack;
}

void SerialFlashModel::done(Device &dev, uint32_t delay)
{
    if (faults_.noCompletion > 0) {
        --faults_.noCompletion;
        return;
    }
    answer(dev, kDone, delay);
}

std::shared_ptr<SerialFlashModel> addSerialFlashModel(Device &dev)
{
    auto model = std::make_shared<SerialFlashModel>();
    dev.addHandler(Mode::HID, 0, model);
    return model;
}

} // namespace usbsim
