// The simulated VCI headset on the master side of a pseudo-terminal pair.
#include "vcisim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vcisim {

namespace {

// First byte of a binary command frame. Input starting with any other byte is taken as text ending
// in a carriage return.
constexpr uint8_t kCommandStart = 0xA0;
// Posting this message id counts as a power cycle and drops all registrations.
constexpr uint16_t kPowerCycleMessage = 0x6002;

// Command types as they stand in byte 1 of a frame; serve() switches on them, and the answer
// carries the same type back.
enum : uint8_t {
    kGetVersion = 1,
    kReadPs = 2,
    kWritePs = 3,
    kPostMessage = 5,
    kRegister = 7,
    kReset = 12,
    kInternalData = 13,
    kFriendlyName = 16,
};

// Little-endian word at a byte offset: bytes 34 12 give 0x1234. Bytes past the end count as 0, so
// serve() can read short payloads without checking their length first.
uint16_t le(const std::vector<uint8_t> &p, size_t at)
{
    return static_cast<uint16_t>((at < p.size() ? p[at] : 0) | (at + 1 < p.size() ? p[at + 1] : 0) << 8);
}

// Low byte first, as payload words are. The tag in a frame header goes the other way, high byte
// first.
void putLE(std::vector<uint8_t> &p, uint16_t w)
{
    p.push_back(static_cast<uint8_t>(w));
    p.push_back(static_cast<uint8_t>(w >> 8));
}

// An event matches when its id agrees with this id in the bits set in mask, so a mask of 0 matches
// every message.
struct Registration {
    uint16_t tag, id, mask;
};

} // namespace

// State shared by the listening thread and the test's calls. m guards the input buffer, settings
// and records; writeLock keeps one write whole. write() takes writeLock and then m, so it must not
// be called with m held.
struct VciHeadset::State {
    int master = -1;
    int slaveKeep = -1; // keeps the line up while the host has not opened it
    // Self-pipe: a byte written to wake[1] makes run() return from its poll and end.
    int wake[2] = {-1, -1};
    std::thread thread;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::mutex writeLock;
    std::vector<uint8_t> in; // bytes not yet taken as a frame or a text
    std::map<uint16_t, std::vector<uint16_t>> ps;
    std::vector<uint8_t> version{0x01, 0x00, 0x23, 0x45};
    std::map<uint8_t, uint16_t> internal;
    int refuseCount = 0;
    uint8_t refuseCode = 0;
    bool silent = false;
    size_t chunk = 0;
    Script script;
    std::vector<Registration> registrations;

    std::vector<Command> commands;
    std::vector<std::string> texts;
    std::vector<uint8_t> received;
    std::vector<Posted> posted;
    std::string name;
    int powerCycles = 0;
};

// If any step of opening the terminal fails, master is left at -1 and no thread starts, so later
// writes do nothing. The thread starts last because run() uses the descriptors opened before it.
VciHeadset::VciHeadset() : state_(new State)
{
    State &s = *state_;
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    // The slave side can be opened only after grantpt and unlockpt, so their order before the open
    // below matters.
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0 ||
        ptsname_r(s.master, name, sizeof name) != 0 || pipe2(s.wake, O_CLOEXEC) != 0) {
        if (s.master >= 0)
            close(s.master);
        s.master = -1;
        return;
    }
    portName_ = name;
    s.slaveKeep = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    s.thread = std::thread([this] { run(); });
}

// The thread is joined before descriptors are closed and the state is deleted, since run() uses
// both until it returns. After hangUp() only the wake pipe is still open here.
VciHeadset::~VciHeadset()
{
    State &s = *state_;
    if (s.wake[1] >= 0) {
        const uint8_t one = 1;
        (void)!::write(s.wake[1], &one, 1);
    }
    if (s.thread.joinable())
        s.thread.join();
    for (int fd : {s.master, s.slaveKeep, s.wake[0], s.wake[1]})
        if (fd >= 0)
            close(fd);
    delete state_;
}

