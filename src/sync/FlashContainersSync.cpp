// The app sync of FlashContainersCommandElements: preparing (what to keep,
// replace and fetch) and writing.
//
// Nothing is written until every part of the result has been built and
// checked: the table the data insert will leave is predicted, the special
// containers are built against it, and the second insert is planned too. A
// store that already holds exactly the result is left untouched, so that a
// repeated sync costs no erase. The other app's special containers stay as
// they are unless the insert moves what they name, so a sync cut short
// between its two inserts does not take the other app away.
#include "sync/FlashContainersCommandElements.h"

#include "base/CVLog.h"
#include "net/Backend.h"
#include "sync/DefaultAppCollection.h"
#include "sync/PhonebookAppCollection.h"
#include "sync/SyncItemFetch.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kPhonebookApp[] = "phonebook";

void AppendCopyOnce(AppendContainerInfoList* list, const AppendContainerInfo& entry)
{
    if (!AppendContainerInfo::FindContainerTableEntryByID(entry.GetID(), *list))
        list->Append(new AppendContainerInfo(entry));
}

bool SameName(const char* a, const char* b)
{
    return strncmp(a, b, FLASH_CONTAINER_NAME_BYTES) == 0;
}

wxString NameText(const FlashContainersMetadata& md)
{
    return wxString::FromUTF8(std::string(md.GetFriendlyName(), strnlen(md.GetFriendlyName(), FLASH_CONTAINER_NAME_BYTES)).c_str());
}

// Names and explicit ids of a download list: a name may name one item only
// (one container would be both kept and replaced), and explicit ids must be
// data-container ids, each used once.
bool CheckDownloadList(const FlashContainersMetadataList& items, wxString* errorText)
{
    for (size_t i = 0; i < items.GetCount(); ++i) {
        const FlashContainersMetadata& a = *items[i];
        if (a.GetID() != 0 && a.GetID() < kFirstAppDataContainerID) {
            *errorText += wxString::Format("Reserved container id: %u", a.GetID());
            return false;
        }
        for (size_t j = i + 1; j < items.GetCount(); ++j) {
            const FlashContainersMetadata& b = *items[j];
            if (a.GetFriendlyName()[0] && SameName(a.GetFriendlyName(), b.GetFriendlyName())) {
                *errorText += "Duplicate container name: " + NameText(a);
                return false;
            }
            if (a.GetID() != 0 && a.GetID() == b.GetID()) {
                *errorText += wxString::Format("Duplicate container id: %u", a.GetID());
                return false;
            }
        }
    }
    return true;
}

bool IsSpecialID(unsigned int id)
{
    return id == kAppTOCContainerID || id == kPhonebookTOCContainerID || id == kAppRegistryContainerID;
}

} // namespace

// ---------------------------------------------------------------- preparing

