// Host facts: the report on this machine, and the facts read from stand-in
// trees of sysfs and os-release (missing files, hostile text, files that are
// no files), never a serial number.
#include "backend/SystemConfig_Linux.h"
#include "TempHome.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

namespace {

// Reports are printed as XML on a single line and compared as whole strings; the printing helper
// takes ownership of the document it is given and frees it. The first test asks the real machine
// through SystemConfig::Create. The second builds a fresh directory tree for each row and passes
// its root and a set of kernel facts to SystemConfig_Linux, whose InitHWSWConfig has to run before
// the getters since it gathers the facts. The last one feeds awkward text into the report and
// parses the result again.
std::string Compact(TiXmlDocument* document)
{
    std::unique_ptr<TiXmlDocument> owned(document);
    TiXmlPrinter printer;
    // Stream printing leaves out indentation and line breaks, which the expected strings do not
    // have.
    printer.SetStreamPrinting();
    owned->Accept(&printer);
    return printer.Str();
}

// Escapes in a single pass over the input, so the ampersand of an entity just written is not
// escaped again. It drops no control characters, unlike the report itself.
std::string XmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Names the encoding outright; the default conversion of wxString depends on the locale and could
// lose characters outside ASCII.
std::string Utf8(const wxString& text)
{
    return text.ToStdString(wxConvUTF8);
}

// What identifies one machine; none of it may show in any fact.
const char* const kUniqueIds[] = {"PF0SERIAL123", "4C4C4544-0042-3510-8048-B4C04F4E4D32", "BSN-999-XYZ",
                                  "CHASSIS-777", "d1e2f3a4b5c6"};

// The keys are absolute paths that get appended to `root`, so "/etc/os-release" ends up in the etc
// directory below it.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files)
{
    for (auto& f : files) {
        const std::string path = root + f.first;
        // Creates the parent directory by cutting the path at its last slash. The single quotes
        // let the shell accept spaces, but a path with a single quote in it would break the
        // command.
        std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
        WriteFile(path, f.second);
    }
}

} // namespace

TEST(SystemConfigTest, TheReportOnThisMachine)
{
    std::unique_ptr<SystemConfig> config(SystemConfig::Create());
    config->InitHWSWConfig();
    // The operating system text comes from wxWidgets at run time and has to be escaped like the
    // report. The other two elements are expected to be empty but present.
    EXPECT_EQ(Compact(config->GetConfigInfoXML()),
              "<SystemConfig><OS>" + XmlEscaped(Utf8(wxGetOsDescription())) +
                  "</OS><BluetoothStack /><CommunicationClients /></SystemConfig>");
    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    // Only an x86_64 machine has a fixed expectation; elsewhere the value is compared with itself.
    EXPECT_EQ(config->GetArchitecture(), std::string(name.machine) == "x86_64" ? "64 bit" : config->GetArchitecture());
    EXPECT_NE(Utf8(config->GetSystemVersion()).find(std::string(name.sysname) + " " + name.release),
              std::string::npos);
    EXPECT_EQ(config->GetSerialNumber(), "");
    // Linux normally lets only root read this file, so for an ordinary user the text is likely to
    // be empty and the search is skipped.
    const std::string serial = ReadFile("/sys/class/dmi/id/product_serial");
    if (!serial.empty()) {
        // Only the first line is searched for, as the line break that ends the file would not
        // appear in a fact and would hide a leak.
        for (auto fact : {config->GetVendor(), config->GetModel(), config->GetOperatingSystem()})
            EXPECT_EQ(Utf8(fact).find(serial.substr(0, serial.find('\n'))), std::string::npos);
    }

    // An object that was never filled reports the same.
    std::unique_ptr<SystemConfig> unfilled(SystemConfig::Create());
    EXPECT_EQ(unfilled->GetVendor(), "");
    EXPECT_EQ(Compact(unfilled->GetConfigInfoXML()), Compact(config->GetConfigInfoXML()));
}

