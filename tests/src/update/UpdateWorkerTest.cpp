// The firmware-update worker on simulated headsets: a whole update from a
// ".dfu" file and from a ".cvz" package keeps the settings (also those the
// new firmware resets), each failure ends with its status and text, and a
// power cut at any phase is mended by a recovery update that brings the kept
// settings back.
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

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

const char kSerial[] = "Corvane_00025B0A1B40";

Bytes payload(size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17) >> 3);
    return bytes;
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string print(const TiXmlDocument* document)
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
        std::lock_guard<std::mutex> guard(lock);
        statuses.push_back(status);
    }
    void OnReflashingProgress(CVDevice*, float percent) override
    {
        std::lock_guard<std::mutex> guard(lock);
        progress.push_back(percent);
    }
    std::mutex lock;
    std::vector<int> statuses;
    std::vector<float> progress;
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
    void plug()
    {
        sim = &bus.add(usbsim::hidReportsHeadset(profile->hidProductId, kSerial), usbsim::Mode::HCI);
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
            new CVUSBConnection(nullptr, nullptr, &recorder, profile->vendorId, pid, kSerial, sim->fileName()));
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
        EXPECT_TRUE(FWUpdateThread::Reflash(device, connection.get(), "", "", "", "", "app", "1.0", "2026-01-01",
                                            dir.string(), nullptr, wxString::FromUTF8(file.c_str()), url, 0, psr,
                                            wxString(), mode));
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

TEST_F(UpdateWorkerTest, DfuFileUpdateKeepsTheSettings)
{
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    ASSERT_NE("(null)", before);
    const Bytes image = payload(40000, 1);

    EXPECT_EQ(e_fw_update_complete, update(dfuFile(image))) << error();
    EXPECT_EQ("", error());
    EXPECT_EQ(image, sim->store().get("firmware.bin"));
    EXPECT_EQ(1, dfu->manifestations());
    EXPECT_EQ(before, document()) << "the settings the new firmware reset are back";
    EXPECT_FALSE(wxFileExists(backupPath())) << "the backup goes once the settings are back";
    std::lock_guard<std::mutex> guard(recorder.lock);
    EXPECT_EQ((std::vector<int>{1, 1, 4, 6}), recorder.statuses);
    ASSERT_FALSE(recorder.progress.empty());
    EXPECT_FLOAT_EQ(1.0f, recorder.progress.front());
    EXPECT_FLOAT_EQ(100.0f, recorder.progress.back());
    EXPECT_TRUE(std::is_sorted(recorder.progress.begin(), recorder.progress.end()));
}

TEST_F(UpdateWorkerTest, PackageUpdateWritesItsSettingsAndKeepsTheOthers)
{
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    const Bytes image = payload(30000, 2);
    const fs::path cvz = cvzFile(dfuFile(image), "<CVSettings><Name>Package Name</Name></CVSettings>");

    // The settings from before are written after the package's.
    EXPECT_EQ(e_fw_update_complete, update(cvz)) << error();
    EXPECT_EQ(image, sim->store().get("firmware.bin"));
    EXPECT_EQ(before, document());

    // Without the restore the package's settings stay.
    EXPECT_EQ(e_fw_update_complete, update(cvz, e_fwUpdateMode_skipRestoreSettings)) << error();
    EXPECT_NE(std::string::npos, document().find("<Name>Package Name</Name>")) << document();
}

TEST_F(UpdateWorkerTest, FailuresEndWithTheirStatusAndText)
{
    plug();
    const Bytes image = payload(5000, 3);
    Bytes badCrc = readFile(dfuFile(image));
    badCrc[10] ^= 0xFF;
    writeFile(dir / "badcrc.dfu", badCrc);
    const struct {
        const char* name;
        std::function<fs::path()> file;
        efwUpdateStatus status;
        std::string text;
        wxString url;
    } cases[] = {
        {"missing file", [&] { return dir / "none.dfu"; }, e_fw_update_failed, "Cannot read the firmware file", ""},
        {"package without firmware", [&] { return cvzFile(fs::path(), "", false); }, e_fw_update_failed,
         "The firmware package has no firmware image", ""},
        {"another model's image", [&] { return dfuFile(image, "0013", "brackley.dfu"); }, e_fw_update_failed,
         "The firmware file is made for product 0x0013, not for this device (product 0x0023)", ""},
        {"bad CRC", [&] { return dir / "badcrc.dfu"; }, e_fw_update_failed, "UsbApiPerformUpdate failed: ", ""},
        {"plain http download", [&] { return fs::path(); }, e_fw_server_download_error,
         "Firmware downloads are taken only over https from the update server", "http://example.com/fw.dfu"},
        {"https from another host", [&] { return fs::path(); }, e_fw_server_download_error,
         "Firmware downloads are taken only over https from the update server", "https://example.com/fw.dfu"},
    };
    const std::string before = document();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.file();
        EXPECT_EQ(c.status, update(file, e_fwUpdateMode_update, c.url));
        EXPECT_EQ(c.text, error().substr(0, c.text.size())) << error();
        EXPECT_EQ(static_cast<int>(c.status), lastStatusEvent()) << "the caller hears of the end";
        EXPECT_EQ(0, dfu->manifestations());
        EXPECT_EQ(usbsim::Mode::HCI, sim->mode()) << "refused before any mode switch";
        EXPECT_EQ(before, document());
    }
}

