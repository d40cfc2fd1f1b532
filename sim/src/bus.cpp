// The simulated bus: devices, their life cycle on the bus and their timers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clock_impl.h"
#include "sim_internal.h"

namespace usbsim {

namespace {
// The bus created last. A bus clears it on destruction only if it still points to that bus.
std::atomic<Bus *> g_active{nullptr};

// One simulated sysfs per process, made with the first bus and removed at
// exit; CORVANE_SYSFS_ROOT points the product at it.
std::mutex g_sysfsMutex;
// Stays empty until the folder has been made, and is filled under g_sysfsMutex.
std::string g_sysfsRoot;

// Callback for nftw; a failed remove returns nonzero, which ends the walk.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void removeSysfs()
{
    // FTW_DEPTH visits the contents before their folder, so each folder is empty when its turn
    // comes. FTW_PHYS removes a symbolic link itself and does not follow it.
    if (!g_sysfsRoot.empty())
        nftw(g_sysfsRoot.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Folders of this user's simulator processes that ended without their exit
// handlers (killed, or a sanitizer's abort): their process ids are gone.
void removeStaleSysfsFolders()
{
    DIR *tmp = opendir("/tmp");
    if (!tmp)
        return;
    const std::string prefix = "usbsim-sysfs.";
    while (struct dirent *entry = readdir(tmp)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char *end = nullptr;
        const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        // In "usbsim-sysfs.1234.AbCdEf" the id is 1234 and must end at a dot. Zero and negative
        // ids are turned away because kill() would take them for process groups.
        if (pid <= 0 || !end || *end != '.')
            continue;
        const std::string path = "/tmp/" + name;
        struct stat st;
        // lstat does not follow links, so a link planted under this name does not pass as a
        // folder. Folders of other users are left alone.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
            continue;
        // Signal 0 sends nothing and just tests for the process. Any error other than ESRCH, such
        // as a missing permission, means the process may still run, so its folder stays.
        if (kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
            nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    closedir(tmp);
}

const std::string &sysfsRootDir()
{
    // Makes the folder on the first call and returns the same path from then on. If that fails the
    // result is empty, which callers must check, and the next call tries again.
    std::lock_guard<std::mutex> lk(g_sysfsMutex);
    if (g_sysfsRoot.empty()) {
        removeStaleSysfsFolders();
        // The process id in the name tells a later process whether the
        // folder's owner is still running.
        std::string path = "/tmp/usbsim-sysfs." + std::to_string(getpid()) + ".XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer with
        // its own terminator.
        std::vector<char> tmpl(path.begin(), path.end());
        tmpl.push_back('\0');
        if (mkdtemp(tmpl.data())) {
            g_sysfsRoot = tmpl.data();
            setenv("CORVANE_SYSFS_ROOT", tmpl.data(), 1);
            atexit(removeSysfs);
        }
    }
    return g_sysfsRoot;
}

void writeFile(const std::string &path, const std::string &text)
{
    if (FILE *f = fopen(path.c_str(), "w")) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}
} // namespace

Behaviour Behaviour::kind() { return Behaviour{}; }

Behaviour Behaviour::real()
{
    // Starts from the defaults, so a field not named here behaves as in kind().
    Behaviour b;
    // File names follow the device number here, so a device gets a new name with each enumeration;
    // the other form is built from the port and stays the same.
    b.fileNames = FileNames::DeviceNumber;
    b.rootHub = true;
    b.kernelDrivers = true;
    b.timeoutDropsData = true;
    b.goneIsNoDev = true;
    b.hciEventPacket = 16;
    // An event that exactly fills its last packet is then not followed by an empty one, so the
    // reader must find its end from the length byte.
    b.hciEventZlp = false;
    b.realDfuDescriptors = true;
    b.bccmdChecks = true;
    return b;
}

std::shared_ptr<InterfaceHandler> makeModeSwitchHandler();

const char *modeName(Mode mode)
{
    switch (mode) {
    case Mode::None: return "none";
    case Mode::HID: return "HID";
    case Mode::HCI: return "HCI";
    case Mode::DFU: return "DFU";
    case Mode::HIDSFU: return "HIDSFU";
    }
    return "?";
}

std::string hexBytes(const uint8_t *p, size_t n, size_t max)
{
    std::string s;
    // Room for a blank, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n && i < max; ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    // The mark shows that bytes were left out: 1, 2, 3 with a maximum of 2 gives "01 02 ...".
    if (n > max)
        s += " ...";
    return s;
}

// ---------------------------------------------------------------- personalities

Personality hidReportsHeadset(uint16_t product, const std::string &serial)
{
    // Fields not set here keep the defaults of Personality; the same goes for the functions below.
    Personality p;
    p.hidProduct = product;
    p.serial = serial;
    return p;
}

Personality hidBulkHeadset(uint16_t product, const std::string &serial)
{
    Personality p;
    p.name = "speaker";
    p.hidProduct = product;
    // This family makes Bus::add attach the serial flash model to HID interface 0.
    p.family = HidFamily::Bulk;
    p.serial = serial;
    p.productName = "Corvane Speaker";
    return p;
}

Personality dongle(const std::string &serial)
{
    Personality p;
    p.name = "dongle";
    p.hidProduct = 0x0033;
    // With kernel drivers on, this family has its interfaces 0 to 3 bound to the audio driver.
    p.family = HidFamily::Dongle;
    p.serial = serial;
    p.productName = "Corvane Dongle";
    return p;
}

Personality foreignDevice(uint16_t vendor, uint16_t product)
{
    Personality p;
    p.name = "foreign";
    // Any vendor id other than kCorvaneVendor leaves the device without the built-in handlers,
    // since Bus::add attaches them to that vendor alone.
    p.vendorId = vendor;
    p.hidProduct = product;
    p.serial = "0123456789";
    p.productName = "Receiver";
    return p;
}

// ---------------------------------------------------------------- store

Hold Store::lock() const { return busLock_ ? Hold(*busLock_) : Hold(); }

bool Store::has(const std::string &name) const
{
    // A store within a device shares the bus mutex. Without a busLock_ the Hold is empty and the
    // store works unlocked.
    Hold held = lock();
    return blobs_.count(name) != 0;
}

std::vector<uint8_t> Store::get(const std::string &name) const
{
    Hold held = lock();
    auto it = blobs_.find(name);
    // A missing blob and an empty one look the same here; has() tells them apart.
    return it == blobs_.end() ? std::vector<uint8_t>{} : it->second;
}

std::string Store::text(const std::string &name) const
{
    // get() locks and returns a copy, so the conversion needs no lock of its own.
    std::vector<uint8_t> b = get(name);
    return std::string(b.begin(), b.end());
}

void Store::set(const std::string &name, const std::vector<uint8_t> &data)
{
    Hold held = lock();
    blobs_[name] = data;
    dirty_ = true;
}

void Store::setText(const std::string &name, const std::string &text) { set(name, {text.begin(), text.end()}); }

void Store::erase(const std::string &name)
{
    Hold held = lock();
    // Erasing a name that is not there leaves the store unmarked.
    if (blobs_.erase(name))
        dirty_ = true;
}

std::vector<std::string> Store::names() const
{
    Hold held = lock();
    std::vector<std::string> n;
    for (auto &kv : blobs_)
        n.push_back(kv.first);
    return n;
}

// ---------------------------------------------------------------- transcript

std::string CallRecord::text() const
{
    char head[96];
    snprintf(head, sizeof head, "#%llu t=%llu ", static_cast<unsigned long long>(seq),
             static_cast<unsigned long long>(timeMs));
    // Optional parts are left out when empty. A full line reads like "#5 t=120 call [name] args ->
    // 0 | 01 02".
    std::string s = head + call;
    if (!device.empty())
        s += " [" + device + "]";
    if (!args.empty())
        s += " " + args;
    s += " -> " + std::to_string(result);
    if (!data.empty())
        s += " | " + hexBytes(data.data(), data.size());
    return s;
}

// ---------------------------------------------------------------- device

Device::Device(Bus *bus, const Personality &p, int port)
    : bus_(bus), personality_(p), port_(port), nextSerial_(p.serial), serial_(p.serial)
{
    // The blobs are guarded by the bus mutex. It is recursive, so a handler that already holds it
    // can use the store.
    store_.busLock_ = &bus->impl_->mutex;
}

// Unlike mode() and similar getters, this takes the lock without running due timers.
Hold Device::hold() const { return Hold(bus_->impl_->mutex); }

Device::~Device() = default;

Mode Device::mode() const
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    // Timers run when somebody looks, so those already due must run first or the caller would see
    // an outdated mode. The other getters that call runDue() do it for the same reason.
    bus_->impl_->runDue(bus_->clock_->nowMs());
    return mode_;
}

bool Device::present() const { return mode() != Mode::None; }

std::string Device::fileName() const
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    bus_->impl_->runDue(bus_->clock_->nowMs());
    // An enumId_ of 0 means off the bus, where a device has no file name.
    return enumId_ ? bus_->impl_->fileNameOf(*this) : std::string();
}

std::string Device::portPath() const { return "1-" + std::to_string(port_); }

std::string Device::kernelDriver(int interfaceNumber) const
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    bus_->impl_->runDue(bus_->clock_->nowMs());
    auto it = drivers_.find(interfaceNumber);
    // An empty name means that no kernel driver holds the interface.
    return it == drivers_.end() ? std::string() : it->second;
}

std::string Device::serial() const
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    // The serial latched at the last enumeration; one set since then waits in nextSerial_.
    return serial_;
}

uint64_t Device::offBusMs() const
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    bus_->impl_->runDue(bus_->clock_->nowMs());
    // Sums the finished absences. One still going on is added when the device enumerates again.
    return offBusMs_;
}

