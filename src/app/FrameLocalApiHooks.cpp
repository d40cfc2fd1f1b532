/*
 * Carries calls from server threads to the main thread by queueing lambdas on the handler. Some
 * calls return at once, others wait in RunOnMainThread for a result. The lambdas capture the
 * application or frame pointer and copies of the strings, not this object, because they may run
 * after the call that queued them has returned.
 */
#include "app/FrameLocalApiHooks.h"

#include "app/wxUpdApp.h"
#include "app/wxUpdFrame.h"

#include <wx/event.h>

#include <chrono>
#include <future>
#include <memory>

bool FrameLocalApiHooks::RunOnMainThread(const std::function<bool()>& work)
{
    // Waiting here on the main thread would block the very loop that has to run the work.
    if (wxThread::IsMain())
        return work();
    // Shared with the queued lambda, so the promise still exists if the work runs after a
    // cancelled wait has returned.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    m_mainThread->CallAfter([work, done] { done->set_value(work()); });
    // Cancellation is noticed within about 100 ms. False then means only that the wait ended: the
    // queued work may still run.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (m_cancelled.load())
            return false;
    return result.get();
}

void FrameLocalApiHooks::HandleMongooseUnreachableError()
{
    wxUpdApp* app = m_app;
    if (app)
        m_mainThread->CallAfter([app] { app->HandleMongooseUnreachableError(); });
}

bool FrameLocalApiHooks::ResetLanguage(const wxString& language)
{
    wxUpdApp* app = m_app;
    const wxString copy = language;
    return app && RunOnMainThread([app, copy] { return app->ResetLanguage(copy); });
}

void FrameLocalApiHooks::StartForceSilentAppSelfUpdate()
{
    wxUpdApp* app = m_app;
    if (app)
        RunOnMainThread([app] {
            app->StartForceSilentAppSelfUpdate();
            return true;
        });
}

// Asked directly on the calling thread, without the queue; 0 when there is no application.
int FrameLocalApiHooks::GetAppSelfUpdateStatus() { return m_app ? (int)m_app->GetAppSelfUpdateStatus() : 0; }

void FrameLocalApiHooks::OpenUpdateFile(const wxString& path)
{
    wxUpdFrame* frame = m_frame;
    const wxString copy = path;
    m_mainThread->CallAfter([frame, copy] { frame->StartUpdate(copy); });
}
