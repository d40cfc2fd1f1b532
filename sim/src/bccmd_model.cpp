// HCI interface of HCI mode with the chip maker's BCCMD channel over HCI
// vendor commands, and the PS store behind it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim_internal.h"

namespace usbsim {

namespace {

constexpr uint16_t kOpcodeBccmd = 0xFC00; // OGF 0x3F, OCF 0
constexpr uint8_t kChannelBccmd = 0xC2;   // first and last fragment, channel 2
constexpr uint16_t kVarPs = 0x7003;
constexpr uint16_t kVarPsClear = 0x500C;
constexpr uint16_t kVarPsSize = 0x3006;
constexpr uint16_t kVarPsNext = 0x3005;
constexpr uint16_t kSerialKey = 0x02C3;
constexpr size_t kMaxEvent = 244; // what the host reads an event into

// The index counts 16-bit words, low byte first: in the bytes 02 00 03 70, word 1 is 0x7003. A
// word that is not wholly inside the buffer reads as 0, so callers can look at a field of a short
// frame without a length check.
uint16_t word(const std::vector<uint8_t> &b, size_t i)
{
    return 2 * i + 1 < b.size() ? static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8) : 0;
}

// Grows the buffer with zeros when the word lies past its end, which lets an answer be longer than
// its request: writing word 7 into a 10-byte frame makes it 16 bytes.
void putWord(std::vector<uint8_t> &b, size_t i, uint16_t v)
{
    if (b.size() < 2 * i + 2)
        b.resize(2 * i + 2, 0);
    b[2 * i] = static_cast<uint8_t>(v);
    b[2 * i + 1] = static_cast<uint8_t>(v >> 8);
}

// Search order of the default store set: RAM, implementation, factory, ROM.
const int kSearchOrder[4] = {3, 0, 1, 2};

} // namespace

// ---------------------------------------------------------------- PS store

bool PsStore::has(uint16_t key) const { return find(key) != nullptr; }

// The first store in the search order that has the key hides the others. The pointer leads into
// the store itself, so it must not be kept across an erase of the key or a reload.
const std::vector<uint16_t> *PsStore::find(uint16_t key) const
{
    for (int s : kSearchOrder) {
        auto it = stores_[s].find(key);
        if (it != stores_[s].end())
            return &it->second;
    }
    return nullptr;
}

// Gives a copy. A missing key and a key with no words both come back empty; has() tells them
// apart.
std::vector<uint16_t> PsStore::get(uint16_t key) const
{
    const std::vector<uint16_t> *v = find(key);
    return v ? *v : std::vector<uint16_t>{};
}

// Replaces the whole value of the key in that one store. The & 3 keeps the index within the four
// stores.
void PsStore::set(uint16_t key, const std::vector<uint16_t> &words, int store) { stores_[store & 3][key] = words; }

void PsStore::clearStore(int store) { stores_[store & 3].clear(); }

// Bit s of the mask admits store s, but the search order stays that of find(): mask 0x9 tries RAM
// (3) first and then store 0.
const std::vector<uint16_t> *PsStore::findIn(uint16_t key, unsigned mask) const
{
    for (int s : kSearchOrder) {
        if (!(mask & (1u << s)))
            continue;
        auto it = stores_[s].find(key);
        if (it != stores_[s].end())
            return &it->second;
    }
    return nullptr;
}

bool PsStore::erase(uint16_t key)
{
    bool any = false;
    // Factory and ROM values stay, so the key may still be found after an erase. The erase call
    // stands left of the || so that a hit in store 0 does not skip store 3.
    for (int s : {0, 3})
        any = stores_[s].erase(key) > 0 || any;
    return any;
}

// Gives the smallest key strictly above the given one, which need not exist itself; 0 means the
// end. With keys 1 and 5 in the store, 1 leads to 5 and 5 leads to 0.
uint16_t PsStore::next(int store, uint16_t key) const
{
    auto it = stores_[store & 3].upper_bound(key);
    return it == stores_[store & 3].end() ? 0 : it->first;
}

