/*
 * Draws update progress on one stream and keeps other output from mixing with it. Update,
 * ClearForOtherOutput, Finish and WriteOther each hold m_mutex, and m_open tells them whether a
 * bar stands on the line and has to be erased or ended first. With the guard installed, a write to
 * stderr passes through a cookie stream into WriteOther, while the bar goes straight to m_out.
 */
#include "app/CommandLineProgress.h"

#include <wx/tokenzr.h>

#include <stdio.h>
#include <unistd.h>

CommandLineProgress::CommandLineProgress(FILE* out, bool terminal) : m_out(out), m_terminal(terminal) {}

CommandLineProgress& CommandLineProgress::ForStandardError()
{
    // The initialiser runs once, even with concurrent callers. The object is never deleted,
    // because the guarded stream keeps a pointer to it.
    static CommandLineProgress* progress = [] {
        auto* display = new CommandLineProgress(stderr, isatty(fileno(stderr)) != 0);
        if (display->m_terminal)
            display->GuardStandardError();
        return display;
    }();
    return *progress;
}

void CommandLineProgress::GuardStandardError()
{
    // Every writer of standard error (this program's diagnostics, the USB
    // library's, the toolkit's) goes through the stream named stderr; the bar
    // keeps the original stream for itself. The display lives as long as
    // the process, as the stream does.
    cookie_io_functions_t io = {};
    io.write = [](void* cookie, const char* bytes, size_t size) -> ssize_t {
        static_cast<CommandLineProgress*>(cookie)->WriteOther(bytes, size);
        return (ssize_t)size;
    };
    FILE* guarded = fopencookie(this, "w", io);
    if (!guarded)
        return;
    // Unbuffered, so that each write reaches WriteOther at once instead of waiting in a buffer
    // while the bar is redrawn.
    setvbuf(guarded, nullptr, _IONBF, 0);
    // m_out took the old stderr in the constructor; writing to the new one from WriteOther would
    // re-enter it and lock m_mutex twice.
    stderr = guarded;
}

void CommandLineProgress::WriteOther(const char* bytes, size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearLineLocked();
    fwrite(bytes, 1, size, m_out);
    fflush(m_out);
}

// The caller must hold m_mutex, which is not recursive.
void CommandLineProgress::ClearLineLocked()
{
    if (!m_open)
        return;
    fputs("\r\033[K", m_out);
    m_open = false;
}

wxString CommandLineProgress::StepText(const wxString& actionName)
{
    wxString text = actionName;
    // The longer prefix is tried first, since "e_" matches it too: "e_action_none" must become
    // "none", which yields an empty text.
    if (!text.StartsWith("e_action_", &text))
        text.StartsWith("e_", &text);
    if (text == "none")
        return wxString();
    wxString out;
    wxStringTokenizer words(text, "_");
    while (words.HasMoreTokens()) {
        wxString word = words.GetNextToken();
        if (word == "dfu" || word == "psr" || word == "hid" || word == "hci" || word == "usb" || word == "xuv")
            word.MakeUpper();
        if (!out.empty())
            out += ' ';
        out += word;
    }
    if (!out.empty())
        out = out.Left(1).Upper() + out.Mid(1);
    return out;
}

wxString CommandLineProgress::FormatLine(double percent, const wxString& step)
{
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    const int width = 30;
    // Rounds to the nearest cell: 50% fills 15 of 30, and 99% gives 29.7, already a full bar.
    const int filled = (int)(percent * width / 100.0 + 0.5);
    wxString bar(wxUniChar('#'), filled);
    bar += wxString(wxUniChar('.'), width - filled);
    wxString line = wxString::Format("[%s] %3d%%", bar, (int)(percent + 0.5));
    if (!step.empty())
        line += "  " + step;
    return line;
}

void CommandLineProgress::Update(double percent, const wxString& step)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_terminal) {
        // "\r" and clear to the end of the line, then the new state.
        fprintf(m_out, "\r\033[K%s", (const char*)FormatLine(percent, step).utf8_str());
        m_open = true;
    } else if (!step.empty() && step != m_lastStep) {
        fprintf(m_out, "Update: %s (%d%%)\n", (const char*)step.utf8_str(), (int)(percent + 0.5));
    }
    // An empty step leaves the last one in place, so the same step coming back after it is not
    // printed twice.
    if (!step.empty())
        m_lastStep = step;
    fflush(m_out);
}

void CommandLineProgress::ClearForOtherOutput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearLineLocked();
    fflush(m_out);
}

void CommandLineProgress::Finish(bool ok, const wxString& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open)
        fputs("\n", m_out);
    m_open = false;
    fprintf(m_out, "Update %s%s%s\n", ok ? "finished" : "failed", text.empty() ? "" : ": ",
            (const char*)text.utf8_str());
    fflush(m_out);
}
