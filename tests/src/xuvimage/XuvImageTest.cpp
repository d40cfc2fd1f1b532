/*
 * Tests the conversion of .xuv text to a binary image and the checksum that such an image carries
 * in its header. The helpers build inputs in memory: Record makes text for Convert, while Random
 * supplies repeatable data that XuvBin wraps in a header with a matching checksum. The tests then
 * damage, shorten or re-encode those inputs and compare the results with expected bytes. Since
 * XuvBin takes its checksum from the code under test, one test also hands images to a Python
 * script, which can expose an error that writing and checking share.
 */
#include "config/XuvImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// One ".xuv" record: 15 characters with the word's four digits at 10 to 13.
std::string Record(const char* word) { return std::string("@0000000  ") + word + "\r"; }

Bytes Convert(const std::string& xuv, bool* ok) {
    unsigned char* image = nullptr;
    unsigned long length = 99;
    *ok = CreateXuvBin(reinterpret_cast<const unsigned char*>(xuv.data()), xuv.size(), image, length);
    // Taking ownership before ok is read frees the buffer on failure as well as on success.
    std::unique_ptr<unsigned char[]> owned(image);
    return *ok ? Bytes(image, image + length) : Bytes();
}

// A ".xuvbin" image with a header of `fill` bytes, its checksum set.
Bytes XuvBin(const Bytes& data, unsigned char fill = 0x5A) {
    Bytes image(kXuvHeaderBytes, fill);
    image.insert(image.end(), data.begin(), data.end());
    // Only the data goes into the checksum. The result overwrites four of the fill bytes, and the
    // rest of the header keeps the fill value.
    EXPECT_TRUE(XuvChecksumBytes(data.data(), data.size(), image.data() + kXuvChecksumOffset));
    return image;
}

Bytes Random(size_t count, unsigned seed) {
    // The C++ standard fixes this engine's sequence for a given seed, so a failure repeats with
    // the same bytes.
    std::mt19937 rng(seed);
    Bytes bytes(count);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
}

}  // namespace

