// Simulated Tolvan headset with its connection and device object, a status
// and progress recorder standing in for the GUI, a temporary home folder
// (the settings backup lands below it) and the makers of ".dfu" and ".cvz"
// files for updates through the firmware-update worker.
#ifndef UPDATE_WORKER_FIXTURE_H
#define UPDATE_WORKER_FIXTURE_H

#include "devices/CVDFUEventHandler.h"
#include "devices/CVDevice.h"
#include "devices/FWUpdateThread.h"
#include "settings/AppStorage.h"
#include "usb/CVUSBConnection.h"
#include "ProductProfiles.h"
#include "base/CVLog.h"
#include "usbsim.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <tinyxml.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace updatetest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

const char kSerial[] = "Corvane_00025B0A1B40";

inline Bytes payload(size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17) >> 3);
    return bytes;
}

inline void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

inline std::string print(const TiXmlDocument* document)
{
    if (!document)
        return "(null)";
    TiXmlPrinter printer;
    document->Accept(&printer);
    return printer.Str();
}

// Status and progress as the GUI would get them.
class Recorder : public CVDFUEventHandler {
public:
    void OnFirmwareUpdateProcess(CVDevice*, int status) override
    {
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> guard(lock);
            statuses.push_back(status);
            hook = onStatus;
        }
        if (hook)
            hook(status); // on the worker, before it goes on
    }
    void OnReflashingProgress(CVDevice*, float percent) override
    {
        std::lock_guard<std::mutex> guard(lock);
        progress.push_back(percent);
    }
    std::mutex lock;
    std::vector<int> statuses;
    std::vector<float> progress;
    std::function<void(int)> onStatus;
};

class UpdateWorkerTest : public testing::Test {
protected:
    void SetUp() override
    {
        CVLogSetLevel(CVLogLevel::Error);
        TiXmlBase::SetCondenseWhiteSpace(false);
        UsbClockSet(bus.usbClock());
        char pattern[] = "/tmp/update-worker.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The user data folder lies below the home folder.
        const char* home = getenv("HOME");
        oldHome = home ? home : "";
        setenv("HOME", dir.c_str(), 1);
        profile = &profiles::byName("Tolvan");
    }
    void TearDown() override
    {
        device = CVObjPtr<CVDevice>();
        connection = CVObjPtr<CVUSBConnection>();
        if (sim)
            bus.remove(*sim);
        EXPECT_EQ(0, bus.openHandles());
        UsbClockSet(nullptr);
        setenv("HOME", oldHome.c_str(), 1);
        CVLogSetLevel(CVLogLevel::Info);
        fs::remove_all(dir);
    }

    // A Tolvan headset in HCI mode as its firmware left it, its connection
    // reporting to the recorder, and its device object.
    // `bulk`: the HID family with bulk endpoints and a serial flash holding
    // the profile's files and partitions (the serial-flash models).
    void plug(bool bulk = false)
    {
        sim = &bus.add(bulk ? usbsim::hidBulkHeadset(profile->hidProductId, kSerial)
                            : usbsim::hidReportsHeadset(profile->hidProductId, kSerial),
                       usbsim::Mode::HCI);
        if (bulk) {
            for (const auto& f : profile->flashFiles)
                sim->store().set("sffile." + f.first, f.second);
            for (const profiles::FlashPartition& part : profile->partitions)
                sim->store().set(usbsim::HidsfuModel::partitionName(static_cast<int>(part.slot)),
                                 std::vector<uint8_t>(part.dataBytes, 0x5A));
        }
        ps = &sim->model<usbsim::BccmdModel>()->ps(*sim);
        for (const auto& k : profile->keys)
            ps->set(k.first, k.second);
        for (const auto& k : profiles::identityKeys(*profile, kSerial))
            ps->set(k.first, k.second);
        dfu = sim->model<usbsim::DfuModel>();
        connectObjects(0x8000, CVDevice::e_modeHCI);
    }
    // New connection and device objects for the headset as it is on the bus now.
    void reconnect()
    {
        if (sim->mode() == usbsim::Mode::HID)
            connectObjects(profile->hidProductId, CVDevice::e_modeHID);
        else
            connectObjects(0x8000, sim->mode() == usbsim::Mode::DFU ? CVDevice::e_modeDFU : CVDevice::e_modeHCI);
    }
    // The headset off the bus with its objects gone, for the next plug().
    void unplug()
    {
        device = CVObjPtr<CVDevice>();
        connection = CVObjPtr<CVUSBConnection>();
        bus.remove(*sim);
        sim = nullptr;
    }
    // After a cut update: a recovery update writes the image and brings back
    // the settings of before from the backup, which then goes.
    void expectRecoveryKeepsSettings(const fs::path& file, const Bytes& image, const std::string& before)
    {
        EXPECT_EQ(e_fw_update_complete, update(file)) << error();
        EXPECT_EQ(image, sim->store().get("firmware.bin"));
        EXPECT_EQ(before, document());
        EXPECT_FALSE(wxFileExists(backupPath()));
    }
    void connectObjects(int pid, unsigned mode)
    {
        device = CVObjPtr<CVDevice>();
        connection = CVObjPtr<CVUSBConnection>(
            new CVUSBConnection(nullptr, nullptr, &recorder, profile->vendorId, pid, kSerial, sim->portPath()));
        device = CVObjPtr<CVDevice>(new CVDevice(profile->vendorId, pid, mode, kSerial, nullptr, connection.get()));
        device->SetDeviceConfig(profile->vendorId, pid, mode, kSerial);
    }

