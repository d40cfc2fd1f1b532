// The tray commands' side of the user: the dialogs they open (file, folder,
// single-choice, text entry, question and message boxes, the About box) and
// the browser they start, behind replaceable functions so that the commands
// can also run without a person at the screen; and the strict reading of the
// numbers the development commands ask for.
#ifndef TRAYCOMMANDS_H
#define TRAYCOMMANDS_H

#include <wx/arrstr.h>
#include <wx/string.h>

#include <functional>

class wxWindow;
class wxMenu;
class AppStorage;

// The development commands of the tray (the ids after those of TrayCommandId).
enum TrayDevelopmentCommandId {
    e_tray_devUpdateXuvPartition0 = 9,
    e_tray_devUpdateXuvPartition1 = 10,
    e_tray_devUpdateDfu = 12,
    e_tray_devUpdateCvz = 13,
    e_tray_devFakeOldDevice = 14,
    e_tray_devLoopDfu = 15,
    e_tray_devOmitDfuWrite = 16,
    e_tray_devSimSerFlash = 17,
    e_tray_devFastCheckTimer = 18,
    e_tray_devAppSelfUpdate = 19,
    e_tray_devTestBalloon = 20,
    e_tray_devSilentAppCheck = 21,
    e_tray_devSpp = 22,
    e_tray_devA2dpPreferred = 23,
    e_tray_devSaveSettings = 24,
    e_tray_devLoadSettings = 25,
    e_tray_devSavePhonebook = 26,
    e_tray_devLoadPhonebook = 27,
    e_tray_devSaveSerialFlashXml = 28,
    e_tray_devSaveLoggingXml = 29,
    e_tray_devSavePsKeys = 30,
    e_tray_devLoadPsKeys = 31,
    e_tray_devValidatePsKeys = 32,
    e_tray_devDongleToUpdater = 33,
    e_tray_devDongleToHid = 34,
    e_tray_devFlashEraseAll = 35,
    e_tray_devFlashEraseBlocks = 36,
    e_tray_devFlashEraseWriteAll = 37,
    e_tray_devFlashReadAll = 38,
    e_tray_devFlashLoopTest = 39,
    e_tray_devFlashContSelfTest = 40,
    e_tray_devSaveFlashContents = 41,
};

// What the commands ask the user and show. Every function has a default that
// opens the toolkit's dialog over `parent`; a test replaces them.
struct TrayCommandUi {
    // A file dialog (open, or save when `save`); false when cancelled.
    std::function<bool(wxWindow* parent, const wxString& title, const wxString& filter, bool save, wxString* path)>
        file;
    // A folder dialog; false when cancelled.
    std::function<bool(wxWindow* parent, const wxString& title, wxString* directory)> directory;
    // A single-choice dialog; the chosen index, or -1 when cancelled.
    std::function<int(wxWindow* parent, const wxString& message, const wxString& caption,
                      const wxArrayString& choices, int initial)>
        singleChoice;
    // A text-entry dialog with OK and Cancel; false when cancelled.
    std::function<bool(wxWindow* parent, const wxString& message, const wxString& caption, const wxString& value,
                       wxString* answer)>
        text;
    // A question with OK and Cancel; true for OK.
    std::function<bool(wxWindow* parent, const wxString& message, const wxString& caption)> okCancel;
    // A message box with OK.
    std::function<void(wxWindow* parent, const wxString& message, const wxString& caption)> message;
    // The About box.
    std::function<void(wxWindow* parent, const wxString& name, const wxString& version,
                       const wxString& description)>
        about;
    // Opens an address in the default browser.
    std::function<void(const wxString& url)> openUrl;
    // The settings a frame without the application uses (tests).
    AppStorage* storage = nullptr;
    // How long the About box waits for firmware versions still being read.
    int aboutWaitMs = 3000;
};

// The functions in use (the toolkit's dialogs until replaced).
TrayCommandUi& GetTrayCommandUi();
// Puts the toolkit's dialogs back.
void ResetTrayCommandUi();

// A whole decimal number: optional blanks around an optional sign and at
// least one digit, nothing else, within the range of long. False otherwise.
bool ParseWholeDecimal(const wxString& text, long* value);

// The erase-block inputs. The flash has kSerialFlashBlocks blocks.
enum class EraseBlockInput {
    e_ok,         // within range
    e_notNumber,  // not a whole decimal number: the command ends silently
    e_illegal     // a number out of range: the command reports it
};
constexpr long kSerialFlashBlocks = 128;
// The start block: 0 to 127.
EraseBlockInput CheckEraseStartBlock(const wxString& text, long* start);
// The number of blocks from a valid start: 1 to 128 - start.
EraseBlockInput CheckEraseBlockCount(const wxString& text, long start, long* count);

// The tray's development menu (never attached to a menu of the program).
wxMenu* BuildTrayDevelopmentMenu(AppStorage* store);

#endif
