// Serial-flash throughput over the text commands on a simulated headset:
// payload bytes per bulk transfer and per command, and device-time speed.
//   serial_flash_bench [KiB]   (default 1024, a multiple of 64)
#include "CVUSBConnection.h"
#include "usbsim.h"
#include "usbsim_sflash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The USB library moves bulk data in transfers of at most 1022 bytes
// (1024 less two, so that no transfer ends on a packet boundary).
constexpr double kLargestTransfer = 1022.0;

struct Count {
    size_t dataTransfers = 0, allTransfers = 0, commands = 0;
    uint64_t ms = 0;
};

Count measure(usbsim::Bus& bus, usbsim::SerialFlashTextModel& model, size_t commandsBefore, uint64_t start,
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

void report(const char* what, size_t bytes, const Count& c)
{
    const double perData = double(bytes) / c.dataTransfers;
    const double perAll = double(bytes) / c.allTransfers;
    printf("%s: %zu bytes, %zu commands, %zu data transfers, %zu bulk transfers in all\n", what, bytes, c.commands,
           c.dataTransfers, c.allTransfers);
    printf("  payload per data transfer   %7.1f bytes = %5.1f %% of %d\n", perData, 100 * perData / kLargestTransfer,
           int(kLargestTransfer));
    printf("  payload per bulk transfer   %7.1f bytes = %5.1f %% (commands and replies included)\n", perAll,
           100 * perAll / kLargestTransfer);
    printf("  payload per command         %7.1f bytes = %5.1f %% of 65536\n", double(bytes) / c.commands,
           100.0 * bytes / c.commands / 65536);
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
    auto model = usbsim::addSerialFlashTextModel(headset);
    CVUSBConnection connection(nullptr, nullptr, nullptr, 0x1F6F, 0x41, "Corvane_00025B0A1B2D", headset.fileName());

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
    report("write", bytes, write);
    report("read", bytes, read);
    UsbClockSet(nullptr);
    return 0;
}