// Listens without a timeout, so only input, the wake pipe or an error moves it. The wake pipe is
// tested first, which lets a stop request win over input still waiting.
void VciHeadset::run()
{
    State &s = *state_;
    const int master = s.master;
    for (;;) {
        pollfd waits[2] = {{master, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[1].revents)
            return;
        if (waits[0].revents & (POLLERR | POLLNVAL))
            return;
        uint8_t buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            take(buf, static_cast<size_t>(n));
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return;
    }
}

// Adds the bytes to what is left from earlier reads and cuts off each complete frame or text. A
// partial one stays buffered until more arrives. Frames are answered afterwards, in the order they
// came.
void VciHeadset::take(const uint8_t *bytes, size_t n)
{
    State &s = *state_;
    std::vector<Command> frames;
    {
        std::lock_guard<std::mutex> g(s.m);
        s.received.insert(s.received.end(), bytes, bytes + n);
        s.in.insert(s.in.end(), bytes, bytes + n);
        for (;;) {
            if (s.in.empty())
                break;
            if (s.in[0] == kCommandStart) {
                // The word count is in byte 5, so six bytes are needed before the length is known:
                // a count of 3 makes a frame of 6 + 2 * 3 = 12 bytes.
                if (s.in.size() < 6 || s.in.size() < 6u + 2u * s.in[5])
                    break;
                Command c;
                c.type = s.in[1];
                // The tag is big-endian in the header: 12 34 is 0x1234.
                c.tag = static_cast<uint16_t>(s.in[2] << 8 | s.in[3]);
                const size_t total = 6u + 2u * s.in[5];
                c.bytes.assign(s.in.begin(), s.in.begin() + static_cast<long>(total));
                c.payload.assign(s.in.begin() + 6, s.in.begin() + static_cast<long>(total));
                s.in.erase(s.in.begin(), s.in.begin() + static_cast<long>(total));
                s.commands.push_back(c);
                frames.push_back(c);
                continue;
            }
            // The text keeps its '\r'. A command start byte inside an unfinished text is not
            // looked at until that text ends.
            auto end = std::find(s.in.begin(), s.in.end(), '\r');
            if (end == s.in.end())
                break;
            s.texts.emplace_back(s.in.begin(), end + 1);
            s.in.erase(s.in.begin(), end + 1);
        }
    }
    // Waiters wake once commands are recorded, which is before they are carried out and answered.
    // A test that needs the effect of a command should wait for its answer as well.
    s.cv.notify_all();
    for (const Command &c : frames) {
        std::vector<uint8_t> answer;
        Script script;
        bool silent;
        {
            // Script and flag are copied under the lock and used after it is released. The script
            // can therefore call methods such as setKey(), and write() can take the lock itself,
            // without deadlock.
            std::lock_guard<std::mutex> g(s.m);
            answer = serve(c);
            script = s.script;
            silent = s.silent;
        }
        // Silence drops only the answer; the command has already taken effect in serve().
        if (silent)
            continue;
        // The script replaces the answer with its own pieces, written one by one. Returning none
        // leaves the host without a reply.
        if (script) {
            for (const auto &piece : script(c, answer))
                write(piece);
        } else {
            write(answer);
        }
    }
}

// Carries out one command on the headset; the answer it gives. Called with the lock held.
std::vector<uint8_t> VciHeadset::serve(const Command &c)
{
    State &s = *state_;
    const std::vector<uint8_t> &p = c.payload;
    std::vector<uint8_t> out;
    // Return code of the answer: 0 when served, 1 for an absent key or internal value, 2 for an
    // unhandled type, or the code set by refuseWrites().
    uint8_t rc = 0;
    switch (c.type) {
    case kGetVersion:
        out = s.version;
        break;
    case kReadPs: {
        const uint16_t address = le(p, 0), words = le(p, 2);
        auto it = s.ps.find(address);
        if (it == s.ps.end()) {
            rc = 1;
            break;
        }
        // The requested word count is an upper limit: asking for 8 words of a 3-word key returns 6
        // bytes.
        for (size_t i = 0; i < words && i < it->second.size(); ++i)
            putLE(out, it->second[i]);
        break;
    }
    case kWritePs: {
        // A refused write uses up one refusal and stores nothing.
        if (s.refuseCount > 0) {
            --s.refuseCount;
            rc = s.refuseCode;
            break;
        }
        std::vector<uint16_t> words;
        // Data starts after the key number. An odd last byte is ignored, so a 5-byte payload
        // stores one word.
        for (size_t at = 2; at + 1 < p.size(); at += 2)
            words.push_back(le(p, at));
        // Writes name the key relative to kUserKeyBase, while reads use the full address: a write
        // to 3 is read back at kUserKeyBase + 3.
        s.ps[static_cast<uint16_t>(kUserKeyBase + le(p, 0))] = words;
        break;
    }
    case kPostMessage: {
        // Layout: id in bytes 0-1, word count in byte 2, one single byte in byte 3, data from byte
        // 4. Words the payload lacks are stored as 0, so data has exactly count entries.
        Posted m{le(p, 0), p.size() > 3 ? p[3] : uint8_t(0), {}};
        const size_t count = p.size() > 2 ? p[2] : 0;
        for (size_t i = 0; i < count; ++i)
            m.data.push_back(le(p, 4 + 2 * i));
        s.posted.push_back(m);
        if (m.id == kPowerCycleMessage) {
            ++s.powerCycles;
            s.registrations.clear();
        }
        break;
    }
    case kRegister:
        // The tag of this command is kept because notify() sends it back in each event for the
        // registration.
        s.registrations.push_back({c.tag, le(p, 0), le(p, 2)});
        break;
    case kReset:
        s.registrations.clear();
        break;
    case kInternalData: {
        auto it = s.internal.find(p.empty() ? 0 : p[0]);
        if (it == s.internal.end())
            rc = 1;
        else
            putLE(out, it->second);
        break;
    }
    case kFriendlyName: {
        const size_t count = p.empty() ? 0 : p[0];
        std::string name;
        // Byte 0 is the count and also bounds the index, so with a count of 4 at most the three
        // characters at 1, 2 and 3 are taken. A zero byte ends the name earlier.
        for (size_t i = 1; i < p.size() && i < count && p[i] != 0; ++i)
            name += static_cast<char>(p[i]);
        s.name = name;
        break;
    }
    case 6:  // cancel message
    case 8:  // cancel notification
    case 17: // LEDs
        break;
    default:
        rc = 2;
        break;
    }
    return response(c.tag, c.type, rc, out);
}

// writeLock is held for the whole message, so an answer from the listening thread cannot mix with
// bytes from send() or notify().
void VciHeadset::write(const std::vector<uint8_t> &bytes)
{
    State &s = *state_;
    std::lock_guard<std::mutex> g(s.writeLock);
    size_t chunk;
    {
        std::lock_guard<std::mutex> l(s.m);
        chunk = s.chunk ? s.chunk : bytes.size();
    }
    // A short write only advances the position. With a chunk of 4, ten bytes go out as 4, 4 and 2.
    // A master of -1, as after hangUp(), discards the bytes.
    for (size_t at = 0; at < bytes.size() && s.master >= 0;) {
        const size_t n = std::min(chunk, bytes.size() - at);
        const ssize_t w = ::write(s.master, bytes.data() + at, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        at += static_cast<size_t>(w);
    }
}

// Builds a six-byte header and the payload, padded with a zero to whole words. A 3-byte payload
// gets a word count of (3 + 1) / 2 = 2 and a frame of 10 bytes.
std::vector<uint8_t> VciHeadset::response(uint16_t tag, uint8_t type, uint8_t returnCode,
                                          const std::vector<uint8_t> &wirePayload)
{
    std::vector<uint8_t> f = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), type, returnCode, 0,
                              static_cast<uint8_t>((wirePayload.size() + 1) / 2)};
    f.insert(f.end(), wirePayload.begin(), wirePayload.end());
    if (wirePayload.size() % 2)
        f.push_back(0);
    return f;
}

