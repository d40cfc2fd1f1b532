// The container store on a serial flash: a master blob at address 0 (header,
// table of containers, checksum log, BVR list) and the containers' data packed
// downward from the top of the flash. Every multi-byte field is big-endian.
#ifndef FLASHCONTAINERS_H
#define FLASHCONTAINERS_H

#include "FlashContainers_c.h"
#include "FlashIface.h"

#include <cstddef>
#include <memory>
#include <vector>

class CVDeviceProgressCallbackHandler;

struct FlashGeometry {
    unsigned int numBlocks;
    unsigned int blockSize;
    FlashGeometry(unsigned int blocks = 0, unsigned int size = 0) : numBlocks(blocks), blockSize(size) {}
    unsigned long long Bytes() const { return (unsigned long long)numBlocks * blockSize; }
};

// A list of pointers that may own its items (then it deletes them).
template <class T>
class FlashPtrList {
public:
    explicit FlashPtrList(bool ownsItems = false) : m_owns(ownsItems) {}
    ~FlashPtrList() { Clear(); }
    FlashPtrList(const FlashPtrList&) = delete;
    FlashPtrList& operator=(const FlashPtrList&) = delete;

    void DeleteContents(bool owns) { m_owns = owns; }
    bool OwnsItems() const { return m_owns; }
    void Append(T* item) { m_items.push_back(item); }
    void Prepend(T* item) { m_items.insert(m_items.begin(), item); }
    void InsertAt(size_t index, T* item) { m_items.insert(m_items.begin() + index, item); }
    size_t GetCount() const { return m_items.size(); }
    bool IsEmpty() const { return m_items.empty(); }
    T* Item(size_t index) const { return m_items[index]; }
    T* operator[](size_t index) const { return m_items[index]; }
    // Removes the item at `index`; deletes it when the list owns its items.
    void Erase(size_t index)
    {
        T* item = m_items[index];
        m_items.erase(m_items.begin() + index);
        if (m_owns)
            delete item;
    }
    void Clear()
    {
        if (m_owns)
            for (T* item : m_items)
                delete item;
        m_items.clear();
    }
    typename std::vector<T*>::const_iterator begin() const { return m_items.begin(); }
    typename std::vector<T*>::const_iterator end() const { return m_items.end(); }

private:
    std::vector<T*> m_items;
    bool m_owns;
};

enum {
    FLASH_CONTAINER_NAME_BYTES = 64,
    FLASH_CONTAINER_CONFIG_BYTES = 170,
    FLASH_CONTAINER_MD5_BYTES = 16,
    FLASH_CONTAINER_MAX_DL_LENGTH = 0xFFFFFF,
};

// A container's id, versions, friendly name and configuration data.
class FlashContainersMetadata {
public:
    FlashContainersMetadata();
    FlashContainersMetadata(unsigned int id, unsigned int majVer, unsigned int minVer, const char* name,
                            const unsigned char* config);
    // Configuration carrying the length and MD5 of the downloaded data
    // (recorded only when the length fits 24 bits).
    FlashContainersMetadata(unsigned int id, unsigned int majVer, unsigned int minVer, const char* name,
                            unsigned int dlLength, const unsigned char* md5);
    FlashContainersMetadata(const FlashContainersMetadata& other) = default;
    FlashContainersMetadata& operator=(const FlashContainersMetadata& other) = default;
    virtual ~FlashContainersMetadata() {}

    void Init(unsigned int id, unsigned int majVer, unsigned int minVer, const char* name, const unsigned char* config);
    void Init(unsigned int id, unsigned int majVer, unsigned int minVer, const char* name, unsigned int dlLength,
              const unsigned char* md5);

    void SetID(unsigned int id) { m_id = id; }
    unsigned int GetID() const { return m_id; }
    unsigned int GetMajVer() const { return m_majVer; }
    unsigned int GetMinVer() const { return m_minVer; }
    const char* GetFriendlyName() const { return m_name; }
    const unsigned char* GetConfigData() const { return m_config; }
    const FlashContainersMetadata& GetMetadata() const { return *this; }
    // False when the configuration carries no download information.
    bool GetDLmd5sumLen(unsigned char* md5, unsigned int* length) const;

