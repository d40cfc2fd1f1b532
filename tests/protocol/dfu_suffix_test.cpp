// DFU file suffix check and creation, against files made by dfu-util's
// dfu-suffix as an independent oracle.
#include "usbapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Gives each test its own temporary directory, so files from one test never meet those of another.
class DfuSuffixTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/dfu-suffix-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    static void write(const std::string &file, const Bytes &bytes)
    {
        // The stream closes when the function returns, so the bytes are in the file before
        // dfu-suffix or read opens it.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static Bytes read(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Runs dfu-suffix on a file; returns its exit status.
    static int run(const std::string &args)
    {
        std::string command = std::string(DFU_SUFFIX_PROGRAM) + " " + args + " >/dev/null 2>&1";
        int status = std::system(command.c_str());
        // A program ended by a signal has no exit status; -1 keeps it from passing for the 0 of
        // success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The payload with a suffix added by dfu-suffix.
    Bytes withSuffix(const Bytes &payload, const std::string &ids)
    {
        // Calls share one file name. Opening for output truncates the file, so a suffix from an
        // earlier call cannot remain.
        std::string file = path("image.dfu");
        write(file, payload);
        EXPECT_EQ(0, run("-a '" + file + "' " + ids));
        return read(file);
    }

    // Makes repeatable bytes that differ from their neighbours: 3, 10, 17 and so on, wrapping at
    // 256, so index 37 gives 262 - 256 = 6.
    static Bytes payload(size_t size)
    {
        Bytes bytes(size);
        for (size_t i = 0; i < size; i++)
            bytes[i] = static_cast<unsigned char>(i * 7 + 3);
        return bytes;
    }

    std::string dir_;
};

int validate(const Bytes &image, int vid, int pid, int bcd)
{
    return DfuValidateFirmware(image.data(), image.size(), vid, pid, bcd);
}

} // namespace

TEST_F(DfuSuffixTest, ValidationTable)
{
    const Bytes firmware = payload(2046);
    const Bytes good = withSuffix(firmware, "-v 1f6f -p 0042 -d 0100");
    // The suffix is 16 bytes at the end, so the damaged copies below address its fields from the
    // end of the file.
    ASSERT_EQ(firmware.size() + 16, good.size());

    Bytes badCrc = good;
    // Index 100 lies in the payload, which shows that the CRC covers the firmware and not just the
    // suffix.
    badCrc[100] ^= 0x01;
    Bytes badCrcField = good;
    // The last four bytes are the CRC, so this changes the stored value while the data it covers
    // stays intact.
    badCrcField[good.size() - 1] ^= 0x80;
    Bytes badSignature = good;
    // The signature takes the places size - 8 to size - 6, followed by bLength at size - 5.
    // Changing either also spoils the CRC, yet -299 is expected and not -295, so the form must be
    // checked before the CRC.
    badSignature[good.size() - 7] = 'X'; // "UFD" -> "UXD"
    Bytes badLength = good;
    badLength[good.size() - 5] = 15;

    // An id of 0xFFFF matches anything, whether it stands in the file or comes from the caller.
    // Otherwise the codes tell what differed: -298 vendor, -297 product, -296 release. With all
    // three wrong the vendor decides. The ids are cut to 16 bits first, so 0x11F6F compares as
    // 0x1F6F.
    const struct {
        const char *name;
        Bytes image;
        int vid, pid, bcd;
        int expected;
    } table[] = {
        { "matching ids", good, 0x1F6F, 0x42, 0x0100, 0 },
        { "caller skips every id", good, 0xFFFF, 0xFFFF, 0xFFFF, 0 },
        { "wrong vendor", good, 0x0A12, 0x42, 0x0100, -298 },
        { "wrong product", good, 0x1F6F, 0x43, 0x0100, -297 },
        { "wrong release", good, 0x1F6F, 0x42, 0x0101, -296 },
        { "vendor checked before product", good, 0x0A12, 0x43, 0x0101, -298 },
        { "caller skips the product", good, 0x1F6F, 0xFFFF, 0x0100, 0 },
        { "only low 16 bits count", good, 0x11F6F, 0x42, 0x0100, 0 },
        { "file vendor wildcard", withSuffix(firmware, "-v ffff -p 0042 -d 0100"), 0x0A12, 0x42, 0x0100, 0 },
        { "file product wildcard", withSuffix(firmware, "-v 1f6f -p ffff -d 0100"), 0x1F6F, 0x4B, 0x0100, 0 },
        { "file release wildcard", withSuffix(firmware, "-v 1f6f -p 0042 -d ffff"), 0x1F6F, 0x42, 0x0777, 0 },
        { "bcdDFU not 1.0", withSuffix(firmware, "-v 1f6f -p 0042 -d 0100 -S 011a"), 0x1F6F, 0x42, 0x0100, -299 },
        { "payload byte flipped", badCrc, 0x1F6F, 0x42, 0x0100, -295 },
        { "CRC field flipped", badCrcField, 0x1F6F, 0x42, 0x0100, -295 },
        { "signature broken", badSignature, 0x1F6F, 0x42, 0x0100, -299 },
        { "bLength not 16", badLength, 0x1F6F, 0x42, 0x0100, -299 },
        { "suffix only", withSuffix({}, "-v 1f6f -p 0042 -d 0100"), 0x1F6F, 0x42, 0x0100, 0 },
        { "15 bytes", Bytes(good.end() - 15, good.end()), 0xFFFF, 0xFFFF, 0xFFFF, -299 },
        { "no suffix at all", firmware, 0xFFFF, 0xFFFF, 0xFFFF, -299 },
    };
    for (const auto &row : table)
        EXPECT_EQ(row.expected, validate(row.image, row.vid, row.pid, row.bcd)) << row.name;

    // The length of 100 would be enough for a suffix, so it is the null pointer that is refused.
    EXPECT_EQ(-299, DfuValidateFirmware(nullptr, 100, 0x1F6F, 0x42, 0x0100));
}

TEST_F(DfuSuffixTest, AddedSuffixEqualsDfuSuffixOutputAndPassesItsCheck)
{
    // Size 0 leaves a file that is just the suffix; 1 and 1023 give odd lengths ahead of it.
    for (size_t size : { size_t(0), size_t(1), size_t(1023), size_t(5000) }) {
        const Bytes firmware = payload(size);
        Bytes ours = firmware;
        // The caller makes room for the suffix, and the length passed to DfuAddSuffix includes
        // those 16 bytes.
        ours.resize(size + 16);
        ASSERT_EQ(0, DfuAddSuffix(ours.data(), ours.size(), 0x1F6F, 0x0042, 0x0123));

        // Comparing whole files also proves that the payload was left unchanged and that the CRC
        // agrees with the tool's.
        EXPECT_EQ(withSuffix(firmware, "-v 1f6f -p 0042 -d 0123"), ours) << size;
        std::string file = path("ours.dfu");
        write(file, ours);
        EXPECT_EQ(0, run("-c '" + file + "'")) << size;
        EXPECT_EQ(0, validate(ours, 0x1F6F, 0x42, 0x0123));
    }
}

TEST_F(DfuSuffixTest, AddSuffixRefusesShortOrMissingBuffers)
{
    // One byte less than a suffix needs. The null case below gives a sufficient length, so each
    // call has a single reason to fail.
    unsigned char small[15] = {};
    EXPECT_EQ(-299, DfuAddSuffix(small, sizeof small, 0x1F6F, 0x42, 0x100));
    EXPECT_EQ(-299, DfuAddSuffix(nullptr, 32, 0x1F6F, 0x42, 0x100));
}
