// What a person watching a command-line update sees on standard error: on a
// terminal one line redrawn in place with a bar, the percentage and the
// current step; otherwise one line per step. The tokens that scripts read
// stay on standard output, unchanged.
#ifndef COMMANDLINEPROGRESS_H
#define COMMANDLINEPROGRESS_H

#include <wx/string.h>

#include <cstdio>

class CommandLineProgress {
public:
    // out: where the display goes (standard error); terminal: whether it is
    // one (then the line is redrawn in place).
    CommandLineProgress(FILE* out, bool terminal);
    static CommandLineProgress& ForStandardError();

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

private:
    FILE* m_out;
    bool m_terminal;
    bool m_open = false;
    wxString m_lastStep;
};

#endif