    bool operator==(const FlashContainersMetadata& other) const;
    bool operator!=(const FlashContainersMetadata& other) const { return !(*this == other); }

private:
    unsigned int m_id;
    unsigned int m_majVer;
    unsigned int m_minVer;
    char m_name[FLASH_CONTAINER_NAME_BYTES + 1];
    unsigned char m_config[FLASH_CONTAINER_CONFIG_BYTES];
};

// A container to be written: metadata and a copy of its data.
class FlashContainersInsertInfo : public FlashContainersMetadata {
public:
    FlashContainersInsertInfo(unsigned int numDataBytes, const unsigned char* data, unsigned int id, unsigned int majVer,
                              unsigned int minVer, const char* name, const unsigned char* config);
    FlashContainersInsertInfo(unsigned int numDataBytes, const unsigned char* data, unsigned int id, unsigned int majVer,
                              unsigned int minVer, const char* name, unsigned int dlLength, const unsigned char* md5);
    FlashContainersInsertInfo(unsigned int numDataBytes, const unsigned char* data, const FlashContainersMetadata& md);
    ~FlashContainersInsertInfo() override;
    FlashContainersInsertInfo(const FlashContainersInsertInfo&) = delete;
    FlashContainersInsertInfo& operator=(const FlashContainersInsertInfo&) = delete;

    unsigned int GetNumDataBytes() const { return m_numDataBytes; }
    const unsigned char* GetDataBytes() const { return m_data; }

private:
    void CopyData(unsigned int numDataBytes, const unsigned char* data);
    unsigned int m_numDataBytes;
    unsigned char* m_data;
};

typedef FlashPtrList<FlashContainersMetadata> FlashContainersMetadataList;
typedef FlashPtrList<FlashContainersInsertInfo> FlashContainersInsertInfoList;

unsigned long long GetListTotalBytes(const FlashContainersInsertInfoList& list);

class AppendContainerInfo;
typedef FlashPtrList<AppendContainerInfo> AppendContainerInfoList;

// One table entry: metadata and the place of the data on flash.
class AppendContainerInfo : public FlashContainersMetadata {
public:
    AppendContainerInfo(unsigned int start, unsigned int numDataBytes, unsigned int id, unsigned int majVer,
                        unsigned int minVer, const char* name, const unsigned char* config);
    AppendContainerInfo(unsigned int start, unsigned int numDataBytes, const FlashContainersMetadata& md);

    unsigned int GetStartAddress() const { return m_start; }
    unsigned int GetNumDataBytes() const { return m_numDataBytes; }
    unsigned long long GetEndAddress() const { return (unsigned long long)m_start + m_numDataBytes; }

    // First match in list order, null when none.
    static AppendContainerInfo* FindContainerTableEntryByID(unsigned int id, const AppendContainerInfoList& list);
    // Only when exactly one entry has the name.
    static AppendContainerInfo* FindContainerTableEntryByFriendlyName(const char* name, const AppendContainerInfoList& list);
    static AppendContainerInfo* FindContainerTableEntryByStartAndNum(unsigned int start, unsigned int numBytes,
                                                                     const AppendContainerInfoList& list);
    static AppendContainerInfo* FindContainerTableEntryByFriendlyNameDLmd5SumLen(const char* name, unsigned int dlLength,
                                                                                 const unsigned char* md5,
                                                                                 const AppendContainerInfoList& list);
    static AppendContainerInfo* FindContainerTableEntryByEnd(unsigned long long end, const AppendContainerInfoList& list);
    static AppendContainerInfo* FindContainerTableEntryByStart(unsigned int start, const AppendContainerInfoList& list);
    // Removes (and deletes, when the list owns them) every entry with the id.
    static unsigned int DeleteContainerTableEntriesByID(unsigned int id, AppendContainerInfoList* list);
    static unsigned long long GetListTotalBytes(const AppendContainerInfoList& list);
    // The smallest start, or the flash size for an empty list.
    static unsigned long long GetListLowestStartAddress(const FlashGeometry& geometry, const AppendContainerInfoList& list);
    // Copies of the entries in list order; with `uniqueIDs` an entry whose id
    // is already listed is skipped, with `uniqueNames` one whose non-empty
    // name is (the caller deletes the list).
    static AppendContainerInfoList* GetListUnique(const AppendContainerInfoList& list, bool uniqueIDs,
                                                  bool uniqueNames);
    // The containers that lie back to back from the top of the flash, top
    // first (copies; the caller deletes the list).
    static AppendContainerInfoList* GetListOptimallyPackedEntries(const FlashGeometry& geometry,
                                                                  const AppendContainerInfoList& list);

private:
    unsigned int m_start;
    unsigned int m_numDataBytes;
};