bool FlashContainersCommandElements::PrepareSyncFromAppXML(wxString appName, const TiXmlElement* appXml,
                                                           Backend* backend, wxString baseDir, CVPackage* package,
                                                           wxString* errorText,
                                                           FlashContainersInsertInfoList* insert,
                                                           AppendContainerInfoList* keep,
                                                           AppendContainerInfoList* remove)
{
    if (!appXml || !insert || !keep || !errorText || !backend)
        return false;
    AppendContainerInfoList noRemove(true);
    AppendContainerInfoList* removed = remove ? remove : &noRemove;

    // 1. What the description asks for. A description the list builder
    // cannot read fails here: syncing part of an app would break it.
    FlashContainersMetadataList items(true);
    wxArrayString urls;
    bool listed = false;
    wxString problem;
    if (appName.empty())
        listed = DefaultAppCollection::AddToDownloadList(appXml, &items, &urls);
    else if (appName == kPhonebookApp)
        listed = PhonebookAppCollection::AddToDownloadList(appXml, &items, &urls, &problem);
    else {
        *errorText += "Unknown app: " + appName;
        return false;
    }
    if (!listed) {
        *errorText += "Invalid app description";
        if (!problem.empty())
            *errorText += ": " + problem;
        return false;
    }
    FlashAppCollection::EliminateDLlistDuplicates(&items, &urls);
    if (!CheckDownloadList(items, errorText))
        return false;

    // 2. What is on the flash already stays; a container an item replaces goes.
    eFlashStoreState state = e_flashStoreInvalid;
    std::unique_ptr<AppendContainerInfoList> table(ReadTable(true, true, &state));
    if (state == e_flashStoreReadError) {
        *errorText += "Reading the container table failed";
        return false;
    }
    if (table) {
        for (size_t i = 0; i < items.GetCount();) {
            const FlashContainersMetadata& item = *items[i];
            unsigned char md5[FLASH_CONTAINER_MD5_BYTES];
            unsigned int length = 0;
            const AppendContainerInfo* onFlash = nullptr;
            if (item.GetDLmd5sumLen(md5, &length))
                onFlash = AppendContainerInfo::FindContainerTableEntryByFriendlyNameDLmd5SumLen(
                    item.GetFriendlyName(), length, md5, *table);
            if (onFlash) {
                AppendCopyOnce(keep, *onFlash);
                AppendContainerInfo::DeleteContainerTableEntriesByID(onFlash->GetID(), removed); // keep wins
                items.Erase(i);
                urls.RemoveAt(i);
                continue;
            }
            if (item.GetFriendlyName()[0])
                for (const AppendContainerInfo* e : *table)
                    if (SameName(e->GetFriendlyName(), item.GetFriendlyName())
                        && !AppendContainerInfo::FindContainerTableEntryByID(e->GetID(), *keep))
                        AppendCopyOnce(removed, *e);
            ++i;
        }
    }

    // 3. Ids. An explicit id must not be taken by a container that stays; new
    // ones count up from the first data-container id past every id in use.
    std::unique_ptr<AppendContainerInfoList> all(table ? m_store->GetAppendContainerInfoList(false, false)
                                                       : new AppendContainerInfoList(true));
    auto usedByItem = [&items](unsigned int id) {
        for (const FlashContainersMetadata* m : items)
            if (m->GetID() == id)
                return true;
        return false;
    };
    for (const FlashContainersMetadata* item : items) {
        unsigned int id = item->GetID();
        if (id != 0 && AppendContainerInfo::FindContainerTableEntryByID(id, *all)
            && !AppendContainerInfo::FindContainerTableEntryByID(id, *removed)) {
            *errorText += wxString::Format("Container id already in use: %u", id);
            return false;
        }
    }
    unsigned int candidate = kFirstAppDataContainerID;
    for (FlashContainersMetadata* item : items) {
        if (item->GetID() != 0)
            continue;
        while (AppendContainerInfo::FindContainerTableEntryByID(candidate, *all) || usedByItem(candidate))
            ++candidate;
        item->SetID(candidate++);
    }

    // 4. Fetch what is missing.
    unsigned int capacity = 0;
    m_store->GetCapacity(&capacity);
    bool result = true;
    for (size_t i = 0; i < items.GetCount(); ++i) {
        const FlashContainersMetadata& item = *items[i];
        const wxString shown = Backend::ShownUrl(urls[i]);
        unsigned char* fetched = nullptr;
        size_t fetchedBytes = 0;
        wxString reason;
        if (!FetchSyncItem(urls[i], backend, baseDir, package, capacity, &fetched, &fetchedBytes, &reason)) {
            CV_LOG_ERROR("%s: %s", (const char*)shown.utf8_str(), (const char*)Backend::RedactUrl(reason).utf8_str());
            *errorText += wxString::Format("Download failed: %s", shown);
            result = false;
            continue;
        }
        std::unique_ptr<unsigned char[]> bytes(fetched);
        unsigned char md5[FLASH_CONTAINER_MD5_BYTES];
        if (!md5sum(bytes.get(), (long)fetchedBytes, md5)) {
            *errorText += wxString::Format("Download failed: %s", shown);
            result = false;
            continue;
        }
        // Bytes that differ from what the description promises are never
        // written: they would also never be recognised again, and so be
        // written anew on every sync.
        unsigned char expectedMd5[FLASH_CONTAINER_MD5_BYTES];
        unsigned int expectedBytes = 0;
        if (item.GetDLmd5sumLen(expectedMd5, &expectedBytes) && expectedBytes != 0
            && (expectedBytes != fetchedBytes || memcmp(expectedMd5, md5, sizeof(md5)) != 0)) {
            *errorText += wxString::Format("Error: mismatch in md5sum/len: %s", shown);
            result = false;
            continue;
        }
        unsigned int count = (unsigned int)fetchedBytes;
        unsigned char* data = bytes.release();
        if (!Filter(&data, &count)) {
            delete[] data;
            *errorText += wxString::Format("Filtering failed: %s", shown);
            return false;
        }
        bytes.reset(data);
        // The download information is that of the bytes as fetched, so that
        // the next sync recognises the container by the description's
        // length and MD5.
        insert->Append(new FlashContainersInsertInfo(count, bytes.get(), item.GetID(), item.GetMajVer(),
                                                     item.GetMinVer(), item.GetFriendlyName(),
                                                     (unsigned int)fetchedBytes, md5));
    }
    return result;
}

