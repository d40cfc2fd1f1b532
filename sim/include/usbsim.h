// Simulated USB bus with the maker's headsets, behind the libusb 0.1 API.
//
// The usbsim library exports the usb_* functions of <usb.h> over the active
// Bus. A test creates a Bus (it becomes the active one), adds devices, points
// the protocol library's clock seam at the bus clock and runs the code under
// test unchanged:
//
//     usbsim::Bus bus;
//     UsbClockSet(bus.usbClock());
//     usbsim::Device& headset = bus.add(usbsim::hidReportsHeadset(0x03));
//     ... call the USB library ...
//     EXPECT_EQ(headset.mode(), usbsim::Mode::HCI);
//
// Device behaviour beyond the core (DFU, BCCMD/PS store, bulk text channel,
// serial-flash update mode) plugs in as InterfaceHandler objects per mode and
// interface number. All control-API calls are thread-safe (one bus lock, the
// lock every usb_* call takes): a test may change a device while the program's
// threads use it, as hardware changes under a program. State reached through
// references (faults(), options(), personality(), a model's PS store or
// flash, its counters) is read or changed under `hold()` of the device or bus
// while other threads use the bus. Handler callbacks run with that lock held
// and must not call usb_*.
#ifndef USBSIM_H
#define USBSIM_H

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usbclock.h"

namespace usbsim {

constexpr uint16_t kCorvaneVendor = 0x1F6F;
constexpr uint16_t kHciProduct = 0x8000;

// Device modes, numbered as the USB library numbers them.
enum class Mode { None = 0, HID = 1, HCI = 2, DFU = 3, HIDSFU = 4 };

// The bus lock, held: what `hold()` gives (recursive, so the control API may
// be called while holding it).
using Hold = std::unique_lock<std::recursive_mutex>;
const char *modeName(Mode mode);

// Descriptor family of the HID (application) mode.
enum class HidFamily {
    Reports, // interface 0 HID, interrupt IN 0x81 only; switched by SET_REPORT
    Bulk,    // interface 0 HID + bulk channels 0x86/0x06 and 0x8A/0x0A
    Dongle,  // audio interfaces 0-3, HID on interface 4
};

struct Timing {
    uint32_t leaveMs = 50;       // switch command received -> device leaves the bus
    uint32_t returnMs = 500;     // left the bus -> enumerated in the new mode
    uint32_t resetLeaveMs = 0;   // usb_reset -> device leaves the bus
    uint32_t resetReturnMs = 300;
};

// What a headset is: identities and descriptor family. Copied into the device.
struct Personality {
    std::string name = "headset"; // label in transcripts, folder in a state directory
    uint16_t vendorId = kCorvaneVendor;
    uint16_t hidProduct = 0x0003;
    HidFamily family = HidFamily::Reports;
    uint16_t hidsfuProduct = 0x0013;      // product id in serial-flash update mode
    uint16_t bcdDevice = 0x0100;
    std::string serial = "Corvane_00025B0A1B2C"; // factory serial; empty: no serial string
    uint8_t hciInterfaceClass = 0xFF;     // HCI interface 0 class (0xFF or 0xE0)
    std::string productName = "Corvane Headset";
    Timing timing;
};

// Ready-made personalities.
Personality hidReportsHeadset(uint16_t product = 0x0003, const std::string &serial = "Corvane_00025B0A1B2C");
Personality hidBulkHeadset(uint16_t product = 0x0041, const std::string &serial = "Corvane_00025B0A1B2D");
Personality dongle(const std::string &serial = "Corvane_00025B0A1B2E");
Personality foreignDevice(uint16_t vendor = 0x046D, uint16_t product = 0xC52B);

// Faults of one device. Counters count down as they fire.
struct Faults {
    int openFailures = 0;             // usb_open returns NULL, errno = openErrno
    int openErrno = EACCES;
    int claimFailures = 0;            // usb_claim_interface fails with -claimErrno
    int claimInterface = -1;          // ... only on this interface (-1: any)
    int claimErrno = EBUSY;
    int setConfigurationFailures = 0; // usb_set_configuration fails with -EIO
    uint64_t unplugAtCall = 0;        // unplug just before the bus's N-th usb_* call (1-based)
    int64_t replugAfterMs = -1;       // after a fault unplug, plug in again after this long
    bool ignoreSwitch = false;        // mode-switch commands are accepted but not acted on
    Mode returnMode = Mode::None;     // a switch or reset ends in this mode instead
    bool neverReturn = false;         // once off the bus, the device stays away
    uint32_t lingerAfterResetMs = 0;  // still enumerated this long after usb_reset
    int stickyDfuResets = 0;          // the next N resets in DFU mode come back in DFU
    bool resetReportsNotFound = false; // usb_reset answers -ENOENT (descriptors changed)
    bool serialStallInDfu = false;    // serial string unreadable (stall) in DFU mode
};

struct BusFaults {
    int findDevicesFailures = 0; // usb_find_devices returns -EIO this many times
    int findBussesFailures = 0;  // usb_find_busses returns -EIO this many times
};

// A class/vendor control request as the device sees it.
struct Setup {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    bool in() const { return requestType & 0x80; }
};

enum class Reply {
    Pass,  // not mine: offer to the next handler
    Ack,   // accepted (IN: data filled)
    Stall, // protocol stall: the host gets -EPIPE
    Nak,   // OUT transfers only: not accepted yet, offer again later
};

class Device;

// Device-side behaviour of one interface in one mode. Several handlers may
// sit on one interface; the first that does not Pass decides.
class InterfaceHandler {
public:
    virtual ~InterfaceHandler() = default;
    // Class or vendor control request addressed to this interface. For IN
    // requests fill `data` (the core truncates it to wLength).
    virtual Reply control(Device &dev, const Setup &setup, std::vector<uint8_t> &data) { return Reply::Pass; }
    // Bulk or interrupt OUT transfer to an endpoint of this interface.
    virtual Reply out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data) { return Reply::Pass; }
    // The device was enumerated in this handler's mode.
    virtual void enumerated(Device &dev) {}
    // The device leaves the bus (switch, reset, unplug).
    virtual void left(Device &dev) {}
    // usb_reset while the device is in this handler's mode: set `next` to
    // override the mode the device comes back in and return true.
    virtual bool reset(Device &dev, Mode &next) { return false; }
};

