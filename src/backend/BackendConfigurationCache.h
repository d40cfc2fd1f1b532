// The backend's configuration reply (the days between update checks), asked
// for once and then shared by the firmware-update checks of every device and
// by the application's self-update. The main frame owns it for the rest of
// the run. Filling happens under the cache's lock, so that workers that need
// it at the same time wait for one request and share its answer, and nobody
// sees a half-made reply; once filled, the reply never changes until the
// cache is destroyed.
#ifndef BACKENDCONFIGURATIONCACHE_H
#define BACKENDCONFIGURATIONCACHE_H

#include <atomic>
#include <mutex>

class Backend;
class BackendGetConfigurationResponse;

class BackendConfigurationCache {
public:
    BackendConfigurationCache() = default;
    ~BackendConfigurationCache();
    BackendConfigurationCache(const BackendConfigurationCache&) = delete;
    BackendConfigurationCache& operator=(const BackendConfigurationCache&) = delete;

    // The cached reply, or null while the cache is empty.
    const BackendGetConfigurationResponse* Get() const { return m_reply.load(); }
    // The cached reply; when the cache is empty, asks `backend` for it first
    // (one caller at a time). Null when the cache stays empty (no answer).
    const BackendGetConfigurationResponse* GetOrFetch(Backend& backend);

private:
    std::mutex m_fillLock;
    std::atomic<const BackendGetConfigurationResponse*> m_reply{nullptr};
};

#endif
