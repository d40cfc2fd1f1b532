// What the local API server asks of the application, carried to the main
// thread through the main frame's event queue. Calls that wait for the main
// thread give up once the server is stopping (the main thread is then the
// one stopping it).
#ifndef FRAMELOCALAPIHOOKS_H
#define FRAMELOCALAPIHOOKS_H

#include "localapi/MongooseThread.h"

#include <atomic>
#include <functional>

class wxEvtHandler;
class wxUpdFrame;
class wxUpdApp;

class FrameLocalApiHooks : public LocalApiAppHooks {
public:
    // `mainThread` receives the calls handed to the main thread: a handler of
    // the frame's that outlives every thread that may post to it.
    FrameLocalApiHooks(wxUpdFrame* frame, wxEvtHandler* mainThread, wxUpdApp* app)
        : m_frame(frame), m_mainThread(mainThread), m_app(app)
    {
    }

    void HandleMongooseUnreachableError() override;
    bool ResetLanguage(const wxString& language) override;
    void StartForceSilentAppSelfUpdate() override;
    int GetAppSelfUpdateStatus() override;
    void OpenUpdateFile(const wxString& path) override;
    void CancelMainThreadWaits() override { m_cancelled.store(true); }

private:
    // Runs `work` on the main thread and waits for it, unless cancelled.
    bool RunOnMainThread(const std::function<bool()>& work);

    wxUpdFrame* m_frame;
    wxEvtHandler* m_mainThread;
    wxUpdApp* m_app;
    std::atomic<bool> m_cancelled{false};
};

#endif
