/* Plain byte and thread routines shared by the device, configuration and
 * serial-transport code. C linkage so the C modules can use them too. */
#ifndef CVUTILS_H
#define CVUTILS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks handed between the C modules are allocated and freed here. */
void *CVUtils_alloc(size_t size);
void CVUtils_free(void *block);

/* Swaps the two bytes of every 16-bit word in place and returns buf. A final
 * odd byte is left as it is. */
unsigned char *CVUtils_SwapBytesInPlace(unsigned char *buf, size_t length);

/* Copies src to dst swapping each byte pair. An odd length is padded with one
 * zero byte first, so dst receives length + 1 bytes. Writes nothing and
 * answers false when dst cannot hold them (dstCapacity bytes). */
bool CVUtils_SwapBytesWithWordZeroPadding(unsigned char *dst, size_t dstCapacity, const unsigned char *src,
                                          size_t length);

/* A plain decimal number from 0 to max: digits only (no sign, blanks, base
 * prefix or other text), never wrapping. False for anything else, value
 * untouched. */
bool CVUtils_ParseDecimal(const char *text, unsigned long max, unsigned long *value);

/* Value of one hexadecimal digit (either case), -1 for any other character. */
int CVUtils_HexDigitValue(char c);

/* Reads a Bluetooth address from its first 12 hexadecimal digits, skipping any
 * other character (':', '-', blanks). Returns 1 and fills out[6], or 0 and
 * leaves out untouched. */
int CVUtils_BTAddressFromString(const char *text, unsigned char *out);

/* Names the calling thread for debuggers and system tools. Linux allows at
 * most 15 bytes; a longer name is first stripped of a trailing word "thread"
 * (any case), then cut to 15 bytes at a character boundary, trailing blanks
 * removed: "Device poll thread" becomes "Device poll". */
void CVUtils_ChangeCurrentThreadName(const char *name);

/* printf-like log printers for the USB library's messages: each passes its
 * line to the application's log (base/CVLog.h), the warning printer at
 * warning level, the debug printer at debug level (so it writes nothing
 * unless debug output is switched on). */
void CVUsbLogWarningPrinter(const char *format, ...) __attribute__((format(printf, 1, 2)));
void CVUsbLogDebugPrinter(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