// What a look at the store found. A read error says nothing about the store.
enum eFlashStoreState {
    e_flashStoreValid = 0,
    e_flashStoreInvalid = 1,
    e_flashStoreReadError = 2,
};

class FlashContainers {
public:
    static const unsigned int PriorityIDs[2];
    static const unsigned int NumPriorityIDs = 2;
    static const unsigned int m_numMasterBlobBytesMasterHeader = 256;
    static const unsigned int m_numMasterBlobBytesCTRchecksum = 256;
    static const unsigned int m_numMasterBlobBytesBVR = 256;
    static const unsigned int m_numMasterBlobBytesConstant = 768;
    static const unsigned int m_numMasterBlobBytesPerContainer = 256;

    // `device` is the geometry of the flash behind `iface`; a store whose
    // header describes another geometry is invalid.
    explicit FlashContainers(FlashIface* iface, const FlashGeometry& device = GetFlashGeometry());
    ~FlashContainers();
    FlashContainers(const FlashContainers&) = delete;
    FlashContainers& operator=(const FlashContainers&) = delete;

    static FlashGeometry GetFlashGeometry() { return FlashGeometry(128, 0x10000); }
    bool GetCapacity(unsigned int* numBytes) const;
    static unsigned long long GetMinMasterBlobBytes(const FlashGeometry& geometry, unsigned int numEntries);
    static bool IsPriorityContainerID(unsigned int id);

    // ---- reading ----
    void Reset();
    bool ValidateFormat(FlashGeometry** geometry);
    // Like ValidateFormat, but tells an invalid store from a failed read.
    eFlashStoreState CheckFormat(FlashGeometry** geometry = nullptr);
    // The result of the latest validation (valid, invalid or read error).
    eFlashStoreState GetStoreState() const { return m_storeState; }
    bool FindContainer(unsigned int id, unsigned int* start, unsigned int* length, unsigned int* slotAddress);
    bool GetCachedMasterData();
    bool GetMasterBlobSize(unsigned int* size);
    bool FindNextContainerTableEntry(unsigned int* position);
    bool GetContainerTableEntryFields(unsigned int position, unsigned int* start, unsigned int* length,
                                      unsigned short* status, unsigned int* id, unsigned int* majVer,
                                      unsigned int* minVer, char* name, unsigned char* config);
    AppendContainerInfoList* GetAppendContainerInfoList(bool uniqueIDs, bool uniqueNames);
    unsigned char* ExtractContainerTableEntryByID(unsigned int id, const AppendContainerInfoList& list,
                                                  unsigned int* numBytes);
    bool ExtractToFileOrBuffer(unsigned int start, unsigned int numBytes, const char* path, unsigned char* buffer);
    static bool NeedsErasing(const unsigned char* bytes, unsigned int count);

