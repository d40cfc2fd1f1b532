// Power-cut sweep: an insert is cut after each of its erases and programs in
// turn. Every outcome must be the old store, the new store, or a store that
// validation rejects; never a valid store with missing or wrong containers.
// The same scenarios then lose one program each, reported as done.
#include "FlashContainers.h"
#include "StoreContent.h"
#include "TestFlash.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// A small flash keeps the sweep quick: 32 blocks of 4 KiB.
const FlashGeometry kSmall(32, 0x1000);

std::vector<unsigned char> Pattern(unsigned int n, unsigned int seed)
{
    std::vector<unsigned char> v(n);
    for (unsigned int i = 0; i < n; ++i)
        v[i] = (unsigned char)(i * 13 + seed * 7 + 1);
    return v;
}

FlashContainersInsertInfo* Item(unsigned int id, unsigned int n)
{
    std::vector<unsigned char> d = Pattern(n, id);
    return new FlashContainersInsertInfo(n, d.data(), id, 3, 4, ("c" + std::to_string(id)).c_str(), nullptr);
}

// One operation on a store: builds its own lists from the store it is given.
typedef std::function<bool(FlashContainers&)> Operation;

bool InsertItems(FlashContainers& store, std::vector<std::pair<unsigned int, unsigned int>> items,
                 std::function<bool(const AppendContainerInfo&)> keepIf,
                 std::function<bool(const AppendContainerInfo&)> removeIf)
{
    std::unique_ptr<AppendContainerInfoList> table(store.GetAppendContainerInfoList(true, false));
    if (store.GetStoreState() == e_flashStoreReadError)
        return false;
    AppendContainerInfoList keep(false), remove(false);
    for (AppendContainerInfo* e : *table) {
        if (removeIf(*e))
            remove.Append(e);
        else if (keepIf(*e))
            keep.Append(e);
    }
    FlashContainersInsertInfoList insert(true);
    for (auto& it : items)
        insert.Append(Item(it.first, it.second));
    return store.Insert(kSmall, insert, 0, 0, keep, remove, nullptr);
}

auto All = [](const AppendContainerInfo&) { return true; };
auto None = [](const AppendContainerInfo&) { return false; };

// Old store: 2001 at the top, 2002 below it, 2003 below that.
void BuildOld(RamFlash& flash)
{
    flash.EraseWholeFlash();
    FlashContainers store(&flash, kSmall);
    ASSERT_TRUE(InsertItems(store, {{2001, 0x1800}, {2002, 0x2100}, {2003, 0x900}}, All, None));
}

void Sweep(const char* what, const std::function<void(RamFlash&)>& buildOld, const Operation& op,
           bool expectChange = true)
{
    RamFlash base(kSmall.numBlocks, kSmall.blockSize);
    buildOld(base);
    base.strict = true;
    const std::vector<unsigned char> oldImage = base.Bytes();
    const StoreContent oldContent = ReadContent(base, kSmall);

    // The uncut run gives the new store and the number of flash changes.
    RamFlash full = base;
    PowerCutFlash counter(full);
    {
        FlashContainers store(&counter, kSmall);
        ASSERT_TRUE(op(store)) << what;
    }
    const StoreContent newContent = ReadContent(full, kSmall);
    ASSERT_EQ(newContent.state, e_flashStoreValid) << what;
    if (expectChange) {
        ASSERT_FALSE(newContent == oldContent) << what;
    }
    const unsigned long long steps = counter.changes;
    ASSERT_GT(steps, 0u) << what;

    unsigned int sawOld = 0, sawNew = 0, sawInvalid = 0;
    for (unsigned long long k = 0; k <= steps; ++k) {
        RamFlash flash = base;
        flash.Bytes() = oldImage;
        PowerCutFlash cutting(flash);
        cutting.budget = (long long)k;
        bool ok;
        {
            FlashContainers store(&cutting, kSmall);
            ok = op(store);
        }
        const StoreContent after = ReadContent(flash, kSmall);
        if (after.state != e_flashStoreValid) {
            ++sawInvalid;
            EXPECT_FALSE(ok) << what << ": cut after " << k << " of " << steps << " reported success";
        } else if (after == newContent) {
            ++sawNew;
        } else if (after == oldContent) {
            ++sawOld;
            EXPECT_FALSE(ok && k < steps) << what << ": cut after " << k;
        } else {
            ADD_FAILURE() << what << ": cut after " << k << " of " << steps << " left a valid but wrong store: "
                          << Describe(after) << " (old " << Describe(oldContent) << ", new "
                          << Describe(newContent) << ")";
        }
        if (k == steps) {
            EXPECT_TRUE(ok && after == newContent) << what;
        }
    }
    EXPECT_GT(sawNew, 0u) << what;
    EXPECT_GT(sawOld + sawInvalid, 0u) << what;
}

// The old store with 2002 removed: the gap forces a repack when 2001 and
// 2003 are kept.
void BuildOldWithGap(RamFlash& flash)
{
    BuildOld(flash);
    FlashContainers store(&flash, kSmall);
    ASSERT_TRUE(InsertItems(store, {}, [](const AppendContainerInfo& e) { return e.GetID() != 2002; },
                            [](const AppendContainerInfo& e) { return e.GetID() == 2002; }));
}