std::map<uint16_t, std::vector<uint16_t>> PsStore::contents() const
{
    std::map<uint16_t, std::vector<uint16_t>> all;
    for (int s : kSearchOrder)
        for (const auto &kv : stores_[s])
            all.insert(kv); // the first store in the search order wins
    return all;
}

// Written after every change of the store: sized first, then filled.
std::string PsStore::toText() const
{
    static const char kHex[] = "0123456789abcdef";
    // An entry takes 8 characters for '&', four digits, " =" and the newline, plus 5 for each
    // word: "&02c3 = 0031" with its newline is 13. The sums must match the writing loop below
    // exactly, as that loop does no bounds check.
    size_t size = 0;
    for (const auto &store : stores_) {
        if (!store.empty())
            size += 11; // "// store n\n"
        for (const auto &kv : store)
            size += 8 + 5 * kv.second.size();
    }
    std::string text(size, ' ');
    char *o = &text[0];
    // Writes four digits and moves the shared output pointer past them.
    auto hex4 = [&o](uint16_t v) {
        o[0] = kHex[v >> 12];
        o[1] = kHex[(v >> 8) & 0xF];
        o[2] = kHex[(v >> 4) & 0xF];
        o[3] = kHex[v & 0xF];
        o += 4;
    };
    for (int s = 0; s < 4; ++s) {
        if (stores_[s].empty())
            continue;
        memcpy(o, "// store ", 9);
        o[9] = static_cast<char>('0' + s);
        o[10] = '\n';
        o += 11;
        for (const auto &kv : stores_[s]) {
            *o++ = '&';
            hex4(kv.first);
            memcpy(o, " =", 2);
            o += 2;
            for (uint16_t w : kv.second) {
                *o++ = ' ';
                hex4(w);
            }
            *o++ = '\n';
        }
    }
    return text;
}

void PsStore::fromText(const std::string &text)
{
    // The text replaces everything held so far; nothing is merged.
    for (auto &s : stores_)
        s.clear();
    std::istringstream in(text);
    std::string line;
    // Entries ahead of the first store line go to store 0.
    int store = 0;
    while (std::getline(in, line)) {
        // A match at position 0 makes this a prefix test; the store digit follows at offset 9.
        if (line.rfind("// store ", 0) == 0) {
            store = atoi(line.c_str() + 9) & 3;
            continue;
        }
        if (line.empty() || line[0] != '&')
            continue;
        // strtoul stops at the blank before '=', and the search for '=' goes on from there. Lines
        // without '=' or with a key above 16 bits are skipped.
        char *end = nullptr;
        const unsigned long key = strtoul(line.c_str() + 1, &end, 16);
        if (!end || key > 0xFFFF)
            continue;
        const char *p = strchr(end, '=');
        if (!p)
            continue;
        std::vector<uint16_t> words;
        std::istringstream ws(p + 1);
        std::string w;
        while (ws >> w)
            words.push_back(static_cast<uint16_t>(strtoul(w.c_str(), nullptr, 16)));
        // When a key comes twice under the same store, the later line wins.
        stores_[store][static_cast<uint16_t>(key)] = words;
    }
}

// ---------------------------------------------------------------- model

void BccmdModel::load(Device &dev)
{
    // The saved text is read once per model. A second read would throw away changes made in memory
    // since.
    if (loaded_)
        return;
    loaded_ = true;
    if (dev.store().has("ps.psr"))
        ps_.fromText(dev.store().text("ps.psr"));
}

void BccmdModel::persist(Device &dev) { dev.store().setText("ps.psr", ps_.toText()); }

std::string BccmdModel::serialFromKey() const
{
    // One character per word, taken from the low byte: the words 0x0031 0x0032 give "12".
    std::string s;
    for (uint16_t w : ps_.get(kSerialKey))
        s += static_cast<char>(w & 0xFF);
    return s;
}

