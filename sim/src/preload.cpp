// Entry of the preloaded build: on the first usb_* call the bus is made from
// the environment (see README):
//   USBSIM_STATE_DIR  folder of device state shared by successive processes
//   USBSIM_DEVICES    devices to plug in when the state folder lacks them:
//                     "[name=]family[:product[:serial[:mode]]]", comma-separated
//   USBSIM_BEHAVIOUR  "kind" for the simulator's older, kinder behaviour (see Behaviour)
//   USBSIM_FILENAMES  "perport" for stable "1-<port>" file names ("devnum", device numbers, is the default)
//   USBSIM_ECHO       "1" prints every usb_* call to standard error
//   USBSIM_DFU_HOLD   a file: while it exists, DFU downloads are held busy from the block it names (DfuFaults::holdFile)
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "usbsim.h"

namespace usbsim {

extern Bus *(*g_busFactory)();

namespace {

// A program runs for hours against the preloaded library: its transcript
// keeps only the latest calls (the echo shows them all).
const size_t kPreloadTranscriptRecords = 10000;

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        out.push_back(part);
    return out;
}

Mode modeNamed(const std::string &s)
{
    for (Mode m : {Mode::HID, Mode::HCI, Mode::DFU, Mode::HIDSFU})
        if (strcasecmp(s.c_str(), modeName(m)) == 0)
            return m;
    return Mode::None;
}

// One device spec; false when it is not understood.
bool addFromSpec(Bus &bus, const std::string &spec, int index)
{
    std::string name = "headset" + std::to_string(index);
    std::string rest = spec;
    const size_t eq = spec.find('=');
    if (eq != std::string::npos) {
        name = spec.substr(0, eq);
        rest = spec.substr(eq + 1);
    }
    std::vector<std::string> f = split(rest, ':');
    if (f.empty())
        return false;
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    const std::string family = field(0);
    Personality p;
    if (family == "reports")
        p = hidReportsHeadset();
    else if (family == "bulk")
        p = hidBulkHeadset();
    else if (family == "dongle")
        p = dongle();
    else if (family == "foreign")
        p = foreignDevice();
    else
        return false;
    if (family == "foreign") {
        if (!field(1).empty())
            p.vendorId = static_cast<uint16_t>(strtoul(field(1).c_str(), nullptr, 0));
        if (!field(2).empty())
            p.hidProduct = static_cast<uint16_t>(strtoul(field(2).c_str(), nullptr, 0));
    } else {
        if (!field(1).empty())
            p.hidProduct = static_cast<uint16_t>(strtoul(field(1).c_str(), nullptr, 0));
        if (f.size() > 2)
            p.serial = field(2);
    }
    p.name = name;
    Mode mode = Mode::HID;
    if (!field(3).empty() && (mode = modeNamed(field(3))) == Mode::None)
        return false;
    if (bus.find(name))
        return true; // already known from the state folder
    bus.add(p, mode);
    return true;
}

Bus *busFromEnvironment()
{
    static Bus *bus = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        bus = new Bus(ClockKind::Real); // lives as long as the process
        bus->setTranscriptLimit(kPreloadTranscriptRecords);
        if (const char *kind = getenv("USBSIM_BEHAVIOUR"); kind && strcmp(kind, "kind") == 0)
            bus->setBehaviour(Behaviour::kind());
        if (const char *form = getenv("USBSIM_FILENAMES"); form && strcmp(form, "devnum") == 0)
            bus->setFileNames(FileNames::DeviceNumber);
        else if (form && strcmp(form, "perport") == 0)
            bus->setFileNames(FileNames::PerPort);
        if (const char *echo = getenv("USBSIM_ECHO"); echo && strcmp(echo, "1") == 0)
            bus->setEcho(true);
        if (const char *dir = getenv("USBSIM_STATE_DIR"); dir && *dir)
            bus->setStateDirectory(dir);
        if (const char *devices = getenv("USBSIM_DEVICES")) {
            int index = 1;
            for (const std::string &spec : split(devices, ','))
                if (!spec.empty() && !addFromSpec(*bus, spec, index++))
                    fprintf(stderr, "usbsim: device spec \"%s\" not understood\n", spec.c_str());
        }
        if (const char *hold = getenv("USBSIM_DFU_HOLD"); hold && *hold)
            for (Device *dev : bus->devices())
                if (auto dfu = dev->model<DfuModel>())
                    dfu->faults().holdFile = hold;
        bus->save();
    });
    return bus;
}

struct Install {
    Install() { g_busFactory = busFromEnvironment; }
} s_install;

} // namespace

} // namespace usbsim