    // ---- writing ----
    bool Reformat(const FlashGeometry& geometry, unsigned int numEntries);
    bool MakeInvalid();
    bool WriteNewCTRchecksum(FlXBuffer* masterBlob);
    bool AppendContainerTable(FlXBuffer* masterBlob, const AppendContainerInfoList& entries);
    bool DeleteContainer(unsigned int id);
    static bool CouldFit(const FlashGeometry& geometry, const FlashContainersInsertInfoList& insert,
                         unsigned int extraEntries, unsigned int reserveBytes, const AppendContainerInfoList& keep,
                         bool* needsRepack);
    // Copies `numBytes` of the concatenated insert data, from `offset` on.
    static bool CopyInsertData(unsigned char* destination, unsigned int numBytes,
                               const FlashContainersInsertInfoList& insert, unsigned long long offset);
    bool Insert(const FlashGeometry& geometry, const FlashContainersInsertInfoList& insert, unsigned int extraEntries,
                unsigned int reserveBytes, const AppendContainerInfoList& keep, const AppendContainerInfoList& remove,
                CVDeviceProgressCallbackHandler* progress);
    // The table an Insert would leave, worked out without touching the flash:
    // `current` is the store's valid entries in table order, the first of
    // each id (empty for a store that does not validate). Null when the
    // insert would fail before writing. The caller deletes the list.
    static AppendContainerInfoList* PlanInsert(const FlashGeometry& geometry, const FlashContainersInsertInfoList& insert,
                                               unsigned int extraEntries, unsigned int reserveBytes,
                                               const AppendContainerInfoList& keep,
                                               const AppendContainerInfoList& remove,
                                               const AppendContainerInfoList& current);

    static bool SelfTest(FlashIface* iface);
    static bool TestZeroAll(FlashIface* iface, const FlashGeometry& geometry);
    static bool TestInsertManyCont(FlashIface* iface);

private:
    struct Range {
        unsigned long long start;
        unsigned long long end;
    };

    void DropCache();
    bool EnsureValidated();
    bool SlotPositionOK(unsigned int position) const;
    bool EntryRangeOK(unsigned int start, unsigned int length) const;
    unsigned int UsedTableEnd() const;
    unsigned int UsedTableEnd(const FlXBuffer& blob) const;
    bool ReadRange(unsigned int address, unsigned char* bytes, unsigned int numBytes);

    struct InsertPlan {
        AppendContainerInfoList stay{true};  // entries that stay where they are
        AppendContainerInfoList table{true}; // the new table
        unsigned long long top = 0;          // the new data ends here...
        unsigned long long total = 0;        // ...and has this many bytes
        unsigned long long dataStart = 0;
        std::unique_ptr<FlXBuffer> blob;     // the new master blob
    };
    static bool PlanPlacement(const FlashGeometry& geometry, const AppendContainerInfoList& shapes,
                              const AppendContainerInfoList& keep, const AppendContainerInfoList& remove,
                              const AppendContainerInfoList& current, InsertPlan* plan);
    static AppendContainerInfoList* PlanOnce(const FlashGeometry& geometry, const AppendContainerInfoList& insert,
                                             unsigned int extraEntries, unsigned int reserveBytes,
                                             const AppendContainerInfoList& keep, const AppendContainerInfoList& remove,
                                             const AppendContainerInfoList& current, bool repacked);
    bool InsertOnce(const FlashGeometry& geometry, const FlashContainersInsertInfoList& insert,
                    unsigned int extraEntries, unsigned int reserveBytes, const AppendContainerInfoList& keep,
                    const AppendContainerInfoList& remove, CVDeviceProgressCallbackHandler* progress, bool repacked);
    static FlXBuffer* BuildMasterBlob(const FlashGeometry& geometry, unsigned int numSlots,
                               const AppendContainerInfoList& entries, bool withFiller);
    bool WriteVerified(unsigned int address, const unsigned char* bytes, unsigned int numBytes);
    bool CommitMasterBlob(const FlashGeometry& geometry, const FlXBuffer& blob, const std::vector<Range>& preserve,
                          const std::vector<Range>& dataTargets, const FlashContainersInsertInfoList* insert,
                          unsigned long long dataStart);

    FlashIface* m_iface;
    FlashGeometry m_device;
    FlashContainersState m_state;
    FlXBuffer* m_masterBlob;
    eFlashStoreState m_storeState;
};

#endif
