// The udev rule that lets the logged-in user open the maker's devices: what
// it matches, and that the install script put it in place.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "device_libusb.h"

namespace {

std::string fileText(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kShipped = std::string(UPD_SOURCE_DIR) + "/scripts/udev/" USBAPI_UDEV_RULE;

} // namespace

TEST(UdevRule, GivesTheSeatUserEveryDeviceOfTheVendor)
{
    const std::string rule = fileText(kShipped);
    ASSERT_FALSE(rule.empty()) << kShipped;
    // One rule line: USB devices (not their interfaces) of vendor 1f6f, any
    // product (HID, HCI, the DFU loader, serial-flash update mode), uaccess.
    std::regex line(R"(^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTR\{idVendor\}=="1f6f", TAG\+="uaccess"$)",
                    std::regex::multiline);
    EXPECT_TRUE(std::regex_search(rule, line)) << rule;
    EXPECT_EQ(std::string::npos, rule.find("idProduct"));
    EXPECT_EQ(std::string::npos, rule.find("MODE=")) << "no world-writable device nodes";
    // uaccess is applied by 73-seat-late.rules: the rule must sort before it.
    EXPECT_LT(std::string(USBAPI_UDEV_RULE), std::string("73-seat-late.rules"));
}

TEST(UdevRule, InstalledByTheInstallScript)
{
    EXPECT_NE(std::string::npos, fileText(std::string(UPD_SOURCE_DIR) + "/scripts/install-deps.sh").find(USBAPI_UDEV_RULE));
    EXPECT_EQ(fileText(kShipped), fileText("/etc/udev/rules.d/" USBAPI_UDEV_RULE))
        << "run scripts/install-deps.sh (as root or with sudo)";
}