// Named byte blobs of device state (firmware image, PS store, flash), kept in
// the state directory when one is set. Each call takes the bus lock.
class Store {
public:
    bool has(const std::string &name) const;
    std::vector<uint8_t> get(const std::string &name) const;
    std::string text(const std::string &name) const;
    void set(const std::string &name, const std::vector<uint8_t> &data);
    void setText(const std::string &name, const std::string &text);
    void erase(const std::string &name);
    std::vector<std::string> names() const;

private:
    friend class Bus;
    friend class Device;
    Hold lock() const;
    std::recursive_mutex *busLock_ = nullptr;
    std::map<std::string, std::vector<uint8_t>> blobs_;
    bool dirty_ = false;
};

// One call through the usb_* API.
struct CallRecord {
    uint64_t seq;             // 1-based call number on the bus
    uint64_t timeMs;          // bus clock at the call
    std::string call;         // "usb_control_msg", ...
    std::string device;       // device name, "" when none
    std::string args;         // readable arguments
    std::vector<uint8_t> data; // bytes sent, or bytes received
    int result;
    std::string text() const; // one line
};

class Clock {
public:
    static constexpr uint64_t kNotKickable = UINT64_MAX;
    virtual ~Clock() = default;
    virtual uint64_t nowMs() = 0;
    // Sleep on this clock until `deadlineMs` or until kick() is called after
    // kickGeneration() returned `generation` (kNotKickable: only the deadline).
    virtual void sleepUntil(uint64_t deadlineMs, uint64_t generation) = 0;
    virtual uint64_t kickGeneration() = 0;
    virtual void kick() = 0;
    void sleepMs(uint32_t ms); // full sleep, not cut short by kicks
    // The protocol library's clock seam bound to this clock.
    const UsbClock *usbClock() const { return &usbClock_; }

protected:
    Clock();

private:
    UsbClock usbClock_;
};

enum class ClockKind {
    Virtual, // discrete test time (see README: advances only when every thread waits)
    Real,    // monotonic clock, real waits (preloaded into the program)
};

enum class FileNames {
    PerPort,      // stable per port ("1-<port>"), as the host's locations assume
    DeviceNumber, // "%03d" device number: new at each enumeration, like the Linux library
};

// How the bus and its devices behave where Debian's libusb 0.1 (2:0.1.12,
// direct usbfs) and a real headset are less kind than a test would like.
// `real()` follows them; `kind()` is the older behaviour, for a test that is
// not about these points and needs it explicitly.
struct Behaviour {
    FileNames fileNames = FileNames::PerPort;
    bool rootHub = false;            // the bus list starts with the root hub (device 001, vendor 0x1D6B)
    // Kernel drivers bound at each enumeration: usbhid on HID interfaces,
    // btusb on HCI interfaces 0 and 1, snd-usb-audio on the dongle's audio
    // interfaces. Until usb_detach_kernel_driver_np, claims, class requests
    // to such an interface and transfers on its endpoints give -EBUSY, and
    // btusb takes the HCI events.
    bool kernelDrivers = false;
    bool timeoutDropsData = false;   // a time-out gives -ETIMEDOUT, data that came before it is lost
    bool goneIsNoDev = false;        // a device that left the bus gives -ENODEV (usbfs), else -ENXIO
    uint16_t hciEventPacket = 64;    // wMaxPacketSize of HCI interrupt IN 0x81 (16 on the chip)
    bool hciEventZlp = true;         // a zero-length packet after an HCI event that fills whole packets
    // DFU descriptors as the chip reports them: wTransferSize 1023 and
    // interface protocol 0 in runtime and DFU mode (else 1024, protocols 1/2).
    bool realDfuDescriptors = false;
    // BCCMD as the chip does it: the frame's length word checked (bad
    // request otherwise), the store bits of PS requests honoured, values in
    // the RAM store lost when the chip restarts.
    bool bccmdChecks = false;