void BccmdModel::setKey(Device &dev, uint16_t key, const std::vector<uint16_t> &words, int store)
{
    Hold held = dev.hold(); // the host may be reading the store right now
    // Must come before the set: a first load afterwards would clear the stores and lose the new
    // value.
    load(dev);
    ps_.set(key, words, store);
    // The serial is read back through the search order, so a RAM value still wins over one just
    // written to another store.
    if (key == kSerialKey)
        dev.setNextSerial(serialFromKey()); // takes effect at the next enumeration
    persist(dev);
}

void BccmdModel::enumerated(Device &dev) { load(dev); }

void BccmdModel::left(Device &dev)
{
    // The chip restarts whenever it leaves the bus: the RAM store is gone.
    if (!dev.bus().impl().behaviour.bccmdChecks)
        return;
    // Without this load, a model not yet loaded would write its empty store over the saved text.
    load(dev);
    ps_.clearStore(3);
    persist(dev);
}

bool BccmdModel::zlp(Device &dev) { return dev.bus().impl().behaviour.hciEventZlp; }

Reply BccmdModel::control(Device &dev, const Setup &s, std::vector<uint8_t> &data)
{
    // Only a class request to the device with request code 0 carries an HCI command; Pass declines
    // the others.
    if (s.requestType != 0x20 || s.request != 0)
        return Reply::Pass;
    load(dev);
    // The header is a two-byte opcode and a length byte, which must equal the number of bytes
    // after it.
    if (data.size() < 3 || data[2] != data.size() - 3) {
        dev.violation("HCI command with a wrong parameter length");
        return Reply::Ack;
    }
    const uint16_t opcode = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (opcode != kOpcodeBccmd || data.size() < 4 || data[3] != kChannelBccmd) {
        // Any other command: command complete, "unknown HCI command".
        dev.sendIn(0x81, {0x0E, 4, 1, data[0], data[1], 0x01}, options_.answerDelayMs, zlp(dev));
        return Reply::Ack;
    }
    ++commands_;
    // Drops opcode, length and channel byte, leaving the bare BCCMD frame. The answer travels
    // separately as an event on endpoint 0x81, so the control transfer is acknowledged either way.
    std::vector<uint8_t> frame(data.begin() + 4, data.end());
    answer(dev, frame);
    return Reply::Ack;
}

