/*
 * Runs one firmware update of a headset on its own joinable thread and tells the connection and an
 * optional handler how far it is. Reflash gives the connection a factory for the worker;
 * StartWorker then leads through Entry and RunUpdate to RunPass, which gets the image, saves the
 * settings, writes the firmware, waits for the headset and restores the settings. A step that
 * fails goes through Fail, which sets error text and status, so callers just return. Settings
 * survive a broken update in a backup file, and the headset's model survives in a rescue record,
 * both found again by the connection's location.
 */
#include "devices/FWUpdateThread.h"

#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "config/ADK2Config.h"
#include "devices/CVDFUEventHandler.h"
#include "devices/LoaderRescueRecord.h"
#include "net/Backend.h"
#include "net/CVPackage.h"
#include "settings/AppIdentity.h"
#include "settings/AppStorage.h"
#include "usb/CVPSKeyInfoList.h"
#include "usbapi.h"
#include "usbapi_products.h"
#include "usbclock.h"

#include <tinyxml.h>
#include <wx/ffile.h>
#include <wx/filename.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by the whole process. A worker copies the pointer in its constructor, so a handler
// installed later does not reach an update that already exists.
std::atomic<CVUpdateBackendHandler*> g_backendHandler{nullptr};

// The host of an https URL in lower case; empty for any other URL and for
// one that carries user information.
wxString HttpsHost(const wxString& url)
{
    // The scheme is matched on a lower-case copy but cut from the original, which works because
    // both have the same length. After the cut, "Host:8443/a" ends at the slash, loses its port
    // and comes back as "host".
    const wxString scheme = "https://";
    if (!url.Lower().StartsWith(scheme))
        return wxString();
    wxString rest = url.Mid(scheme.length());
    const size_t end = rest.find_first_of("/?#");
    wxString authority = end == wxString::npos ? rest : rest.Left(end);
    // What stands before an @ is not the host, so such a URL is refused whole rather than cut
    // apart; the empty result then fails the host check in GetImage.
    if (authority.Contains("@"))
        return wxString();
    const size_t colon = authority.find(':');
    // The port goes too, so that GetImage compares names alone.
    if (colon != wxString::npos)
        authority = authority.Left(colon);
    return authority.Lower();
}

// The whole file as text; empty when it cannot be opened.
bool ReadTextFile(const wxString& path, wxString& text)
{
    // Cleared first, so a failed read cannot leave the caller's earlier text in place. The PSR
    // check relies on this: it ignores the result for the key file and tests the text for being
    // empty.
    text.clear();
    wxFFile file;
    if (path.empty() || !wxFileExists(path) || !file.Open(path, "r"))
        return false;
    return file.ReadAll(&text, wxConvAuto());
}

} // namespace

// Creating the worker starts nothing; it stores the values and derives the three step flags from
// the mode. StartWorker must follow. The device reference taken here is held until the end of
// Entry.
FWUpdateThread::FWUpdateThread(const wxString& appId, const wxString& appVersion, const wxString& releaseDate,
                               const wxString& resourcesDir, AppStorage* storage, CVDFUEventHandler* dfuHandler,
                               const wxString& session, const wxString& serverId, const wxString& sessionId,
                               const wxString& dashboardId, CVDevicesManager* manager, CVObjPtr<CVDevice> device,
                               CVUSBConnection* connection, const wxString& firmwareFile,
                               const wxString& firmwareUrl, unsigned long partitionSlot, const wxString& psrFile,
                               const wxString& psrMaskFile, efwUpdateMode mode)
    : wxThread(wxTHREAD_JOINABLE),
      m_appId(appId), m_appVersion(appVersion), m_releaseDate(releaseDate), m_resourcesDir(resourcesDir),
      m_storage(storage), m_dfuHandler(dfuHandler), m_session(session), m_serverId(serverId),
      m_sessionId(sessionId), m_dashboardId(dashboardId), m_manager(manager), m_device(device),
      m_connection(connection), m_firmwareFile(firmwareFile), m_firmwareUrl(firmwareUrl),
      m_partitionSlot(partitionSlot), m_psrFile(psrFile), m_psrMaskFile(psrMaskFile), m_mode(mode),
      m_backend(GetBackendHandler())
{
    // The update mode leaves the flags at their defaults and the others change them from there. An
    // unexpected mode is logged and goes on with the defaults as well.
    const char* name = "mode: efwUpdateMode unknown";
    switch (mode) {
    case e_fwUpdateMode_update:
        name = "mode: e_fwUpdateMode_update";
        break;
    case e_fwUpdateMode_reset:
        name = "mode: e_fwUpdateMode_reset";
        // The backup has to be off for the reset to happen: RunPass asks for m_backupSettings
        // first and calls ResetSettings only in the other branch.
        m_backupSettings = false;
        m_resetBackendSettings = true;
        break;
    case e_fwUpdateMode_recover:
        name = "mode: e_fwUpdateMode_recover";
        m_backupSettings = false;
        break;
    case e_fwUpdateMode_skipRestoreSettings:
        name = "mode: e_fwUpdateMode_skipRestoreSettings";
        // With both flags off RunPass neither takes a backup nor looks for the file of an earlier
        // update, and restores nothing of the user's. Settings that come inside a firmware package
        // are still written.
        m_backupSettings = false;
        m_syncSettings = false;
        break;
    default:
        CV_LOG_ERROR("Assert: Unexpected firmware update mode %d", static_cast<int>(mode));
        break;
    }
    CV_LOG_INFO("%s, backupSettings: %d, resetBackendSettings: %d, syncSettings: %d", name, m_backupSettings,
                m_resetBackendSettings, m_syncSettings);
}

FWUpdateThread::~FWUpdateThread()
{
    // WaitWorker returns once Entry has set its end flag, which is slightly before the thread is
    // gone; Wait then joins it, so the members outlive their last use. A worker that was not
    // started, or whose start failed, has nothing to wait for.
    if (m_started.load()) {
        WaitWorker();
        Wait();
    }
}

