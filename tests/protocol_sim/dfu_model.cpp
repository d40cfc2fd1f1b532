/*
 * Simulates a headset's DFU side for the update tests: Runtime answers in HCI mode and Loader in
 * DFU mode, both working on one shared Model. A DETACH followed by a bus reset takes the device
 * from the first to the second. There the host sends numbered blocks, polling the status after
 * each, and an empty block starts manifestation, after which the received bytes become the
 * firmware. Time comes from the simulated device, and the fault fields of the Model turn single
 * steps into stalls, errors or an unplug.
 */
#include "dfu_model.h"

namespace dfumodel {

namespace {

// Request numbers and states carry the values of the USB DFU standard, since they go over the
// simulated wire as they are.
enum { DETACH = 0, DNLOAD = 1, UPLOAD = 2, GETSTATUS = 3, CLRSTATUS = 4, GETSTATE = 5 };
enum {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuERROR = 10
};
enum { OK = 0x00, errWRITE = 0x03, errFIRMWARE = 0x0A, errSTALLEDPKT = 0x0F };
constexpr size_t kTransferSize = 1024;
// One less than the download block, so upload offsets must be worked out with this size.
constexpr size_t kUploadBlock = 1023;

// Builds the six-byte GETSTATUS answer. The poll time takes three bytes, low byte first: 1000 ms
// is 0x3E8 and goes out as 0xE8 0x03 0x00.
std::vector<uint8_t> statusBytes(int status, uint32_t poll, int state)
{
    return { static_cast<uint8_t>(status), static_cast<uint8_t>(poll), static_cast<uint8_t>(poll >> 8),
             static_cast<uint8_t>(poll >> 16), static_cast<uint8_t>(state), 0 };
}

// The DFU interface of the running firmware; it knows just the two states appIDLE and appDETACH.
class Runtime : public usbsim::InterfaceHandler {
public:
    explicit Runtime(std::shared_ptr<Model> m) : m_(std::move(m)) {}

    usbsim::Reply control(usbsim::Device &dev, const usbsim::Setup &s, std::vector<uint8_t> &data) override
    {
        if (s.requestType == 0xA1 && s.request == GETSTATUS) {
            if (m_->faults.runtimeStatusStalls)
                return usbsim::Reply::Stall;
            data = statusBytes(OK, 0, m_->runtimeState);
            return usbsim::Reply::Ack;
        }
        if (s.requestType == 0xA1 && s.request == GETSTATE) {
            data = { static_cast<uint8_t>(m_->runtimeState) };
            return usbsim::Reply::Ack;
        }
        if (s.requestType == 0x21 && s.request == DETACH) {
            m_->runtimeState = appDETACH;
            return usbsim::Reply::Ack;
        }
        return usbsim::Reply::Stall;
    }
    void enumerated(usbsim::Device &) override { m_->runtimeState = appIDLE; }
    // A reset leads into the loader just when DETACH came before it; otherwise the mode is kept.
    bool reset(usbsim::Device &, usbsim::Mode &next) override
    {
        if (m_->runtimeState != appDETACH)
            return false;
        next = usbsim::Mode::DFU;
        return true;
    }

private:
    std::shared_ptr<Model> m_;
};

// The loader's state machine. A request that is unknown, has the wrong type or comes in the wrong
// state stalls and leaves the device in dfuERROR until CLRSTATUS or a new enumeration.
class Loader : public usbsim::InterfaceHandler {
public:
    explicit Loader(std::shared_ptr<Model> m) : m_(std::move(m)) {}

    usbsim::Reply control(usbsim::Device &dev, const usbsim::Setup &s, std::vector<uint8_t> &data) override
    {
        Model &m = *m_;
        switch (s.request) {
        case GETSTATUS:
            if (s.requestType != 0xA1)
                break;
            m.counters.getStatus++;
            return getStatus(dev, data);
        case GETSTATE:
            if (s.requestType != 0xA1)
                break;
            data = { static_cast<uint8_t>(m.state) };
            return usbsim::Reply::Ack;
        case CLRSTATUS:
            if (s.requestType != 0x21)
                break;
            m.state = dfuIDLE;
            m.status = OK;
            return usbsim::Reply::Ack;
        case DNLOAD:
            if (s.requestType != 0x21)
                break;
            m.counters.dnloads++;
            return dnload(dev, s, data);
        case UPLOAD: {
            if (s.requestType != 0xA1 || m.state != dfuIDLE)
                break;
            size_t offset = static_cast<size_t>(s.value) * kUploadBlock;
            // A block past the end gives no data, and the last one is short: of 20000 bytes,
            // blocks 0 to 18 bring 1023 each and block 19 the remaining 563.
            size_t n = offset >= m.firmware.size() ? 0 : std::min(kUploadBlock, m.firmware.size() - offset);
            data.assign(m.firmware.begin() + static_cast<long>(offset),
                        m.firmware.begin() + static_cast<long>(offset + n));
            return usbsim::Reply::Ack;
        }
        default:
            break;
        }
        // Reached by each break above, so a refused request also changes the state.
        return fail(errSTALLEDPKT);
    }

    // A reset during manifestation does not stop it: the device finishes
    // and boots the new firmware.
    bool reset(usbsim::Device &dev, usbsim::Mode &) override
    {
        Model &m = *m_;
        if ((m.state == dfuMANIFEST_SYNC || m.state == dfuMANIFEST) && !m.faults.rejectImage) {
            // Taken over here because the next enumeration clears the received bytes.
            m.firmware = m.received;
            m.counters.manifestations++;
            dev.setFirmwareValid(true);
        }
        return false;
    }