// Carries out one request on the store, filling the answer's payload.
uint16_t BccmdModel::serve(Device &dev, std::vector<uint8_t> &frame)
{
    const uint16_t type = word(frame, 0);
    const uint16_t varid = word(frame, 3);
    // Five header words come first: type, length, sequence number, varid and status. answer() has
    // turned away frames below 10 bytes, so the subtraction cannot wrap.
    const size_t payloadWords = frame.size() / 2 - 5;
    auto p = [&](size_t i) { return word(frame, 5 + i); };
    const bool chip = dev.bus().impl().behaviour.bccmdChecks;
    if (chip && word(frame, 1) != frame.size() / 2)
        return kBadReq; // the length word must give the frame's size in words
    // A limit of 0 means no limit.
    if (options_.maxPduWords && frame.size() / 2 > options_.maxPduWords)
        return kTooBig;
    // Store bits of a PS request (bit 0 implementation, 1 factory, 2 ROM,
    // 3 RAM); none: the default set. Honoured when the chip's checks are on.
    const unsigned storeMask = chip ? (p(2) & 0x0F) : 0;
    uint16_t status = kOk;
    switch (varid) {
    case kVarPs: {
        const uint16_t key = p(0), n = p(1);
        const std::vector<uint16_t> *found = storeMask ? ps_.findIn(key, storeMask) : nullptr;
        // The payload is key, word count, stores and then the data. A read must bring the room for
        // its data too: for 4 words the payload needs at least 7 words.
        if (payloadWords < 3u + n) {
            status = kBadReq;
        } else if (type == 2) {
            std::vector<uint16_t> words;
            for (size_t i = 0; i < n; ++i)
                words.push_back(p(3 + i));
            // A set goes to the implementation store unless only RAM (3), or
            // only the factory store (1), is named; ROM cannot be written.
            int store = 0;
            // Mask 0x09 stays with store 0, 0x0A goes to RAM, 0x06 to the factory store, and 0x04
            // alone leaves -1, which is refused as read-only.
            if (storeMask && !(storeMask & 1))
                store = (storeMask & 8) ? 3 : (storeMask & 2) ? 1 : -1;
            if (store < 0)
                status = kReadOnly;
            else
                setKey(dev, key, words, store);
        } else if (storeMask ? !found : !ps_.has(key)) {
            status = kNoValue;
        } else {
            const std::vector<uint16_t> v = storeMask ? *found : ps_.get(key);
            // The host gets as many words as it asked for: a longer value is cut and a shorter one
            // filled with zeros.
            for (size_t i = 0; i < n; ++i)
                putWord(frame, 5 + 3 + i, i < v.size() ? v[i] : 0);
            if (countDown(faults_.shortAnswers)) {
                // With 5 words asked for, 2 remain and the frame is 10 words long. The length word
                // is set to match, so the frame is consistent but short.
                frame.resize(2 * (5 + 3 + n / 2u)); // header, key, length, stores, half the words
                putWord(frame, 1, static_cast<uint16_t>(frame.size() / 2));
            }
        }
        break;
    }
    case kVarPsClear:
        if (type != 2) {
            status = kBadReq;
        } else {
            ps_.erase(p(0));
            // The erase may uncover a factory or ROM serial, which then applies; if none is left,
            // the personality's own serial returns.
            if (p(0) == kSerialKey)
                dev.setNextSerial(ps_.has(kSerialKey) ? serialFromKey() : dev.personality().serial);
            persist(dev);
        }
        break;
    case kVarPsSize:
        if (!ps_.has(p(0)))
            status = kNoValue;
        else
            putWord(frame, 6, static_cast<uint16_t>(ps_.get(p(0)).size()));
        break;
    case kVarPsNext: {
        // The lowest set bit names the store to walk, so mask 0x0A walks store 1. An empty mask is
        // a bad request.
        const uint16_t mask = p(1);
        int store = -1;
        for (int s = 0; s < 4; ++s)
            if (mask & (1 << s))
                store = store < 0 ? s : store;
        if (store < 0)
            status = kBadReq;
        else if (faults_.nextRepeatsKey >= 0 && p(0) == faults_.nextRepeatsKey)
            putWord(frame, 7, p(0));
        else
            putWord(frame, 7, ps_.next(store, p(0)));
        break;
    }
    default: status = kNoSuchVarid; break;
    }
    return status;
}

bool BccmdModel::refuses(uint16_t type, uint16_t varid, uint16_t &status)
{
    status = kError;
    // A negative count keeps the status for ever, a positive one is used up request by request. A
    // configured kOk also uses up the count, but the faults below still get their turn.
    if (faults_.statusCode >= 0 && faults_.statusCount != 0) {
        if (faults_.statusCount > 0)
            --faults_.statusCount;
        status = static_cast<uint16_t>(faults_.statusCode);
        if (status != kOk)
            return true;
    }
    const bool psGet = varid == kVarPs && type != 2;
    const bool psSet = varid == kVarPs && type == 2;
    // While errorStatus applies, getRefused is not counted down, because the || stops at the first
    // hit.
    if (countDown(faults_.errorStatus) || (psGet && countDown(faults_.getRefused)))
        return true;
    // Negative switches this fault off. With 2, two sets pass and the third and all later ones are
    // refused, since the counter stays at 0.
    if (!psSet || faults_.setsBeforeRefusal < 0)
        return false;
    if (faults_.setsBeforeRefusal == 0)
        return true;
    --faults_.setsBeforeRefusal;
    return false;
}

