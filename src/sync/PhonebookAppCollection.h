// The phonebook app (caller-id audio): container 1001 maps phone numbers to
// lists of audio tracks, each track a data container.
//
// Layout (big-endian): 0, format version 2, the number of entries N (16
// bits), N entries of 12 bytes (8-byte number, 24-bit offset of the entry's
// track list from the container's start, 8-bit track count), then the track
// lists (24-bit start and 24-bit length per track).
#ifndef PHONEBOOKAPPCOLLECTION_H
#define PHONEBOOKAPPCOLLECTION_H

#include "sync/FlashAppCollection.h"

class PhonebookAppCollection : public FlashAppCollection {
public:
    static const unsigned int kMaxTracksPerEntry = 255;
    static const unsigned int kMaxEntries = 0xFFFF;
    static const unsigned int kMaxNumberDigits = 15;

    PhonebookAppCollection();
    ~PhonebookAppCollection() override;

    bool RegenerateAppSpecialContainers(const AppendContainerInfoList& table,
                                        FlashContainersInsertInfoList* out) override;
    bool AppSpecialInit(const AppendContainerInfoList* table) override;
    TiXmlElement* GetAppSpecialContainerXML(const AppendContainerInfo& entry) override;
    bool IsRequiredDataContainer(const AppendContainerInfo& entry) override;

    static TiXmlElement* CreateTOCElemFromBytes(const unsigned char* bytes, unsigned int numBytes,
                                                const AppendContainerInfoList& table);
    // A track that lacks one of its attributes stops the list with false;
    // *problem (when given) then names the track and the attribute.
    static bool AddToDownloadList(const TiXmlElement* appXml, FlashContainersMetadataList* items, wxArrayString* urls,
                                  wxString* problem = nullptr);
    // Eight bytes for the number: digits and "+" in nibbles, other characters
    // skipped, 0xB padding. False (and eight 0xBB bytes) when more than 15
    // characters would have to be stored: a cut number would be another one.
    static bool GetPhoneNumberBytes(unsigned char* bytes8, const char* number);
    static std::string GetPhoneNumberText(const unsigned char* bytes8);
    // Null on a track or entry that cannot be recorded (missing attributes, no
    // matching container, a number that does not fit, more than 255 tracks
    // for one number or more than 65535 numbers).
    static unsigned char* CreateTOCBytes(const TiXmlElement* source, const AppendContainerInfoList& table,
                                         unsigned int* numBytes, bool trackForm);
    static bool GenerateNewAppSpecialContainers(const TiXmlElement* appXml, const AppendContainerInfoList& table,
                                                FlashContainersInsertInfoList* out);

private:
    TiXmlElement* m_tocEntries;             // "AppTOCentries", owned
    FlashContainersMetadata* m_tocMetadata; // container 1001's
};

#endif
