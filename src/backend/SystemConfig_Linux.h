// Host facts on Linux: vendor and model from the firmware's DMI table in
// sysfs, the operating system from os-release, architecture and system
// version from uname, and the USB driver from the kernel's USB bus. Nothing
// that identifies one machine (serial numbers, UUIDs, machine id, host name)
// is read.
#ifndef SYSTEMCONFIG_LINUX_H
#define SYSTEMCONFIG_LINUX_H

#include "backend/SystemConfig.h"

#include <string>

class SystemConfig_Linux : public SystemConfig {
public:
    // What uname reports, minus the host name.
    struct KernelFacts {
        std::string sysname;
        std::string release;
        std::string version;
        std::string machine;
    };

    // `root` stands in for "/" (tests give a prepared tree; empty: the real
    // one). `kernel` replaces uname when given.
    explicit SystemConfig_Linux(const std::string& root = std::string(), const KernelFacts* kernel = nullptr);
    ~SystemConfig_Linux() override;

    // 1. vendor <- /sys/class/dmi/id/sys_vendor, model <- .../product_name;
    // 2. operating system <- PRETTY_NAME (else NAME) of /etc/os-release
    //    (else /usr/lib/os-release);
    // 3. architecture <- "64 bit" for a 64-bit machine, else "32 bit";
    // 4. system version <- "<kernel version> <sysname> <release>";
    // 5. USB driver version <- "usbfs <release>" when /sys/bus/usb exists.
    // True when all but the serial number are known.
    bool InitHWSWConfig() override;
    // No Bluetooth stack or communication client is reported.
    wxString GetBtStackType() override;
    wxString** GetCommunicationClientNames(unsigned int* count) override;

    // A fact as read from a file or a field: decoded as UTF-8 (bytes that are
    // not become U+FFFD), control characters become blanks, blanks at both
    // ends go, and at most kMaxFactChars characters are kept.
    static wxString CleanFact(const std::string& bytes);
    static const size_t kMaxFactChars = 128;

    // The value of a KEY=value line of an os-release text, unquoted; empty
    // when there is no such line.
    static std::string OsReleaseValue(const std::string& text, const std::string& key);

private:
    std::string Path(const char* path) const { return m_root + path; }
    std::string ReadSmallFile(const char* path) const;

    std::string m_root;
    KernelFacts m_kernel;
};

#endif
