/*
 * Describes containers in memory and reads them from the store on a serial flash. Validation comes
 * first and leaves its flags and the table's place in m_state; then the master blob is cached in
 * m_masterBlob, where FindNextContainerTableEntry walks the slots and GetContainerTableEntryFields
 * decodes them. The decoded entries become AppendContainerInfo lists, which the static finders
 * search without touching the flash. Container data is not cached but read by address in pieces of
 * up to 64 KiB. After the flash contents change, Reset has to run before the next read, or the old
 * flags and blob are used again.
 */
#include "FlashContainers.h"

#include <cstdio>
#include <cstring>
#include <new>

// ---------------------------------------------------------------- records

FlashContainersMetadata::FlashContainersMetadata()
{
    Init(0, 0, 0, nullptr, (const unsigned char*)nullptr);
}

FlashContainersMetadata::FlashContainersMetadata(unsigned int id, unsigned int majVer, unsigned int minVer,
                                                 const char* name, const unsigned char* config)
{
    Init(id, majVer, minVer, name, config);
}

FlashContainersMetadata::FlashContainersMetadata(unsigned int id, unsigned int majVer, unsigned int minVer,
                                                 const char* name, unsigned int dlLength, const unsigned char* md5)
{
    Init(id, majVer, minVer, name, dlLength, md5);
}

// Clears all 65 bytes of the name before copying at most 64, so the name is terminated even when
// it is cut off. The zero fill also gives equal names equal bytes, which the memcmp in operator==
// relies on. A non-null config must supply the full 170 bytes.
void FlashContainersMetadata::Init(unsigned int id, unsigned int majVer, unsigned int minVer, const char* name,
                                   const unsigned char* config)
{
    m_id = id;
    m_majVer = majVer;
    m_minVer = minVer;
    memset(m_name, 0, sizeof(m_name));
    if (name)
        strncpy(m_name, name, FLASH_CONTAINER_NAME_BYTES);
    if (config)
        memcpy(m_config, config, FLASH_CONTAINER_CONFIG_BYTES);
    else
        memset(m_config, 0, FLASH_CONTAINER_CONFIG_BYTES);
}

void FlashContainersMetadata::Init(unsigned int id, unsigned int majVer, unsigned int minVer, const char* name,
                                   unsigned int dlLength, const unsigned char* md5)
{
    // Zeroes the configuration first, so a length above 24 bits leaves bit 0 of m_config[0] clear
    // and GetDLmd5sumLen then reports no download information.
    Init(id, majVer, minVer, name, (const unsigned char*)nullptr);
    if (dlLength <= FLASH_CONTAINER_MAX_DL_LENGTH) {
        // Byte 0 marks the record as present, bytes 1 to 3 hold the length with the high byte
        // first, and bytes 4 to 19 hold the MD5. A length of 0x012345 is stored as 01 01 23 45.
        // With a null md5 the digest stays zero while the length is still recorded.
        m_config[0] = 0x01;
        m_config[1] = (unsigned char)(dlLength >> 16);
        m_config[2] = (unsigned char)(dlLength >> 8);
        m_config[3] = (unsigned char)dlLength;
        if (md5)
            memcpy(m_config + 4, md5, FLASH_CONTAINER_MD5_BYTES);
    }
}

// Reads back what the download form of Init packed. Either output may be null, and neither is
// written when the result is false.
bool FlashContainersMetadata::GetDLmd5sumLen(unsigned char* md5, unsigned int* length) const
{
    if (!(m_config[0] & 0x01))
        return false;
    if (md5)
        memcpy(md5, m_config + 4, FLASH_CONTAINER_MD5_BYTES);
    if (length)
        *length = ((unsigned int)m_config[1] << 16) | ((unsigned int)m_config[2] << 8) | m_config[3];
    return true;
}

// Compares the full name and configuration fields, not just the text up to the terminator. Data
// and flash placement kept by derived classes play no part, so two table entries at different
// addresses can be equal.
bool FlashContainersMetadata::operator==(const FlashContainersMetadata& other) const
{
    return m_id == other.m_id && m_majVer == other.m_majVer && m_minVer == other.m_minVer
        && memcmp(m_name, other.m_name, FLASH_CONTAINER_NAME_BYTES) == 0
        && memcmp(m_config, other.m_config, FLASH_CONTAINER_CONFIG_BYTES) == 0;
}