// An event is framed like an answer, with return code 0 and the message id as the first payload
// word.
std::vector<uint8_t> VciHeadset::event(uint16_t tag, uint16_t messageId, const std::vector<uint8_t> &wirePayload)
{
    std::vector<uint8_t> payload;
    putLE(payload, messageId);
    payload.insert(payload.end(), wirePayload.begin(), wirePayload.end());
    return response(tag, kEventType, 0, payload);
}

// ---------------------------------------------------------------- control

void VciHeadset::setKey(uint16_t address, const std::vector<uint16_t> &words)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->ps[address] = words;
}

bool VciHeadset::hasKey(uint16_t address) const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->ps.count(address) != 0;
}

// An absent key and a key with no words both return an empty vector; hasKey() tells them apart.
std::vector<uint16_t> VciHeadset::key(uint16_t address) const
{
    std::lock_guard<std::mutex> g(state_->m);
    auto it = state_->ps.find(address);
    return it == state_->ps.end() ? std::vector<uint16_t>() : it->second;
}

void VciHeadset::setVersion(const std::vector<uint8_t> &wireBytes)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->version = wireBytes;
}

void VciHeadset::setInternalData(uint8_t kind, uint16_t value)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->internal[kind] = value;
}

// Replaces whatever count was left, so a count of 0 ends the refusals.
void VciHeadset::refuseWrites(int count, uint8_t returnCode)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->refuseCount = count;
    state_->refuseCode = returnCode;
}

