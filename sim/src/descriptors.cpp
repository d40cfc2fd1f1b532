// Descriptor sets of the maker's devices per mode, and their <usb.h> form.
#include <cstring>

#include "sim_internal.h"

namespace usbsim {

namespace {

constexpr uint8_t kInterrupt = 3;
constexpr uint8_t kBulk = 2;
constexpr uint8_t kIso = 1;

// DFU 1.0 functional descriptor: can download, can upload, manifestation
// tolerant; detach time-out 5000 ms; transfer size 1024 (the chip: 1023).
std::vector<uint8_t> dfuFunctional(bool real)
{
    // The first byte is the length, itself included. The two-byte values are low byte first: 0x88,
    // 0x13 is 0x1388 = 5000, 0xFF, 0x03 is 0x03FF = 1023 and 0x00, 0x04 is 0x0400 = 1024.
    return {7, 0x21, 0x07, 0x88, 0x13, static_cast<uint8_t>(real ? 0xFF : 0x00), static_cast<uint8_t>(real ? 0x03 : 0x04)};
}

AltDesc hidAlt(uint8_t number, std::vector<EndpointDesc> eps)
{
    return AltDesc{number, 0, 3, 0, 0, std::move(eps), {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00}};
}

} // namespace

// Must match the number that descriptorsFor() gives to hidAlt(): 4 for a dongle, whose interfaces
// 0 to 3 come first, and 0 for the other families.
int hidInterfaceNumber(const Personality &p) { return p.family == HidFamily::Dongle ? 4 : 0; }

// Builds the set for one mode by value. Mode::None shares the HID case, so a device in that mode
// still gets a full set.
DescriptorSet descriptorsFor(const Personality &p, Mode mode, const Behaviour &b)
{
    const bool realDfu = b.realDfuDescriptors;
    DescriptorSet d;
    d.vendor = p.vendorId;
    d.bcdDevice = p.bcdDevice;
    d.hasSerial = !p.serial.empty();
    switch (mode) {
    case Mode::HID:
    case Mode::None:
        d.product = p.hidProduct;
        if (p.family == HidFamily::Dongle) {
            d.interfaces.push_back({{AltDesc{0, 0, 1, 1, 0, {}, {}}}});
            // Indexed by interface number minus one: interface 1 gets 0x03 (OUT), 2 gets 0x84 (IN)
            // and 3 gets 0x05 (OUT). Alternate 0 has no endpoint, so the stream claims no
            // bandwidth until the host selects alternate 1.
            const uint8_t isoEps[3] = {0x03, 0x84, 0x05};
            for (uint8_t i = 1; i <= 3; ++i)
                d.interfaces.push_back({{AltDesc{i, 0, 1, 2, 0, {}, {}},
                                         AltDesc{i, 1, 1, 2, 0, {{isoEps[i - 1], kIso, 96}}, {}}}});
            d.interfaces.push_back({{hidAlt(4, {{0x81, kInterrupt, 64}})}});
        } else if (p.family == HidFamily::Bulk) {
            d.interfaces.push_back({{hidAlt(0, {{0x81, kInterrupt, 64},
                                                {0x86, kBulk, 64},
                                                {0x06, kBulk, 64},
                                                {0x8A, kBulk, 64},
                                                {0x0A, kBulk, 64}})}});
        } else {
            d.interfaces.push_back({{hidAlt(0, {{0x81, kInterrupt, 64}})}});
        }
        break;
    case Mode::HIDSFU:
        d.product = p.hidsfuProduct;
        d.interfaces.push_back({{hidAlt(0, {{0x81, kInterrupt, 64}, {0x02, kInterrupt, 64}})}});
        break;
    case Mode::HCI: {
        d.product = kHciProduct;
        d.interfaces.push_back(
            {{AltDesc{0, 0, p.hciInterfaceClass, 1, 1, {{0x81, kInterrupt, b.hciEventPacket}, {0x82, kBulk, 64}, {0x02, kBulk, 64}}, {}}}});
        InterfaceDesc sco;
        // Packet size per alternate setting, the same in both directions: alternate 0 carries
        // nothing, alternate 5 carries 49 bytes each way.
        const uint16_t scoSizes[6] = {0, 9, 17, 25, 33, 49};
        for (uint8_t a = 0; a < 6; ++a)
            sco.alts.push_back(AltDesc{1, a, 0xE0, 1, 1, {{0x83, kIso, scoSizes[a]}, {0x03, kIso, scoSizes[a]}}, {}});
        d.interfaces.push_back(sco);
        // The flag changes the protocol byte and the functional descriptor together, here and in
        // DFU mode, so both stay consistent between the two modes.
        d.interfaces.push_back({{AltDesc{2, 0, 0xFE, 1, static_cast<uint8_t>(realDfu ? 0 : 1), {}, dfuFunctional(realDfu)}}});
        break;
    }
    case Mode::DFU:
        d.product = kHciProduct;
        d.interfaces.push_back({{AltDesc{0, 0, 0xFE, 1, static_cast<uint8_t>(realDfu ? 0 : 2), {}, dfuFunctional(realDfu)}}});
        break;
    }
    return d;
}

// Returns the interface number of the first match over all alternate settings, or -1 with *desc
// left untouched. For 0x83 in HCI mode the match is alternate 0, so *desc shows a packet size of
// 0. The pointer refers into this set and lives only as long as its vectors are unchanged.
int DescriptorSet::interfaceOf(uint8_t endpoint, const EndpointDesc **desc) const
{
    for (const InterfaceDesc &i : interfaces)
        for (const AltDesc &a : i.alts)
            for (const EndpointDesc &e : a.endpoints)
                if (e.address == endpoint) {
                    if (desc)
                        *desc = &e;
                    return a.number;
                }
    return -1;
}

// Looking at the first alternate setting is enough, since the alternates of one interface share
// its number.
bool DescriptorSet::hasInterface(int number) const
{
    for (const InterfaceDesc &i : interfaces)
        if (!i.alts.empty() && i.alts[0].number == number)
            return true;
    return false;
}

// Works in two passes: count endpoints and alternate settings, size the vectors, then fill them
// with ei and ai running across all interfaces. The result owns the arrays its C structures point
// to; owner and bus are stored as plain pointers.
std::unique_ptr<ListedDevice> materialise(Device *owner, uint64_t enumId, const DescriptorSet &d,
                                          const std::string &fileName, uint8_t devnum, usb_bus *bus)
{
    auto l = std::make_unique<ListedDevice>();
    // Whatever is not set below, such as the list links, stays null or zero.
    memset(&l->dev, 0, sizeof l->dev);
    l->enumId = enumId;
    l->owner = owner;
    l->desc = d;
    snprintf(l->dev.filename, sizeof l->dev.filename, "%s", fileName.c_str());
    l->dev.bus = bus;
    l->dev.devnum = devnum;
    usb_device_descriptor &dd = l->dev.descriptor;
    dd.bLength = USB_DT_DEVICE_SIZE;
    dd.bDescriptorType = USB_DT_DEVICE;
    dd.bcdUSB = 0x0200;
    dd.bMaxPacketSize0 = 64;
    dd.idVendor = d.vendor;
    dd.idProduct = d.product;
    dd.bcdDevice = d.bcdDevice;
    // String indexes; 0 tells the host that there is no such string.
    dd.iManufacturer = 1;
    dd.iProduct = 2;
    dd.iSerialNumber = d.hasSerial ? 3 : 0;
    dd.bNumConfigurations = 1;

    size_t nEps = 0, nAlts = 0;
    for (const InterfaceDesc &i : d.interfaces)
        for (const AltDesc &a : i.alts) {
            ++nAlts;
            nEps += a.endpoints.size();
        }
    // Sized once: the C structures point into these vectors.
    l->endpoints.resize(nEps);
    l->alts.resize(nAlts);
    l->interfaces.resize(d.interfaces.size());
    // An upper bound, as each alternate setting adds at most one extra block; push_back below
    // never reallocates.
    l->extras.reserve(nAlts);
    size_t ei = 0, ai = 0;
    // Sums every descriptor the configuration would return. HIDSFU mode gives 9 (configuration) +
    // 9 (interface) + 9 (extra) + 2 * 7 (endpoints) = 41.
    uint16_t total = USB_DT_CONFIG_SIZE;
    for (size_t ii = 0; ii < d.interfaces.size(); ++ii) {
        const InterfaceDesc &i = d.interfaces[ii];
        // The alternates of one interface lie side by side in alts, so the first address and a
        // count describe them.
        l->interfaces[ii].altsetting = &l->alts[ai];
        l->interfaces[ii].num_altsetting = static_cast<int>(i.alts.size());
        for (const AltDesc &a : i.alts) {
            usb_interface_descriptor &id = l->alts[ai++];
            memset(&id, 0, sizeof id);
            id.bLength = USB_DT_INTERFACE_SIZE;
            id.bDescriptorType = USB_DT_INTERFACE;
            id.bInterfaceNumber = a.number;
            id.bAlternateSetting = a.alternate;
            id.bNumEndpoints = static_cast<uint8_t>(a.endpoints.size());
            id.bInterfaceClass = a.cls;
            id.bInterfaceSubClass = a.subclass;
            id.bInterfaceProtocol = a.protocol;
            // Taken before the loop below moves ei on, so it is the first endpoint of this
            // alternate setting.
            id.endpoint = a.endpoints.empty() ? nullptr : &l->endpoints[ei];
            total += USB_DT_INTERFACE_SIZE;
            if (!a.extra.empty()) {
                l->extras.push_back(a.extra);
                id.extra = l->extras.back().data();
                id.extralen = static_cast<int>(a.extra.size());
                total += static_cast<uint16_t>(a.extra.size());
            }
            for (const EndpointDesc &e : a.endpoints) {
                usb_endpoint_descriptor &ed = l->endpoints[ei++];
                memset(&ed, 0, sizeof ed);
                ed.bLength = USB_DT_ENDPOINT_SIZE;
                ed.bDescriptorType = USB_DT_ENDPOINT;
                ed.bEndpointAddress = e.address;
                ed.bmAttributes = e.attributes;
                ed.wMaxPacketSize = e.maxPacket;
                ed.bInterval = e.attributes == 3 ? 1 : 0;
                total += USB_DT_ENDPOINT_SIZE;
            }
        }
    }
    usb_config_descriptor &c = l->config;
    memset(&c, 0, sizeof c);
    c.bLength = USB_DT_CONFIG_SIZE;
    c.bDescriptorType = USB_DT_CONFIG;
    c.wTotalLength = total;
    c.bNumInterfaces = static_cast<uint8_t>(d.interfaces.size());
    c.bConfigurationValue = d.configValue;
    c.bmAttributes = 0x80;
    // Counted in units of 2 mA, so 100 mA.
    c.MaxPower = 50;
    c.interface = l->interfaces.data();
    l->dev.config = &l->config;
    return l;
}

} // namespace usbsim