    static Behaviour kind();
    static Behaviour real();
};

// Timings of a real headset: answers after a few milliseconds, each DFU
// block busy while it is written to flash, re-enumeration after 1-3 s
// (varying from one enumeration to the next). Applied to a device and its
// models; `fast` (the default of a new device) keeps the quick test timings.
enum class TimingProfile { Fast, RealHeadset };

class Bus;

class Device {
public:
    // --- control API (takes the bus lock) ---
    const std::string &name() const { return personality_.name; }
    Mode mode() const;          // mode on the bus now; None while away
    bool present() const;
    std::string fileName() const; // the library's file name; "" while away
    std::string portPath() const; // "1-<port>", the port path in the simulated sysfs (also while away)
    // Kernel driver bound to an interface now ("" none; see Behaviour::kernelDrivers).
    std::string kernelDriver(int interfaceNumber) const;
    void setTimingProfile(TimingProfile profile);
    std::string serial() const;   // serial reported in the current enumeration
    int port() const { return port_; }
    int enumerations() const;     // how often it appeared on the bus
    uint64_t offBusMs() const;    // bus-clock time spent away between leaving and coming back
    void unplug();                // leaves the bus at once
    void unplugAfter(uint32_t ms); // leaves the bus after this long on the bus clock (faults.replugAfterMs applies)
    void replug();                // boots: HID, or DFU when the firmware is invalid
    void setMode(Mode mode);      // re-enumerate at once in this mode (test setup)
    bool firmwareValid() const;
    void setFirmwareValid(bool valid);
    void addHandler(Mode mode, int interfaceNumber, std::shared_ptr<InterfaceHandler> handler);
    // The bus lock, for reading or changing what the references below reach
    // while other threads use the bus: `auto held = dev.hold(); dev.faults().x = 1;`
    Hold hold() const;
    // Test-side access (under hold() while other threads use the bus).
    Personality &personality() { return personality_; }
    Faults &faults() { return faults_; }
    Store &store() { return store_; }

    // --- for handlers (bus lock held) ---
    Bus &bus() { return *bus_; }
    uint64_t now() const;
    Mode currentMode() const { return mode_; }
    // Run `fn` after `delayMs` unless the device left the bus meanwhile.
    void schedule(uint32_t delayMs, std::function<void()> fn);
    // Queue an IN transfer on `endpoint`, split into max-packet packets, ready
    // after `delayMs`. `zlp`: end a transfer of a multiple of 64 with a
    // zero-length packet (an empty `bytes` with zlp queues one ZLP).
    void sendIn(uint8_t endpoint, const std::vector<uint8_t> &bytes, uint32_t delayMs = 0, bool zlp = true);
    void clearIn(uint8_t endpoint);
    size_t pendingIn(uint8_t endpoint) const; // packets queued on an IN endpoint, not yet read
    // Leave the bus and come back in `target` (timing and faults applied).
    void switchMode(Mode target);
    void switchModeAfter(Mode target, uint32_t leaveMs, uint32_t returnMs);
    // The serial number used from the next enumeration on.
    void setNextSerial(const std::string &serial);
    uint32_t returnTime(uint32_t configured) const; // re-enumeration time under the timing profile
    void violation(const std::string &text); // host misuse seen by a handler (strict mode)
    void markDirty() { store_.dirty_ = true; }
    // Drop off the bus now, as if unplugged (faults.replugAfterMs applies);
    // the transfer in progress fails with -ENXIO.
    void unplugNow();

    // The first handler of type T on this device (a device model), or null.
    template <class T>
    std::shared_ptr<T> model()
    {
        Hold held = hold();
        for (auto &kv : handlers_)
            for (auto &h : kv.second)
                if (auto m = std::dynamic_pointer_cast<T>(h))
                    return m;
        return nullptr;
    }

    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    ~Device();

private:
    friend class Bus;
    friend struct BusAccess;
    Device(Bus *bus, const Personality &p, int port);

