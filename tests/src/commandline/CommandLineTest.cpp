// The command line: every option and switch, the precedence of the hand-over
// to the frame, file paths made absolute against the start folder, and the
// version text; one table.
#include "app/UpdCommandLine.h"

#include <gtest/gtest.h>

#include <wx/filename.h>
#include <wx/utils.h>

#include <string>
#include <vector>

namespace {

// Records the frame calls of the hand-over, in order.
struct RecordingFrame {
    // Each entry reads "Name(arg)" or "Name(arg,arg)". The test compares the entries in push
    // order, so a call that is missing, extra or out of turn fails the row.
    std::vector<std::string> calls;
    void Add(const std::string& call, const wxString& a = wxString(), const wxString& b = wxString())
    {
        std::string text = call + "(" + std::string(a.utf8_str());
        // The second argument is written when it is not empty, and for SetPSR calls even when it
        // is. A missing mask then shows up as "SetPSRDump(S/d.psr,)". The rfind from position 0 is
        // a prefix test.
        if (!b.empty() || call.rfind("SetPSR", 0) == 0)
            text += "," + std::string(b.utf8_str());
        calls.push_back(text + ")");
    }
    // RecordingFrame has no base class, so HandOver has to take it by its shape: setter names and
    // parameters here must keep matching the calls HandOver makes. The table uses the shorter
    // recorded names, not the setter names.
    void SetAutoLoadDeviceSettingsFilename(wxString f) { Add("LoadSettings", f); }
    void SetAutoSaveDeviceSettingsFilename(wxString f) { Add("SaveSettings", f); }
    void SetAutoLoadDevicePhonebookFilename(wxString f) { Add("LoadPhonebook", f); }
    void SetAutoSaveDevicePhonebookFilename(wxString f) { Add("SavePhonebook", f); }
    void SetAutoUpdateFilename(wxString f) { Add("Update", f); }
    void SetPSRDumpFilename(wxString f, wxString g) { Add("SetPSRDump", f, g); }
    void SetPSRValidationFilename(wxString f, wxString g) { Add("SetPSRValidation", f, g); }
    void SetPSRLoadFilename(wxString f, wxString g) { Add("SetPSRLoad", f, g); }
    // The flag goes into the name, so a call with false is recorded as "NoAutoHCIquit" and does
    // not pass for no call at all.
    void SetAutoHCIquit(bool q) { Add(q ? "AutoHCIquit" : "NoAutoHCIquit"); }
    void SetListDevices(bool l) { Add(l ? "ListDevices" : "NoListDevices"); }
    void SetSaveDevicesFilename(wxString f) { Add("SaveDevices", f); }
};

// An empty list gives "", which is what rows without any hand-over expect.
std::string Join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& p : parts)
        text += (text.empty() ? "" : " ") + p;
    return text;
}

struct Case {
    std::vector<std::string> args;
    int parse;            // 0 parsed, -1 refused
    // "H" stands for the home folder in the same way. Both letters are expanded before the
    // comparison.
    std::string handOver; // frame calls, "S" standing for the start folder
    std::string flags;    // switches found, in table order
};

