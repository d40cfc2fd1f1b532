/*
 * Gathers host facts from small system files and uname, and passes the raw bytes through one
 * cleaning step before they are stored. File paths are prefixed with the root given at
 * construction, and uname is read once there, so a prepared tree and kernel record can replace the
 * real system. A source that cannot be read yields an empty string instead of an error, and
 * InitHWSWConfig reports such gaps through its result.
 */
#include "backend/SystemConfig_Linux.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

const size_t kMaxFileBytes = 4096;

// One code point from UTF-8 at `p` (of `n` bytes left); 0 bytes used when the
// sequence is not valid UTF-8.
size_t DecodeUtf8(const unsigned char* p, size_t n, wxUint32* cp)
{
    if (p[0] < 0x80) {
        *cp = p[0];
        return 1;
    }
    size_t length;
    wxUint32 value, minimum;
    if ((p[0] & 0xE0) == 0xC0) {
        length = 2, value = p[0] & 0x1F, minimum = 0x80;
    } else if ((p[0] & 0xF0) == 0xE0) {
        length = 3, value = p[0] & 0x0F, minimum = 0x800;
    } else if ((p[0] & 0xF8) == 0xF0) {
        length = 4, value = p[0] & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (n < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        value = (value << 6) | (p[i] & 0x3F);
    }
    // The minimum rejects overlong forms, such as C0 80 for zero. Surrogates and values above
    // 0x10FFFF are not valid characters either.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *cp = value;
    return length;
}

bool IsBlank(wxUniChar c)
{
    return c == ' ';
}

} // namespace

SystemConfig* SystemConfig::Create()
{
    return new SystemConfig_Linux();
}

SystemConfig_Linux::SystemConfig_Linux(const std::string& root, const KernelFacts* kernel) : m_root(root)
{
    if (kernel) {
        m_kernel = *kernel;
        return;
    }
    struct utsname name;
    // If uname fails the four strings stay empty, which later leaves architecture and system
    // version unknown.
    if (uname(&name) == 0) {
        m_kernel.sysname = name.sysname;
        m_kernel.release = name.release;
        m_kernel.version = name.version;
        m_kernel.machine = name.machine;
    }
}

SystemConfig_Linux::~SystemConfig_Linux() = default;

std::string SystemConfig_Linux::ReadSmallFile(const char* path) const
{
    // Only regular files, opened without blocking: a stand-in tree cannot
    // hold the reader on a pipe or a device.
    const int fd = ::open(Path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::string();
    std::string data;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[kMaxFileBytes];
        size_t total = 0;
        ssize_t n;
        // A read may return fewer bytes than asked for, so it repeats until end of file, an error
        // or a full buffer. Content beyond 4096 bytes is ignored.
        while (total < sizeof buffer && (n = ::read(fd, buffer + total, sizeof buffer - total)) > 0)
            total += static_cast<size_t>(n);
        data.assign(buffer, total);
    }
    ::close(fd);
    return data;
}

wxString SystemConfig_Linux::CleanFact(const std::string& bytes)
{
    wxString text;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0 && text.length() < kMaxFactChars + 1) {
        wxUint32 cp = 0;
        size_t used = DecodeUtf8(p, left, &cp);
        if (used == 0) {
            // Only one byte is consumed for an invalid sequence, so decoding can pick up again at
            // the next byte and the loop always advances.
            cp = 0xFFFD;
            used = 1;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
            cp = ' ';
        text += wxUniChar(cp);
        p += used;
        left -= used;
    }
    // Trimming follows the replacement of control characters, so the newline ending a sysfs file
    // goes too: "ABC\n" becomes "ABC " and then "ABC".
    size_t begin = 0, end = text.length();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
    if (text.length() > kMaxFactChars)
        text.Truncate(kMaxFactChars);
    return text;
}

