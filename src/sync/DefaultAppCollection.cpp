/*
 * Translates between the app table of contents (TOC) in flash, made of 6-byte records with a
 * 24-bit start address and a 24-bit length, and XML entries that name containers by ID or friendly
 * name. AppSpecialInit reads the TOC and the registry into XML members, from which the lookup,
 * export and regeneration methods work. AddToDownloadList and GenerateNewAppSpecialContainers use
 * the XML passed to them instead. Since records hold addresses, TOC bytes fit just the container
 * table they were built with and must be rebuilt when containers move.
 */
#include "sync/DefaultAppCollection.h"

#include "base/XmlParse.h"

#include <cstring>
#include <memory>
#include <tinyxml.h>
#include <vector>

DefaultAppCollection::DefaultAppCollection()
    : m_tocEntries(nullptr), m_tocMetadata(nullptr), m_registry(nullptr), m_registryMetadata(nullptr)
{
}

// The four members are owned here; those that were not read are null, which delete accepts.
DefaultAppCollection::~DefaultAppCollection()
{
    delete m_tocEntries;
    delete m_tocMetadata;
    delete m_registry;
    delete m_registryMetadata;
}

// Call it once, on a fresh object, while the owned pointers are still null. The result depends on
// the TOC alone: a missing or unusable registry just leaves m_registry null.
bool DefaultAppCollection::AppSpecialInit(const AppendContainerInfoList* table)
{
    if (!table || !m_store)
        return false;
    unsigned int n = 0;
    std::unique_ptr<unsigned char[]> toc(m_store->ExtractContainerTableEntryByID(kAppTOCContainerID, *table, &n));
    // A size that is no multiple of 6 cannot be a list of records, so the TOC counts as absent.
    if (toc && n % 6 == 0) {
        m_tocEntries = CreateTOCElemFromBytes(toc.get(), n, *table);
        if (m_tocEntries)
            m_tocMetadata = new FlashContainersMetadata(
                AppendContainerInfo::FindContainerTableEntryByID(kAppTOCContainerID, *table)->GetMetadata());
    }
    std::unique_ptr<unsigned char[]> reg(m_store->ExtractContainerTableEntryByID(kAppRegistryContainerID, *table, &n));
    if (reg) {
        std::vector<char> text(reg.get(), reg.get() + n);
        // The text is terminated for the parser, but the terminator is left out of the length
        // passed on.
        text.push_back('\0');
        std::unique_ptr<TiXmlDocument> doc(XmlParseDocument(text.data(), text.size() - 1));
        const TiXmlElement* root = doc ? doc->RootElement() : nullptr;
        if (root && root->ValueStr() == "orbitaApps") {
            // The document frees its root at the end of this block, so a copy is kept.
            m_registry = static_cast<TiXmlElement*>(root->Clone());
            m_registryMetadata = new FlashContainersMetadata(
                AppendContainerInfo::FindContainerTableEntryByID(kAppRegistryContainerID, *table)->GetMetadata());
        }
    }
    return m_tocEntries != nullptr;
}

// The position of a record is its slot number: 12 bytes give slots 0 and 1, with slot 1's start in
// bytes 6 to 8 and its length in bytes 9 to 11. A record must match a table entry in both start
// and length; one that does not rejects the whole TOC.
TiXmlElement* DefaultAppCollection::CreateTOCElemFromBytes(const unsigned char* bytes, unsigned int numBytes,
                                                           const AppendContainerInfoList& table)
{
    if (!bytes && numBytes > 0)
        return nullptr;
    std::unique_ptr<TiXmlElement> entries(new TiXmlElement("AppTOCentries"));
    for (unsigned int slot = 0; slot < numBytes / 6; ++slot) {
        unsigned int start = ReadUInt24FromBuffer(bytes + slot * 6);
        unsigned int length = ReadUInt24FromBuffer(bytes + slot * 6 + 3);
        const AppendContainerInfo* e = AppendContainerInfo::FindContainerTableEntryByStartAndNum(start, length, table);
        if (!e)
            return nullptr;
        TiXmlElement* entry = new TiXmlElement("Entry");
        AddTextChild(entry, "slot", UIntText(slot));
        // The ID is kept rather than the address, so the entry can still be resolved after the
        // container has moved.
        AddTextChild(entry, "ID", UIntText(e->GetID()));
        AddTextChild(entry, "friendlyName", e->GetFriendlyName());
        entries->LinkEndChild(entry);
    }
    return entries.release();
}

