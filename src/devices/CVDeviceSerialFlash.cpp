// The device's serial flash: the flash interface (the device's own flash
// over its USB connection, or a file standing in for it), the app listing
// and app sync, the container dump to files, and the ADK2 family's
// partitions, serial-flash sections and usage logging.
#include "devices/CVDevice.h"

#include "FlashContainers.h"
#include "FlashIface.h"
#include "SimFlash.h"
#include "base/CVLog.h"
#include "sync/FlashContainersCommandElements.h"

#include <tinyxml.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A container name as a plain file name in the chosen folder on every
// platform: control characters dropped, separators, the drive or stream
// colon and the characters the platforms refuse in names turned into "_",
// trailing dots and blanks dropped (some file systems drop them silently).
// Empty when nothing usable is left, or when only "." or ".." is left.
wxString PlainFileName(const wxString& name)
{
    wxString plain;
    for (wxUniChar c : name) {
        const wxUint32 v = c.GetValue();
        if (v < 0x20 || v == 0x7F || (v >= 0x80 && v < 0xA0))
            continue;
        plain += wxString("/\\:*?\"<>|").Find(c) != wxNOT_FOUND ? wxUniChar('_') : c;
    }
    while (!plain.empty() && (plain.Last() == '.' || plain.Last() == ' '))
        plain.RemoveLast();
    return plain;
}

fs::path ToPath(const wxString& name)
{
#ifdef _WIN32
    return fs::path(name.ToStdWstring());
#else
    return fs::path(std::string(name.utf8_str()));
#endif
}

} // namespace

void CVDevice::SetSimSerFlash(const wxString& name)
{
    wxString trimmed(name);
    trimmed.Trim(true);
    std::lock_guard<std::mutex> guard(m_simFlashLock);
    m_simFlashFile = trimmed;
}

wxString CVDevice::GetSimSerFlash() const
{
    std::lock_guard<std::mutex> guard(m_simFlashLock);
    return m_simFlashFile;
}

std::unique_ptr<FlashIface> CVDevice::GetSerialFlashIface(wxString hardwareVersion)
{
    if (hardwareVersion.empty())
        hardwareVersion = GetHardwareVersion();
    if (!HasSerialFlash(hardwareVersion))
        return nullptr;
    const wxString simulated = GetSimSerFlash();
    if (!simulated.empty())
        return std::unique_ptr<FlashIface>(new SimFlash(simulated.utf8_str(), true, 128, 0x10000));
    if (!m_connection)
        return nullptr;
    return std::unique_ptr<FlashIface>(m_connection->GetSerialFlashIface());
}

TiXmlDocument* CVDevice::GetAppXML(const wxString& appId, wxString* problem, bool invalidStoreIsEmpty)
{
    if (problem)
        problem->clear();
    std::unique_ptr<FlashIface> flash = GetSerialFlashIface(GetHardwareVersion());
    if (!flash)
        return nullptr;
    FlashContainers store(flash.get());
    FlashContainersCommandElements front(&store);
    wxString listingProblem;
    eFlashStoreState state = e_flashStoreValid;
    std::unique_ptr<TiXmlElement> listing(front.GetAppListingXML(appId, &listingProblem, &state));
    if (invalidStoreIsEmpty && state == e_flashStoreInvalid)
        listingProblem.clear();
    // A listing that may not show what the flash holds is no listing: an
    // empty phonebook saved or backed up in its place would replace the
    // real one at the next load.
    if (!listingProblem.empty()) {
        if (problem)
            *problem = listingProblem;
        else
            CV_LOG_ERROR("%s", static_cast<const char*>(listingProblem.utf8_str()));
        return nullptr;
    }
    if (!listing)
        return nullptr;
    TiXmlDocument* document = new TiXmlDocument;
    document->InsertEndChild(TiXmlDeclaration("1.0", "UTF-8", "yes"));
    document->LinkEndChild(listing.release());
    return document;
}

bool CVDevice::LoadAppXMLfromRootElem(const wxString& appId, const TiXmlElement* app, Backend* backend,
                                      const wxString& baseDir, CVPackage* package,
                                      CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    if (!app)
        return false;
    const wxString hardwareVersion = GetHardwareVersion();
    std::unique_ptr<FlashIface> flash = GetSerialFlashIface(hardwareVersion);
    if (!flash)
        return !hardwareVersion.empty();
    FlashContainers store(flash.get());
    FlashContainersCommandElements front(&store);
    FlashContainersInsertInfoList insert(true);
    AppendContainerInfoList keep(true), remove(true);
    wxString message;
    bool ok = front.PrepareSyncFromAppXML(appId, app, backend, baseDir, package, &message, &insert, &keep, &remove);
    if (ok)
        ok = front.SyncFromAppXML(appId, app, &message, &insert, &keep, &remove, progress);
    error += message;
    return ok;
}