void BccmdModel::answer(Device &dev, std::vector<uint8_t> frame)
{
    if (frame.size() < 10) {
        dev.violation("BCCMD frame shorter than its header");
        return;
    }
    const uint16_t type = word(frame, 0);
    const uint16_t seq = word(frame, 2);
    const uint16_t varid = word(frame, 3);
    // Counted before the refusal is decided, so refused requests are in the number too.
    ++commandsOf_[{type, varid}];
    // A refused request leaves the store as it was.
    uint16_t refusal = kError;
    const uint16_t status = refuses(type, varid, refusal) ? refusal : serve(dev, frame);

    // The request frame is turned into the answer in place, which keeps its sequence number and
    // varid.
    putWord(frame, 0, 1); // GETRESP
    putWord(frame, 4, status);

    // The request has been dealt with by now; the host just does not hear of it.
    if (countDown(faults_.noAnswer))
        return;
    uint32_t delay = options_.answerDelayMs;
    auto event = [](const std::vector<uint8_t> &f) {
        // The length byte counts the channel byte as well: a 16-byte frame gives 17, and 19 bytes
        // in all.
        std::vector<uint8_t> e{0xFF, static_cast<uint8_t>(f.size() + 1), kChannelBccmd};
        e.insert(e.end(), f.begin(), f.end());
        return e;
    };
    for (; faults_.unrelatedEvents > 0; --faults_.unrelatedEvents)
        dev.sendIn(0x81, {0x13, 5, 1, 0x2A, 0x00, 0x01, 0x00}, delay, zlp(dev)); // completed packets
    if (faults_.unrelatedForever) {
        // Keeps chattering: one unrelated event every 10 ms, for ever.
        chatter(dev);
        return;
    }
    if (faults_.staleAnswers > 0) {
        --faults_.staleAnswers;
        std::vector<uint8_t> stale = frame;
        // The host must tell this from its own answer by the sequence number, as the rest is
        // equal.
        putWord(stale, 2, static_cast<uint16_t>(seq - 1));
        dev.sendIn(0x81, event(stale), delay, zlp(dev));
    }
    if (faults_.truncatedAnswers > 0) {
        // Only 1 to 3 payload bytes, then the host asks again.
        --faults_.truncatedAnswers;
        std::vector<uint8_t> cut(frame.begin(), frame.begin() + 10 + 1 + (faults_.truncatedAnswers % 3));
        dev.sendIn(0x81, event(cut), delay, zlp(dev));
        return;
    }
    std::vector<uint8_t> e = event(frame);
    if (faults_.oversizedAnswer) {
        e.resize(kMaxEvent + 20, 0);
        e[1] = static_cast<uint8_t>(e.size() - 2);
    }
    dev.sendIn(0x81, e, delay, zlp(dev));
}

// Shared rule of the fault counters: 0 is off, a positive number works that many times, a negative
// one works for ever.
bool BccmdModel::countDown(int &count)
{
    if (count == 0)
        return false;
    if (count > 0)
        --count;
    return true;
}

int BccmdModel::commands(uint16_t type, uint16_t varid) const
{
    auto it = commandsOf_.find({type, varid});
    return it == commandsOf_.end() ? 0 : it->second;
}

void BccmdModel::chatter(Device &dev)
{
    dev.sendIn(0x81, {0x13, 5, 1, 0x2A, 0x00, 0x01, 0x00}, 10, zlp(dev));
    Device *d = &dev;
    // The chain ends when the flag is cleared, or when the device leaves the bus, which cancels
    // its timers.
    dev.schedule(10, [this, d] {
        if (faults_.unrelatedForever)
            chatter(*d);
    });
}

PsStore &BccmdModel::ps(Device &dev)
{
    Hold held = dev.hold();
    // Loads first, so that edits made through the reference are not wiped by a later load. Such
    // edits reach the saved text with the next persist().
    load(dev);
    return ps_;
}

} // namespace usbsim
