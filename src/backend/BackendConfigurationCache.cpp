/*
 * Looks for the stored reply without the lock, again under it, and only then asks the backend; the
 * cache owns the reply and deletes it.
 */
#include "backend/BackendConfigurationCache.h"

#include "backend/BackendGetConfigurationResponse.h"
#include "net/Backend.h"

BackendConfigurationCache::~BackendConfigurationCache()
{
    delete m_reply.load();
}

const BackendGetConfigurationResponse* BackendConfigurationCache::GetOrFetch(Backend& backend)
{
    if (const BackendGetConfigurationResponse* reply = m_reply.load())
        return reply;
    std::lock_guard<std::mutex> guard(m_fillLock);
    // Another worker may have filled it while this one waited.
    if (const BackendGetConfigurationResponse* reply = m_reply.load())
        return reply;
    const BackendGetConfigurationResponse* reply = backend.GetConfiguration();
    // Storing null leaves the cache empty, so the next call asks again.
    m_reply.store(reply);
    return reply;
}