bool FWUpdateThread::Reflash(CVObjPtr<CVDevice> device, CVUSBConnection* connection, const wxString& session,
                             const wxString& serverId, const wxString& sessionId, const wxString& dashboardId,
                             const wxString& appId, const wxString& appVersion, const wxString& releaseDate,
                             const wxString& resourcesDir, AppStorage* storage, const wxString& firmwareFile,
                             const wxString& firmwareUrl, unsigned long partitionSlot, const wxString& psrFile,
                             const wxString& psrMaskFile, efwUpdateMode mode)
{
    // The connection supplies the handler, the device list and itself when it calls the factory.
    // The lambda captures the arguments by reference, so it must be called before this method
    // returns and must not be stored.
    if (!connection || !device.get())
        return false;
    return connection->Reflash([&](CVDFUEventHandler* handler, CVDevicesManager* manager, CVUSBConnection* c) {
        return new FWUpdateThread(appId, appVersion, releaseDate, resourcesDir, storage, handler, session, serverId,
                                  sessionId, dashboardId, manager, device, c, firmwareFile, firmwareUrl,
                                  partitionSlot, psrFile, psrMaskFile, mode);
    });
}

void FWUpdateThread::SetBackendHandler(CVUpdateBackendHandler* handler) { g_backendHandler.store(handler); }

CVUpdateBackendHandler* FWUpdateThread::GetBackendHandler() { return g_backendHandler.load(); }

bool FWUpdateThread::StartWorker()
{
    // Set before Run, so that a thread calling WaitWorker just as the worker begins does wait.
    // When Run fails the flag is taken back; otherwise the destructor would wait for an end that
    // Entry never reports.
    m_started.store(true);
    if (Run() != wxTHREAD_NO_ERROR) {
        m_started.store(false);
        UpdateStatus(e_fw_update_failed);
        UpdateError("Could not start the update thread");
        return false;
    }
    return true;
}

// Waits on the worker's own end flag, so that any number of threads can wait;
// the thread itself is joined once, by the destructor.
void FWUpdateThread::WaitWorker()
{
    if (!m_started.load())
        return;
    // The predicate covers a worker that ended before the wait began as well as spurious wake-ups.
    // The worker itself must not come here, because m_done is set only at the end of its own
    // Entry.
    std::unique_lock<std::mutex> guard(m_doneLock);
    m_doneCondition.wait(guard, [this] { return m_done; });
}

// wxThread::This() is null on the main thread, so the answer there is false.
bool FWUpdateThread::IsWorkerThread() const { return wxThread::This() == static_cast<const wxThread*>(this); }

// ---------------------------------------------------------------- reporting

void FWUpdateThread::ReportProgress(float x)
{
    // Maps a step's own 0 to 100 into the current subrange and then the whole scale into 1 to 100,
    // so a running update does not show 0. In the subrange 3.31 to 50, x = 50 gives 26.655, then
    // about 27.39: the handler gets that value and the connection the rounded 27.
    const float p = ((m_high - m_low) * x / 100.0f + m_low) * 99.0f / 100.0f + 1.0f;
    m_connection->SetFWUpdateProgress(static_cast<int>(p + 0.5f));
    if (m_dfuHandler)
        m_dfuHandler->OnReflashingProgress(m_device.get(), p);
}

void FWUpdateThread::SetProgressSubrange(float low, float high)
{
    // Reporting 0 at once moves the display to the lower bound of the new step, even if that step
    // reports nothing itself. A further pass of the test loop starts again near the bottom.
    m_low = low;
    m_high = high;
    ReportProgress(0);
}

void FWUpdateThread::UpdateStatus(efwUpdateStatus status)
{
    // The connection gets the status before the handler is told, so a handler that asks the
    // connection finds the new value. The handler may be null.
    m_connection->SetFwUpdateStatus(status);
    if (m_dfuHandler)
        m_dfuHandler->OnFirmwareUpdateProcess(m_device.get(), status);
}

void FWUpdateThread::UpdateAction(efwUpdateAction action) { m_connection->SetFwUpdateAction(action); }

void FWUpdateThread::UpdateError(const wxString& text) { m_connection->SetFwUpdateError(text); }

// Plain function for the USB library's progress callback; PerformUpdate passes the worker as the
// context. The status argument is not used, because the result comes back from the call itself.
void FWUpdateThread::s_ReportProgress(void* context, int percent, eUsbApiStatus)
{
    if (context)
        static_cast<FWUpdateThread*>(context)->ReportProgress(static_cast<float>(percent));
}

// Returns false in all cases, so a step can report and leave with one "return Fail(...)". The text
// is logged through "%s", since it may hold file names or server messages with percent signs in
// them.
bool FWUpdateThread::Fail(efwUpdateStatus status, const wxString& text)
{
    CV_LOG_ERROR("%s", static_cast<const char*>(text.utf8_str()));
    // The text first, so that whoever sees the final status finds it.
    UpdateError(text);
    UpdateStatus(status);
    return false;
}

// Combines the worker's own stop flag with wxThread's deletion request. TestDestroy is meant for
// the running thread itself, so call this on the worker. RunPass asks just before the erase and
// write steps and again between the reconnect tries.
bool FWUpdateThread::StopRequested() { return m_stop.load() || TestDestroy(); }

// ---------------------------------------------------------------- backend

bool FWUpdateThread::IsReachable(Backend& client) { return m_backend && m_backend->IsReachable(client); }

// The strings are copied, while storage and manager stay borrowed pointers that must outlive the
// call the context is passed to.
CVUpdateBackendContext FWUpdateThread::Context() const
{
    CVUpdateBackendContext context;
    context.appId = m_appId;
    context.appVersion = m_appVersion;
    context.releaseDate = m_releaseDate;
    context.resourcesDir = m_resourcesDir;
    context.storage = m_storage;
    context.session = m_session;
    context.serverId = m_serverId;
    context.sessionId = m_sessionId;
    context.dashboardId = m_dashboardId;
    context.manager = m_manager;
    return context;
}

