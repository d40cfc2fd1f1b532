/*
 * Validates the container store and turns its table into XML listings, with helpers for digests,
 * audio conversion and reading or building XML values. ReadTable is the gate: it checks the format
 * and the master data before it asks for any entries, and reports the state it found.
 * GetListingXML builds on it, choosing an app collection by name and letting that fill in the
 * containers, and GetAppListingXML extracts the phonebook from the resulting document. Callers
 * receive newly allocated lists and elements and must delete them.
 */
#include "sync/FlashContainersCommandElements.h"

#include "sync/AudioEncoder.h"
#include "base/CVLog.h"
#include "base/CVUtils.h"
#include "sync/DefaultAppCollection.h"
#include "sync/FlashAppCollection.h"
#include "sync/PhonebookAppCollection.h"

#include <openssl/evp.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <memory>

const unsigned int FlashContainersCommandElements::kAudioSampleRates[2] = {16000, 8000};

FlashContainersCommandElements::FlashContainersCommandElements(FlashContainers* store) : m_store(store) {}

FlashContainersCommandElements::~FlashContainersCommandElements() {}

// ---------------------------------------------------------------- table

AppendContainerInfoList* FlashContainersCommandElements::ReadTable(bool uniqueIDs, bool uniqueNames,
                                                                    eFlashStoreState* state)
{
    // Set first so that the early return without a store still leaves a defined state.
    if (state)
        *state = e_flashStoreInvalid;
    if (!m_store)
        return nullptr;
    CV_LOG_INFO("Validating flash format");
    FlashGeometry* geometry = nullptr;
    eFlashStoreState found = m_store->CheckFormat(&geometry);
    // CheckFormat hands back a geometry that has to be freed; holding it here covers every return
    // below.
    std::unique_ptr<FlashGeometry> owned(geometry);
    // The whole master blob must read as well: the table is answered from it.
    if (found == e_flashStoreValid && !m_store->GetCachedMasterData())
        found = e_flashStoreReadError;
    if (state)
        *state = found;
    // A missing geometry or a zero dimension gives null even when the state is valid.
    // GetListingXML then words its problem as a failed read, because it tests only for the invalid
    // state.
    if (found != e_flashStoreValid || !geometry || geometry->numBlocks == 0 || geometry->blockSize == 0) {
        CV_LOG_WARNING("Format validation FAILED");
        return nullptr;
    }
    CV_LOG_INFO("Format validated OK (geom %d %d)", (int)geometry->numBlocks, (int)geometry->blockSize);
    return m_store->GetAppendContainerInfoList(uniqueIDs, uniqueNames);
}

AppendContainerInfoList* FlashContainersCommandElements::ReadContainerTable(bool uniqueIDs, bool uniqueNames)
{
    return ReadTable(uniqueIDs, uniqueNames, nullptr);
}

bool FlashContainersCommandElements::IsIDvalNovel(unsigned int id)
{
    std::unique_ptr<AppendContainerInfoList> table(ReadContainerTable(false, false));
    return !table || !AppendContainerInfo::FindContainerTableEntryByID(id, *table);
}

// ---------------------------------------------------------------- listings

TiXmlElement* FlashContainersCommandElements::GetListingXML(const TiXmlElement*, wxString appName,
                                                            wxString* problem, eFlashStoreState* storeState)
{
    if (problem)
        problem->clear();
    if (storeState)
        *storeState = e_flashStoreInvalid;
    if (!m_store)
        return nullptr;
    // Elements linked below the root belong to it, so this one pointer owns the whole document
    // until it is released to the caller.
    std::unique_ptr<TiXmlElement> root(new TiXmlElement("FlashContListing"));
    TiXmlElement* containers = new TiXmlElement("Containers");
    root->LinkEndChild(containers);
    eFlashStoreState state = e_flashStoreInvalid;
    // The table must outlive the collection, whose entries point into it. The collection lives in
    // the inner block and is therefore destroyed first.
    std::unique_ptr<AppendContainerInfoList> table(ReadTable(true, true, &state));
    if (storeState)
        *storeState = state;
    if (table) {
        std::unique_ptr<FlashAppCollection> collection;
        unsigned int tocID = 0;
        // Any other name leaves the collection null: the containers element stays empty and no
        // problem is reported for it.
        if (appName.empty()) {
            collection.reset(new DefaultAppCollection);
            tocID = kAppTOCContainerID;
        } else if (appName == "phonebook") {
            collection.reset(new PhonebookAppCollection);
            tocID = kPhonebookTOCContainerID;
        }
        // A failed Init counts as a problem only if the table of contents is in the table. A store
        // without that container may simply hold no such app, so its empty listing is accurate.
        if (collection && collection->Init(table.get(), m_store))
            collection->GetListingXML(containers);
        else if (collection && problem && AppendContainerInfo::FindContainerTableEntryByID(tocID, *table))
            *problem = wxString::Format("the table of contents of the %s (container %u) cannot be read from the "
                                        "serial flash",
                                        appName.empty() ? wxString("apps") : appName, tocID);
        unsigned int blobBytes = 0;
        // The element is left out when the size cannot be had, so its absence differs from a size
        // of 0.
        if (m_store->GetMasterBlobSize(&blobBytes))
            root->LinkEndChild(CreateElemWithUIntValue("otherDataSize", blobBytes));
    } else if (problem) {
        *problem = state == e_flashStoreInvalid
                       ? "the serial flash holds no valid container store (a write to it was cut short?)"
                       : "reading the container store from the serial flash failed";
    }
    // Listed even when the table could not be read, starting from 0 in case the call does not fill
    // it in.
    unsigned int capacity = 0;
    m_store->GetCapacity(&capacity);
    root->LinkEndChild(CreateElemWithUIntValue("capacity", capacity));
    return root.release();
}