std::string SystemConfig_Linux::OsReleaseValue(const std::string& text, const std::string& key)
{
    std::string found;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t start = line.find_first_not_of(" \t");
        // The key must start the line, apart from blanks, and be followed directly by '='. Looking
        // for NAME therefore skips PRETTY_NAME= as well as comment lines.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0 ||
            line.size() <= start + key.size() || line[start + key.size()] != '=')
            continue;
        std::string raw = line.substr(start + key.size() + 1);
        std::string value;
        if (!raw.empty() && raw[0] == '"') {
            // Shell double quotes: a backslash keeps the next of \ " $ `.
            for (size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
                // Stepping over the backslash leaves the escaped character to be added below, so
                // "A\"B" gives A"B and the inner quote does not end the value.
                if (raw[i] == '\\' && i + 1 < raw.size() && std::strchr("\\\"$`", raw[i + 1]))
                    ++i;
                value += raw[i];
            }
        } else if (!raw.empty() && raw[0] == '\'') {
            // Single quotes know no escapes; without a closing quote the rest of the line is
            // taken.
            size_t close = raw.find('\'', 1);
            value = raw.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else {
            size_t last = raw.find_last_not_of(" \t\r");
            value = last == std::string::npos ? std::string() : raw.substr(0, last + 1);
        }
        found = value; // the last assignment wins, as in the shell
    }
    return found;
}

bool SystemConfig_Linux::InitHWSWConfig()
{
    m_vendor = CleanFact(ReadSmallFile("/sys/class/dmi/id/sys_vendor"));
    m_model = CleanFact(ReadSmallFile("/sys/class/dmi/id/product_name"));

    std::string release = ReadSmallFile("/etc/os-release");
    if (release.empty())
        release = ReadSmallFile("/usr/lib/os-release");
    std::string name = OsReleaseValue(release, "PRETTY_NAME");
    if (name.empty())
        name = OsReleaseValue(release, "NAME");
    m_operatingSystem = CleanFact(name);

    static const char* const k64BitMachines[] = {"x86_64", "aarch64", "arm64", "ppc64", "ppc64le", "s390x",
                                                 "riscv64", "mips64", "sparc64", "loongarch64", "alpha", "ia64"};
    // Cleared first so that a repeated call keeps no old value. An empty machine name leaves it
    // unknown, while a name not listed above, such as i686, counts as 32 bit.
    m_architecture.clear();
    if (!m_kernel.machine.empty()) {
        m_architecture = "32 bit";
        for (const char* machine : k64BitMachines)
            if (m_kernel.machine == machine)
                m_architecture = "64 bit";
    }

    const wxString version = CleanFact(m_kernel.version);
    const wxString sysname = CleanFact(m_kernel.sysname);
    const wxString kernelRelease = CleanFact(m_kernel.release);
    m_systemVersion.clear();
    // One known part is enough, for example "#1 SMP Linux 6.1.0"; missing parts leave their
    // separating blanks in place.
    if (!version.empty() || !sysname.empty() || !kernelRelease.empty())
        m_systemVersion = wxString::Format("%s %s %s", version, sysname, kernelRelease);

    struct stat st;
    const bool usbBus = ::stat(Path("/sys/bus/usb").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // Needs both the bus directory and a kernel release, since the release serves as the driver's
    // version.
    m_usbDriverVersion = usbBus && !kernelRelease.empty() ? "usbfs " + kernelRelease : wxString();

    return !m_vendor.empty() && !m_model.empty() && !m_operatingSystem.empty() && !m_architecture.empty() &&
           !m_systemVersion.empty() && !m_usbDriverVersion.empty();
}

wxString SystemConfig_Linux::GetBtStackType()
{
    return wxString();
}

wxString** SystemConfig_Linux::GetCommunicationClientNames(unsigned int* count)
{
    // A null count pointer is accepted, and the null array tells the report that there are no
    // clients to list or free.
    if (count)
        *count = 0;
    return nullptr;
}
