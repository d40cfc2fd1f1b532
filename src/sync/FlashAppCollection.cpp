/*
 * Picks out of a container table the entries that belong to an app, and lists them as XML. Init
 * must succeed first: it lets the derived class prepare itself, then keeps each entry that the
 * class claims as data or can describe as special. The getters and GetListingXML walk that kept
 * list and put the same two questions to the derived class again, since the kind of an entry is
 * not stored. The static helpers convert numbers, hexadecimal text and 24-bit values, and use no
 * object state.
 */
#include "sync/FlashAppCollection.h"

#include "base/CVUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tinyxml.h>

FlashAppCollection::FlashAppCollection() : m_store(nullptr), m_entries(false), m_initialised(false) {}

FlashAppCollection::~FlashAppCollection() {}

bool FlashAppCollection::Init(const AppendContainerInfoList* table, FlashContainers* store)
{
    // After one success a further Init is refused, so m_entries cannot be filled twice.
    if (m_initialised || !table || !store)
        return false;
    // Set before AppSpecialInit so that the override can already read from the store.
    m_store = store;
    if (!AppSpecialInit(table))
        return false;
    for (AppendContainerInfo* e : *table) {
        bool belongs = IsRequiredDataContainer(*e);
        if (!belongs) {
            // The element is built only to learn whether there is one, and is deleted straight
            // away. Deleting null is harmless.
            TiXmlElement* special = GetAppSpecialContainerXML(*e);
            belongs = special != nullptr;
            delete special;
        }
        if (belongs)
            m_entries.Append(e);
    }
    m_initialised = true;
    return true;
}

void FlashAppCollection::GetRequiredEntries(AppendContainerInfoList* list) const
{
    for (AppendContainerInfo* e : m_entries)
        list->Append(e);
}

void FlashAppCollection::GetRequiredPlainEntries(AppendContainerInfoList* list)
{
    for (AppendContainerInfo* e : m_entries)
        if (IsRequiredDataContainer(*e))
            list->Append(e);
}

void FlashAppCollection::GetSpecialEntries(AppendContainerInfoList* list, unsigned int* count, unsigned int* numBytes)
{
    if (count)
        *count = 0;
    if (numBytes)
        *numBytes = 0;
    for (AppendContainerInfo* e : m_entries) {
        // Init admitted only required and special entries, so whatever is not required here must
        // be special.
        if (IsRequiredDataContainer(*e))
            continue;
        list->Append(e);
        if (count)
            ++*count;
        if (numBytes)
            *numBytes += e->GetNumDataBytes();
    }
}

bool FlashAppCollection::GetListingXML(TiXmlElement* parent)
{
    if (!m_initialised || !parent)
        return false;
    for (AppendContainerInfo* e : m_entries) {
        TiXmlElement* elem = GetAppSpecialContainerXML(*e);
        // A special container brings its own description and gains only its configuration bytes
        // here. A plain one is built from scratch with its ID. The size, version and name fields
        // below are common to both.
        if (elem) {
            AddTextChild(elem, "configurationData", HexBytes(e->GetConfigData(), FLASH_CONTAINER_CONFIG_BYTES));
        } else {
            elem = new TiXmlElement("Container");
            AddTextChild(elem, "ID", UIntText(e->GetID()));
            unsigned char md5[FLASH_CONTAINER_MD5_BYTES];
            unsigned int length = 0;
            // The downloaded length and digest are listed only when the entry can supply them, so
            // a reader must accept a Container without these two elements.
            if (e->GetDLmd5sumLen(md5, &length)) {
                AddTextChild(elem, "downloadedLengthInBytes", UIntText(length));
                AddTextChild(elem, "downloadedMd5sum", HexBytes(md5, FLASH_CONTAINER_MD5_BYTES));
            }
        }
        AddTextChild(elem, "numBytes", UIntText(e->GetNumDataBytes()));
        AddTextChild(elem, "majorVersion", UIntText(e->GetMajVer()));
        AddTextChild(elem, "minorVersion", UIntText(e->GetMinVer()));
        AddTextChild(elem, "friendlyName", e->GetFriendlyName());
        // The parent now owns the element and deletes it with the tree.
        parent->LinkEndChild(elem);
    }
    return true;
}

