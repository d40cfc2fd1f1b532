/*
 * Turns the raw bytes of a device's serial-flash files into display text and into XML for the
 * settings document. The readers of a partition description share one gate, a non-null buffer of
 * exactly 20 bytes, and give up before touching a byte when it fails; the version text has no
 * fixed size and takes what is there. No state is kept between calls, and what is allocated here
 * passes to the caller or to the XML tree.
 */
#include "config/SerialFlashFiles.h"

#include "config/XuvImage.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace SerialFlashv10 {
const char* const kVersionDatFile = "sf_version.dat";
const char* const kPartition0ConfigFile = "partition0.config";
const char* const kPartition1ConfigFile = "partition1.config";
}  // namespace SerialFlashv10

namespace {

const unsigned long kVersionTextBytes = 29;

bool IsDescription(const unsigned char* file, unsigned long length) {
    return file != nullptr && length == kPartitionDescriptionBytes;
}

std::string Hex(const unsigned char* bytes, unsigned long length) {
    return BytesToAsciiHexString(bytes, length).ToStdString();
}

TiXmlElement* TextElement(const char* name, const std::string& text) {
    TiXmlElement* element = new TiXmlElement(name);
    element->LinkEndChild(new TiXmlText(text));
    return element;
}

}  // namespace

wxString SerialFlashVersionText(const unsigned char* file, unsigned long length) {
    if (file == nullptr) return wxString();
    unsigned long used = 0;
    while (used < length && used < kVersionTextBytes && file[used] != 0) ++used;
    const char* text = reinterpret_cast<const char*>(file);
    // Cutting at 29 bytes may split a character: drop its first bytes.
    for (unsigned long cut = 0; cut < 4 && cut <= used; ++cut) {
        // FromUTF8 gives an empty string for invalid input, so an empty result means that one more
        // byte is dropped, up to three. When the 29 bytes end in two bytes of a three-byte
        // character, the try at 27 bytes succeeds; text broken further forward fails each try and
        // comes back empty.
        wxString decoded = wxString::FromUTF8(text, used - cut);
        if (!decoded.empty() || used - cut == 0) return decoded;
    }
    return wxString();
}

bool PartitionAssetText(const unsigned char* file, unsigned long length, wxString* text) {
    if (text) text->clear();
    if (!IsDescription(file, length) || text == nullptr) return false;
    *text = wxString::FromAscii((Hex(file + 3, 1) + " " + Hex(file + 4, 3)).c_str());
    return true;
}

bool PartitionMD5Text(const unsigned char* file, unsigned long length, const char** md5) {
    if (!IsDescription(file, length) || md5 == nullptr) return false;
    std::string hex = Hex(file + 4, 16);
    char* text = new char[33];
    // The 33rd byte copied is the terminating zero of the 32-digit string.
    std::memcpy(text, hex.c_str(), 33);
    *md5 = text;
    return true;
}

TiXmlElement* BuildSerialFlashElement(const unsigned char* file, unsigned long length, bool storedNumberDial) {
    if (!IsDescription(file, length)) return nullptr;
    char assetId[8];
    // The id is the 16-bit value of bytes 2 and 3, high byte first, with at least two digits and
    // no further padding: 00 05 gives "05", 01 2C gives "12C".
    std::snprintf(assetId, sizeof assetId, "%02X", static_cast<unsigned>(file[2] << 8 | file[3]));

    // LinkEndChild hands a child to its parent, so deleting the returned root frees the whole
    // tree.
    TiXmlElement* serialFlash = new TiXmlElement("SerialFlash");
    serialFlash->LinkEndChild(TextElement("majorVersion", std::to_string(file[0])));
    serialFlash->LinkEndChild(TextElement("minorVersion", std::to_string(file[1])));

    TiXmlElement* apps = new TiXmlElement("MyCorvaneApps");
    TiXmlElement* audio = new TiXmlElement("MyCorvaneApp");
    audio->SetAttribute("id", assetId);
    audio->SetAttribute("type", "audio");
    apps->LinkEndChild(audio);
    TiXmlElement* dial = new TiXmlElement("MyCorvaneApp");
    dial->SetAttribute("id", storedNumberDial ? "7" : "E");
    dial->SetAttribute("type", "dial");
    apps->LinkEndChild(dial);
    serialFlash->LinkEndChild(apps);

    TiXmlElement* partitions = new TiXmlElement("Partitions");
    TiXmlElement* partition = new TiXmlElement("Partition");
    partition->SetAttribute("slot", 0);
    partition->LinkEndChild(TextElement("Type", "DefaultAudio"));
    partition->LinkEndChild(TextElement("AssetID", assetId));
    partition->LinkEndChild(TextElement("AssetMD5Sum", Hex(file + 4, 16)));
    partitions->LinkEndChild(partition);
    serialFlash->LinkEndChild(partitions);
    return serialFlash;
}
