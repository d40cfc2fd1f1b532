/*
 * Converts the phonebook's table of contents between its packed form on flash and an XML tree, and
 * lists the audio downloads that a phonebook description needs. AppSpecialInit reads the stored
 * container into a tree that the XML export, the required-container test and the regeneration then
 * share; without it they return null or false. A new or regenerated container goes through
 * CreateTOCBytes, which names tracks by flash address and length. It therefore has to run against
 * a table in which the data containers already have their final places.
 */
#include "sync/PhonebookAppCollection.h"

#include <cstring>
#include <memory>
#include <tinyxml.h>
#include <vector>

// Both pointers stay null until AppSpecialInit fills them, and a null m_tocEntries is how the
// other methods recognise that no table of contents was read.
PhonebookAppCollection::PhonebookAppCollection() : m_tocEntries(nullptr), m_tocMetadata(nullptr) {}

PhonebookAppCollection::~PhonebookAppCollection()
{
    delete m_tocEntries;
    delete m_tocMetadata;
}

// Reads the stored table of contents against the given container table and keeps the tree and the
// metadata. It fails without a store, when the container cannot be extracted, or when its bytes do
// not parse.
bool PhonebookAppCollection::AppSpecialInit(const AppendContainerInfoList* table)
{
    if (!table || !m_store)
        return false;
    unsigned int n = 0;
    std::unique_ptr<unsigned char[]> toc(m_store->ExtractContainerTableEntryByID(kPhonebookTOCContainerID, *table, &n));
    if (!toc)
        return false;
    m_tocEntries = CreateTOCElemFromBytes(toc.get(), n, *table);
    if (!m_tocEntries)
        return false;
    // The lookup result is dereferenced unchecked, relying on the extraction above having found
    // the same id in the same table. The metadata is kept so that a regenerated container carries
    // the stored one's; SyncFromAppXML compares metadata as well as bytes before it leaves the
    // store untouched.
    m_tocMetadata = new FlashContainersMetadata(
        AppendContainerInfo::FindContainerTableEntryByID(kPhonebookTOCContainerID, *table)->GetMetadata());
    return true;
}

// Nibble k lives in byte (k / 2) XOR 1: low half for even k, high half for odd k.
static void PutNibble(unsigned char* bytes8, unsigned int k, unsigned int value)
{
    // The XOR swaps the two bytes of each pair: nibbles 0 and 1 go to byte 1, nibbles 2 and 3 to
    // byte 0. The value must be below 16, or it would spill into the neighbouring nibble.
    unsigned char& b = bytes8[(k / 2) ^ 1];
    if (k % 2 == 0)
        b = (unsigned char)((b & 0xF0) | value);
    else
        b = (unsigned char)((b & 0x0F) | (value << 4));
}

// Mirrors PutNibble; the two must change together, or stored numbers read back scrambled.
static unsigned int GetNibble(const unsigned char* bytes8, unsigned int k)
{
    unsigned char b = bytes8[(k / 2) ^ 1];
    return k % 2 == 0 ? (b & 0x0F) : (b >> 4);
}

// Packs a number as one nibble per digit, with 0xA for a plus sign, skipping other characters such
// as spaces and dashes. For "+1 23" the nibbles are A, 1, 2, 3, so byte 0 becomes 0x32, byte 1
// becomes 0x1A and the other six stay 0xBB. A null number succeeds and leaves all eight bytes at
// 0xBB.
bool PhonebookAppCollection::GetPhoneNumberBytes(unsigned char* bytes8, const char* number)
{
    // Nibble 0xB marks the end of a number: GetPhoneNumberText stops at the first value above 0xA,
    // so unused positions must be filled before any digit is written.
    memset(bytes8, 0xBB, 8);
    if (!number)
        return true;
    unsigned int k = 0;
    for (const char* p = number; *p; ++p) {
        unsigned int v;
        if (*p >= '0' && *p <= '9')
            v = (unsigned int)(*p - '0');
        else if (*p == '+')
            v = 0xA;
        else
            continue;
        // Tested only when another digit or plus sign turns up, so trailing separators after a
        // full number do no harm. A number that is too long is refused whole, not cut short, and
        // the buffer goes back to the empty pattern.
        if (k == kMaxNumberDigits) {
            memset(bytes8, 0xBB, 8);
            return false;
        }
        PutNibble(bytes8, k++, v);
    }
    return true;
}

