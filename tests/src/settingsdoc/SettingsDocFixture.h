// Simulated headsets of the product profiles for the settings document: on
// one strict simulated bus, each with the profile's PS keys, the serial-flash
// files and partitions of the ADK2 profiles that have a serial flash, a
// container store in a flash file for the Brackley profile, its USB
// connection and its device object. Helpers change a headset's state behind
// the host's back, snapshot the simulator's state, and print and parse
// documents.
#ifndef SETTINGS_DOC_FIXTURE_H
#define SETTINGS_DOC_FIXTURE_H

#include "FlashContainers.h"
#include "SimFlash.h"
#include "base/CVLog.h"
#include "devices/CVDevice.h"
#include "usb/CVUSBConnection.h"
#include "ProductProfiles.h"
#include "usbsim.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace settingsdoc {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

using ::wordsOf;

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The document as a settings file holds it.
inline std::string print(const TiXmlDocument* document)
{
    if (!document)
        return "(null)";
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    document->Accept(&printer);
    return printer.Str();
}

inline std::unique_ptr<TiXmlDocument> parse(const std::string& text)
{
    std::unique_ptr<TiXmlDocument> document(new TiXmlDocument);
    document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    EXPECT_FALSE(document->Error()) << document->ErrorDesc() << "\n" << text;
    return document;
}

// Everything the simulator keeps of a headset: its PS store and its blobs
// (serial-flash partitions, files).
struct SimState {
    std::map<uint16_t, Words> keys;
    std::map<std::string, Bytes> blobs;
    bool operator==(const SimState& o) const { return keys == o.keys && blobs == o.blobs; }
};

struct Headset {
    const profiles::Profile* profile = nullptr;
    usbsim::Device* sim = nullptr;
    std::shared_ptr<usbsim::BccmdModel> bccmd;
    usbsim::PsStore* ps = nullptr;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDevice> device;
    fs::path flashFile; // Brackley: the container store

    // A key as the headset holds it (empty when absent).
    Bytes key(uint16_t address) const
    {
        Bytes b;
        if (!ps->has(address))
            return b;
        for (uint16_t w : ps->get(address)) {
            b.push_back(static_cast<uint8_t>(w >> 8));
            b.push_back(static_cast<uint8_t>(w));
        }
        return b;
    }
    // Changes the headset behind the host's back; the host's copies go.
    void setKey(uint16_t address, const Words& words)
    {
        ps->set(address, words);
        connection->uncachePskeyBytes();
    }
    void eraseKey(uint16_t address)
    {
        ps->erase(address);
        connection->uncachePskeyBytes();
    }
    void flipBits(uint16_t address, size_t word, uint16_t mask)
    {
        if (!ps->has(address))
            return;
        Words w = ps->get(address);
        if (word < w.size()) {
            w[word] ^= mask;
            setKey(address, w);
        }
    }
    SimState state() const
    {
        SimState s;
        s.keys = ps->contents();
        for (const std::string& name : sim->store().names())
            if (name != "ps.psr")
                s.blobs[name] = sim->store().get(name);
        if (!flashFile.empty() && fs::exists(flashFile)) {
            std::FILE* f = std::fopen(flashFile.c_str(), "rb");
            Bytes data;
            int c;
            while ((c = std::fgetc(f)) != EOF)
                data.push_back(static_cast<uint8_t>(c));
            std::fclose(f);
            s.blobs["flash file"] = data;
        }
        return s;
    }
    std::string document(bool withSerialFlash = true) const
    {
        std::unique_ptr<TiXmlDocument> d(device->GetSettingsXML(withSerialFlash));
        return print(d.get());
    }
};

class SettingsDocTest : public testing::Test {
protected:
    void SetUp() override
    {
        CVLogSetLevel(CVLogLevel::Error);
        UsbClockSet(bus.usbClock());
        bus.setStrict(true, [](const std::string& v) { ADD_FAILURE() << "host misuse: " << v; });
        char pattern[] = "/tmp/settingsdoc.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        unplugAll();
        EXPECT_EQ(0, bus.openHandles());
        UsbClockSet(nullptr);
        CVLogSetLevel(CVLogLevel::Info);
        fs::remove_all(dir);
    }