TEST_F(UpdateWorkerTest, AbsentHeadsetAndStopRequest)
{
    plug();
    // A connection to a headset that is not there.
    CVObjPtr<CVUSBConnection> gone(
        new CVUSBConnection(nullptr, nullptr, &recorder, 0x1F6F, 0x23, "Corvane_00025B0A1BFF", "x"));
    CVObjPtr<CVDevice> goneDevice(new CVDevice(0x1F6F, 0x23, CVDevice::e_modeHID, "Corvane_00025B0A1BFF", nullptr,
                                               gone.get()));
    const fs::path file = dfuFile(payload(3000, 4));
    ASSERT_TRUE(FWUpdateThread::Reflash(goneDevice, gone.get(), "", "", "", "", "app", "1.0", "", "", nullptr,
                                        wxString::FromUTF8(file.c_str()), "", 0, "", "", e_fwUpdateMode_update));
    gone->WaitFwUpdate();
    EXPECT_EQ(e_fw_update_failed, gone->GetFwUpdateStatus());
    EXPECT_EQ("Headset not present", std::string(gone->GetFwUpdateError().utf8_str()));

    // A dongle in HID mode is not switched by itself.
    const char dongleSerial[] = "Corvane_00025B0A1B41";
    usbsim::Device& dongle = bus.add(usbsim::dongle(dongleSerial), usbsim::Mode::HID);
    {
        CVObjPtr<CVUSBConnection> c(new CVUSBConnection(nullptr, nullptr, &recorder, 0x1F6F, 0x33, dongleSerial, "d"));
        CVObjPtr<CVDevice> d(new CVDevice(0x1F6F, 0x33, CVDevice::e_modeHID, dongleSerial, nullptr, c.get()));
        ASSERT_TRUE(FWUpdateThread::Reflash(d, c.get(), "", "", "", "", "app", "1.0", "", "", nullptr,
                                            wxString::FromUTF8(file.c_str()), "", 0, "", "", e_fwUpdateMode_update));
        c->WaitFwUpdate();
        EXPECT_EQ(e_fw_update_failed, c->GetFwUpdateStatus());
        EXPECT_EQ("Headset not in right mode", std::string(c->GetFwUpdateError().utf8_str()));
        EXPECT_EQ(usbsim::Mode::HID, dongle.mode());
    }
    bus.remove(dongle);

    // A stop request ends the worker as cancelled, before anything is written.
    FWUpdateThread worker("app", "1.0", "", "", nullptr, &recorder, "", "", "", "", nullptr, device, connection.get(),
                          wxString::FromUTF8(file.c_str()), "", 0, "", "", e_fwUpdateMode_update);
    worker.RequestStop();
    ASSERT_TRUE(worker.StartWorker());
    worker.WaitWorker();
    EXPECT_EQ(e_fw_update_failed, connection->GetFwUpdateStatus());
    EXPECT_FALSE(CVUSBConnection::IsFwUpdateInProgress(connection->GetFwUpdateStatus()));
    EXPECT_EQ("Update cancelled", error());
    EXPECT_EQ(0, dfu->manifestations());
    EXPECT_FALSE(wxFileExists(backupPath()));
}

// Images made for this model, for the loader's id or for any product go to
// the headset; the loader's own check of the suffix still applies.
TEST_F(UpdateWorkerTest, ImagesForThisModelTheLoaderOrAnyProductAreTaken)
{
    plug();
    unsigned seed = 10;
    for (const char* product : {"0023", "8000", "ffff"}) {
        SCOPED_TRACE(product);
        const Bytes image = payload(3000, ++seed);
        EXPECT_EQ(e_fw_update_complete, update(dfuFile(image, product))) << error();
        EXPECT_EQ(image, sim->store().get("firmware.bin"));
    }
}