FlashContainersInsertInfo::FlashContainersInsertInfo(unsigned int numDataBytes, const unsigned char* data,
                                                     unsigned int id, unsigned int majVer, unsigned int minVer,
                                                     const char* name, const unsigned char* config)
    : FlashContainersMetadata(id, majVer, minVer, name, config)
{
    CopyData(numDataBytes, data);
}

FlashContainersInsertInfo::FlashContainersInsertInfo(unsigned int numDataBytes, const unsigned char* data,
                                                     unsigned int id, unsigned int majVer, unsigned int minVer,
                                                     const char* name, unsigned int dlLength, const unsigned char* md5)
    : FlashContainersMetadata(id, majVer, minVer, name, dlLength, md5)
{
    CopyData(numDataBytes, data);
}

FlashContainersInsertInfo::FlashContainersInsertInfo(unsigned int numDataBytes, const unsigned char* data,
                                                     const FlashContainersMetadata& md)
    : FlashContainersMetadata(md)
{
    CopyData(numDataBytes, data);
}

// Called once by each constructor; it does not release an earlier m_data, so a second call would
// leak. Null data forces the count to 0, and at least one byte is allocated so that GetDataBytes
// is never null.
void FlashContainersInsertInfo::CopyData(unsigned int numDataBytes, const unsigned char* data)
{
    m_numDataBytes = data ? numDataBytes : 0;
    m_data = new unsigned char[m_numDataBytes ? m_numDataBytes : 1];
    if (m_numDataBytes)
        memcpy(m_data, data, m_numDataBytes);
}

FlashContainersInsertInfo::~FlashContainersInsertInfo()
{
    delete[] m_data;
}

unsigned long long GetListTotalBytes(const FlashContainersInsertInfoList& list)
{
    // Summed in 64 bits because several 32-bit sizes can exceed 32 bits together: two of
    // 0x80000000 would otherwise add up to 0.
    unsigned long long total = 0;
    for (const FlashContainersInsertInfo* item : list)
        total += item->GetNumDataBytes();
    return total;
}

AppendContainerInfo::AppendContainerInfo(unsigned int start, unsigned int numDataBytes, unsigned int id,
                                         unsigned int majVer, unsigned int minVer, const char* name,
                                         const unsigned char* config)
    : FlashContainersMetadata(id, majVer, minVer, name, config), m_start(start), m_numDataBytes(numDataBytes)
{
}

AppendContainerInfo::AppendContainerInfo(unsigned int start, unsigned int numDataBytes,
                                         const FlashContainersMetadata& md)
    : FlashContainersMetadata(md), m_start(start), m_numDataBytes(numDataBytes)
{
}

// The result points at the list's own item, not a copy, so it must not be deleted by the caller
// and dies when an owning list erases it.
AppendContainerInfo* AppendContainerInfo::FindContainerTableEntryByID(unsigned int id, const AppendContainerInfoList& list)
{
    for (AppendContainerInfo* e : list)
        if (e->GetID() == id)
            return e;
    return nullptr;
}

AppendContainerInfo* AppendContainerInfo::FindContainerTableEntryByFriendlyName(const char* name,
                                                                                const AppendContainerInfoList& list)
{
    if (!name)
        return nullptr;
    AppendContainerInfo* found = nullptr;
    for (AppendContainerInfo* e : list) {
        if (strncmp(e->GetFriendlyName(), name, FLASH_CONTAINER_NAME_BYTES) == 0) {
            // A second match makes the name ambiguous, and null is returned rather than a guess at
            // which entry was meant.
            if (found)
                return nullptr;
            found = e;
        }
    }
    return found;
}

AppendContainerInfo* AppendContainerInfo::FindContainerTableEntryByStartAndNum(unsigned int start, unsigned int numBytes,
                                                                               const AppendContainerInfoList& list)
{
    for (AppendContainerInfo* e : list)
        if (e->GetStartAddress() == start && e->GetNumDataBytes() == numBytes)
            return e;
    return nullptr;
}

