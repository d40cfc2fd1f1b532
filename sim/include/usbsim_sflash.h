// Serial flash of a bulk-family headset behind its text commands.
//
// In HID mode the firmware takes short ASCII commands on bulk channel 0
// (OUT 0x06, replies on IN 0x86) and flash data on channel 1 (OUT 0x0A,
// IN 0x8A):
//
//     sferase=0,0\r          erase the whole flash
//     sferase=<addr>,40\r    erase the 64 KiB block at addr
//     sfusbwrite=<addr>,<n>\r  the next n bytes on channel 1 go to addr
//     sfusbread=<addr>,<n>\r   the device sends n bytes from addr on channel 1
//
// Numbers are lower-case hex; n = 0 stands for 0x10000. Every command is
// answered "I_OK\0" when accepted and "C_OK\0" when done, each in its own
// transfer. The flash is NOR: an erase sets a block to 0xFF, programming can
// only clear bits (new = old AND data), so data written over unerased bytes
// reads back wrong instead of silently passing.
//
//     auto sf = usbsim::addSerialFlashTextModel(dev);   // dev: a HidFamily::Bulk headset
//     ... host code ...
//     EXPECT_EQ(sf->flash()[0x100], 0x12);
#ifndef USBSIM_SFLASH_H
#define USBSIM_SFLASH_H

#include "usbsim.h"

#include <memory>
#include <string>
#include <vector>

namespace usbsim {

struct SerialFlashTextOptions {
    uint32_t acceptMs = 1;          // command -> I_OK
    uint32_t blockEraseMs = 150;    // block erase -> C_OK
    uint32_t chipEraseMs = 45000;   // whole-flash erase -> C_OK
    uint32_t writeMs = 30;          // last data byte of a write -> C_OK
    uint32_t readMs = 2;            // read command -> first data
    uint32_t dataChunk = 1022;      // bytes per IN transfer on channel 1 (ends short)
    bool persist = true;            // mirror every change into the store blob (8 MiB copies)
};

// One-shot counters count down as they fire.
struct SerialFlashTextFaults {
    int dropAccepts = 0;            // the next N commands get no I_OK
    int dropCompletions = 0;        // the next N commands get no C_OK
    int failEraseAtBlock = -1;      // a block erase of this block never completes (one-shot)
    bool joinReplies = false;       // I_OK and C_OK travel in one transfer
    int64_t flipBitAt = -1;         // reads deliver this address with bit 0 inverted
    uint32_t extraReadBytes = 0;    // a read sends this many bytes more than asked
};

class SerialFlashTextModel : public InterfaceHandler {
public:
    static constexpr uint32_t kSize = 0x800000;
    static constexpr uint32_t kBlockSize = 0x10000;
    static constexpr const char *kStoreName = "serial-flash.bin";

    explicit SerialFlashTextModel(std::vector<uint8_t> image);

    SerialFlashTextOptions &options() { return options_; }
    SerialFlashTextFaults &faults() { return faults_; }
    // The flash contents (read between host calls, from the test thread).
    const std::vector<uint8_t> &flash() const { return flash_; }
    std::vector<uint8_t> &flashForSetup() { return flash_; }
    // Command texts as received, without the carriage return.
    const std::vector<std::string> &commands() const { return commands_; }
    // Bytes whose programming tried to turn a 0 bit into 1 (data lost).
    uint64_t programmedOverData() const { return programmedOverData_; }
    uint64_t dataBytesWritten() const { return dataBytesWritten_; }

    Reply out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override;
    void left(Device &dev) override;

private:
    void command(Device &dev, const std::string &text);
    void accept(Device &dev, uint32_t completeAfterMs, bool complete);
    void complete(Device &dev, uint32_t delayMs);
    void program(Device &dev);
    void save(Device &dev);

    SerialFlashTextOptions options_;
    SerialFlashTextFaults faults_;
    std::vector<uint8_t> flash_;
    std::vector<std::string> commands_;
    // A write waiting for its data on channel 1.
    bool writing_ = false;
    uint32_t writeAddress_ = 0;
    uint32_t writeLength_ = 0;
    std::vector<uint8_t> writeData_;
    uint64_t programmedOverData_ = 0;
    uint64_t dataBytesWritten_ = 0;
};

// Attaches the model to the HID-mode interface of a bulk-family device. The
// flash starts from the device's store blob "serial-flash.bin" when it has
// one of the right size, else erased; every change is written back to it.
std::shared_ptr<SerialFlashTextModel> addSerialFlashTextModel(Device &dev);

} // namespace usbsim

#endif
