/* DFU 1.0 file suffix: check and creation. */
#include "usbapi_internal.h"

#include <pthread.h>
#include <stdint.h>

/* Suffix layout, little-endian: device release at offset 0, product at 2, vendor at 4, DFU version
   at 6, the letters UFD at 8, suffix length at 11, CRC at 12. */
#define DFU_SUFFIX_LENGTH 16
#define DFU_BCD_DFU 0x0100
#define ANY_ID 0xFFFF

/* The DFU file CRC: reflected CRC-32 (0xEDB88320), register started at
 * 0xFFFFFFFF and not inverted at the end. */
static uint32_t s_crcTable[256];
/* The table is filled on first use. pthread_once holds concurrent callers back until it is
   complete, so dfu_crc never reads a half-built table. */
static pthread_once_t s_crcTableOnce = PTHREAD_ONCE_INIT;

static void make_crc_table(void)
{
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        /* Eight rounds shift out the whole index byte, which lets dfu_crc work a byte at a time;
           entry 1 becomes 0x77073096. */
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        s_crcTable[n] = c;
    }
}

static uint32_t dfu_crc(const unsigned char *data, unsigned long length)
{
    pthread_once(&s_crcTableOnce, make_crc_table);
    const uint32_t *table = s_crcTable;
    uint32_t crc = 0xFFFFFFFFu;
    /* The reflected CRC consumes the low bits first, so the low register byte picks the table
       entry. */
    for (unsigned long i = 0; i < length; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

static unsigned le16(const unsigned char *p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

static uint32_t le32(const unsigned char *p)
{
    /* The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
       a signed int. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

/* A comparison holds when either side is the wildcard 0xFFFF. */
static int id_matches(int wanted, unsigned inFile)
{
    /* The mask lets -1 act as the wildcard too, since its low 16 bits are 0xFFFF. */
    unsigned w = (unsigned)wanted & 0xFFFF;
    return w == ANY_ID || inFile == ANY_ID || w == inFile;
}

/* Checks run from signature through vendor, product and release to the CRC, and the first failure
   is returned. A damaged file for another vendor therefore reports the vendor mismatch, not the
   CRC. */
eUsbApiStatus DfuValidateFirmware(const unsigned char *image, unsigned long length, int vendor, int product,
                                  int bcdDevice)
{
    if (!image || length < DFU_SUFFIX_LENGTH)
        return e_usbapi_suffix_signature;
    const unsigned char *suffix = image + length - DFU_SUFFIX_LENGTH;
    if (le16(suffix + 6) != DFU_BCD_DFU || suffix[11] != DFU_SUFFIX_LENGTH || suffix[8] != 'U' || suffix[9] != 'F' ||
        suffix[10] != 'D')
        return e_usbapi_suffix_signature;
    if (!id_matches(vendor, le16(suffix + 4)))
        return e_usbapi_suffix_vid_mismatch;
    if (!id_matches(product, le16(suffix + 2)))
        return e_usbapi_suffix_pid_mismatch;
    if (!id_matches(bcdDevice, le16(suffix + 0)))
        return e_usbapi_suffix_bcd_mismatch;
    /* The CRC covers everything except its own 4 bytes, so the first 12 suffix bytes are protected
       as well. */
    if (dfu_crc(image, length - 4) != le32(suffix + 12))
        return e_usbapi_crc_failed;
    return e_usbapi_ok;
}

/* length includes the suffix: the last 16 bytes of buffer are overwritten, so 1024 bytes of
   firmware need a length of 1040. */
int DfuAddSuffix(unsigned char *buffer, unsigned long length, int vendor, int product, int bcdDevice)
{
    if (!buffer || length < DFU_SUFFIX_LENGTH)
        return e_usbapi_suffix_signature;
    unsigned char *suffix = buffer + length - DFU_SUFFIX_LENGTH;
    put_le16(suffix + 0, (unsigned)bcdDevice & 0xFFFF);
    put_le16(suffix + 2, (unsigned)product & 0xFFFF);
    put_le16(suffix + 4, (unsigned)vendor & 0xFFFF);
    put_le16(suffix + 6, DFU_BCD_DFU);
    suffix[8] = 'U';
    suffix[9] = 'F';
    suffix[10] = 'D';
    suffix[11] = DFU_SUFFIX_LENGTH;
    /* This has to follow the field writes above, because the CRC includes them. */
    uint32_t crc = dfu_crc(buffer, length - 4);
    suffix[12] = (unsigned char)crc;
    suffix[13] = (unsigned char)(crc >> 8);
    suffix[14] = (unsigned char)(crc >> 16);
    suffix[15] = (unsigned char)(crc >> 24);
    return e_usbapi_ok;
}
