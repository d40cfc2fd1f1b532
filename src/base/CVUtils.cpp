/*
 * Stateless helpers for memory, byte order, text parsing and USB log output. The parsers and the
 * padded swap finish their checks before they store a result, so a failed call leaves the caller's
 * output as it was. The log printers only wrap their variable arguments and pass them to the
 * shared log, which applies the level.
 */
#include "base/CVUtils.h"

#include "base/CVLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void *CVUtils_alloc(size_t size)
{
    return std::malloc(size);
}

void CVUtils_free(void *block)
{
    std::free(block);
}

unsigned char *CVUtils_SwapBytesInPlace(unsigned char *buf, size_t length)
{
    if (!buf)
        return buf;
    // Written as i + 1 < length because length - 1 would wrap for an empty buffer.
    for (size_t i = 0; i + 1 < length; i += 2) {
        unsigned char first = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = first;
    }
    return buf;
}

bool CVUtils_SwapBytesWithWordZeroPadding(unsigned char *dst, size_t dstCapacity, const unsigned char *src,
                                          size_t length)
{
    if (!dst || !src)
        return false;
    const size_t padded = length + (length % 2);
    // padded < length catches an odd length at the very top of size_t, where adding one wraps to
    // 0.
    if (padded < length || dstCapacity < padded)
        return false;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
    }
    // Bytes 01 02 03 come out as 02 01 00 03.
    if (i < length) {  // odd length: the last byte pairs with a zero pad
        dst[i] = 0;
        dst[i + 1] = src[i];
    }
    return true;
}

bool CVUtils_ParseDecimal(const char *text, unsigned long max, unsigned long *value)
{
    if (!text || !*text || !value)
        return false;
    unsigned long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const unsigned long digit = static_cast<unsigned long>(*p - '0');
        // Tests v * 10 + digit against max without computing it, so nothing overflows; digit > max
        // comes first to keep max - digit from wrapping. With max 255 and v 25, digit 5 passes
        // (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
        if (digit > max || v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

int CVUtils_HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int CVUtils_BTAddressFromString(const char *text, unsigned char *out)
{
    if (!text || !out)
        return 0;
    int digits[12];
    int count = 0;
    for (const char *p = text; *p && count < 12; ++p) {
        int value = CVUtils_HexDigitValue(*p);
        if (value >= 0)
            digits[count++] = value;
    }
    if (count < 12)
        return 0;
    // Digits 1 and A make 1 * 16 + 10 = 26, the byte 0x1A.
    for (int k = 0; k < 6; ++k)
        out[k] = (unsigned char)(digits[2 * k] * 16 + digits[2 * k + 1]);
    return 1;
}

void CVUsbLogWarningPrinter(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The position logged is this line, not the place in the USB library that sent the message.
    CVLogWriteV(CVLogLevel::Warning, __FILE__, __LINE__, format, args);
    va_end(args);
}

void CVUsbLogDebugPrinter(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    CVLogWriteV(CVLogLevel::Debug, __FILE__, __LINE__, format, args);
    va_end(args);
}
