// The default apps: an app table of contents (container 1000: 6-byte
// records of start and length, indexed by slot 0 to 132) and an app registry
// (container 1023: compact XML rooted at "orbitaApps", plus one zero byte).
#ifndef DEFAULTAPPCOLLECTION_H
#define DEFAULTAPPCOLLECTION_H

#include "sync/FlashAppCollection.h"

// The base class drives this one: Init calls AppSpecialInit once, then puts each table entry to
// IsRequiredDataContainer and, when that says no, to GetAppSpecialContainerXML. The static
// functions take all they need as arguments, so they can be called without a collection.
class DefaultAppCollection : public FlashAppCollection {
public:
    static const unsigned int kMaxSlot = 132;
    // Slots count from 0, so slot 132 needs a 133rd record: 133 * 6 = 798 bytes.
    static const unsigned int kMaxTOCBytes = (kMaxSlot + 1) * 6;

    DefaultAppCollection();
    ~DefaultAppCollection() override;

    bool RegenerateAppSpecialContainers(const AppendContainerInfoList& table,
                                        FlashContainersInsertInfoList* out) override;
    // Runs before Init looks at any entry, so state that the two queries below depend on has to be
    // ready on return. False makes Init fail and leaves the collection uninitialised.
    bool AppSpecialInit(const AppendContainerInfoList* table) override;
    // Each call must hand out a separate element: Init deletes the one it gets, and GetListingXML
    // links another into its own tree.
    TiXmlElement* GetAppSpecialContainerXML(const AppendContainerInfo& entry) override;
    // The base class treats a kept entry for which this is false as special, so the answer must
    // stay the same after Init.
    bool IsRequiredDataContainer(const AppendContainerInfo& entry) override;

    static TiXmlElement* CreateTOCElemFromBytes(const unsigned char* bytes, unsigned int numBytes,
                                                const AppendContainerInfoList& table);
    static bool AddToDownloadList(const TiXmlElement* appXml, FlashContainersMetadataList* items, wxArrayString* urls);
    static const TiXmlElement* GetAppTOCElemFromParent(const TiXmlElement* appXml);
    static const TiXmlElement* FindContainerXMLByID(const TiXmlElement* appXml, unsigned int id);
    static const TiXmlElement* FindContainerXMLByFriendlyName(const TiXmlElement* appXml, const char* name);
    static unsigned char* CreateTOCBytesFromParentElem(const TiXmlElement* appToc, const AppendContainerInfoList& table,
                                                       unsigned int* numBytes);
    static unsigned char* CreateTOCBytesFromListElem(const TiXmlElement* entries, const AppendContainerInfoList& table,
                                                     unsigned int* numBytes);
    static unsigned char* GetBytesForXMLDocWithRootElem(const TiXmlElement& root, unsigned int* numBytes);
    static bool GenerateNewAppSpecialContainers(const TiXmlElement* appXml, const AppendContainerInfoList& table,
                                                FlashContainersInsertInfoList* out);

private:
    TiXmlElement* m_tocEntries;              // "AppTOCentries", owned
    FlashContainersMetadata* m_tocMetadata;  // container 1000's
    TiXmlElement* m_registry;                // "orbitaApps", owned
    FlashContainersMetadata* m_registryMetadata;
};

#endif
