// The small files ADK2 devices keep on their serial flash to describe it:
// "sf_version.dat" (the serial-flash version text) and "partitionN.config"
// (major and minor version, asset id and MD5 digest of a partition's
// content). The device's files arrive as bytes; these read them.
#ifndef SERIALFLASHFILES_H
#define SERIALFLASHFILES_H

#include <wx/string.h>

class TiXmlElement;

namespace SerialFlashv10 {
extern const char* const kVersionDatFile;        // "sf_version.dat"
extern const char* const kPartition0ConfigFile;  // "partition0.config", the default audio partition
extern const char* const kPartition1ConfigFile;  // "partition1.config", the caller-ID partition
}  // namespace SerialFlashv10

// Bytes of a partition description.
constexpr unsigned long kPartitionDescriptionBytes = 20;

// The version text: the file's first 29 bytes, ending early at a zero byte,
// decoded as UTF-8 (a character cut at the end is dropped).
wxString SerialFlashVersionText(const unsigned char* file, unsigned long length);

// The asset of a partition description as the serial-flash information
// shows it: byte 3 as "%02x ", then bytes 4 to 6 as "%02x" each. False (and
// `text` empty) unless the description has exactly 20 bytes.
bool PartitionAssetText(const unsigned char* file, unsigned long length, wxString* text);

// The description's MD5 digest as 32 lower-case hex digits, in a new
// 33-byte text that the caller deletes with delete[]. False unless the
// description has exactly 20 bytes.
bool PartitionMD5Text(const unsigned char* file, unsigned long length, const char** md5);

// The "SerialFlash" element of the device settings for the default audio
// partition's description, a new element that the caller links or deletes;
// null unless the description has exactly 20 bytes. `storedNumberDial`: the
// device's speed-dial mode is stored-number dialling.
TiXmlElement* BuildSerialFlashElement(const unsigned char* file, unsigned long length, bool storedNumberDial);

#endif
