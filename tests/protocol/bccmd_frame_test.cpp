// BCCMD frames inside HCI vendor commands, byte for byte.
#include "hci.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

// Builds one frame in a buffer sized by bccmd_frame_size, so the zero padding of short payloads is
// part of the result and is compared too.
Bytes frame(int type, uint16_t seq, int varid, const Bytes &payload)
{
    Bytes out(static_cast<size_t>(bccmd_frame_size(static_cast<int>(payload.size()))));
    bccmd_build_frame(out.data(), type, seq, varid, payload.data(), static_cast<int>(payload.size()));
    return out;
}

Bytes hciPacket(const Bytes &frameBytes)
{
    // The channel byte comes before the frame and counts as a parameter, so the HCI length is one
    // more than the frame size.
    Bytes parameters{ 0xC2 };
    parameters.insert(parameters.end(), frameBytes.begin(), frameBytes.end());
    // Three more bytes hold the two-byte opcode and the one-byte parameter length.
    Bytes packet(parameters.size() + 3);
    int n = hci_build_command(packet.data(), static_cast<int>(packet.size()), 0x3F, 0, parameters.data(),
                              static_cast<int>(parameters.size()));
    // The builder returns the packet length, or -1 on refusal, which resize could not take;
    // callers must keep the parameters within 255 bytes.
    packet.resize(static_cast<size_t>(n));
    return packet;
}

} // namespace

TEST(BccmdFrame, GoldenBytesOfEachOperation)
{
    // In the first row the 4 payload bytes are padded to 8, and with the 10-byte header that makes
    // 18 bytes, or 9 words, hence 09 00. Numbers are little-endian: sequence 0x1234 becomes 34 12
    // and varid 0x3006 becomes 06 30.
    const struct {
        const char *name;
        int type;
        int varid;
        Bytes payload;
        Bytes expected;
    } table[] = {
        { "PS size of 0x02C3", BCCMD_GET, 0x3006, { 0xC3, 0x02, 0x00, 0x00 },
          { 0x00, 0x00, 0x09, 0x00, 0x34, 0x12, 0x06, 0x30, 0x00, 0x00, //
            0xC3, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 } },
        { "PS get of 2 words", BCCMD_GET, 0x7003, { 0xC3, 0x02, 0x02, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00 },
          { 0x00, 0x00, 0x0A, 0x00, 0x34, 0x12, 0x03, 0x70, 0x00, 0x00, //
            0xC3, 0x02, 0x02, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00 } },
        { "PS set 0x1234 0x5678", BCCMD_SET, 0x7003, { 0xC3, 0x02, 0x02, 0x00, 0x80, 0x00, 0x34, 0x12, 0x78, 0x56 },
          { 0x02, 0x00, 0x0A, 0x00, 0x34, 0x12, 0x03, 0x70, 0x00, 0x00, //
            0xC3, 0x02, 0x02, 0x00, 0x80, 0x00, 0x34, 0x12, 0x78, 0x56 } },
        { "PS clear", BCCMD_SET, 0x500C, { 0xE6, 0x25, 0x80, 0x00 },
          { 0x02, 0x00, 0x09, 0x00, 0x34, 0x12, 0x0C, 0x50, 0x00, 0x00, //
            0xE6, 0x25, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00 } },
        { "PS next in store 1", BCCMD_GET, 0x3005, { 0x00, 0x00, 0x82, 0x00, 0x00, 0x00 },
          { 0x00, 0x00, 0x09, 0x00, 0x34, 0x12, 0x05, 0x30, 0x00, 0x00, //
            0x00, 0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00 } },
    };
    for (const auto &row : table)
        EXPECT_EQ(row.expected, frame(row.type, 0x1234, row.varid, row.payload)) << row.name;
}

TEST(BccmdFrame, CarriedAsHciVendorCommandOnChannel2)
{
    Bytes f = frame(BCCMD_GET, 0xFFFF, 0x3006, { 0x01, 0x00, 0x00, 0x00 });
    Bytes packet = hciPacket(f);
    ASSERT_EQ(3u + 1 + 18, packet.size());
    // Opcode group 0x3F shifted left by 10 gives 0xFC00, sent as 00 FC; the length 19 is the
    // channel byte plus 18 frame bytes.
    EXPECT_EQ((Bytes{ 0x00, 0xFC, 19, 0xC2 }), Bytes(packet.begin(), packet.begin() + 4));
    EXPECT_EQ(f, Bytes(packet.begin() + 4, packet.end()));
}

TEST(BccmdFrame, SizeAndLimits)
{
    // Payloads below 8 bytes are padded up to 8, so sizes 0 and 8 both give 10 + 8 = 18.
    EXPECT_EQ(18, bccmd_frame_size(0));
    EXPECT_EQ(18, bccmd_frame_size(8));
    EXPECT_EQ(20, bccmd_frame_size(10));
    // The longest key: its answer event (2 + channel + 16 + 224 bytes) fills the 244-byte buffer.
    EXPECT_EQ(240, bccmd_frame_size(6 + 2 * BCCMD_MAX_PSKEY_WORDS));
    Bytes packet(300);
    // A length of 256 does not fit the one-byte length field. The 300-byte buffer would have room,
    // so the refusal comes from the length alone.
    EXPECT_EQ(-1, hci_build_command(packet.data(), 300, 0x3F, 0, packet.data(), 256));
    // Longer keys are refused before anything is sent (no device needed to see it).
    unsigned char big[2 * (BCCMD_MAX_PSKEY_WORDS + 1)] = {};
    EXPECT_EQ(-98, read_pskey(nullptr, 1, big, sizeof big));
    EXPECT_EQ(-98, write_pskey(nullptr, 1, big, sizeof big));
}

TEST(BccmdSequence, FirstIsRandomInRange)
{
    // One draw can show the bounds but not the randomness; 0 and 0xFFFF lie outside the range.
    uint16_t first = bccmd_sequence();
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 0xFFFE);
}