    Bus *bus_;
    Personality personality_;
    Faults faults_;
    Store store_;
    int port_;
    Mode mode_ = Mode::None;      // current mode on the bus
    Mode targetMode_ = Mode::HID; // where a device off the bus is heading
    bool removed_ = false;
    bool unplugged_ = false;
    bool firmwareValid_ = true;
    std::string nextSerial_;
    std::string serial_;
    uint64_t epoch_ = 0;          // bumped whenever the device leaves the bus
    uint64_t enumId_ = 0;         // current enumeration (0: away)
    uint8_t devnum_ = 0;
    int enumerations_ = 0;
    std::map<int, std::string> drivers_; // kernel drivers bound in this enumeration
    bool realTiming_ = false;
    uint64_t leftAt_ = UINT64_MAX; // when it last left the bus (UINT64_MAX: on the bus, or never on it)
    uint64_t offBusMs_ = 0;
    struct Packet {
        std::vector<uint8_t> bytes;
        uint64_t readyAt;
    };
    std::map<uint8_t, std::deque<Packet>> inQueues_; // popped at the front
    std::map<std::pair<int, int>, std::vector<std::shared_ptr<InterfaceHandler>>> handlers_;
};

class Bus {
public:
    explicit Bus(ClockKind clock = ClockKind::Virtual);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    // The bus the usb_* functions act on (the most recently created live Bus).
    static Bus *active();

    // A new device on the next free port, enumerated at once in `mode`.
    Device &add(const Personality &personality, Mode mode = Mode::HID);
    void remove(Device &device); // unplugged for good
    std::vector<Device *> devices();
    Device *find(const std::string &name);

    Clock &clock() { return *clock_; }
    const UsbClock *usbClock() { return clock_->usbClock(); }
    uint64_t nowMs() { return clock_->nowMs(); }
    void sleepMs(uint32_t ms); // on the bus clock, then runs device timers due by then

    void setFileNames(FileNames form);
    void setBehaviour(const Behaviour &behaviour);
    Behaviour behaviour() const;
    // The simulated sysfs root: "<dir>/sys/bus/usb/devices/<port path>/{busnum,devnum}"
    // for the root hub and every device on the bus. The product finds it
    // through CORVANE_SYSFS_ROOT, which the simulator sets for its process.
    std::string sysfsRoot() const;
    BusFaults &faults() { return faults_; } // under hold() while other threads use the bus
    Hold hold() const;                      // the bus lock (see Device::hold)

    // Transcript of every usb_* call.
    std::vector<CallRecord> transcript() const;
    std::string transcriptText() const;
    size_t count(const std::string &call) const; // calls of that name in the transcript
    uint64_t calls() const;                      // usb_* calls so far
    void clearTranscript();
    // Keeps only the newest calls: at least `records` of them and at most
    // twice as many (0, the default: every call). calls() still counts all.
    // A long run (the preloaded library under a running program) sets one.
    void setTranscriptLimit(size_t records);
    void setEcho(bool on);                       // also print each call to stderr

    // Strict mode: host misuse is reported as a violation (to `onViolation`
    // too when given, e.g. a test's ADD_FAILURE). Leaked handles are
    // reported when the bus is destroyed.
    void setStrict(bool on, std::function<void(const std::string &)> onViolation = {});
    std::vector<std::string> violations() const;
    int openHandles() const;
    int claimedInterfaces() const;

    // Device state in a directory: devices found there are added now, every
    // change is written back after each usb_* call.
    void setStateDirectory(const std::string &dir);
    void save();

    // Run device timers due by now.
    void settle();

    struct Impl;
    Impl &impl() { return *impl_; }

private:
    friend class Device;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Impl> impl_;
    BusFaults faults_;
};

// ---------------------------------------------------------------- DFU 1.0 model
//
// Every maker device gets one (Bus::add): the runtime interface of HCI mode
// (interface 2) and the DFU-mode interface (interface 0). Reach it with
// dev.model<DfuModel>(). The firmware image lives in dev.store() as
// "firmware.bin"; the firmware turns invalid at the first DNLOAD and valid
// when manifestation succeeds, and a reset with invalid firmware comes back
// in DFU mode.
namespace dfu {
enum State : uint8_t {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};
enum Status : uint8_t {
    OK = 0x00,
    errTARGET = 0x01,
    errFILE = 0x02,
    errWRITE = 0x03,
    errVERIFY = 0x07,
    errFIRMWARE = 0x0A,
    errUNKNOWN = 0x0E,
    errSTALLEDPKT = 0x0F,
};
} // namespace dfu