void FlashAppCollection::EliminateDLlistDuplicates(FlashContainersMetadataList* items, wxArrayString* urls)
{
    if (!items)
        return;
    // The index moves on only when nothing was erased, because an erase shifts the next item into
    // position i. With A, B, A the first A equals the last one and goes, leaving B, A: the last
    // copy survives, in its place.
    for (size_t i = 0; i < items->GetCount();) {
        bool later = false;
        for (size_t j = i + 1; j < items->GetCount() && !later; ++j)
            later = *items->Item(i) == *items->Item(j);
        if (later) {
            items->Erase(i);
            // Both lists are matched by index, so the URL has to go along with its item. The bound
            // check allows for a URL list that is shorter than the item list.
            if (urls && i < urls->GetCount())
                urls->RemoveAt(i);
        } else {
            ++i;
        }
    }
}

// ---------------------------------------------------------------- helpers

static bool ParseWithBase(const char* text, int base, unsigned int* value)
{
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number, so the first character must be a digit.
    if (!text || !(text[0] >= '0' && text[0] <= '9'))
        return false; // no sign, no blanks
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise fail a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, base);
    // Text left over after the number fails the whole parse: "12a" stops at the "a". The value is
    // held in 64 bits, so 4294967296 is seen as too large instead of wrapping to 0.
    if (errno != 0 || !end || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    if (value)
        *value = (unsigned int)v;
    return true;
}

bool FlashAppCollection::ParseNumber(const char* text, unsigned int* value)
{
    // Base 0 lets the prefix choose: "0x10" gives 16 and "010" gives 8, while "09" stops at the 9
    // and fails.
    return ParseWithBase(text, 0, value);
}

bool FlashAppCollection::ParseDecimal(const char* text, unsigned int* value)
{
    // Here "010" gives 10, and "0x10" fails at the "x".
    return ParseWithBase(text, 10, value);
}

bool FlashAppCollection::ParseMd5(const char* text, unsigned char* md5)
{
    if (!text || strlen(text) != 2 * FLASH_CONTAINER_MD5_BYTES)
        return false;
    // Decoded into a local array first, so the caller's digest stays as it was when a later
    // character turns out bad.
    unsigned char out[FLASH_CONTAINER_MD5_BYTES];
    for (unsigned int i = 0; i < FLASH_CONTAINER_MD5_BYTES; ++i) {
        int hi = CVUtils_HexDigitValue(text[2 * i]), lo = CVUtils_HexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The first character is the high half: "a7" gives 10 * 16 + 7 = 167.
        out[i] = (unsigned char)(hi * 16 + lo);
    }
    memcpy(md5, out, sizeof(out));
    return true;
}

std::string FlashAppCollection::HexBytes(const unsigned char* bytes, unsigned int count)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * count);
    for (unsigned int i = 0; i < count; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}

std::string FlashAppCollection::UIntText(unsigned int value)
{
    char text[16];
    snprintf(text, sizeof(text), "%u", value);
    return text;
}

const char* FlashAppCollection::ChildText(const TiXmlElement* parent, const char* name)
{
    // A missing parent, child or text gives null, which ParseNumber refuses, so ChildNumber needs
    // no checks of its own. The text belongs to the tree and lasts no longer than it.
    const TiXmlElement* child = parent ? parent->FirstChildElement(name) : nullptr;
    return child ? child->GetText() : nullptr;
}

bool FlashAppCollection::ChildNumber(const TiXmlElement* parent, const char* name, unsigned int* value)
{
    return ParseNumber(ChildText(parent, name), value);
}

void FlashAppCollection::AddTextChild(TiXmlElement* parent, const char* name, const std::string& text)
{
    TiXmlElement* child = new TiXmlElement(name);
    child->LinkEndChild(new TiXmlText(text.c_str()));
    parent->LinkEndChild(child);
}

unsigned int FlashAppCollection::ReadUInt24FromBuffer(const unsigned char* bytes)
{
    // The most significant byte comes first: 01 02 03 reads as 65536 + 512 + 3 = 66051.
    return ((unsigned int)bytes[0] << 16) | ((unsigned int)bytes[1] << 8) | bytes[2];
}

void FlashAppCollection::WriteUInt24ToBuffer(unsigned char* bytes, unsigned int value)
{
    // Only the low 24 bits are stored, so a value must be at most 16777215 to read back unchanged.
    bytes[0] = (unsigned char)(value >> 16);
    bytes[1] = (unsigned char)(value >> 8);
    bytes[2] = (unsigned char)value;
}