// RunPass reads these twice: with the settings backup, when they describe the old firmware, and
// after the reconnect, when they describe the new one.
CVUpdateDeviceFacts FWUpdateThread::ReadFacts()
{
    CVUpdateDeviceFacts facts;
    facts.address = m_device->GetBTAddressForCorvane();
    facts.firmware = m_device->GetFirmwareVersion();
    facts.hardware = m_device->GetHardwareVersion();
    facts.serialNumber = m_device->GetManufacturingSerialNumber();
    facts.mfgDate = m_device->GetManufacturingDate();
    return facts;
}

// ---------------------------------------------------------------- files

int FWUpdateThread::ReadFirmwareFromFile(unsigned char*& data, unsigned& length)
{
    // The outputs are reset first, so a failure leaves null and 0. On success the caller owns the
    // buffer and frees it with delete[].
    data = nullptr;
    length = 0;
    if (m_firmwareFile.empty() || !wxFileExists(m_firmwareFile))
        return -1;
    wxFFile file(m_firmwareFile, "rb");
    if (!file.IsOpened())
        return -1;
    const wxFileOffset size = file.Length();
    // Refuses an empty file, a length that cannot be told (negative) and more than 0x10000000
    // bytes (256 MiB), which also keeps the cast to unsigned below from losing anything.
    if (size <= 0 || size > 0x10000000)
        return -1;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    // Reads in hundredths, but at least one byte at a time, since a file under 100 bytes would
    // give a piece of 0 and an endless loop. A file of 1055 bytes is read as 105 pieces of 10 and
    // a last one of 5. A short read counts as failure.
    const size_t piece = size / 100 > 0 ? static_cast<size_t>(size / 100) : 1;
    size_t done = 0;
    while (done < static_cast<size_t>(size)) {
        const size_t want = std::min(piece, static_cast<size_t>(size) - done);
        const size_t got = file.Read(buffer.get() + done, want);
        if (got != want)
            return -1;
        done += got;
    }
    length = static_cast<unsigned>(size);
    data = buffer.release();
    return 0;
}

wxString FWUpdateThread::SettingsBackupPath(const wxString& deviceId)
{
    // Characters other than ASCII letters, digits, "_" and "-" become "_", so an id cannot add
    // folders to the path: "A1:B2" gives SettingsBackup-A1_B2.xml. The result is empty without a
    // storage folder, and callers must test for that.
    const wxString dir = AppStorage::GetStorageDir();
    if (dir.empty())
        return wxString();
    wxString name;
    // IsAscii comes first because isalnum is defined only for values that fit an unsigned char.
    for (wxUniChar c : deviceId)
        name += (c.IsAscii() && (isalnum(static_cast<int>(c.GetValue())) || c == '_' || c == '-')) ? c : wxUniChar('_');
    return dir + "/SettingsBackup-" + name + ".xml";
}

wxString FWUpdateThread::OtherModelImage(const unsigned char* image, unsigned long length, int devicePid)
{
    // An empty result means no objection, not a proven match. Whatever cannot be compared passes
    // here; only a known image product of another known family is refused.
    if (!image || length < 16)
        return wxString();
    // A DFU file ends in a 16-byte suffix whose bytes 2 and 3 hold the product id, low byte first:
    // 0x34 0x12 reads as 0x1234.
    const unsigned char* suffix = image + length - 16;
    const int imagePid = suffix[2] | (suffix[3] << 8);
    // These ids need no look-up: 0xFFFF names no particular product, the shared HCI/DFU id does
    // not tell the model, and an equal id fits by itself.
    if (imagePid == 0xFFFF || imagePid == USBAPI_PID_HCI_OR_DFU || imagePid == devicePid)
        return wxString();
    const UsbApiProduct* imageProduct = UsbApiFindProduct(imagePid);
    if (!imageProduct)
        return wxString(); // not one of ours: the loader's own suffix check decides
    const UsbApiProduct* deviceProduct = UsbApiFindProduct(devicePid);
    if (!deviceProduct || deviceProduct->family == USBAPI_FAMILY_ANY)
        return wxString(); // the device's model is not known: nothing to compare with
    // Families are compared rather than ids, so an image for a sister product of the same family
    // is accepted.
    if (imageProduct->family == deviceProduct->family)
        return wxString();
    return wxString::Format("The firmware file is made for product 0x%04X, not for this device (product 0x%04X)",
                            imagePid, devicePid);
}

// ---------------------------------------------------------------- the update

wxThread::ExitCode FWUpdateThread::Entry()
{
    RunUpdate();
    // Must come before the device is let go: it reads the status and the location through
    // m_connection, which the device keeps alive.
    EndRescueRecord();
    // The device holds its connection, which owns this worker: let go of the
    // device so that the three can go.
    m_device = CVObjPtr<CVDevice>();
    {
        // Set under the lock, so a waiter cannot test the flag, miss the notification and then
        // sleep for good.
        std::lock_guard<std::mutex> guard(m_doneLock);
        m_done = true;
    }
    m_doneCondition.notify_all();
    return nullptr;
}

