// Benchmark (run on demand): dumps every PS key of a simulated headset in HCI
// mode (walk the store, read each key) and writes each key back, on the
// simulator's virtual clock.
//
// Prints the BCCMD exchanges per key read and per key written (a device that
// answers correctly needs exactly one data exchange each) and the keys per
// second of host CPU. The simulated device runs in the same process, so the
// CPU figure includes its work too (it rewrites its PS text after each write).
//
//   pskey_dump_bench [keys]
#include "usbapi_internal.h"
#include "usbsim.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

const char kSerial[] = "Corvane_00025B0A1B2C";

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    const int keyCount = argc > 1 ? std::atoi(argv[1]) : 300;
    if (!std::getenv("BENCH_VERBOSE"))
        std::freopen("/dev/null", "w", stderr);
    else
        UsbApiSetLogLevel(USBAPI_LOG_LEVEL_DEBUG);

    usbsim::Bus bus;
    UsbClockSet(bus.usbClock());
    usbsim::Device &headset = bus.add(usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::HCI);
    auto bccmd = headset.model<usbsim::BccmdModel>();
    usbsim::PsStore &ps = bccmd->ps(headset);
    for (int i = 0; i < keyCount; i++) {
        std::vector<uint16_t> words(1 + i % 40);
        for (size_t w = 0; w < words.size(); w++)
            words[w] = static_cast<uint16_t>(i * 31 + w);
        ps.set(static_cast<uint16_t>(0x0100 + 3 * i), words);
    }
    const auto original = ps.contents();

    UsbApiLock *lock = UsbApiCreateLock("pskey_dump_bench");
    std::vector<std::pair<uint16_t, std::vector<unsigned char>>> dump;
    int failures = 0;

    const double cpu0 = cpuSeconds();
    for (uint16_t key = 0, next = 0;; key = next) {
        if (UsbApiGetPSKeyNextAddress(kSerial, lock, 0, key, &next) != e_usbapi_ok) {
            failures++;
            break;
        }
        if (next == 0)
            break;
        unsigned char *buffer = nullptr;
        uint16_t count = 0;
        if (UsbApiReadPSKeyBytes(kSerial, lock, next, &buffer, &count) == e_usbapi_ok)
            dump.emplace_back(next, std::vector<unsigned char>(buffer, buffer + count));
        else
            failures++;
        UsbApiFreeMem(buffer);
    }
    const double readCpu = cpuSeconds() - cpu0;
    const int gets = bccmd->commands(0, 0x7003);
    const int sizes = bccmd->commands(0, 0x3006);
    const int nexts = bccmd->commands(0, 0x3005);

    const double cpu1 = cpuSeconds();
    for (const auto &entry : dump)
        if (UsbApiWritePSKeyBytes(kSerial, lock, entry.first, entry.second.data(),
                                  static_cast<uint16_t>(entry.second.size())) != e_usbapi_ok)
            failures++;
    const double writeCpu = cpuSeconds() - cpu1;
    UsbApiFreeLock(lock);
    UsbClockSet(nullptr);

    const double keys = dump.empty() ? 1.0 : double(dump.size());
    const int sets = bccmd->commands(2, 0x7003);

    std::printf("keys on the device        %d, dumped %zu, failures %d, store %s\n", keyCount, dump.size(),
                failures, ps.contents() == original ? "unchanged by the write-back" : "CHANGED");
    std::printf("per key read              %.3f PS get exchanges (target 1), %.3f size queries, %.3f next queries\n",
                gets / keys, sizes / keys, nexts / keys);
    std::printf("per key written           %.3f PS set exchanges (target 1)\n", sets / keys);
    std::printf("read (walk + size + get)  %.0f keys per second of host CPU\n", keys / readCpu);
    std::printf("write                     %.0f keys per second of host CPU\n", keys / writeCpu);
    return failures == 0 && dump.size() == static_cast<size_t>(keyCount) ? 0 : 1;
}