// Returns the first entry whose length, digest and name all agree. Entries without download
// information never match, and a null md5 skips only the digest comparison. Unlike the search by
// name alone, duplicates are not treated as ambiguous.
AppendContainerInfo* AppendContainerInfo::FindContainerTableEntryByFriendlyNameDLmd5SumLen(
    const char* name, unsigned int dlLength, const unsigned char* md5, const AppendContainerInfoList& list)
{
    for (AppendContainerInfo* e : list) {
        unsigned char entryMd5[FLASH_CONTAINER_MD5_BYTES];
        unsigned int entryLength = 0;
        if (!e->GetDLmd5sumLen(entryMd5, &entryLength) || entryLength != dlLength)
            continue;
        if (md5 && memcmp(entryMd5, md5, FLASH_CONTAINER_MD5_BYTES) != 0)
            continue;
        if (strncmp(e->GetFriendlyName(), name ? name : "", FLASH_CONTAINER_NAME_BYTES) != 0)
            continue;
        return e;
    }
    return nullptr;
}

// The end is exclusive: a container at 0x7F0000 with 0x10000 bytes ends at 0x800000, which is also
// the start of the container directly above it.
AppendContainerInfo* AppendContainerInfo::FindContainerTableEntryByEnd(unsigned long long end,
                                                                       const AppendContainerInfoList& list)
{
    for (AppendContainerInfo* e : list)
        if (e->GetEndAddress() == end)
            return e;
    return nullptr;
}

AppendContainerInfo* AppendContainerInfo::FindContainerTableEntryByStart(unsigned int start,
                                                                         const AppendContainerInfoList& list)
{
    for (AppendContainerInfo* e : list)
        if (e->GetStartAddress() == start)
            return e;
    return nullptr;
}

unsigned int AppendContainerInfo::DeleteContainerTableEntriesByID(unsigned int id, AppendContainerInfoList* list)
{
    unsigned int removed = 0;
    if (!list)
        return 0;
    // Walks backwards because Erase shifts later items down. With matches at 1 and 2, a forward
    // walk would erase 1, move the second match into its place and step past it.
    for (size_t i = list->GetCount(); i-- > 0;) {
        if (list->Item(i)->GetID() == id) {
            list->Erase(i);
            ++removed;
        }
    }
    return removed;
}

unsigned long long AppendContainerInfo::GetListTotalBytes(const AppendContainerInfoList& list)
{
    unsigned long long total = 0;
    for (const AppendContainerInfo* e : list)
        total += e->GetNumDataBytes();
    return total;
}

unsigned long long AppendContainerInfo::GetListLowestStartAddress(const FlashGeometry& geometry,
                                                                  const AppendContainerInfoList& list)
{
    unsigned long long lowest = geometry.Bytes();
    for (const AppendContainerInfo* e : list)
        if (e->GetStartAddress() < lowest)
            lowest = e->GetStartAddress();
    return lowest;
}

AppendContainerInfoList* AppendContainerInfo::GetListUnique(const AppendContainerInfoList& list, bool uniqueIDs,
                                                            bool uniqueNames)
{
    AppendContainerInfoList* unique = new AppendContainerInfoList(true);
    for (const AppendContainerInfo* e : list) {
        // Both tests look only at entries already kept, so a dropped entry does not reserve its
        // name. With both filters on, (5, "A"), (5, "B"), (6, "B") yields the first and the third:
        // the second falls to its id before its name counts.
        if (uniqueIDs && FindContainerTableEntryByID(e->GetID(), *unique))
            continue;
        if (uniqueNames && e->GetFriendlyName()[0]) {
            bool seen = false;
            for (const AppendContainerInfo* u : *unique)
                seen = seen || strncmp(u->GetFriendlyName(), e->GetFriendlyName(), FLASH_CONTAINER_NAME_BYTES) == 0;
            if (seen)
                continue;
        }
        unique->Append(new AppendContainerInfo(*e));
    }
    return unique;
}