int Device::enumerations() const
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    bus_->impl_->runDue(bus_->clock_->nowMs());
    return enumerations_;
}

void Device::unplug()
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    bus_->impl_->runDue(bus_->clock_->nowMs());
    bus_->impl_->leave(*this);
    // leave() does nothing for a device already off the bus, so the epoch is raised here as well;
    // otherwise a return under way would still happen.
    ++epoch_; // cancels a pending return
    unplugged_ = true;
}

void Device::unplugAfter(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    Bus::Impl *impl = bus_->impl_.get();
    impl->runDue(bus_->clock_->nowMs());
    // Not tied to the current enumeration: the plug is pulled whatever mode it is in.
    impl->schedule(nullptr, impl->simNow + ms, [this, impl] {
        // runDue() drops events of removed devices, but this one carries no device, so it must
        // check for itself.
        if (!removed_)
            impl->unplugByFault(*this);
    });
}

void Device::replug()
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    // A device taken off with Bus::remove does not come back.
    if (removed_)
        return;
    bus_->impl_->runDue(bus_->clock_->nowMs());
    bus_->impl_->leave(*this);
    ++epoch_;
    unplugged_ = false;
    // Comes back at once, in HID with valid firmware and in DFU without it.
    bus_->impl_->enumerate(*this, bus_->impl_->bootMode(*this));
}