    // A headset of the profile with its own serial number (and so its own
    // Bluetooth address), in HCI mode, as its firmware left it.
    Headset& plug(const profiles::Profile& p)
    {
        char serial[32];
        snprintf(serial, sizeof serial, "Corvane_00025B0A1B%02X", static_cast<unsigned>(0x30 + headsets.size()));
        headsets.emplace_back();
        Headset& h = headsets.back();
        h.profile = &p;
        // Headsets with serial-flash partitions reach them over the bulk channels.
        const usbsim::Personality personality = p.name == "Dobbin" ? usbsim::dongle(serial)
                                                : p.serialFlash    ? usbsim::hidBulkHeadset(p.hidProductId, serial)
                                                                   : usbsim::hidReportsHeadset(p.hidProductId, serial);
        h.sim = &bus.add(personality, usbsim::Mode::HCI);
        h.bccmd = h.sim->model<usbsim::BccmdModel>();
        h.ps = &h.bccmd->ps(*h.sim);
        for (const auto& k : p.keys)
            h.ps->set(k.first, k.second);
        for (const auto& k : profiles::identityKeys(p, serial))
            h.ps->set(k.first, k.second);
        for (const auto& f : p.flashFiles)
            h.sim->store().set("sffile." + f.first, f.second);
        for (const profiles::FlashPartition& part : p.partitions)
            loadPartition(h, part);
        h.connection = CVObjPtr<CVUSBConnection>(
            new CVUSBConnection(nullptr, nullptr, nullptr, p.vendorId, 0x8000, serial, h.sim->portPath()));
        h.device = CVObjPtr<CVDevice>(
            new CVDevice(p.vendorId, 0x8000, CVDevice::e_modeHCI, serial, nullptr, h.connection.get()));
        if (p.name == "Brackley") {
            h.flashFile = dir / ("flash" + std::to_string(headsets.size()) + ".bin");
            writeStore(h, {{1100, "Intro", Bytes(300, 0x11)}, {1101, "Ringtone", Bytes(700, 0x22)}});
            h.device->SetSimSerFlash(wxString::FromUTF8(h.flashFile.c_str()));
        }
        return h;
    }

    // Every headset leaves the bus, with its connection and device object.
    void unplugAll()
    {
        for (Headset& h : headsets) {
            h.device = CVObjPtr<CVDevice>();
            h.connection = CVObjPtr<CVUSBConnection>();
            bus.remove(*h.sim);
        }
        headsets.clear();
    }

    struct Container {
        unsigned id;
        std::string name;
        Bytes data;
    };
    // A fresh container store in the headset's flash file.
    void writeStore(Headset& h, const std::vector<Container>& containers)
    {
        const FlashGeometry geometry(128, 0x10000);
        SimFlash flash(h.flashFile.c_str(), true, 128, 0x10000);
        FlashContainers store(&flash);
        ASSERT_TRUE(store.Reformat(geometry, 16));
        FlashContainersInsertInfoList insert(true);
        for (const Container& c : containers)
            insert.Append(new FlashContainersInsertInfo(static_cast<unsigned>(c.data.size()), c.data.data(), c.id, 1,
                                                        0, c.name.c_str(), static_cast<const unsigned char*>(nullptr)));
        AppendContainerInfoList none;
        ASSERT_TRUE(store.Insert(geometry, insert, 0, 0, none, none, nullptr));
    }

    // A partition image the device accepts, as the profile describes it.
    static void loadPartition(Headset& h, const profiles::FlashPartition& part)
    {
        Bytes data(part.dataBytes);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + part.slot);
        Bytes swapped(data);
        for (size_t i = 0; i + 1 < swapped.size(); i += 2)
            std::swap(swapped[i], swapped[i + 1]);
        const uint32_t crc = usbsim::hidsfuChecksum(swapped);
        Bytes header(140, 0);
        memcpy(header.data(), "sf_rfd1u", 8);
        header[136] = static_cast<uint8_t>(crc >> 8);
        header[137] = static_cast<uint8_t>(crc);
        header[138] = static_cast<uint8_t>(crc >> 24);
        header[139] = static_cast<uint8_t>(crc >> 16);
        const std::string name = usbsim::HidsfuModel::partitionName(static_cast<int>(part.slot));
        h.sim->store().set(name, data);
        h.sim->store().set(name + ".sig", header);
    }

    usbsim::Bus bus;
    fs::path dir;
    std::deque<Headset> headsets; // references stay valid as headsets are added
};