wxString CVDevice::ContainerFileName(const char* name, unsigned int id)
{
    wxString text;
    if (name) {
        const size_t n = strnlen(name, FLASH_CONTAINER_NAME_BYTES);
        // Invalid UTF-8 gives an empty text and so the fallback name.
        text = wxString::FromUTF8(name, n);
        text.Trim(true);
    }
    text = PlainFileName(text);
    if (text.empty())
        text = wxString::Format("container_%u", id);
    return text;
}

bool CVDevice::SaveSerialFlashContents(const wxString& directory)
{
    // The folder must exist and hold nothing but real sub-directories: no
    // files and no links that a container's file could be written through.
    const fs::path folder = ToPath(directory);
    std::error_code ec;
    if (directory.empty() || !fs::is_directory(fs::symlink_status(folder, ec)))
        return false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (!fs::is_directory(it->symlink_status(ec)))
            return false;
    if (ec)
        return false;

    std::unique_ptr<FlashIface> flash = GetSerialFlashIface(GetHardwareVersion());
    if (!flash)
        return false;
    FlashContainers store(flash.get());
    unsigned int position = 0;
    while (store.FindNextContainerTableEntry(&position)) {
        unsigned int start = 0, length = 0, id = 0;
        char name[FLASH_CONTAINER_NAME_BYTES + 1] = {0};
        if (!store.GetContainerTableEntryFields(position, &start, &length, nullptr, &id, nullptr, nullptr, name,
                                                nullptr))
            return true;
        fs::path path = folder / ToPath(ContainerFileName(name, id));
        // Never over anything that is there, a dangling link included.
        while (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
            path += "_";
        if (!store.ExtractToFileOrBuffer(start, length, path.string().c_str(), nullptr)) {
            CV_LOG_ERROR("Could not save container %u to a file", id);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- ADK2 family

TiXmlElement* CVDevice::GetSerialFlashXML()
{
    auto csr = GetCSRConfig();
    return csr ? csr->GetSerialFlashXML() : nullptr;
}

bool CVDevice::LoadSerialFlashXML(const TiXmlElement& serialFlash, CVPackage* package, Backend* backend,
                                  CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    auto csr = GetCSRConfig();
    return csr && csr->LoadSerialFlashXML(serialFlash, package, backend, progress, error);
}

bool CVDevice::GetSerialFlashInfo(std::map<const char*, wxString>* info)
{
    auto csr = GetCSRConfig();
    return csr && csr->GetSerialFlashInfo(info);
}

bool CVDevice::ReadCallerIDMD5Sum(const char** checksum, wxString& error)
{
    if (auto adk2 = GetADK2Config())
        return adk2->ReadCallerIDMD5Sum(checksum);
    error += "Non-ADK2 device does not support reading Caller ID partition";
    return false;
}

bool CVDevice::EraseSerialFlashPartition(unsigned long slot, CVDeviceProgressCallbackHandler* progress,
                                         wxString& error)
{
    if (auto adk2 = GetADK2Config())
        return adk2->EraseSerialFlashPartition(slot, progress, error);
    error += "Non-ADK2 device does not support erasing serial flash partition";
    return false;
}

bool CVDevice::LoadXuvBin(unsigned long slot, uint8_t* data, unsigned long length,
                          CVDeviceProgressCallbackHandler* progress, wxString& error)
{
    if (auto adk2 = GetADK2Config())
        return adk2->LoadXuvBin(slot, data, length, progress, error);
    error += "Non-ADK2 device does not support XUV file";
    return false;
}

bool CVDevice::HasLogging()
{
    auto config = GetDeviceConfig();
    return config && config->HasLogging();
}

TiXmlElement* CVDevice::GetLoggingXML()
{
    auto config = GetDeviceConfig();
    return config && config->HasLogging() ? config->GetLoggingXML() : nullptr;
}

bool CVDevice::ResetLogging()
{
    auto config = GetDeviceConfig();
    return config && config->HasLogging() && config->ResetLogging();
}
