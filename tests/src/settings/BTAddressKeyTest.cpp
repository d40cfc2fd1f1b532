/*
 * Checks how a Bluetooth address becomes text and a hash, and which devices the device list
 * accepts, replaces and hands back. Both tests set an address with the maker's prefix against a
 * foreign one.
 */
#include "base/BTAddressKey.h"
#include "base/BuildConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {
// The macro supplies the leading bytes that mark the maker's devices.
const unsigned char kMaker[6] = {UPD_MAKER_BT_OUI, 0x3C, 0x4D, 0x5E};
const unsigned char kOther[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
} // namespace

TEST(BTAddressKey, TextFormsAndHash)
{
    EXPECT_EQ(BTAddressKey::StringFromAddress(kOther, "_", false), "12_34_56_78_9A_BC");
    EXPECT_EQ(BTAddressKey::StringFromAddress(kOther, ":", true), "12:34:56:78:9a:bc");
    EXPECT_EQ(BTAddressKey::StringFromAddress(kOther, "", false), "123456789ABC");
    // The hash is the last four bytes read as one big-endian number: 56 78 9A BC gives 0x56789ABC.
    // Equality compares more than that, so a collision does not merge two devices.
    EXPECT_EQ(BTAddressKeyHash()(BTAddressKey(kOther)), 0x56789ABCu);
    EXPECT_TRUE(BTAddressKey::IsVintrelBTaddress(kMaker));
    EXPECT_FALSE(BTAddressKey::IsVintrelBTaddress(kOther));
    // Keys that share bytes a2..a5 hash alike but stay distinct.
    unsigned char sameTail[6] = {0x99, 0x99, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_EQ(BTAddressKeyHash()(BTAddressKey(sameTail)), BTAddressKeyHash()(BTAddressKey(kOther)));
    EXPECT_FALSE(BTAddressKeyEqual()(BTAddressKey(sameTail), BTAddressKey(kOther)));
}

TEST(BTDeviceInfoList, HoldsOnlyTheMakersDevicesOneNameEach)
{
    BTDeviceInfoList list;
    EXPECT_FALSE(list.AddDevice(kOther, "foreign"));
    EXPECT_EQ(list.GetSize(), 0u);

    EXPECT_TRUE(list.AddDevice(kMaker, "first"));
    // Adding a known address succeeds and replaces the name; the size stays 1.
    EXPECT_TRUE(list.AddDevice(kMaker, "second"));
    EXPECT_EQ(list.GetSize(), 1u);
    // The caller owns the returned string, hence the unique_ptr. An unknown address gives null.
    std::unique_ptr<wxString> name(list.GetDeviceName(kMaker));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "second");
    EXPECT_EQ(list.GetDeviceName(kOther), nullptr);
    EXPECT_EQ(std::memcmp(list.GetDeviceAddress(0), kMaker, 6), 0);
    // An index equal to the size is already past the end and gives null.
    EXPECT_EQ(list.GetDeviceAddress(list.GetSize()), nullptr);

    // The text form, with any separators.
    wxString text = BTAddressKey::StringFromAddress(kMaker, "-", true);
    // The text ends in 5e, so this makes it 5f and leaves the maker's prefix as it was.
    text[text.length() - 1] = 'f'; // a second device of the maker
    EXPECT_TRUE(list.AddDevice(text, "third"));
    EXPECT_EQ(list.GetSize(), 2u);
    // Too few bytes are refused, and so is a complete address of another maker; neither changes
    // the size.
    EXPECT_FALSE(list.AddDevice(wxString("12:34"), "short"));
    EXPECT_FALSE(list.AddDevice(wxString("12:34:56:78:9A:BC"), "foreign"));
    EXPECT_EQ(list.GetSize(), 2u);
}
