// A simulated headset on a serial line, speaking the VCI command protocol.
//
// The headset sits on the master side of a pseudo-terminal pair; the host
// opens the slave side by its name (portName()) as it would open a serial
// port, so the host's terminal settings take effect on the line as on a real
// one. The headset keeps a PS store, answers every command frame it
// receives, records what arrived, and can be told to misbehave.
//
// Command frames: A0, type, tag (high, low), 0, length in words, payload;
// the headset reads 6 + 2 × length bytes, a pad byte after an odd frame
// included. Anything else on the line is text up to a carriage return
// (the headset's DSP commands). Answers: tag (high, low), type, return code,
// 0, length in words, payload in little-endian words. PS reads name a key by
// its address, writes by its user-key index (address − 0x028A). A read of a
// key shorter than asked returns the key's own words; a read of a missing
// key answers return code 1.
#ifndef VCISIM_H
#define VCISIM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vcisim {

// One command frame as the headset received it.
struct Command {
    uint8_t type = 0;
    uint16_t tag = 0;
    std::vector<uint8_t> payload; // 2 × length bytes as on the wire, a pad byte included
    std::vector<uint8_t> bytes;   // the whole frame
};

// A message the host posted (command 5).
struct Posted {
    uint16_t id;
    uint8_t value;
    std::vector<uint16_t> data;
};

class VciHeadset {
public:
    static constexpr uint16_t kUserKeyBase = 0x028A;
    static constexpr uint8_t kEventType = 10;

    // Replaces the answer to a command: gets the command and the answer the
    // headset would give (its effect on the headset already made) and
    // returns the pieces to write in its place, one write each.
    using Script = std::function<std::vector<std::vector<uint8_t>>(const Command &, const std::vector<uint8_t> &)>;

    // Opens the pseudo-terminal pair and starts listening; portName() is
    // empty when the pair could not be made.
    VciHeadset();
    ~VciHeadset();
    VciHeadset(const VciHeadset &) = delete;
    VciHeadset &operator=(const VciHeadset &) = delete;

    const std::string &portName() const { return portName_; }

    // ---- PS store (words as the chip holds them)
    void setKey(uint16_t address, const std::vector<uint16_t> &words);
    bool hasKey(uint16_t address) const;
    std::vector<uint16_t> key(uint16_t address) const;

    // ---- answers
    void setVersion(const std::vector<uint8_t> &wireBytes);
    void setInternalData(uint8_t kind, uint16_t value);
    // The next `count` PS writes are refused with this return code (and not stored).
    void refuseWrites(int count, uint8_t returnCode);
    // A silent headset receives and records, and answers nothing.
    void setSilent(bool silent);
    // Answers go out in pieces of this many bytes (0: whole).
    void setChunkSize(size_t bytes);
    void setScript(Script script);
    // Bytes onto the line as they are.
    void send(const std::vector<uint8_t> &bytes);
    // An event to every registration whose id and mask match the message id;
    // false when none does.
    bool notify(uint16_t messageId, const std::vector<uint8_t> &wirePayload = {});
    // Closes the headset's end of the line, as an unplugged cable does.
    void hangUp();

    // ---- frames
    static std::vector<uint8_t> response(uint16_t tag, uint8_t type, uint8_t returnCode,
                                         const std::vector<uint8_t> &wirePayload = {});
    static std::vector<uint8_t> event(uint16_t tag, uint16_t messageId, const std::vector<uint8_t> &wirePayload = {});

    // ---- what arrived
    std::vector<Command> commands() const;
    std::vector<std::string> texts() const;
    std::vector<uint8_t> received() const;
    std::vector<Posted> posted() const;
    std::vector<uint16_t> registrationTags() const;
    std::string friendlyName() const;
    int powerCycles() const;
    // Bounded waits on what arrived; false when the time ran out first.
    bool waitForCommands(size_t count, unsigned timeoutMs = 10000) const;
    bool waitForTexts(size_t count, unsigned timeoutMs = 10000) const;

private:
    struct State;
    void run();
    void take(const uint8_t *bytes, size_t n);
    std::vector<uint8_t> serve(const Command &command);
    void write(const std::vector<uint8_t> &bytes);

    std::string portName_;
    State *state_;
};

} // namespace vcisim

#endif