std::string PhonebookAppCollection::GetPhoneNumberText(const unsigned char* bytes8)
{
    std::string text;
    // Sixteen nibbles fill the eight bytes, so a number using all of them has no end marker and
    // the loop bound ends it.
    for (unsigned int k = 0; k < 16; ++k) {
        unsigned int v = GetNibble(bytes8, k);
        if (v > 0xA)
            break;
        text += v == 0xA ? '+' : (char)('0' + v);
    }
    return text;
}

// Parses a 4-byte header, then 12-byte records (8 number bytes, a 24-bit list offset, a track
// count), then track lists of 6 bytes per track (24-bit start address and length). The caller owns
// the returned tree; null means the layout does not fit the buffer.
TiXmlElement* PhonebookAppCollection::CreateTOCElemFromBytes(const unsigned char* bytes, unsigned int numBytes,
                                                             const AppendContainerInfoList& table)
{
    // The header holds N in bytes 2 and 3: four bytes at least.
    if (!bytes || numBytes < 4 || bytes[0] != 0 || bytes[1] != 2)
        return nullptr;
    unsigned int count = ((unsigned int)bytes[2] << 8) | bytes[3];
    std::unique_ptr<TiXmlElement> entries(new TiXmlElement("AppTOCentries"));
    for (unsigned int d = 0; d < count; ++d) {
        // Record d ends at 4 + 12 * (d + 1), so a count of 2 needs at least 28 bytes. This must
        // hold before the record's offset and track count are read.
        if (4ull + 12ull * (d + 1) > numBytes)
            return nullptr;
        const unsigned char* entry = bytes + 4 + 12 * d;
        unsigned int offset = ReadUInt24FromBuffer(entry + 8);
        unsigned int tracks = entry[11];
        // The sum is made in 64 bits, and the whole list is checked before elem is allocated,
        // because nothing owns elem until it is linked into entries.
        if ((unsigned long long)offset + 6ull * tracks > numBytes)
            return nullptr;
        TiXmlElement* elem = new TiXmlElement("PhoneBookAudioEntry");
        elem->SetAttribute("phoneNumber", GetPhoneNumberText(entry).c_str());
        for (unsigned int t = 0; t < tracks; ++t) {
            unsigned int start = ReadUInt24FromBuffer(bytes + offset + 6 * t);
            unsigned int length = ReadUInt24FromBuffer(bytes + offset + 6 * t + 3);
            TiXmlElement* track = new TiXmlElement("Track");
            track->SetAttribute("index", UIntText(t).c_str());
            // The stored bytes hold no container ids, so a track is identified by its exact start
            // and length. The table must therefore be the one in force when the bytes were
            // written, or at least agree on those places.
            const AppendContainerInfo* e = AppendContainerInfo::FindContainerTableEntryByStartAndNum(start, length, table);
            if (!e) {
                // The track stays in the tree so that the later ones keep their index, but it gets
                // no size or MD5, which TrackByDownload needs to find a container again.
                track->SetAttribute("ID", "INVALID");
            } else {
                track->SetAttribute("ID", UIntText(e->GetID()).c_str());
                track->SetAttribute("friendlyName", e->GetFriendlyName());
                track->SetAttribute("majorVersion", UIntText(e->GetMajVer()).c_str());
                track->SetAttribute("minorVersion", UIntText(e->GetMinVer()).c_str());
                unsigned char md5[FLASH_CONTAINER_MD5_BYTES];
                unsigned int dlLength = 0;
                // Size and MD5 of the download are what CreateTOCBytes later matches on, so they
                // let the track be found after its container has moved.
                if (e->GetDLmd5sumLen(md5, &dlLength)) {
                    track->SetAttribute("sizeInBytes", UIntText(dlLength).c_str());
                    track->SetAttribute("md5sum", HexBytes(md5, FLASH_CONTAINER_MD5_BYTES).c_str());
                } else {
                    track->SetAttribute("configurationData",
                                        HexBytes(e->GetConfigData(), FLASH_CONTAINER_CONFIG_BYTES).c_str());
                }
            }
            elem->LinkEndChild(track);
        }
        entries->LinkEndChild(elem);
    }
    return entries.release();
}

