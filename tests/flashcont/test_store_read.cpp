// Container store format and reading: CRC, the validation and search
// machines at every buffer size, and the table readers.
#include "FlashContainers.h"
#include "StoreImage.h"
#include "TestFlash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// These are the powers of two from 16 to 256. BufferSizeOutsideTheRangeIsInvalid covers the other
// side, with 0, 8, 48 and 512.
const unsigned int kBufferSizes[] = {16, 32, 64, 128, 256};

// Gives a test its own RAM flash holding a copy of the image, so that one image can serve several
// flashes. The image must span the whole flash, because assigning the vector also replaces its
// size.
RamFlash FlashWith(const StoreImage& img)
{
    // 128 blocks of 0x10000 bytes make 0x800000 bytes, the flash size that Validate expects.
    RamFlash flash(128, 0x10000);
    flash.Bytes() = img.bytes;
    return flash;
}

// Runs the validation machine over the image with one buffer size.
eFlashStoreState Validate(FlashIface& flash, unsigned int n)
{
    FlashContainersState state;
    // The machine reads its inputs from the same struct that holds its progress, so the struct is
    // cleared first and the expected size set afterwards. The other order would wipe the size.
    memset(&state, 0, sizeof(state));
    state.expectedFlashBytes = 0x800000;
    FlXBuffer buffer(n);
    if (FlashContainers_RunValidateFormat(&flash, &state, &buffer))
        return e_flashStoreValid;
    // A failed run has two meanings, and the return value alone does not tell them apart. The flag
    // does: a read error leaves the verdict open, while its absence means that the bytes were read
    // and found wrong.
    return (state.flags & FCS_READ_ERROR) ? e_flashStoreReadError : e_flashStoreInvalid;
}

// Two hex digits per byte, with no separator. An empty vector gives an empty string, which becomes
// a blank line in the input of the Python script.
std::string Hex(const std::vector<unsigned char>& v)
{
    std::string s;
    // Room for two digits and the terminating zero that snprintf adds.
    char b[3];
    for (unsigned char c : v) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

} // namespace

// ---------------------------------------------------------------- CRC

TEST(Crc16X25, CheckValueContinuationAndRanges)
{
    const unsigned char* digits = (const unsigned char*)"123456789";
    // Passing 0 as the last argument starts a new checksum. 0x906E is the published check value of
    // CRC-16/X-25 for these nine digits.
    EXPECT_EQ(crc16_ccitt_bytes(digits, 9, 0), 0x906E);
    // Feeding the result for "12345" into the call for "6789" must give the same value as one
    // pass. The store machines depend on this, since they see the table in pieces as small as 16
    // bytes.
    EXPECT_EQ(crc16_ccitt_bytes(digits + 5, 4, crc16_ccitt_bytes(digits, 5, 0)), 0x906E);
    FlXBuffer b(9);
    memcpy(b.GetData(), digits, 9);
    EXPECT_EQ(crc16_ccitt(&b, 0, 9, 0), 0x906E);
    EXPECT_EQ(crc16_ccitt(&b, 5, 4, crc16_ccitt(&b, 0, 5, 0)), 0x906E);
    // From here on nothing can be summed, so the start value 0x1234 has to come back unchanged.
    // The wrapping case is 0xFFFFFFFF + 2, which is 1 in 32 bits and would pass a plain end check;
    // in the next one 5 + 5 is 10, beyond the 9 bytes of the buffer.
    EXPECT_EQ(crc16_ccitt(&b, 0, 0, 0x1234), 0x1234);          // empty
    EXPECT_EQ(crc16_ccitt(&b, 0xFFFFFFFF, 2, 0x1234), 0x1234); // wraps
    EXPECT_EQ(crc16_ccitt(&b, 5, 5, 0x1234), 0x1234);          // past the end
    EXPECT_EQ(crc16_ccitt(nullptr, 0, 1, 0x1234), 0x1234);
}