TiXmlElement* FlashContainersCommandElements::GetAppListingXML(wxString appName, wxString* problem,
                                                               eFlashStoreState* state)
{
    if (problem)
        problem->clear();
    // For a name other than "phonebook" the store is not looked at, so this preset is what the
    // caller gets. Otherwise GetListingXML overwrites it.
    if (state)
        *state = e_flashStoreValid;
    if (appName != "phonebook")
        return new TiXmlElement("");
    // Null comes back only without a store. The code then falls through to the empty PhoneBook,
    // with the state set to invalid and the problem text empty.
    std::unique_ptr<TiXmlElement> listing(GetListingXML(nullptr, appName, problem, state));
    if (listing) {
        for (const TiXmlElement* containers = listing->FirstChildElement("Containers"); containers;
             containers = containers->NextSiblingElement("Containers"))
            for (const TiXmlElement* toc = containers->FirstChildElement("AppTOC"); toc;
                 toc = toc->NextSiblingElement("AppTOC")) {
                const char* type = FlashAppCollection::ChildText(toc, "AppType");
                const TiXmlElement* entries = toc->FirstChildElement("AppTOCentries");
                // The type is tested for null before strcmp, which needs a real string. A table of
                // contents of another type, or one without entries, is passed over and the search
                // goes on.
                if (!type || strcmp(type, "phoneBookAudio") != 0 || !entries)
                    continue;
                // The entries belong to the listing, which is deleted on return, so the caller
                // gets a deep copy. Only the copy is renamed.
                TiXmlElement* phonebook = static_cast<TiXmlElement*>(entries->Clone());
                phonebook->SetValue("PhoneBook");
                return phonebook;
            }
    }
    return new TiXmlElement("PhoneBook");
}

// ---------------------------------------------------------------- helpers

bool FlashContainersCommandElements::md5sum(const void* data, long numBytes, unsigned char* digest16)
{
    // A null pointer is accepted only together with a length of 0.
    if (!digest16 || numBytes < 0 || (!data && numBytes > 0))
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char nothing = 0;
    // Empty input is given the address of a real byte with length 0, which yields the MD5 of no
    // data without passing null to OpenSSL. The digest goes to a local buffer of the library's
    // maximum size and is copied only after success, so digest16 is unchanged on failure.
    if (EVP_Digest(data ? data : &nothing, (size_t)numBytes, digest, &length, EVP_md5(), nullptr) != 1
        || length != FLASH_CONTAINER_MD5_BYTES)
        return false;
    memcpy(digest16, digest, FLASH_CONTAINER_MD5_BYTES);
    return true;
}

bool FlashContainersCommandElements::Filter(unsigned char** data, unsigned int* numBytes)
{
    // The buffer and its length are passed by address so that the encoder can replace both. The 2
    // is the number of entries in kAudioSampleRates and must change with that array.
    return AudioEncoder::Encode(data, numBytes, 16, 1, 2, kAudioSampleRates);
}

TiXmlElement* FlashContainersCommandElements::CreateElemWithUIntValue(const char* name, unsigned int value)
{
    // The temporary string lives until the full expression ends, so its characters remain valid
    // throughout the call.
    return CreateElemWithStringValue(name, FlashAppCollection::UIntText(value).c_str());
}

