// Serial-flash throughput over the text commands on a simulated headset:
// payload bytes per bulk transfer and per command, and device-time speed.
//   serial_flash_bench [KiB]   (default 1024, a multiple of 64)
//
// Two figures per direction, against the largest bulk transfer the USB
// library makes (1022 bytes, see kLargestTransfer):
//   - per data transfer: payload over the transfers on the data channel.
//     The target is 95 %.
//   - per bulk transfer: the same payload over every bulk transfer, commands,
//     "I_OK" and "C_OK" replies and the flushes before each operation
//     included.
// The second figure cannot reach 95 %. A command moves at most 64 KiB (its
// count field means 0x10000 when it is 0, and each command must end with
// "C_OK" before the next one starts, so the device never buffers more than
// one command's data). Each command costs three transfers besides its data:
// the command, "I_OK" and "C_OK". Reads come in 65 transfers per 64 KiB, so
// at best 65536 / (65 + 3) = 963.8 bytes per transfer, 94.3 % of 1022.
// Writes take 66: the library writes 1022-byte pieces and splits the last
// 128 bytes into 126 and 2, as no transfer may end on a packet boundary, so
// at best 65536 / (66 + 3) = 949.8 bytes, 92.9 %. The program prints that
// ceiling next to the measured figure.
#include "usb/CVUSBConnection.h"
#include "usbsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The USB library moves bulk data in transfers of at most 1022 bytes
// (1024 less two, so that no transfer ends on a packet boundary).
constexpr double kLargestTransfer = 1022.0;
constexpr double kLargestCommand = 65536.0;
// Transfers of a command besides its data: the command, "I_OK" and "C_OK".
constexpr int kCommandOverhead = 3;

struct Count {
    size_t dataTransfers = 0, allTransfers = 0, commands = 0;
    uint64_t ms = 0;
};

Count measure(usbsim::Bus& bus, const usbsim::SerialFlashModel& model, size_t commandsBefore, uint64_t start,
              const char* dataTag)
{
    Count c;
    for (const auto& r : bus.transcript()) {
        if (r.call != "usb_bulk_write" && r.call != "usb_bulk_read")
            continue;
        ++c.allTransfers;
        if (r.args.find(dataTag) != std::string::npos && r.result > 0)
            ++c.dataTransfers;
    }
    c.commands = model.commands().size() - commandsBefore;
    c.ms = bus.nowMs() - start;
    return c;
}

// Data transfers of one command of n bytes: the device sends full
// transfers; the library writes 1024-byte pieces, two bytes shorter when a
// piece is a multiple of the 64-byte packet.
unsigned dataTransfersOf(unsigned n, bool write)
{
    if (!write)
        return (n + unsigned(kLargestTransfer) - 1) / unsigned(kLargestTransfer);
    unsigned transfers = 0;
    while (n) {
        unsigned piece = n < 1024 ? n : 1024;
        if (piece % 64 == 0)
            piece -= 2;
        n -= piece;
        ++transfers;
    }
    return transfers;
}

void report(const char* what, bool write, size_t bytes, const Count& c)
{
    const double perData = double(bytes) / c.dataTransfers;
    const double perAll = double(bytes) / c.allTransfers;
    const double perCommand = double(bytes) / c.commands;
    // The best any run with commands of this size could do overall.
    const double ceiling = perCommand / (dataTransfersOf(unsigned(perCommand), write) + kCommandOverhead);
    printf("%s: %zu bytes, %zu commands, %zu data transfers, %zu bulk transfers in all\n", what, bytes, c.commands,
           c.dataTransfers, c.allTransfers);
    printf("  payload per data transfer   %7.1f bytes = %5.1f %% of %d   (target 95 %%: %s)\n", perData,
           100 * perData / kLargestTransfer, int(kLargestTransfer),
           perData >= 0.95 * kLargestTransfer ? "met" : "NOT met");
    printf("  payload per bulk transfer   %7.1f bytes = %5.1f %% of %d   (commands, replies and flushes included;\n"
           "                                                           ceiling with %.0f-byte commands: %.1f %%)\n",
           perAll, 100 * perAll / kLargestTransfer, int(kLargestTransfer), perCommand,
           100 * ceiling / kLargestTransfer);
    printf("  payload per command         %7.1f bytes = %5.1f %% of %.0f\n", perCommand,
           100 * perCommand / kLargestCommand, kLargestCommand);
    printf("  simulated device time       %7.0f ms  (%.0f KiB/s)\n", double(c.ms),
           c.ms ? bytes / 1024.0 / (c.ms / 1000.0) : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t kib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
    const size_t bytes = kib * 1024;
    if (bytes == 0 || bytes % 0x10000 || bytes > 0x800000) {
        fprintf(stderr, "usage: %s [KiB, a multiple of 64 up to 8192]\n", argv[0]);
        return 2;
    }
    usbsim::Bus bus;
    UsbClockSet(bus.usbClock());
    usbsim::Device& headset = bus.add(usbsim::hidBulkHeadset(0x41, "Corvane_00025B0A1B2D"));
    auto model = headset.model<usbsim::SerialFlashModel>();
    model->options().persist = false; // measures the host, not the simulator's store
    CVUSBConnection connection(nullptr, nullptr, nullptr, 0x1F6F, 0x41, "Corvane_00025B0A1B2D", headset.portPath());

    std::mt19937 gen(42);
    std::vector<unsigned char> data(bytes), back(bytes);
    for (auto& b : data)
        b = static_cast<unsigned char>(gen());

    UsbApiLock* lock = UsbApiCreateLock("serial_flash_bench");
    bool ok = connection.SerialFlashEraseBlocks(lock, 0, unsigned(bytes / 0x10000), 0);

    bus.clearTranscript();
    size_t before = model->commands().size();
    uint64_t start = bus.nowMs();
    ok = ok && connection.SerialFlashWrite(lock, 0, unsigned(bytes), data.data(), 0);
    const Count write = measure(bus, *model, before, start, "ep=0x0A");

    bus.clearTranscript();
    before = model->commands().size();
    start = bus.nowMs();
    ok = ok && connection.SerialFlashRead(lock, 0, unsigned(bytes), back.data(), 0);
    const Count read = measure(bus, *model, before, start, "ep=0x8A");
    UsbApiFreeLock(lock);

    if (!ok || back != data) {
        fprintf(stderr, "serial-flash round trip failed\n");
        return 1;
    }
    report("write", true, bytes, write);
    report("read", false, bytes, read);
    UsbClockSet(nullptr);
    return 0;
}