TEST(XuvImage, ConvertsXuvText) {
    bool ok = false;
    EXPECT_EQ(Convert(Record("12AB") + Record("00ff"), &ok), (Bytes{0x12, 0xAB, 0x00, 0xFF}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Convert(Record("zz9G"), &ok), (Bytes{0x00, 0x90}));  // non-digits count as 0
    EXPECT_TRUE(ok);
    // Two records make 30 characters and the newline makes 31, no multiple of 15, so the text is
    // refused although both records are well formed.
    Convert(Record("12AB") + Record("00ff") + "\n", &ok);
    EXPECT_FALSE(ok);
    unsigned char* image = nullptr;
    unsigned long length = 0;
    EXPECT_FALSE(CreateXuvBin(nullptr, 15, image, length));
    EXPECT_EQ(image, nullptr);
}

// Images whose header checksum our code wrote pass an independent check
// with zlib: the word swap, the byte order in the header and the CRC itself.
TEST(XuvImage, ChecksumAgreesWithZlib) {
    // The sizes cover no data at all, and odd counts (1 and 101) where the last byte has no
    // partner for the word swap.
    std::vector<Bytes> images = {XuvBin({}), XuvBin({0x31}), XuvBin({0x31, 0x32}), XuvBin(Random(101, 1)),
                                 XuvBin(Random(4096, 2)), XuvBin(Random(1 << 20, 3))};
    // mkstemp writes the chosen name over the X characters, so this must be a writable array.
    char path[] = "/tmp/xuvXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* out = fdopen(fd, "wb");
    for (const Bytes& image : images) {
        uint32_t length = static_cast<uint32_t>(image.size());
        // The length goes out low byte first whatever the host's byte order; 1000 would be E8 03
        // 00 00.
        unsigned char le[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
        fwrite(le, 1, 4, out);
        fwrite(image.data(), 1, image.size(), out);
    }
    // Closing flushes the buffered images, so the script started below sees the whole file.
    fclose(out);
    std::string verdict;
    FILE* pipe = popen((std::string(PYTHON3) + " " + XUV_ORACLE + " " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) verdict.append(buf, n);
    // pclose waits for the script to end, so the file is removed only after it has been read.
    pclose(pipe);
    std::remove(path);
    EXPECT_EQ(verdict, "ok\n");
}

TEST(XuvImage, XuvBinCheck) {
    Bytes data = Random(1000, 4);
    Bytes image = XuvBin(data);
    Bytes original = image;
    EXPECT_TRUE(XuvBinChecksumMatches(image.data(), image.size()));
    EXPECT_EQ(image, original);  // checking leaves the bytes alone

    for (size_t at : {size_t(0), size_t(kXuvChecksumOffset), size_t(kXuvHeaderBytes), image.size() - 1}) {
        Bytes damaged = image;
        damaged[at] ^= 0x01;
        // Only the flip at offset 0 still matches, because header bytes before the checksum are
        // not covered by it. A flip in the checksum itself or in the data must be noticed.
        EXPECT_EQ(XuvBinChecksumMatches(damaged.data(), damaged.size()), at < kXuvChecksumOffset) << at;
    }
    // Shorter than its header: refused, nothing read past the end.
    Bytes empty = XuvBin({});
    EXPECT_TRUE(XuvBinChecksumMatches(empty.data(), empty.size()));
    // A heap block of exactly this size lets a memory checker report a read of even one byte too
    // many.
    std::unique_ptr<unsigned char[]> shortImage(new unsigned char[kXuvHeaderBytes - 1]());
    EXPECT_FALSE(XuvBinChecksumMatches(shortImage.get(), kXuvHeaderBytes - 1));
    EXPECT_FALSE(XuvBinChecksumMatches(nullptr, 0));
}

TEST(XuvImage, XuvDataHeaderFromCrc32Sum) {
    Bytes data = Random(777, 5);
    Bytes reference = XuvBin(data);
    std::string attribute =
        BytesToAsciiHexString(reference.data() + kXuvChecksumOffset, 4).ToStdString();  // as a settings file holds it

    unsigned char checksum[4];
    ASSERT_TRUE(ParseXuvCrc32Sum(attribute.c_str(), checksum));
    EXPECT_TRUE(XuvDataChecksumMatches(data.data(), data.size(), checksum));
    // Only the first eight digits count; text after them is ignored.
    ASSERT_TRUE(ParseXuvCrc32Sum((attribute + "trailing").c_str(), checksum));
    EXPECT_TRUE(XuvDataChecksumMatches(data.data(), data.size(), checksum));
    data[3] ^= 0x80;
    EXPECT_FALSE(XuvDataChecksumMatches(data.data(), data.size(), checksum));

    unsigned char header[kXuvHeaderBytes];
    BuildXuvDataHeader(checksum, header);
    EXPECT_EQ(std::memcmp(header, "sf_rfd1u", 8), 0);
    EXPECT_EQ(Bytes(header + 8, header + kXuvChecksumOffset), Bytes(kXuvChecksumOffset - 8, 0));
    EXPECT_EQ(std::memcmp(header + kXuvChecksumOffset, checksum, 4), 0);

    // Both letter cases are accepted, and the pair ZZ becomes 0x00 instead of making the parse
    // fail.
    ASSERT_TRUE(ParseXuvCrc32Sum("0A0bZZ0d", checksum));
    EXPECT_EQ(Bytes(checksum, checksum + 4), (Bytes{0x0A, 0x0B, 0x00, 0x0D}));
    EXPECT_FALSE(ParseXuvCrc32Sum("0a0b0c0", checksum));  // short: refused, not read past its end
    EXPECT_FALSE(ParseXuvCrc32Sum("", checksum));
    EXPECT_FALSE(ParseXuvCrc32Sum(nullptr, checksum));
}

TEST(XuvImage, HexText) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x10, 0xFF};
    EXPECT_EQ(BytesToAsciiHexString(bytes, 4), "00ab10ff");
    EXPECT_EQ(BytesToAsciiHexString(bytes, 0), "");
    EXPECT_EQ(BytesToAsciiHexString(nullptr, 4), "");
    const struct {
        char c;
        unsigned char value;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', 0}, {'G', 0}, {' ', 0}, {'\0', 0}};
    for (const auto& d : digits) EXPECT_EQ(ascii_to_hex(d.c), d.value) << d.c;
}