// ---------------------------------------------------------------- syncing

namespace {

// What the sync does with a collection's special containers.
enum eSpecialsPlan {
    e_specialsNone,    // no such collection on the store
    e_specialsNew,     // the synced app: new ones from the description
    e_specialsKept,    // left exactly as they are (nothing they name moves)
    e_specialsRebuilt, // regenerated against the new table
};

// The two collections of a store and what the sync does with each.
struct SyncCollections {
    std::unique_ptr<DefaultAppCollection> defaults;
    std::unique_ptr<PhonebookAppCollection> phonebook;
    eSpecialsPlan defaultPlan = e_specialsNone;
    eSpecialsPlan phonebookPlan = e_specialsNone;
};

// The special containers for `table`: new ones from the description for the
// synced app, regenerated ones where planned. Every failure is appended.
bool BuildSpecials(const SyncCollections& c, const TiXmlElement* appXml, const AppendContainerInfoList& table,
                   FlashContainersInsertInfoList* out, wxString* errorText)
{
    bool ok = true;
    if (c.defaultPlan == e_specialsNew && !DefaultAppCollection::GenerateNewAppSpecialContainers(appXml, table, out)) {
        *errorText += "Generate new default special failed";
        ok = false;
    } else if (c.defaultPlan == e_specialsRebuilt && !c.defaults->RegenerateAppSpecialContainers(table, out)) {
        *errorText += "Regenerate new default special failed";
        ok = false;
    }
    if (c.phonebookPlan == e_specialsNew && !PhonebookAppCollection::GenerateNewAppSpecialContainers(appXml, table, out)) {
        *errorText += "Generate new phonebook special failed";
        ok = false;
    } else if (c.phonebookPlan == e_specialsRebuilt && !c.phonebook->RegenerateAppSpecialContainers(table, out)) {
        *errorText += "Regenerate new phonebook special failed";
        ok = false;
    }
    return ok;
}

// Whether every entry of a collection keeps its id, place and length in `table`.
bool StaysInPlace(FlashAppCollection& collection, const AppendContainerInfoList& table)
{
    AppendContainerInfoList entries(false);
    collection.GetRequiredEntries(&entries);
    for (const AppendContainerInfo* e : entries) {
        const AppendContainerInfo* now = AppendContainerInfo::FindContainerTableEntryByID(e->GetID(), table);
        if (!now || now->GetStartAddress() != e->GetStartAddress() || now->GetNumDataBytes() != e->GetNumDataBytes())
            return false;
    }
    return true;
}

} // namespace

