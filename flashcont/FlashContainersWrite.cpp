// Writing the container store: formatting, table updates and insertion.
//
// Insertion never leaves a store that validates with the wrong content. The
// new data goes to flash first (into free space, or after the old store was
// made invalid when the writes touch anything the old store still uses); the
// new master blob is then written with its header last, so the store turns
// valid only with the final table in place. Every write is read back.

#include "CVDeviceProgressCallbackHandler.h"
#include "FlashContainers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

const unsigned int kHeaderBytes = 256;
const unsigned int kSlotBytes = 256;
// Runs of 0xFF shorter than this inside a write are written along (a no-op
// on NOR) rather than splitting the transfer.
const unsigned int kMinSkippedRun = 64;

bool Overlaps(unsigned long long a0, unsigned long long a1, unsigned long long b0, unsigned long long b1)
{
    return a0 < b1 && b0 < a1;
}

bool SameGeometry(const FlashGeometry& a, const FlashGeometry& b)
{
    return a.numBlocks == b.numBlocks && a.blockSize == b.blockSize;
}

void PutSlot(FlXBuffer& blob, unsigned int pos, unsigned int status, const AppendContainerInfo& e)
{
    blob.WriteUInt16(pos, status);
    blob.WriteUInt32(pos + 2, e.GetID());
    blob.WriteUInt32(pos + 6, e.GetMajVer());
    blob.WriteUInt32(pos + 10, e.GetMinVer());
    blob.WriteUInt32(pos + 14, e.GetStartAddress());
    blob.WriteUInt32(pos + 18, e.GetNumDataBytes());
    memcpy(blob.GetData() + pos + 22, e.GetFriendlyName(), FLASH_CONTAINER_NAME_BYTES);
    memcpy(blob.GetData() + pos + 86, e.GetConfigData(), FLASH_CONTAINER_CONFIG_BYTES);
}

// The header and empty regions of a store with numSlots entry slots.
void PutEmptyStore(FlXBuffer& blob, const FlashGeometry& geometry, unsigned int numSlots)
{
    unsigned int tableLength = numSlots * kSlotBytes + kSlotBytes;
    blob.WriteByteRepeated(0, 0xFF, blob.GetNumBytes());
    blob.WriteUInt32(0, 1);
    blob.WriteUInt32(4, 1);
    blob.WriteUInt32(8, geometry.blockSize);
    blob.WriteUInt32(12, geometry.numBlocks);
    blob.WriteUInt32(16, kHeaderBytes);
    blob.WriteUInt32(20, tableLength);
    blob.WriteUInt32(24, kHeaderBytes + tableLength);
    blob.WriteUInt32(28, kSlotBytes);
    blob.WriteUInt16(254, crc16_ccitt(&blob, 0, 254, 0));
    blob.WriteUInt16(kHeaderBytes + tableLength - 2, 0x0000);
}

bool GeometryUsable(const FlashGeometry& g)
{
    return utilLog2(g.blockSize) >= 0 && utilLog2(g.numBlocks) >= 0;
}

} // namespace

// ---------------------------------------------------------------- helpers

bool FlashContainers::WriteVerified(unsigned int address, const unsigned char* bytes, unsigned int numBytes)
{
    if (numBytes == 0)
        return true;
    FlXBuffer out(numBytes);
    memcpy(out.GetData(), bytes, numBytes);
    if (!m_iface->WriteBytes(address, &out))
        return false;
    FlXBuffer back(numBytes);
    return m_iface->ReadBytes(address, &back) && memcmp(back.GetData(), bytes, numBytes) == 0;
}

namespace {

struct Span {
    unsigned int start;
    unsigned int end;
};

// Spans of set mask bits in [from, to), merged across short gaps.
std::vector<Span> MaskSpans(const std::vector<unsigned char>& mask, unsigned int from, unsigned int to)
{
    std::vector<Span> spans;
    unsigned int i = from;
    while (i < to) {
        while (i < to && !mask[i])
            ++i;
        if (i == to)
            break;
        unsigned int start = i;
        unsigned int end = i;
        while (i < to) {
            if (mask[i]) {
                end = ++i;
                continue;
            }
            unsigned int gap = i;
            while (gap < to && !mask[gap])
                ++gap;
            if (gap == to || gap - i >= kMinSkippedRun)
                break;
            i = gap;
        }
        spans.push_back({start, end});
        i = end;
    }
    return spans;
}

} // namespace