// Differential check against an independent bit-by-bit implementation in Python.
TEST(Crc16X25, AgreesWithIndependentImplementation)
{
    // A fixed seed produces the same 60 random inputs on each run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(7);
    // Edge cases come first: no bytes at all, one zero byte, one 0xFF byte and the check string.
    std::vector<std::vector<unsigned char>> inputs = {{}, {0x00}, {0xFF}, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}};
    for (int i = 0; i < 60; ++i) {
        std::vector<unsigned char> v(rng() % 600);
        for (auto& c : v)
            c = (unsigned char)rng();
        inputs.push_back(v);
    }
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's input.
    std::string in = "/tmp/crc_in_" + std::to_string(getpid());
    FILE* f = fopen(in.c_str(), "w");
    ASSERT_TRUE(f);
    for (const auto& v : inputs)
        fprintf(f, "%s\n", Hex(v).c_str());
    // Closing flushes the buffered lines. The script is started after this, so it finds the
    // complete file.
    fclose(f);
    std::string cmd = std::string("python3 ") + CRC_ORACLE + " < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    // The script has to print one hex number per input, in input order, as nothing else ties an
    // answer to its vector. If a number is missing, the ASSERT stops the test before later answers
    // can be matched with the wrong input.
    for (const auto& v : inputs) {
        unsigned int expected = 0;
        ASSERT_EQ(fscanf(p, "%x", &expected), 1);
        EXPECT_EQ(crc16_ccitt_bytes(v.data(), (unsigned int)v.size(), 0), expected) << Hex(v);
    }
    // pclose waits for the script and returns its exit status, so a script that fails after
    // printing its numbers is noticed too.
    EXPECT_EQ(pclose(p), 0);
    unlink(in.c_str());
}

// Pins the stored format to fixed numbers. The other tests build their images with StoreImage, so
// a mistake made alike there and in the store code would stay hidden without them.
TEST(Crc16X25, HeaderAndTableGoldens)
{
    struct {
        unsigned int slots;
        unsigned short crc;
    } goldens[] = {{1, 0xBFF6}, {64, 0x2AA2}, {253, 0xEC4B}, {300, 0x497F}};
    for (const auto& g : goldens) {
        StoreImage img;
        img.Format(g.slots);
        // The header is 256 bytes long and keeps its own CRC in the last two, at 254 and 255. The
        // slot count changes header fields, hence a different value for each count.
        EXPECT_EQ(img.Get16(254), g.crc) << g.slots;
    }
    StoreImage img;
    img.Format(4);
    img.Slot(0, 1, 1025, 0x7FFF00, 0x100, "Intro");
    EXPECT_EQ(img.TableCrc(), 0x7D24);
    // Exact powers of two from 2^1 to 2^23 give their exponent. 1 and 2^24 lie just outside that
    // range and 100 is no power of two, so these give -1.
    EXPECT_EQ(utilLog2(2), 1);
    EXPECT_EQ(utilLog2(1u << 23), 23);
    EXPECT_EQ(utilLog2(1), -1);
    EXPECT_EQ(utilLog2(1u << 24), -1);
    EXPECT_EQ(utilLog2(100), -1);
}

// ---------------------------------------------------------------- validation

struct ValidationCase {
    const char* what;
    // Receives an image on which Format has not been called, so each builder formats it itself or,
    // as ErasedFlash does, leaves it unformatted on purpose.
    void (*build)(StoreImage&);
    eFlashStoreState expected;
};