// Starts at the flash size and repeatedly looks for an entry ending at the current top, whose
// start becomes the next top. On an 8 MiB flash, entries at 0x7F0000 and 0x7E0000 of 0x10000 bytes
// each are taken in that order; one at 0x700000 of the same size is left out because a gap
// separates it from 0x7E0000.
AppendContainerInfoList* AppendContainerInfo::GetListOptimallyPackedEntries(const FlashGeometry& geometry,
                                                                            const AppendContainerInfoList& list)
{
    AppendContainerInfoList* packed = new AppendContainerInfoList(true);
    // Needed for empty containers: their start equals their end, so the top does not move and the
    // same entry would be found forever without this mark.
    std::vector<bool> taken(list.GetCount(), false);
    unsigned long long top = geometry.Bytes();
    for (;;) {
        size_t i = 0;
        for (; i < list.GetCount(); ++i)
            if (!taken[i] && list[i]->GetEndAddress() == top)
                break;
        if (i == list.GetCount())
            break;
        taken[i] = true;
        packed->Append(new AppendContainerInfo(*list[i]));
        top = list[i]->GetStartAddress();
    }
    return packed;
}

// ---------------------------------------------------------------- store

const unsigned int FlashContainers::PriorityIDs[2] = {1000, 1001};

// The interface is borrowed: it must outlive this object, and the destructor does not delete it.
// Nothing is read from the flash here.
FlashContainers::FlashContainers(FlashIface* iface, const FlashGeometry& device)
    : m_iface(iface), m_device(device), m_masterBlob(nullptr), m_storeState(e_flashStoreInvalid)
{
    // Cleared flags mean that validation has not run, so the first call that needs the store
    // triggers it through EnsureValidated.
    memset(&m_state, 0, sizeof(m_state));
    m_state.expectedFlashBytes = device.Bytes();
}

FlashContainers::~FlashContainers()
{
    delete m_masterBlob;
}

bool FlashContainers::GetCapacity(unsigned int* numBytes) const
{
    if (numBytes)
        *numBytes = (unsigned int)m_device.Bytes();
    return true;
}

unsigned long long FlashContainers::GetMinMasterBlobBytes(const FlashGeometry&, unsigned int numEntries)
{
    // The constant covers header, checksum log and BVR list at 256 bytes each; every entry adds
    // one slot. Three entries need 3 * 256 + 768 = 1536 bytes.
    return (unsigned long long)numEntries * m_numMasterBlobBytesPerContainer + m_numMasterBlobBytesConstant;
}

bool FlashContainers::IsPriorityContainerID(unsigned int id)
{
    for (unsigned int p : PriorityIDs)
        if (p == id)
            return true;
    return false;
}

void FlashContainers::DropCache()
{
    delete m_masterBlob;
    // The null pointer tells GetCachedMasterData to read again, and keeps the destructor from
    // deleting the blob twice.
    m_masterBlob = nullptr;
}

// Makes the next access validate again and reload the blob. Until that happens GetStoreState still
// returns the previous result.
void FlashContainers::Reset()
{
    DropCache();
    m_state.flags &= ~(FCS_VALIDATION_FINISHED | FCS_FORMAT_VALID);
}

// Runs validation unconditionally, unlike EnsureValidated, and leaves a cached master blob in
// place. A geometry is allocated only for a valid store and belongs to the caller; otherwise the
// pointer is not written.
eFlashStoreState FlashContainers::CheckFormat(FlashGeometry** geometry)
{
    FlXBuffer buffer(256);
    FlashContainers_RunValidateFormat(m_iface, &m_state, &buffer);
    if (m_state.flags & FCS_FORMAT_VALID)
        m_storeState = e_flashStoreValid;
    else if (m_state.flags & FCS_READ_ERROR)
        m_storeState = e_flashStoreReadError;
    else
        m_storeState = e_flashStoreInvalid;
    if (m_storeState == e_flashStoreValid && geometry) {
        // The flags carry block size and block count as powers of two. Exponents 16 and 7 give
        // blocks of 65536 bytes and 128 of them, 8 MiB in total.
        unsigned int kb = (m_state.flags >> FCS_BLOCK_SIZE_EXP_SHIFT) & FCS_EXP_MASK;
        unsigned int kn = (m_state.flags >> FCS_NUM_BLOCKS_EXP_SHIFT) & FCS_EXP_MASK;
        *geometry = new FlashGeometry(1u << kn, 1u << kb);
    }
    return m_storeState;
}