// ---------------------------------------------------------------- simple writes

bool FlashContainers::MakeInvalid()
{
    Reset();
    unsigned char zeros[kHeaderBytes];
    memset(zeros, 0, sizeof(zeros));
    return WriteVerified(0, zeros, kHeaderBytes);
}

bool FlashContainers::WriteNewCTRchecksum(FlXBuffer* blob)
{
    if (!blob || !(m_state.flags & FCS_FORMAT_VALID))
        return false;
    unsigned int tableStart = m_state.tableStart;
    unsigned int tableEnd = tableStart + m_state.tableLength;
    if (!blob->Contains(tableStart, m_state.tableLength))
        return false;
    unsigned int usedEnd = UsedTableEnd(*blob);
    unsigned short checksum = crc16_ccitt(blob, tableStart, usedEnd - tableStart, 0);
    // The log never takes the status word of the first free slot: a value of
    // 0 or 1 there would extend the used part.
    unsigned int lowest = usedEnd + 2;
    unsigned int word = tableEnd - 2;
    while (blob->ReadUInt16(word) != 0xFFFF) {
        if (word < lowest + 2)
            return false; // the log is full
        word -= 2;
    }
    if (word < lowest)
        return false;
    if (checksum == 0xFFFF && word != tableEnd - 2)
        return false; // would read as an empty word
    blob->WriteUInt16(word, checksum);
    return WriteVerified(word, blob->GetData() + word, 2);
}

bool FlashContainers::AppendContainerTable(FlXBuffer* blob, const AppendContainerInfoList& entries)
{
    if (entries.IsEmpty())
        return true;
    if (!blob || !(m_state.flags & FCS_FORMAT_VALID))
        return false;
    unsigned int tableStart = m_state.tableStart;
    unsigned int tableEnd = tableStart + m_state.tableLength;
    if (!blob->Contains(tableStart, m_state.tableLength))
        return false;
    // The table's last slot is never an entry: the checksum log starts there.
    unsigned int first = std::min(UsedTableEnd(*blob), tableEnd - kSlotBytes);
    unsigned long long needed = (unsigned long long)kSlotBytes * entries.GetCount();
    if ((unsigned long long)first + needed > tableEnd - kSlotBytes)
        return false; // the log slot is never taken
    for (unsigned long long i = 0; i < needed; ++i)
        if (blob->GetData()[first + i] != 0xFF)
            return false;
    unsigned int pos = first;
    for (const AppendContainerInfo* e : entries) {
        PutSlot(*blob, pos, 1, *e);
        pos += kSlotBytes;
    }
    // The checksum goes first: an interruption leaves a table that does not
    // match it.
    if (!WriteNewCTRchecksum(blob))
        return false;
    return WriteVerified(first, blob->GetData() + first, (unsigned int)needed);
}

bool FlashContainers::DeleteContainer(unsigned int id)
{
    DropCache();
    unsigned int slot = 0;
    if (!FindContainer(id, nullptr, nullptr, &slot) || !GetCachedMasterData())
        return false;
    m_masterBlob->WriteUInt16(slot, 0);
    if (!WriteNewCTRchecksum(m_masterBlob))
        return false;
    return WriteVerified(slot, m_masterBlob->GetData() + slot, 2);
}

// ---------------------------------------------------------------- formatting

FlXBuffer* FlashContainers::BuildMasterBlob(const FlashGeometry& geometry, unsigned int numSlots,
                                            const AppendContainerInfoList& entries, bool withFiller)
{
    unsigned long long size = GetMinMasterBlobBytes(geometry, numSlots);
    if (size > geometry.Bytes() || entries.GetCount() + (withFiller ? 1 : 0) > numSlots)
        return nullptr;
    FlXBuffer* blob = new (std::nothrow) FlXBuffer((unsigned int)size);
    if (!blob)
        return nullptr;
    PutEmptyStore(*blob, geometry, numSlots);
    unsigned int pos = kHeaderBytes;
    for (const AppendContainerInfo* e : entries) {
        PutSlot(*blob, pos, 1, *e);
        pos += kSlotBytes;
    }
    unsigned int used = pos - kHeaderBytes;
    if (withFiller) {
        // A deleted slot at the end of the used part: it changes the table
        // checksum without adding an entry. Its bytes are chosen so that the
        // checksum is not 0xFFFF, which the log could not record.
        blob->WriteByteRepeated(pos, 0x00, kSlotBytes);
        for (unsigned int v = 0; v < 256; ++v) {
            blob->GetData()[pos + kSlotBytes - 1] = (unsigned char)v;
            if (crc16_ccitt(blob, kHeaderBytes, used + kSlotBytes, 0) != 0xFFFF)
                break;
        }
        used += kSlotBytes;
    }
    if (used > 0) {
        unsigned int logTop = kHeaderBytes + numSlots * kSlotBytes + kSlotBytes - 2;
        unsigned short checksum = crc16_ccitt(blob, kHeaderBytes, used, 0);
        if (checksum == 0xFFFF) {
            delete blob;
            return nullptr;
        }
        blob->WriteUInt16(logTop - 2, checksum);
    }
    return blob;
}