struct DfuOptions {
    uint32_t manifestMs = 3000;      // announced (bwPollTimeout) in dfuDNLOAD-IDLE
    int64_t actualManifestMs = -1;   // what manifestation really takes (-1: as announced)
    uint32_t busyPollMs = 100;       // bwPollTimeout announced with dfuDNBUSY
    // With dnbusyAfterEachBlock: dfuDNBUSY answers after each block, each
    // announcing busyPollMs, before dfuDNLOAD-IDLE; -1: busy for ever.
    int busyAnswersPerBlock = 1;
    uint16_t transferSize = 1024;    // wTransferSize: longer DNLOAD blocks are refused
    bool checkBlockNumbers = true;   // blocks must count up from 0
    bool manifestationTolerant = true; // false: ends in dfuMANIFEST-WAIT-RESET
    // Not manifestation tolerant as DFU 1.0 describes it: after the empty
    // DNLOAD the device waits in dfuMANIFEST-SYNC until a GETSTATUS, only
    // then manifests (dfuMANIFEST, bwPollTimeout = manifestMs) and ends in
    // dfuMANIFEST-WAIT-RESET, where it answers no more requests. Implies
    // manifestationTolerant = false.
    bool manifestOnStatusRequest = false;
    // A usb_reset during manifestation lets it finish first (the device then
    // starts the new image); false: the reset cuts it short and the loader
    // comes back with the firmware still invalid.
    bool resetFinishesManifestation = false;
    // Optional check of the image at manifestation; false fails it (errFIRMWARE).
    std::function<bool(const std::vector<uint8_t> &)> acceptImage;
};

// DFU faults; "block" means the DNLOAD wValue. One-shot faults clear when they fire.
struct DfuFaults {
    int getStatusFailAtBlock = -1;   // the GETSTATUS after block k stalls (one-shot)
    int dnloadStallAtBlock = -1;     // DNLOAD of block k stalls, dfuERROR (one-shot)
    int errorStatusAtBlock = -1;     // GETSTATUS after block k: errWRITE, dfuERROR (one-shot)
    int unplugAtBlock = -1;          // the device drops off the bus at DNLOAD of block k (one-shot)
    bool finalDnloadStalls = false;  // the empty DNLOAD that starts manifestation stalls, dfuERROR
    bool dnbusyAfterEachBlock = false; // dfuDNBUSY (busyAnswersPerBlock x busyPollMs) before dfuDNLOAD-IDLE
    bool errorOnEntry = false;       // DFU mode starts in dfuERROR
    bool detachNoReenumeration = false; // DETACH + reset: the device never comes back
    bool detachStraightToIdle = false;  // DETACH: runtime interface turns dfuIDLE, no reset needed
    bool stallStatusDuringManifest = false; // GETSTATUS stalls while manifesting
    // GETSTATUS answers dfuMANIFEST this many times, then the device answers
    // no request until it next enumerates (one-shot).
    int silentAfterManifestAnswers = -1;
    bool stateQueryFails = false;    // GETSTATUS and GETSTATE always stall
    bool runtimeStatusStalls = false; // GETSTATUS on the runtime interface stalls (GETSTATE answers)
    // While this file exists, the GETSTATUS after block k or a later one (k the
    // number the file holds; 0 when it holds none) answers dfuDNBUSY with a
    // poll time-out of busyPollMs, again at each poll: a download held at a
    // point until the file goes (USBSIM_DFU_HOLD in the preloaded library).
    std::string holdFile;
    bool rejectImage = false;        // manifestation fails (errFIRMWARE)
    // UPLOAD sends this many bytes of erased flash (0xFF) after "firmware.bin":
    // a device whose image is larger than the image's own size field says.
    uint32_t uploadExtraBytes = 0;
};

// Requests in the DFU states (DFU mode, or a runtime interface acting as the loader).
struct DfuCounters {
    int dnloads = 0;     // DNLOAD requests, the empty one and refused ones included
    int getStatus = 0;   // GETSTATUS requests, stalled ones included
    uint64_t busyMs = 0; // dfuDNBUSY time announced (bwPollTimeout with state dfuDNBUSY)
};

class DfuModel : public InterfaceHandler {
public:
    DfuOptions &options() { return options_; }
    DfuFaults &faults() { return faults_; }
    uint8_t state() const { return state_; }
    uint8_t status() const { return status_; }
    int blocksReceived() const { return blocksReceived_; }   // data blocks accepted, all downloads
    int manifestations() const { return manifestations_; }   // successful ones
    int resetsWhileManifesting() const { return resetsWhileManifesting_; } // usb_reset in dfuMANIFEST(-SYNC)
    const DfuCounters &counters() const { return counters_; }
    const std::vector<uint8_t> &received() const { return image_; } // current download so far

    Reply control(Device &dev, const Setup &setup, std::vector<uint8_t> &data) override;
    void enumerated(Device &dev) override;
    void left(Device &dev) override;
    bool reset(Device &dev, Mode &next) override;

private:
    bool runtime(const Device &dev) const;
    Reply runtimeRequest(Device &dev, const Setup &s, std::vector<uint8_t> &data);
    Reply dfuRequest(Device &dev, const Setup &s, std::vector<uint8_t> &data);
    Reply download(Device &dev, const Setup &s, const std::vector<uint8_t> &data);
    Reply getStatus(Device &dev, const Setup &s, std::vector<uint8_t> &data);
    Reply upload(Device &dev, const Setup &s, std::vector<uint8_t> &data);
    Reply invalid(Device &dev, const Setup &s);
    Reply fail(uint8_t status);
    void settleBusy(Device &dev);
    bool heldAt(int block) const;
    void startIdle();
    void startManifestation(Device &dev);
    void finishManifestation(Device &dev);
    std::vector<uint8_t> statusBytes(uint32_t poll) const;