bool FlashContainers::ValidateFormat(FlashGeometry** geometry)
{
    return CheckFormat(geometry) == e_flashStoreValid;
}

// A finished validation is not repeated, even when it found the store invalid; Reset clears the
// flag that says so.
bool FlashContainers::EnsureValidated()
{
    if (!(m_state.flags & FCS_VALIDATION_FINISHED))
        CheckFormat(nullptr);
    return (m_state.flags & FCS_FORMAT_VALID) != 0;
}

// Searches through the flash interface rather than the cached master blob, leaving its result in
// m_state, from which the requested values are copied. Null outputs are skipped, and no output is
// written on failure.
bool FlashContainers::FindContainer(unsigned int id, unsigned int* start, unsigned int* length,
                                    unsigned int* slotAddress)
{
    if (!EnsureValidated())
        return false;
    FlXBuffer buffer(256);
    if (!FlashContainers_RunFindContainer(m_iface, &m_state, &buffer, id))
        return false;
    if (start)
        *start = m_state.foundStart;
    if (length)
        *length = m_state.foundLength;
    if (slotAddress)
        *slotAddress = m_state.slotAddress;
    return true;
}

// Loads the blob in two steps: 256 bytes from address 0, then, if needed, a larger read from
// address 0 that replaces them. It is cheap once the blob is cached, so the table methods call it
// each time. A failed read drops the cache, so a partial blob is never left behind for them.
bool FlashContainers::GetCachedMasterData()
{
    if (!EnsureValidated())
        return false;
    if (!m_masterBlob) {
        m_masterBlob = new FlXBuffer(256);
        if (!m_iface->ReadBytes(0, m_masterBlob)) {
            DropCache();
            return false;
        }
    }
    // Validation has checked that the table and BVR region lie inside the
    // flash, so the blob's size is bounded by the flash size.
    unsigned long long tableEnd = (unsigned long long)m_state.tableStart + m_state.tableLength;
    unsigned long long bvrEnd = (unsigned long long)m_state.bvrStart + m_state.bvrLength;
    // The blob has to reach whichever region ends last. If the table ends at 1280 and the BVR
    // region at 1792, 1792 bytes are read.
    unsigned long long end = tableEnd > bvrEnd ? tableEnd : bvrEnd;
    if (m_masterBlob->GetNumBytes() < end) {
        FlXBuffer* whole = new (std::nothrow) FlXBuffer((unsigned int)end);
        if (!whole || !m_iface->ReadBytes(0, whole)) {
            delete whole;
            DropCache();
            return false;
        }
        delete m_masterBlob;
        m_masterBlob = whole;
    }
    return true;
}

bool FlashContainers::GetMasterBlobSize(unsigned int* size)
{
    if (!GetCachedMasterData())
        return false;
    if (size)
        *size = m_masterBlob->GetNumBytes();
    return true;
}

// The end of the used part: the first slot whose status is neither valid nor
// deleted. Every reader stops there, so log words that ran down into free
// slots are never taken for entries.
unsigned int FlashContainers::UsedTableEnd() const
{
    // Dereferences the cached blob, so GetCachedMasterData must have succeeded first. The same
    // holds for SlotPositionOK.
    return UsedTableEnd(*m_masterBlob);
}

// The same end in a copy of the master blob that a write is building.
unsigned int FlashContainers::UsedTableEnd(const FlXBuffer& blob) const
{
    unsigned int tableEnd = m_state.tableStart + m_state.tableLength;
    // Looks at whole 256-byte slots only. For a table at 256 of 1024 bytes with statuses 1, 0, 1,
    // 0xFFFF, the fourth slot stops the walk and 1024 is returned. The deleted slot at 512 does
    // not stop it, and a table with no free slot gives its full end.
    for (unsigned int pos = m_state.tableStart; pos + 256 <= tableEnd; pos += 256) {
        unsigned int status = blob.ReadUInt16(pos);
        if (status != 0 && status != 1)
            return pos;
    }
    return tableEnd;
}

