/*
 * Publishes one process-wide hook table to all threads through an atomic pointer.
 */
#include "usb/CVUSBConnectionOwner.h"

#include <atomic>

namespace {
// Null until set; the table itself is not copied.
std::atomic<const CVUSBConnectionOwnerHooks*> g_hooks{nullptr};
}

void CVUSBConnection_SetOwnerHooks(const CVUSBConnectionOwnerHooks* hooks) { g_hooks.store(hooks); }

const CVUSBConnectionOwnerHooks* CVUSBConnection_GetOwnerHooks() { return g_hooks.load(); }
