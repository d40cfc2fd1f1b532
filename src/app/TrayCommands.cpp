/*
 * Supplies the dialogs behind the tray commands, the checks on typed flash block numbers, and the
 * development menu. The dialogs are reached through one shared, replaceable set of functions, so a
 * caller can swap one out and later restore the toolkit's. For an erase, CheckEraseStartBlock
 * comes first, because CheckEraseBlockCount needs its start value to know how many blocks remain.
 */
#include "app/TrayCommands.h"

#include "settings/AppStorage.h"

#include <wx/aboutdlg.h>
#include <wx/choicdlg.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdlib>

namespace {

TrayCommandUi ToolkitUi()
{
    TrayCommandUi ui;
    // Writes *path only on OK, so after a cancel the caller's string is unchanged; the directory
    // and text functions below do the same. When saving, the dialog itself asks before an existing
    // file is overwritten.
    ui.file = [](wxWindow* parent, const wxString& title, const wxString& filter, bool save, wxString* path) {
        wxFileDialog dialog(parent, title, wxEmptyString, wxEmptyString, filter,
                            save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : wxFD_OPEN);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        *path = dialog.GetPath();
        return true;
    };
    ui.directory = [](wxWindow* parent, const wxString& title, wxString* directory) {
        wxDirDialog dialog(parent, title, wxEmptyString);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        *directory = dialog.GetPath();
        return true;
    };
    ui.singleChoice = [](wxWindow* parent, const wxString& message, const wxString& caption,
                         const wxArrayString& choices, int initial) {
        // Gives the index of the choice, or -1 when the dialog is cancelled.
        return wxGetSingleChoiceIndex(message, caption, choices, initial, parent);
    };
    ui.text = [](wxWindow* parent, const wxString& message, const wxString& caption, const wxString& value,
                 wxString* answer) {
        wxTextEntryDialog dialog(parent, message, caption, value, wxOK | wxCANCEL | wxCENTRE);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        *answer = dialog.GetValue();
        return true;
    };
    ui.okCancel = [](wxWindow* parent, const wxString& message, const wxString& caption) {
        // wxMessageBox answers with wxOK, not with the wxID_OK that ShowModal returns in the
        // dialogs above.
        return wxMessageBox(message, caption, wxOK | wxCANCEL, parent) == wxOK;
    };
    ui.message = [](wxWindow* parent, const wxString& message, const wxString& caption) {
        wxMessageBox(message, caption, wxOK | wxCENTRE, parent);
    };
    ui.about = [](wxWindow* parent, const wxString& name, const wxString& version, const wxString& description) {
        wxAboutDialogInfo info;
        info.SetName(name);
        info.SetVersion(version);
        info.SetDescription(description);
        info.SetCopyright("(C) Corvane. All rights reserved.");
        wxAboutBox(info, parent);
    };
    ui.openUrl = [](const wxString& url) { wxLaunchDefaultBrowser(url); };
    return ui;
}

} // namespace

TrayCommandUi& GetTrayCommandUi()
{
    // Created on first use and shared by the whole program. The reference is writable, so
    // replacing a member changes what later callers get.
    static TrayCommandUi ui = ToolkitUi();
    return ui;
}

// Assigns into the existing object, so references taken earlier stay valid and see the restored
// functions.
void ResetTrayCommandUi() { GetTrayCommandUi() = ToolkitUi(); }