void Device::setMode(Mode mode)
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    bus_->impl_->runDue(bus_->clock_->nowMs());
    // The change is immediate: neither leave nor return times apply, and None amounts to
    // unplugging.
    bus_->impl_->leave(*this);
    ++epoch_;
    unplugged_ = mode == Mode::None;
    if (mode != Mode::None)
        bus_->impl_->enumerate(*this, mode);
}

bool Device::firmwareValid() const
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    if (bus_->impl_->simNow < bus_->clock_->nowMs())
        bus_->impl_->runDue(bus_->clock_->nowMs());
    return firmwareValid_;
}

void Device::setFirmwareValid(bool valid)
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    // Does not touch the current mode; the flag counts when bootMode() is next asked.
    firmwareValid_ = valid;
    store_.dirty_ = true;
}

void Device::addHandler(Mode mode, int interfaceNumber, std::shared_ptr<InterfaceHandler> handler)
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    // Later handlers go first, so that a model can take over from the defaults.
    auto &list = handlers_[{static_cast<int>(mode), interfaceNumber}];
    list.insert(list.begin(), std::move(handler));
    // The device is already in this mode, so the new handler has missed the enumeration and is
    // told of it now.
    if (mode_ == mode && enumId_)
        list.front()->enumerated(*this);
}

// Simulated time, not the clock: within a timer it is the moment the timer was due. Delays added
// from there do not drift when the timer runs late.
uint64_t Device::now() const { return bus_->impl_->simNow; }

void Device::schedule(uint32_t delayMs, std::function<void()> fn)
{
    Hold held = hold();
    // Bound to the current epoch, so leaving the bus cancels it.
    bus_->impl_->schedule(this, now() + delayMs, std::move(fn));
}

void Device::sendIn(uint8_t endpoint, const std::vector<uint8_t> &bytes, uint32_t delayMs, bool zlp)
{
    Hold held = hold();
    // Bytes sent while off the bus are dropped.
    if (!enumId_)
        return;
    const uint64_t at = now() + delayMs;
    const DescriptorSet desc = descriptorsFor(personality_, mode_, bus_->impl_->behaviour);
    const EndpointDesc *epd = nullptr;
    const int iface = desc.interfaceOf(endpoint, &epd);
    // A kernel driver reads the endpoints it serves: usbhid the interrupt
    // endpoints, btusb all of them (it hands HCI events to the system's stack).
    auto driver = iface >= 0 ? drivers_.find(iface) : drivers_.end();
    // The low two bits of the attributes give the transfer type, and 3 is interrupt. What the
    // kernel driver takes is not queued, so the host program would wait in vain for it.
    if (driver != drivers_.end() && (driver->second == "btusb" || (epd && (epd->attributes & 3) == 3)))
        return;
    auto &q = inQueues_[endpoint];
    const size_t mps = epd && epd->maxPacket ? epd->maxPacket : 64;
    // Cuts the bytes into packets that all become ready at the same time: 40 bytes at a packet
    // size of 16 give 16, 16 and 8.
    for (size_t off = 0; off < bytes.size(); off += mps)
        q.push_back({std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + std::min(bytes.size(), off + mps)), at});
    // A transfer that ends on a full packet needs an empty one to mark its end: 32 bytes at 16
    // give two full packets and an empty one. No bytes at all also give one empty packet, and
    // without zlp nothing.
    if (zlp && bytes.size() % mps == 0)
        q.push_back({{}, at});
    bus_->clock_->kick();
}

