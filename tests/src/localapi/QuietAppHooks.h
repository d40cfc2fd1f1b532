// Application hooks of the local API that do nothing: for server runs that
// only measure or load the server.
#ifndef QUIETAPPHOOKS_H
#define QUIETAPPHOOKS_H

#include "localapi/MongooseThread.h"

class QuietHooks : public LocalApiAppHooks {
public:
    void HandleMongooseUnreachableError() override {}
    bool ResetLanguage(const wxString&) override { return false; }
    void StartForceSilentAppSelfUpdate() override {}
    int GetAppSelfUpdateStatus() override { return 0; }
    void OpenUpdateFile(const wxString&) override {}
    void CancelMainThreadWaits() override {}
};

#endif