// Writes a new master blob: erases the blocks it touches (block 0 first, so
// the store is invalid from then on), writes everything but the header,
// checks it, then writes and checks the header. `preserve` ranges in those
// blocks keep their current content; `dataTargets` get the insert data that
// starts at `dataStart`.
bool FlashContainers::CommitMasterBlob(const FlashGeometry& geometry, const FlXBuffer& blob,
                                       const std::vector<Range>& preserve, const std::vector<Range>& dataTargets,
                                       const FlashContainersInsertInfoList* insert, unsigned long long dataStart)
{
    const unsigned int bs = geometry.blockSize;
    const unsigned int size = blob.GetNumBytes();
    const unsigned int numBlocks = (size + bs - 1) / bs;
    std::vector<std::unique_ptr<FlXBuffer>> images;
    std::vector<std::vector<unsigned char>> masks;

    for (unsigned int b = 0; b < numBlocks; ++b) {
        unsigned long long base = (unsigned long long)b * bs;
        std::unique_ptr<FlXBuffer> image(new FlXBuffer(bs));
        image->WriteByteRepeated(0, 0xFF, bs);
        bool needCurrent = false;
        for (const Range& r : preserve)
            needCurrent = needCurrent || Overlaps(r.start, r.end, base, base + bs);
        if (needCurrent) {
            FlXBuffer current(bs);
            if (!m_iface->ReadBytes((unsigned int)base, &current))
                return false;
            for (const Range& r : preserve) {
                unsigned long long s = std::max(r.start, base), e = std::min(r.end, base + bs);
                if (s < e)
                    memcpy(image->GetData() + (s - base), current.GetData() + (s - base), (size_t)(e - s));
            }
        }
        for (const Range& r : dataTargets) {
            unsigned long long s = std::max(r.start, base), e = std::min(r.end, base + bs);
            if (s < e && !CopyInsertData(image->GetData() + (s - base), (unsigned int)(e - s), *insert, s - dataStart))
                return false;
        }
        unsigned long long blobEnd = std::min<unsigned long long>(size, base + bs);
        memcpy(image->GetData(), blob.GetData() + base, (size_t)(blobEnd - base));
        std::vector<unsigned char> mask(bs);
        for (unsigned int i = 0; i < bs; ++i)
            mask[i] = image->GetData()[i] != 0xFF;
        images.push_back(std::move(image));
        masks.push_back(std::move(mask));
    }

    for (unsigned int b = 0; b < numBlocks; ++b)
        if (!m_iface->EraseBlock(b))
            return false;
    for (unsigned int b = numBlocks; b-- > 0;) {
        unsigned int from = b == 0 ? kHeaderBytes : 0;
        for (const Span& s : MaskSpans(masks[b], from, bs)) {
            FlXBuffer piece(s.end - s.start);
            memcpy(piece.GetData(), images[b]->GetData() + s.start, s.end - s.start);
            if (!m_iface->WriteBytes(b * bs + s.start, &piece))
                return false;
        }
        FlXBuffer back(bs);
        if (!m_iface->ReadBytes(b * bs, &back)
            || memcmp(back.GetData() + from, images[b]->GetData() + from, bs - from) != 0)
            return false;
    }
    return WriteVerified(0, images[0]->GetData(), kHeaderBytes);
}

