/*
 * Checks two aspects of ADK2SerialFlash: its static checksum and the USB lock tied to an object's
 * lifetime. The checksum is held against fixed values, then against an external Python script:
 * each input goes to a temporary file together with its computed CRC, and the script must print ok
 * for the whole file. The lock test queries the UsbApi state while an object is alive and again
 * once it is gone.
 */
#include "config/ADK2SerialFlash.h"
#include "usbapi_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

unsigned int Crc(const std::string& text) {
    return ADK2SerialFlash::ComputeCRC(reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<unsigned int>(text.size()));
}

std::string RunCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    pclose(pipe);
    return output;
}

}  // namespace

TEST(ADK2SerialFlashCRC, KnownValues) {
    EXPECT_EQ(Crc(""), 0xFFFFFFFFu);
    EXPECT_EQ(Crc("123456789"), 0x779EC8D3u);
    // Null data yields the empty-text value even with a length of 10.
    EXPECT_EQ(ADK2SerialFlash::ComputeCRC(nullptr, 10), 0xFFFFFFFFu);
}

// The checksum runs from the last byte to the first: order matters.
TEST(ADK2SerialFlashCRC, DependsOnByteOrder) {
    EXPECT_NE(Crc("ab"), Crc("ba"));
    EXPECT_NE(Crc("12345678"), Crc("123456789"));
}

// Cross-check against zlib's CRC-32: the goldens plus random data of many
// lengths, including a whole megabyte.
TEST(ADK2SerialFlashCRC, AgreesWithZlib) {
    std::mt19937 rng(20261217);
    std::vector<std::string> cases = {"", "123456789", std::string(1, '\x00'), std::string(1, '\xff')};
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 100u, 140u, 4097u, 1u << 20}) {
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        cases.push_back(data);
    }

    // mkstemp replaces the X's in place, so the path must be a writable array.
    char path[] = "/tmp/adk2crcXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* out = fdopen(fd, "wb");
    ASSERT_NE(out, nullptr);
    auto put32 = [out](unsigned int v) {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        fwrite(b, 1, 4, out);
    };
    // One record is a little-endian length, the raw bytes and the CRC; a length of 9 is written as
    // 09 00 00 00.
    for (const std::string& data : cases) {
        put32(static_cast<unsigned int>(data.size()));
        fwrite(data.data(), 1, data.size(), out);
        put32(Crc(data));
    }
    // Closing flushes the buffered records; without it the script could read a truncated file.
    fclose(out);

    std::string verdict = RunCommand(std::string(PYTHON3) + " " + CRC_ORACLE + " " + path);
    std::remove(path);
    EXPECT_EQ(verdict, "ok\n");
}

TEST(ADK2SerialFlash, HoldsTheUsbLockForItsLife) {
    {
        ADK2SerialFlash flash;
        EXPECT_TRUE(UsbApiMutexHeldByMe());
        EXPECT_STREQ(UsbApiLastCall(), "ADK2SerialFlash::ADK2SerialFlash()");
    }
    // The inner scope has ended, so the destructor must have released the lock and cleared the
    // last-call text.
    EXPECT_FALSE(UsbApiMutexHeldByMe());
    EXPECT_EQ(UsbApiLastCall(), nullptr);
}
