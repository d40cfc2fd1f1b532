// Device state in a directory, so that successive processes see the same
// headsets: one folder per device holding "device.conf" (identity, mode,
// firmware validity, timings; key=value text) and one file per store blob.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim_internal.h"

namespace usbsim {

namespace {

// These words are the ones personalityFromConf compares against. A value outside the three cases
// is written as "reports", which is also what that function falls back to.
const char *familyName(HidFamily f)
{
    switch (f) {
    case HidFamily::Reports: return "reports";
    case HidFamily::Bulk: return "bulk";
    case HidFamily::Dongle: return "dongle";
    }
    return "reports";
}

// Inverse of modeName, found by trying the four real modes. Other text gives Mode::None, and
// loadState then adds the device without enumerating it.
Mode modeFromName(const std::string &s)
{
    for (Mode m : {Mode::HID, Mode::HCI, Mode::DFU, Mode::HIDSFU})
        if (s == modeName(m))
            return m;
    return Mode::None;
}

// Names from the directory and from the store become path components, so this keeps them inside
// the device's folder. The leading-dot rule also drops the "." and ".." entries that readdir
// returns.
bool safeName(const std::string &n)
{
    if (n.empty() || n[0] == '.')
        return false;
    for (char c : n)
        if (c == '/' || c == '\\')
            return false;
    return true;
}

// Splits each line at its first '=', so "serial=A=B" gives key "serial" and value "A=B". Nothing
// is trimmed, and a repeated key keeps its last value. A file that cannot be opened gives an empty
// map, which loadState takes to mean the folder is no device.
std::map<std::string, std::string> readConf(const std::string &path)
{
    std::map<std::string, std::string> kv;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Reading line[0] is valid only because finding '=' proves the line is not empty.
        if (eq != std::string::npos && line[0] != '#')
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// Base 0 lets the text choose its radix: "0x0A12" is hex, "10" is ten and "010" is eight. The
// default applies only to an absent key; a value that is not a number gives 0.
unsigned long num(const std::map<std::string, std::string> &kv, const char *key, unsigned long dflt)
{
    auto it = kv.find(key);
    return it == kv.end() ? dflt : strtoul(it->second.c_str(), nullptr, 0);
}

// A key present with nothing after '=' returns the empty string, not the default.
std::string str(const std::map<std::string, std::string> &kv, const char *key, const std::string &dflt)
{
    auto it = kv.find(key);
    return it == kv.end() ? dflt : it->second;
}

} // namespace

// The parts of a personality and device that the state file keeps.
Personality personalityFromConf(const std::map<std::string, std::string> &kv, const std::string &name)
{
    // Each lookup below passes the field's current value as its default, so a key absent from the
    // file leaves the built-in setting untouched.
    Personality p;
    // The folder name is the device's identity; a name inside device.conf would be ignored.
    p.name = name;
    p.vendorId = static_cast<uint16_t>(num(kv, "vendor", p.vendorId));
    p.hidProduct = static_cast<uint16_t>(num(kv, "hidProduct", p.hidProduct));
    const std::string fam = str(kv, "family", "reports");
    p.family = fam == "bulk" ? HidFamily::Bulk : fam == "dongle" ? HidFamily::Dongle : HidFamily::Reports;
    p.hidsfuProduct = static_cast<uint16_t>(num(kv, "hidsfuProduct", p.hidsfuProduct));
    p.bcdDevice = static_cast<uint16_t>(num(kv, "bcdDevice", p.bcdDevice));
    p.serial = str(kv, "serial", p.serial);
    p.hciInterfaceClass = static_cast<uint8_t>(num(kv, "hciClass", p.hciInterfaceClass));
    p.productName = str(kv, "productName", p.productName);
    p.timing.leaveMs = static_cast<uint32_t>(num(kv, "leaveMs", p.timing.leaveMs));
    p.timing.returnMs = static_cast<uint32_t>(num(kv, "returnMs", p.timing.returnMs));
    p.timing.resetLeaveMs = static_cast<uint32_t>(num(kv, "resetLeaveMs", p.timing.resetLeaveMs));
    p.timing.resetReturnMs = static_cast<uint32_t>(num(kv, "resetReturnMs", p.timing.resetReturnMs));
    return p;
}

// Rebuilds the devices from their folders. Each one is added unplugged, then given its faults and
// blobs, and enumerated last, so its stored state is in place before it appears on the bus.
void Bus::Impl::loadState()
{
    // The result is ignored because the directory usually exists already; opendir decides whether
    // there is anything to load.
    mkdir(stateDir.c_str(), 0755);
    DIR *d = opendir(stateDir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (safeName(e->d_name))
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order. Sorting makes each process add the same devices in the same
    // sequence.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string dir = stateDir + "/" + name;
        auto kv = readConf(dir + "/device.conf");
        // Folders without a readable device.conf are passed over, and a device already on the bus
        // wins over its saved copy.
        if (kv.empty() || bus->find(name))
            continue;
        Device &dev = bus->add(personalityFromConf(kv, name), Mode::None);
        dev.firmwareValid_ = num(kv, "firmwareValid", 1) != 0;
        dev.nextSerial_ = str(kv, "nextSerial", dev.personality_.serial);
        // Faults a test writes into the folder for the next process.
        dev.faults_.openFailures = static_cast<int>(num(kv, "openFailures", 0));
        dev.faults_.openErrno = static_cast<int>(num(kv, "openErrno", EACCES));
        // Read as signed text because -1 stands for no replug, which the unsigned num() is not
        // meant to carry.
        dev.faults_.replugAfterMs = static_cast<int64_t>(strtoll(str(kv, "replugAfterMs", "-1").c_str(), nullptr, 0));
        if (auto dfu = dev.model<DfuModel>())
            dfu->faults().unplugAtBlock = static_cast<int>(strtol(str(kv, "dfuUnplugAtBlock", "-1").c_str(), nullptr, 0));
        if (auto flash = dev.model<SerialFlashModel>())
            flash->faults().cutReads = static_cast<int>(num(kv, "flashCutReads", 0));
        // The lambda collects the names and closes the directory before any blob is read.
        // device.conf is left out because it is not part of the store.
        for (const std::string &blob : [&] {
                 std::vector<std::string> files;
                 if (DIR *bd = opendir(dir.c_str())) {
                     while (dirent *e = readdir(bd))
                         if (safeName(e->d_name) && std::string(e->d_name) != "device.conf")
                             files.push_back(e->d_name);
                     closedir(bd);
                 }
                 return files;
             }()) {
            std::ifstream in(dir + "/" + blob, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            dev.store_.blobs_[blob] = std::move(data);
        }
        // A missing mode key means HID, but an unrecognised word means None and leaves the device
        // off the bus.
        const Mode m = modeFromName(str(kv, "mode", "HID"));
        if (num(kv, "plugged", 1) && m != Mode::None)
            enumerate(dev, m);
        // What was just loaded matches the folder, so saveState skips this device until something
        // marks the store dirty again.
        dev.store_.dirty_ = false;
    }
}

// Writes only devices whose store is dirty. Each file is written under a ".tmp" name and then
// renamed over the old one, so another process opening it finds either the old content or the new,
// not a half-written file.
void Bus::Impl::saveState()
{
    for (auto &dp : devices) {
        Device &d = *dp;
        if (!d.store_.dirty_ || !safeName(d.name()))
            continue;
        const std::string dir = stateDir + "/" + d.name();
        // mkdir creates one level at a time, so the parent has to come first.
        mkdir(stateDir.c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        // A device between two modes is saved in the mode it is heading for:
        // it goes on switching when the process ends.
        Mode m = d.targetMode_;
        std::ostringstream o;
        const Personality &p = d.personality_;
        char hex[16];
        // The 0x prefix is what makes num() read the value back as hex: 2578 is written as 0x0A12.
        auto h4 = [&](unsigned v) {
            snprintf(hex, sizeof hex, "0x%04X", v);
            return std::string(hex);
        };
        // The keys must stay the same as those looked up on loading, since an unknown key is
        // silently ignored and its field falls back to the default. Mode::None is stored as HID.
        o << "vendor=" << h4(p.vendorId) << "\nhidProduct=" << h4(p.hidProduct) << "\nfamily=" << familyName(p.family)
          << "\nhidsfuProduct=" << h4(p.hidsfuProduct) << "\nbcdDevice=" << h4(p.bcdDevice) << "\nserial=" << p.serial
          << "\nnextSerial=" << d.nextSerial_ << "\nhciClass=" << h4(p.hciInterfaceClass)
          << "\nproductName=" << p.productName << "\nleaveMs=" << p.timing.leaveMs << "\nreturnMs=" << p.timing.returnMs
          << "\nresetLeaveMs=" << p.timing.resetLeaveMs << "\nresetReturnMs=" << p.timing.resetReturnMs
          << "\nmode=" << (m == Mode::None ? "HID" : modeName(m)) << "\nplugged=" << (d.removed_ || d.unplugged_ ? 0 : 1)
          << "\nfirmwareValid=" << (d.firmwareValid_ ? 1 : 0) << "\n";
        // Faults that have not fired yet stay for the next process.
        if (d.faults_.openFailures > 0)
            o << "openFailures=" << d.faults_.openFailures << "\nopenErrno=" << d.faults_.openErrno << "\n";
        // A negative value is not written, because loading treats the missing key as -1 anyway.
        if (d.faults_.replugAfterMs >= 0)
            o << "replugAfterMs=" << d.faults_.replugAfterMs << "\n";
        if (auto dfu = d.model<DfuModel>(); dfu && dfu->faults().unplugAtBlock >= 0)
            o << "dfuUnplugAtBlock=" << dfu->faults().unplugAtBlock << "\n";
        if (auto flash = d.model<SerialFlashModel>(); flash && flash->faults().cutReads > 0)
            o << "flashCutReads=" << flash->faults().cutReads << "\n";
        const std::string conf = dir + "/device.conf";
        {
            // The inner scope closes the stream, and so flushes it, before the rename puts the
            // file in place.
            std::ofstream out(conf + ".tmp");
            out << o.str();
        }
        rename((conf + ".tmp").c_str(), conf.c_str());
        for (auto &kv : d.store_.blobs_) {
            if (!safeName(kv.first))
                continue;
            const std::string path = dir + "/" + kv.first;
            {
                std::ofstream out(path + ".tmp", std::ios::binary);
                out.write(reinterpret_cast<const char *>(kv.second.data()), static_cast<std::streamsize>(kv.second.size()));
            }
            rename((path + ".tmp").c_str(), path.c_str());
        }
        // Blobs erased from the store go from the folder too.
        if (DIR *bd = opendir(dir.c_str())) {
            // Names are gathered first and unlinked after closedir, so the directory does not
            // change while it is being read.
            std::vector<std::string> stale;
            while (dirent *e = readdir(bd)) {
                const std::string f = e->d_name;
                if (safeName(f) && f != "device.conf" && !d.store_.blobs_.count(f))
                    stale.push_back(f);
            }
            closedir(bd);
            for (const std::string &f : stale)
                unlink((dir + "/" + f).c_str());
        }
        d.store_.dirty_ = false;
    }
}

} // namespace usbsim