bool FlashContainers::Reformat(const FlashGeometry& geometry, unsigned int numEntries)
{
    if (numEntries == 0 || !GeometryUsable(geometry) || !SameGeometry(geometry, m_device))
        return false;
    AppendContainerInfoList none;
    std::unique_ptr<FlXBuffer> blob(BuildMasterBlob(geometry, numEntries, none, false));
    if (!blob)
        return false;
    Reset();
    // Whatever shares the blob's last block beyond the blob survives.
    unsigned long long size = blob->GetNumBytes();
    unsigned long long lastEnd = (size + geometry.blockSize - 1) / geometry.blockSize * geometry.blockSize;
    std::vector<Range> preserve;
    if (size < lastEnd)
        preserve.push_back({size, lastEnd});
    bool ok = CommitMasterBlob(geometry, *blob, preserve, {}, nullptr, 0);
    Reset();
    return ok && ValidateFormat(nullptr);
}

// ---------------------------------------------------------------- insertion

namespace {

bool CouldFitSizes(const FlashGeometry& geometry, unsigned long long insertCount, unsigned long long insertBytes,
                   unsigned int extraEntries, unsigned int reserveBytes, const AppendContainerInfoList& keep,
                   bool* needsRepack)
{
    if (needsRepack)
        *needsRepack = false;
    unsigned long long master = ((unsigned long long)extraEntries + insertCount + keep.GetCount()) * kSlotBytes
        + FlashContainers::m_numMasterBlobBytesConstant;
    unsigned long long flash = geometry.Bytes();
    if (reserveBytes + master + insertBytes + AppendContainerInfo::GetListTotalBytes(keep) > flash)
        return false;
    // The reserve counts below the data too, so that the containers written
    // in a following call still fit without a repack.
    unsigned long long lowest = AppendContainerInfo::GetListLowestStartAddress(geometry, keep);
    if ((long long)lowest - (long long)master < (long long)(insertBytes + reserveBytes) && needsRepack)
        *needsRepack = true;
    return true;
}

// Whether a kept entry is one of the containers already back to back at the
// top of the flash (those stay in place through a repack).
bool IsPackedInPlace(const AppendContainerInfo& e, const AppendContainerInfoList& packed)
{
    for (const AppendContainerInfo* p : packed)
        if (p->GetStartAddress() == e.GetStartAddress() && p->GetNumDataBytes() == e.GetNumDataBytes()
            && p->GetID() == e.GetID())
            return true;
    return false;
}

// Metadata and length of each insert item (start addresses unused).
AppendContainerInfoList* ShapesOf(const FlashContainersInsertInfoList& insert)
{
    AppendContainerInfoList* shapes = new AppendContainerInfoList(true);
    for (const FlashContainersInsertInfo* item : insert)
        shapes->Append(new AppendContainerInfo(0, item->GetNumDataBytes(), item->GetMetadata()));
    return shapes;
}

} // namespace

bool FlashContainers::CouldFit(const FlashGeometry& geometry, const FlashContainersInsertInfoList& insert,
                               unsigned int extraEntries, unsigned int reserveBytes,
                               const AppendContainerInfoList& keep, bool* needsRepack)
{
    return CouldFitSizes(geometry, insert.GetCount(), GetListTotalBytes(insert), extraEntries, reserveBytes, keep,
                         needsRepack);
}

bool FlashContainers::CopyInsertData(unsigned char* destination, unsigned int numBytes,
                                     const FlashContainersInsertInfoList& insert, unsigned long long offset)
{
    if (insert.IsEmpty() || numBytes == 0)
        return true;
    if (!destination)
        return false;
    unsigned int copied = 0;
    unsigned long long itemStart = 0;
    for (const FlashContainersInsertInfo* item : insert) {
        unsigned long long itemEnd = itemStart + item->GetNumDataBytes();
        if (offset < itemEnd && copied < numBytes) {
            unsigned long long from = offset - itemStart;
            unsigned long long n = std::min<unsigned long long>(itemEnd - offset, numBytes - copied);
            memcpy(destination + copied, item->GetDataBytes() + from, (size_t)n);
            copied += (unsigned int)n;
            offset += n;
        }
        itemStart = itemEnd;
    }
    return copied == numBytes;
}