TiXmlElement* PhonebookAppCollection::GetAppSpecialContainerXML(const AppendContainerInfo& entry)
{
    if (entry.GetID() != kPhonebookTOCContainerID || !m_tocEntries)
        return nullptr;
    TiXmlElement* toc = new TiXmlElement("AppTOC");
    AddTextChild(toc, "AppType", "phoneBookAudio");
    // A clone is linked because the new parent takes ownership of its child, while m_tocEntries
    // must remain with this object.
    toc->LinkEndChild(m_tocEntries->Clone());
    return toc;
}

// Compares against the ids resolved when the table of contents was read; a track marked INVALID
// has no decimal id and so matches no container.
bool PhonebookAppCollection::IsRequiredDataContainer(const AppendContainerInfo& entry)
{
    if (!m_tocEntries)
        return false;
    for (const TiXmlElement* e = m_tocEntries->FirstChildElement("PhoneBookAudioEntry"); e;
         e = e->NextSiblingElement("PhoneBookAudioEntry"))
        for (const TiXmlElement* t = e->FirstChildElement("Track"); t; t = t->NextSiblingElement("Track")) {
            unsigned int id = 0;
            if (ParseDecimal(t->Attribute("ID"), &id) && id == entry.GetID())
                return true;
        }
    return false;
}

namespace {

// The first attribute of a track that a download needs and it lacks (or that
// does not read), null when it has them all.
const char* MissingTrackAttribute(const TiXmlElement& track, unsigned int* size, unsigned char* md5, unsigned int* maj,
                                  unsigned int* min)
{
    // The out-parameters are filled in the order of the checks, so they are complete only when
    // null is returned.
    const char* file = track.Attribute("file");
    if (!file || !*file)
        return "file";
    if (!FlashAppCollection::ParseNumber(track.Attribute("sizeInBytes"), size))
        return "sizeInBytes";
    if (!FlashAppCollection::ParseMd5(track.Attribute("md5sum"), md5))
        return "md5sum";
    if (!FlashAppCollection::ParseNumber(track.Attribute("majorVersion"), maj))
        return "majorVersion";
    if (!FlashAppCollection::ParseNumber(track.Attribute("minorVersion"), min))
        return "minorVersion";
    return nullptr;
}

} // namespace