static void Fresh64(StoreImage& s) { s.Format(64); }
// The checksum log starts at its top word and grows downwards. With 64 slots the top word is at
// 256 + 64 * 256 + 254 = 16894; when it reads 0xFFFF the log holds no checksum at all, not even
// the 0x0000 that formatting writes.
static void TopLogEmpty(StoreImage& s) { s.Format(64); s.Put16(s.LogTop(), 0xFFFF); }
// Each round fills a slot and then logs the checksum of the table so far. The order matters, since
// the newest log word has to cover the slot just written. Together with the word from formatting,
// the log ends with four words.
static void ThreeUpdates(StoreImage& s)
{
    s.Format(64);
    for (unsigned int i = 0; i < 3; ++i) {
        s.Slot(i, 1, 1025 + i, 0x7F0000 - i * 0x1000, 0x1000, "c" + std::to_string(i));
        s.Log(s.TableCrc());
    }
}
// Offset 612 is byte 100 of slot 1, which begins at 512. The newest log word was computed before
// the flip and no longer matches.
static void ThreeUpdatesFlipped(StoreImage& s) { ThreeUpdates(s); s.bytes[256 + 256 + 100] ^= 0x01; }
// The newest log word covers three slots while the table now has four used ones.
static void StaleChecksum(StoreImage& s) { ThreeUpdates(s); s.Slot(3, 1, 9, 0x600000, 1); }
// 512 is the status word of slot 1, and 0 marks it deleted. The slot's bytes remain part of the
// table, so the changed status calls for a new log word.
static void DeletedCounts(StoreImage& s) { ThreeUpdates(s); s.Put16(256 + 256, 0); s.Log(s.TableCrc()); }
// Logs whose first empty word falls on and around buffer edges.
static void LogWords(StoreImage& s, unsigned int words)
{
    // Format has already written the first log word, so the loop starts at 1 and the total equals
    // the parameter. The newest word alone has to match the table; for 8 words the loop logs the
    // fillers 0x1001 to 0x1006 and then the real checksum.
    s.Format(8);
    s.Slot(0, 1, 1025, 0x7F0000, 0x100);
    for (unsigned int i = 1; i < words; ++i)
        s.Log(i == words - 1 ? s.TableCrc() : 0x1000 + i);
}
// 8 words are 16 bytes, exactly one buffer of the smallest size. The ninth word in the next case
// is the first one in a second buffer.
static void Log8(StoreImage& s) { LogWords(s, 8); }
static void Log9(StoreImage& s) { LogWords(s, 9); }
static void Log16(StoreImage& s) { LogWords(s, 16); }
static void Log64(StoreImage& s) { LogWords(s, 64); }
static void Log128(StoreImage& s) { LogWords(s, 128); } // the whole log slot
// 200 words take 400 bytes. Counted down from the end of the log slot at 2560 they reach 2160,
// inside slot 7, which begins at 2048. The status word of that slot stays untouched, so it still
// reads as free.
static void Log200(StoreImage& s) { LogWords(s, 200); } // runs down into free slots
static void LogIntoUsedPart(StoreImage& s)
{
    // With two slots the top log word is at 1022 and slot 1 begins at 512. The loop below fills
    // all 256 words between them, so the search for an empty log word meets the used part without
    // finding one.
    s.Format(2);
    s.Slot(0, 1, 1025, 0x7F0000, 0x100);
    // Every word from the top down to the used slot is written.
    for (unsigned int at = s.LogTop(); at >= 512; at -= 2)
        s.Put16(at, 0x1234);
    s.Put16(512, 0x5555); // free slot status: ends the used part
}
// No free slot ends the table here. The first word of the log slot, at 256 + 4 * 256 = 1280, is
// still empty and ends the used part in its place. Slot 2 is deleted and counts as used as well.
static void AllSlotsUsed(StoreImage& s)
{
    s.Format(4);
    for (unsigned int i = 0; i < 4; ++i)
        s.Slot(i, i == 2 ? 0 : 1, 1025 + i, 0x7F0000 - i * 0x100, 0x100);
    s.Log(s.TableCrc());
}
// 100 is no power of two, and 100 blocks of 0x10000 bytes do not make 0x800000 either.
static void Blocks100(StoreImage& s) { s.Format(64, 0x10000, 100); }
// One step beyond the largest exponent that utilLog2 accepts.
static void BlockSize2p24(StoreImage& s) { s.Format(64, 1u << 24, 128); }
// A well-formed geometry, but 128 * 0x1000 is 0x80000, a sixteenth of the expected flash.
static void OtherGeometry(StoreImage& s) { s.Format(64, 0x1000, 128); }
// The header CRC is made right again after the change, here and in the builders below that call
// FixHeaderCrc. Otherwise the CRC check would reject the image and the field's own check would go
// untested.
static void WordA(StoreImage& s) { s.Format(64); s.Put32(0, 2); s.FixHeaderCrc(); }
// The reverse of the case above: a byte changes and the stored CRC stays as it was.
static void HeaderCrc(StoreImage& s) { s.Format(64); s.bytes[100] = 0; }
static void TableLength0(StoreImage& s) { s.Format(64); s.Put32(20, 0); s.FixHeaderCrc(); }
// The field at 20 counts bytes, and 300 is not a multiple of the 256-byte slot.
static void TableLength300(StoreImage& s) { s.Format(64); s.Put32(20, 300); s.FixHeaderCrc(); }
static void TableStartElsewhere(StoreImage& s) { s.Format(64); s.Put32(16, 0x200); s.FixHeaderCrc(); }
static void BvrNotAfterTable(StoreImage& s) { s.Format(64); s.Put32(24, 0x7FFF00); s.FixHeaderCrc(); }
// The region starts at 0x4200 in this image. Adding 0xFFFFFF00 in 32 bits gives 0x4100, which
// looks like an address inside the flash, so the check has to hold without trusting that sum.
static void BvrPastFlash(StoreImage& s) { s.Format(64); s.Put32(28, 0xFFFFFF00); s.FixHeaderCrc(); }
// The table starts at 0x100, and 0x100 + 0xFFFFFF00 wraps to 0. The field at 24 is set to that
// same 0, so a wrapped table end would agree with it.
static void TableWraps(StoreImage& s) { s.Format(64); s.Put32(20, 0xFFFFFF00); s.Put32(24, 0); s.FixHeaderCrc(); }
static void NoFreeSlot(StoreImage& s)
{
    s.Format(2);
    s.Slot(0, 1, 1025, 0x7F0000, 0x100);
    s.Slot(1, 1, 1026, 0x7E0000, 0x100);
    // 768 is 256 + 2 * 256, right behind the two used slots. Unlike in AllSlotsUsed, no word is
    // left here to end the used part.
    s.Put16(768, 0x0001); // the log slot's first word reads "valid"
}
static void ErasedFlash(StoreImage& s) { (void)s; }
// Clearing the first two blocks is enough, as the header and the table lie there.
static void ZeroFlash(StoreImage& s) { memset(s.bytes.data(), 0, 0x20000); }

