/*
 * Checks two parts of the library that need no device: the text that UsbApiStatusString gives for
 * a status code, and the byte-order helpers isLittleEndian and swapTwoLowestBytesToLE. The status
 * check runs from a table of literal codes and texts, so a changed wording or number in the
 * library fails here. The two tests share no state and can run in any order.
 */
#include "usbapi.h"

#include <gtest/gtest.h>

#include <string>

// The texts are compared in full, so rewording one in the library means changing its row here too.
// The codes fall in blocks (0 to 4, -78 to -99, -193 to -199, -295 to -299, -384 to -399), and the
// last rows probe next to the edges of some blocks, such as -192 just before -193 and -300 just
// past -299.
TEST(StatusText, EveryCodeHasItsTextAndOthersAreUnknown)
{
    // Codes are plain ints so that the table can also hold numbers such as 5 or -400 that must
    // come back as "Unknown error".
    const struct {
        int code;
        const char *text;
    } table[] = {
        { 0, "Operation successful" },
        { 1, "Operation completed OK (e.g. FW backup)" },
        { 2, "Polling found a headset on the USB bus" },
        { 3, "Polling found a headset present, but in DFU-mode" },
        { 4, "Polled headset is detached due to USB-resets" },
        { -78, "Switch from HIDSFU to HCI mode failed" },
        { -79, "Switch from HIDSFU to HID mode failed" },
        { -80, "Switch from HID to HIDSFU mode failed" },
        { -81, "Switch from HID to HCI mode failed" },
        { -82, "Switch from HCI to HID mode failed" },
        { -83, "Unexpected device mode error" },
        { -84, "DFU FW Backup unknown error" },
        { -85, "DFU FW Backup did not fit in allocated buffer" },
        { -86, "DFU FW Backup could not allocate enough memory" },
        { -87, "DFU FW Backup failed" },
        { -88, "DFU FW Download unknown error" },
        { -89, "DFU FW Download manifestation phase failed" },
        { -90, "DFU FW Download control transfer failed" },
        { -91, "DFU FW Download failed" },
        { -92, "The API function could not be executed" },
        { -93, "Polling did not detect any present headsets" },
        { -94, "General error, unspecified" },
        { -95, "A buffer or array or similar too small" },
        { -96, "Device or data not found" },
        { -97, "Memory allocation failed" },
        { -98, "Invalid arguments to API function" },
        { -99, "USB API not properly initialized" },
        { -193, "Could not get endpoints" },
        { -194, "Could not exit dfu mode" },
        { -195, "Could not change state to Detach" },
        { -196, "Could not get the Device Descriptor" },
        { -197, "Could not open a interface to the device" },
        { -198, "The OpenDevice create file failed" },
        { -199, "An host OS-specific function call failed" },
        { -295, "Firmware CRC check failed" },
        { -296, "Suffix bcbDevice mismatch" },
        { -297, "Suffix Product ID mismatch" },
        { -298, "Suffix Vendor ID mismatch" },
        { -299, "DFU suffix signature error" },
        { -384, "SFU write partition validation error" },
        { -385, "SFU write partition signature error" },
        { -386, "SFU write partition ack error" },
        { -387, "SFU send write partition command error" },
        { -388, "SFU erase partition command failed" },
        { -389, "SFU get erase partition command status error" },
        { -390, "SFU send erase partition command error" },
        { -391, "SFU mount serial flash partitions failed" },
        { -392, "SFU unmount serial flash partitions failed" },
        { -393, "SFU read file command sequence mismatch" },
        { -394, "SFU read file command failed" },
        { -395, "SFU get read file command status error" },
        { -396, "SFU send read file command error" },
        { -397, "SFU command failed" },
        { -398, "SFU get command status error" },
        { -399, "SFU send command error" },
        // not codes of the library
        { 5, "Unknown error" },
        { -1, "Unknown error" },
        { -100, "Unknown error" },
        { -192, "Unknown error" },
        { -300, "Unknown error" },
        { -400, "Unknown error" },
    };
    // Both sides are compared as std::string, by content and not by pointer, and the code is
    // printed on a mismatch because the loop gives no other hint of the row.
    for (const auto &row : table)
        EXPECT_EQ(std::string(row.text), UsbApiStatusString(static_cast<eUsbApiStatus>(row.code))) << row.code;
}

// The expected values hold for a little-endian host, where the low word already has the wanted
// order and comes back unchanged.
TEST(ByteOrder, LowWordInLittleEndianOrder)
{
    // Checked first because a big-endian host would need other expected values below.
    EXPECT_EQ(1, isLittleEndian());
    EXPECT_EQ(0x1234, swapTwoLowestBytesToLE(0x1234));
    EXPECT_EQ(0x5678, swapTwoLowestBytesToLE(0xABCD5678)); // only the low 16 bits
}