// The caller owns the returned element. It holds clones, so the kept trees stay intact for later
// calls. Null means the container is neither of the two special ones, or its content was not read.
TiXmlElement* DefaultAppCollection::GetAppSpecialContainerXML(const AppendContainerInfo& entry)
{
    if (entry.GetID() == kAppTOCContainerID && m_tocEntries) {
        TiXmlElement* toc = new TiXmlElement("AppTOC");
        AddTextChild(toc, "AppType", "default");
        toc->LinkEndChild(m_tocEntries->Clone());
        return toc;
    }
    if (entry.GetID() == kAppRegistryContainerID && m_registry) {
        TiXmlElement* reg = new TiXmlElement("AppRegistry");
        reg->LinkEndChild(m_registry->Clone());
        return reg;
    }
    return nullptr;
}

// A container is required when an entry of the TOC read from the device refers to it; without a
// TOC none is.
bool DefaultAppCollection::IsRequiredDataContainer(const AppendContainerInfo& entry)
{
    if (!m_tocEntries)
        return false;
    for (const TiXmlElement* e = m_tocEntries->FirstChildElement("Entry"); e; e = e->NextSiblingElement("Entry")) {
        unsigned int id = 0;
        if (ParseDecimal(ChildText(e, "ID"), &id) && id == entry.GetID())
            return true;
    }
    return false;
}

const TiXmlElement* DefaultAppCollection::GetAppTOCElemFromParent(const TiXmlElement* appXml)
{
    const TiXmlElement* found = nullptr;
    for (const TiXmlElement* t = appXml ? appXml->FirstChildElement("AppTOC") : nullptr; t;
         t = t->NextSiblingElement("AppTOC")) {
        const char* type = ChildText(t, "AppType");
        if (type && strcmp(type, "default") == 0) {
            // Two TOCs of type "default" are ambiguous and give null, like none at all. TOCs of
            // other types are ignored.
            if (found)
                return nullptr;
            found = t;
        }
    }
    return found;
}

const TiXmlElement* DefaultAppCollection::FindContainerXMLByID(const TiXmlElement* appXml, unsigned int id)
{
    for (const TiXmlElement* c = appXml ? appXml->FirstChildElement("Container") : nullptr; c;
         c = c->NextSiblingElement("Container")) {
        unsigned int v = 0;
        if (ChildNumber(c, "ID", &v) && v == id)
            return c;
    }
    return nullptr;
}

const TiXmlElement* DefaultAppCollection::FindContainerXMLByFriendlyName(const TiXmlElement* appXml, const char* name)
{
    // An empty name matches nothing, and AddToDownloadList relies on the null check for entries
    // that have neither an ID nor a name.
    if (!name || !*name)
        return nullptr;
    for (const TiXmlElement* c = appXml ? appXml->FirstChildElement("Container") : nullptr; c;
         c = c->NextSiblingElement("Container")) {
        const char* n = ChildText(c, "friendlyName");
        if (n && strcmp(n, name) == 0)
            return c;
    }
    return nullptr;
}

