// Serial-flash update mode: binary command reports of 1023 bytes on
// interrupt OUT 0x02, status reports of 64 bytes plus a zero-length packet
// on interrupt IN 0x81.
#include <algorithm>
#include <cstring>

#include "sim_internal.h"

namespace usbsim {

namespace {

constexpr size_t kReport = 1023;
constexpr uint16_t kPriorityKey = 0x25E6;

enum Command : uint8_t { kSwitch = 1, kErase = 2, kWrite = 3, kSignature = 4, kVerify = 5, kReadFile = 6 };

// MSB-first CRC table of 0xDB710641, run from the last byte to the first,
// then four 0xFF bytes: the device's partition checksum.
uint32_t partitionChecksum(const std::vector<uint8_t> &data)
{
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ 0xDB710641u : r << 1;
            table[i] = r;
        }
        ready = true;
    }
    uint32_t reg = 0;
    auto step = [&](uint8_t b) { reg = ((reg << 8) | b) ^ table[reg >> 24]; };
    for (size_t i = data.size(); i-- > 0;)
        step(data[i]);
    for (int i = 0; i < 4; ++i)
        step(0xFF);
    return reg;
}

} // namespace

uint32_t hidsfuChecksum(const std::vector<uint8_t> &data) { return partitionChecksum(data); }

void HidsfuModel::enumerated(Device &dev) { left(dev); }

void HidsfuModel::left(Device &)
{
    queue_.clear();
    answers_.clear();
    busy_ = false;
    queuedPackets_ = 0;
    nakReported_ = false;
}

size_t HidsfuModel::outstanding(Device &dev)
{
    // A command is unanswered until the host has read the last packet of
    // its final status report.
    const uint64_t consumed = queuedPackets_ - dev.pendingIn(0x81);
    while (!answers_.empty() && answers_.front().second <= consumed)
        answers_.pop_front();
    return answers_.size();
}

Reply HidsfuModel::out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data)
{
    if (endpoint != 0x02)
        return Reply::Pass;
    if (data.size() != kReport) {
        dev.violation("serial-flash command report of " + std::to_string(data.size()) + " bytes, not 1023");
        return Reply::Ack;
    }
    if (data[0] == 0x01 && data[1] == kSwitch && faults_.switchIgnored)
        return Reply::Ack;
    if (data[0] != 0x01 || data[1] == kSwitch)
        return Reply::Pass; // the switch command belongs to the mode-switch handler
    const size_t pending = outstanding(dev);
    if (pending >= 2 && !nakReported_) {
        dev.violation("a third serial-flash command while two are unanswered");
        nakReported_ = true;
    }
    // The endpoint takes a command when the device has room for it (a
    // command holds its place until the device has worked it off) and room
    // for its answer (two answers at most wait for the host).
    const size_t held = queue_.size() + (busy_ ? 1 : 0);
    const bool stopped = data[1] == kWrite && faults_.stopTakingAtWrite == 1;
    if (held >= options_.queueDepth || pending >= 2 || stopped) {
        ++naks_;
        return Reply::Nak;
    }
    nakReported_ = false;
    if (data[1] == kWrite && faults_.stopTakingAtWrite > 1)
        --faults_.stopTakingAtWrite;
    answers_.push_back({nextId_, UINT64_MAX});
    queue_.push_back({nextId_++, data});
    if (!busy_)
        next(dev);
    return Reply::Ack;
}

void HidsfuModel::status(Device &dev, uint8_t cmd, uint8_t st, uint32_t delay, uint8_t seq,
                         const std::vector<uint8_t> &payload, bool final)
{
    std::vector<uint8_t> r(64, 0);
    r[0] = 0x02;
    r[1] = cmd;
    r[2] = st;
    r[3] = seq;
    r[4] = static_cast<uint8_t>(std::min<size_t>(payload.size(), 59));
    if (faults_.countByte >= 0)
        r[4] = static_cast<uint8_t>(faults_.countByte);
    std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 59), r.begin() + 5);
    dev.sendIn(0x81, r, delay, !faults_.noZlp);
    queuedPackets_ += faults_.noZlp ? 1 : 2;
    if (faults_.extraZlp) {
        dev.sendIn(0x81, {}, delay, true);
        ++queuedPackets_;
    }
    if (final)
        for (auto &a : answers_)
            if (a.first == running_)
                a.second = queuedPackets_;
}