TEST(SystemConfigTest, FactsFromStandInTrees)
{
    // Files that are no files: a named pipe nobody writes to, or one with a
    // writer and text waiting in it (besides a link to an endless device).
    enum Special { kNoSpecial, kIdleFifoVendor, kFedFifoVendorRandomModel };
    // Goes into the tree of every row, so a serial number or machine id picked up from any of
    // these files would be there to be noticed.
    const std::map<std::string, std::string> ids = {
        {"/sys/class/dmi/id/product_serial", std::string(kUniqueIds[0]) + "\n"},
        {"/sys/class/dmi/id/product_uuid", std::string(kUniqueIds[1]) + "\n"},
        {"/sys/class/dmi/id/board_serial", std::string(kUniqueIds[2]) + "\n"},
        {"/sys/class/dmi/id/chassis_serial", std::string(kUniqueIds[3]) + "\n"},
        {"/etc/machine-id", std::string(kUniqueIds[4]) + "\n"},
    };
    // Stands in for what uname would report, which makes the expected architecture and versions
    // the same on whatever machine runs the test.
    const SystemConfig_Linux::KernelFacts amd64 = {"Linux", "6.1.0-18-amd64",
                                                   "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)", "x86_64"};
    const SystemConfig_Linux::KernelFacts arm = {"Linux", "5.10.110", "#1 SMP", "armv7l"};
    // The expected order is the kernel's version text first, then its name and release.
    const std::string sysVersion = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01) Linux 6.1.0-18-amd64";
    // Far beyond the 128 characters that the row with the overlong model expects to be kept.
    const std::string longName(5000, 'M');

    const struct {
        const char* name;
        std::map<std::string, std::string> files; // "<dir>" makes a directory
        SystemConfig_Linux::KernelFacts kernel;
        Special special;
        // The expected result of InitHWSWConfig. It is true only in the rows that supply vendor,
        // model, operating system and USB directory; the others lack at least one of these and
        // still expect the facts that could be read.
        bool complete;
        // The USB text is "usbfs " and the kernel release where the directory /sys/bus/usb exists,
        // and empty where it does not.
        std::string vendor, model, os, architecture, systemVersion, usb;
    } cases[] = {
        {"complete",
         {{"/sys/class/dmi/id/sys_vendor", "LENOVO\n"},
          {"/sys/class/dmi/id/product_name", "20HRCTO1WW\n"},
          {"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"},
          {"/sys/bus/usb/<dir>", ""}},
         amd64, kNoSpecial, true, "LENOVO", "20HRCTO1WW", "Debian GNU/Linux 12 (bookworm)", "64 bit", sysVersion,
         "usbfs 6.1.0-18-amd64"},
        {"nothing there", {}, amd64, kNoSpecial, false, "", "", "", "64 bit", sysVersion, ""},
        {"os-release only under /usr/lib, without a pretty name",
         {{"/usr/lib/os-release", "# comment\nNAME='Fedora Linux'\nVERSION_ID=39\n"}, {"/sys/bus/usb/<dir>", ""}},
         arm, kNoSpecial, false, "", "", "Fedora Linux", "32 bit", "#1 SMP Linux 5.10.110", "usbfs 5.10.110"},
        {"hostile text",
         {{"/sys/class/dmi/id/sys_vendor", "Evil<&>\"' Corp\x01\x1b[31m\n"},
          {"/sys/class/dmi/id/product_name", "\xff\xfe Bad\xc3 UTF-8\xe2\x80\xa8line\t \n"},
          {"/etc/os-release", "PRETTY_NAME=\"Say \\\"hi\\\" <b>&amp;</b> \\$(x) `y`\"\nPRETTY_NAME=\"Later wins\"\n"},
          {"/sys/bus/usb/<dir>", ""}},
         amd64, kNoSpecial, true, "Evil<&>\"' Corp  [31m", "\xef\xbf\xbd\xef\xbf\xbd Bad\xef\xbf\xbd UTF-8 line",
         "Later wins", "64 bit", sysVersion, "usbfs 6.1.0-18-amd64"},
        {"quoted os-release value with escapes",
         {{"/etc/os-release", "PRETTY_NAME=\"Say \\\"hi\\\" <b>&amp;</b> \\$(x) `y`\"\n"}}, amd64, kNoSpecial, false, "",
         "", "Say \"hi\" <b>&amp;</b> $(x) `y`", "64 bit", sysVersion, ""},
        {"a pipe where the vendor file should be, an overlong model",
         {{"/sys/class/dmi/id/product_name", longName + "\n"}}, amd64, kIdleFifoVendor, false, "", std::string(128, 'M'),
         "", "64 bit", sysVersion, ""},
        {"a pipe with a writer where the vendor file should be, a link to /dev/urandom for the model", {}, amd64,
         kFedFifoVendorRandomModel, false, "", "", "", "64 bit", sysVersion, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each row, so that no file or pipe of an earlier row can supply a fact
        // that should be missing.
        TempHome home;
        const std::string root = home.Path() + "/root";
        std::map<std::string, std::string> files = ids;
        std::map<std::string, std::string> dirs;
        // Sorts entries by their ending: "/sys/bus/usb/<dir>" goes to `dirs` and loses its last
        // five characters below. The size test comes first because the subtraction would wrap
        // around for a shorter path.
        for (auto& f : c.files)
            (f.first.size() > 5 && f.first.substr(f.first.size() - 5) == "<dir>" ? dirs : files)[f.first] = f.second;
        WriteTree(root, files);
        for (auto& d : dirs)
            std::system(("mkdir -p '" + root + d.first.substr(0, d.first.size() - 5) + "'").c_str());
        const std::string vendorFile = root + "/sys/class/dmi/id/sys_vendor";
        int writer = -1; // holds the pipe open for writing, text waiting in it
        if (c.special != kNoSpecial) {
            std::system(("mkdir -p '" + root + "/sys/class/dmi/id'").c_str());
            // mkfifo fails if the path already exists, so a row with a pipe must not list a vendor
            // file as well.
            ASSERT_EQ(mkfifo(vendorFile.c_str(), 0600), 0);
        }
        if (c.special == kFedFifoVendorRandomModel) {
            // On Linux a pipe opened for both reading and writing opens at once, whereas opening
            // it non-blocking for writing alone fails as long as there is no reader.
            writer = open(vendorFile.c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(writer, 0);
            const std::string text = "Piped Vendor\n";
            // The text stays in the pipe while `writer` is open. The row still expects an empty
            // vendor, so a reader that accepted the pipe would be caught by "Piped Vendor".
            ASSERT_EQ(write(writer, text.data(), text.size()), (ssize_t)text.size());
            // The device never reaches an end, so reading the model up to the end of the file
            // would not return.
            ASSERT_EQ(symlink("/dev/urandom", (root + "/sys/class/dmi/id/product_name").c_str()), 0);
        }

        SystemConfig_Linux config(root, &c.kernel);
        // With the idle pipe, an ordinary blocking open for reading would hang here, since nobody
        // opens the other end.
        EXPECT_EQ(config.InitHWSWConfig(), c.complete);
        // Closed only after the facts were gathered; closing it earlier would discard the waiting
        // text and leave a pipe without a writer.
        if (writer >= 0)
            close(writer);
        // In the hostile row each control character turns into one space, which gives the two
        // spaces before "[31m", while markup characters stay as they are; escaping them is left to
        // the report.
        EXPECT_EQ(Utf8(config.GetVendor()), c.vendor);
        // In the hostile row each stray byte becomes one replacement character, the Unicode line
        // separator becomes a space, and the blanks at the end are cut off.
        EXPECT_EQ(Utf8(config.GetModel()), c.model);
        // A later PRETTY_NAME replaces an earlier one, and NAME is used when there is none. Inside
        // double quotes a backslash before a quote or a dollar sign is removed.
        EXPECT_EQ(Utf8(config.GetOperatingSystem()), c.os);
        EXPECT_EQ(Utf8(config.GetArchitecture()), c.architecture);
        EXPECT_EQ(Utf8(config.GetSystemVersion()), c.systemVersion);
        EXPECT_EQ(Utf8(config.GetUSBDriverVersion()), c.usb);
        EXPECT_EQ(config.GetSerialNumber(), "");
        for (const wxString& fact : {config.GetVendor(), config.GetModel(), config.GetOperatingSystem(),
                                     config.GetSystemVersion(), config.GetUSBDriverVersion()}) {
            for (const char* id : kUniqueIds)
                EXPECT_EQ(Utf8(fact).find(id), std::string::npos) << id;
        }
    }
}

// Whatever the parts hold, the report is XML that reads back as written,
// markup escaped and the characters XML cannot carry left out.
TEST(SystemConfigTest, TheReportEscapesWhatItCarries)
{
    // Puts markup and control characters into the parts a subclass can supply, so that they take
    // the same way into the report as real values.
    class Hostile : public SystemConfig {
    public:
        bool InitHWSWConfig() override { return true; }
        wxString GetBtStackType() override { return "Blue<Z> & \"co\""; }
        wxString** GetCommunicationClientNames(unsigned int* count) override
        {
            *count = 3;
            // The array and each string in it are allocated separately, and both pass to the
            // caller along with the count.
            wxString** names = new wxString*[3];
            names[0] = new wxString("A&B");
            // The literal is split because D is a hex digit: written in one piece, the escape
            // would run on and swallow it.
            names[1] = new wxString(wxString::FromUTF8("C\x02" "D\xc3\xa9"));
            names[2] = new wxString("</CommunicationClients><x>");
            return names;
        }
    };
    Hostile config;
    // Without names the clients element is still written, just empty. The characters 0x01 and 0x7f
    // vanish without leaving a space, unlike control characters in the facts read from files.
    EXPECT_EQ(Compact(SystemConfig::BuildConfigInfoXML("Linux <5> & 'y'\x01\x7f", config.GetBtStackType(), nullptr,
                                                       0)),
              "<SystemConfig><OS>Linux &lt;5&gt; &amp; &apos;y&apos;</OS><BluetoothStack>Blue&lt;Z&gt; &amp; "
              "&quot;co&quot;</BluetoothStack><CommunicationClients /></SystemConfig>");

    const std::string printed = Compact(config.GetConfigInfoXML()); // (the names are freed by it)
    TiXmlDocument back;
    back.Parse(printed.c_str());
    // Has to stop the test, as the next line follows the root element without a check for null.
    ASSERT_FALSE(back.Error()) << printed;
    const TiXmlElement* clients = back.RootElement()->FirstChildElement("CommunicationClients");
    ASSERT_NE(clients, nullptr);
    std::vector<std::string> names;
    // Walks over children of any name and records the name too, so an element smuggled in by the
    // third client name would show up as an extra or differing entry. GetText returns null for an
    // element without text.
    for (const TiXmlElement* e = clients->FirstChildElement(); e; e = e->NextSiblingElement())
        names.push_back(std::string(e->Value()) + "=" + (e->GetText() ? e->GetText() : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"CommunicationClient=A&B", "CommunicationClient=CD\xc3\xa9",
                                               "CommunicationClient=</CommunicationClients><x>"}));
}