TEST(StoreValidation, SameVerdictAtEveryBufferSize)
{
    const ValidationCase cases[] = {
        {"fresh 64 slots", Fresh64, e_flashStoreValid},
        {"top log word still 0xFFFF", TopLogEmpty, e_flashStoreInvalid},
        {"three updates, four log words", ThreeUpdates, e_flashStoreValid},
        {"byte flipped in a used slot", ThreeUpdatesFlipped, e_flashStoreInvalid},
        {"entry added without checksum", StaleChecksum, e_flashStoreInvalid},
        {"deleted slot stays in the checksum", DeletedCounts, e_flashStoreValid},
        {"log of 8 words", Log8, e_flashStoreValid},
        {"log of 9 words", Log9, e_flashStoreValid},
        {"log of 16 words", Log16, e_flashStoreValid},
        {"log of 64 words", Log64, e_flashStoreValid},
        {"log fills its slot", Log128, e_flashStoreValid},
        {"log runs into free slots", Log200, e_flashStoreValid},
        {"log reaches the used part", LogIntoUsedPart, e_flashStoreInvalid},
        {"every slot used", AllSlotsUsed, e_flashStoreValid},
        {"no end of the used part", NoFreeSlot, e_flashStoreInvalid},
        {"100 blocks", Blocks100, e_flashStoreInvalid},
        {"block size 2^24", BlockSize2p24, e_flashStoreInvalid},
        {"geometry of another flash", OtherGeometry, e_flashStoreInvalid},
        {"format word A", WordA, e_flashStoreInvalid},
        {"header CRC", HeaderCrc, e_flashStoreInvalid},
        {"table length 0", TableLength0, e_flashStoreInvalid},
        {"table length 300", TableLength300, e_flashStoreInvalid},
        {"table elsewhere", TableStartElsewhere, e_flashStoreInvalid},
        {"BVR region not after the table", BvrNotAfterTable, e_flashStoreInvalid},
        {"BVR region past the flash", BvrPastFlash, e_flashStoreInvalid},
        {"table end wraps", TableWraps, e_flashStoreInvalid},
        {"erased flash", ErasedFlash, e_flashStoreInvalid},
        {"zeroed flash", ZeroFlash, e_flashStoreInvalid},
    };
    for (const auto& c : cases) {
        StoreImage img;
        c.build(img);
        // Validation is expected to leave the flash alone, so one copy serves the runs with all
        // five buffer sizes.
        RamFlash flash = FlashWith(img);
        for (unsigned int n : kBufferSizes)
            EXPECT_EQ(Validate(flash, n), c.expected) << c.what << " with a buffer of " << n;
    }
}