    DfuOptions options_;
    DfuFaults faults_;
    uint8_t state_ = dfu::appIDLE;
    uint8_t status_ = dfu::OK;
    uint32_t nextBlock_ = 0;
    int lastBlock_ = -1;
    int busyAnswers_ = 0; // dfuDNBUSY answers given for the last block
    uint64_t busyUntil_ = 0;
    uint64_t manifestDone_ = 0;
    uint64_t generation_ = 0; // bumped on every enumeration and departure
    size_t uploadOffset_ = 0;
    int blocksReceived_ = 0;
    int manifestations_ = 0;
    int resetsWhileManifesting_ = 0;
    bool manifestStarted_ = false;
    bool silent_ = false; // answers nothing until it next enumerates
    DfuCounters counters_;
    std::vector<uint8_t> image_;
};

// ---------------------------------------------------------------- HCI / BCCMD model
//
// Every maker device gets one on HCI interface 0 (Bus::add); reach it with
// dev.model<BccmdModel>(). HCI commands arrive as class requests (0x20/0);
// BCCMD frames (opcode 0xFC00, channel byte 0xC2) are answered on interrupt
// IN 0x81 as event 0xFF with the request's sequence number. The PS store is
// kept in dev.store() as "ps.psr" text; key 0x2C3 is the USB serial number
// from the next enumeration on (one word per character).

// PS keys of the four stores (0 implementation, 1 factory, 2 ROM, 3 RAM).
// Reads search RAM, implementation, factory, ROM; writes go to store 0;
// a clear removes the key from stores 0 and 3.
class PsStore {
public:
    bool has(uint16_t key) const;
    std::vector<uint16_t> get(uint16_t key) const;
    void set(uint16_t key, const std::vector<uint16_t> &words, int store = 0);
    bool erase(uint16_t key);
    uint16_t next(int store, uint16_t key) const; // next key number in that store, 0 at the end
    void clearStore(int store);
    // The value a read restricted to the stores of `mask` (bit n: store n) finds.
    const std::vector<uint16_t> *findIn(uint16_t key, unsigned mask) const;
    // Every key with the value a read finds (the search order applied).
    std::map<uint16_t, std::vector<uint16_t>> contents() const;
    std::string toText() const;                   // "&02c3 = 0043 006f ..." lines per store
    void fromText(const std::string &text);

private:
    const std::vector<uint16_t> *find(uint16_t key) const;
    std::map<uint16_t, std::vector<uint16_t>> stores_[4];
};

struct BccmdOptions {
    uint32_t answerDelayMs = 2; // from the command to its event
    // Largest frame (in 16-bit words) the chip takes; a longer request is
    // answered "too big" (2). 0: no limit.
    uint16_t maxPduWords = 0;
};

// BCCMD faults; counts fire on that many commands, -1 on every one. A
// request answered with an error status changes nothing in the store.
struct BccmdFaults {
    int staleAnswers = 0;       // an answer with the previous sequence number first
    int unrelatedEvents = 0;    // this many unrelated HCI events before the next answer
    bool unrelatedForever = false; // unrelated events every 10 ms, no answer
    int noAnswer = 0;           // commands that get no answer
    int truncatedAnswers = 0;   // answers with only 1-3 payload bytes
    int errorStatus = 0;        // answers with a non-zero status
    bool oversizedAnswer = false; // answers longer than the host's 244-byte event buffer
    int shortAnswers = 0;       // PS get answers that carry half the words asked for
    int getRefused = 0;         // PS get requests (not size or next) answered with an error status
    int nextRepeatsKey = -1;    // >= 0: the next key after this one is this key again (a walk that never moves on)
    int setsBeforeRefusal = -1; // >= 0: after this many more PS sets succeed, every further set is refused
    int statusCode = -1;        // >= 0: the next statusCount commands are answered with this status (0-10)
    int statusCount = 0;
};