// The steps of an insert once no repack is needed, without writing: the
// entries that stay (valid entries of `current`, not removed, at or above the
// lowest kept start), where the new data goes, the new table (priority
// containers first) and its master blob. False when the insert must fail.
bool FlashContainers::PlanPlacement(const FlashGeometry& geometry, const AppendContainerInfoList& shapes,
                                    const AppendContainerInfoList& keep, const AppendContainerInfoList& remove,
                                    const AppendContainerInfoList& current, InsertPlan* plan)
{
    AppendContainerInfoList& stay = plan->stay;
    for (const AppendContainerInfo* e : current)
        stay.Append(new AppendContainerInfo(*e));
    for (const AppendContainerInfo* e : remove)
        AppendContainerInfo::DeleteContainerTableEntriesByID(e->GetID(), &stay);
    const unsigned long long top = AppendContainerInfo::GetListLowestStartAddress(geometry, keep);
    for (;;) {
        unsigned long long lowest = AppendContainerInfo::GetListLowestStartAddress(geometry, stay);
        if (stay.IsEmpty() || lowest >= top)
            break;
        AppendContainerInfo::DeleteContainerTableEntriesByID(
            AppendContainerInfo::FindContainerTableEntryByStart((unsigned int)lowest, stay)->GetID(), &stay);
    }
    // Never drop a kept container: each must still be in the table.
    for (const AppendContainerInfo* k : keep) {
        const AppendContainerInfo* e = AppendContainerInfo::FindContainerTableEntryByID(k->GetID(), stay);
        if (!e || e->GetStartAddress() != k->GetStartAddress() || e->GetNumDataBytes() != k->GetNumDataBytes())
            return false;
    }
    const unsigned long long total = AppendContainerInfo::GetListTotalBytes(shapes);
    if (total > top)
        return false;
    plan->top = top;
    plan->total = total;
    plan->dataStart = top - total;

    // The new table: inserted containers from dataStart up, then those that
    // stay; priority containers first.
    AppendContainerInfoList& table = plan->table;
    unsigned long long at = plan->dataStart;
    auto add = [&table](AppendContainerInfo* e) {
        if (IsPriorityContainerID(e->GetID()))
            table.Prepend(e);
        else
            table.Append(e);
    };
    for (const AppendContainerInfo* item : shapes) {
        add(new AppendContainerInfo((unsigned int)at, item->GetNumDataBytes(), item->GetMetadata()));
        at += item->GetNumDataBytes();
    }
    for (const AppendContainerInfo* e : stay)
        add(new AppendContainerInfo(*e));
    for (size_t i = 0; i < table.GetCount(); ++i)
        for (size_t j = i + 1; j < table.GetCount(); ++j)
            if (table[i]->GetID() == table[j]->GetID())
                return false; // one id would hide the other

    // An empty table still gets a usable number of slots.
    unsigned int numSlots = table.IsEmpty() ? 64 : (unsigned int)table.GetCount();
    plan->blob.reset(BuildMasterBlob(geometry, numSlots, table, false));
    if (!plan->blob && !table.IsEmpty())
        plan->blob.reset(BuildMasterBlob(geometry, numSlots + 1, table, true));
    if (!plan->blob)
        return false;
    const unsigned long long blobEnd = plan->blob->GetNumBytes();
    unsigned long long lowestStart = AppendContainerInfo::GetListLowestStartAddress(geometry, table);
    return !(blobEnd > lowestStart || (total > 0 && blobEnd > plan->dataStart)); // the table must not overlap data
}

AppendContainerInfoList* FlashContainers::PlanInsert(const FlashGeometry& geometry,
                                                     const FlashContainersInsertInfoList& insert,
                                                     unsigned int extraEntries, unsigned int reserveBytes,
                                                     const AppendContainerInfoList& keep,
                                                     const AppendContainerInfoList& remove,
                                                     const AppendContainerInfoList& current)
{
    if (insert.IsEmpty() && remove.IsEmpty()) {
        AppendContainerInfoList* same = new AppendContainerInfoList(true);
        for (const AppendContainerInfo* e : current)
            same->Append(new AppendContainerInfo(*e));
        return same;
    }
    std::unique_ptr<AppendContainerInfoList> shapes(ShapesOf(insert));
    return PlanOnce(geometry, *shapes, extraEntries, reserveBytes, keep, remove, current, false);
}