// A header with impossible lengths must be refused from its own 256 bytes. If the table were read
// first, a forged length could send the machine through the whole flash or beyond it.
TEST(StoreValidation, HostileHeaderStopsEarly)
{
    void (*hostile[])(StoreImage&) = {TableLength0, TableLength300, BvrPastFlash, TableWraps, BlockSize2p24};
    for (auto build : hostile) {
        StoreImage img;
        build(img);
        RamFlash ram = FlashWith(img);
        CountingFlash counting(ram, 128);
        for (unsigned int n : kBufferSizes) {
            // The count adds up over runs, so it is cleared before each buffer size.
            counting.Clear();
            EXPECT_EQ(Validate(counting, n), e_flashStoreInvalid);
            EXPECT_LE(counting.bytesRead, 256u);
        }
    }
}

TEST(StoreValidation, BufferSizeOutsideTheRangeIsInvalid)
{
    StoreImage img;
    img.Format(64);
    RamFlash flash = FlashWith(img);
    // 0 and 8 are too small, 512 is too large, and 48 lies within the range but is no power of
    // two.
    for (unsigned int n : {0u, 8u, 48u, 512u})
        EXPECT_EQ(Validate(flash, n), e_flashStoreInvalid) << n;
}

TEST(StoreValidation, ReadErrorIsNotAnInvalidStore)
{
    StoreImage img;
    ThreeUpdates(img);
    RamFlash ram = FlashWith(img);
    // One failing address for each part that validation reads: 0 is in the header, 300 in slot 0,
    // and the last is the top word of the log.
    for (long long at : {0LL, 300LL, (long long)img.LogTop()}) {
        PowerCutFlash flaky(ram);
        flaky.failReadsAt = at;
        for (unsigned int n : kBufferSizes)
            EXPECT_EQ(Validate(flaky, n), e_flashStoreReadError) << at << " " << n;
        // A new store for each address starts without anything read for the previous one.
        // CheckFormat reports the read error by name, while the bool of ValidateFormat can just
        // say no.
        FlashContainers store(&flaky);
        EXPECT_EQ(store.CheckFormat(), e_flashStoreReadError);
        EXPECT_FALSE(store.ValidateFormat(nullptr));
    }
    // The same image read without faults is valid, so the errors above came from the reads and not
    // from the content.
    FlashContainers store(&ram);
    FlashGeometry* g = nullptr;
    EXPECT_EQ(store.CheckFormat(&g), e_flashStoreValid);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->numBlocks, 128u);
    EXPECT_EQ(g->blockSize, 0x10000u);
    // CheckFormat hands over a geometry that the caller has to delete.
    delete g;
}

// ---------------------------------------------------------------- search and listing

namespace {

// Entries: 5 valid, 6 deleted, 7 valid, a free slot, then 8 "valid" behind it.
StoreImage MixedTable()
{
    // Slot 3 is skipped on purpose. It stays free and ends the used part, so the entry in slot 4
    // must not be found although its status says valid.
    StoreImage img;
    img.Format(8);
    img.Slot(0, 1, 5, 0x7F0000, 0x10000, "five");
    img.Slot(1, 0, 6, 0x7E0000, 0x10000, "six");
    img.Slot(2, 1, 7, 0x7D0000, 0x10000, "seven");
    img.Slot(4, 1, 8, 0x7C0000, 0x10000, "eight");
    img.Log(img.TableCrc());
    return img;
}

// Keeps the order of the list, so the comparisons check table order as well as content.
std::vector<unsigned int> Ids(const AppendContainerInfoList& list)
{
    std::vector<unsigned int> ids;
    for (const AppendContainerInfo* e : list)
        ids.push_back(e->GetID());
    return ids;
}

} // namespace