void Device::clearIn(uint8_t endpoint)
{
    Hold held = hold();
    inQueues_.erase(endpoint);
}

size_t Device::pendingIn(uint8_t endpoint) const
{
    Hold held = hold();
    auto it = inQueues_.find(endpoint);
    // Counts packets, not whole messages, and includes those whose time has not come yet.
    return it == inQueues_.end() ? 0 : it->second.size();
}

void Device::switchMode(Mode target)
{
    Hold held = hold();
    switchModeAfter(target, personality_.timing.leaveMs, returnTime(personality_.timing.returnMs));
}

uint32_t Device::returnTime(uint32_t configured) const
{
    // A real headset takes 1-3 s to come back, a little different each time.
    if (!realTiming_)
        return configured;
    // Varies from 1000 to 3000 ms but repeats from run to run: port 1 gives 1918 ms after one
    // enumeration (787 + 131 = 918) and 2705 ms after two.
    return 1000u + static_cast<uint32_t>((enumerations_ * 787u + port_ * 131u) % 2001u);
}

void Device::setTimingProfile(TimingProfile profile)
{
    std::lock_guard<std::recursive_mutex> lk(bus_->impl_->mutex);
    const bool real = profile == TimingProfile::RealHeadset;
    realTiming_ = real;
    // Resets all times to their defaults, so custom values must be set after choosing the profile.
    personality_.timing = Timing{};
    // A device may lack these models, so each is looked up before its options are changed.
    if (auto b = model<BccmdModel>())
        b->options().answerDelayMs = real ? 8 : BccmdOptions{}.answerDelayMs;
    if (auto d = model<DfuModel>()) {
        // Each block keeps the chip busy while it goes to flash.
        d->faults().dnbusyAfterEachBlock = real;
        d->options().busyPollMs = real ? 25 : DfuOptions{}.busyPollMs;
        d->options().busyAnswersPerBlock = 1;
    }
}

void Device::switchModeAfter(Mode target, uint32_t leaveMs, uint32_t returnMs)
{
    Hold held = hold();
    // The switch is swallowed without an error, so the caller sees a device that simply stays in
    // its mode.
    if (faults_.ignoreSwitch || !enumId_)
        return;
    Bus::Impl *impl = bus_->impl_.get();
    // The target is noted before the device leaves, so that it is known during the whole change.
    targetMode_ = faults_.returnMode != Mode::None ? faults_.returnMode : target;
    store_.dirty_ = true;
    schedule(leaveMs, [this, impl, target, returnMs] {
        impl->leave(*this);
        if (faults_.neverReturn)
            return;
        // Read again at the moment of leaving, so a return fault set in the meantime still counts.
        const Mode m = faults_.returnMode != Mode::None ? faults_.returnMode : target;
        // Must be scheduled after leave(): leaving raises the epoch, and a return scheduled
        // earlier would be cancelled with the other timers.
        impl->schedule(this, impl->simNow + returnMs, [this, impl, m] { impl->enumerate(*this, m); });
    });
}

void Device::setNextSerial(const std::string &serial)
{
    Hold held = hold();
    // The host goes on seeing the old serial until the device enumerates again.
    nextSerial_ = serial;
    store_.dirty_ = true;
}

void Device::unplugNow()
{
    Hold held = hold();
    // Goes through the fault path, so that replugAfterMs can bring the device back, which unplug()
    // does not do.
    bus_->impl_->unplugByFault(*this);
}

void Device::violation(const std::string &text) { bus_->impl_->violation(name() + ": " + text); }

// ---------------------------------------------------------------- bus internals

void Bus::Impl::schedule(Device *d, uint64_t at, std::function<void()> fn)
{
    // The running number breaks ties, so events due at the same time run in the order they were
    // scheduled. The epoch is stored to recognise the event later as outdated.
    events.emplace(std::make_pair(at, eventSeq++), Event{d, d ? d->epoch_ : 0, std::move(fn)});
    bus->clock_->kick();
}