class BccmdModel : public InterfaceHandler {
public:
    // The chip's status codes.
    enum Status : uint16_t {
        kOk = 0,
        kNoSuchVarid = 1,
        kTooBig = 2,
        kNoValue = 3,
        kBadReq = 4,
        kNoAccess = 5,
        kReadOnly = 6,
        kWriteOnly = 7,
        kError = 8,
        kPermissionDenied = 9,
        kTimeout = 10,
    };
    BccmdOptions &options() { return options_; }
    BccmdFaults &faults() { return faults_; }
    // The store (loaded from dev.store() on first use); under dev.hold() while
    // other threads use the bus. setKey takes the lock itself.
    PsStore &ps(Device &dev);
    // Set a key as the chip would (serial key side effect, persisted).
    void setKey(Device &dev, uint16_t key, const std::vector<uint16_t> &words, int store = 0);
    int commands() const { return commands_; } // BCCMD commands received
    // BCCMD commands of one type (0 get, 2 set) and varid received.
    int commands(uint16_t type, uint16_t varid) const;

    Reply control(Device &dev, const Setup &setup, std::vector<uint8_t> &data) override;
    void enumerated(Device &dev) override;
    void left(Device &dev) override;

private:
    static bool zlp(Device &dev);
    void load(Device &dev);
    void persist(Device &dev);
    void answer(Device &dev, std::vector<uint8_t> frame);
    uint16_t serve(Device &dev, std::vector<uint8_t> &frame);
    bool refuses(uint16_t type, uint16_t varid, uint16_t &status); // a fault turns this request down (with status)
    void chatter(Device &dev);
    std::string serialFromKey() const;
    static bool countDown(int &count); // a fault count fires: true, one less (-1 stays)

    BccmdOptions options_;
    BccmdFaults faults_;
    PsStore ps_;
    bool loaded_ = false;
    int commands_ = 0;
    std::map<std::pair<uint16_t, uint16_t>, int> commandsOf_; // (type, varid) -> count
};

// ---------------------------------------------------------------- serial-flash update mode
//
// Every maker device gets one on interface 0 of serial-flash update mode
// (Bus::add); reach it with dev.model<HidsfuModel>(). Command reports of
// exactly 1023 bytes on interrupt OUT 0x02 (01, command, ...): erase
// partition (2), write data (3, appended at the cursor the erase reset),
// signature (4), verify (5, the partition checksum over the data with each
// 16-bit word byte-swapped, bytes c1 c0 c3 c2), read file (6). Each answer is
// a 64-byte status report (02, command, status, sequence, count, data) and a
// zero-length packet on interrupt IN 0x81. Partitions are kept in
// dev.store() as "sfpart<n>.bin" (+ ".sig"); files to read as "sffile.<name>".
struct HidsfuOptions {
    uint32_t eraseMs = 2500;          // an erase answers after this long
    uint32_t commandMs = 5;           // any other command
    size_t queueDepth = 2;            // commands held (waiting or in work) before the OUT endpoint NAKs;
                                      // a third unanswered command NAKs whatever the depth
    bool refuseWhileMounted = true;   // erase/write fail while PS key 0x25E6 holds a non-zero word
};

struct HidsfuFaults {
    bool noZlp = false;              // status reports without their zero-length packet
    bool extraZlp = false;           // a second zero-length packet after each
    bool busyForever = false;        // answers "busy" every second, never done
    uint32_t busyKeepAliveMs = 0;    // during an erase a "busy" report every this many ms
    bool busyBeforeWriteAck = false; // a "busy" report before each write's answer
    bool eraseNeverAnswers = false;
    int ackFailAtWrite = 0;          // the k-th write command from now (1-based) fails; counts down
    int stopTakingAtWrite = 0;       // from the k-th write command from now on, OUT 0x02 NAKs; counts down to 1
    bool signatureRefused = false;   // the signature command answers "failed"
    bool switchIgnored = false;      // switch-mode commands are taken, but the device stays in this mode
    bool verifyMismatch = false;
    bool sequenceSkip = false;       // read-file sequence 0, 2, ...
    bool moreForever = false;        // read-file answers "more" for ever
    int countByte = -1;              // >= 0: this value in every report's count byte
};

class HidsfuModel : public InterfaceHandler {
public:
    HidsfuOptions &options() { return options_; }
    HidsfuFaults &faults() { return faults_; }
    bool lastVerifyOk() const { return lastVerifyOk_; }
    int naks() const { return naks_; } // command reports the OUT endpoint NAKed (each offer counts)
    static std::string partitionName(int index);

    Reply out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override;
    void enumerated(Device &dev) override;
    void left(Device &dev) override;

private:
    size_t outstanding(Device &dev);
    void next(Device &dev);
    void status(Device &dev, uint8_t cmd, uint8_t st, uint32_t delay, uint8_t seq = 0,
                const std::vector<uint8_t> &payload = {}, bool final = true);

    HidsfuOptions options_;
    HidsfuFaults faults_;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> queue_; // accepted, not started
    std::deque<std::pair<uint64_t, uint64_t>> answers_; // command id -> packet count ending its answer
    uint64_t nextId_ = 1;
    uint64_t running_ = 0;
    uint64_t queuedPackets_ = 0;
    bool nakReported_ = false;
    bool busy_ = false;
    int current_ = -1; // partition of the last erase
    int naks_ = 0;
    bool lastVerifyOk_ = false;
};
// The device's partition checksum (MSB-first table of 0xDB710641, last byte first, then four 0xFF).
uint32_t hidsfuChecksum(const std::vector<uint8_t> &data);

