// Writing the container store: formatting, the checksum log, deletion,
// capacity and insertion with repacking.
#include "CVDeviceProgressCallbackHandler.h"
#include "FlashContainers.h"
#include "SimFlash.h"
#include "StoreContent.h"
#include "StoreImage.h"
#include "TestFlash.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

namespace {

// 128 * 0x10000 is 0x800000 bytes, the size the address sums in these tests start from.
const FlashGeometry kGeometry(128, 0x10000);

// The term i >> 8 makes neighbouring 256-byte pages differ, so data written one page off does not
// compare equal. Using the id as seed also separates the containers of a test from each other.
std::vector<unsigned char> Pattern(unsigned int n, unsigned int seed)
{
    std::vector<unsigned char> v(n);
    for (unsigned int i = 0; i < n; ++i)
        v[i] = (unsigned char)((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
    return v;
}

// The local vector ends with this function, so the returned object must hold its own bytes. The
// caller owns that object; the tests hand it to a list created with true.
FlashContainersInsertInfo* Item(unsigned int id, unsigned int n, const char* name = "")
{
    std::vector<unsigned char> d = Pattern(n, id);
    return new FlashContainersInsertInfo(n, d.data(), id, 1, 2, name, nullptr);
}

// Both filters are off, so a repeated id or name would show up in the result.
std::vector<unsigned int> TableIds(FlashContainers& store)
{
    std::unique_ptr<AppendContainerInfoList> list(store.GetAppendContainerInfoList(false, false));
    std::vector<unsigned int> ids;
    for (const AppendContainerInfo* e : *list)
        ids.push_back(e->GetID());
    return ids;
}

// Works for containers made by Item, because the expected bytes are computed again from the
// entry's id and length. A new store object does the reading, which keeps it apart from anything
// the tested store has in memory.
bool DataIs(FlashIface& flash, const AppendContainerInfo& e)
{
    std::vector<unsigned char> got(e.GetNumDataBytes());
    FlashContainers store(&flash);
    return store.ExtractToFileOrBuffer(e.GetStartAddress(), e.GetNumDataBytes(), nullptr, got.data())
        && got == Pattern(e.GetNumDataBytes(), e.GetID());
}

// Keeps each reported percentage in order, so that a test can look at the first and the last one.
struct Recorder : CVDeviceProgressCallbackHandler {
    std::vector<float> values;
    void ReportProgress(float percent) override { values.push_back(percent); }
};

} // namespace

TEST(StoreFormat, ReformatWritesAnEmptyStoreAndKeepsTheBlockTail)
{
    RamFlash flash;
    // In strict mode a program must follow an erase, so a rewrite that skips the erase cannot pass
    // as a success.
    flash.strict = true;
    flash.EraseWholeFlash();
    // The blob for 64 slots ends at 64 * 256 + 768 = 17152, in the middle of block 0. Erasing that
    // block for the header also wipes this tail, so Reformat has to save it and write it back. The
    // values stay below 0x80 and so differ from erased bytes.
    for (unsigned int i = 17152; i < 0x10000; ++i)
        flash.Bytes()[i] = (unsigned char)(i & 0x7F);
    FlashContainers store(&flash);
    ASSERT_TRUE(store.Reformat(kGeometry, 64));
    StoreImage expected;
    expected.Format(64);
    EXPECT_EQ(memcmp(flash.Bytes().data(), expected.bytes.data(), 17152), 0);
    EXPECT_EQ(expected.Get16(254), 0x2AA2);
    // The top log word is at 16894. A checksum started from 0 over no bytes is 0, which fits a
    // table without entries.
    EXPECT_EQ(flash.Bytes()[256 + 64 * 256 + 254], 0x00); // top log word 0x0000
    for (unsigned int i = 17152 - 256; i < 17152; ++i)
        ASSERT_EQ(flash.Bytes()[i], 0xFF) << i; // the BVR region is empty
    for (unsigned int i = 17152; i < 0x10000; ++i)
        ASSERT_EQ(flash.Bytes()[i], (unsigned char)(i & 0x7F)) << i;
    unsigned int size = 0;
    ASSERT_TRUE(store.GetMasterBlobSize(&size));
    EXPECT_EQ(size, 17152u);

    std::vector<unsigned char> before = flash.Bytes();
    // A table without slots and a geometry of 0x400000 bytes, half of this flash, are both refused
    // before the first write.
    EXPECT_FALSE(store.Reformat(kGeometry, 0));
    EXPECT_FALSE(store.Reformat(FlashGeometry(64, 0x10000), 8)); // not this flash
    EXPECT_TRUE(flash.Bytes() == before);

    // 300 slots span two blocks.
    flash.Bytes()[77568 + 5] = 0x42;
    ASSERT_TRUE(store.Reformat(kGeometry, 300));
    expected.Format(300);
    EXPECT_EQ(expected.Get16(254), 0x497F);
    EXPECT_EQ(memcmp(flash.Bytes().data(), expected.bytes.data(), 77568), 0);
    EXPECT_EQ(flash.Bytes()[77568 + 5], 0x42);
    EXPECT_TRUE(FlashContainers(&flash).ValidateFormat(nullptr));
}

TEST(StoreFormat, LogNeverTakesTheFirstFreeStatusWord)
{
    RamFlash flash;
    flash.EraseWholeFlash();
    FlashContainers store(&flash);
    ASSERT_TRUE(store.Reformat(kGeometry, 1));
    // The master data is fetched before the low-level write calls, here and in AppendAndDelete.
    ASSERT_TRUE(store.GetCachedMasterData());
    FlXBuffer blob(1024);
    ASSERT_TRUE(flash.ReadBytes(0, &blob));
    // Words from the top (766) down to 258 (above slot 0's status word): the
    // top one was written by formatting.
    unsigned int accepted = 0;
    // Each accepted call uses up one log word, so the loop ends when the store refuses to go
    // lower.
    while (store.WriteNewCTRchecksum(&blob))
        ++accepted;
    // From 258 to 766 there are (766 - 258) / 2 + 1 = 255 words, and formatting has taken one of
    // them.
    EXPECT_EQ(accepted, 254u);
    // If the log took the status word of slot 0 at 256, that slot would no longer read as free and
    // the used part would have no end.
    EXPECT_EQ(flash.Bytes()[256], 0xFF);
    EXPECT_EQ(flash.Bytes()[257], 0xFF);
    EXPECT_TRUE(FlashContainers(&flash).ValidateFormat(nullptr));
}

TEST(StoreFormat, AppendAndDelete)
{
    RamFlash flash;
    flash.EraseWholeFlash();
    FlashContainers store(&flash);
    ASSERT_TRUE(store.Reformat(kGeometry, 4));
    ASSERT_TRUE(store.GetCachedMasterData());
    // 4 * 256 + 768 is 1792 bytes, the whole blob of a four-slot store.
    FlXBuffer blob(4 * 256 + 768);
    ASSERT_TRUE(flash.ReadBytes(0, &blob));
    AppendContainerInfoList entries(true);
    entries.Append(new AppendContainerInfo(0x7F0000, 0x10000, 1025, 1, 0, "a", nullptr));
    entries.Append(new AppendContainerInfo(0x7E0000, 0x10000, 1026, 1, 0, "b", nullptr));
    // The entries describe containers whose data is never written. That is enough here, as the
    // test looks at the table alone.
    ASSERT_TRUE(store.AppendContainerTable(&blob, entries));
    store.Reset();
    EXPECT_EQ(TableIds(store), (std::vector<unsigned int>{1025, 1026}));
    AppendContainerInfoList three(true);
    for (int i = 0; i < 3; ++i)
        three.Append(new AppendContainerInfo(0x700000, 1, 2000 + i, 1, 0, "", nullptr));
    // Two of the four slots are taken. Three more entries would need a fifth slot, and that place
    // belongs to the log, so the call refuses the list.
    EXPECT_FALSE(store.AppendContainerTable(&blob, three)); // the log slot is never taken

    std::vector<unsigned char> before = flash.Bytes();
    // An unknown id must not cost an erase or a write, not even a new log word.
    EXPECT_FALSE(store.DeleteContainer(999));
    EXPECT_TRUE(flash.Bytes() == before);
    ASSERT_TRUE(store.DeleteContainer(1025));
    store.Reset();
    EXPECT_EQ(TableIds(store), (std::vector<unsigned int>{1026}));
    EXPECT_FALSE(store.FindContainer(1025, nullptr, nullptr, nullptr));
}

TEST(StoreInsert, CouldFitTable)
{
    // The table gets one slot for the new container, one for the kept one and three spare, plus
    // the fixed 768 bytes: 2048 in total.
    const unsigned int M3 = (3 + 1 + 1) * 256 + 768;
    struct {
        const char* what;
        unsigned int insertBytes, extra, reserve, keepStart, keepBytes;
        bool fits, repack;
    } cases[] = {
        {"100 bytes, nothing kept", 100, 3, 30720, 0, 0, true, false},
        {"whole flash", 0x800000, 0, 0, 0, 0, false, false},
        {"kept at the top leave M + T", 0x1000, 3, 0, M3 + 0x1000, 0x800000 - (M3 + 0x1000), true, false},
        {"one byte fewer", 0x1000, 3, 0, M3 + 0x1000 - 1, 0x100, true, true},
        {"reserve below the data", 0x1000, 3, 0x100, M3 + 0x1000, 0x100, true, true},
        {"reserve beyond capacity", 0x1000, 3, 0x7FF000, 0x400000, 0x1000, false, false},
    };
    for (const auto& c : cases) {
        FlashContainersInsertInfoList insert(true);
        std::vector<unsigned char> data(c.insertBytes, 0);
        insert.Append(new FlashContainersInsertInfo(c.insertBytes, data.data(), 1025, 0, 0, "", nullptr));
        AppendContainerInfoList keep(true);
        if (c.keepBytes)
            keep.Append(new AppendContainerInfo(c.keepStart, c.keepBytes, 1030, 0, 0, "", nullptr));
        // Preset to true, so a result of false must have been written by the call. The value is
        // compared only where the containers fit.
        bool repack = true;
        EXPECT_EQ(FlashContainers::CouldFit(kGeometry, insert, c.extra, c.reserve, keep, &repack), c.fits) << c.what;
        if (c.fits) {
            EXPECT_EQ(repack, c.repack) << c.what;
        }
    }
}

TEST(StoreInsert, PriorityContainersComeFirst)
{
    RamFlash flash;
    flash.strict = true; // every program must follow an erase
    flash.EraseWholeFlash();
    FlashContainers store(&flash);
    FlashContainersInsertInfoList insert(true);
    insert.Append(Item(7, 0x1234, "seven"));
    insert.Append(Item(1001, 0x300, "pb"));
    // 1000 and 1001 are given last but must come first in the table, so the order of the insert
    // list does not decide their place.
    insert.Append(Item(1000, 0x60));
    AppendContainerInfoList none;
    Recorder progress;
    ASSERT_TRUE(store.Insert(kGeometry, insert, 0, 0, none, none, &progress));
    EXPECT_EQ(TableIds(store), (std::vector<unsigned int>{1000, 1001, 7}));
    std::unique_ptr<AppendContainerInfoList> list(store.GetAppendContainerInfoList(true, true));
    // The three containers are stacked downwards from the top without gaps. 0x60 + 0x300 + 0x1234
    // is 0x1594, so container 7, the lowest, starts at 0x7FEA6C.
    EXPECT_EQ(list->Item(2)->GetStartAddress(), 0x800000u - 0x1234 - 0x300 - 0x60);
    for (const AppendContainerInfo* e : *list)
        EXPECT_TRUE(DataIs(flash, *e)) << e->GetID();
    ASSERT_FALSE(progress.values.empty());
    // Reports made during the insert lie above 5 and end at 95 at most.
    EXPECT_GT(progress.values.front(), 5.0f);
    EXPECT_LE(progress.values.back(), 95.0f);
    unsigned int size = 0;
    ASSERT_TRUE(store.GetMasterBlobSize(&size));
    // With no extra slots requested, three entries give a blob of 1536 bytes.
    EXPECT_EQ(size, 3u * 256 + 768); // the table has exactly its entries
}

TEST(StoreInsert, RepackKeepsTopChainAndMovesTheRest)
{
    RamFlash flash;
    flash.strict = true;
    flash.EraseWholeFlash();
    FlashContainers store(&flash);
    AppendContainerInfoList none;
    {
        FlashContainersInsertInfoList first(true);
        // A takes the top of the flash, from 0x7F8000 to 0x800000.
        first.Append(Item(1025, 0x8000, "A"));
        ASSERT_TRUE(store.Insert(kGeometry, first, 0, 0, none, none, nullptr));
    }
    {
        // B and a gap-maker C below A; C is removed afterwards, leaving a gap above B.
        std::unique_ptr<AppendContainerInfoList> keep(store.GetAppendContainerInfoList(true, false));
        FlashContainersInsertInfoList second(true);
        second.Append(Item(1026, 0x200000, "B"));
        // C goes right below A, from 0x208000 to 0x7F8000, and B below that, from 0x8000 to
        // 0x208000. Taking C out later leaves a gap of 0x5F0000 bytes between A and B.
        second.Append(Item(1027, 0x5F0000, "C"));
        ASSERT_TRUE(store.Insert(kGeometry, second, 0, 0, *keep, none, nullptr));
    }
    std::unique_ptr<AppendContainerInfoList> table(store.GetAppendContainerInfoList(true, false));
    // These copies keep the old addresses for the comparisons at the end.
    AppendContainerInfo a(*AppendContainerInfo::FindContainerTableEntryByID(1025, *table));
    AppendContainerInfo b(*AppendContainerInfo::FindContainerTableEntryByID(1026, *table));
    // Lists created with false do not own their entries. They have to be that way here, because a
    // and b are local objects and the entry for C belongs to the table list, which must outlive
    // the insert.
    AppendContainerInfoList keep(false), remove(false);
    keep.Append(&a);
    keep.Append(&b);
    remove.Append(AppendContainerInfo::FindContainerTableEntryByID(1027, *table));
    FlashContainersInsertInfoList third(true);
    // D would fit into the gap, but new data is placed below the kept containers, and beneath B
    // there are fewer than 0x8000 bytes. Hence B has to move.
    third.Append(Item(1028, 0x300000, "D"));
    bool repack = false;
    ASSERT_TRUE(FlashContainers::CouldFit(kGeometry, third, 0, 0, keep, &repack));
    ASSERT_TRUE(repack);
    ASSERT_TRUE(store.Insert(kGeometry, third, 0, 0, keep, remove, nullptr));

    std::unique_ptr<AppendContainerInfoList> after(store.GetAppendContainerInfoList(true, false));
    const AppendContainerInfo* na = AppendContainerInfo::FindContainerTableEntryByID(1025, *after);
    const AppendContainerInfo* nb = AppendContainerInfo::FindContainerTableEntryByID(1026, *after);
    const AppendContainerInfo* nd = AppendContainerInfo::FindContainerTableEntryByID(1028, *after);
    ASSERT_TRUE(na && nb && nd);
    EXPECT_EQ(AppendContainerInfo::FindContainerTableEntryByID(1027, *after), nullptr);
    // A touches the top of the flash and needs no move. D then runs from 0x4F8000 to 0x7F8000 and
    // B from 0x2F8000 to 0x4F8000.
    EXPECT_EQ(na->GetStartAddress(), a.GetStartAddress()); // stays in place
    EXPECT_EQ(nd->GetEndAddress(), a.GetStartAddress());   // new data right below A
    EXPECT_EQ(nb->GetEndAddress(), nd->GetStartAddress()); // B rewritten right below it
    // Moving B changes its address and nothing else that describes it.
    EXPECT_TRUE(nb->GetMetadata() == b.GetMetadata());
    for (const AppendContainerInfo* e : *after)
        EXPECT_TRUE(DataIs(flash, *e)) << e->GetID();
}

// A kept container that must move but cannot be read fails the insert
// before anything is written: it is never replaced by an empty one.
TEST(StoreInsert, RepackWithUnreadableKeptContainerWritesNothing)
{
    RamFlash ram;
    ram.EraseWholeFlash();
    AppendContainerInfoList none;
    {
        FlashContainers store(&ram);
        FlashContainersInsertInfoList first(true);
        first.Append(Item(1025, 0x8000, "A"));
        first.Append(Item(1026, 0x100000, "gap"));
        first.Append(Item(1027, 0x100000, "B"));
        ASSERT_TRUE(store.Insert(kGeometry, first, 0, 0, none, none, nullptr));
    }
    // This snapshot is compared at the end, next to the count of changes: the count would also
    // reveal a write that stores the same bytes again.
    const std::vector<unsigned char> before = ram.Bytes();
    PowerCutFlash flash(ram);
    FlashContainers store(&flash);
    std::unique_ptr<AppendContainerInfoList> table(store.GetAppendContainerInfoList(true, false));
    AppendContainerInfoList keep(false), remove(false);
    keep.Append(AppendContainerInfo::FindContainerTableEntryByID(1025, *table));
    keep.Append(AppendContainerInfo::FindContainerTableEntryByID(1027, *table));
    remove.Append(AppendContainerInfo::FindContainerTableEntryByID(1026, *table));
    FlashContainersInsertInfoList big(true);
    // Container 1025 starts at 0x5F8000, too low for 0x600000 new bytes beneath it. Together with
    // the 0x108000 kept bytes they still fit into the flash, so a repack is the way.
    big.Append(Item(1028, 0x600000, "big"));
    bool repack = false;
    ASSERT_TRUE(FlashContainers::CouldFit(kGeometry, big, 0, 0, keep, &repack));
    ASSERT_TRUE(repack);
    // 1027 sits at the top and stays; 1025, below the gap, has to move.
    ASSERT_EQ(keep.Item(1)->GetEndAddress(), 0x800000u);
    // The address lies inside the data of 1025 and not in the table. The store therefore reads as
    // valid, and the failure comes when the data to be moved is fetched.
    flash.failReadsAt = (long long)keep.Item(0)->GetStartAddress() + 5;
    EXPECT_FALSE(store.Insert(kGeometry, big, 0, 0, keep, remove, nullptr));
    EXPECT_EQ(flash.changes, 0u);
    EXPECT_TRUE(ram.Bytes() == before);
}

TEST(StoreInsert, RemovalOnlyAndRemoveAll)
{
    RamFlash flash;
    flash.EraseWholeFlash();
    FlashContainers store(&flash);
    AppendContainerInfoList none;
    FlashContainersInsertInfoList insert(true);
    insert.Append(Item(1025, 0x100));
    insert.Append(Item(1026, 0x100));
    ASSERT_TRUE(store.Insert(kGeometry, insert, 0, 0, none, none, nullptr));
    std::unique_ptr<AppendContainerInfoList> table(store.GetAppendContainerInfoList(true, false));
    AppendContainerInfoList keep(false), remove(false);
    keep.Append(table->Item(1));
    remove.Append(table->Item(0));
    FlashContainersInsertInfoList nothing(true);
    // With an empty insert list the call still has work to do: it drops 1025 from the table and
    // keeps 1026.
    ASSERT_TRUE(store.Insert(kGeometry, nothing, 0, 0, keep, remove, nullptr));
    EXPECT_EQ(TableIds(store), (std::vector<unsigned int>{1026}));

    std::unique_ptr<AppendContainerInfoList> rest(store.GetAppendContainerInfoList(true, false));
    // Now nothing is kept or inserted, and the entries still on flash are all removed.
    ASSERT_TRUE(store.Insert(kGeometry, nothing, 0, 0, none, *rest, nullptr));
    FlashContainers check(&flash);
    EXPECT_TRUE(check.ValidateFormat(nullptr)); // valid and empty, not left invalid
    EXPECT_TRUE(TableIds(check).empty());
}

// A table whose checksum is 0xFFFF cannot be logged below the top word: the
// insert must still end with a valid store holding exactly the new entry.
TEST(StoreInsert, TableChecksumOfFFFF)
{
    // 0xFFFF is also what an erased log word reads, so a logged checksum of that value would look
    // like the empty end of the log.
    const unsigned int id = 1025, n = 0x100;
    std::string name;
    // Tries three-byte names until the table checksum comes out as 0xFFFF. No byte may be 0, as
    // that would end the name early. 255 * 255 * 3 gives 195075 candidates for 65536 possible
    // checksums.
    for (unsigned int x = 1; x < 256 && name.empty(); ++x)
        for (unsigned int y = 1; y < 256 && name.empty(); ++y)
            for (unsigned int z = 1; z < 4 && name.empty(); ++z) {
                // A small image is enough, because a one-slot blob takes 1024 bytes and building
                // it is repeated for each candidate.
                StoreImage img(0x2000);
                img.Format(1);
                std::string candidate = {(char)x, (char)y, (char)z};
                // This has to match the entry that Insert writes: a single container of 0x100
                // bytes at the top starts at 0x7FFF00, and 1 and 2 are the values that Item
                // passes. Any difference would change the checksum and miss the case.
                img.Slot(0, 1, id, 0x800000 - n, n, candidate, 1, 2);
                if (img.TableCrc() == 0xFFFF)
                    name = candidate;
            }
    ASSERT_FALSE(name.empty());
    RamFlash flash;
    flash.EraseWholeFlash();
    FlashContainers store(&flash);
    FlashContainersInsertInfoList insert(true);
    insert.Append(Item(id, n, name.c_str()));
    AppendContainerInfoList none;
    ASSERT_TRUE(store.Insert(kGeometry, insert, 0, 0, none, none, nullptr));
    // A second store object judges the result from the flash, not from what the first one
    // remembers.
    FlashContainers check(&flash);
    ASSERT_TRUE(check.ValidateFormat(nullptr));
    std::unique_ptr<AppendContainerInfoList> list(check.GetAppendContainerInfoList(false, false));
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_STREQ(list->Item(0)->GetFriendlyName(), name.c_str());
    EXPECT_TRUE(DataIs(flash, *list->Item(0)));
}

TEST(StoreInsert, RefusesWithoutWriting)
{
    RamFlash ram;
    ram.EraseWholeFlash();
    AppendContainerInfoList none;
    {
        FlashContainers store(&ram);
        FlashContainersInsertInfoList insert(true);
        insert.Append(Item(1025, 0x1000));
        insert.Append(Item(1026, 0x1000));
        ASSERT_TRUE(store.Insert(kGeometry, insert, 0, 0, none, none, nullptr));
    }
    const std::vector<unsigned char> before = ram.Bytes();
    PowerCutFlash flash(ram);
    FlashContainers store(&flash);
    std::unique_ptr<AppendContainerInfoList> table(store.GetAppendContainerInfoList(true, false));

    // A read error is not an invalid store: nothing is reformatted.
    flash.failReadsAt = 300;
    FlashContainersInsertInfoList one(true);
    one.Append(Item(1027, 0x10));
    EXPECT_FALSE(store.Insert(kGeometry, one, 0, 0, *table, none, nullptr));
    // -1 switches the fault off, so the refusals below have causes other than a read error.
    flash.failReadsAt = -1;

    // An id that stays on flash cannot be inserted again.
    FlashContainersInsertInfoList dup(true);
    dup.Append(Item(1025, 0x10));
    EXPECT_FALSE(store.Insert(kGeometry, dup, 0, 0, *table, none, nullptr));

    // The new table would reach into the new data: a container that is
    // neither kept nor removed stays and needs a slot CouldFit did not count.
    AppendContainerInfoList keepLow(false);
    keepLow.Append(AppendContainerInfo::FindContainerTableEntryByID(1025, *table));
    unsigned int low = keepLow.Item(0)->GetStartAddress();
    FlashContainersInsertInfoList fill(true);
    // CouldFit counts two slots, one new and one kept, so the data fills the space above a blob of
    // 2 * 256 + 768 = 1280 bytes. Container 1026 still occupies a third slot, which makes the real
    // blob 256 bytes longer than the space left for it.
    std::vector<unsigned char> zeros(low - (1 + 1) * 256 - 768, 0);
    fill.Append(new FlashContainersInsertInfo((unsigned int)zeros.size(), zeros.data(), 1030, 0, 0, "", nullptr));
    bool repack = true;
    ASSERT_TRUE(FlashContainers::CouldFit(kGeometry, fill, 0, 0, keepLow, &repack));
    ASSERT_FALSE(repack);
    EXPECT_FALSE(store.Insert(kGeometry, fill, 0, 0, keepLow, none, nullptr));

    // A kept container that is not in the table.
    AppendContainerInfoList ghost(true);
    // The id 4242 has no slot, so there is nothing the insert could keep.
    ghost.Append(new AppendContainerInfo(0x400000, 0x10, 4242, 0, 0, "", nullptr));
    EXPECT_FALSE(store.Insert(kGeometry, one, 0, 0, ghost, none, nullptr));

    EXPECT_EQ(flash.changes, 0u);
    EXPECT_TRUE(ram.Bytes() == before);
}

// A read error while the insert looks at the store says nothing about the
// store: it is never taken for an invalid store and rebuilt. The keep list is
// empty, so nothing else refuses the insert: it goes on only if the store
// read fine.
TEST(StoreInsert, ReadErrorOnTheStoreIsNeverTakenForAnInvalidStore)
{
    struct Case {
        const char* what;
        long long at;
        // With a single failure the next read of the same place succeeds and shows a valid store.
        // The first error must therefore decide the outcome by itself.
        long long failures; // -1: every read there fails
    };
    const Case cases[] = {
        {"header read fails once", 10, 1},
        {"table read fails once", 300, 1},
        {"table reads keep failing", 300, -1},
    };
    for (const Case& c : cases) {
        RamFlash ram;
        ram.EraseWholeFlash();
        AppendContainerInfoList none;
        {
            FlashContainers store(&ram);
            FlashContainersInsertInfoList insert(true);
            insert.Append(Item(1025, 0x1000));
            insert.Append(Item(1026, 0x1000));
            ASSERT_TRUE(store.Insert(kGeometry, insert, 0, 0, none, none, nullptr));
        }
        const std::vector<unsigned char> before = ram.Bytes();
        PowerCutFlash flash(ram);
        FlashContainers store(&flash);
        flash.failReadsAt = c.at;
        // Set after the first store was written through the plain RAM flash, so the faults hit the
        // second insert alone.
        flash.readFailuresLeft = c.failures;
        FlashContainersInsertInfoList one(true);
        one.Append(Item(1027, 0x10));
        EXPECT_FALSE(store.Insert(kGeometry, one, 0, 0, none, none, nullptr)) << c.what;
        EXPECT_EQ(flash.changes, 0u) << c.what;
        EXPECT_TRUE(ram.Bytes() == before) << c.what;
        // Without this check the case would also pass if the insert were refused for some other
        // reason before reaching the faulty address.
        EXPECT_GT(flash.readsFailed, 0u) << c.what << ": the read error was never reached";
    }
}

TEST(StoreInsert, InvalidStoreIsFormatted)
{
    // Filled with zeros, the flash has no valid header, and its bits cannot be programmed back to
    // 1 without an erase.
    RamFlash flash(128, 0x10000, 0x00); // a never-erased flash
    FlashContainers store(&flash);
    EXPECT_EQ(store.CheckFormat(), e_flashStoreInvalid);
    FlashContainersInsertInfoList insert(true);
    // 0x20000 bytes span two blocks at the top, so data blocks have to be erased as well as the
    // one with the header.
    insert.Append(Item(1025, 0x20000));
    AppendContainerInfoList none;
    ASSERT_TRUE(store.Insert(kGeometry, insert, 0, 0, none, none, nullptr));
    std::unique_ptr<AppendContainerInfoList> list(store.GetAppendContainerInfoList(true, true));
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_TRUE(DataIs(flash, *list->Item(0)));
}

TEST(StoreInsert, SelfTestOnSimFlash)
{
    std::string path = "/tmp/selftest_" + std::to_string(getpid()) + ".img";
    // Removes an image left by an earlier process with the same id, so the self-test starts from a
    // new file.
    unlink(path.c_str());
    {
        // The inner braces end the flash object before the file is unlinked.
        SimFlash flash(path.c_str(), true, 128, 0x10000);
        EXPECT_TRUE(FlashContainers::SelfTest(&flash));
        FlashContainers store(&flash);
        std::vector<unsigned int> ids = TableIds(store);
        // An empty table would let the loop below pass without checking anything.
        ASSERT_FALSE(ids.empty());
        for (unsigned int id : ids)
            EXPECT_EQ(id % 2, 1u); // the first of each pair was deleted
    }
    unlink(path.c_str());
}
