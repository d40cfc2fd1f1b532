// Checksum of ADK2 serial-flash partition images.
#ifndef ADK2SERIALFLASH_H
#define ADK2SERIALFLASH_H

#include "usbapi.h"

// Holds the process-wide USB lock for its whole life.
class ADK2SerialFlash {
public:
    ADK2SerialFlash();
    virtual ~ADK2SerialFlash();
    ADK2SerialFlash(const ADK2SerialFlash&) = delete;
    ADK2SerialFlash& operator=(const ADK2SerialFlash&) = delete;

    // The 32-bit checksum that ADK2 firmware verifies over a partition's
    // data: a CRC-32 with the reciprocal polynomial, run from the last byte
    // to the first and finished with four 0xFF bytes. A null range counts
    // as empty.
    static unsigned int ComputeCRC(const unsigned char* data, unsigned int numBytes);

private:
    UsbApiLock* m_lock;
};

#endif