// Accepts only the first byte of a slot in the used part, which keeps the fixed field offsets of
// an entry inside the blob.
bool FlashContainers::SlotPositionOK(unsigned int position) const
{
    return position >= m_state.tableStart && position < UsedTableEnd()
        && (position - m_state.tableStart) % 256 == 0;
}

// Container data may not overlap the master blob or run past the device. The sum is made in 64
// bits: start 0xFFFFFF00 with length 0x200 would wrap to 0x100 in 32 bits and pass.
bool FlashContainers::EntryRangeOK(unsigned int start, unsigned int length) const
{
    unsigned long long blobEnd = (unsigned long long)m_state.bvrStart + m_state.bvrLength;
    return start >= blobEnd && (unsigned long long)start + length <= m_device.Bytes();
}

// Uses the position as a cursor: 0 begins at the first slot, and each success leaves the address
// of the entry found, to be passed back in. At the end the cursor returns to 0, so a caller must
// stop on false or the walk starts over. A position that is not a used slot fails and stays
// unchanged.
bool FlashContainers::FindNextContainerTableEntry(unsigned int* position)
{
    if (!position || !GetCachedMasterData())
        return false;
    unsigned int pos;
    if (*position == 0) {
        pos = m_state.tableStart;
    } else {
        if (!SlotPositionOK(*position))
            return false;
        pos = *position + 256;
    }
    unsigned int usedEnd = UsedTableEnd();
    for (; pos < usedEnd; pos += 256) {
        // Passes over deleted slots and also valid ones whose data range is impossible, so callers
        // see only entries whose data can lie on this device.
        if (m_masterBlob->ReadUInt16(pos) == 1
            && EntryRangeOK(m_masterBlob->ReadUInt32(pos + 14), m_masterBlob->ReadUInt32(pos + 18))) {
            *position = pos;
            return true;
        }
    }
    *position = 0;
    return false;
}

// Reads any used slot, deleted ones included, which is why the status can be asked for. Range
// checks on start and length are left to FindNextContainerTableEntry. Null outputs are skipped.
bool FlashContainers::GetContainerTableEntryFields(unsigned int position, unsigned int* start, unsigned int* length,
                                                   unsigned short* status, unsigned int* id, unsigned int* majVer,
                                                   unsigned int* minVer, char* name, unsigned char* config)
{
    if (!GetCachedMasterData() || !SlotPositionOK(position))
        return false;
    const FlXBuffer& b = *m_masterBlob;
    if (status)
        *status = (unsigned short)b.ReadUInt16(position);
    if (id)
        *id = b.ReadUInt32(position + 2);
    if (majVer)
        *majVer = b.ReadUInt32(position + 6);
    if (minVer)
        *minVer = b.ReadUInt32(position + 10);
    if (start)
        *start = b.ReadUInt32(position + 14);
    if (length)
        *length = b.ReadUInt32(position + 18);
    if (name)
        memcpy(name, b.GetData() + position + 22, FLASH_CONTAINER_NAME_BYTES);
    if (config)
        memcpy(config, b.GetData() + position + 86, FLASH_CONTAINER_CONFIG_BYTES);
    return true;
}

// The local list owns the decoded entries and frees them on return; the caller gets the copies
// made by GetListUnique and must delete that list. A store that cannot be read or validated gives
// an empty list, not null.
AppendContainerInfoList* FlashContainers::GetAppendContainerInfoList(bool uniqueIDs, bool uniqueNames)
{
    AppendContainerInfoList all(true);
    unsigned int pos = 0;
    while (FindNextContainerTableEntry(&pos)) {
        unsigned int start = 0, length = 0, id = 0, majVer = 0, minVer = 0;
        char name[FLASH_CONTAINER_NAME_BYTES + 1] = {0};
        unsigned char config[FLASH_CONTAINER_CONFIG_BYTES];
        GetContainerTableEntryFields(pos, &start, &length, nullptr, &id, &majVer, &minVer, name, config);
        all.Append(new AppendContainerInfo(start, length, id, majVer, minVer, name, config));
    }
    return AppendContainerInfo::GetListUnique(all, uniqueIDs, uniqueNames);
}

