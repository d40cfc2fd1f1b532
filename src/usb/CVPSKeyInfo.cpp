/*
 * Builds key records that own copies of what they are given; a null or empty value leaves the
 * length 0 and GetData() null.
 */
#include "usb/CVPSKeyInfo.h"

#include <cstring>

CVPSKeyInfo::CVPSKeyInfo(unsigned int address, unsigned int numBytes, const unsigned char* data)
    : m_address(address)
{
    if (data && numBytes > 0) {
        m_numBytes = numBytes;
        m_data.reset(new unsigned char[numBytes]);
        std::memcpy(m_data.get(), data, numBytes);
    }
}

CVPSKeyInfo::CVPSKeyInfo(unsigned int address, const char* error)
    : m_address(address), m_hasError(true), m_error(error ? error : "")
{
}
