/*
 * Plays the headset's side of BCCMD over an in-memory key map. A control request is checked for
 * framing and counted, then its frame is edited in place into the answer and queued as an event on
 * endpoint 0x81. Tests and handler share one Model, so faults can be set and counters read between
 * commands. Silence and endless unrelated events return before the store is touched; the other
 * faults add events before the answer or alter its status or length.
 */
#include "ps_model.h"

namespace psmodel {

namespace {

constexpr uint16_t kVarPs = 0x7003, kVarClear = 0x500C, kVarSize = 0x3006, kVarNext = 0x3005;
constexpr uint16_t kOk = 0, kNoValue = 3, kError = 8;

// Reads little-endian word i without a bounds check. Word 0 is the type, 1 the length in words, 2
// the sequence number, 3 the varid, 4 the status, 5 the key; PS data starts at word 8.
uint16_t word(const std::vector<uint8_t> &b, size_t i) { return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8); }

void putWord(std::vector<uint8_t> &b, size_t i, uint16_t w)
{
    if (b.size() < 2 * i + 2)
        b.resize(2 * i + 2);
    b[2 * i] = static_cast<uint8_t>(w);
    b[2 * i + 1] = static_cast<uint8_t>(w >> 8);
}

std::vector<uint8_t> event(const std::vector<uint8_t> &frame)
{
    // The length byte counts the channel byte too: an 18-byte frame gives 19.
    std::vector<uint8_t> e{ 0xFF, static_cast<uint8_t>(frame.size() + 1), 0xC2 };
    e.insert(e.end(), frame.begin(), frame.end());
    return e;
}

class Handler : public usbsim::InterfaceHandler {
public:
    explicit Handler(std::shared_ptr<Model> m) : m_(std::move(m)) {}

    usbsim::Reply control(usbsim::Device &dev, const usbsim::Setup &s, std::vector<uint8_t> &data) override
    {
        if (s.requestType != 0x20 || s.request != 0)
            return usbsim::Reply::Pass;
        // HCI command: opcode 0xFC00, length, channel byte 0xC2, BCCMD frame.
        if (data.size() < 4 || data[0] != 0x00 || data[1] != 0xFC || data[2] != data.size() - 3 || data[3] != 0xC2) {
            dev.violation("not a BCCMD command");
            return usbsim::Reply::Stall;
        }
        std::vector<uint8_t> frame(data.begin() + 4, data.end());
        // At least 18 bytes means words 0 to 8 exist, which answer() relies on when it reads the
        // header words.
        if (frame.size() < 18 || word(frame, 1) * 2u != frame.size()) {
            dev.violation("BCCMD frame length word does not match");
            return usbsim::Reply::Stall;
        }
        Model &m = *m_;
        // Counted before any fault applies, so requests left unanswered and retries show up too.
        m.requests++;
        m.sequences.push_back(word(frame, 2));
        m.exchanges[{ word(frame, 0), word(frame, 3) }]++;
        answer(dev, m, frame);
        return usbsim::Reply::Ack;
    }

private:
    void answer(usbsim::Device &dev, Model &m, std::vector<uint8_t> frame)
    {
        Faults &f = m.faults;
        if (f.silent)
            return;
        if (f.endlessUnrelated) {
            for (int i = 0; i < 200; i++)
                dev.sendIn(0x81, { 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00 });
            return;
        }
        for (; f.unrelatedEventsFirst > 0; f.unrelatedEventsFirst--)
            dev.sendIn(0x81, { 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00 });
        for (; f.staleAnswersFirst > 0; f.staleAnswersFirst--) {
            std::vector<uint8_t> stale = frame;
            // The cast wraps below zero: sequence 3 becomes 65532.
            putWord(stale, 2, static_cast<uint16_t>(word(frame, 2) - 7));
            dev.sendIn(0x81, event(stale));
        }

        const uint16_t varid = word(frame, 3);
        const uint16_t key = word(frame, 5);
        uint16_t status = kOk;
        // A refused request changes nothing in the store.
        bool refused = f.badStatusNext != 0;
        // A negative count is never decremented, so -1 refuses every request.
        if (f.badStatusNext > 0)
            f.badStatusNext--;
        auto it = m.keys.find(key);
        if (varid == kVarPs && word(frame, 0) == 0) {
            if (it == m.keys.end()) {
                status = kNoValue;
            } else {
                size_t n = word(frame, 6);
                if (f.shortDataNext > 0) {
                    f.shortDataNext--;
                    n /= 2;
                    // Drops the missing words but leaves both length words: of 5 words asked for,
                    // 2 remain and the frame loses 6 bytes.
                    frame.resize(frame.size() - 2 * (word(frame, 6) - n));
                }
                for (size_t i = 0; i < n; i++)
                    putWord(frame, 8 + i, i < it->second.size() ? it->second[i] : 0);
            }
        } else if (varid == kVarPs && !refused) {
            std::vector<uint16_t> words;
            for (size_t i = 0; i < word(frame, 6); i++)
                words.push_back(word(frame, 8 + i));
            m.keys[key] = words;
        } else if (varid == kVarClear) {
            if (!refused)
                m.keys.erase(key);
        } else if (varid == kVarSize) {
            if (it == m.keys.end())
                status = kNoValue;
            else
                putWord(frame, 6, static_cast<uint16_t>(it->second.size()));
        } else if (varid == kVarNext) {
            // Finds the first key strictly above the given one. With keys 0x100 and 0x103, 0 leads
            // to 0x100, then 0x103, then 0, which ends the walk.
            auto next = m.keys.upper_bound(key);
            putWord(frame, 7, key == f.nextRepeatsAt ? key : next == m.keys.end() ? 0 : next->first);
        } else {
            status = 1; // no such varid
        }
        if (f.getFails && varid == kVarPs && word(frame, 0) == 0)
            status = kError;
        // Also replaces the status 1 that a refused PS set picks up by falling through to the last
        // branch.
        if (refused)
            status = kError;
        // Must follow the checks above, which read word 0 to tell a get from a set.
        putWord(frame, 0, 1); // GETRESP
        putWord(frame, 4, status);
        if (f.truncateNext > 0) {
            f.truncateNext--;
            frame.resize(10 + 1);
        }
        dev.sendIn(0x81, event(frame));
    }

    std::shared_ptr<Model> m_;
};

} // namespace

std::shared_ptr<Model> Model::attach(usbsim::Device &device)
{
    auto model = std::make_shared<Model>();
    device.addHandler(usbsim::Mode::HCI, 0, std::make_shared<Handler>(model));
    return model;
}

} // namespace psmodel