// Adds one item and one URL per track, keeping both lists in step by index. On failure they may
// already hold earlier tracks, so the caller must drop them, as PrepareSyncFromAppXML does by
// returning.
bool PhonebookAppCollection::AddToDownloadList(const TiXmlElement* appXml, FlashContainersMetadataList* items,
                                               wxArrayString* urls, wxString* problem)
{
    if (!appXml || !items || !urls)
        return false;
    for (const TiXmlElement* e = appXml->FirstChildElement("PhoneBookAudioEntry"); e;
         e = e->NextSiblingElement("PhoneBookAudioEntry")) {
        // Counts from zero within one phone number, matching the "index" attribute written by
        // CreateTOCElemFromBytes.
        unsigned int position = 0;
        for (const TiXmlElement* t = e->FirstChildElement("Track"); t; t = t->NextSiblingElement("Track"), ++position) {
            unsigned int size = 0, maj = 0, min = 0;
            unsigned char md5[FLASH_CONTAINER_MD5_BYTES];
            if (const char* missing = MissingTrackAttribute(*t, &size, md5, &maj, &min)) {
                if (problem) {
                    const char* number = e->Attribute("phoneNumber");
                    // A saved phonebook lists its tracks without their audio.
                    *problem = wxString::Format(strcmp(missing, "file") == 0
                                                    ? "track %u of phone number %s names no audio file (\"%s\")"
                                                    : "track %u of phone number %s has no valid \"%s\"",
                                                position, wxString::FromUTF8(number ? number : ""), missing);
                }
                return false;
            }
            // Id 0 asks PrepareSyncFromAppXML to assign a free one. The name is empty because
            // TrackByDownload later looks for an unnamed container with this size and MD5.
            items->Append(new FlashContainersMetadata(0, maj, min, "", size, md5));
            urls->Add(wxString::FromUTF8(t->Attribute("file")));
        }
    }
    return true;
}

namespace {

// One phone number and its containers in playing order as listed; the pointers refer into the
// table being searched and are valid only as long as it is.
struct PhonebookEntry {
    unsigned char number[8];
    std::vector<const AppendContainerInfo*> tracks;
};

// A track named by download length and MD5: the container without a name
// that holds exactly those downloaded bytes.
const AppendContainerInfo* TrackByDownload(const TiXmlElement* track, const AppendContainerInfoList& table)
{
    unsigned int size = 0;
    unsigned char md5[FLASH_CONTAINER_MD5_BYTES];
    if (!FlashAppCollection::ParseNumber(track->Attribute("sizeInBytes"), &size)
        || !FlashAppCollection::ParseMd5(track->Attribute("md5sum"), md5))
        return nullptr;
    return AppendContainerInfo::FindContainerTableEntryByFriendlyNameDLmd5SumLen("", size, md5, table);
}

// The older layout: "Entry" elements with a "PhoneNumber" attribute and
// "clip" children naming their container by "ID" or "friendlyName".
const AppendContainerInfo* ClipContainer(const TiXmlElement* clip, const AppendContainerInfoList& table)
{
    unsigned int id = 0;
    // A readable id decides alone: if the table lacks it the result is null, and the name is not
    // tried.
    if (FlashAppCollection::ChildNumber(clip, "ID", &id))
        return AppendContainerInfo::FindContainerTableEntryByID(id, table);
    const char* name = FlashAppCollection::ChildText(clip, "friendlyName");
    return name ? AppendContainerInfo::FindContainerTableEntryByFriendlyName(name, table) : nullptr;
}

} // namespace

