// Benchmark (run on demand): a full firmware update of a simulated headset
// from HID mode with a 1 MiB image, on the simulator's virtual clock.
//
// Runs it twice: on the fast test timings, and on a bus and headset that
// behave like Debian's libusb 0.1 and a real headset (device-number names,
// kernel drivers, the real-headset timing profile: each block busy while it
// is flashed, re-enumerations of 1-3 s). Prints for each the DFU request
// counts, the time the device itself mandates (poll time-outs of busy blocks,
// manifestation, the time it spent off the bus re-enumerating, the delays
// before it leaves), the virtual time the update took, their ratio, and the
// host CPU time per MiB.
//
//   dfu_update_bench [image-bytes] [block-busy-ms [busy-answers-per-block]]
//
// With block-busy-ms given (0 included) the fast device answers dfuDNBUSY
// after each block, announcing that poll time-out, busy-answers-per-block
// times (1 unless given); without it the fast device is never busy.
#include "usbapi_internal.h"
#include "usbsim.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

void ignoreProgress(void *, int, eUsbApiStatus) {}

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
    bool real;
    unsigned long payloadSize;
    bool busy;
    uint32_t blockBusyMs;
    int busyAnswers;
};

int run(const Run &r)
{
    usbsim::Bus bus;
    bus.setBehaviour(r.real ? usbsim::Behaviour::real() : usbsim::Behaviour::kind());
    UsbClockSet(bus.usbClock());
    usbsim::Personality personality = usbsim::hidReportsHeadset(0x03, "Corvane_00025B0A1B2C");
    usbsim::Device &headset = bus.add(personality);
    auto model = headset.model<usbsim::DfuModel>();
    if (r.real) {
        headset.setTimingProfile(usbsim::TimingProfile::RealHeadset);
    } else {
        model->faults().dnbusyAfterEachBlock = r.busy;
        model->options().busyPollMs = r.blockBusyMs;
        model->options().busyAnswersPerBlock = r.busyAnswers;
    }
    const std::string location = r.real ? headset.portPath() : "Corvane_00025B0A1B2C";

    std::vector<unsigned char> image(r.payloadSize + 16);
    for (unsigned long i = 0; i < r.payloadSize; i++)
        image[i] = static_cast<unsigned char>(i * 7 + (i >> 10));
    DfuAddSuffix(image.data(), image.size(), 0x1F6F, 0xFFFF, 0xFFFF);

    const uint64_t t0 = bus.nowMs();
    const double cpu0 = cpuSeconds();
    const eUsbApiStatus result =
        UsbApiPerformUpdate(location.c_str(), image.data(), image.size(), nullptr, ignoreProgress, 0, 75.0f);
    const double cpu = cpuSeconds() - cpu0;
    const uint64_t took = bus.nowMs() - t0;
    UsbClockSet(nullptr);

    // What the device mandates: the switch out of HID mode and one
    // re-enumeration per reset (detach into the loader, restart with the new
    // firmware), each as the delay before it left plus the time it was away;
    // busy blocks and the announced manifestation.
    const usbsim::Timing &t = personality.timing;
    const uint64_t resets = bus.count("usb_reset");
    const uint64_t awayMs = headset.offBusMs();
    const uint64_t leaveMs = t.leaveMs + resets * t.resetLeaveMs;
    const usbsim::DfuCounters &counters = model->counters();
    const uint64_t mandated = leaveMs + awayMs + counters.busyMs + model->options().manifestMs;
    const unsigned long blocks = (r.payloadSize + 1022) / 1023;

    std::printf("== %s\n", r.real ? "real headset (Debian libusb 0.1 behaviour, real-headset timing profile)"
                                   : "fast test timings");
    std::printf("result                 %d (%s), located by %s\n", result, UsbApiStatusString(result),
                location.c_str());
    std::printf("image                  %lu bytes, %lu blocks of 1023\n", r.payloadSize, blocks);
    std::printf("DNLOAD requests        %d (target %lu)\n", counters.dnloads, blocks + 1);
    std::printf("GETSTATUS requests     %d in DFU mode\n", counters.getStatus);
    std::printf("device-mandated time   %llu ms (leaving %llu, away %llu over %d enumerations, %llu resets, busy %llu, "
                "manifestation %u)\n",
                (unsigned long long)mandated, (unsigned long long)leaveMs, (unsigned long long)awayMs,
                headset.enumerations(), (unsigned long long)resets, (unsigned long long)counters.busyMs,
                model->options().manifestMs);
    std::printf("update took            %llu ms virtual\n", (unsigned long long)took);
    std::printf("ratio                  %.4f (target <= 1.02)\n", double(took) / double(mandated));
    std::printf("host CPU               %.3f s per MiB\n", cpu / (double(r.payloadSize) / (1024.0 * 1024.0)));
    std::printf("device firmware        %s\n",
                headset.store().get("firmware.bin") == std::vector<uint8_t>(image.begin(), image.end() - 16)
                    ? "equals the image"
                    : "DIFFERS");
    std::printf("resets while manifesting %d\n\n", model->resetsWhileManifesting());
    return result == e_usbapi_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    Run r;
    r.payloadSize = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 1024ul * 1024ul;
    r.busy = argc > 2;
    r.blockBusyMs = r.busy ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 0;
    r.busyAnswers = argc > 3 ? std::atoi(argv[3]) : 1;

    // The library's diagnostics would dominate the CPU figure; BENCH_VERBOSE
    // shows them, debug lines included.
    if (!std::getenv("BENCH_VERBOSE"))
        std::freopen("/dev/null", "w", stderr);
    else
        UsbApiSetLogLevel(USBAPI_LOG_LEVEL_DEBUG);

    r.real = false;
    int failed = run(r);
    r.real = true;
    failed |= run(r);
    return failed;
}
