// Benchmark (run on demand): dumps every PS key of a simulated headset in HCI
// mode (walk the store, read each key) and writes each key back, on the
// simulator's virtual clock.
//
// Runs it twice: on the fast test timings, and on a bus and headset that
// behave like Debian's libusb 0.1 and a real headset (device-number names,
// btusb bound to the HCI interface, 16-byte event packets, the real-headset
// timing profile's answer latency). Prints for each the BCCMD exchanges per
// key read and per key written (a device that answers correctly needs
// exactly one data exchange each), the virtual time taken against the time
// the device mandates (its answer latency for every command), their ratio,
// and the keys per second of host CPU. The simulated device runs in the same process, so the
// CPU figure includes its work too (it rewrites its PS text after each write).
//
//   pskey_dump_bench [keys]
#include "usbapi_internal.h"
#include "usbsim.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char kSerial[] = "Corvane_00025B0A1B2C";

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}


int run(int keyCount, bool real)
{
    usbsim::Bus bus;
    bus.setBehaviour(real ? usbsim::Behaviour::real() : usbsim::Behaviour::kind());
    UsbClockSet(bus.usbClock());
    usbsim::Device &headset = bus.add(usbsim::hidBulkHeadset(0x41, kSerial), usbsim::Mode::HCI);
    if (real)
        headset.setTimingProfile(usbsim::TimingProfile::RealHeadset);
    const std::string where = real ? headset.portPath() : kSerial;
    const char *location = where.c_str();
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

    const uint64_t t0 = bus.nowMs();
    const double cpu0 = cpuSeconds();
    for (uint16_t key = 0, next = 0;; key = next) {
        if (UsbApiGetPSKeyNextAddress(location, lock, 0, key, &next) != e_usbapi_ok) {
            failures++;
            break;
        }
        if (next == 0)
            break;
        unsigned char *buffer = nullptr;
        uint16_t count = 0;
        if (UsbApiReadPSKeyBytes(location, lock, next, &buffer, &count) == e_usbapi_ok)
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
        if (UsbApiWritePSKeyBytes(location, lock, entry.first, entry.second.data(),
                                  static_cast<uint16_t>(entry.second.size())) != e_usbapi_ok)
            failures++;
    const double writeCpu = cpuSeconds() - cpu1;
    UsbApiFreeLock(lock);
    const uint64_t took = bus.nowMs() - t0;
    UsbClockSet(nullptr);
    const uint64_t mandated = uint64_t(bccmd->commands()) * bccmd->options().answerDelayMs;

    const double keys = dump.empty() ? 1.0 : double(dump.size());
    const int sets = bccmd->commands(2, 0x7003);

    std::printf("== %s\n", real ? "real headset (Debian libusb 0.1 behaviour, real-headset timing profile)"
                                 : "fast test timings");
    std::printf("keys on the device        %d, dumped %zu, failures %d, store %s\n", keyCount, dump.size(),
                failures, ps.contents() == original ? "unchanged by the write-back" : "CHANGED");
    std::printf("per key read              %.3f PS get exchanges (target 1), %.3f size queries, %.3f next queries\n",
                gets / keys, sizes / keys, nexts / keys);
    std::printf("per key written           %.3f PS set exchanges (target 1)\n", sets / keys);
    std::printf("read (walk + size + get)  %.0f keys per second of host CPU\n", keys / readCpu);
    std::printf("write                     %.0f keys per second of host CPU\n", keys / writeCpu);
    std::printf("device-mandated time      %llu ms (%d commands x %u ms answer latency)\n",
                (unsigned long long)mandated, bccmd->commands(), bccmd->options().answerDelayMs);
    std::printf("dump and write-back took  %llu ms virtual\n", (unsigned long long)took);
    std::printf("ratio                     %.4f (target <= 1.02)\n\n", mandated ? double(took) / double(mandated) : 0.0);
    return failures == 0 && dump.size() == static_cast<size_t>(keyCount) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const int keyCount = argc > 1 ? std::atoi(argv[1]) : 300;
    if (!std::getenv("BENCH_VERBOSE"))
        std::freopen("/dev/null", "w", stderr);
    else
        UsbApiSetLogLevel(USBAPI_LOG_LEVEL_DEBUG);
    return run(keyCount, false) | run(keyCount, true);
}