// ---------------------------------------------------------------- serial flash on the bulk channels
//
// Bulk-family devices get one on HID interface 0 (Bus::add); reach it with
// dev.model<SerialFlashModel>(). The firmware reads ASCII commands ending in
// '\r' on channel 0 (OUT 0x06), numbers in lower-case hex:
//
//     sferase=0,0              erase the whole flash
//     sferase=<addr>,40        erase the 64 KiB block at addr
//     sfusbwrite=<addr>,<n>    the next n bytes on channel 1 (OUT 0x0A) go to addr
//     sfusbread=<addr>,<n>     the device sends n bytes from addr on channel 1 (IN 0x8A)
//
// n = 0 stands for 0x10000. Each command is answered "I_OK\0" (accepted) and
// later "C_OK\0" (completed) on IN 0x86, each in its own transfer. Read data
// leaves in transfers of at most kMaxInTransfer bytes, which end in a short
// packet, so the host's 1022-byte reads never overflow. 8 MiB of NOR flash:
// an erase sets a block to 0xFF and programming only clears bits, so data
// written over unerased bytes reads back wrong (and is counted). The flash is
// kept in dev.store() as "flash.bin" without its erased tail. Host misuse
// (malformed or unknown "sf" commands, odd or outside ranges, more data than
// a write announced) is a strict-mode violation; other bytes on the channels
// are dropped, as the firmware does.
struct SerialFlashOptions {
    uint32_t acceptMs = 1;         // command -> I_OK
    uint32_t blockEraseMs = 150;   // block erase -> C_OK
    uint32_t chipEraseMs = 45000;  // whole-flash erase -> C_OK
    uint32_t writeMs = 30;         // last data byte of a write -> C_OK
    uint32_t readMs = 2;           // read command -> data, and data -> C_OK
    uint32_t dataChunk = 1022;     // bytes per IN transfer of read data (at most kMaxInTransfer)
    bool persist = true;           // mirror every change into dev.store() (copies up to 8 MiB)
};

// Counters count down as they fire.
struct SerialFlashFaults {
    int dropAccepts = 0;           // the next N commands get no I_OK
    int dropCompletions = 0;       // the next N commands get no C_OK
    int stallCommands = 0;         // the next N command transfers stall
    int failEraseAtBlock = -1;     // a block erase of this block never completes (one-shot)
    bool joinReplies = false;      // I_OK and C_OK of an erase travel in one transfer
    int64_t flipBitAt = -1;        // reads deliver this address with bit 0 inverted
    uint32_t extraReadBytes = 0;   // a read sends this many bytes more than asked
    int cutReads = 0;              // the next N read commands are accepted but send no data and no C_OK
};

class SerialFlashModel : public InterfaceHandler {
public:
    static constexpr uint32_t kSize = 0x800000;
    static constexpr uint32_t kBlockSize = 0x10000;
    static constexpr uint32_t kMaxInTransfer = 1022; // what the host library reads per transfer
    static constexpr const char *kStoreName = "flash.bin";

    SerialFlashOptions &options() { return options_; }
    SerialFlashFaults &faults() { return faults_; }
    // The 8 MiB contents, loaded from dev.store() at first use. Change them
    // only while no other thread uses the bus.
    std::vector<uint8_t> &flash(Device &dev);
    // Command texts as received, without the carriage return.
    const std::vector<std::string> &commands() const { return commands_; }
    // Bytes whose programming tried to turn a 0 bit into 1 (data lost).
    uint64_t programmedOverData() const { return programmedOverData_; }

    Reply out(Device &dev, uint8_t endpoint, const std::vector<uint8_t> &data) override;
    void enumerated(Device &dev) override;
    void left(Device &dev) override;

private:
    void run(Device &dev, const std::string &line);
    void erase(Device &dev, const std::string &line, uint32_t address, uint32_t kib);
    void read(Device &dev, uint32_t address, uint32_t count);
    Reply data(Device &dev, const std::vector<uint8_t> &bytes);
    void accept(Device &dev);
    void complete(Device &dev, uint32_t delayMs);
    void persist(Device &dev);
    void forgetCommand();

    SerialFlashOptions options_;
    SerialFlashFaults faults_;
    std::vector<uint8_t> flash_;
    bool loaded_ = false;
    std::string line_;             // command bytes up to the next '\r'
    std::vector<std::string> commands_;
    uint32_t writeAt_ = 0;         // an open write: next address and bytes still expected
    uint32_t writeLeft_ = 0;
    uint64_t programmedOverData_ = 0;
};

} // namespace usbsim

#endif