void FWUpdateThread::RunUpdate()
{
    // The loop setting is read here and again after each pass. Switching it off during a run ends
    // the loop after the current pass; switching it on during a run has no effect.
    const bool loop = m_storage && m_storage->GetTestLoopDFU();
    CVUtils_ChangeCurrentThreadName("FWUpdateThread");
    SetProgressSubrange(0, 0.04f);
    UpdateStatus(e_fw_backup_in_progress);
    UpdateAction(e_check_if_headset_attached);

    int needsSwitch = 0;
    const eUsbApiStatus attached =
        UsbApiIsHeadsetAttached(m_connection->GetRequiredDeviceLocation(), nullptr, &needsSwitch);
    // Tested before presence, so a headset that is there in the wrong mode gets its own message
    // rather than "not present".
    if (needsSwitch) {
        Fail(e_fw_update_failed, "Headset not in right mode");
        return;
    }
    if (attached != 2) {
        Fail(e_fw_update_failed, "Headset not present");
        return;
    }
    const bool inDfu = m_connection->InDFUMode();
    if (m_backupSettings && inDfu) {
        CV_LOG_WARNING("ERROR: told to backup settings even though device is in dfu (recovery) mode - forcing to "
                       "skip backup settings");
        // Only the fresh backup is dropped. m_syncSettings stays as it is, so the file left by an
        // earlier update can still be found and restored to a headset that comes out of its
        // loader.
        m_backupSettings = false;
    }
    // In the loader the id does not tell the model, hence -1, which StartRescueRecord may replace
    // with the recorded product. OtherModelImage later compares the image with this value.
    m_pidBeforeUpdate = inDfu ? -1 : m_connection->GetPID(false);
    StartRescueRecord(inDfu);

    for (;;) {
        // False means that the pass has already set the final status: a failure, or the completion
        // of a serial-flash image. Nothing more may be reported here, or it would overwrite that
        // status.
        if (!RunPass())
            return;
        if (!loop || !(m_storage && m_storage->GetTestLoopDFU()))
            break;
    }
    // Reached only after good passes. EndRescueRecord reads this status back to decide that the
    // record can go.
    UpdateStatus(e_fw_update_complete);
    return;
}

bool FWUpdateThread::GetImage(unsigned char*& image, unsigned& length)
{
    // On success the caller owns the image and frees it with delete[]. A local file wins when both
    // a file and a URL were given.
    image = nullptr;
    length = 0;
    if (m_firmwareFile.empty() && !m_firmwareUrl.empty()) {
        UpdateAction(e_download_firmware_from_backend);
        // Firmware is taken only over https and only from the backend's hosts.
        const wxString host = HttpsHost(m_firmwareUrl);
        const wxString host1 = HttpsHost(AppIdentity::GetHostURL(m_storage));
        const wxString host2 = HttpsHost(AppIdentity::GetHostURL2(m_storage));
        // The empty host is tested first; without that, a refused URL would equal a configured
        // host that is itself empty.
        if (host.empty() || (host != host1 && host != host2))
            return Fail(e_fw_server_download_error,
                        "Firmware downloads are taken only over https from the update server");
        Backend backend(m_resourcesDir, m_storage, m_appVersion);
        // Without an installed backend handler this is false too, so a download needs the handler
        // even though the Backend client does the transfer.
        if (!IsReachable(backend))
            return Fail(e_fw_internet_connection_error, "No internet connection: the firmware cannot be downloaded");
        unsigned char* data = nullptr;
        size_t size = 0;
        wxString error;
        // A size that does not fit 32 bits is refused because the length is handed on as unsigned.
        // The buffer may have been filled even when the download is turned down, so it is freed
        // here; delete[] accepts null.
        if (!backend.DownloadToBuffer(m_firmwareUrl, data, size, nullptr, nullptr, &error) || !data ||
            size > 0xFFFFFFFFu) {
            delete[] data;
            return Fail(e_fw_server_download_error, error.empty() ? wxString("Firmware download failed") : error);
        }
        image = data;
        length = static_cast<unsigned>(size);
        return true;
    }
    if (ReadFirmwareFromFile(image, length) != 0)
        return Fail(e_fw_update_failed, "Cannot read the firmware file " + m_firmwareFile);
    return true;
}