void VciHeadset::setSilent(bool silent)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->silent = silent;
}

// Limits the bytes handed to each system write, to exercise a host that receives frames in parts;
// 0 sends each message whole.
void VciHeadset::setChunkSize(size_t bytes)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->chunk = bytes;
}

void VciHeadset::setScript(Script script)
{
    std::lock_guard<std::mutex> g(state_->m);
    state_->script = std::move(script);
}

void VciHeadset::send(const std::vector<uint8_t> &bytes) { write(bytes); }

// Matching tags are copied first because write() takes the same lock. A registration of id 0x4000
// with mask 0xFF00 matches 0x4012. The result says whether anyone was registered, not whether the
// bytes arrived.
bool VciHeadset::notify(uint16_t messageId, const std::vector<uint8_t> &wirePayload)
{
    std::vector<uint16_t> tags;
    {
        std::lock_guard<std::mutex> g(state_->m);
        for (const Registration &r : state_->registrations)
            if ((messageId & r.mask) == (r.id & r.mask))
                tags.push_back(r.tag);
    }
    for (uint16_t tag : tags)
        write(event(tag, messageId, wirePayload));
    return !tags.empty();
}

void VciHeadset::hangUp()
{
    State &s = *state_;
    // The listening thread ends first, so no one polls a descriptor closed here.
    if (s.thread.joinable()) {
        const uint8_t one = 1;
        (void)!::write(s.wake[1], &one, 1);
        s.thread.join();
    }
    // Waits for a write in progress before closing. Setting the descriptors to -1 then makes later
    // writes do nothing and keeps the destructor from closing them twice.
    std::lock_guard<std::mutex> g(s.writeLock);
    for (int *fd : {&s.master, &s.slaveKeep}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// This and the getters below return copies made under the lock, so a caller can inspect them while
// the thread goes on recording.
std::vector<Command> VciHeadset::commands() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->commands;
}

std::vector<std::string> VciHeadset::texts() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->texts;
}

std::vector<uint8_t> VciHeadset::received() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->received;
}

std::vector<Posted> VciHeadset::posted() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->posted;
}

// In order of registration, with a tag repeated if the host registered it more than once.
std::vector<uint16_t> VciHeadset::registrationTags() const
{
    std::lock_guard<std::mutex> g(state_->m);
    std::vector<uint16_t> tags;
    for (const Registration &r : state_->registrations)
        tags.push_back(r.tag);
    return tags;
}

std::string VciHeadset::friendlyName() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->name;
}

int VciHeadset::powerCycles() const
{
    std::lock_guard<std::mutex> g(state_->m);
    return state_->powerCycles;
}

// count is the total since construction, not since this call, so it returns at once if enough have
// already come. False means the time ran out.
bool VciHeadset::waitForCommands(size_t count, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> l(state_->m);
    return state_->cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                               [&] { return state_->commands.size() >= count; });
}

bool VciHeadset::waitForTexts(size_t count, unsigned timeoutMs) const
{
    std::unique_lock<std::mutex> l(state_->m);
    return state_->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return state_->texts.size() >= count; });
}

} // namespace vcisim