    // Block numbering and the received bytes start over here and not on CLRSTATUS, so a new
    // download from block 0 needs an enumeration first.
    void enumerated(usbsim::Device &) override
    {
        Model &m = *m_;
        m.state = m.faults.errorOnEntry ? dfuERROR : dfuIDLE;
        m.status = m.faults.errorOnEntry ? errWRITE : OK;
        m.nextBlock = 0;
        m.lastBlock = -1;
        m.received.clear();
    }

private:
    usbsim::Reply fail(int status)
    {
        m_->state = dfuERROR;
        m_->status = status;
        return usbsim::Reply::Stall;
    }

    usbsim::Reply dnload(usbsim::Device &dev, const usbsim::Setup &s, const std::vector<uint8_t> &data)
    {
        Model &m = *m_;
        if (m.state != dfuIDLE && m.state != dfuDNLOAD_IDLE) {
            dev.violation("DFU_DNLOAD in state " + std::to_string(m.state));
            return fail(errSTALLEDPKT);
        }
        // An empty block ends the download and is valid just after at least one data block has
        // been accepted and polled to dfuDNLOAD_IDLE.
        if (data.empty()) {
            if (m.state != dfuDNLOAD_IDLE || m.faults.finalDnloadStalls)
                return fail(errSTALLEDPKT);
            m.state = dfuMANIFEST_SYNC;
            m.manifestDone = dev.now() + m.timing.manifestMs + m.faults.manifestExtraMs;
            return usbsim::Reply::Ack;
        }
        // Blocks must arrive in sequence from 0; a repeated or skipped number is refused.
        if (s.value != m.nextBlock || data.size() > kTransferSize)
            return fail(errSTALLEDPKT);
        if (s.value == m.faults.unplugAtBlock) {
            // Disarmed after one use, so that a later attempt can get past this block.
            m.faults.unplugAtBlock = -1;
            dev.schedule(0, [&dev] { dev.unplug(); });
            return usbsim::Reply::Stall;
        }
        if (s.value == m.faults.dnloadStallAtBlock)
            return fail(errWRITE);
        // Tested before the insert, so it fires on the first block accepted; from then on a
        // broken-off update leaves the device without valid firmware.
        if (m.received.empty())
            dev.setFirmwareValid(false); // the old firmware is being overwritten
        m.received.insert(m.received.end(), data.begin(), data.end());
        m.lastBlock = s.value;
        m.nextBlock++;
        // A GETSTATUS after the busy time has to move the state on to dfuDNLOAD_IDLE; a block sent
        // before that is recorded as a violation.
        m.state = dfuDNLOAD_SYNC;
        m.busyUntil = dev.now() + m.timing.blockBusyMs;
        return usbsim::Reply::Ack;
    }

    // Time-driven changes of state happen here, when the host asks: nothing moves on between two
    // polls.
    usbsim::Reply getStatus(usbsim::Device &dev, std::vector<uint8_t> &data)
    {
        Model &m = *m_;
        switch (m.state) {
        case dfuDNLOAD_SYNC:
        case dfuDNBUSY:
            // The state is left alone, so later polls for this block stall as well while the fault
            // is set.
            if (m.lastBlock == m.faults.getStatusStallAfterBlock)
                return usbsim::Reply::Stall;
            if (m.lastBlock == m.faults.errorStatusAfterBlock) {
                m.state = dfuERROR;
                m.status = errWRITE;
                break;
            }
            if (dev.now() < m.busyUntil) {
                // Counted at the first poll of a block alone, or repeated polls would add the same
                // wait again.
                if (m.state == dfuDNLOAD_SYNC)
                    m.counters.busyMs += m.busyUntil - dev.now();
                m.state = dfuDNBUSY;
                data = statusBytes(OK, static_cast<uint32_t>(m.busyUntil - dev.now()), dfuDNBUSY);
                return usbsim::Reply::Ack;
            }
            m.state = dfuDNLOAD_IDLE;
            // The manifestation time is already announced here, before the host sends the empty
            // block.
            data = statusBytes(OK, m.timing.manifestMs, dfuDNLOAD_IDLE);
            return usbsim::Reply::Ack;
        case dfuMANIFEST_SYNC:
        case dfuMANIFEST:
            if (dev.now() < m.manifestDone) {
                m.state = dfuMANIFEST;
                data = statusBytes(OK, static_cast<uint32_t>(m.manifestDone - dev.now()), dfuMANIFEST);
                return usbsim::Reply::Ack;
            }
            // Looked at once the time is up, so a rejected image still goes through the whole
            // manifestation wait.
            if (m.faults.rejectImage) {
                m.state = dfuERROR;
                m.status = errFIRMWARE;
                break;
            }
            m.firmware = m.received;
            m.counters.manifestations++;
            dev.setFirmwareValid(true);
            m.state = dfuIDLE;
            m.status = OK;
            break;
        default:
            break;
        }
        // Cases that left the switch by break report the state and status they have just set.
        data = statusBytes(m.status, 0, m.state);
        return usbsim::Reply::Ack;
    }

    std::shared_ptr<Model> m_;
};

} // namespace

// Both handlers hold the same Model, so faults, counters and firmware carry over when the device
// changes mode, and the test can set and read them through the returned pointer.
std::shared_ptr<Model> Model::attach(usbsim::Device &device)
{
    auto model = std::make_shared<Model>();
    device.addHandler(usbsim::Mode::HCI, 2, std::make_shared<Runtime>(model));
    device.addHandler(usbsim::Mode::DFU, 0, std::make_shared<Loader>(model));
    return model;
}

} // namespace dfumodel
