// The libusb 0.1 API over the active simulated bus, with the behaviour of
// the Linux compatibility library: errors as negative errno values, a bus
// list that changes only on usb_find_devices (which frees the structures of
// vanished devices), 64-byte packets with zero-length packets, claim rules.
#include <usb.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sim_internal.h"

// Implements the usb_* C functions on top of the simulated bus and its device models. Apart from
// usb_strerror, each entry point runs inside one Call, which holds the bus lock, catches up the
// timers, looks up and checks the handle, and files a record when done is called. A program must
// call usb_find_busses before usb_find_devices, which builds the device list that usb_open accepts
// pointers from. Interrupt and bulk functions share transfer, which offers data to the mode's
// handlers or collects queued packets, sleeping on the bus clock between tries. Closed handles
// stay in the bus's handle list, so later use of one is recognised and recorded as a violation.
struct usb_dev_handle : usbsim::Handle {};

// Declared by <usb.h> outside its extern "C" block; a global variable has the
// same symbol name either way.
struct usb_bus *usb_busses = nullptr;

namespace usbsim {

// Set by the preloaded build: makes a bus from the environment on first use.
Bus *(*g_busFactory)() = nullptr;

namespace {

// Tries the factory only while no bus is active. The result can be null, and then a Call takes no
// lock and keeps no record.
Bus *activeBus()
{
    Bus *b = Bus::active();
    if (!b && g_busFactory)
        b = g_busFactory();
    return b;
}

// Text beyond 255 characters is cut off, because vsnprintf stops at the buffer's size.
std::string fmt(const char *f, ...)
{
    char b[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// One usb_* call: holds the bus lock, runs due device timers, counts the
// call (injected unplugs), and writes the transcript record at the end.
class Call {
public:
    // The order matters: the lock comes before any shared state is touched, timers run before the
    // time is stamped, and injected unplugs come last, so the body of the chosen call already
    // finds its device gone. With unplugAtCall at 5, the call numbered 5 is the first to see the
    // loss.
    explicit Call(const char *name) : bus(activeBus())
    {
        rec.call = name;
        rec.result = 0;
        if (!bus)
            return;
        impl = &bus->impl();
        lk = std::unique_lock<std::recursive_mutex>(impl->mutex);
        rec.seq = ++impl->callCount;
        sync();
        rec.timeMs = impl->simNow;
        for (auto &d : impl->devices)
            if (d->faults().unplugAtCall == rec.seq) {
                // Cleared first, so that the fault fires once.
                d->faults().unplugAtCall = 0;
                impl->unplugByFault(*d);
            }
    }

    // Ends the call and passes its result through, so callers can write "return c.done(x)". The
    // record is moved into the transcript here, so rec must be complete beforehand and done must
    // be called once per Call. The lock stays held until the Call goes out of scope.
    int done(int result)
    {
        rec.result = result;
        if (!impl)
            return result;
        if (impl->echo)
            fprintf(stderr, "usbsim: %s\n", rec.text().c_str());
        impl->transcript.push_back(std::move(rec));
        // Trimmed in batches, so that each call costs the same on average.
        const size_t limit = impl->transcriptLimit;
        // With a limit of 100 the transcript grows to 200 records and is then cut to the newest
        // 100. A limit of 0 turns trimming off.
        if (limit && impl->transcript.size() >= 2 * limit)
            impl->transcript.erase(impl->transcript.begin(), impl->transcript.end() - limit);
        if (!impl->stateDir.empty())
            impl->saveState();
        return result;
    }

    // Runs whatever has fallen due by the clock's present time. It needs the lock, and may change
    // or remove devices.
    void sync() { impl->runDue(bus->clock().nowMs()); }

    // Wait on the bus clock until `t` (or until something on the bus changes).
    void waitUntil(uint64_t t)
    {
        // Read while the lock is still held, so that a change made between the unlock and the
        // sleep shows as a newer generation and is not slept through.
        const uint64_t gen = bus->clock().kickGeneration();
        // Other threads can change the bus during the sleep. Callers must therefore check alive
        // again and fetch packets and handlers afresh afterwards.
        lk.unlock();
        bus->clock().sleepUntil(t, gen);
        lk.lock();
        sync();
    }

    uint64_t now() const { return impl->simNow; }

    void violation(const std::string &text) { impl->violation(rec.call + ": " + text); }

    // Finds the handle by comparing addresses, so a stray pointer is not dereferenced. Handles
    // that were closed are still found; usable is what turns them away. A null result makes usable
    // answer -EINVAL.
    Handle *handle(usb_dev_handle *h)
    {
        if (!impl)
            return nullptr;
        for (auto &own : impl->handles)
            if (own.get() == h) {
                if (h->device)
                    rec.device = h->device->name();
                return h;
            }
        violation("not a handle from usb_open");
        return nullptr;
    }

    // A handle the host may use for a transfer: open, not reset.
    int usable(Handle *h)
    {
        // The first failed test decides the error: no handle, closed, reset, then gone. Use after
        // close or reset is a mistake by the program and is recorded as a violation, while a
        // vanished device is an ordinary event and gives just an error.
        if (!h)
            return -EINVAL;
        if (h->closed) {
            violation("handle used after usb_close");
            return -EBADF;
        }
        if (h->resetDone) {
            violation("handle used after usb_reset");
            return -ENXIO;
        }
        if (!alive(h))
            return gone();
        return 0;
    }

    // What the library answers for a device that left the bus.
    int gone() const { return impl && impl->behaviour.goneIsNoDev ? -ENODEV : -ENXIO; }

    // A kernel driver holds the interface: usbfs refuses it.
    static bool driverBound(Handle *h, int iface)
    {
        // Follows h->device without a check, so callers run usable first.
        return BusAccess::drivers(*h->device).count(iface) != 0;
    }

    // The enumeration id is compared as well as the device, so a handle opened under id 7 is dead
    // once the same device is back under id 8.
    static bool alive(const Handle *h)
    {
        return h->device && !BusAccess::removed(*h->device) && BusAccess::enumId(*h->device) == h->enumId;
    }

    Bus *bus;
    // Null when there is no bus. The constructor, done, handle and gone allow for that; the other
    // members may be used only once a handle has been found or impl has been tested.
    Bus::Impl *impl = nullptr;
    std::unique_lock<std::recursive_mutex> lk;
    CallRecord rec;
};

// Zero or a negative timeout means waiting without end. At time 500, a timeout of 200 gives 700.
uint64_t deadlineOf(uint64_t now, int timeout) { return timeout <= 0 ? UINT64_MAX : now + static_cast<uint64_t>(timeout); }

// Sets *ok to false for an index with no string, including index 3 when the device has no serial;
// readDescriptor turns that into -EPIPE. The indexes 1, 2 and 3 must match those given in
// deviceDescriptorBytes.
std::vector<uint8_t> stringDescriptor(Device &d, int index, bool *ok)
{
    *ok = true;
    // Index 0 holds the list of languages rather than text: one entry, 0x0409, low byte first.
    if (index == 0)
        return {4, USB_DT_STRING, 0x09, 0x04};
    std::string s;
    const bool corvane = d.personality().vendorId == kCorvaneVendor;
    if (index == 1)
        s = corvane ? "Corvane" : "Other Maker";
    else if (index == 2)
        s = d.personality().productName;
    else if (index == 3 && !d.personality().serial.empty())
        s = BusAccess::serialNow(d);
    else {
        *ok = false;
        return {};
    }
    // The length counts the two header bytes and two bytes per character, so "Corvane" gives 2 + 2
    // * 7 = 16. Each character is stored low byte first with a zero high byte.
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * s.size()), USB_DT_STRING};
    for (unsigned char c : s) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// Lays out the 18 bytes of a USB device descriptor, with 16-bit fields low byte first: vendor
// 0x1D6B becomes 6B 1D. The last four bytes are the string indexes for maker, product and serial
// (0 for none) and the number of configurations.
std::vector<uint8_t> deviceDescriptorBytes(const DescriptorSet &d)
{
    return {18, USB_DT_DEVICE, 0x00, 0x02, 0, 0, 0, 64,
            static_cast<uint8_t>(d.vendor), static_cast<uint8_t>(d.vendor >> 8),
            static_cast<uint8_t>(d.product), static_cast<uint8_t>(d.product >> 8),
            static_cast<uint8_t>(d.bcdDevice), static_cast<uint8_t>(d.bcdDevice >> 8),
            1, 2, static_cast<uint8_t>(d.hasSerial ? 3 : 0), 1};
}

// Cuts the data to the caller's size without an error and returns the number of bytes copied,
// which is how a short descriptor read behaves.
int copyOut(const std::vector<uint8_t> &src, void *buf, int size)
{
    const int n = std::min<int>(size, static_cast<int>(src.size()));
    if (n > 0)
        memcpy(buf, src.data(), static_cast<size_t>(n));
    return n;
}

// Worked out afresh from the present mode, so checks made here follow a mode switch at once, while
// the list built by usb_find_devices stays as it was until the next rescan.
DescriptorSet currentDescriptors(Device &d)
{
    return descriptorsFor(d.personality(), d.currentMode(), d.bus().impl().behaviour);
}

// Standard descriptor read shared by usb_get_descriptor* and control requests.
int readDescriptor(Call &c, Handle *h, int type, int index, void *buf, int size)
{
    // Device and string descriptors are served; other types fail with -EPIPE, the error for a
    // stalled request.
    if (type == USB_DT_DEVICE)
        return copyOut(deviceDescriptorBytes(currentDescriptors(*h->device)), buf, size);
    if (type == USB_DT_STRING) {
        if (index == 3 && h->device->currentMode() == Mode::DFU && h->device->faults().serialStallInDfu)
            return -EPIPE;
        bool ok;
        std::vector<uint8_t> s = stringDescriptor(*h->device, index, &ok);
        return ok ? copyOut(s, buf, size) : -EPIPE;
    }
    return -EPIPE;
}

// Checks run from handle to arguments, endpoint, type and kernel driver, and each failure ends the
// call before any data moves. A write then repeats its offer until a handler stops answering Nak;
// a read gathers packets until one ends the transfer.
int transfer(const char *name, usb_dev_handle *uh, int ep, char *bytes, int size, int timeout, bool interrupt,
             bool read)
{
    Call c(name);
    // The function called decides the direction bit, not the caller's ep: a read on 0x01 goes to
    // 0x81, and a write on 0x82 goes to 0x02.
    const uint8_t endpoint = static_cast<uint8_t>(read ? (ep | 0x80) : (ep & ~0x80));
    c.rec.args = fmt("ep=0x%02X len=%d timeout=%d", endpoint, size, timeout);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    if (size < 0 || (size > 0 && !bytes))
        return c.done(-EINVAL);
    Device &dev = *h->device;
    const DescriptorSet desc = currentDescriptors(dev);
    const EndpointDesc *epd = nullptr;
    const int iface = desc.interfaceOf(endpoint, &epd);
    if (iface < 0) {
        c.violation(fmt("endpoint 0x%02X does not exist in %s mode", endpoint, modeName(dev.currentMode())));
        return c.done(-EINVAL);
    }
    if (interrupt && (epd->attributes & 3) != 3)
        return c.done(-EINVAL); // the kernel refuses interrupt URBs on other endpoint types
    // Bulk calls accept interrupt endpoints (type 3) as well as bulk ones (type 2), whereas the
    // test above holds interrupt calls to type 3.
    if ((epd->attributes & 3) != 2 && (epd->attributes & 3) != 3)
        return c.done(-EINVAL);
    if (Call::driverBound(h, iface))
        return c.done(-EBUSY);
    // Recorded but not refused: the transfer goes on without the claim.
    if (!h->claimed.count(iface))
        c.violation(fmt("transfer on endpoint 0x%02X of interface %d, which this handle has not claimed", endpoint,
                        iface));
    const uint64_t deadline = deadlineOf(c.now(), timeout);
    const Mode mode = dev.currentMode();

    if (!read) {
        std::vector<uint8_t> data(bytes, bytes + size);
        c.rec.data = data;
        for (;;) {
            Reply r = Reply::Pass;
            // Handlers are asked in order and the first answer other than Pass settles it. That is
            // how HidsfuModel::out leaves the switch command to another handler.
            for (auto &hd : BusAccess::handlers(dev, mode, iface)) {
                r = hd->out(dev, endpoint, data);
                if (r != Reply::Pass)
                    break;
            }
            if (!Call::alive(h))
                return c.done(c.gone()); // it dropped off the bus meanwhile
            if (r == Reply::Stall)
                return c.done(-EPIPE);
            if (r != Reply::Nak)
                return c.done(size); // taken (or swallowed by a device with no use for it)
            // Tested after the offer, so the data is offered at least once, and once more when the
            // deadline is reached.
            if (c.now() >= deadline)
                return c.done(-ETIMEDOUT);
            // The whole buffer is offered again after each wait, so a handler that answers Nak
            // must not have kept any of it. HidsfuModel::out queues a command only once it is
            // going to answer Ack, and so gets no duplicates.
            c.waitUntil(std::min(deadline, c.impl->nextEventTime()));
            if (!Call::alive(h))
                return c.done(c.gone());
        }
    }

    int got = 0;
    const size_t mps = epd->maxPacket ? epd->maxPacket : 64;
    for (;;) {
        if (!Call::alive(h)) {
            c.rec.data.assign(bytes, bytes + got);
            return c.done(c.gone());
        }
        if (auto *p = BusAccess::frontPacket(dev, endpoint, c.now())) {
            const int n = static_cast<int>(p->bytes.size());
            // A packet is not split across reads. With 100 bytes of room and 64-byte packets, the
            // first fits, the second exceeds the remaining 36, and the call fails; the second
            // packet is dropped from the queue.
            if (n > size - got) {
                BusAccess::popPacket(dev, endpoint);
                c.rec.data.assign(bytes, bytes + got);
                return c.done(-EOVERFLOW);
            }
            if (n)
                memcpy(bytes + got, p->bytes.data(), static_cast<size_t>(n));
            got += n;
            BusAccess::popPacket(dev, endpoint);
            // A packet shorter than the maximum, including an empty one, ends the transfer, and so
            // does a full buffer. For a 64-byte status report followed by an empty packet, a
            // 128-byte read takes both and returns 64. A 64-byte read stops at the report, so the
            // next read returns 0.
            if (static_cast<size_t>(n) < mps || got == size) {
                c.rec.data.assign(bytes, bytes + got);
                return c.done(got);
            }
            continue;
        }
        // Comes after the packet check, so a packet that is due exactly at the deadline is still
        // delivered.
        if (c.now() >= deadline) {
            c.rec.data.assign(bytes, bytes + got);
            if (c.impl->behaviour.timeoutDropsData)
                return c.done(-ETIMEDOUT); // the library discards the URB: what came is lost
            // A transfer that stopped between packets counts as a success with what came; with
            // nothing received it is a timeout.
            return c.done(got > 0 ? got : -ETIMEDOUT);
        }
        // Queued packets have their own due times, so the next packet's time is considered along
        // with the bus events; otherwise the read could sleep past its arrival.
        c.waitUntil(std::min({deadline, c.impl->nextEventTime(), BusAccess::nextPacketTime(dev, endpoint)}));
    }
}

} // namespace

// Clears the global list pointer only if it points into this bus, so that a view belonging to
// another bus survives.
void detachLibraryView(Bus *bus)
{
    if (usb_busses == &bus->impl().libBus)
        usb_busses = nullptr;
}

} // namespace usbsim

using namespace usbsim;

extern "C" {

void usb_init(void)
{
    Call c("usb_init");
    c.done(0);
}

void usb_set_debug(int level)
{
    Call c("usb_set_debug");
    c.rec.args = fmt("level=%d", level);
    c.done(0);
}

char *usb_strerror(void) { return strerror(errno); }

// Returns the number of changes, like the library: 1 on the first success, then 0. That first
// success also unlocks usb_find_devices, which reports no changes until then.
int usb_find_busses(void)
{
    Call c("usb_find_busses");
    if (!c.impl)
        return c.done(0);
    if (c.bus->faults().findBussesFailures > 0) {
        --c.bus->faults().findBussesFailures;
        errno = EIO;
        return c.done(-EIO);
    }
    if (c.impl->bussesFound)
        return c.done(0);
    c.impl->bussesFound = true;
    usb_busses = &c.impl->libBus;
    return c.done(1);
}

// Works in three passes: drop entries whose enumeration is over, add new ones, then relink the
// chain. A device that re-enumerated since the last scan counts as two changes, one dropped and
// one added. An injected failure leaves the list untouched.
int usb_find_devices(void)
{
    Call c("usb_find_devices");
    if (!c.impl)
        return c.done(0);
    Bus::Impl &im = *c.impl;
    if (c.bus->faults().findDevicesFailures > 0) {
        --c.bus->faults().findDevicesFailures;
        errno = EIO;
        return c.done(-EIO);
    }
    if (!im.bussesFound)
        return c.done(0);
    int changes = 0;
    // Vanished enumerations: their structures are freed.
    for (auto it = im.listed.begin(); it != im.listed.end();) {
        Device *d = (*it)->owner;
        // An entry without an owner is the root hub, which goes only when the bus is set not to
        // show one.
        const bool rootHub = !d;
        if (rootHub ? !im.behaviour.rootHub
                    : (BusAccess::removed(*d) || BusAccess::enumId(*d) != (*it)->enumId)) {
            // Must come before the erase from listed, which frees the structure whose address is
            // the key here.
            im.liveListed.erase(&(*it)->dev);
            it = im.listed.erase(it);
            ++changes;
        } else {
            ++it;
        }
    }
    // The root hub first, as the kernel lists it.
    if (im.behaviour.rootHub && (im.listed.empty() || im.listed.front()->owner)) {
        DescriptorSet hub;
        hub.vendor = 0x1D6B;
        hub.product = 0x0002;
        hub.bcdDevice = 0x0515;
        hub.hasSerial = true;
        hub.interfaces.push_back({{AltDesc{0, 0, 9, 0, 0, {{0x81, 3, 4}}, {}}}});
        auto l = materialise(nullptr, 0, hub, "001", 1, &im.libBus);
        l->dev.descriptor.bDeviceClass = 9;
        im.liveListed.insert(&l->dev);
        im.listed.insert(im.listed.begin(), std::move(l));
        ++changes;
    }
    // New enumerations, in port order.
    for (auto &d : im.devices) {
        const uint64_t id = BusAccess::enumId(*d);
        // An id of 0 means the device is not enumerated at present, so it is not listed.
        if (!id || BusAccess::removed(*d))
            continue;
        bool known = false;
        for (auto &l : im.listed)
            known = known || (l->owner && l->enumId == id);
        if (known)
            continue;
        auto l = materialise(d.get(), id, currentDescriptors(*d), im.fileNameOf(*d), BusAccess::devnum(*d), &im.libBus);
        im.liveListed.insert(&l->dev);
        auto pos = im.listed.begin();
        // Skips the root hub and lower ports: with ports 1 and 3 listed, a new device on port 2
        // goes between them.
        while (pos != im.listed.end() && (!(*pos)->owner || (*pos)->owner->port() < d->port()))
            ++pos;
        im.listed.insert(pos, std::move(l));
        ++changes;
    }
    // All links are rebuilt, since insertions and removals leave the old ones stale. Structures of
    // devices that stayed keep their addresses, so pointers the program holds to them remain
    // valid.
    struct usb_device *prev = nullptr;
    im.libBus.devices = nullptr;
    for (auto &l : im.listed) {
        l->dev.prev = prev;
        l->dev.next = nullptr;
        if (prev)
            prev->next = &l->dev;
        else
            im.libBus.devices = &l->dev;
        prev = &l->dev;
    }
    ++im.rescans;
    return c.done(changes);
}

struct usb_bus *usb_get_busses(void)
{
    Call c("usb_get_busses");
    c.done(0);
    return usb_busses;
}

// On failure returns null with the positive error code in errno, while the record holds the
// negative one.
usb_dev_handle *usb_open(struct usb_device *dev)
{
    Call c("usb_open");
    if (!c.impl) {
        c.done(-ENODEV);
        errno = ENODEV;
        return nullptr;
    }
    // Looks up the address alone, so a pointer freed by a rescan is caught without being read.
    if (!c.impl->liveListed.count(dev)) {
        c.violation("device is not in the current bus list (freed by a rescan?)");
        c.done(-ENODEV);
        errno = ENODEV;
        return nullptr;
    }
    // The cast holds only as long as dev is the first member of ListedDevice.
    ListedDevice *l = reinterpret_cast<ListedDevice *>(dev);
    if (!l->owner) {
        // The root hub's device file belongs to root.
        c.rec.args = dev->filename;
        c.done(-EACCES);
        errno = EACCES;
        return nullptr;
    }
    Device &d = *l->owner;
    c.rec.device = d.name();
    c.rec.args = dev->filename;
    if (d.faults().openFailures > 0) {
        --d.faults().openFailures;
        const int e = d.faults().openErrno;
        c.done(-e);
        errno = e;
        return nullptr;
    }
    // The device left or re-enumerated after the last scan. Its structure is still valid, so this
    // is an ordinary error and not a violation.
    if (BusAccess::removed(d) || BusAccess::enumId(d) != l->enumId) {
        const int e = c.impl->behaviour.goneIsNoDev ? ENOENT : ENXIO; // its device file is gone
        c.done(-e);
        errno = e;
        return nullptr;
    }
    c.impl->handles.emplace_back(new usb_dev_handle());
    Handle *h = c.impl->handles.back().get();
    h->id = c.impl->nextHandleId++;
    h->device = &d;
    // Ties the handle to this enumeration; alive compares it on later calls.
    h->enumId = l->enumId;
    h->listed = dev;
    c.rec.args += fmt(" handle=%d", h->id);
    c.done(0);
    return static_cast<usb_dev_handle *>(h);
}

// Does not go through usable, so a handle can be closed after a reset or after its device has
// gone.
int usb_close(usb_dev_handle *uh)
{
    Call c("usb_close");
    Handle *h = c.handle(uh);
    if (!h)
        return c.done(-EINVAL);
    c.rec.args = fmt("handle=%d", h->id);
    if (h->closed) {
        c.violation("handle closed twice");
        return c.done(-EBADF);
    }
    h->closed = true;
    // Drops the claims, so that other handles can claim those interfaces.
    h->claimed.clear();
    return c.done(0);
}

// Also answers for closed handles. The structure returned belongs to the bus list and is freed by
// a rescan once the device has vanished.
struct usb_device *usb_device(usb_dev_handle *uh)
{
    Call c("usb_device");
    Handle *h = c.handle(uh);
    c.done(0);
    return h ? h->listed : nullptr;
}

int usb_set_configuration(usb_dev_handle *uh, int configuration)
{
    Call c("usb_set_configuration");
    c.rec.args = fmt("value=%d", configuration);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    Faults &f = h->device->faults();
    if (f.setConfigurationFailures > 0) {
        --f.setConfigurationFailures;
        return c.done(-EIO);
    }
    // The device has one configuration; selecting it succeeds and changes nothing.
    if (configuration != currentDescriptors(*h->device).configValue)
        return c.done(-EINVAL);
    return c.done(0);
}

int usb_claim_interface(usb_dev_handle *uh, int interface)
{
    Call c("usb_claim_interface");
    c.rec.args = fmt("interface=%d", interface);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    Device &d = *h->device;
    if (!currentDescriptors(d).hasInterface(interface))
        return c.done(-ENOENT);
    Faults &f = d.faults();
    // A negative claimInterface makes the fault apply to any interface.
    if (f.claimFailures > 0 && (f.claimInterface < 0 || f.claimInterface == interface)) {
        --f.claimFailures;
        return c.done(-f.claimErrno);
    }
    if (Call::driverBound(h, interface))
        return c.done(-EBUSY);
    // Another open handle on the same enumeration blocks the claim. Claiming twice through the
    // same handle succeeds.
    for (auto &o : c.impl->handles)
        if (o.get() != h && !o->closed && o->device == &d && o->enumId == h->enumId && o->claimed.count(interface))
            return c.done(-EBUSY);
    h->claimed.insert(interface);
    return c.done(0);
}

// Skips usable, so release works after a reset. The claim is removed even if the device has gone,
// but the result then reports the loss.
int usb_release_interface(usb_dev_handle *uh, int interface)
{
    Call c("usb_release_interface");
    c.rec.args = fmt("interface=%d", interface);
    Handle *h = c.handle(uh);
    if (!h)
        return c.done(-EINVAL);
    if (h->closed) {
        c.violation("handle used after usb_close");
        return c.done(-EBADF);
    }
    if (!h->claimed.erase(interface))
        return c.done(-ENOENT);
    return c.done(Call::alive(h) ? 0 : c.gone());
}

int usb_set_altinterface(usb_dev_handle *uh, int alternate)
{
    Call c("usb_set_altinterface");
    c.rec.args = fmt("alternate=%d", alternate);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    // Needs some claimed interface; the alternate setting is recorded in the transcript and not
    // stored.
    return c.done(h->claimed.empty() ? -EINVAL : 0);
}

int usb_clear_halt(usb_dev_handle *uh, unsigned int ep)
{
    Call c("usb_clear_halt");
    c.rec.args = fmt("ep=0x%02X", ep);
    Handle *h = c.handle(uh);
    return c.done(c.usable(h));
}

int usb_resetep(usb_dev_handle *uh, unsigned int ep)
{
    Call c("usb_resetep");
    c.rec.args = fmt("ep=0x%02X", ep);
    Handle *h = c.handle(uh);
    return c.done(c.usable(h));
}

int usb_reset(usb_dev_handle *uh)
{
    Call c("usb_reset");
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    c.rec.args = fmt("handle=%d", h->id);
    // The handle is finished from here on, whatever is returned below: usable refuses it with
    // -ENXIO, and the program has to open the device again.
    h->resetDone = true;
    Device &d = *h->device;
    c.impl->resetDevice(d);
    return c.done(d.faults().resetReportsNotFound ? -ENOENT : 0);
}

int usb_control_msg(usb_dev_handle *uh, int requesttype, int request, int value, int index, char *bytes, int size,
                    int timeout)
{
    Call c("usb_control_msg");
    c.rec.args = fmt("type=0x%02X req=0x%02X value=0x%04X index=%d len=%d", requesttype & 0xFF, request & 0xFF,
                     value & 0xFFFF, index & 0xFFFF, size);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    if (size < 0 || size > 0xFFFF || (size > 0 && !bytes))
        return c.done(-EINVAL);
    Device &dev = *h->device;
    // Narrows the arguments to the field widths of a setup packet. The size test above ensures
    // that the length is not cut.
    const Setup s{static_cast<uint8_t>(requesttype), static_cast<uint8_t>(request), static_cast<uint16_t>(value),
                  static_cast<uint16_t>(index), static_cast<uint16_t>(size)};
    if (!s.in())
        c.rec.data.assign(bytes, bytes + size);
    // Bits 5 and 6 give the request's kind: 0x80 yields 0, a standard request answered here, and
    // 0x21 yields 1, a class request passed to the handlers.
    const int kind = (s.requestType >> 5) & 3;
    if (kind == 0) {
        if (s.requestType == 0x80 && s.request == USB_REQ_GET_DESCRIPTOR) {
            // The high byte of value is the descriptor type and the low byte its index: 0x0302
            // asks for string 2.
            const int r = readDescriptor(c, h, s.value >> 8, s.value & 0xFF, bytes, size);
            if (r > 0)
                c.rec.data.assign(bytes, bytes + r);
            return c.done(r);
        }
        if (s.requestType == 0x80 && s.request == USB_REQ_GET_STATUS)
            return c.done(copyOut({0, 0}, bytes, size));
        if (s.requestType == 0x00 && s.request == USB_REQ_SET_CONFIGURATION)
            return c.done(s.value == currentDescriptors(dev).configValue ? 0 : -EPIPE);
        return c.done(-EPIPE);
    }
    const int iface = s.index & 0xFF;
    const int recipient = s.requestType & 0x1F;
    if (recipient == USB_RECIP_INTERFACE && c.impl->behaviour.kernelDrivers) {
        // usbfs checks the interface: unknown -ENOENT, held by a kernel driver -EBUSY.
        if (!currentDescriptors(dev).hasInterface(iface))
            return c.done(-ENOENT);
        if (Call::driverBound(h, iface))
            return c.done(-EBUSY);
    }
    if (!currentDescriptors(dev).hasInterface(iface))
        return c.done(-EPIPE);
    if (!h->claimed.count(iface))
        c.violation(fmt("class request 0x%02X to interface %d, which this handle has not claimed", s.request, iface));
    // Carries the host's bytes on an OUT request. On an IN request it starts empty and the handler
    // fills it with the answer.
    std::vector<uint8_t> data;
    if (!s.in())
        data.assign(bytes, bytes + size);
    Reply r = Reply::Pass;
    for (auto &hd : BusAccess::handlers(dev, dev.currentMode(), iface)) {
        r = hd->control(dev, s, data);
        if (r != Reply::Pass)
            break;
    }
    if (!Call::alive(h))
        return c.done(c.gone());
    // Here a request that no handler takes fails as a stall, unlike in transfer, where data nobody
    // wants counts as sent.
    if (r != Reply::Ack)
        return c.done(-EPIPE);
    if (!s.in())
        return c.done(size);
    const int n = copyOut(data, bytes, size);
    c.rec.data.assign(bytes, bytes + n);
    return c.done(n);
}

int usb_interrupt_read(usb_dev_handle *dev, int ep, char *bytes, int size, int timeout)
{
    return transfer("usb_interrupt_read", dev, ep, bytes, size, timeout, true, true);
}

int usb_interrupt_write(usb_dev_handle *dev, int ep, const char *bytes, int size, int timeout)
{
    // Dropping const is harmless because the write path of transfer only reads the buffer.
    return transfer("usb_interrupt_write", dev, ep, const_cast<char *>(bytes), size, timeout, true, false);
}

int usb_bulk_read(usb_dev_handle *dev, int ep, char *bytes, int size, int timeout)
{
    return transfer("usb_bulk_read", dev, ep, bytes, size, timeout, false, true);
}

int usb_bulk_write(usb_dev_handle *dev, int ep, const char *bytes, int size, int timeout)
{
    return transfer("usb_bulk_write", dev, ep, const_cast<char *>(bytes), size, timeout, false, false);
}

// Returns the raw descriptor, header included, and at most 255 bytes of it. The language is
// recorded but does not affect the result.
int usb_get_string(usb_dev_handle *uh, int index, int langid, char *buf, size_t buflen)
{
    Call c("usb_get_string");
    c.rec.args = fmt("index=%d langid=0x%04X", index, langid);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    return c.done(readDescriptor(c, h, USB_DT_STRING, index, buf, static_cast<int>(std::min<size_t>(buflen, 255))));
}

int usb_get_string_simple(usb_dev_handle *uh, int index, char *buf, size_t buflen)
{
    Call c("usb_get_string_simple");
    c.rec.args = fmt("index=%d buflen=%zu", index, buflen);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    if (index == 0 || buflen == 0 || !buf)
        return c.done(-EINVAL);
    uint8_t raw[255];
    const int r = readDescriptor(c, h, USB_DT_STRING, index, raw, sizeof raw);
    if (r < 0)
        return c.done(r);
    if (r < 2 || raw[1] != USB_DT_STRING)
        return c.done(-EIO);
    size_t n = 0;
    // Keeps one byte per character and puts '?' for anything outside ASCII, stopping early enough
    // to leave room for the final zero. A 16-byte descriptor yields 7 characters; with a buflen of
    // 5 it yields 4.
    for (int i = 2; i + 1 < r && n + 1 < buflen; i += 2)
        buf[n++] = raw[i + 1] || (raw[i] & 0x80) ? '?' : static_cast<char>(raw[i]);
    buf[n] = 0;
    c.rec.data.assign(buf, buf + n);
    return c.done(static_cast<int>(n));
}

int usb_get_descriptor(usb_dev_handle *uh, unsigned char type, unsigned char index, void *buf, int size)
{
    Call c("usb_get_descriptor");
    c.rec.args = fmt("type=%d index=%d", type, index);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    return c.done(readDescriptor(c, h, type, index, buf, size));
}

// The endpoint is just recorded; the read is the same as in usb_get_descriptor.
int usb_get_descriptor_by_endpoint(usb_dev_handle *uh, int ep, unsigned char type, unsigned char index, void *buf,
                                   int size)
{
    Call c("usb_get_descriptor_by_endpoint");
    c.rec.args = fmt("ep=0x%02X type=%d index=%d", ep, type, index);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    return c.done(readDescriptor(c, h, type, index, buf, size));
}

int usb_get_driver_np(usb_dev_handle *uh, int interface, char *name, unsigned int namelen)
{
    Call c("usb_get_driver_np");
    c.rec.args = fmt("interface=%d", interface);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    auto &drivers = BusAccess::drivers(*h->device);
    auto it = drivers.find(interface);
    bool claimed = false;
    // A claim by any open handle on this enumeration counts, not only one by the handle asking.
    for (auto &o : c.impl->handles)
        claimed = claimed || (!o->closed && o->device == h->device && o->enumId == h->enumId && o->claimed.count(interface));
    if (claimed && it == drivers.end()) {
        // A usbfs claim shows as the driver "usbfs".
        if (name && namelen > 0)
            snprintf(name, namelen, "%s", "usbfs");
        return c.done(0);
    }
    if (it == drivers.end())
        return c.done(-ENODATA);
    if (name && namelen > 0)
        snprintf(name, namelen, "%s", it->second.c_str());
    c.rec.data.assign(it->second.begin(), it->second.end());
    return c.done(0);
}

int usb_detach_kernel_driver_np(usb_dev_handle *uh, int interface)
{
    Call c("usb_detach_kernel_driver_np");
    c.rec.args = fmt("interface=%d", interface);
    Handle *h = c.handle(uh);
    if (int e = c.usable(h))
        return c.done(e);
    auto &drivers = BusAccess::drivers(*h->device);
    auto it = drivers.find(interface);
    if (it == drivers.end())
        return c.done(-ENODATA);
    // Naming either interface frees both, so detaching 1 and then 0 gives -ENODATA the second
    // time.
    if (it->second == "btusb") {
        // btusb lets go of the SCO interface with the HCI interface.
        drivers.erase(0);
        drivers.erase(1);
    } else {
        drivers.erase(it);
    }
    return c.done(0);
}

} // extern "C"