TiXmlElement* FlashContainersCommandElements::CreateElemWithStringValue(const char* name, const char* text)
{
    // A null name or text becomes an empty string, so the result is a usable element in either
    // case.
    TiXmlElement* elem = new TiXmlElement(name ? name : "");
    elem->LinkEndChild(new TiXmlText(text ? text : ""));
    return elem;
}

TiXmlElement* FlashContainersCommandElements::CreateElemWithHexBytesValue(const char* name,
                                                                          const unsigned char* bytes,
                                                                          unsigned int count)
{
    return CreateElemWithStringValue(name, bytes ? FlashAppCollection::HexBytes(bytes, count).c_str() : "");
}

void FlashContainersCommandElements::SetElemAttributeAsHexBytesValue(TiXmlElement* element, const char* attribute,
                                                                     const unsigned char* bytes, unsigned int count)
{
    // Null bytes still set the attribute, to empty text, replacing any earlier value. A null
    // element or attribute name makes the call do nothing.
    if (element && attribute)
        element->SetAttribute(attribute, bytes ? FlashAppCollection::HexBytes(bytes, count).c_str() : "");
}

namespace {

// The text the value getters read: the child's (or the element's) attribute
// or text.
const char* ValueText(const TiXmlElement* element, const char* childName, const char* attributeName)
{
    if (!element)
        return nullptr;
    // Without a child name the element itself is read; with one, the first child of that name is
    // used and later ones are ignored.
    const TiXmlElement* from = childName ? element->FirstChildElement(childName) : element;
    if (!from)
        return nullptr;
    // Null means the attribute or text is absent, and the getters below turn that into false.
    return attributeName ? from->Attribute(attributeName) : from->GetText();
}

} // namespace

bool FlashContainersCommandElements::GetStringValueFromElem(const TiXmlElement* element, const char* childName,
                                                            const char* attributeName, char** out)
{
    const char* text = ValueText(element, childName, attributeName);
    if (!text || !out)
        return false;
    // The extra byte holds the terminating zero, which the copy includes. On failure above, *out
    // is not touched, so the caller must not delete it unless it was set beforehand.
    size_t n = strlen(text);
    *out = new char[n + 1];
    memcpy(*out, text, n + 1);
    return true;
}

bool FlashContainersCommandElements::GetUIntValueFromElem(const TiXmlElement* element, const char* childName,
                                                          const char* attributeName, unsigned int* value)
{
    // No null check is needed here, because ParseNumber refuses null text.
    return FlashAppCollection::ParseNumber(ValueText(element, childName, attributeName), value);
}

bool FlashContainersCommandElements::GetHexBytesValueFromElem(const TiXmlElement* element, const char* childName,
                                                              const char* attributeName, unsigned char* bytes,
                                                              unsigned int count)
{
    const char* text = ValueText(element, childName, attributeName);
    // The product is taken in 64 bits: with 32 bits a count of 0x80000000 would double to 0 and
    // match an empty text. The length check also keeps the loop inside the text.
    if (!text || !bytes || strlen(text) != 2ull * count)
        return false;
    bool ok = true;
    // Unlike ParseMd5, this writes directly into the caller's array and carries on after a bad
    // pair. With "12zz34" and a count of 3, the first byte becomes 0x12, the second keeps its old
    // value, the third becomes 0x34, and the result is false.
    for (unsigned int i = 0; i < count; ++i) {
        int hi = CVUtils_HexDigitValue(text[2 * i]), lo = CVUtils_HexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            ok = false;
        else
            bytes[i] = (unsigned char)(hi * 16 + lo);
    }
    return ok;
}

bool FlashContainersCommandElements::GetFriendlyNameForAppTOCindex(const TiXmlElement* entries, const char** name,
                                                                   unsigned int index)
{
    if (!entries || !name)
        return false;
    const TiXmlElement* entry = entries->FirstChildElement("Entry");
    // Index 0 is the first Entry. Running past the last one leaves entry null, which ends the loop
    // early and gives false. Elements with other names are not counted.
    for (unsigned int i = 0; entry && i < index; ++i)
        entry = entry->NextSiblingElement("Entry");
    const char* text = entry ? FlashAppCollection::ChildText(entry, "friendlyName") : nullptr;
    // The name handed out points into the XML tree, so it is valid only while that tree exists and
    // the text is unchanged. On failure *name keeps its old value.
    if (!text)
        return false;
    *name = text;
    return true;
}