TEST(StoreSearch, DeletedSkippedFreeSlotEndsTheUsedPart)
{
    StoreImage img = MixedTable();
    RamFlash flash = FlashWith(img);
    for (unsigned int n : kBufferSizes) {
        FlashContainersState state;
        memset(&state, 0, sizeof(state));
        state.expectedFlashBytes = 0x800000;
        FlXBuffer buffer(n);
        // Searching continues with the state that validation filled in, so validation has to
        // succeed first with the same state and buffer.
        ASSERT_TRUE(FlashContainers_RunValidateFormat(&flash, &state, &buffer));
        EXPECT_TRUE(FlashContainers_RunFindContainer(&flash, &state, &buffer, 7)) << n;
        EXPECT_EQ(state.foundStart, 0x7D0000u);
        EXPECT_EQ(state.foundLength, 0x10000u);
        // Slot 2 begins at 768. The free slot behind it and the deleted one before it must not
        // shift this address.
        EXPECT_EQ(state.slotAddress, 256u + 2 * 256);
        // The three misses have different causes: 6 is deleted, 8 lies behind the free slot, and
        // 99 is nowhere in the table.
        EXPECT_FALSE(FlashContainers_RunFindContainer(&flash, &state, &buffer, 6)) << n;
        EXPECT_FALSE(FlashContainers_RunFindContainer(&flash, &state, &buffer, 8)) << n;
        EXPECT_FALSE(FlashContainers_RunFindContainer(&flash, &state, &buffer, 99)) << n;
    }
    FlashContainers store(&flash);
    std::unique_ptr<AppendContainerInfoList> list(store.GetAppendContainerInfoList(false, false));
    // The slot behind the free one is not part of the checksummed table.
    EXPECT_EQ(Ids(*list), (std::vector<unsigned int>{5, 7}));
    // The position is both input and output, and 0 means start at the beginning. The calls give
    // 256, then 768 because the deleted slot at 512 is passed over, and at the end false with the
    // position back at 0.
    unsigned int pos = 0, id = 0;
    ASSERT_TRUE(store.FindNextContainerTableEntry(&pos));
    EXPECT_EQ(pos, 256u);
    ASSERT_TRUE(store.FindNextContainerTableEntry(&pos));
    ASSERT_TRUE(store.GetContainerTableEntryFields(pos, nullptr, nullptr, nullptr, &id, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(id, 7u);
    EXPECT_FALSE(store.FindNextContainerTableEntry(&pos));
    EXPECT_EQ(pos, 0u);
    // 300 is not the start of a slot. The call refuses it and leaves the position as it was,
    // unlike the normal end, which sets it to 0.
    unsigned int bad = 300;
    EXPECT_FALSE(store.FindNextContainerTableEntry(&bad));
    EXPECT_EQ(bad, 300u);
    unsigned int size = 0;
    ASSERT_TRUE(store.GetMasterBlobSize(&size));
    // Header, log slot and BVR region take 256 bytes each, which is the 768; with 8 slots the
    // total is 2816.
    EXPECT_EQ(size, 8u * 256 + 768);
}

TEST(StoreSearch, ListedBlockRefusesContainer)
{
    StoreImage img;
    img.Format(4);
    // 0x7FFF00 / 0x10000 is 127, so this container lies in the last block. The second one, at
    // 0x7E0000, lies in block 126.
    img.Slot(0, 1, 1025, 0x7FFF00, 0x100, "top");
    img.Slot(1, 1, 1026, 0x7E0000, 0x100, "low");
    img.Log(img.TableCrc());
    const unsigned int bvr = img.TableEnd();
    for (unsigned int n : kBufferSizes) {
        for (int listed = 0; listed < 2; ++listed) {
            // The copy keeps the base image unlisted for the next buffer size.
            StoreImage copy = img;
            if (listed) {
                copy.Put32(bvr, 3);
                // No checksum is renewed after these two writes, and validation still has to pass:
                // the BVR region is outside both the header CRC and the table checksum.
                copy.Put32(bvr + 4, 127);
            }
            RamFlash flash = FlashWith(copy);
            FlashContainersState state;
            memset(&state, 0, sizeof(state));
            // expectedFlashBytes stays 0 here, and validation is expected to accept the store
            // without a size to compare with.
            FlXBuffer buffer(n);
            ASSERT_TRUE(FlashContainers_RunValidateFormat(&flash, &state, &buffer));
            EXPECT_EQ(FlashContainers_RunFindContainer(&flash, &state, &buffer, 1025), !listed) << n;
            // The flag separates a container refused because of its block from an id that is not
            // in the table.
            EXPECT_EQ((state.flags & FCS_FOUND_ON_LISTED_BLOCK) != 0, listed == 1) << n;
            EXPECT_TRUE(FlashContainers_RunFindContainer(&flash, &state, &buffer, 1026)) << n;
        }
    }
}

TEST(StoreListing, UniqueFiltersKeepTheFirst)
{
    StoreImage img;
    img.Format(8);
    img.Slot(0, 1, 5, 0x7F0000, 0x100, "a");
    img.Slot(1, 1, 5, 0x7E0000, 0x100, "b");
    img.Slot(2, 1, 6, 0x7D0000, 0x100, "a");
    img.Slot(3, 1, 7, 0x7C0000, 0x100, "");
    img.Slot(4, 1, 8, 0x7B0000, 0x100, "");
    img.Log(img.TableCrc());
    RamFlash flash = FlashWith(img);
    FlashContainers store(&flash);
    std::unique_ptr<AppendContainerInfoList> both(store.GetAppendContainerInfoList(true, true));
    // The second 5 repeats an id and 6 repeats the name "a", so both drop out. Empty names do not
    // count as repeats, which is why 7 and 8 both stay.
    EXPECT_EQ(Ids(*both), (std::vector<unsigned int>{5, 7, 8}));
    std::unique_ptr<AppendContainerInfoList> ids(store.GetAppendContainerInfoList(true, false));
    EXPECT_EQ(Ids(*ids), (std::vector<unsigned int>{5, 6, 7, 8}));
    std::unique_ptr<AppendContainerInfoList> all(store.GetAppendContainerInfoList(false, false));
    EXPECT_EQ(Ids(*all), (std::vector<unsigned int>{5, 5, 6, 7, 8}));
    EXPECT_STREQ(all->Item(1)->GetFriendlyName(), "b");
    // Two entries are called "a", so the name does not identify one and the lookup gives null. "b"
    // occurs once and is found.
    EXPECT_EQ(AppendContainerInfo::FindContainerTableEntryByFriendlyName("a", *all), nullptr);
    EXPECT_EQ(AppendContainerInfo::FindContainerTableEntryByFriendlyName("b", *all), all->Item(1));
}

TEST(StoreListing, EntriesOutsideTheDataAreaAreRefused)
{
    StoreImage img;
    img.Format(8);
    img.Slot(0, 1, 10, 0x7F0000, 0x10000, "ok");
    // The bad ranges fail in different ways. 0xFFFFFFF0 + 0x20 wraps to 0x10, 0x7FFFF0 + 0x20 is
    // 0x800010 and so 16 bytes too far, 0x100 lies in the blob that fills the first 2816 bytes,
    // and 0x10000 + 0xFFFFFFFF wraps to 0xFFFF.
    img.Slot(1, 1, 11, 0xFFFFFFF0, 0x20, "wraps");
    img.Slot(2, 1, 12, 0x7FFFF0, 0x20, "past the top");
    img.Slot(3, 1, 13, 0x100, 0x10, "inside the blob");
    img.Slot(4, 1, 14, 0x10000, 0xFFFFFFFF, "huge");
    img.Log(img.TableCrc());
    RamFlash flash = FlashWith(img);
    FlashContainers store(&flash);
    std::unique_ptr<AppendContainerInfoList> list(store.GetAppendContainerInfoList(false, false));
    EXPECT_EQ(Ids(*list), (std::vector<unsigned int>{10}));
    for (unsigned int id : {11u, 12u, 13u, 14u})
        EXPECT_FALSE(store.FindContainer(id, nullptr, nullptr, nullptr)) << id;
    // Building the list by hand goes around the filter of GetAppendContainerInfoList, so
    // extraction has to check the range itself. The list owns its entry. The 77 shows that a
    // refused call leaves the length untouched.
    AppendContainerInfoList forged(true);
    forged.Append(new AppendContainerInfo(0xFFFFFFF0, 0x20, 11, 1, 0, "x", nullptr));
    unsigned int n = 77;
    EXPECT_EQ(store.ExtractContainerTableEntryByID(11, forged, &n), nullptr);
    EXPECT_EQ(n, 77u);
}

TEST(StoreListing, ExtractToBufferAndFile)
{
    StoreImage img;
    img.Format(4);
    // 0x18000 bytes are one and a half pieces, and the range ends exactly at the top of the flash,
    // 0x800000.
    const unsigned int start = 0x7E8000, length = 0x18000; // spans two 64 KiB pieces
    for (unsigned int i = 0; i < length; ++i)
        img.bytes[start + i] = (unsigned char)(i * 7 + 3);
    img.Slot(0, 1, 1030, start, length, "data");
    img.Log(img.TableCrc());
    RamFlash flash = FlashWith(img);
    FlashContainers store(&flash);
    std::unique_ptr<AppendContainerInfoList> list(store.GetAppendContainerInfoList(true, true));
    unsigned int n = 0;
    // The caller owns the returned array.
    std::unique_ptr<unsigned char[]> data(store.ExtractContainerTableEntryByID(1030, *list, &n));
    ASSERT_TRUE(data);
    ASSERT_EQ(n, length);
    EXPECT_EQ(memcmp(data.get(), img.bytes.data() + start, length), 0);
    EXPECT_EQ(store.ExtractContainerTableEntryByID(1031, *list, &n), nullptr);

    std::string path = "/tmp/extract_" + std::to_string(getpid());
    ASSERT_TRUE(store.ExtractToFileOrBuffer(start, length, path.c_str(), nullptr));
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    // One byte more than expected, so that a file that came out too long shows up in the count
    // from fread.
    std::vector<unsigned char> file(length + 1);
    EXPECT_EQ(fread(file.data(), 1, file.size(), f), length);
    fclose(f);
    EXPECT_EQ(memcmp(file.data(), img.bytes.data() + start, length), 0);
    // Length 0 succeeds and must leave an empty file, replacing the content written just before.
    ASSERT_TRUE(store.ExtractToFileOrBuffer(start, 0, path.c_str(), nullptr));
    f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
    unlink(path.c_str());
    // 0x7FFFFF + 2 goes one byte past the flash. The call after it fails because its output file
    // cannot be created.
    EXPECT_FALSE(store.ExtractToFileOrBuffer(0x7FFFFF, 2, nullptr, data.get()));
    EXPECT_FALSE(store.ExtractToFileOrBuffer(start, 16, "/nonexistent-dir/x", nullptr));
}

TEST(StoreRecords, MetadataAndDownloadInfo)
{
    unsigned char md5[16];
    for (int i = 0; i < 16; ++i)
        md5[i] = (unsigned char)(0xA0 + i);
    FlashContainersMetadata a(1025, 2, 3, "Intro", 0x123456, md5);
    unsigned char got[16];
    unsigned int len = 0;
    ASSERT_TRUE(a.GetDLmd5sumLen(got, &len));
    EXPECT_EQ(len, 0x123456u);
    EXPECT_EQ(memcmp(got, md5, 16), 0);
    EXPECT_EQ(a.GetConfigData()[0], 0x01);
    EXPECT_EQ(a.GetConfigData()[20], 0x00);
    // 0x1000000 is the first length that needs more than 24 bits. It cannot be recorded, so
    // reading the download information back fails.
    FlashContainersMetadata tooLong(1025, 2, 3, "Intro", 0x1000000, md5);
    EXPECT_FALSE(tooLong.GetDLmd5sumLen(got, &len));
    FlashContainersMetadata copy(a);
    EXPECT_TRUE(copy == a);
    copy.SetID(1026);
    EXPECT_TRUE(copy != a);
    std::string longName(80, 'n');
    FlashContainersMetadata named(1, 0, 0, longName.c_str(), nullptr);
    // The name has 80 characters, and the first 64 are kept.
    EXPECT_EQ(strlen(named.GetFriendlyName()), 64u);
}
