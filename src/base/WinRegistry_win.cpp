/*
 * Each call opens the key anew through a scoped handle that closes itself on return, so no state
 * is kept between calls. Reading a text asks first for its size, then fetches it into a buffer of
 * that size.
 */
#include "base/WinRegistry_win.h"

#include <vector>

namespace {

class Key {
public:
    Key(HKEY root, const std::wstring& subkey)
    {
        if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &m_key) != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_key; }

private:
    // Null means the open failed; the destructor then has nothing to close.
    HKEY m_key = nullptr;
};

}  // namespace

bool WinRegistry_KeyExists(HKEY root, const std::wstring& subkey)
{
    Key key(root, subkey);
    return key.get() != nullptr;
}

bool WinRegistry_ReadString(HKEY root, const std::wstring& subkey, const std::wstring& value, std::wstring& out)
{
    Key key(root, subkey);
    if (!key.get())
        return false;
    // The value may change between the size query and the read: try again
    // with the new size a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = 0, bytes = 0;
        LONG rc = RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, nullptr, &bytes);
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        // The extra element leaves room for a zero the stored text may lack: 6 bytes give a buffer
        // of 4 characters.
        std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = (DWORD)(buffer.size() * sizeof(wchar_t));
        rc = RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
        if (rc == ERROR_MORE_DATA)
            continue;
        // The type is tested again because the value may have been replaced since the size query.
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        // Stored texts need not end with a zero; stop at the first one.
        size_t chars = size / sizeof(wchar_t);
        size_t length = 0;
        while (length < chars && buffer[length] != L'\0')
            ++length;
        out.assign(buffer.data(), length);
        return true;
    }
    // Reached when the value outgrew its buffer on all four attempts; out is still untouched.
    return false;
}
