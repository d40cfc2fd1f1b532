// Benchmark (run on demand): a full firmware update of a simulated headset
// from HID mode with a 1 MiB image, on the simulator's virtual clock.
//
// Prints the DFU request counts, the time the device itself mandates (poll
// time-outs of busy blocks, manifestation, re-enumerations), the virtual time
// the update took, their ratio, and the host CPU time per MiB.
//
//   dfu_update_bench [image-bytes] [block-busy-ms [busy-answers-per-block]]
//
// With block-busy-ms given (0 included) the device answers dfuDNBUSY after
// each block, announcing that poll time-out, busy-answers-per-block times
// (1 unless given); without it the device is never busy.
#include "usbapi_internal.h"
#include "usbsim.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void ignoreProgress(void *, int, eUsbApiStatus) {}

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    const unsigned long payloadSize = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 1024ul * 1024ul;
    const bool busy = argc > 2;
    const uint32_t blockBusyMs = busy ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 0;
    const int busyAnswers = argc > 3 ? std::atoi(argv[3]) : 1;

    // The library's diagnostics would dominate the CPU figure; BENCH_VERBOSE
    // shows them, debug lines included.
    if (!std::getenv("BENCH_VERBOSE"))
        std::freopen("/dev/null", "w", stderr);
    else
        UsbApiSetLogLevel(USBAPI_LOG_LEVEL_DEBUG);

    usbsim::Bus bus;
    UsbClockSet(bus.usbClock());
    usbsim::Personality personality = usbsim::hidReportsHeadset(0x03, "Corvane_00025B0A1B2C");
    usbsim::Device &headset = bus.add(personality);
    auto model = headset.model<usbsim::DfuModel>();
    model->faults().dnbusyAfterEachBlock = busy;
    model->options().busyPollMs = blockBusyMs;
    model->options().busyAnswersPerBlock = busyAnswers;

    std::vector<unsigned char> image(payloadSize + 16);
    for (unsigned long i = 0; i < payloadSize; i++)
        image[i] = static_cast<unsigned char>(i * 7 + (i >> 10));
    DfuAddSuffix(image.data(), image.size(), 0x1F6F, 0xFFFF, 0xFFFF);

    const uint64_t t0 = bus.nowMs();
    const double cpu0 = cpuSeconds();
    const eUsbApiStatus result = UsbApiPerformUpdate("Corvane_00025B0A1B2C", image.data(), image.size(), nullptr,
                                                     ignoreProgress, 0, 75.0f);
    const double cpu = cpuSeconds() - cpu0;
    const uint64_t took = bus.nowMs() - t0;
    UsbClockSet(nullptr);

    // What the device mandates: the switch out of HID mode, one re-enumeration
    // per reset (detach into the loader, restart with the new firmware), busy
    // blocks and the announced manifestation.
    const usbsim::Timing &t = personality.timing;
    const uint64_t switchMs = t.leaveMs + t.returnMs;
    const uint64_t resets = bus.count("usb_reset");
    const uint64_t resetMs = resets * (t.resetLeaveMs + t.resetReturnMs);
    const usbsim::DfuCounters &counters = model->counters();
    const uint64_t mandated = switchMs + resetMs + counters.busyMs + model->options().manifestMs;
    const unsigned long blocks = (payloadSize + 1022) / 1023;

    std::printf("result                 %d (%s)\n", result, UsbApiStatusString(result));
    std::printf("image                  %lu bytes, %lu blocks of 1023\n", payloadSize, blocks);
    std::printf("DNLOAD requests        %d (target %lu)\n", counters.dnloads, blocks + 1);
    std::printf("GETSTATUS requests     %d in DFU mode\n", counters.getStatus);
    std::printf("device-mandated time   %llu ms (switch %llu, %llu resets %llu, busy %llu, manifestation %u)\n",
                (unsigned long long)mandated, (unsigned long long)switchMs, (unsigned long long)resets,
                (unsigned long long)resetMs, (unsigned long long)counters.busyMs, model->options().manifestMs);
    std::printf("update took            %llu ms virtual\n", (unsigned long long)took);
    std::printf("ratio                  %.4f (target <= 1.02)\n", double(took) / double(mandated));
    std::printf("host CPU               %.3f s per MiB\n", cpu / (double(payloadSize) / (1024.0 * 1024.0)));
    std::printf("device firmware        %s\n",
                headset.store().get("firmware.bin") == std::vector<uint8_t>(image.begin(), image.end() - 16)
                    ? "equals the image"
                    : "DIFFERS");
    return result == e_usbapi_ok ? 0 : 1;
}