void Bus::Impl::runDue(uint64_t now)
{
    while (!events.empty() && events.begin()->first.first <= now) {
        // The first event is looked up afresh each round, as a callback may add one that is due
        // before the rest.
        auto it = events.begin();
        Event e = std::move(it->second);
        // Set before the callback runs, so that delays it adds count from its own due time.
        simNow = it->first.first;
        // Removed before it is called, so the callback can schedule events or run the queue again
        // without meeting itself.
        events.erase(it);
        // The device left the bus, or was unplugged or removed, after this was scheduled.
        if (e.device && (e.device->epoch_ != e.epoch || e.device->removed_))
            continue;
        e.fn();
    }
    simNow = now;
}

// The largest value stands for an empty queue.
uint64_t Bus::Impl::nextEventTime() const { return events.empty() ? UINT64_MAX : events.begin()->first.first; }

void Bus::Impl::violation(const std::string &text)
{
    // Outside strict mode a violation is neither kept nor reported.
    if (!strict)
        return;
    violations.push_back(text);
    fprintf(stderr, "usbsim strict: %s\n", text.c_str());
    if (onViolation)
        onViolation(text);
}

std::string Bus::Impl::fileNameOf(const Device &d) const
{
    char b[32];
    // Device number 5 gives "005"; a device on port 2 gives "1-2" in the other form.
    if (behaviour.fileNames == FileNames::DeviceNumber)
        snprintf(b, sizeof b, "%03d", d.devnum_);
    else
        snprintf(b, sizeof b, "1-%d", d.port_);
    return b;
}

Mode Bus::Impl::bootMode(const Device &d) const { return d.firmwareValid_ ? Mode::HID : Mode::DFU; }

void Bus::Impl::enumerate(Device &d, Mode mode)
{
    if (d.removed_)
        return;
    // A device still on the bus leaves first, so its handlers hear of it and its old timers and
    // packets are dropped.
    if (d.enumId_)
        leave(d);
    d.mode_ = mode;
    d.targetMode_ = mode;
    d.unplugged_ = false;
    // The largest value in leftAt_ means that no absence is open, as for a device that was not on
    // the bus before.
    if (d.leftAt_ != UINT64_MAX && simNow >= d.leftAt_)
        d.offBusMs_ += simNow - d.leftAt_;
    d.leftAt_ = UINT64_MAX;
    d.enumId_ = nextEnumId++;
    d.devnum_ = nextDevnum;
    // Numbers run from 2 to 127 and then start again at 2. Number 1 belongs to the root hub, and
    // USB addresses end at 127.
    nextDevnum = nextDevnum >= 127 ? 2 : static_cast<uint8_t>(nextDevnum + 1);
    ++d.enumerations_;
    // The one place where a changed serial takes effect.
    d.serial_ = d.nextSerial_;
    d.store_.dirty_ = true;
    // Before the handlers are told: they may send at once, and sendIn() checks which interfaces a
    // driver holds.
    bindDrivers(d);
    writeSysfs();
    // Handlers are told in interface order; those registered for an interface above 7 are not
    // reached here.
    for (int iface = 0; iface < 8; ++iface) {
        auto it = d.handlers_.find({static_cast<int>(mode), iface});
        if (it == d.handlers_.end())
            continue;
        for (auto &h : it->second)
            h->enumerated(d);
    }
    bus->clock_->kick();
}

void Bus::Impl::leave(Device &d)
{
    // Safe to call for a device already off the bus; handlers are then not told a second time and
    // leftAt_ keeps the real time of leaving.
    if (!d.enumId_)
        return;
    // Runs while mode_ and enumId_ are still set, so handlers see the state they are leaving.
    for (auto &kv : d.handlers_)
        if (kv.first.first == static_cast<int>(d.mode_))
            for (auto &h : kv.second)
                h->left(d);
    // Cancels every timer tied to this stay on the bus.
    ++d.epoch_;
    d.enumId_ = 0;
    d.leftAt_ = simNow;
    d.mode_ = Mode::None;
    // Packets the host has not read are lost.
    d.inQueues_.clear();
    d.drivers_.clear();
    d.store_.dirty_ = true;
    writeSysfs();
    bus->clock_->kick();
}