// Both lists grow together, so from equal lengths an item and its URL share an index. On false
// they keep what earlier entries added.
bool DefaultAppCollection::AddToDownloadList(const TiXmlElement* appXml, FlashContainersMetadataList* items,
                                             wxArrayString* urls)
{
    const TiXmlElement* toc = GetAppTOCElemFromParent(appXml);
    if (!toc || !items || !urls)
        return false;
    for (const TiXmlElement* list = toc->FirstChildElement("AppTOCentries"); list;
         list = list->NextSiblingElement("AppTOCentries")) {
        for (const TiXmlElement* e = list->FirstChildElement("Entry"); e; e = e->NextSiblingElement("Entry")) {
            // A readable ID decides alone: when no container has it, the friendly name is not
            // tried.
            unsigned int id = 0;
            const TiXmlElement* c = ChildNumber(e, "ID", &id) ? FindContainerXMLByID(appXml, id)
                                                              : FindContainerXMLByFriendlyName(appXml, ChildText(e, "friendlyName"));
            // An entry whose container is not described in the XML is passed over and does not
            // fail the call.
            if (!c)
                continue;
            const char* url = ChildText(c, "URL");
            const char* name = ChildText(c, "friendlyName");
            unsigned int maj = 0, min = 0;
            if (!url || !*url || !ChildNumber(c, "majorVersion", &maj) || !ChildNumber(c, "minorVersion", &min)
                || !name || strlen(name) > FLASH_CONTAINER_NAME_BYTES)
                return false;
            unsigned int containerID = 0;
            if (!ChildNumber(c, "ID", &containerID))
                containerID = 0; // assigned when written
            const TiXmlElement* urlElem = c->FirstChildElement("URL");
            unsigned int dlLength = 0;
            // Length and checksum are optional, unlike the URL, versions and name above: a missing
            // or malformed one becomes zero.
            if (!ParseNumber(urlElem->Attribute("lengthInBytes"), &dlLength))
                dlLength = 0;
            unsigned char md5[FLASH_CONTAINER_MD5_BYTES] = {0};
            if (!ParseMd5(urlElem->Attribute("md5sum"), md5))
                memset(md5, 0, sizeof(md5));
            items->Append(new FlashContainersMetadata(containerID, maj, min, name, dlLength, md5));
            urls->Add(wxString::FromUTF8(url));
        }
    }
    return true;
}

unsigned char* DefaultAppCollection::CreateTOCBytesFromParentElem(const TiXmlElement* appToc,
                                                                  const AppendContainerInfoList& table,
                                                                  unsigned int* numBytes)
{
    return CreateTOCBytesFromListElem(appToc ? appToc->FirstChildElement("AppTOCentries") : nullptr, table, numBytes);
}

// Entries may come in any order, because the slot number sets where a record goes. The slots must
// run from 0 without gaps or repeats: 2, 0, 1 gives 18 bytes, while 0 and 2 fail for want of 1.
// The caller frees the result with delete[].
unsigned char* DefaultAppCollection::CreateTOCBytesFromListElem(const TiXmlElement* entries,
                                                                const AppendContainerInfoList& table,
                                                                unsigned int* numBytes)
{
    if (!entries)
        return nullptr;
    // Zeroed: no byte of this buffer may reach the device undefined.
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[kMaxTOCBytes]());
    // Marks filled slots, to catch repeats here and gaps after the loop. The bound on slot also
    // guards the byte buffer, so kMaxTOCBytes must be at least 6 * (kMaxSlot + 1).
    bool used[kMaxSlot + 1] = {false};
    int highest = -1;
    for (const TiXmlElement* e = entries->FirstChildElement("Entry"); e; e = e->NextSiblingElement("Entry")) {
        unsigned int slot = 0;
        if (!ChildNumber(e, "slot", &slot) || slot > kMaxSlot || used[slot])
            return nullptr;
        const AppendContainerInfo* c = nullptr;
        unsigned int id = 0;
        if (ChildNumber(e, "ID", &id))
            c = AppendContainerInfo::FindContainerTableEntryByID(id, table);
        else if (ChildText(e, "friendlyName"))
            c = AppendContainerInfo::FindContainerTableEntryByFriendlyName(ChildText(e, "friendlyName"), table);
        // Larger values do not fit the 24-bit fields of a record.
        if (!c || c->GetStartAddress() > 0xFFFFFF || c->GetNumDataBytes() > 0xFFFFFF)
            return nullptr;
        WriteUInt24ToBuffer(bytes.get() + slot * 6, c->GetStartAddress());
        WriteUInt24ToBuffer(bytes.get() + slot * 6 + 3, c->GetNumDataBytes());
        used[slot] = true;
        if ((int)slot > highest)
            highest = (int)slot;
    }
    // A slot that no entry names would hold a record our reader rejects.
    for (int s = 0; s < highest; ++s)
        if (!used[s])
            return nullptr;
    // With no entries highest stays -1 and the size is 0; the returned buffer is still not null,
    // so an empty TOC is a success.
    if (numBytes)
        *numBytes = (unsigned int)(highest + 1) * 6;
    return bytes.release();
}