// The order here is fixed and does not follow the command line, and the device location comes last
// as "loc=...". A new switch needs a line here before a row can check it.
std::string Flags(const CommandLineValues& v)
{
    std::string f;
    auto add = [&](bool on, const char* name) {
        if (on)
            f += (f.empty() ? "" : " ") + std::string(name);
    };
    add(v.noBrowser, "nobrowser");
    add(v.autoHciQuit, "autoHciQuit");
    add(v.noSingleInst, "noSingleInst");
    add(v.noTaskbarMenu, "noTaskbarMenu");
    add(v.noNet, "noNet");
    add(v.listDevices, "listDevices");
    add(v.version, "version");
    if (!v.requiredDeviceLocation.empty())
        f += (f.empty() ? "" : " ") + std::string("loc=") + std::string(v.requiredDeviceLocation.utf8_str());
    return f;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, as it would match at every position and
// the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(CommandLine, TableOfOptionsPrecedenceAndPaths)
{
    // The "../fw.dfu" row spells out the parent of this folder as "/srv/start", so the two have to
    // change together.
    const std::string start = "/srv/start/here";
    // Taken from wxWidgets and not written out, so the "~" row holds for whichever account runs
    // the test.
    const std::string home = std::string(wxGetHomeDir().utf8_str());
    // The precedence rows give the losing option first in several cases, such as -psrLoad before
    // -psrDump, to show that position does not decide. File options and PSR options are separate
    // groups: -update with -psrValidate hands over both. -saveDevices also triggers ListDevices,
    // yet its flags stay empty because the switch itself was not given.
    const std::vector<Case> cases = {
        // Nothing given: nothing handed over.
        {{}, 0, "", ""},
        // Each file option alone, relative, absolute, with "." / ".." and "~".
        {{"-update", "fw.dfu"}, 0, "Update(S/fw.dfu)", ""},
        {{"-update", "../fw.dfu"}, 0, "Update(/srv/start/fw.dfu)", ""},
        {{"-update", "./sub/../fw.cvz"}, 0, "Update(S/fw.cvz)", ""},
        {{"-update", "/abs/fw.dfu"}, 0, "Update(/abs/fw.dfu)", ""},
        {{"-update", "~/fw.dfu"}, 0, "Update(H/fw.dfu)", ""},
        {{"--update", "fw.dfu"}, 0, "Update(S/fw.dfu)", ""},
        {{"-loadSettings", "s.xml"}, 0, "LoadSettings(S/s.xml)", ""},
        {{"-saveSettings", "s.xml"}, 0, "SaveSettings(S/s.xml)", ""},
        {{"-loadPhonebook", "p.xml"}, 0, "LoadPhonebook(S/p.xml)", ""},
        {{"-savePhonebook", "p.xml"}, 0, "SavePhonebook(S/p.xml)", ""},
        {{"-psrDump", "d.psr", "-psrDumpPSQ", "k.psq"}, 0, "SetPSRDump(S/d.psr,S/k.psq)", ""},
        {{"-psrDump", "d.psr"}, 0, "SetPSRDump(S/d.psr,)", ""},
        {{"-psrLoad", "l.psr", "-psrLoadMask", "m.psr"}, 0, "SetPSRLoad(S/l.psr,S/m.psr)", ""},
        {{"-psrValidate", "v.psr", "-psrValidateMask", "m.psr"}, 0, "SetPSRValidation(S/v.psr,S/m.psr)", ""},
        {{"-saveDevices", "list.txt"}, 0, "SaveDevices(S/list.txt) ListDevices()", ""},
        // Switches.
        {{"-listDevices"}, 0, "ListDevices()", "listDevices"},
        {{"-autoHciQuit"}, 0, "AutoHCIquit()", "autoHciQuit"},
        {{"-noSingleInst", "-noTaskbarMenu", "-noNet"}, 0, "", "noSingleInst noTaskbarMenu noNet"},
        {{"-nobrowser"}, 0, "", "nobrowser"},
        {{"nobrowser"}, 0, "", "nobrowser"},
        {{"somethingelse"}, 0, "", ""},
        {{"-version"}, 0, "", "version"},
        {{"-requiredDeviceLocation", "Corvane_0002A1B2C3D4"}, 0, "", "loc=Corvane_0002A1B2C3D4"},
        {{"-requiredDeviceLocation", "1-2"}, 0, "", "loc=1-2"},
        // Precedence: one of each group, listing over saving the list.
        {{"-update", "u.dfu", "-loadSettings", "s.xml"}, 0, "LoadSettings(S/s.xml)", ""},
        {{"-update", "u.dfu", "-savePhonebook", "p.xml", "-loadPhonebook", "q.xml"}, 0, "LoadPhonebook(S/q.xml)", ""},
        {{"-saveSettings", "s.xml", "-loadPhonebook", "q.xml"}, 0, "SaveSettings(S/s.xml)", ""},
        {{"-psrLoad", "l.psr", "-psrDump", "d.psr"}, 0, "SetPSRDump(S/d.psr,)", ""},
        {{"-psrLoad", "l.psr", "-psrValidate", "v.psr"}, 0, "SetPSRValidation(S/v.psr,)", ""},
        {{"-psrDumpPSQ", "k.psq"}, 0, "", ""},
        {{"-update", "u.dfu", "-psrValidate", "v.psr"}, 0, "Update(S/u.dfu) SetPSRValidation(S/v.psr,)", ""},
        {{"-listDevices", "-saveDevices", "l.txt"}, 0, "ListDevices()", "listDevices"},
        {{"-autoHciQuit", "-update", "u.dfu", "-listDevices"}, 0, "Update(S/u.dfu) AutoHCIquit() ListDevices()",
         "autoHciQuit listDevices"},
        // Refused: unknown entry, missing value, a second parameter, no help switch.
        {{"-bogus"}, -1, "", ""},
        {{"-update"}, -1, "", ""},
        {{"nobrowser", "extra"}, -1, "", ""},
        {{"-help"}, -1, "", ""},
    };
    for (const Case& c : cases) {
        // The program name takes the place of argv[0], so the row without arguments still passes a
        // count of 1.
        std::vector<std::string> storage = {"corvane-updater"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of storage, which must not be resized or changed
        // until Parse has returned.
        for (std::string& s : storage)
            argv.push_back(&s[0]);
        // Ends the array as main's argv does. The count passed to Parse comes from storage and
        // leaves this entry out.
        argv.push_back(nullptr);
        // Fresh for each row, so an option from one row cannot leak into the next.
        CommandLineValues values;
        SCOPED_TRACE(Join(c.args));
        int result = UpdCommandLine::Parse(static_cast<int>(storage.size()), argv.data(), start, values);
        // A mismatch ends the whole test, and the rows after it do not run.
        ASSERT_EQ(result, c.parse);
        // Refused rows stop here; their hand-over and flags columns are not compared.
        if (result != 0)
            continue;
        EXPECT_TRUE(values.backendDisabled);
        EXPECT_TRUE(values.localApiDisabled);
        RecordingFrame frame;
        UpdCommandLine::HandOver(values, frame);
        // The patterns include the bracket and the slash, so the S in names such as "SaveDevices("
        // is left alone.
        std::string expected = Replace(Replace(c.handOver, "(S/", "(" + start + "/"), "(H/", "(" + home + "/");
        // Second arguments follow a comma: "(S/d.psr,S/k.psq)" ends up with /srv/start/here in
        // both places, while an empty one, ",)", does not match.
        expected = Replace(expected, ",S/", "," + start + "/");
        EXPECT_EQ(Join(frame.calls), expected);
        EXPECT_EQ(Flags(values), c.flags);
    }
}

TEST(CommandLine, VersionTextAndEmptyPaths)
{
    EXPECT_EQ(UpdCommandLine::VersionText("1.2.3", "May  1 2015 12:37:19"),
              "Corvane Updater\nVersion 1.2.3\nBuilt May  1 2015 12:37:19\n");
    wxString empty;
    // An empty path counts as success and stays empty. It must not turn into the base folder,
    // which would look like a file name that had been given.
    EXPECT_TRUE(UpdCommandLine::MakeAbsolute("/base", empty));
    EXPECT_TRUE(empty.empty());
}
