/*
 * Turns the program's arguments into a CommandLineValues. Parse builds a parser, has Declare
 * install the table and the platform's switches, parses, and lets Store copy the results only when
 * parsing succeeded. Options and switches are looked up by the names in the table, so the table
 * and Store must change together. File options pass through MakeAbsolute, and an empty string
 * stands for an option that was not given, which is what HandOver tests later.
 */
#include "app/UpdCommandLine.h"

#include <wx/filename.h>

#include <cstdio>

namespace UpdCommandLine {

namespace {

// Every value is a string, nothing is mandatory; short and long name alike.
const wxCmdLineEntryDesc kTable[] = {
    {wxCMD_LINE_PARAM, NULL, NULL, "suppress browser launch on startup", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_SWITCH, "nobrowser", "nobrowser", "suppress browser launch on startup", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "requiredDeviceLocation", "requiredDeviceLocation", "required device location",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "saveSettings", "saveSettings", "saveSettings", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "loadSettings", "loadSettings", "loadSettings", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "savePhonebook", "savePhonebook", "savePhonebook", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "loadPhonebook", "loadPhonebook", "loadPhonebook", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "update", "update", "update", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "psrDump", "psrDump", "dump PS keys from device to PSR file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "psrDumpPSQ", "psrDumpPSQ", "optional PSQ file for psrDump", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "psrLoad", "psrLoad", "load PSR file", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "psrLoadMask", "psrLoadMask", "load PSR file: optional mask", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "psrValidate", "psrValidate", "validate PSR file after update", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, "psrValidateMask", "psrValidateMask", "validate PSR file after update: optional mask",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "autoHciQuit", "autoHciQuit", "autoHciQuit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "noSingleInst", "noSingleInst", "skip single instance checker", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "noTaskbarMenu", "noTaskbarMenu", "no taskbar menu", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "noNet", "noNet", "no network access", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, "listDevices", "listDevices", "list the the devices currently connected",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "saveDevices", "saveDevices", "save the connected device list to a file",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "version", "version", "print version info and exit", wxCMD_LINE_VAL_NONE, 0},
    wxCMD_LINE_DESC_END,
};

// The parser writes to a local string, so an absent option leaves the field as it was, by default
// empty.
void StoreOption(const wxCmdLineParser& parser, const char* name, wxString& value)
{
    wxString found;
    if (parser.Found(name, &found))
        value = found;
}

// For an absent option the field stays empty and MakeAbsolute accepts that, so "not given"
// survives the conversion. The result of MakeAbsolute is not passed on: a path that cannot be
// converted stays as typed.
void StoreFile(const wxCmdLineParser& parser, const char* name, const wxString& startDir, wxString& value)
{
    StoreOption(parser, name, value);
    MakeAbsolute(startDir, value);
}

} // namespace

void Declare(wxCmdLineParser& parser)
{
    parser.SetDesc(kTable);
    DeclarePlatformSwitches(parser);
    // The toolkit's default on Windows also takes "/" as a switch character; with "-" alone, an
    // argument that begins with "/" is read as a plain parameter.
    parser.SetSwitchChars("-");
}

void Store(const wxCmdLineParser& parser, const wxString& startDir, CommandLineValues& v)
{
    v.version = parser.Found("version");
    // Both the bare word "nobrowser" and the switch "-nobrowser" count. The parameter is optional,
    // so the count is tested before GetParam(0); any other bare word is accepted and has no
    // effect.
    v.noBrowser = (parser.GetParamCount() > 0 && parser.GetParam(0) == "nobrowser") || parser.Found("nobrowser");
    // Not a file name: MakeAbsolute would turn a value such as "1-2" into a path below startDir.
    StoreOption(parser, "requiredDeviceLocation", v.requiredDeviceLocation);
    StoreFile(parser, "saveSettings", startDir, v.saveSettings);
    StoreFile(parser, "loadSettings", startDir, v.loadSettings);
    StoreFile(parser, "savePhonebook", startDir, v.savePhonebook);
    StoreFile(parser, "loadPhonebook", startDir, v.loadPhonebook);
    StoreFile(parser, "update", startDir, v.update);
    StoreFile(parser, "psrDump", startDir, v.psrDump);
    StoreFile(parser, "psrDumpPSQ", startDir, v.psrDumpPSQ);
    StoreFile(parser, "psrLoad", startDir, v.psrLoad);
    StoreFile(parser, "psrLoadMask", startDir, v.psrLoadMask);
    StoreFile(parser, "psrValidate", startDir, v.psrValidate);
    StoreFile(parser, "psrValidateMask", startDir, v.psrValidateMask);
    StoreFile(parser, "saveDevices", startDir, v.saveDevices);
    v.autoHciQuit = parser.Found("autoHciQuit");
    v.noSingleInst = parser.Found("noSingleInst");
    v.noTaskbarMenu = parser.Found("noTaskbarMenu");
    v.noNet = parser.Found("noNet");
    v.listDevices = parser.Found("listDevices");
    StorePlatformSwitches(parser, v);
    // This release is offline: no backend request, no local API.
    v.backendDisabled = true;
    v.localApiDisabled = true;
}

int Parse(int argc, char** argv, const wxString& startDir, CommandLineValues& values)
{
    wxCmdLineParser parser(argc, argv);
    Declare(parser);
    // The argument false suppresses the usage text. Every result other than 0 becomes -1, and
    // `values` is then left untouched.
    if (parser.Parse(false) != 0)
        return -1;
    Store(parser, startDir, values);
    return 0;
}

wxString VersionText(const wxString& version, const wxString& releaseDate)
{
    return "Corvane Updater\nVersion " + version + "\nBuilt " + releaseDate + "\n";
}

bool MakeAbsolute(const wxString& baseDir, wxString& path)
{
    if (path.empty())
        return true;
    wxFileName name(path);
    // A "~" must stay at the front to be expanded by the normalising step, so such a path is not
    // joined to baseDir. Example: with baseDir "/work", "a/../b.psr" becomes "/work/a/../b.psr"
    // here and "/work/b.psr" after normalising.
    if (!name.IsAbsolute() && !path.StartsWith("~"))
        name = wxFileName(baseDir + wxFILE_SEP_PATH + path);
    // Kept for the error message, because Normalize changes `name`.
    wxString attempted = name.GetFullPath();
    if (!name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE, baseDir)) {
        std::fprintf(stderr, "Failed to convert %s (%s) to absolute path\n", path.utf8_str().data(),
                     attempted.utf8_str().data());
        return false;
    }
    // Assigned only after success, so a failure leaves the caller's text alone.
    path = name.GetFullPath();
    return true;
}

} // namespace UpdCommandLine