// The terminating zero is part of the content and is counted: 100 bytes of text give 101. The
// caller frees the result with delete[].
unsigned char* DefaultAppCollection::GetBytesForXMLDocWithRootElem(const TiXmlElement& root, unsigned int* numBytes)
{
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", "yes"));
    // The document deletes its children, so it gets a clone and the caller's root survives.
    doc.LinkEndChild(root.Clone());
    TiXmlPrinter printer;
    // Stream printing leaves out indentation and line breaks, which keeps the stored text small.
    printer.SetStreamPrinting();
    doc.Accept(&printer);
    const std::string& text = printer.Str();
    unsigned char* bytes = new unsigned char[text.size() + 1];
    memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = 0;
    if (numBytes)
        *numBytes = (unsigned int)text.size() + 1;
    return bytes;
}

// The name points into elem and is valid just as long as that element. A missing name becomes ""
// here, so callers that insist on the element test for it themselves.
static bool VersionsAndName(const TiXmlElement* elem, unsigned int* maj, unsigned int* min, const char** name)
{
    *name = FlashAppCollection::ChildText(elem, "friendlyName");
    if (!*name)
        *name = "";
    return FlashAppCollection::ChildNumber(elem, "majorVersion", maj)
        && FlashAppCollection::ChildNumber(elem, "minorVersion", min) && strlen(*name) <= FLASH_CONTAINER_NAME_BYTES;
}

// Both containers are built before the first Append, so a false return leaves the output list as
// it was. The table must already hold the final addresses, because the TOC bytes are made from it.
bool DefaultAppCollection::GenerateNewAppSpecialContainers(const TiXmlElement* appXml,
                                                           const AppendContainerInfoList& table,
                                                           FlashContainersInsertInfoList* out)
{
    if (!appXml || !out)
        return false;
    // The registry first: a bad one fails the whole before anything is added.
    const TiXmlElement* reg = appXml->FirstChildElement("AppRegistry");
    std::unique_ptr<FlashContainersInsertInfo> regItem;
    if (reg) {
        // No registry is fine, one is used, and a second one fails the call.
        if (reg->NextSiblingElement("AppRegistry"))
            return false;
        unsigned int maj = 0, min = 0;
        const char* name = nullptr;
        const TiXmlElement* root = reg->FirstChildElement("orbitaApps");
        if (!root || !reg->FirstChildElement("friendlyName") || !VersionsAndName(reg, &maj, &min, &name))
            return false;
        unsigned int n = 0;
        std::unique_ptr<unsigned char[]> bytes(GetBytesForXMLDocWithRootElem(*root, &n));
        regItem.reset(new FlashContainersInsertInfo(n, bytes.get(), kAppRegistryContainerID, maj, min, name,
                                                    (const unsigned char*)nullptr));
    }
    const TiXmlElement* toc = GetAppTOCElemFromParent(appXml);
    unsigned int maj = 0, min = 0, n = 0;
    const char* name = nullptr;
    // The friendlyName element must be present, though its text may be empty.
    if (!toc || !toc->FirstChildElement("friendlyName") || !VersionsAndName(toc, &maj, &min, &name))
        return false;
    std::unique_ptr<unsigned char[]> bytes(CreateTOCBytesFromParentElem(toc, table, &n));
    if (!bytes)
        return false;
    out->Append(new FlashContainersInsertInfo(n, bytes.get(), kAppTOCContainerID, maj, min, name,
                                              (const unsigned char*)nullptr));
    // The release hands the item over to the list.
    if (regItem)
        out->Append(regItem.release());
    return true;
}

// Needs a TOC read by AppSpecialInit. The kept IDs are looked up in the new table, so a container
// moved from 0x1000 to 0x2000 gets the new start in its record, while the TOC's own metadata stays
// as read. An ID that the new table lacks fails the call with nothing appended.
bool DefaultAppCollection::RegenerateAppSpecialContainers(const AppendContainerInfoList& table,
                                                          FlashContainersInsertInfoList* out)
{
    if (!m_tocEntries || !m_tocMetadata || !out)
        return false;
    unsigned int n = 0;
    std::unique_ptr<unsigned char[]> bytes(CreateTOCBytesFromListElem(m_tocEntries, table, &n));
    if (!bytes)
        return false;
    out->Append(new FlashContainersInsertInfo(n, bytes.get(), *m_tocMetadata));
    // The registry is written again from its kept XML, and is left out when none was read.
    if (m_registry && m_registryMetadata) {
        std::unique_ptr<unsigned char[]> reg(GetBytesForXMLDocWithRootElem(*m_registry, &n));
        out->Append(new FlashContainersInsertInfo(n, reg.get(), *m_registryMetadata));
    }
    return true;
}