void BuildZeroed(RamFlash& flash)
{
    std::fill(flash.Bytes().begin(), flash.Bytes().end(), 0x00);
}

bool InsertBelowKept(FlashContainers& s)
{
    return InsertItems(s, {{3001, 0x1200}, {3002, 0x30}}, All, None);
}

bool Replace2003ByLarger(FlashContainers& s)
{
    return InsertItems(s, {{3001, 0x2400}}, All, [](const AppendContainerInfo& e) { return e.GetID() == 2003; });
}

bool InsertWithRepack(FlashContainers& s)
{
    std::unique_ptr<AppendContainerInfoList> t(s.GetAppendContainerInfoList(true, false));
    FlashContainersInsertInfoList probe(true);
    probe.Append(Item(3001, 0x1C000));
    bool repack = false;
    if (!FlashContainers::CouldFit(kSmall, probe, 0, 0, *t, &repack) || !repack)
        return false; // the scenario must need a repack
    return InsertItems(s, {{3001, 0x1C000}}, All, None);
}

bool RemoveAll(FlashContainers& s)
{
    return InsertItems(s, {}, None, All);
}

bool FirstInsert(FlashContainers& s)
{
    return InsertItems(s, {{3001, 0x1100}}, All, None);
}

// Nearly full: the new data reaches into the first block, the master blob's.
bool InsertIntoTheBlobsBlocks(FlashContainers& s)
{
    if (!InsertItems(s, {{3001, 0x1B000}}, All, None))
        return false;
    std::unique_ptr<AppendContainerInfoList> t(s.GetAppendContainerInfoList(true, false));
    const AppendContainerInfo* e = AppendContainerInfo::FindContainerTableEntryByID(3001, *t);
    return e && e->GetStartAddress() < kSmall.blockSize; // the scenario must share the block
}

bool Delete2002(FlashContainers& s)
{
    return s.DeleteContainer(2002);
}

} // namespace

TEST(StorePowerCut, InsertIntoFreeSpace)
{
    Sweep("insert below the kept data", BuildOld, InsertBelowKept);
}

TEST(StorePowerCut, InsertReplacingContainers)
{
    Sweep("replace 2003 by a larger container", BuildOld, Replace2003ByLarger);
}

TEST(StorePowerCut, InsertWithRepack)
{
    Sweep("repack", BuildOldWithGap, InsertWithRepack);
}

TEST(StorePowerCut, RemoveEverything)
{
    Sweep("remove all", BuildOld, RemoveAll);
}

TEST(StorePowerCut, InsertOnInvalidStore)
{
    Sweep("first insert on a never-erased flash", BuildZeroed, FirstInsert);
}

TEST(StorePowerCut, DataSharesTheTableBlocks)
{
    Sweep("data in the blob's block", BuildOld, InsertIntoTheBlobsBlocks);
}

// Every write is read back: a flash that reports a program done without
// storing it fails the operation, whichever program it loses, and leaves the
// old store, the new one or a store that does not validate.
TEST(StoreLostWrite, EveryLostProgramFailsTheOperation)
{
    struct Case {
        const char* what;
        void (*buildOld)(RamFlash&);
        Operation op;
    };
    const Case cases[] = {
        {"insert below the kept data", BuildOld, InsertBelowKept},
        {"replace 2003 by a larger container", BuildOld, Replace2003ByLarger},
        {"repack", BuildOldWithGap, InsertWithRepack},
        {"remove all", BuildOld, RemoveAll},
        {"first insert on a never-erased flash", BuildZeroed, FirstInsert},
        {"data in the blob's block", BuildOld, InsertIntoTheBlobsBlocks},
        {"delete 2002", BuildOld, Delete2002},
    };
    for (const Case& c : cases) {
        RamFlash base(kSmall.numBlocks, kSmall.blockSize);
        c.buildOld(base);
        const StoreContent oldContent = ReadContent(base, kSmall);
        RamFlash full = base;
        PowerCutFlash counter(full);
        {
            FlashContainers store(&counter, kSmall);
            ASSERT_TRUE(c.op(store)) << c.what;
        }
        const StoreContent newContent = ReadContent(full, kSmall);
        ASSERT_GT(counter.programs, 0u) << c.what;
        for (unsigned long long k = 0; k < counter.programs; ++k) {
            RamFlash flash = base;
            PowerCutFlash losing(flash);
            losing.loseProgram = (long long)k;
            bool ok;
            {
                FlashContainers store(&losing, kSmall);
                ok = c.op(store);
            }
            EXPECT_FALSE(ok) << c.what << ": program " << k << " of " << counter.programs << " lost unnoticed";
            const StoreContent after = ReadContent(flash, kSmall);
            EXPECT_TRUE(after.state != e_flashStoreValid || after == oldContent || after == newContent)
                << c.what << ": program " << k << " lost left a valid but wrong store: " << Describe(after);
        }
    }
}
