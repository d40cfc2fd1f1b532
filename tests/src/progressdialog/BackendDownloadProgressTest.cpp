// Downloads on a worker thread report through the progress dialog that the
// main thread shows; Cancel in the dialog stops the transfer.
#include "net/Backend.h"
#include "StubHttpServer.h"
#include "TempHome.h"
#include "WxGuiTestMain.h"
#include "app/wxThreadSafeProgressDialog.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/utils.h>

#include <atomic>
#include <thread>

namespace {

std::string Body(size_t size)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>(i % 253);
    return body;
}

// A body sent in blocks that stops after `holdAt` bytes until the server
// lets it go on.
StubReply HeldPartWay(const std::string& body, size_t block, size_t holdAt, bool announceLength)
{
    StubReply reply = StubReply::Status(200, body);
    reply.sendBlock = block;
    reply.holdAt = holdAt;
    reply.chunked = !announceLength;
    return reply;
}

void PressCancel(wxWindow* dialog)
{
    for (wxWindow* child : dialog->GetChildren()) {
        if (child->IsKindOf(wxCLASSINFO(wxButton)) && wxStripMenuCodes(child->GetLabel()) == "Cancel") {
            wxCommandEvent click(wxEVT_BUTTON, child->GetId());
            click.SetEventObject(child);
            child->GetEventHandler()->ProcessEvent(click);
            return;
        }
    }
    ADD_FAILURE() << "no Cancel button";
}

} // namespace

TEST(BackendDownloadProgress, BufferDownloadDrivesTheDialogToTheEnd)
{
    TempHome home;
    StubHttpServer stub;
    const std::string body = Body(256 * 1024);
    stub.SetReply("/fw.dfu", HeldPartWay(body, 16 * 1024, body.size() / 2, true));
    auto* dialog = new wxThreadSafeProgressDialog("Download", "Downloading...", 100, nullptr,
                                                  wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    std::atomic<bool> done{false};
    bool ok = false;
    unsigned char* data = nullptr;
    size_t length = 0;
    int highest = 0;
    std::thread worker([&] {
        Backend client(home.Path().c_str(), nullptr, "1.0");
        ok = client.DownloadToBuffer(stub.BaseUrl() + "/fw.dfu", data, length, nullptr, dialog, nullptr);
        done = true;
    });
    // Half-way the dialog shows the transfer under way.
    EXPECT_TRUE(PumpEventsUntil([&] { return stub.Holding() == 1 && dialog->GetValue() > 0; }));
    EXPECT_LT(dialog->GetValue(), 100);
    stub.Release();
    bool ended = PumpEventsUntil([&] {
        highest = std::max(highest, dialog->GetValue());
        return done.load();
    });
    worker.join();
    ASSERT_TRUE(ended);
    // The last request reaches the window with a later tick.
    EXPECT_TRUE(PumpEventsUntil([&] {
        highest = std::max(highest, dialog->GetValue());
        return highest == 100;
    }));
    EXPECT_TRUE(ok);
    ASSERT_EQ(length, body.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), body);
    delete[] data;
    dialog->Destroy();
}

TEST(BackendDownloadProgress, CancelStopsAFileDownloadOfUnknownSize)
{
    TempHome home;
    StubHttpServer stub;
    // No announced length, so the dialog pulses; the server holds the rest
    // after 32 KiB, so only the cancel can end the download.
    const size_t total = 400 * 4096, sent = 8 * 4096;
    stub.SetReply("/app.zip", HeldPartWay(Body(total), 4096, sent, false));
    auto* dialog = new wxThreadSafeProgressDialog("Download", "Downloading...", 100, nullptr,
                                                  wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    const std::string path = home.Path() + "/app.zip";
    std::atomic<bool> done{false};
    bool ok = true;
    wxString error;
    std::thread worker([&] {
        Backend client(home.Path().c_str(), nullptr, "1.0");
        ok = client.DownloadToFile(stub.BaseUrl() + "/app.zip", path, dialog, &error);
        done = true;
    });
    // Until data has reached the file and the server holds the rest.
    EXPECT_TRUE(PumpEventsUntil([&] { return stub.Holding() == 1 && !ReadFile(path).empty(); }));
    EXPECT_FALSE(done);
    PressCancel(dialog);
    bool ended = PumpEventsUntil([&] { return done.load(); });
    const size_t holding = stub.Holding();
    stub.Release(); // lets a download that the cancel did not end finish
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(holding, 1u); // the rest never came: the cancel ended it
    EXPECT_FALSE(ok);
    EXPECT_NE(error.Find("curl code = " + Backend::CurlCodeString(CURLE_ABORTED_BY_CALLBACK)), wxNOT_FOUND) << error;
    EXPECT_NE(error.Find(", downloaded = "), wxNOT_FOUND) << error;
    EXPECT_NE(error.Find(" kbps"), wxNOT_FOUND) << error;
    // What arrived before the cancel stays in the file.
    size_t kept = ReadFile(path).size();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, sent);
    dialog->Destroy();
}
