// What a person watching a command-line update sees on standard error: on a
// terminal one line redrawn in place with a bar, the percentage and the
// current step; otherwise one line per step. The tokens that scripts read
// stay on standard output, unchanged. On a terminal, everything else written
// to standard error (the diagnostics of any thread) first takes the bar off
// its line.
#ifndef COMMANDLINEPROGRESS_H
#define COMMANDLINEPROGRESS_H

#include <wx/string.h>

#include <cstdio>
#include <mutex>

class CommandLineProgress {
public:
    // out: where the display goes (standard error); terminal: whether it is
    // one (then the line is redrawn in place).
    CommandLineProgress(FILE* out, bool terminal);
    // The display on standard error. The first call, made at start-up before
    // other threads run, puts a stream in front of standard error when it is
    // a terminal: whatever is written to it takes the bar off its line first.
    static CommandLineProgress& ForStandardError();

    bool OnTerminal() const { return m_terminal; }

    // percent 0..100, step: what the update does now (may be empty).
    void Update(double percent, const wxString& step);
    // Ends the display with a last line.
    void Finish(bool ok, const wxString& text);
    // Takes the bar off its line before anything else is written to the
    // terminal (the tokens on standard output share it); the next Update
    // draws it again below.
    void ClearForOtherOutput();

    // A step as a person reads it, from the update action's name:
    // "e_write_dfu_firmware" -> "Write DFU firmware".
    static wxString StepText(const wxString& actionName);

    // The bar line for a percentage and step, 30 characters of bar.
    static wxString FormatLine(double percent, const wxString& step);

    // Writes other output (not the bar's) to the display's stream, taking the
    // bar off its line first; for the stream in front of standard error, and
    // for tests.
    void WriteOther(const char* bytes, size_t size);

private:
    // Standard error as a stream whose writes go through WriteOther.
    void GuardStandardError();
    void ClearLineLocked();

    std::mutex m_mutex; // the bar's line, shared by every thread that writes
    FILE* m_out;
    bool m_terminal;
    bool m_open = false;
    wxString m_lastStep;
};

#endif
