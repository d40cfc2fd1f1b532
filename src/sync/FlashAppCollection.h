// App collections on the container store: the special containers that tie
// data containers into apps (an app table of contents and registry, or the
// phonebook's table of contents), read from the store, listed as XML, turned
// into download lists and rebuilt after the data moved.
#ifndef FLASHAPPCOLLECTION_H
#define FLASHAPPCOLLECTION_H

#include "FlashContainers.h"

#include <string>
#include <wx/arrstr.h>

class TiXmlElement;

enum {
    kAppTOCContainerID = 1000,
    kPhonebookTOCContainerID = 1001,
    kAppRegistryContainerID = 1023,
    kFirstAppDataContainerID = 1025,
};

class FlashAppCollection {
public:
    FlashAppCollection();
    // `table` must outlive the collection: its entries point into it.
    virtual bool Init(const AppendContainerInfoList* table, FlashContainers* store);
    virtual ~FlashAppCollection();
    virtual bool RegenerateAppSpecialContainers(const AppendContainerInfoList& table,
                                                FlashContainersInsertInfoList* out) = 0;
    virtual bool AppSpecialInit(const AppendContainerInfoList* table) = 0;
    // A new element describing a special container of the app (the caller
    // deletes it), or null for any other entry.
    virtual TiXmlElement* GetAppSpecialContainerXML(const AppendContainerInfo& entry) = 0;
    virtual bool IsRequiredDataContainer(const AppendContainerInfo& entry) = 0;

    bool IsInitialised() const { return m_initialised; }
    void GetRequiredEntries(AppendContainerInfoList* list) const;
    void GetRequiredPlainEntries(AppendContainerInfoList* list);
    void GetSpecialEntries(AppendContainerInfoList* list, unsigned int* count, unsigned int* numBytes);
    bool GetListingXML(TiXmlElement* parent);

    // Removes every item that a later item equals, with the URL at its index.
    static void EliminateDLlistDuplicates(FlashContainersMetadataList* items, wxArrayString* urls);

    // ---- helpers shared by the collections ----
    // Numbers in app XML: "0x" hexadecimal, a leading 0 octal, else decimal;
    // the whole text, not negative, at most 0xFFFFFFFF.
    static bool ParseNumber(const char* text, unsigned int* value);
    // Decimal only, the whole text, at most 0xFFFFFFFF.
    static bool ParseDecimal(const char* text, unsigned int* value);
    // 32 hexadecimal characters into 16 bytes.
    static bool ParseMd5(const char* text, unsigned char* md5);
    static std::string HexBytes(const unsigned char* bytes, unsigned int count);
    static std::string UIntText(unsigned int value);
    static const char* ChildText(const TiXmlElement* parent, const char* name);
    static bool ChildNumber(const TiXmlElement* parent, const char* name, unsigned int* value);
    static void AddTextChild(TiXmlElement* parent, const char* name, const std::string& text);
    static unsigned int ReadUInt24FromBuffer(const unsigned char* bytes);
    static void WriteUInt24ToBuffer(unsigned char* bytes, unsigned int value);

protected:
    FlashContainers* m_store;

private:
    AppendContainerInfoList m_entries; // not owned: they point into the table given to Init
    bool m_initialised;
};

#endif