// Connection histories ranking device 1 first, then device 0.
inline void rankSecondDeviceFirst(Headset& h)
{
    const profiles::Profile& p = *h.profile;
    if (p.family == profiles::Family::ADK2) {
        h.setKey(0x2637, {0xFF01, 0xFFFF});
    } else if (p.keys.at(0x02B3).size() == 2) { // the old 4-byte history and its copy
        h.setKey(0x02B3, {0x2100, 0x0000});
        h.setKey(0x02AF, {0x2100, 0x0000});
    } else {
        Words history(8, 0);
        history[0] = 2;
        history[1] = 1;
        h.setKey(0x02B3, history);
    }
}

inline const char* const kMenuA =
    "<applicationMenu menuEnteredClip=\"1\" menuExitedClip=\"2\" itemSelectedClip=\"3\" itemSkippedClip=\"4\" "
    "startMenuItemName=\"start\" exitMenuItemName=\"0\">"
    "<menuItem name=\"start\" clip=\"5\" action=\"isSelectable\" onSelectedGoto=\"dial\" onSkippedGoto=\"0\"/>"
    "<menuItem name=\"dial\" clip=\"6\" action=\"speedDial\" phoneNumber=\"5551234\"/>"
    "</applicationMenu>";
inline const char* const kMenuB =
    "<applicationMenu menuEnteredClip=\"9\" menuExitedClip=\"9\" itemSelectedClip=\"9\" itemSkippedClip=\"9\" "
    "startMenuItemName=\"start\" exitMenuItemName=\"0\">"
    "<menuItem name=\"start\" clip=\"7\" action=\"voiceDial\"/>"
    "</applicationMenu>";

inline void setMenu(Headset& h, const char* xml)
{
    std::unique_ptr<TiXmlDocument> menu = parse(xml);
    ASSERT_TRUE(h.device->SetApplicationMenu(h.device->GetHardwareVersion(), menu->RootElement(), 255));
}

// Every setting the document may carry changed, the paired devices gone,
// another menu: nothing of the first headset's document is there before
// it is read.
inline void diverge(Headset& h)
{
    const bool adk2 = h.profile->family == profiles::Family::ADK2;
    ASSERT_TRUE(h.device->SetFriendlyName("Spare " + h.profile->name));
    h.flipBits(0x225B, 0, 0xC000);
    h.flipBits(0x02AC, 0, 0x1BA5);
    h.flipBits(0x2260, 0, 0xB803);
    h.flipBits(0x2260, 1, 0x0005);
    h.flipBits(0x0299, 5, 0x0641);
    h.flipBits(0x02A8, 0, 0x0001);
    if (adk2) {
        h.flipBits(0x226E, 0, 0x0F00);
        h.setKey(0x029C, {0x0011, 0x0022, 0x0033, 0x0044, 0x0055, 0x0066, 0x0077, 0x0088});
    }
    for (uint16_t i = 0; i < 8; ++i)
        h.eraseKey(static_cast<uint16_t>((adk2 ? 0x2638 : 0x02B4) + i));
    h.eraseKey(0x02AB);
    if (h.profile->name == "Dobbin")
        h.setKey(0x0291, {});
    if (h.profile->name == "Brackley") {
        setMenu(h, kMenuB);
    } else if (h.profile->name != "Dobbin") {
        ASSERT_TRUE(h.device->GetCSRConfig()->SetStoredNumber("0987"));
    }
}

// Names of every product profile, for parameterised tests.
inline std::vector<std::string> profileNames()
{
    std::vector<std::string> names;
    for (const profiles::Profile& p : profiles::all())
        names.push_back(p.name);
    return names;
}

} // namespace settingsdoc

#endif
