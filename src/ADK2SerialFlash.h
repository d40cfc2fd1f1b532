// Checksum of ADK2 serial-flash partition images.
#ifndef ADK2SERIALFLASH_H
#define ADK2SERIALFLASH_H

class ADK2SerialFlash {
public:
    virtual ~ADK2SerialFlash();

    // The 32-bit checksum that ADK2 firmware verifies over a partition's
    // data: a CRC-32 with the reciprocal polynomial, run from the last byte
    // to the first and finished with four 0xFF bytes. A null range counts
    // as empty.
    static unsigned int ComputeCRC(const unsigned char* data, unsigned int numBytes);
};

#endif