void Bus::Impl::bindDrivers(Device &d)
{
    d.drivers_.clear();
    // With this off no interface is held by a driver, and sendIn() queues everything for the host.
    if (!behaviour.kernelDrivers)
        return;
    const Personality &p = d.personality_;
    switch (d.mode_) {
    case Mode::HID:
        if (p.family == HidFamily::Dongle)
            for (int i = 0; i < 4; ++i)
                d.drivers_[i] = "snd-usb-audio";
        // Comes after the audio entries, so usbhid wins if its interface is one of the first four.
        d.drivers_[hidInterfaceNumber(p)] = "usbhid";
        break;
    case Mode::HIDSFU: d.drivers_[0] = "usbhid"; break;
    case Mode::HCI:
        d.drivers_[0] = "btusb";
        d.drivers_[1] = "btusb";
        break;
    // DFU mode gets no driver.
    default: break;
    }
}

namespace {
// Each file is written aside and renamed into place, so that a reader never
// sees it half written.
void writeSysfsEntry(const std::string &dir, const std::string &name, int devnum)
{
    const std::string e = dir + "/" + name;
    // A folder that exists already makes mkdir fail, which is fine.
    mkdir(e.c_str(), 0755);
    for (const auto &f : {std::make_pair(std::string("busnum"), 1), std::make_pair(std::string("devnum"), devnum)}) {
        // The temporary name is in the same folder, as a rename replaces a file in one step only
        // within one file system.
        writeFile(e + "/." + f.first, std::to_string(f.second) + "\n");
        rename((e + "/." + f.first).c_str(), (e + "/" + f.first).c_str());
    }
}
} // namespace