AppendContainerInfoList* FlashContainers::PlanOnce(const FlashGeometry& geometry, const AppendContainerInfoList& insert,
                                                   unsigned int extraEntries, unsigned int reserveBytes,
                                                   const AppendContainerInfoList& keep,
                                                   const AppendContainerInfoList& remove,
                                                   const AppendContainerInfoList& current, bool repacked)
{
    if (!GeometryUsable(geometry))
        return nullptr;
    bool needsRepack = false;
    if (!CouldFitSizes(geometry, insert.GetCount(), AppendContainerInfo::GetListTotalBytes(insert), extraEntries,
                       reserveBytes, keep, &needsRepack))
        return nullptr;
    if (needsRepack) {
        if (repacked)
            return nullptr;
        // As Insert does: kept containers not in place are written again
        // below the new data.
        std::unique_ptr<AppendContainerInfoList> packed(AppendContainerInfo::GetListOptimallyPackedEntries(geometry, keep));
        AppendContainerInfoList insert2(true);
        AppendContainerInfoList remove2(false);
        for (const AppendContainerInfo* item : insert)
            insert2.Append(new AppendContainerInfo(*item));
        for (AppendContainerInfo* e : remove)
            remove2.Append(e);
        for (AppendContainerInfo* e : keep) {
            if (IsPackedInPlace(*e, *packed))
                continue;
            insert2.Prepend(new AppendContainerInfo(*e));
            remove2.Append(e);
        }
        return PlanOnce(geometry, insert2, extraEntries, reserveBytes, *packed, remove2, current, true);
    }
    InsertPlan plan;
    if (!PlanPlacement(geometry, insert, keep, remove, current, &plan))
        return nullptr;
    AppendContainerInfoList* table = new AppendContainerInfoList(true);
    for (const AppendContainerInfo* e : plan.table)
        table->Append(new AppendContainerInfo(*e));
    return table;
}

bool FlashContainers::Insert(const FlashGeometry& geometry, const FlashContainersInsertInfoList& insert,
                             unsigned int extraEntries, unsigned int reserveBytes,
                             const AppendContainerInfoList& keep, const AppendContainerInfoList& remove,
                             CVDeviceProgressCallbackHandler* progress)
{
    if (insert.IsEmpty() && remove.IsEmpty())
        return true;
    return InsertOnce(geometry, insert, extraEntries, reserveBytes, keep, remove, progress, false);
}