// Takes the first entry with the id and checks its range before allocating, since the list comes
// from the caller. The result is released with delete[]. An empty container still yields a
// non-null pointer, so null means failure, and numBytes is set only on success.
unsigned char* FlashContainers::ExtractContainerTableEntryByID(unsigned int id, const AppendContainerInfoList& list,
                                                               unsigned int* numBytes)
{
    const AppendContainerInfo* e = AppendContainerInfo::FindContainerTableEntryByID(id, list);
    if (!e || !FlashRangeInside(e->GetStartAddress(), e->GetNumDataBytes(), m_device.Bytes()))
        return nullptr;
    unsigned int n = e->GetNumDataBytes();
    unsigned char* bytes = new (std::nothrow) unsigned char[n ? n : 1];
    if (!bytes)
        return nullptr;
    if (!ExtractToFileOrBuffer(e->GetStartAddress(), n, nullptr, bytes)) {
        delete[] bytes;
        return nullptr;
    }
    if (numBytes)
        *numBytes = n;
    return bytes;
}

bool FlashContainers::ReadRange(unsigned int address, unsigned char* bytes, unsigned int numBytes)
{
    if (!FlashRangeInside(address, numBytes, m_device.Bytes()))
        return false;
    while (numBytes > 0) {
        unsigned int piece = numBytes < 0x10000 ? numBytes : 0x10000;
        // ReadBytes is given no length of its own, so each piece gets a buffer of exactly the size
        // to be read. When a later piece fails, the earlier ones are already in the destination.
        FlXBuffer buffer(piece);
        if (!m_iface->ReadBytes(address, &buffer))
            return false;
        memcpy(bytes, buffer.GetData(), piece);
        bytes += piece;
        address += piece;
        numBytes -= piece;
    }
    return true;
}

// Writes to the file when a path is given and to the buffer otherwise, never to both. With
// neither, only a request for zero bytes succeeds. A failure part way leaves behind what was
// already written.
bool FlashContainers::ExtractToFileOrBuffer(unsigned int start, unsigned int numBytes, const char* path,
                                            unsigned char* buffer)
{
    if (!path && !buffer && numBytes > 0)
        return false;
    // Checked before the file is opened, because mode "wb" would empty an existing file even for a
    // range that is then refused.
    if (!FlashRangeInside(start, numBytes, m_device.Bytes()))
        return false;
    FILE* file = nullptr;
    if (path) {
        file = fopen(path, "wb");
        if (!file)
            return false;
    }
    bool ok = true;
    FlXBuffer piece(numBytes < 0x10000 ? numBytes : 0x10000);
    unsigned int done = 0;
    while (ok && done < numBytes) {
        unsigned int n = numBytes - done < 0x10000 ? numBytes - done : 0x10000;
        FlXBuffer* target = &piece;
        // The shared buffer serves every full piece, and a shorter tail gets its own. For 0x18000
        // bytes the first pass reads 0x10000 into piece and the second reads 0x8000 into last.
        FlXBuffer last(n == piece.GetNumBytes() ? 0 : n);
        if (n != piece.GetNumBytes())
            target = &last;
        ok = m_iface->ReadBytes(start + done, target);
        if (ok) {
            if (file)
                ok = fwrite(target->GetData(), 1, n, file) == n;
            else
                memcpy(buffer + done, target->GetData(), n);
        }
        done += n;
    }
    // Buffered output may reach the disk only at fclose, so its failure counts as a failed
    // extraction. The file is closed on read errors too.
    if (file && fclose(file) != 0)
        ok = false;
    return ok;
}

// Erased flash reads as 0xFF and programming can only clear bits, so one other byte is enough to
// answer true. An empty range answers false.
bool FlashContainers::NeedsErasing(const unsigned char* bytes, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i)
        if (bytes[i] != 0xFF)
            return true;
    return false;
}
