// DFU 1.0 device model: the runtime interface of HCI mode (interface 2) and
// the DFU-mode interface (interface 0) of the maker's devices.
#include <algorithm>
#include <fstream>

#include "sim_internal.h"

namespace usbsim {

namespace {

// The values are the request codes on the wire. requestName() uses them as indexes, and control()
// takes ABORT as the highest one it handles.
enum Request : uint8_t {
    DETACH = 0,
    DNLOAD = 1,
    UPLOAD = 2,
    GETSTATUS = 3,
    CLRSTATUS = 4,
    GETSTATE = 5,
    ABORT = 6,
};

const char *requestName(uint8_t r)
{
    static const char *names[] = {"DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT"};
    return r < 7 ? names[r] : "unknown request";
}

// Indexed by the state byte, so the order must follow the numbers of the dfu:: states.
const char *stateName(uint8_t s)
{
    static const char *names[] = {"appIDLE",         "appDETACH",    "dfuIDLE",     "dfuDNLOAD-SYNC",
                                  "dfuDNBUSY",       "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                  "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR"};
    return s < 11 ? names[s] : "?";
}

} // namespace

// True for the whole of HCI mode, even when the detachStraightToIdle fault has put state_ into
// dfuIDLE; control() therefore looks at state_ as well.
bool DfuModel::runtime(const Device &dev) const { return const_cast<Device &>(dev).currentMode() == Mode::HCI; }

// Starts a new life of the device. The new generation number disarms timers set before it: their
// callbacks compare the number they captured and do nothing on a mismatch.
void DfuModel::enumerated(Device &dev)
{
    ++generation_;
    silent_ = false;
    if (dev.currentMode() == Mode::HCI) {
        state_ = dfu::appIDLE;
        status_ = dfu::OK;
        return;
    }
    // DFU mode starts idle (or in error, as a fault).
    startIdle();
    if (faults_.errorOnEntry) {
        state_ = dfu::dfuERROR;
        status_ = dfu::errUNKNOWN;
    }
}

void DfuModel::left(Device &) { ++generation_; }

// Forgets the current transfer, including the image received so far. A pending manifestation timer
// is not cancelled, but it finds dfuIDLE and does nothing.
void DfuModel::startIdle()
{
    state_ = dfu::dfuIDLE;
    status_ = dfu::OK;
    nextBlock_ = 0;
    image_.clear();
    uploadOffset_ = 0;
    busyAnswers_ = 0;
}

// Returns true with next set when the model picks the mode after the reset, false to leave that to
// the device. The manifestation is finished first because the device's rule depends on whether the
// firmware is valid.
bool DfuModel::reset(Device &dev, Mode &next)
{
    // Counted before finishManifestation() changes the state.
    if (state_ == dfu::dfuMANIFEST_SYNC || state_ == dfu::dfuMANIFEST)
        ++resetsWhileManifesting_;
    if ((state_ == dfu::dfuMANIFEST_SYNC || state_ == dfu::dfuMANIFEST) && options_.resetFinishesManifestation)
        finishManifestation(dev); // the device's own rule below then starts the new image
    if (dev.currentMode() == Mode::HCI && state_ == dfu::appDETACH) {
        next = Mode::DFU;
        if (faults_.detachNoReenumeration)
            dev.faults().neverReturn = true;
        return true;
    }
    return false; // the device's own rule: valid firmware starts the application
}

// Reads state_ as it is now, so callers set the new state first. The poll time is 24 bits, low
// byte first: 5000 ms is 0x88, 0x13, 0x00. Longer times are capped at 0xFFFFFF instead of wrapping
// to a short one.
std::vector<uint8_t> DfuModel::statusBytes(uint32_t poll) const
{
    poll = std::min<uint32_t>(poll, 0xFFFFFF);
    return {status_, static_cast<uint8_t>(poll), static_cast<uint8_t>(poll >> 8), static_cast<uint8_t>(poll >> 16),
            state_, 0};
}

// Records the violation before touching state_, so the message names the state in which the
// request came. The two application states survive a bad request; a DFU state turns into dfuERROR,
// which the host must clear with CLRSTATUS.
Reply DfuModel::invalid(Device &dev, const Setup &s)
{
    dev.violation(std::string("DFU ") + requestName(s.request) + " invalid in state " + stateName(state_));
    if (state_ >= dfu::dfuIDLE) {
        state_ = dfu::dfuERROR;
        status_ = dfu::errSTALLEDPKT;
    }
    return Reply::Stall;
}

// Enters dfuERROR without recording a violation; callers that blame the host do so themselves
// first.
Reply DfuModel::fail(uint8_t status)
{
    state_ = dfu::dfuERROR;
    status_ = status;
    return Reply::Stall;
}

Reply DfuModel::control(Device &dev, const Setup &s, std::vector<uint8_t> &data)
{
    // Drops the direction bit, so 0x21 (OUT) and 0xA1 (IN) both become 0x21, a class request to an
    // interface.
    const uint8_t kind = s.requestType & 0x7F;
    if (kind != 0x21 || s.request > ABORT)
        return Reply::Pass;
    // These three requests return data and must be IN; the others must be OUT.
    if (s.in() != (s.request == UPLOAD || s.request == GETSTATUS || s.request == GETSTATE))
        return invalid(dev, s);

    // Picks the state machine: DFU mode, or HCI mode once a DETACH has gone straight to dfuIDLE.
    const bool loader = !runtime(dev) || state_ >= dfu::dfuIDLE;
    // Counted before the faults and state checks, so requests that end in a stall count too.
    if (loader && s.request == DNLOAD)
        ++counters_.dnloads;
    if (loader && s.request == GETSTATUS)
        ++counters_.getStatus;

    if (faults_.stateQueryFails && (s.request == GETSTATUS || s.request == GETSTATE))
        return Reply::Stall;

    return loader ? dfuRequest(dev, s, data) : runtimeRequest(dev, s, data);
}

Reply DfuModel::runtimeRequest(Device &dev, const Setup &s, std::vector<uint8_t> &data)
{
    switch (s.request) {
    case GETSTATUS:
        if (faults_.runtimeStatusStalls)
            return Reply::Stall;
        data = statusBytes(0);
        return Reply::Ack;
    case GETSTATE:
        data = {state_};
        return Reply::Ack;
    case DETACH: {
        if (faults_.detachStraightToIdle) {
            // A loader that answers on the runtime interface at once.
            startIdle();
            return Reply::Ack;
        }
        state_ = dfu::appDETACH;
        // Without a reset inside the window the application carries on.
        const uint64_t gen = generation_;
        // The window is the time the host sent in wValue. With 1000, a reset after 400 ms finds
        // appDETACH and leads to DFU mode; after 1000 ms the state is appIDLE again and a reset no
        // longer does. The generation check keeps the timer from touching a device that has
        // re-enumerated since.
        dev.schedule(s.value, [this, gen] {
            if (gen == generation_ && state_ == dfu::appDETACH)
                state_ = dfu::appIDLE;
        });
        return Reply::Ack;
    }
    default:
        dev.violation(std::string("DFU ") + requestName(s.request) + " invalid in state " + stateName(state_));
        return Reply::Stall;
    }
}

Reply DfuModel::dfuRequest(Device &dev, const Setup &s, std::vector<uint8_t> &data)
{
    // Must come before the state checks, or a poll made after the announced time would still count
    // as too early.
    settleBusy(dev);
    // Lasts until the next enumerated(), which is what clears the flag.
    if (silent_)
        return Reply::Stall;
    if (state_ == dfu::dfuMANIFEST_WAIT_RESET && options_.manifestOnStatusRequest)
        return Reply::Stall; // it waits for its reset and answers nothing
    switch (s.request) {
    case DNLOAD: return download(dev, s, data);
    case GETSTATUS: return getStatus(dev, s, data);
    case GETSTATE:
        if (state_ == dfu::dfuDNBUSY || state_ == dfu::dfuMANIFEST)
            return invalid(dev, s);
        data = {state_};
        return Reply::Ack;
    case CLRSTATUS:
        if (state_ != dfu::dfuERROR)
            return invalid(dev, s);
        startIdle();
        return Reply::Ack;
    // Drops the blocks received so far. dfuERROR is not among the states, since CLRSTATUS is the
    // way out of it.
    case ABORT:
        if (state_ == dfu::dfuIDLE || state_ == dfu::dfuDNLOAD_SYNC || state_ == dfu::dfuDNLOAD_IDLE ||
            state_ == dfu::dfuMANIFEST_SYNC || state_ == dfu::dfuUPLOAD_IDLE) {
            startIdle();
            return Reply::Ack;
        }
        return invalid(dev, s);
    case UPLOAD: return upload(dev, s, data);
    default: return invalid(dev, s); // DETACH in DFU mode
    }
}

// The file is read at each call, so it can be created, changed or removed while a download runs.
// It holds the first block to keep busy: with 5, blocks 5 and up are held. A missing file holds
// nothing; one without a number leaves 0 and holds from block 0.
bool DfuModel::heldAt(int block) const
{
    if (faults_.holdFile.empty())
        return false;
    std::ifstream in(faults_.holdFile);
    if (!in)
        return false;
    int from = 0;
    in >> from;
    return block >= from;
}

// The busy state has no timer; it ends when the next request finds the time passed. With
// busyUntil_ at 1050, a GETSTATUS at 1049 is still a protocol error, one at 1050 is answered.
void DfuModel::settleBusy(Device &dev)
{
    if (state_ == dfu::dfuDNBUSY && dev.now() >= busyUntil_)
        state_ = dfu::dfuDNLOAD_SYNC;
}

// Takes a block only in dfuIDLE or dfuDNLOAD-IDLE. As each block leaves dfuDNLOAD-SYNC behind, the
// host has to poll GETSTATUS before the next one. A length of zero ends the download.
Reply DfuModel::download(Device &dev, const Setup &s, const std::vector<uint8_t> &data)
{
    if (state_ != dfu::dfuIDLE && state_ != dfu::dfuDNLOAD_IDLE)
        return invalid(dev, s);
    if (s.length == 0) {
        if (state_ != dfu::dfuDNLOAD_IDLE)
            return invalid(dev, s); // nothing to manifest
        if (faults_.finalDnloadStalls)
            return fail(dfu::errSTALLEDPKT);
        state_ = dfu::dfuMANIFEST_SYNC;
        manifestStarted_ = false;
        // Otherwise the manifestation starts with the first GETSTATUS, in getStatus().
        if (!options_.manifestOnStatusRequest)
            startManifestation(dev);
        return Reply::Ack;
    }
    // Keeps the limit equal to the size that the descriptors announce.
    const uint16_t transferSize = dev.bus().impl().behaviour.realDfuDescriptors
                                      ? std::min<uint16_t>(options_.transferSize, 1023)
                                      : options_.transferSize;
    if (s.length > transferSize) {
        dev.violation("DFU DNLOAD of " + std::to_string(s.length) + " bytes exceeds wTransferSize");
        return fail(dfu::errSTALLEDPKT);
    }
    const int block = s.value;
    // wValue has 16 bits while the counter runs on, so after block 65535 the expected number is 0
    // again.
    if (options_.checkBlockNumbers && block != static_cast<int>(nextBlock_ & 0xFFFF)) {
        dev.violation("DFU DNLOAD block " + std::to_string(block) + ", expected " + std::to_string(nextBlock_));
        return fail(dfu::errSTALLEDPKT);
    }
    if (faults_.unplugAtBlock == block) {
        // The fault fires once: -1 matches no block number. The other per-block faults reset
        // themselves the same way.
        faults_.unplugAtBlock = -1;
        dev.unplugNow();
        return Reply::Stall;
    }
    if (faults_.dnloadStallAtBlock == block) {
        faults_.dnloadStallAtBlock = -1;
        return fail(dfu::errSTALLEDPKT);
    }
    // Placed after the checks, so a refused first block leaves the old firmware valid.
    if (dev.firmwareValid()) {
        dev.setFirmwareValid(false); // from the first block on the old firmware is gone
    }
    image_.insert(image_.end(), data.begin(), data.end());
    lastBlock_ = block;
    ++nextBlock_;
    ++blocksReceived_;
    busyAnswers_ = 0;
    state_ = dfu::dfuDNLOAD_SYNC;
    return Reply::Ack;
}

// Not a plain query: polling is what moves a download from dfuDNLOAD-SYNC to busy or idle, and a
// manifestation from its sync state onwards. The state is set before statusBytes(), which reports
// it.
Reply DfuModel::getStatus(Device &dev, const Setup &s, std::vector<uint8_t> &data)
{
    switch (state_) {
    case dfu::dfuDNLOAD_SYNC:
        if (faults_.getStatusFailAtBlock == lastBlock_) {
            faults_.getStatusFailAtBlock = -1;
            return Reply::Stall;
        }
        if (faults_.errorStatusAtBlock == lastBlock_) {
            faults_.errorStatusAtBlock = -1;
            state_ = dfu::dfuERROR;
            status_ = dfu::errWRITE;
            data = statusBytes(0);
            return Reply::Ack;
        }
        if (heldAt(lastBlock_)) {
            // Busy for as long as the hold lasts, not for a set time: the
            // poll time-out is announced, but a poll that comes a clock tick
            // early is answered busy again rather than taken as an error.
            state_ = dfu::dfuDNBUSY;
            // Already elapsed, so the next request falls back to dfuDNLOAD-SYNC and a GETSTATUS
            // reads the hold file again.
            busyUntil_ = dev.now();
            counters_.busyMs += options_.busyPollMs;
            data = statusBytes(options_.busyPollMs);
            return Reply::Ack;
        }
        // With busyAnswersPerBlock at 2, polls one and two raise the count to 1 and 2 and answer
        // busy, and the third goes on to dfuDNLOAD-IDLE. A negative value sets no limit, so the
        // block stays busy as long as the fault is on.
        if (faults_.dnbusyAfterEachBlock &&
            (options_.busyAnswersPerBlock < 0 || busyAnswers_ < options_.busyAnswersPerBlock)) {
            if (options_.busyAnswersPerBlock >= 0)
                ++busyAnswers_;
            state_ = dfu::dfuDNBUSY;
            busyUntil_ = dev.now() + options_.busyPollMs;
            counters_.busyMs += options_.busyPollMs;
            data = statusBytes(options_.busyPollMs);
            return Reply::Ack;
        }
        state_ = dfu::dfuDNLOAD_IDLE;
        // The poll time-out after a block announces the manifestation time.
        data = statusBytes(options_.manifestMs);
        return Reply::Ack;
    case dfu::dfuDNBUSY:
        // Polled before the announced time-out: a DFU protocol error.
        return invalid(dev, s);
    case dfu::dfuDNLOAD_IDLE:
        data = statusBytes(options_.manifestMs);
        return Reply::Ack;
    case dfu::dfuMANIFEST_SYNC:
    case dfu::dfuMANIFEST: {
        if (faults_.stallStatusDuringManifest)
            return Reply::Stall;
        if (!manifestStarted_)
            startManifestation(dev); // not tolerant: manifests once the host asked
        // Negative means the fault is off. With 0 this poll already stalls; with 2, two polls are
        // answered and the second sets silent_, so the third stalls in dfuRequest().
        if (faults_.silentAfterManifestAnswers == 0) {
            faults_.silentAfterManifestAnswers = -1;
            silent_ = true;
            return Reply::Stall;
        }
        state_ = dfu::dfuMANIFEST;
        // Tested first because the times are unsigned: a poll after manifestDone_ reports 0 rather
        // than a huge wrapped value.
        const uint64_t left = manifestDone_ > dev.now() ? manifestDone_ - dev.now() : 0;
        data = statusBytes(static_cast<uint32_t>(left));
        if (faults_.silentAfterManifestAnswers > 0 && --faults_.silentAfterManifestAnswers == 0) {
            faults_.silentAfterManifestAnswers = -1;
            silent_ = true;
        }
        return Reply::Ack;
    }
    default:
        data = statusBytes(0);
        return Reply::Ack;
    }
}

// A negative actualManifestMs means the work takes as long as announced; otherwise the real
// duration can differ from the manifestMs that the host was told after a block.
void DfuModel::startManifestation(Device &dev)
{
    const uint32_t takes = options_.actualManifestMs >= 0 ? static_cast<uint32_t>(options_.actualManifestMs)
                                                          : options_.manifestMs;
    manifestDone_ = dev.now() + takes;
    manifestStarted_ = true;
    const uint64_t gen = generation_;
    Device *d = &dev;
    dev.schedule(takes, [this, gen, d] {
        // An abort, or a reset that finished the job early, has left these two states, so the work
        // is not done twice.
        if (gen == generation_ && (state_ == dfu::dfuMANIFEST_SYNC || state_ == dfu::dfuMANIFEST))
            finishManifestation(*d);
    });
}

// Runs from the timer or from reset(). A rejected image leaves the store as it was, but the
// firmware stays invalid since the first block cleared it. With rejectImage set the acceptImage
// callback is not asked; without a callback the image is accepted.
void DfuModel::finishManifestation(Device &dev)
{
    const bool accepted = !faults_.rejectImage && (!options_.acceptImage || options_.acceptImage(image_));
    if (!accepted) {
        state_ = dfu::dfuERROR;
        status_ = dfu::errFIRMWARE;
        return;
    }
    dev.store().set("firmware.bin", image_);
    dev.setFirmwareValid(true);
    ++manifestations_;
    state_ = options_.manifestationTolerant && !options_.manifestOnStatusRequest ? dfu::dfuIDLE
                                                                                 : dfu::dfuMANIFEST_WAIT_RESET;
    status_ = dfu::OK;
    nextBlock_ = 0;
}

// Hands out the stored firmware in pieces, with uploadOffset_ as the position between requests;
// the block number in wValue is not looked at.
Reply DfuModel::upload(Device &dev, const Setup &s, std::vector<uint8_t> &data)
{
    if (state_ != dfu::dfuIDLE && state_ != dfu::dfuUPLOAD_IDLE)
        return invalid(dev, s);
    std::vector<uint8_t> fw = dev.store().get("firmware.bin");
    fw.resize(fw.size() + faults_.uploadExtraBytes, 0xFF);
    if (state_ == dfu::dfuIDLE)
        uploadOffset_ = 0;
    const size_t n = std::min<size_t>(s.length, fw.size() - std::min(fw.size(), uploadOffset_));
    data.assign(fw.begin() + static_cast<long>(uploadOffset_), fw.begin() + static_cast<long>(uploadOffset_ + n));
    uploadOffset_ += n;
    // A short answer ends the upload. For 1500 bytes read in 1024s, the first gives 1024 and stays
    // in dfuUPLOAD-IDLE, the second gives 476 and returns to dfuIDLE. For 2048 bytes a third,
    // empty answer is the end.
    state_ = n < s.length ? dfu::dfuIDLE : dfu::dfuUPLOAD_IDLE;
    return Reply::Ack;
}

} // namespace usbsim