// Works in two passes: the first resolves and checks every entry, the second writes, so no buffer
// exists yet when a bad entry ends the call. The caller must free the result with delete[].
unsigned char* PhonebookAppCollection::CreateTOCBytes(const TiXmlElement* source, const AppendContainerInfoList& table,
                                                      unsigned int* numBytes, bool trackForm)
{
    if (!source)
        return nullptr;
    const char* entryName = trackForm ? "PhoneBookAudioEntry" : "Entry";
    const char* numberName = trackForm ? "phoneNumber" : "PhoneNumber";
    const char* trackName = trackForm ? "Track" : "clip";
    // In the track form the entries are direct children of the source, which lets both an app
    // description and m_tocEntries be passed as they are.
    const TiXmlElement* parent = trackForm ? source : source->FirstChildElement("AppTOCentries");
    if (!parent)
        return nullptr;

    std::vector<PhonebookEntry> entries;
    for (const TiXmlElement* e = parent->FirstChildElement(entryName); e; e = e->NextSiblingElement(entryName)) {
        PhonebookEntry entry;
        if (!GetPhoneNumberBytes(entry.number, e->Attribute(numberName)))
            return nullptr;
        for (const TiXmlElement* t = e->FirstChildElement(trackName); t; t = t->NextSiblingElement(trackName)) {
            const AppendContainerInfo* c = trackForm ? TrackByDownload(t, table) : ClipContainer(t, table);
            // Start and length are stored in 24 bits each. One unresolved track fails the whole
            // table instead of being left out.
            if (!c || c->GetStartAddress() > 0xFFFFFF || c->GetNumDataBytes() > 0xFFFFFF)
                return nullptr;
            entry.tracks.push_back(c);
        }
        // The count goes into a single byte of the record, so the limit must not exceed 255.
        if (entry.tracks.size() > kMaxTracksPerEntry)
            return nullptr;
        entries.push_back(entry);
    }
    // The header has 16 bits for the number of entries, which bounds this limit at 65535.
    if (entries.size() > kMaxEntries)
        return nullptr;

    // Two entries with one and two tracks take 4 + 24 + 18 = 46 bytes. Their lists start at 28 and
    // 34, and listAt ends at 46, the size of the buffer.
    unsigned long long size = 4 + 12ull * entries.size();
    for (const PhonebookEntry& e : entries)
        size += 6ull * e.tracks.size();
    if (size > 0xFFFFFF)
        return nullptr; // list offsets are 24 bits
    unsigned char* bytes = new unsigned char[size]();
    bytes[0] = 0;
    bytes[1] = 2;
    bytes[2] = (unsigned char)(entries.size() >> 8);
    bytes[3] = (unsigned char)entries.size();
    unsigned int listAt = 4 + 12 * (unsigned int)entries.size();
    for (size_t d = 0; d < entries.size(); ++d) {
        unsigned char* rec = bytes + 4 + 12 * d;
        memcpy(rec, entries[d].number, 8);
        // Offsets count from the start of the container. An entry without tracks gets the offset
        // where the next list begins and a count of 0, which the reader accepts even at the very
        // end.
        WriteUInt24ToBuffer(rec + 8, listAt);
        rec[11] = (unsigned char)entries[d].tracks.size();
        for (const AppendContainerInfo* c : entries[d].tracks) {
            WriteUInt24ToBuffer(bytes + listAt, c->GetStartAddress());
            WriteUInt24ToBuffer(bytes + listAt + 3, c->GetNumDataBytes());
            listAt += 6;
        }
    }
    if (numBytes)
        *numBytes = (unsigned int)size;
    return bytes;
}

// Every track of the description must already have its container in the table. SyncFromAppXML runs
// this first against the predicted table and again against the one read back after the data
// insert.
bool PhonebookAppCollection::GenerateNewAppSpecialContainers(const TiXmlElement* appXml,
                                                             const AppendContainerInfoList& table,
                                                             FlashContainersInsertInfoList* out)
{
    if (!out)
        return false;
    unsigned int n = 0;
    std::unique_ptr<unsigned char[]> bytes(CreateTOCBytes(appXml, table, &n, true));
    if (!bytes)
        return false;
    out->Append(new FlashContainersInsertInfo(n, bytes.get(), kPhonebookTOCContainerID, 1, 0, "",
                                              (const unsigned char*)nullptr));
    return true;
}

// Rebuilds the container from the tree read at initialisation, finding tracks by download size and
// MD5 and taking their addresses from the new table. That makes it usable after a repack, but it
// fails if any track cannot be matched that way.
bool PhonebookAppCollection::RegenerateAppSpecialContainers(const AppendContainerInfoList& table,
                                                            FlashContainersInsertInfoList* out)
{
    if (!m_tocEntries || !m_tocMetadata || !out)
        return false;
    unsigned int n = 0;
    std::unique_ptr<unsigned char[]> bytes(CreateTOCBytes(m_tocEntries, table, &n, true));
    if (!bytes)
        return false;
    out->Append(new FlashContainersInsertInfo(n, bytes.get(), *m_tocMetadata));
    return true;
}
