#include "base/CVObject.h"

void CVObject::AddReference()
{
    std::lock_guard<std::mutex> hold(m_countLock);
    ++m_count;
}

bool CVObject::Release()
{
    int32_t stored;
    {
        std::lock_guard<std::mutex> hold(m_countLock);
        int32_t remaining = m_count - 1;
        m_count = remaining == 0 ? -1 : remaining;
        stored = m_count;
    }
    // The count lock is never held while the object is destroyed.
    if (stored == -1) {
        delete this;
        return true;
    }
    return false;
}
