// Serial-flash partition images of the ADK2 family.
//
// Every partition write carries a 140-byte image header and the data after
// it; header bytes 136 to 139 hold the image checksum. A ".xuvbin" file is
// header and data as written; a ".xuvdata" file is the data alone, its
// header built here from the checksum its settings entry names; a ".xuv"
// file is text, one 16-bit word per 15-character record.
#ifndef XUVIMAGE_H
#define XUVIMAGE_H

#include <wx/string.h>

constexpr unsigned long kXuvHeaderBytes = 140;
constexpr unsigned long kXuvChecksumOffset = 136;

// Converts ".xuv" text to its byte image: characters 10 to 13 of every
// 15-character record are one word, high byte first; a character that is
// not a hexadecimal digit counts as 0. `image` is a new array the caller
// deletes with delete[]. Fails (nothing allocated) on null text or a length
// that is not a multiple of 15.
bool CreateXuvBin(const unsigned char* xuv, unsigned long length, unsigned char*& image,
                  unsigned long& imageLength);

// The image checksum of partition data, as the four bytes the header holds
// at offset 136: the serial-flash CRC over the data with the two bytes of
// every 16-bit word exchanged, stored as bytes c1 c0 c3 c2 (c0 least
// significant). The caller's data is not changed. False when the data is
// null or too long for the checksum (4 GiB).
bool XuvChecksumBytes(const unsigned char* data, unsigned long length, unsigned char checksum[4]);

// A whole ".xuvbin" image (header and data) whose header checksum matches
// its data. An image shorter than its header never matches.
bool XuvBinChecksumMatches(const unsigned char* image, unsigned long length);

// Data of a ".xuvdata" file against the checksum its settings entry gives.
bool XuvDataChecksumMatches(const unsigned char* data, unsigned long length, const unsigned char checksum[4]);

// Reads a "crc32sum" attribute: its first eight characters as four hex
// pairs, in header order (the first pair is header byte 136); a character
// that is not a hexadecimal digit counts as 0. False for null or for text
// shorter than eight characters.
bool ParseXuvCrc32Sum(const char* text, unsigned char checksum[4]);

// The header of a ".xuvdata" image: "sf_rfd1u", zeros, the checksum bytes
// at offset 136.
void BuildXuvDataHeader(const unsigned char checksum[4], unsigned char header[kXuvHeaderBytes]);

// Each byte as two lower-case hex digits; empty for null bytes or length 0.
wxString BytesToAsciiHexString(const unsigned char* bytes, unsigned long length);

// The value of one hexadecimal digit, 0 for any other character.
unsigned char ascii_to_hex(char c);

#endif