bool FlashContainers::InsertOnce(const FlashGeometry& geometry, const FlashContainersInsertInfoList& insert,
                                 unsigned int extraEntries, unsigned int reserveBytes,
                                 const AppendContainerInfoList& keep, const AppendContainerInfoList& remove,
                                 CVDeviceProgressCallbackHandler* progress, bool repacked)
{
    if (!GeometryUsable(geometry) || !SameGeometry(geometry, m_device))
        return false;
    const unsigned int bs = geometry.blockSize;
    bool needsRepack = false;
    if (!CouldFit(geometry, insert, extraEntries, reserveBytes, keep, &needsRepack))
        return false;

    if (needsRepack) {
        if (repacked)
            return false; // the capacity check makes a second repack impossible; never loop
        // Kept containers already back to back at the top stay; the others
        // are read into memory and written again below the new data.
        std::unique_ptr<AppendContainerInfoList> packed(AppendContainerInfo::GetListOptimallyPackedEntries(geometry, keep));
        FlashContainersInsertInfoList moved(true);
        FlashContainersInsertInfoList insert2(false);
        AppendContainerInfoList remove2(false);
        for (FlashContainersInsertInfo* item : insert)
            insert2.Append(item);
        for (AppendContainerInfo* e : remove)
            remove2.Append(e);
        for (AppendContainerInfo* e : keep) {
            if (IsPackedInPlace(*e, *packed))
                continue;
            unsigned int n = 0;
            std::unique_ptr<unsigned char[]> data(ExtractContainerTableEntryByID(e->GetID(), keep, &n));
            if (!data || n != e->GetNumDataBytes())
                return false; // a kept container that cannot be read fails the insert before any write
            FlashContainersInsertInfo* item = new FlashContainersInsertInfo(n, data.get(), e->GetMetadata());
            moved.Append(item);
            insert2.Prepend(item);
            remove2.Append(e);
        }
        return InsertOnce(geometry, insert2, extraEntries, reserveBytes, *packed, remove2, progress, true);
    }

    // What the store holds now. A read error says nothing about the store:
    // never rebuild it on that.
    DropCache();
    eFlashStoreState state = CheckFormat(nullptr);
    if (state == e_flashStoreReadError)
        return false;
    std::unique_ptr<AppendContainerInfoList> old(new AppendContainerInfoList(true));
    std::unique_ptr<AppendContainerInfoList> current(new AppendContainerInfoList(true));
    unsigned long long oldBlobEnd = 0;
    if (state == e_flashStoreValid) {
        if (!GetCachedMasterData())
            return false;
        oldBlobEnd = m_masterBlob->GetNumBytes();
        old.reset(GetAppendContainerInfoList(false, false));
        current.reset(GetAppendContainerInfoList(true, false));
    }
    std::unique_ptr<AppendContainerInfoList> shapes(ShapesOf(insert));
    InsertPlan plan;
    if (!PlanPlacement(geometry, *shapes, keep, remove, *current, &plan))
        return false;
    const AppendContainerInfoList& stay = plan.stay;
    const AppendContainerInfoList& table = plan.table;
    const unsigned long long top = plan.top;
    const unsigned long long total = plan.total;
    const unsigned long long dataStart = plan.dataStart;
    const FlXBuffer& blob = *plan.blob;
    const unsigned long long blobEnd = blob.GetNumBytes();

    // Ranges to keep in blocks that get erased: the containers that stay.
    std::vector<Range> stayRanges;
    for (const AppendContainerInfo* e : stay)
        stayRanges.push_back({e->GetStartAddress(), e->GetEndAddress()});
    const unsigned int blobBlocks = (unsigned int)((blobEnd + bs - 1) / bs);

    // Plan the data blocks outside the blob's blocks: which need an erase.
    struct BlockPlan {
        unsigned int block;
        std::unique_ptr<FlXBuffer> current;
        bool erase;
    };
    std::vector<BlockPlan> plans;
    if (total > 0) {
        unsigned int firstBlock = (unsigned int)(dataStart / bs);
        unsigned int lastBlock = (unsigned int)((top - 1) / bs);
        for (unsigned int b = std::max(firstBlock, blobBlocks); b <= lastBlock; ++b) {
            unsigned long long base = (unsigned long long)b * bs;
            std::unique_ptr<FlXBuffer> current(new FlXBuffer(bs));
            if (!m_iface->ReadBytes((unsigned int)base, current.get()))
                return false;
            unsigned long long s = std::max(dataStart, base), e = std::min(top, base + bs);
            std::vector<unsigned char> data((size_t)(e - s));
            if (!CopyInsertData(data.data(), (unsigned int)(e - s), insert, s - dataStart))
                return false;
            bool erase = false;
            for (unsigned long long a = s; a < e && !erase; ++a)
                erase = (data[(size_t)(a - s)] & ~current->GetData()[a - base]) != 0;
            plans.push_back({b, std::move(current), erase});
        }
    }

    // The old store stays valid while nothing it uses is touched; otherwise
    // it is made invalid before the first change.
    bool touchesOld = false;
    auto touched = [&](unsigned long long s, unsigned long long e) {
        if (Overlaps(s, e, 0, oldBlobEnd))
            return true;
        for (const AppendContainerInfo* o : *old)
            if (Overlaps(s, e, o->GetStartAddress(), o->GetEndAddress()))
                return true;
        return false;
    };
    for (const BlockPlan& p : plans) {
        unsigned long long base = (unsigned long long)p.block * bs;
        if (p.erase ? touched(base, base + bs) : touched(std::max(dataStart, base), std::min(top, base + bs)))
            touchesOld = true;
    }
    if (touchesOld && state == e_flashStoreValid && !MakeInvalid())
        return false;
    Reset();

    // The data, block by block.
    unsigned long long written = 0;
    for (BlockPlan& p : plans) {
        unsigned long long base = (unsigned long long)p.block * bs;
        unsigned long long s = std::max(dataStart, base), e = std::min(top, base + bs);
        FlXBuffer image(bs);
        image.WriteByteRepeated(0, 0xFF, bs);
        std::vector<unsigned char> mask(bs, false);
        if (p.erase) {
            for (const Range& r : stayRanges) {
                unsigned long long rs = std::max(r.start, base), re = std::min(r.end, base + bs);
                if (rs < re)
                    memcpy(image.GetData() + (rs - base), p.current->GetData() + (rs - base), (size_t)(re - rs));
            }
        }
        if (!CopyInsertData(image.GetData() + (s - base), (unsigned int)(e - s), insert, s - dataStart))
            return false;
        for (unsigned int i = 0; i < bs; ++i) {
            bool inData = base + i >= s && base + i < e;
            if (p.erase)
                mask[i] = image.GetData()[i] != 0xFF;
            else
                mask[i] = inData && image.GetData()[i] != p.current->GetData()[i];
            if (!p.erase && !inData)
                image.GetData()[i] = 0xFF; // gaps written along change nothing
        }
        if (p.erase && !m_iface->EraseBlock(p.block))
            return false;
        for (const Span& sp : MaskSpans(mask, 0, bs)) {
            FlXBuffer piece(sp.end - sp.start);
            memcpy(piece.GetData(), image.GetData() + sp.start, sp.end - sp.start);
            if (!m_iface->WriteBytes((unsigned int)base + sp.start, &piece))
                return false;
        }
        // Read back what must now be there: the new data and, after an
        // erase, the containers that stay.
        FlXBuffer back(bs);
        if (!m_iface->ReadBytes((unsigned int)base, &back)
            || memcmp(back.GetData() + (s - base), image.GetData() + (s - base), (size_t)(e - s)) != 0)
            return false;
        if (p.erase)
            for (const Range& r : stayRanges) {
                unsigned long long rs = std::max(r.start, base), re = std::min(r.end, base + bs);
                if (rs < re && memcmp(back.GetData() + (rs - base), image.GetData() + (rs - base), (size_t)(re - rs)) != 0)
                    return false;
            }
        written += e - s;
        if (progress)
            progress->ReportProgress((float)(((double)written / (double)total * 0.9 + 0.05) * 100.0));
    }

    // The master blob, with any new data and staying containers that share
    // its blocks; the header goes last.
    std::vector<Range> dataTargets;
    if (total > 0 && dataStart < (unsigned long long)blobBlocks * bs)
        dataTargets.push_back({dataStart, std::min<unsigned long long>(top, (unsigned long long)blobBlocks * bs)});
    if (!CommitMasterBlob(geometry, blob, stayRanges, dataTargets, &insert, dataStart))
        return false;
    if (progress && !dataTargets.empty())
        progress->ReportProgress(95.0f);

    // Read the store back: it must validate and list exactly the new table.
    Reset();
    if (CheckFormat(nullptr) != e_flashStoreValid)
        return false;
    std::unique_ptr<AppendContainerInfoList> check(GetAppendContainerInfoList(false, false));
    if (check->GetCount() != table.GetCount())
        return false;
    for (size_t i = 0; i < table.GetCount(); ++i) {
        const AppendContainerInfo& a = *check->Item(i);
        const AppendContainerInfo& b = *table[i];
        if (a != b || a.GetStartAddress() != b.GetStartAddress() || a.GetNumDataBytes() != b.GetNumDataBytes())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- self test

bool FlashContainers::TestZeroAll(FlashIface* iface, const FlashGeometry& geometry)
{
    if (!iface)
        return false;
    FlXBuffer zeros(geometry.blockSize);
    zeros.WriteByteRepeated(0, 0x00, geometry.blockSize);
    for (unsigned int b = 0; b < geometry.numBlocks; ++b)
        if (!iface->EraseBlock(b) || !iface->WriteBytes(b * geometry.blockSize, &zeros))
            return false;
    return true;
}

bool FlashContainers::TestInsertManyCont(FlashIface* iface)
{
    const FlashGeometry geometry = GetFlashGeometry();
    if (!TestZeroAll(iface, geometry))
        return false;
    FlashContainers store(iface, geometry);
    if (!store.Reformat(geometry, 300))
        return false;
    const unsigned int dataBytes = 0x7C00;
    std::vector<unsigned char> zeros(dataBytes, 0);
    char name[FLASH_CONTAINER_NAME_BYTES + 1];
    memset(name, 0xD1, FLASH_CONTAINER_NAME_BYTES);
    name[FLASH_CONTAINER_NAME_BYTES] = 0;
    unsigned char config[FLASH_CONTAINER_CONFIG_BYTES];
    memset(config, 0xE2, sizeof(config));
    unsigned long long d = 0, n = 0;
    unsigned int next = 2048;
    while (d + 0xF800 < geometry.Bytes() - 256 * n - 512) {
        FlashContainersInsertInfoList insert(true);
        insert.Append(new FlashContainersInsertInfo(dataBytes, zeros.data(), next, 21, 22, name, config));
        insert.Append(new FlashContainersInsertInfo(dataBytes, zeros.data(), next + 1, 21, 22, name, config));
        std::unique_ptr<AppendContainerInfoList> keep(store.GetAppendContainerInfoList(true, false));
        AppendContainerInfoList remove;
        if (!store.Insert(geometry, insert, 0, 0, *keep, remove, nullptr))
            return false;
        d += 2 * dataBytes;
        if (!store.DeleteContainer(next))
            return false;
        n += 2;
        next += 2;
    }
    return true;
}

bool FlashContainers::SelfTest(FlashIface* iface)
{
    return TestInsertManyCont(iface);
}