void Bus::Impl::writeSysfs()
{
    // The process has one tree, so just the active bus may write it.
    if (g_active.load() != bus)
        return;
    const std::string root = sysfsRootDir();
    if (root.empty())
        return;
    const std::string dir = root + "/sys/bus/usb/devices";
    if (!sysfsWritten) {
        // The first write of a bus clears what an earlier bus of this process left.
        nftw((root + "/sys").c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        for (const char *part : {"/sys", "/sys/bus", "/sys/bus/usb", "/sys/bus/usb/devices"})
            mkdir((root + part).c_str(), 0755);
        // The root hub, bus 1 and device 1, written whatever the behaviour settings say.
        writeSysfsEntry(dir, "usb1", 1);
        sysfsWritten = true;
    }
    for (auto &d : devices) {
        const std::string path = dir + "/" + d->portPath();
        if (d->enumId_ && !d->removed_) {
            writeSysfsEntry(dir, d->portPath(), d->devnum_);
            mkdir((path + ":1.0").c_str(), 0755); // an interface entry, as sysfs has them
        } else {
            // Also reached for devices that have no entry; the failed removal then has no effect.
            nftw(path.c_str(), removeEntry, 4, FTW_DEPTH | FTW_PHYS);
            rmdir((path + ":1.0").c_str());
        }
    }
}

void Bus::Impl::resetDevice(Device &d)
{
    Mode next = d.mode_;
    bool decided = false;
    // Handlers are asked until one decides; those after it are not asked. A handler that decides
    // has put the mode to return in into next.
    for (auto &kv : d.handlers_)
        if (kv.first.first == static_cast<int>(d.mode_))
            for (auto &h : kv.second)
                if (!decided && h->reset(d, next))
                    decided = true;
    if (!decided) {
        switch (d.mode_) {
        // Leaves HCI for HID if the firmware is valid, and otherwise for DFU.
        case Mode::HCI: next = bootMode(d); break;
        case Mode::DFU:
            // Makes the given number of resets end in DFU again, valid firmware or not.
            if (d.faults_.stickyDfuResets > 0) {
                --d.faults_.stickyDfuResets;
                next = Mode::DFU;
            } else {
                next = bootMode(d);
            }
            break;
        case Mode::HIDSFU: next = Mode::HID; break;
        default: break;
        }
    }
    // This fault has the last word, even over a handler's decision.
    if (d.faults_.returnMode != Mode::None)
        next = d.faults_.returnMode;
    d.targetMode_ = next;
    d.store_.dirty_ = true;
    // The longer time wins: the lingering fault can delay the leaving but not shorten it.
    const uint32_t leaveMs = std::max(d.personality_.timing.resetLeaveMs, d.faults_.lingerAfterResetMs);
    const uint32_t returnMs = d.returnTime(d.personality_.timing.resetReturnMs);
    Device *dev = &d;
    // Leaving comes first and the return is scheduled afterwards, because leave() cancels what was
    // scheduled before.
    auto back = [this, dev, next, returnMs] {
        leave(*dev);
        if (dev->faults_.neverReturn)
            return;
        schedule(dev, simNow + returnMs, [this, dev, next] { enumerate(*dev, next); });
    };
    // With no leave time the device is gone before this call returns.
    if (leaveMs == 0)
        back();
    else
        schedule(dev, simNow + leaveMs, back);
}

void Bus::Impl::unplugByFault(Device &d)
{
    leave(d);
    // Cancels a pending return even if the device was off the bus already and leave() did nothing.
    ++d.epoch_;
    d.unplugged_ = true;
    // A negative value means it stays unplugged. The replug is scheduled after the epoch was
    // raised, so it survives.
    if (d.faults_.replugAfterMs >= 0) {
        Device *dev = &d;
        schedule(dev, simNow + static_cast<uint64_t>(d.faults_.replugAfterMs),
                 [this, dev] { enumerate(*dev, bootMode(*dev)); });
    }
}

// ---------------------------------------------------------------- bus

Bus::Bus(ClockKind kind) : impl_(std::make_unique<Impl>())
{
    if (kind == ClockKind::Virtual)
        clock_ = std::make_unique<VirtualClock>();
    else
        clock_ = std::make_unique<RealClock>();
    impl_->bus = this;
    // A clock need not start at 0, so simulated time begins at its present value.
    impl_->simNow = clock_->nowMs();
    snprintf(impl_->libBus.dirname, sizeof impl_->libBus.dirname, "001");
    impl_->libBus.location = 1;
    // Must come before writeSysfs(), which does nothing for a bus that is not the active one.
    g_active.store(this);
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->writeSysfs();
}

void detachLibraryView(Bus *bus); // libusb.cpp

Bus::~Bus()
{
    {
        // The inner block releases the lock before the rest of the teardown, which ends with the
        // mutex itself being destroyed.
        std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
        // A strict run also reports handles left open, and this is the last moment to find them.
        if (impl_->strict) {
            for (auto &h : impl_->handles)
                if (!h->closed)
                    impl_->violation("handle " + std::to_string(h->id) + " on " +
                                     (h->device ? h->device->name() : std::string("?")) + " never closed");
        }
        if (!impl_->stateDir.empty())
            impl_->saveState();
    }
    // The exchange needs a variable it can write to. If a newer bus is active by now, it stays
    // active.
    Bus *self = this;
    g_active.compare_exchange_strong(self, nullptr);
    detachLibraryView(this);
}

Bus *Bus::active() { return g_active.load(); }

Hold Bus::hold() const { return Hold(impl_->mutex); }

Device &Bus::add(const Personality &personality, Mode mode)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->runDue(clock_->nowMs());
    // Port numbers are not used again, so a port path stays unique on this bus even after a
    // removal.
    impl_->devices.emplace_back(new Device(this, personality, impl_->nextPort++));
    Device &d = *impl_->devices.back();
    if (personality.vendorId == kCorvaneVendor) {
        auto sw = makeModeSwitchHandler();
        d.handlers_[{static_cast<int>(Mode::HID), hidInterfaceNumber(personality)}].push_back(sw);
        // The serial-flash model sees the switch command first (its faults may swallow it).
        d.handlers_[{static_cast<int>(Mode::HIDSFU), 0}].push_back(std::make_shared<HidsfuModel>());
        d.handlers_[{static_cast<int>(Mode::HIDSFU), 0}].push_back(sw);
        // One model serves both HCI interface 2 and DFU interface 0, so its state carries over
        // when the device changes between the modes.
        auto dfuModel = std::make_shared<DfuModel>();
        d.handlers_[{static_cast<int>(Mode::HCI), 2}].push_back(dfuModel);
        d.handlers_[{static_cast<int>(Mode::DFU), 0}].push_back(dfuModel);
        d.handlers_[{static_cast<int>(Mode::HCI), 0}].push_back(std::make_shared<BccmdModel>());
        if (personality.family == HidFamily::Bulk)
            d.handlers_[{static_cast<int>(Mode::HID), 0}].push_back(std::make_shared<SerialFlashModel>());
    }
    // Starting in DFU stands for firmware that is not valid, so a reset leads back to DFU until
    // that changes.
    if (mode == Mode::DFU)
        d.firmwareValid_ = false;
    // With None the device is known to the bus but unplugged; replug() or setMode() brings it on.
    if (mode != Mode::None)
        impl_->enumerate(d, mode);
    return d;
}

void Bus::remove(Device &device)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->leave(device);
    // The object is marked and kept in the list, so references handed out by add() stay usable.
    // devices() and find() no longer show it.
    device.removed_ = true;
    ++device.epoch_;
}

std::vector<Device *> Bus::devices()
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    std::vector<Device *> v;
    for (auto &d : impl_->devices)
        if (!d->removed_)
            v.push_back(d.get());
    return v;
}