bool FlashContainersCommandElements::SyncFromAppXML(wxString appName, const TiXmlElement* appXml,
                                                    wxString* errorText, const FlashContainersInsertInfoList* insert,
                                                    const AppendContainerInfoList* keep,
                                                    const AppendContainerInfoList* remove,
                                                    CVDeviceProgressCallbackHandler* progress)
{
    if (!appXml || !insert || !keep || !errorText || !m_store)
        return false;
    const FlashGeometry geometry = FlashContainers::GetFlashGeometry();

    // 1. The store as it is, and its collections.
    eFlashStoreState state = e_flashStoreInvalid;
    std::unique_ptr<AppendContainerInfoList> table(ReadTable(true, true, &state)); // the collections point into it
    if (state == e_flashStoreReadError) {
        *errorText += "Reading the container table failed";
        return false;
    }
    SyncCollections c;
    const bool syncDefault = appName.empty(), syncPhonebook = appName == kPhonebookApp;
    c.defaultPlan = syncDefault ? e_specialsNew : e_specialsNone;
    c.phonebookPlan = syncPhonebook ? e_specialsNew : e_specialsNone;
    if (table) {
        c.defaults.reset(new DefaultAppCollection);
        if (!c.defaults->Init(table.get(), m_store))
            c.defaults.reset();
        c.phonebook.reset(new PhonebookAppCollection);
        if (!c.phonebook->Init(table.get(), m_store))
            c.phonebook.reset();
        // The other app's containers are known only through its table of
        // contents: without it they cannot be told from leftovers.
        if (!syncDefault && !c.defaults && AppendContainerInfo::FindContainerTableEntryByID(kAppTOCContainerID, *table)) {
            *errorText += "Default app table of contents unreadable";
            return false;
        }
        if (!syncPhonebook && !c.phonebook
            && AppendContainerInfo::FindContainerTableEntryByID(kPhonebookTOCContainerID, *table)) {
            *errorText += "Phonebook table of contents unreadable";
            return false;
        }
        // The other app's special containers stay as they are while nothing
        // they name moves; so an interrupted sync never takes them away.
        if (!syncDefault && c.defaults)
            c.defaultPlan = e_specialsKept;
        if (!syncPhonebook && c.phonebook)
            c.phonebookPlan = e_specialsKept;
    }

    // 2. What stays (K) and what goes (R); the table the data insert leaves.
    auto addEntries = [](FlashAppCollection& coll, bool special, AppendContainerInfoList* to) {
        AppendContainerInfoList entries(false);
        unsigned int count = 0, bytes = 0;
        if (special)
            coll.GetSpecialEntries(&entries, &count, &bytes);
        else
            coll.GetRequiredPlainEntries(&entries);
        for (const AppendContainerInfo* e : entries)
            AppendCopyOnce(to, *e);
    };
    AppendContainerInfoList K(true), R(true);
    auto buildLists = [&]() {
        K.Clear();
        R.Clear();
        for (const AppendContainerInfo* e : *keep)
            AppendCopyOnce(&K, *e);
        if (remove)
            for (const AppendContainerInfo* e : *remove)
                AppendCopyOnce(&R, *e);
        if (c.phonebook && !syncPhonebook)
            addEntries(*c.phonebook, false, &K);
        if (c.defaults && !syncDefault)
            addEntries(*c.defaults, false, &K);
        if (c.defaults)
            addEntries(*c.defaults, true, c.defaultPlan == e_specialsKept ? &K : &R);
        if (c.phonebook)
            addEntries(*c.phonebook, true, c.phonebookPlan == e_specialsKept ? &K : &R);
        if (table) // the synced app's old special containers go, readable or not
            for (const AppendContainerInfo* e : *table) {
                unsigned int id = e->GetID();
                if ((syncDefault && (id == kAppTOCContainerID || id == kAppRegistryContainerID))
                    || (syncPhonebook && id == kPhonebookTOCContainerID))
                    AppendCopyOnce(&R, *e);
            }
        for (const AppendContainerInfo* e : K) // keep wins over remove
            AppendContainerInfo::DeleteContainerTableEntriesByID(e->GetID(), &R);
    };
    std::unique_ptr<AppendContainerInfoList> current(table ? m_store->GetAppendContainerInfoList(true, false)
                                                           : new AppendContainerInfoList(true));
    std::unique_ptr<AppendContainerInfoList> predicted;
    // When the insert would move what the other app's special containers
    // name (a repack), they are rebuilt instead, if they can be.
    auto rebuildIfMoved = [&](FlashAppCollection* coll, eSpecialsPlan* plan) {
        if (*plan != e_specialsKept || (predicted && StaysInPlace(*coll, *predicted)))
            return false;
        FlashContainersInsertInfoList probe(true);
        if (!coll->RegenerateAppSpecialContainers(*table, &probe))
            return false;
        *plan = e_specialsRebuilt;
        return true;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        buildLists();
        predicted.reset(
            FlashContainers::PlanInsert(geometry, *insert, kSyncExtraEntries, kSyncReserveBytes, K, R, *current));
        bool replan = rebuildIfMoved(c.defaults.get(), &c.defaultPlan);
        replan = rebuildIfMoved(c.phonebook.get(), &c.phonebookPlan) || replan;
        if (!replan)
            break;
    }

    // 3. Dry run: every special container built against the predicted table
    // and their insert planned.
    if (!FlashContainers::CouldFit(geometry, *insert, kSyncExtraEntries, kSyncReserveBytes, K, nullptr)) {
        *errorText += "ERROR: not enough space";
        return false;
    }
    if (!predicted) {
        *errorText += "Inserting data containers failed";
        return false;
    }
    if ((c.defaultPlan == e_specialsKept && !StaysInPlace(*c.defaults, *predicted))
        || (c.phonebookPlan == e_specialsKept && !StaysInPlace(*c.phonebook, *predicted))) {
        *errorText += c.defaultPlan == e_specialsKept && !StaysInPlace(*c.defaults, *predicted)
                          ? "Regenerate new default special failed"
                          : "Regenerate new phonebook special failed";
        return false;
    }
    std::unique_ptr<AppendContainerInfoList> predictedTable(AppendContainerInfo::GetListUnique(*predicted, true, true));
    FlashContainersInsertInfoList specials(true);
    if (!BuildSpecials(c, appXml, *predictedTable, &specials, errorText))
        return false;
    AppendContainerInfoList none;
    std::unique_ptr<AppendContainerInfoList> final(
        FlashContainers::PlanInsert(geometry, specials, 0, 0, *predictedTable, none, *predicted));
    if (!final) {
        *errorText += "Inserting app containers failed";
        return false;
    }

    // 4. Nothing new to write and every rebuilt special container equal to
    // the stored one: the store already is the result.
    if (table && insert->IsEmpty()) {
        bool same = true;
        for (const AppendContainerInfo* e : R) {
            bool rebuilt = false;
            for (const FlashContainersInsertInfo* s : specials)
                rebuilt = rebuilt || s->GetID() == e->GetID();
            same = same && IsSpecialID(e->GetID()) && rebuilt;
        }
        for (size_t i = 0; same && i < specials.GetCount(); ++i) {
            const FlashContainersInsertInfo& s = *specials[i];
            const AppendContainerInfo* stored = AppendContainerInfo::FindContainerTableEntryByID(s.GetID(), *table);
            unsigned int n = 0;
            std::unique_ptr<unsigned char[]> bytes(
                stored && *stored == s.GetMetadata() && stored->GetNumDataBytes() == s.GetNumDataBytes()
                    ? m_store->ExtractContainerTableEntryByID(s.GetID(), *table, &n)
                    : nullptr);
            same = bytes && n == s.GetNumDataBytes() && (n == 0 || memcmp(bytes.get(), s.GetDataBytes(), n) == 0);
        }
        if (same)
            return true;
    }

    // 5. The data, then the special containers against the table it left.
    if (!m_store->Insert(geometry, *insert, kSyncExtraEntries, kSyncReserveBytes, K, R, progress)) {
        *errorText += "Inserting data containers failed";
        return false;
    }
    std::unique_ptr<AppendContainerInfoList> newTable(ReadContainerTable(true, true));
    if (!newTable) {
        *errorText += "Container table corrupted";
        return false;
    }
    FlashContainersInsertInfoList newSpecials(true);
    bool result = BuildSpecials(c, appXml, *newTable, &newSpecials, errorText);
    if (!m_store->Insert(geometry, newSpecials, 0, 0, *newTable, none, nullptr)) {
        *errorText += "Inserting app containers failed";
        result = false;
    }
    return result;
}