bool FWUpdateThread::RunPass()
{
    const bool omitWrite = m_storage && m_storage->GetTestOmitDFUwrite();
    SetProgressSubrange(0.04f, 0.1f);
    // True when the headset gives its address and is not in its loader. Otherwise the settings and
    // backend steps before the write are skipped, and the pass still goes on to write the
    // firmware, which is how a headset is recovered.
    const bool answers = !m_device->GetBTAddressForCorvane().empty() && !m_connection->InDFUMode();
    SetProgressSubrange(0.1f, 1.63f);

    unsigned char* raw = nullptr;
    unsigned rawLength = 0;
    if (!GetImage(raw, rawLength))
        return false;
    std::unique_ptr<unsigned char[]> file(raw);
    SetProgressSubrange(1.63f, 2.28f);

    // Serial-flash images: one pass only.
    const wxString lower = m_firmwareFile.Lower();
    // Chosen by the end of the local file's name. For a download that name is empty, so a
    // downloaded image goes on to the package or DFU branch.
    if (lower.EndsWith(".xuv") || lower.EndsWith(".xuvbin")) {
        SetProgressSubrange(51, 100);
        // Declared outside the inner block because bin points into it while LoadXuvBin runs. An
        // .xuvbin file needs no conversion and is used straight from the file buffer.
        std::unique_ptr<unsigned char[]> converted;
        unsigned char* bin = file.get();
        unsigned long binLength = rawLength;
        if (lower.EndsWith(".xuv")) {
            unsigned char* out = nullptr;
            unsigned long outLength = 0;
            if (!ADK2Config::CreateXuvBin(file.get(), rawLength, out, outLength))
                return Fail(e_fw_update_failed, "Failed to extract binary from xuv file");
            converted.reset(out);
            bin = out;
            binLength = outLength;
        }
        wxString error;
        if (!m_device->LoadXuvBin(m_partitionSlot, bin, binLength, this, error))
            return Fail(e_fw_update_failed, "LoadXuvBin failed: " + error);
        // Set here because the false result below keeps RunUpdate from reporting completion.
        UpdateStatus(e_fw_update_complete);
        return false; // ended: serial-flash images run one pass only
    }

    // A package, or else a raw DFU image.
    std::unique_ptr<unsigned char[]> image;
    unsigned imageLength = 0;
    std::unique_ptr<TiXmlDocument> packageSettings;
    CVPackage package;
    // When this opens, the file buffer stays in place for the rest of the pass along with the
    // package, which is needed again when its settings are loaded after the update. Otherwise the
    // buffer itself becomes the image.
    if (package.Open(file.get(), rawLength)) {
        image.reset(package.GetDFUdata(&imageLength));
        if (!image || imageLength == 0)
            return Fail(e_fw_update_failed, "The firmware package has no firmware image");
        packageSettings.reset(package.GetDeviceSettingsDoc());
    } else {
        image = std::move(file);
        imageLength = rawLength;
    }
    // Checked before any settings are touched or anything is written, so a wrong file leaves the
    // headset as it was.
    const wxString otherModel = OtherModelImage(image.get(), imageLength, m_pidBeforeUpdate);
    if (!otherModel.empty())
        return Fail(e_fw_update_failed, otherModel);

    // The settings before the update: on the device and in a file until they
    // are back. A file left by an update that did not finish is kept and
    // used when this device cannot give its settings now.
    const wxString backupPath = SettingsBackupPath(m_connection->GetLocation());
    std::unique_ptr<TiXmlDocument> backup;
    // Settings that an earlier update could not bring back are the user's;
    // what the device holds now may be the new firmware's defaults.
    bool earlierBackup = false;
    if (m_syncSettings && !backupPath.empty() && wxFileExists(backupPath)) {
        wxString error;
        backup.reset(CVDevice::ReadSettingsDocumentFile(backupPath, error));
        if (backup) {
            earlierBackup = true;
            CV_LOG_INFO("settings of an earlier update will be restored from %s",
                        static_cast<const char*>(backupPath.utf8_str()));
        } else {
            // Moved aside because a fresh backup uses the same path and would overwrite it. With
            // backup still null, the settings are read from the device below if it answers and the
            // mode asks for a backup.
            const wxString aside = backupPath + ".unreadable";
            CV_LOG_WARNING("settings backup %s cannot be read (%s); kept as %s",
                           static_cast<const char*>(backupPath.utf8_str()), static_cast<const char*>(error.utf8_str()),
                           static_cast<const char*>(aside.utf8_str()));
            std::rename(backupPath.utf8_str(), aside.utf8_str());
        }
    }
    // Whether the backend holds the settings the backup holds: only then
    // are its settings restored in place of the backup's.
    bool backupOnBackend = false;
    if (answers) {
        UpdateStatus(e_fw_backup_in_progress);
        // With an earlier backup in hand nothing is read from the device, so the file with the
        // user's settings is not replaced.
        if (m_backupSettings && !earlierBackup) {
            UpdateAction(e_read_device_settings);
            backup.reset(m_device->GetSettingsXML(true));
            if (!backup || !backup->FirstChildElement())
                return Fail(e_fw_backup_failed, "Failed: Read device settings (backup)");
            // Without a place for the file the update stops while the firmware is still untouched.
            // The file has to be on disk before the write, since the document in memory is lost if
            // this process ends.
            if (backupPath.empty())
                return Fail(e_fw_backup_failed, "Cannot keep the settings backup: no user data folder");
            wxString error;
            if (!CVDevice::WriteSettingsDocumentFile(*backup, backupPath, error))
                return Fail(e_fw_backup_failed, "Cannot keep the settings backup in " + backupPath + ": " + error);
        }
        SetProgressSubrange(2.28f, 3.31f);
        if (m_backupSettings || m_resetBackendSettings) {
            Backend client(m_resourcesDir, m_storage, m_appVersion);
            // An unreachable backend is no error here; the local file then has to do. A true
            // answer also proves that m_backend is not null, which the calls below rely on.
            if (IsReachable(client)) {
                if (m_backupSettings) {
                    UpdateAction(e_write_backend_device_settings);
                    backupOnBackend = backup && m_backend->SendSettings(client, Context(), *backup, ReadFacts());
                    if (!backupOnBackend)
                        CV_LOG_WARNING("%s", "the backend did not take the settings backup; the local one is used");
                } else {
                    UpdateAction(e_reset_backend_device_settings);
                    m_backend->ResetSettings(client, Context(), m_device.get());
                }
            }
        }
    }

    // Last chance to stop before the erase and write steps. The backup file goes only if this pass
    // made it; one from an earlier update stays, because its settings have not been brought back
    // yet.
    if (StopRequested()) {
        // Nothing was written: the settings are still on the device.
        if (backup && !earlierBackup)
            std::remove(backupPath.utf8_str());
        return Fail(e_fw_update_failed, "Update cancelled");
    }

    if (m_resetBackendSettings) {
        UpdateAction(e_sync_callerIDsettings_from_backend);
        wxString error;
        // A reset must not leave old caller-ID data behind. A Brackley needs its phone book
        // synced, so without a handler the reset fails here; another headset with caller ID has
        // its partition erased; one without caller ID passes straight through.
        if (m_device->IsBrackley()) {
            if (!m_backend || !m_backend->SyncPhoneBookAfterReset(Context(), m_device.get(), &error)) {
                CV_LOG_ERROR("%s", "Failed: Sync post-reset caller ID settings from Backend");
                return Fail(e_fw_update_failed,
                            error.empty() ? wxString("The phone book cannot be synced from the backend") : error);
            }
        } else if (m_device->HasCallerID() && !m_device->EraseSerialFlashPartition(1, this, error)) {
            return Fail(e_fw_update_failed, "Cannot erase serial flash partition: " + error);
        }
    }

    // From here on, settings read before belong to the old firmware, so later reads must not be
    // answered from that copy.
    m_device->UncacheSettingsXML();
    UpdateStatus(e_fw_update_in_progress);
    SetProgressSubrange(3.31f, 50);

    const char* location = m_connection->GetRequiredDeviceLocation();
    UpdateAction(e_write_dfu_firmware);
    m_connection->uncachePskeyBytes();
    // Set before the call, because the write can break off at any point. From now on
    // EndRescueRecord drops the record only after a completed update or when the headset is seen
    // running its firmware.
    m_firmwareWriteStarted = true;
    const eUsbApiStatus result = PerformUpdate(location, image.get(), imageLength, omitWrite);
    image.reset();
    CV_LOG_INFO("perform update returned with %d", static_cast<int>(result));
    if (result == e_usbapi_download_unknown_error) {
        // The loader took the whole image and restarted the headset, which
        // did not come back in time: the firmware is on it.
        return Fail(e_fw_update_failed,
                    wxString("The firmware was written, but the headset did not come back in time after its "
                             "restart; unplug it and plug it in again (UsbApiPerformUpdate: ") +
                        UsbApiStatusString(result) + ")" +
                        (backup ? ", settings kept in " + backupPath : wxString()));
    }
    // The backup file is left in place on failure. The next update that syncs settings for the
    // same location finds it and restores it instead of backing up what the headset holds then.
    if (result != e_usbapi_ok) {
        const wxString text = wxString("UsbApiPerformUpdate failed: ") + UsbApiStatusString(result) +
                              (backup ? ", settings kept in " + backupPath : wxString());
        return Fail(result == 4 ? e_fw_device_failed_to_start_before_update : e_fw_update_failed, text);
    }

    UpdateAction(e_post_dfu_mode_switch);
    SetProgressSubrange(50, 51);
    // A headset that shows its own id is switched to mode 1; a dongle already on the shared id is
    // sent to mode 0 and back to 1. Failures are at most logged, since the reconnect loop below
    // decides whether the device is usable.
    const int rawPid = m_connection->GetPID(true);
    if (rawPid != USBAPI_PID_HCI_OR_DFU) {
        UsbApiSwitchToMode(location, 1, 0, nullptr);
    } else if (m_connection->GetPID(false) == USBAPI_PID_DONGLE) {
        int rc = UsbApiSwitchToMode(location, 0, 1, nullptr);
        if (rc != 0)
            CV_LOG_WARNING("Switch to hid returned error code %d", rc);
        rc = UsbApiSwitchToMode(location, 1, 1, nullptr);
        if (rc != 0)
            CV_LOG_WARNING("Switch to hci returned error code %d", rc);
    }
    int pid = 0, vid = 0, mode = 0;
    const int found = UsbApiGetVIDPid(location, &pid, &vid, &mode);
    m_connection->uncachePskeyBytes();
    // The headset may return with other ids than before, so connection and device both take the
    // new ones before anything is read. The null test on location matters because a std::string
    // must not be built from a null pointer.
    if (found == 1) {
        m_connection->ResetVIDPID(vid, pid);
        m_device->SetDeviceConfig(static_cast<unsigned>(vid), static_cast<unsigned>(pid),
                                  static_cast<unsigned>(mode), std::string(location ? location : ""));
    } else {
        // Expected: a headset that restarts in HID mode is switched on by
        // the look-up itself and is off the bus for a while; the tries below
        // wait for it.
        CV_LOG_DEBUG("%s", "device re-enumerating after the update; waiting for it");
    }

    bool back = false;
    // The headset counts as back when address, firmware and hardware version are all non-empty,
    // since some may answer earlier than others. The pauses add up to at most kReconnectTries
    // times kReconnectPauseMs; the calls themselves come on top.
    for (int attempt = 0; attempt < kReconnectTries && !back; ++attempt) {
        CV_LOG_DEBUG("testing to see if device is in the right mode.  try # %d", attempt);
        const wxString address = m_device->GetBTAddressForCorvane();
        const wxString firmware = m_device->GetFirmwareVersion();
        const wxString hardware = m_device->GetHardwareVersion();
        if (!address.empty() && !firmware.empty() && !hardware.empty()) {
            back = true;
            break;
        }
        CV_LOG_DEBUG("%s", address.empty()    ? "BT address is blank"
                           : firmware.empty() ? "firmware version is blank"
                                              : "hardware version is blank");
        // The new firmware is already written at this point, so cancelling ends only the waiting
        // and keeps the backup file for the next update.
        if (StopRequested())
            return Fail(e_fw_update_failed, "Update cancelled" +
                                                (backup ? ", settings kept in " + backupPath : wxString()));
        UsbClockSleepMs(kReconnectPauseMs);
        // A device that came back later than the switch: take its identity now.
        if (UsbApiGetVIDPid(location, &pid, &vid, &mode) == 1) {
            m_connection->ResetVIDPID(vid, pid);
            m_device->SetDeviceConfig(static_cast<unsigned>(vid), static_cast<unsigned>(pid),
                                      static_cast<unsigned>(mode), std::string(location ? location : ""));
        }
    }
    if (!back)
        return Fail(e_fw_update_failed,
                    wxString("Headset not OK after DFU: the firmware was written, but the headset did not answer in "
                             "time after its restart") +
                        (backup ? ", settings kept in " + backupPath : wxString()));

    SetProgressSubrange(51, 98.48f);
    // What an error leaves the user with while the backup file is there.
    const auto kept = [&]() {
        // Looks at the file at the moment of the error, because a successful restore removes it.
        // The messages before this point need no such test, as nothing has removed it by then.
        return backup && wxFileExists(backupPath) ? ", settings kept in " + backupPath : wxString();
    };
    Backend client(m_resourcesDir, m_storage, m_appVersion);
    // Asked anew, since the write and restart took time, and then used for the rest of the pass.
    // True again implies that m_backend is set.
    const bool online = IsReachable(client);
    // Written before the user's settings, so where both hold the same setting the user's value is
    // the one written last.
    if (packageSettings && packageSettings->FirstChildElement()) {
        UpdateAction(e_write_device_settings_from_package);
        m_connection->uncachePskeyBytes();
        wxString error;
        if (!m_device->LoadSettingsXMLfromRootElem(packageSettings->FirstChildElement(), online ? &client : nullptr,
                                                   wxString(), &package, this, error))
            return Fail(e_fw_update_failed, "LoadSettingsXMLfromRootElem failed: " + error + kept());
    }
    if (m_syncSettings) {
        // The local backup is used when the backend is offline, did not take the backup, or left
        // fromBackend false, for example because it holds nothing. With neither source no settings
        // are restored, and that is no error.
        bool fromBackend = false;
        // A backup the backend did not take is newer than what it holds.
        if (online && backup && !backupOnBackend)
            CV_LOG_INFO("%s", "the settings are restored from the local backup, not from the backend");
        else if (online && !RestoreFromBackend(client, !omitWrite, &fromBackend, kept()))
            return false;
        if (fromBackend) {
            // Once the backend's copy is on the device the file has served its purpose. If it
            // stayed, the next update would take it for the backup of an unfinished one, hence the
            // warning when it cannot be removed.
            if (backup && wxFileExists(backupPath) && std::remove(backupPath.utf8_str()) != 0)
                CV_LOG_WARNING("cannot remove the settings backup %s", static_cast<const char*>(backupPath.utf8_str()));
        } else if (backup && !RestoreFromBackup(backup.get(), backupPath)) {
            return false;
        }
    }

    // The report after the update.
    const CVUpdateDeviceFacts facts = ReadFacts();
    // Declared outside the block because ConfirmFirmware takes it too; it stays null when settings
    // are not synced. Failing to read the settings back ends the update as failed, while a backend
    // that does not take them causes only a warning.
    std::unique_ptr<TiXmlDocument> settingsAfter;
    if (m_syncSettings) {
        UpdateAction(e_confirm_device_settings_to_backend);
        settingsAfter.reset(m_device->GetSettingsXML(true));
        if (!settingsAfter)
            return Fail(e_fw_update_failed, "Failed: Read device settings (post-update)");
        SetProgressSubrange(98.48f, 99.51f);
        if (online && !m_backend->SendSettings(client, Context(), *settingsAfter, facts))
            CV_LOG_WARNING("%s", "Failed: Write/confirm post-update device settings to Backend");
    }

    if (!m_psrFile.empty()) {
        UpdateAction(e_psr_validation);
        wxString psr, mask;
        ReadTextFile(m_psrFile, psr);
        // The mask is optional: one that is missing or cannot be read leaves maskList null, and
        // the keys are compared without it. The key file itself must have content.
        const bool haveMask = ReadTextFile(m_psrMaskFile, mask);
        if (psr.empty())
            return Fail(e_fw_update_failed, "failed to validate PSR: cannot read " + m_psrFile);
        CVPSKeyInfoList list(psr);
        std::unique_ptr<CVPSKeyInfoList> maskList(haveMask ? new CVPSKeyInfoList(mask) : nullptr);
        // A line that cannot be read may be the key that mattered.
        for (const CVPSKeyInfoList* parsed : {static_cast<const CVPSKeyInfoList*>(&list), static_cast<const CVPSKeyInfoList*>(maskList.get())}) {
            if (parsed && !parsed->GetIgnoredLines().empty())
                return Fail(e_fw_update_failed, "failed to validate PSR: " +
                                                    (parsed == &list ? m_psrFile : m_psrMaskFile) + ", " +
                                                    parsed->GetIgnoredLines().front().Describe());
        }
        // A list without keys would leave nothing to compare, so it counts as a failure and not as
        // a match.
        if (list.GetListSize() == 0)
            return Fail(e_fw_update_failed, "failed to validate PSR: " + m_psrFile + " holds no PS key");
        if (!m_connection->ValidatePSKeyList(&list, maskList.get()))
            return Fail(e_fw_update_failed, "failed to validate PSR: the device's PS keys differ from " + m_psrFile);
    }
    SetProgressSubrange(99.51f, 100);
    // Recover and skip-restore updates are not confirmed, nor is a device that lacks its address,
    // firmware version or manufacturing date. Of the answers only a refused session ends the pass,
    // with e_no_session, although the headset is already updated; a plain failure is ignored.
    if (online && (m_mode == e_fwUpdateMode_update || m_mode == e_fwUpdateMode_reset)) {
        UpdateAction(e_confirm_device_firmware_to_backend);
        if (!facts.address.empty() && !facts.firmware.empty() && !facts.mfgDate.empty() &&
            m_backend->ConfirmFirmware(client, Context(), settingsAfter.get(), facts) ==
                CVUpdateBackendHandler::e_confirmation_bad_session)
            return Fail(e_no_session, "Failed: Write/confirm post-update device firmware to Backend: the session is "
                                      "not valid");
    }
    // With both bounds at 100, the report made by this call is exactly 100.
    SetProgressSubrange(100, 100);
    return true;
}