Device *Bus::find(const std::string &name)
{
    // If two devices share a name, the one added first is found.
    for (Device *d : devices())
        if (d->name() == name)
            return d;
    return nullptr;
}

void Bus::setFileNames(FileNames form)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->behaviour.fileNames = form;
}

void Bus::setBehaviour(const Behaviour &behaviour)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    // Timers already due still run under the old behaviour.
    impl_->runDue(clock_->nowMs());
    impl_->behaviour = behaviour;
    // Devices on the bus get their drivers bound anew; the others get theirs when they enumerate.
    for (auto &d : impl_->devices)
        if (d->enumId_)
            impl_->bindDrivers(*d);
}

Behaviour Bus::behaviour() const
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    return impl_->behaviour;
}

std::string Bus::sysfsRoot() const { return sysfsRootDir(); }

std::vector<CallRecord> Bus::transcript() const
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    // Returns a copy, so the caller can go through it while further calls are recorded.
    return impl_->transcript;
}

std::string Bus::transcriptText() const
{
    std::string s;
    for (const CallRecord &r : transcript())
        s += r.text() + "\n";
    return s;
}

size_t Bus::count(const std::string &call) const
{
    size_t n = 0;
    // Counts exact matches of the name among the records held now, so a cleared transcript counts
    // as 0.
    for (const CallRecord &r : transcript())
        n += r.call == call;
    return n;
}

uint64_t Bus::calls() const
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    return impl_->callCount;
}

void Bus::clearTranscript()
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    // The total given by calls() is kept.
    impl_->transcript.clear();
}

void Bus::setTranscriptLimit(size_t records)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->transcriptLimit = records;
}

void Bus::setEcho(bool on)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->echo = on;
}

void Bus::setStrict(bool on, std::function<void(const std::string &)> onViolation)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->strict = on;
    // Replaces the earlier callback; violations already collected stay in the list.
    impl_->onViolation = std::move(onViolation);
}

std::vector<std::string> Bus::violations() const
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    return impl_->violations;
}

int Bus::openHandles() const
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    int n = 0;
    // Closed handles may still be in the list, so they are told apart by their flag.
    for (auto &h : impl_->handles)
        n += !h->closed;
    return n;
}

int Bus::claimedInterfaces() const
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    int n = 0;
    for (auto &h : impl_->handles)
        if (!h->closed)
            n += static_cast<int>(h->claimed.size());
    return n;
}

void Bus::setStateDirectory(const std::string &dir)
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->stateDir = dir;
    // Loads at once. From here on save() and the destructor write to this directory.
    impl_->loadState();
}

void Bus::save()
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    if (!impl_->stateDir.empty())
        impl_->saveState();
}

void Bus::sleepMs(uint32_t ms)
{
    // Sleeps without holding the bus mutex, so other threads can go on using the bus. The timers
    // that came due meanwhile run in settle().
    clock_->sleepMs(ms);
    settle();
}

void Bus::settle()
{
    std::lock_guard<std::recursive_mutex> lk(impl_->mutex);
    impl_->runDue(clock_->nowMs());
}

// ---------------------------------------------------------------- bus access

Device::Packet *BusAccess::frontPacket(Device &d, uint8_t ep, uint64_t now)
{
    auto it = d.inQueues_.find(ep);
    // Looks at the front packet alone: if it is not ready yet, those behind it wait too, which
    // keeps the order of the bytes. The pointer must not be used after the queue changes.
    if (it == d.inQueues_.end() || it->second.empty() || it->second.front().readyAt > now)
        return nullptr;
    return &it->second.front();
}

void BusAccess::popPacket(Device &d, uint8_t ep)
{
    auto it = d.inQueues_.find(ep);
    // An empty or unknown queue is left as it is.
    if (it != d.inQueues_.end() && !it->second.empty())
        it->second.erase(it->second.begin());
}

uint64_t BusAccess::nextPacketTime(Device &d, uint8_t ep)
{
    auto it = d.inQueues_.find(ep);
    // The largest value means that nothing is queued, so a caller taking the earliest of several
    // times can use it directly.
    if (it == d.inQueues_.end() || it->second.empty())
        return UINT64_MAX;
    return it->second.front().readyAt;
}

std::vector<std::shared_ptr<InterfaceHandler>> BusAccess::handlers(Device &d, Mode m, int iface)
{
    auto it = d.handlers_.find({static_cast<int>(m), iface});
    // Gives a copy of the list, so handlers may be added while the caller goes through it, and the
    // shared pointers keep each one alive meanwhile.
    return it == d.handlers_.end() ? std::vector<std::shared_ptr<InterfaceHandler>>{} : it->second;
}

} // namespace usbsim