// Accepts one whole decimal number with an optional sign and surrounding spaces or tabs: " -12 "
// gives -12, while "12a", "1 2" and "+" are refused. *value is untouched on failure.
bool ParseWholeDecimal(const wxString& text, long* value)
{
    const std::string s = text.ToStdString();
    size_t i = 0, end = s.size();
    while (i < end && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    while (end > i && (s[end - 1] == ' ' || s[end - 1] == '\t'))
        --end;
    const std::string body = s.substr(i, end - i);
    size_t digits = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    // Refuses empty input (0 >= 0) and a lone sign (1 >= 1).
    if (digits >= body.size())
        return false;
    // Checked before the conversion because strtol alone would read "12a" as 12 and would skip
    // white space after the trimming.
    for (size_t k = digits; k < body.size(); ++k)
        if (body[k] < '0' || body[k] > '9')
            return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number. The limit is that of long: 3000000000 is out of range on Windows,
    // where long has 32 bits, and fits where it has 64.
    errno = 0;
    char* stop = nullptr;
    const long parsed = std::strtol(body.c_str(), &stop, 10);
    if (errno == ERANGE || !stop || *stop != '\0')
        return false;
    *value = parsed;
    return true;
}

// Valid starts run from 0 to kSerialFlashBlocks - 1. *start is also written for a number out of
// range: "-1" stores -1 and returns e_illegal, so the result has to be checked before the value is
// used.
EraseBlockInput CheckEraseStartBlock(const wxString& text, long* start)
{
    if (!ParseWholeDecimal(text, start))
        return EraseBlockInput::e_notNumber;
    return *start >= 0 && *start < kSerialFlashBlocks ? EraseBlockInput::e_ok : EraseBlockInput::e_illegal;
}

EraseBlockInput CheckEraseBlockCount(const wxString& text, long start, long* count)
{
    if (!ParseWholeDecimal(text, count))
        return EraseBlockInput::e_notNumber;
    // With start in range, the subtraction below gives at least 1 and at most kSerialFlashBlocks.
    if (start < 0 || start >= kSerialFlashBlocks)
        return EraseBlockInput::e_illegal;
    // Compares with the blocks left rather than adding start and count, a sum that a huge count
    // could overflow. From the last block only a count of 1 passes; from block 0 the whole flash
    // does.
    return *count >= 1 && *count <= kSerialFlashBlocks - start ? EraseBlockInput::e_ok : EraseBlockInput::e_illegal;
}

// Returns a new menu that belongs to the caller. The store may be null; the check items then start
// unticked. Ticks are read once, while building, so a later change of a setting shows only in a
// newly built menu.
wxMenu* BuildTrayDevelopmentMenu(AppStorage* store)
{
    auto* menu = new wxMenu;
    auto check = [&](int id, const char* text, bool checked) { menu->AppendCheckItem(id, text)->Check(checked); };
    menu->Append(e_tray_devSpp, "Check/Enable/Disable SPP");
    menu->Append(e_tray_devA2dpPreferred, "Check/Change A2DP Preferred Device");
    menu->Append(e_tray_devUpdateDfu, "Update from local DFU file");
    menu->Append(e_tray_devUpdateCvz, "Update from local CVZ package");
    menu->Append(e_tray_devSaveSettings, "Save device settings to local file");
    menu->Append(e_tray_devLoadSettings, "Load device settings from local file");
    menu->Append(e_tray_devSavePhonebook, "Save device phonebook to local file");
    menu->Append(e_tray_devLoadPhonebook, "Load device phonebook from local file");
    menu->Append(e_tray_devSaveSerialFlashXml, "Save ADK2 device Serial Flash to local file");
    menu->Append(e_tray_devSaveLoggingXml, "Save ADK2 device logging to local file");
    check(e_tray_devFakeOldDevice, "Tell server it's an old Pellow", store && store->GetTestFakeOldDeviceInfo());
    check(e_tray_devLoopDfu, "Test DFU/CVZ writing loop", store && store->GetTestLoopDFU());
    check(e_tray_devOmitDfuWrite, "Test skipping DFU data writing", store && store->GetTestOmitDFUwrite());
    menu->Append(e_tray_devAppSelfUpdate, "Test app self-update");
    menu->Append(e_tray_devTestBalloon, "Test balloon notification");
    check(e_tray_devFastCheckTimer, "Short update check interval (starting with next check)",
          store && store->GetTestFastCheckTimer());
    menu->Append(e_tray_devSavePsKeys, "Save PS Keys");
    menu->Append(e_tray_devLoadPsKeys, "Load PS Keys");
    menu->Append(e_tray_devValidatePsKeys, "Validate PS Keys");
    menu->Append(e_tray_devDongleToUpdater, "Switch dongle to Updater mode");
    menu->Append(e_tray_devDongleToHid, "Switch dongle back to dongle mode");
    // Owned by the outer menu once AppendSubMenu has attached it.
    auto* flash = new wxMenu;
    flash->Append(e_tray_devFlashEraseWriteAll, "Erase and write entire flash");
    flash->Append(e_tray_devFlashReadAll, "Read entire flash");
    flash->Append(e_tray_devFlashEraseAll, "Erase entire flash");
    flash->Append(e_tray_devFlashEraseBlocks, "Erase specified blocks");
    flash->Append(e_tray_devFlashLoopTest, "Loop test");
    flash->Append(e_tray_devFlashContSelfTest, "Flash cont self test");
    flash->Append(e_tray_devSaveFlashContents, "Save flash contents to local files");
    menu->AppendSubMenu(flash, "Brackley Serial Flash");
    check(e_tray_devSimSerFlash, "Use simulated serflash (file) instead of Corvane", store && store->GetTestSimSerFlash());
    // The ids 8 and 11 equal e_tray_updateDfu and e_tray_updateCvz, so these two entries raise the
    // same commands as the update entries of the normal tray menu.
    menu->Append(8, "Update from local DFU file (but do not restore settings)");
    menu->Append(11, "Update from local CVZ package (but do not restore settings)");
    menu->Append(e_tray_devUpdateXuvPartition0,
                 "Update from local Partition0 XUV or XUVBIN file (but do not restore settings)");
    menu->Append(e_tray_devUpdateXuvPartition1,
                 "Update from local Partition1 XUV or XUVBIN file (but do not restore settings)");
    return menu;
}