wxString FWUpdateThread::RescueRecordOwner() const
{
    // The connection's id is the headset's serial number when it shows one.
    return m_connection->GetLocation();
}

void FWUpdateThread::StartRescueRecord(bool inLoader)
{
    if (inLoader) {
        // A headset left in its loader by an earlier update: its firmware
        // must be of the model recorded then for this very headset.
        const int recorded = LoaderRescueRecord::Find(RescueRecordOwner());
        // Without a record m_pidBeforeUpdate keeps its -1. m_recordFound lets EndRescueRecord
        // handle this record although this update did not write it.
        if (recorded > 0) {
            m_pidBeforeUpdate = recorded;
            m_recordFound = true;
            CV_LOG_INFO("the device in its loader was product 0x%04X before an update that did not end", recorded);
        }
        return;
    }
    // Only an id that tells the model is worth recording: a failed look-up or the shared HCI/DFU
    // id would make a later rescue compare against nothing. It is written before the firmware so
    // that it is there if the update breaks off.
    if (m_pidBeforeUpdate > 0 && m_pidBeforeUpdate != USBAPI_PID_HCI_OR_DFU)
        m_recordWritten = LoaderRescueRecord::Write(RescueRecordOwner(), m_pidBeforeUpdate);
}

bool FWUpdateThread::RunsItsFirmware()
{
    // Present in a form its firmware shows (HID or HCI), not in its loader.
    UsbApiLock* lock = UsbApiCreateLock("bool FWUpdateThread::RunsItsFirmware()");
    // Both questions are asked under one lock, so that other users of it cannot change the
    // device's state between them. The lock must be freed before returning.
    const char* location = m_connection->GetRequiredDeviceLocation();
    const bool running =
        UsbApiIsHeadsetAttached(location, lock, nullptr) == e_usbapi_headset_found && !UsbApiIsDFU(location, lock);
    UsbApiFreeLock(lock);
    return running;
}

