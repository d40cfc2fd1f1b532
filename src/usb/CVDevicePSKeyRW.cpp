/*
 * Keeps copies of PS-key bytes and three version texts under one mutex, and supplies the default
 * answers for links without USB features. Storing or dropping keys advances a generation counter
 * while the mutex is held, so users can tell whether something derived from the keys may be
 * outdated. Bytes go in as copies and come out as a pointer into the cache, a fresh copy or a
 * comparison result.
 */
#include "usb/CVDevicePSKeyRW.h"

#include <cstring>

CVDevicePSKeyRW::~CVDevicePSKeyRW() { uncachePskeyBytes(); }

// The lock is dropped and the call goes to the derived class's five-argument write.
bool CVDevicePSKeyRW::WritePSKeyBytes(unsigned key, unsigned base, const unsigned char* data, unsigned length,
                                      bool retryAfterPowerCycle, UsbApiLock*)
{
    return WritePSKeyBytes(key, base, data, length, retryAfterPowerCycle);
}

int CVDevicePSKeyRW::ErasePSKey(unsigned, UsbApiLock*) { return -1; }

int CVDevicePSKeyRW::GetPID(bool) { return -1; }

bool CVDevicePSKeyRW::cachedPskeyBytes(unsigned short key, const unsigned char** data, unsigned long* length)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    auto it = m_cache.find(key);
    if (it == m_cache.end()) {
        if (data)
            *data = nullptr;
        if (length)
            *length = 0;
        return false;
    }
    // The mutex is released on return, so the pointer is only good while no other thread replaces
    // or drops this key; copyCachedPskeyBytes avoids that dependence.
    if (data)
        *data = it->second.bytes.get();
    if (length)
        *length = it->second.length;
    return true;
}

unsigned char* CVDevicePSKeyRW::copyCachedPskeyBytes(unsigned short key, unsigned long* length)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    auto it = m_cache.find(key);
    if (it == m_cache.end())
        return nullptr;
    // A key cached with no bytes still gets a real array, since null means not cached. In that
    // null case *length is left untouched.
    unsigned char* copy = new unsigned char[it->second.length ? it->second.length : 1];
    if (it->second.length)
        memcpy(copy, it->second.bytes.get(), it->second.length);
    *length = it->second.length;
    return copy;
}

bool CVDevicePSKeyRW::cachedPskeyEquals(unsigned short key, const unsigned char* data, unsigned long length)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    auto it = m_cache.find(key);
    if (it == m_cache.end() || it->second.length != length)
        return false;
    return length == 0 || (data && memcmp(it->second.bytes.get(), data, length) == 0);
}

void CVDevicePSKeyRW::cachePskeyBytes(unsigned short key, const unsigned char* data, unsigned long length)
{
    // The copy is made before locking, which keeps allocation out of the locked section. Null data
    // is stored as an empty entry, whatever length was passed.
    Buffer entry;
    entry.length = data ? length : 0;
    entry.bytes.reset(new unsigned char[entry.length ? entry.length : 1]);
    if (entry.length)
        memcpy(entry.bytes.get(), data, entry.length);
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_cache[key] = std::move(entry);
    ++m_cacheGeneration;
}

void CVDevicePSKeyRW::uncachePskeyBytes(unsigned short key)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_cache.erase(key);
    ++m_cacheGeneration;
}

void CVDevicePSKeyRW::uncachePskeyBytes()
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_cache.clear();
    m_firmwareVersion.clear();
    m_firmwareMspVersion.clear();
    m_mspVersion.clear();
    ++m_cacheGeneration;
}

// Advances the generation although no key bytes change, so whatever was built before counts as
// outdated.
void CVDevicePSKeyRW::uncacheFirmwareVersion()
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_firmwareVersion.clear();
    m_firmwareMspVersion.clear();
    ++m_cacheGeneration;
}

wxString CVDevicePSKeyRW::cachedFirmwareVersion()
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    // Building from the raw characters gives the caller a text of its own, sharing no storage with
    // the member the mutex guards.
    return wxString(m_firmwareVersion.wc_str());
}

// From "0123456789ABCDEFG" the MSP text becomes "ABCD" plus "FG"; character 14 is left out. The
// generation stays as it is, because only texts are stored.
void CVDevicePSKeyRW::cacheFirmwareVersion(const wxString& text)
{
    // wxString::Mid clips at the end of a short text.
    const wxString msp = text.Mid(10, 4) + text.Mid(15, 2);
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_firmwareVersion = wxString(text.wc_str());
    m_firmwareMspVersion = wxString(msp.wc_str());
}

wxString CVDevicePSKeyRW::cachedFirmwareMspVersion()
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return wxString(m_firmwareMspVersion.wc_str());
}

wxString CVDevicePSKeyRW::cachedMspVersion()
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return wxString(m_mspVersion.wc_str());
}

void CVDevicePSKeyRW::cacheMspVersion(const wxString& text)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    m_mspVersion = wxString(text.wc_str());
}