// The PS keys after the update are checked against a PSR file (the listed
// keys only); a difference or an unreadable file fails the update with a text.
TEST_F(UpdateWorkerTest, PsrValidationAfterTheUpdate)
{
    plug();
    const fs::path file = dfuFile(payload(8000, 7));
    const struct {
        const char* psr;
        efwUpdateStatus status;
        std::string text;
    } cases[] = {
        {"&0299 = 0000 0000 0000 0000 0000 0200\n&02a8 = 0001\n", e_fw_update_complete, ""},
        {"&0299 = 0000 0000 0000 0000 0000 0000\n", e_fw_update_failed, "failed to validate PSR: the device's PS keys"},
        {nullptr, e_fw_update_failed, "failed to validate PSR: cannot read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.psr ? c.psr : "no file");
        const fs::path psr = dir / "check.psr";
        fs::remove(psr);
        if (c.psr)
            std::ofstream(psr) << c.psr;
        EXPECT_EQ(c.status, update(file, e_fwUpdateMode_update, wxString(), wxString::FromUTF8(psr.c_str())));
        EXPECT_EQ(c.text, error().substr(0, c.text.size())) << error();
    }
}

// The headset loses power in the middle of each phase of the update; a
// recovery update afterwards brings the new firmware and the settings from
// before the first attempt, kept in the backup file.
TEST_F(UpdateWorkerTest, PowerCutThenRecoveryKeepsTheSettings)
{
    const struct {
        const char* phase;
        std::function<void(usbsim::DfuFaults&)> fault;
    } phases[] = {
        {"first block", [](usbsim::DfuFaults& f) { f.unplugAtBlock = 0; }},
        {"middle of the download", [](usbsim::DfuFaults& f) { f.unplugAtBlock = 20; }},
        {"manifestation", [](usbsim::DfuFaults& f) { f.finalDnloadStalls = true; }},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.phase);
        plug();
        const std::string before = document();
        const Bytes image = payload(40000, 5);
        const fs::path file = dfuFile(image);
        p.fault(dfu->faults());

        EXPECT_EQ(e_fw_update_failed, update(file));
        const std::string text = error();
        EXPECT_FALSE(text.empty());
        ASSERT_TRUE(wxFileExists(backupPath()));
        struct stat st {};
        ASSERT_EQ(0, stat(backupPath().utf8_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u) << "the backup is the owner's only";

        // Power back: the loader starts, the firmware being incomplete.
        dfu->faults() = usbsim::DfuFaults();
        if (sim->mode() == usbsim::Mode::None)
            sim->replug();
        bus.sleepMs(2000);
        connectObjects(0x8000, sim->mode() == usbsim::Mode::DFU ? CVDevice::e_modeDFU : CVDevice::e_modeHCI);
        firmwareResetsSettings();
        expectRecoveryKeepsSettings(file, image, before);

        unplug();
    }
}

// The power goes at points spread over a whole update, from the settings
// backup through the download and the restart to the restore. The update
// fails with a final status and a text; a recovery update afterwards leaves
// the headset with the new firmware and the settings of before.
TEST_F(UpdateWorkerTest, PowerCutAnywhereThenRecoveryKeepsTheSettings)
{
    const Bytes image = payload(20000, 6);
    const fs::path file = dfuFile(image);
    plug();
    firmwareResetsSettings();
    const std::string before = document();
    const uint64_t start = bus.calls();
    ASSERT_EQ(e_fw_update_complete, update(file)) << error();
    const uint64_t whole = bus.calls() - start;
    unplug();

    for (double share : {0.01, 0.05, 0.2, 0.5, 0.8, 0.9, 0.95, 0.98}) {
        SCOPED_TRACE(share);
        plug();
        firmwareResetsSettings();
        ASSERT_EQ(before, document());
        sim->faults().unplugAtCall = bus.calls() + static_cast<uint64_t>(share * static_cast<double>(whole));
        const efwUpdateStatus cut = update(file);
        EXPECT_NE(e_fw_update_complete, cut);
        EXPECT_FALSE(CVUSBConnection::IsFwUpdateInProgress(cut));
        EXPECT_FALSE(error().empty());
        EXPECT_EQ(static_cast<int>(cut), lastStatusEvent());

        sim->faults().unplugAtCall = 0;
        if (sim->mode() == usbsim::Mode::None)
            sim->replug();
        bus.sleepMs(2000);
        reconnect();
        expectRecoveryKeepsSettings(file, image, before);

        unplug();
    }
}

} // namespace