void FWUpdateThread::EndRescueRecord()
{
    if (m_connection->GetFwUpdateStatus() == e_fw_update_complete) {
        LoaderRescueRecord::Remove(RescueRecordOwner());
        return;
    }
    // Without a record there is nothing to decide, which spares the USB look-up. A record written
    // by this update goes if the firmware write did not start; one found from an earlier update
    // goes only if the headset now runs its firmware, since it was in its loader from the start.
    if (!m_recordWritten && !m_recordFound)
        return;
    // Kept only while the headset may be in its loader: gone, or in the
    // loader, after a firmware write that did not end well.
    if ((m_recordWritten && !m_firmwareWriteStarted) || RunsItsFirmware())
        LoaderRescueRecord::Remove(RescueRecordOwner());
}

eUsbApiStatus FWUpdateThread::PerformUpdate(const char* location, const unsigned char* image, unsigned length,
                                            bool omitWrite)
{
    // The worker is passed as the callback's context, so the percentages arrive in ReportProgress
    // and land in the subrange RunPass set before the call. With omitWrite the library is told to
    // leave out the write.
    return UsbApiPerformUpdate(location, image, length, this, s_ReportProgress, omitWrite ? 1 : 0, 75.0f);
}

// True means that the update may go on, not that settings were written; *written tells that. Call
// it only when the backend was reachable, since m_backend is used without a test.
bool FWUpdateThread::RestoreFromBackend(Backend& client, bool firmwareWritten, bool* written,
                                        const wxString& keptNote)
{
    *written = false;
    const bool recover = m_mode == e_fwUpdateMode_recover;
    UpdateAction(e_read_backend_device_settings);
    wxString error;
    std::unique_ptr<TiXmlElement> settings(m_backend->GetDeviceSettings(client, Context(), m_device.get(), &error));
    if (!settings) {
        CV_LOG_WARNING("Failed: Read Backend device settings (post-backup/reset, recover): %s",
                       static_cast<const char*>(error.utf8_str()));
        // In recover mode a missing answer is tolerated: Fail is not called, *written stays false,
        // and the caller falls back to the local backup if there is one.
        return recover || Fail(e_fw_update_failed, "GetDeviceSettings failed: " + error + keptNote);
    }
    // An element without children means that the backend keeps nothing for this device; that is no
    // error, and the caller again turns to the backup.
    if (!settings->FirstChild())
        return true;
    UpdateAction(e_write_device_settings_from_backend);
    // The new firmware may have changed keys itself: write every setting again.
    m_connection->uncachePskeyBytes();
    m_device->UncacheSettingsXML();
    bool ok = false;
    // All settings are written when the firmware was, and for a Brackley or a device that is not
    // ADK2. An ADK2 device whose write was omitted gets just the serial-flash part and the dial
    // app settings.
    if (firmwareWritten || m_device->IsBrackley() || !m_device->IsADK2()) {
        ok = m_device->LoadSettingsXMLfromRootElem(settings.get(), &client, wxString(), nullptr, this, error);
    } else {
        const TiXmlElement* serialFlash = settings->FirstChildElement("SerialFlash");
        // The text is set by hand because the && below then calls no loader that could fill it in.
        if (!serialFlash)
            error = "the backend's settings have no serial-flash part";
        ok = serialFlash && m_device->LoadSerialFlashXML(*serialFlash, nullptr, &client, this, error) &&
             m_device->LoadDialAppSettingsXML(*settings, error);
    }
    if (!ok) {
        CV_LOG_WARNING("Failed: Write device settings (from Backend): %s", static_cast<const char*>(error.utf8_str()));
        return recover || Fail(e_fw_update_failed, "LoadSettingsXMLfromRootElem failed: " + error + keptNote);
    }
    *written = true;
    return true;
}

bool FWUpdateThread::RestoreFromBackup(TiXmlDocument* backup, const wxString& backupPath)
{
    UpdateAction(e_write_device_settings_from_localbackup);
    // The new firmware may have changed keys itself: write every setting again.
    m_connection->uncachePskeyBytes();
    m_device->UncacheSettingsXML();
    wxString error;
    // Loads without a backend client, so it can be used offline. The file is removed only after
    // the load succeeded; until then it is what the next update can restore from.
    if (!m_device->LoadSettingsXML(*backup, nullptr, wxString(), nullptr, this, error))
        return Fail(e_fw_update_failed, "LoadSettingsXML failed: " + error + ", settings kept in " + backupPath);
    // A file that cannot be removed does not undo a good restore, so it is only logged.
    if (!backupPath.empty() && wxFileExists(backupPath) && std::remove(backupPath.utf8_str()) != 0)
        CV_LOG_WARNING("cannot remove the settings backup %s", static_cast<const char*>(backupPath.utf8_str()));
    return true;
}