    // The new firmware starts with some settings at its own defaults.
    void firmwareResetsSettings()
    {
        dfu->options().acceptImage = [this](const Bytes&) {
            ps->set(0x0108, {0x0043, 0x0056}); // name
            ps->set(0x0299, {0, 0, 0, 0, 0, 0}); // A2DP off
            return true;
        };
    }

    // A ".dfu" file made by dfu-suffix for the product id given.
    fs::path dfuFile(const Bytes& image, const char* product = "ffff", const char* name = "fw.dfu")
    {
        const fs::path path = dir / name;
        writeFile(path, image);
        const std::string command = std::string(DFU_SUFFIX_PROGRAM) + " -a " + path.string() + " -v 1f6f -p " +
                                    product + " -d ffff >/dev/null 2>&1";
        EXPECT_EQ(0, std::system(command.c_str()));
        return path;
    }

    // A ".cvz" package made by zip; without `dfuName` it has no firmware.
    fs::path cvzFile(const fs::path& dfuPath, const std::string& settings, bool withFirmware = true)
    {
        const fs::path pkg = dir / "pkgsrc" / "pkg";
        fs::create_directories(pkg);
        std::ofstream(pkg / "CvzManifest.xml")
            << "<CvzManifest version=\"1\"><device>Tolvan</device>"
            << (withFirmware ? "<dfu>fw.dfu</dfu>" : "")
            << (settings.empty() ? "" : "<device-settings>settings.xml</device-settings>") << "</CvzManifest>";
        if (withFirmware)
            fs::copy_file(dfuPath, pkg / "fw.dfu", fs::copy_options::overwrite_existing);
        if (!settings.empty())
            std::ofstream(pkg / "settings.xml") << settings;
        const fs::path out = dir / "fw.cvz";
        fs::remove(out);
        const std::string command = "cd " + (dir / "pkgsrc").string() + " && " + ZIP_PROGRAM + " -qr " +
                                    out.string() + " pkg";
        EXPECT_EQ(0, std::system(command.c_str()));
        return out;
    }

    // Runs an update through the connection and waits for the worker.
    efwUpdateStatus update(const fs::path& file, efwUpdateMode mode = e_fwUpdateMode_update,
                           const wxString& url = wxString(), const wxString& psr = wxString())
    {
        {
            std::lock_guard<std::mutex> guard(recorder.lock);
            recorder.statuses.clear();
            recorder.progress.clear();
        }
        connection->ResetFwUpdateState();
        EXPECT_TRUE(FWUpdateThread::Reflash(device, connection.get(), session, "SRV", "JS", "D1", "app", "1.0",
                                            "2026-01-01", dir.string(), storage, wxString::FromUTF8(file.c_str()),
                                            url, 0, psr, wxString(), mode));
        connection->WaitFwUpdate();
        return connection->GetFwUpdateStatus();
    }

    std::string document() const
    {
        std::unique_ptr<TiXmlDocument> d(device->GetSettingsXML(true));
        return print(d.get());
    }
    wxString backupPath() const { return FWUpdateThread::SettingsBackupPath(kSerial); }
    std::string error() { return std::string(connection->GetFwUpdateError().utf8_str()); }
    int lastStatusEvent()
    {
        std::lock_guard<std::mutex> guard(recorder.lock);
        return recorder.statuses.empty() ? -1 : recorder.statuses.back();
    }

    usbsim::Bus bus;
    // What the updates are started with.
    AppStorage* storage = nullptr;
    wxString session;
    fs::path dir;
    std::string oldHome;
    const profiles::Profile* profile = nullptr;
    usbsim::Device* sim = nullptr;
    usbsim::PsStore* ps = nullptr;
    std::shared_ptr<usbsim::DfuModel> dfu;
    Recorder recorder;
    CVObjPtr<CVUSBConnection> connection;
    CVObjPtr<CVDevice> device;
};


} // namespace updatetest

#endif
