// The program's command line: the declaration table given to the toolkit's
// parser, the values it yields, and their hand-over to the main frame. Kept
// apart from the application object so that it can be used (and tested)
// without a display.
#ifndef UPDCOMMANDLINE_H
#define UPDCOMMANDLINE_H

#include <wx/cmdline.h>
#include <wx/string.h>

struct CommandLineValues {
    bool noBrowser = false;
    wxString requiredDeviceLocation; // passed on exactly as typed
    // The twelve file options, made absolute against the start folder.
    wxString saveSettings;
    wxString loadSettings;
    wxString savePhonebook;
    wxString loadPhonebook;
    wxString update;
    wxString psrDump;
    wxString psrDumpPSQ;
    wxString psrLoad;
    wxString psrLoadMask;
    wxString psrValidate;
    wxString psrValidateMask;
    wxString saveDevices;
    bool autoHciQuit = false;
    bool noSingleInst = false;
    bool noTaskbarMenu = false;
    bool noNet = false; // accepted; nothing reads it
    bool listDevices = false;
    bool version = false;
    // Windows only: keep standard output / error where the caller put them
    // instead of the parent's console (switches "stdout", "stderr").
    bool keepStdout = false;
    bool keepStderr = false;
    // Set on every start once the command line is parsed.
    bool backendDisabled = false;
    bool localApiDisabled = false;
};

namespace UpdCommandLine {

// Installs the table (no help switch) with "-" as the only switch character.
void Declare(wxCmdLineParser& parser);

// Reads a parsed command line into `values` and makes the file options
// absolute against `startDir`. Sets both offline flags.
void Store(const wxCmdLineParser& parser, const wxString& startDir, CommandLineValues& values);

// The switches only this platform has, added after the shared table, and
// their values (UpdCommandLine_linux.cpp: none; UpdCommandLine_Win.cpp:
// "stdout" and "stderr").
void DeclarePlatformSwitches(wxCmdLineParser& parser);
void StorePlatformSwitches(const wxCmdLineParser& parser, CommandLineValues& values);

// Parses `argv` without showing anything: 0 parsed, -1 bad command line.
int Parse(int argc, char** argv, const wxString& startDir, CommandLineValues& values);

// "Corvane Updater\nVersion <v>\nBuilt <date>\n".
wxString VersionText(const wxString& version, const wxString& releaseDate);

// An empty path stays empty; a relative one is joined to `baseDir`; the result
// is normalised ("." and ".." resolved, a leading "~" expanded) and absolute.
// When that fails the path keeps its text and false is returned.
bool MakeAbsolute(const wxString& baseDir, wxString& path);

// Hands the actions to the frame (or anything with the frame's setters):
// group one (first non-empty of loadSettings, saveSettings, loadPhonebook,
// savePhonebook, update), group two (first non-empty of psrDump,
// psrValidate, psrLoad, each with its companion file), autoHciQuit, then the
// listing (listDevices wins over saveDevices).
template <class Frame>
void HandOver(const CommandLineValues& v, Frame& frame)
{
    if (!v.loadSettings.empty())
        frame.SetAutoLoadDeviceSettingsFilename(v.loadSettings);
    else if (!v.saveSettings.empty())
        frame.SetAutoSaveDeviceSettingsFilename(v.saveSettings);
    else if (!v.loadPhonebook.empty())
        frame.SetAutoLoadDevicePhonebookFilename(v.loadPhonebook);
    else if (!v.savePhonebook.empty())
        frame.SetAutoSaveDevicePhonebookFilename(v.savePhonebook);
    else if (!v.update.empty())
        frame.SetAutoUpdateFilename(v.update);

    if (!v.psrDump.empty())
        frame.SetPSRDumpFilename(v.psrDump, v.psrDumpPSQ);
    else if (!v.psrValidate.empty())
        frame.SetPSRValidationFilename(v.psrValidate, v.psrValidateMask);
    else if (!v.psrLoad.empty())
        frame.SetPSRLoadFilename(v.psrLoad, v.psrLoadMask);

    if (v.autoHciQuit)
        frame.SetAutoHCIquit(true);

    if (v.listDevices) {
        frame.SetListDevices(true);
    } else if (!v.saveDevices.empty()) {
        frame.SetSaveDevicesFilename(v.saveDevices);
        frame.SetListDevices(true);
    }
}

} // namespace UpdCommandLine

#endif
