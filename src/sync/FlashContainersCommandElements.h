// The front end to the container store of an ADK2-family device: the store
// listed as "FlashContListing" XML, one app listed as XML, and the app sync,
// which brings the store in line with an app XML description in two steps:
// PrepareSyncFromAppXML works out what to keep, replace and fetch, and
// fetches it; SyncFromAppXML writes it and regenerates the apps' special
// containers.
//
// Made for one job over a FlashContainers; the store is not owned.
#ifndef FLASHCONTAINERSCOMMANDELEMENTS_H
#define FLASHCONTAINERSCOMMANDELEMENTS_H

#include "FlashContainers.h"

#include <wx/string.h>

class Backend;
class CVDeviceProgressCallbackHandler;
class CVPackage;
class TiXmlElement;

class FlashContainersCommandElements {
public:
    // Audio tracks are PCM WAV, mono, 16-bit, at one of these rates.
    static const unsigned int kAudioSampleRates[2];
    // The app sync's first insert leaves room for three special containers.
    static const unsigned int kSyncExtraEntries = 3;
    static const unsigned int kSyncReserveBytes = 30720;

    explicit FlashContainersCommandElements(FlashContainers* store);
    ~FlashContainersCommandElements();
    FlashContainersCommandElements(const FlashContainersCommandElements&) = delete;
    FlashContainersCommandElements& operator=(const FlashContainersCommandElements&) = delete;

    // The valid entries of the store (the caller deletes the list); null
    // without a store or when the store does not validate.
    AppendContainerInfoList* ReadContainerTable(bool uniqueIDs, bool uniqueNames);
    // The "FlashContListing" document for the app ("" the default apps,
    // "phonebook" the phonebook); the first argument is not used. Null
    // without a store. The caller deletes it. *problem (when given) says why
    // the listing may not show what the store holds, and is empty when it
    // does: the flash could not be read, the store is not valid (it lists no
    // containers), or the app's table of contents is there but unreadable.
    // *state (when given) is what the look at the store found.
    TiXmlElement* GetListingXML(const TiXmlElement* unused, wxString appName, wxString* problem = nullptr,
                                eFlashStoreState* state = nullptr);
    // The phonebook's table of contents as a "PhoneBook" element (empty when
    // there is none); for other names an element without a name. *problem and
    // *state as for GetListingXML: with a problem, an empty element is no
    // phonebook.
    TiXmlElement* GetAppListingXML(wxString appName, wxString* problem = nullptr, eFlashStoreState* state = nullptr);
    // True when the table cannot be read or no entry has the id.
    bool IsIDvalNovel(unsigned int id);

    // Fills `insert` with the fetched items, `keep` with the table entries
    // that already hold an item and `remove` (may be null) with those an item
    // replaces. Problems are appended to `errorText`; false when any item
    // failed, so that nothing is written.
    bool PrepareSyncFromAppXML(wxString appName, const TiXmlElement* appXml, Backend* backend, wxString baseDir,
                               CVPackage* package, wxString* errorText, FlashContainersInsertInfoList* insert,
                               AppendContainerInfoList* keep, AppendContainerInfoList* remove);
    // Writes the prepared items and the apps' special containers. Every
    // special container is built and checked against the predicted table
    // before the first write; a store that already holds exactly the result
    // is not written at all.
    bool SyncFromAppXML(wxString appName, const TiXmlElement* appXml, wxString* errorText,
                        const FlashContainersInsertInfoList* insert, const AppendContainerInfoList* keep,
                        const AppendContainerInfoList* remove, CVDeviceProgressCallbackHandler* progress);

    // ---- helpers ----
    // MD5 through OpenSSL's EVP interface; false when it fails.
    static bool md5sum(const void* data, long numBytes, unsigned char* digest16);
    // The audio check and rewrite the sync applies to every fetched item.
    static bool Filter(unsigned char** data, unsigned int* numBytes);
    static TiXmlElement* CreateElemWithUIntValue(const char* name, unsigned int value);
    static TiXmlElement* CreateElemWithStringValue(const char* name, const char* text);
    static TiXmlElement* CreateElemWithHexBytesValue(const char* name, const unsigned char* bytes, unsigned int count);
    static void SetElemAttributeAsHexBytesValue(TiXmlElement* element, const char* attribute,
                                                const unsigned char* bytes, unsigned int count);
    // From the named child (when `childName` is given), then its attribute
    // (when `attributeName` is given) or else its text; the copy is a new
    // array that the caller deletes.
    static bool GetStringValueFromElem(const TiXmlElement* element, const char* childName, const char* attributeName,
                                       char** out);
    // That text as a number: "0x" hexadecimal, a leading 0 octal, else decimal.
    static bool GetUIntValueFromElem(const TiXmlElement* element, const char* childName, const char* attributeName,
                                     unsigned int* value);
    // That text as exactly 2 x count hexadecimal digits; a pair that does not
    // read leaves its byte alone and makes the result false.
    static bool GetHexBytesValueFromElem(const TiXmlElement* element, const char* childName,
                                         const char* attributeName, unsigned char* bytes, unsigned int count);
    // The "friendlyName" text of the index-th "Entry" of an "AppTOCentries" element.
    static bool GetFriendlyNameForAppTOCindex(const TiXmlElement* entries, const char** name, unsigned int index);

private:
    AppendContainerInfoList* ReadTable(bool uniqueIDs, bool uniqueNames, eFlashStoreState* state);

    FlashContainers* m_store;
};

#endif