// Starts the command at the head of the queue; its answer comes after its
// processing time, then the next one starts.
void HidsfuModel::next(Device &dev)
{
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    const uint64_t id = queue_.front().first;
    std::vector<uint8_t> c = queue_.front().second;
    queue_.erase(queue_.begin());
    running_ = id;
    const uint8_t cmd = c[1];
    uint32_t takes = options_.commandMs;
    uint8_t st = 0;
    Device *d = &dev;

    auto mounted = [&] {
        if (!options_.refuseWhileMounted)
            return false;
        auto bcc = dev.model<BccmdModel>();
        if (!bcc)
            return false;
        for (uint16_t w : bcc->ps(dev).get(kPriorityKey))
            if (w)
                return true;
        return false;
    };

    switch (cmd) {
    case kErase:
        takes = options_.eraseMs;
        if (c[2] > 1 || mounted()) {
            st = 3;
        } else {
            current_ = c[2];
            dev.store().set(partitionName(current_), {});
            dev.store().erase(partitionName(current_) + ".sig");
        }
        if (faults_.eraseNeverAnswers)
            return; // busy for ever
        if (faults_.busyKeepAliveMs > 0)
            for (uint32_t t = faults_.busyKeepAliveMs; t < takes; t += faults_.busyKeepAliveMs)
                status(dev, cmd, 1, t, 0, {}, false);
        break;
    case kWrite: {
        const size_t n = static_cast<size_t>(c[2] << 8 | c[3]);
        const bool failing = faults_.ackFailAtWrite == 1;
        if (faults_.ackFailAtWrite > 0)
            --faults_.ackFailAtWrite;
        if (current_ < 0 || n > kReport - 5 || mounted() || failing) {
            st = 3;
        } else {
            std::vector<uint8_t> part = dev.store().get(partitionName(current_));
            part.insert(part.end(), c.begin() + 4, c.begin() + 4 + static_cast<long>(n));
            dev.store().set(partitionName(current_), part);
        }
        if (faults_.busyBeforeWriteAck)
            status(dev, cmd, 1, takes / 2, 0, {}, false);
        break;
    }
    case kSignature:
        if (current_ < 0 || c[2] != 0 || c[3] != 4 || faults_.signatureRefused)
            st = 3;
        else
            dev.store().set(partitionName(current_) + ".sig", std::vector<uint8_t>(c.begin() + 4, c.begin() + 8));
        break;
    case kVerify: {
        if (current_ < 0 || c[2] != 2 || c[3] != 4) {
            st = 3;
            break;
        }
        // The device's checksum runs over the data with each 16-bit word byte-swapped.
        std::vector<uint8_t> data = dev.store().get(partitionName(current_));
        for (size_t i = 0; i + 1 < data.size(); i += 2)
            std::swap(data[i], data[i + 1]);
        const uint32_t crc = partitionChecksum(data);
        const uint8_t want[4] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc),
                                 static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16)};
        lastVerifyOk_ = memcmp(want, &c[4], 4) == 0 && !faults_.verifyMismatch;
        st = lastVerifyOk_ ? 0 : 3;
        break;
    }
    case kReadFile: {
        const char *name = reinterpret_cast<const char *>(&c[2]);
        const std::string file(name, strnlen(name, kReport - 2));
        if (!dev.store().has("sffile." + file)) {
            st = 2;
            break;
        }
        const std::vector<uint8_t> content = dev.store().get("sffile." + file);
        // Parts of at most 59 bytes: status 1 (more follows) ... status 0 (last).
        uint8_t seq = 0;
        size_t off = 0;
        for (int part = 0;; ++part) {
            const size_t n = std::min<size_t>(59, content.size() - off);
            const bool last = off + n >= content.size() && !faults_.moreForever;
            status(dev, cmd, last ? 0 : 1, takes, seq, std::vector<uint8_t>(content.begin() + off, content.begin() + off + n), last);
            if (last || part >= 1000)
                break;
            off = std::min(content.size(), off + n);
            seq = static_cast<uint8_t>(seq + (faults_.sequenceSkip && part == 0 ? 2 : 1));
        }
        dev.schedule(takes, [this, d] { next(*d); });
        return;
    }
    default: st = 3; break;
    }
    if (faults_.busyForever) {
        for (uint32_t t = 1000; t < 3600000; t += 1000)
            status(dev, cmd, 1, t, 0, {}, false);
        return;
    }
    status(dev, cmd, st, takes);
    dev.schedule(takes, [this, d] { next(*d); });
}

std::string HidsfuModel::partitionName(int index) { return "sfpart" + std::to_string(index) + ".bin"; }

} // namespace usbsim
