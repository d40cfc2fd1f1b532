// A flat progress bar: a rounded background and a rounded bar whose width
// follows the value (0 to 100), or a moving segment in pulse mode.
#ifndef GAUGE_H
#define GAUGE_H

#include <wx/control.h>

#include <chrono>

class Gauge : public wxControl {
public:
    Gauge(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, const wxColour& barColour,
          const wxColour& backgroundColour);

    // Values above 100 (or below 0) are ignored. Leaves pulse mode.
    void SetValue(int value);
    int GetValue() const { return m_value; }

    // Pulse mode: the segment moves by 10, turning at 0 and 100 (the turn
    // itself keeps the position once: ..., 90, 100, 100, 90, ...).
    void Pulse();
    bool IsPulsing() const { return m_pulsing; }
    int GetPulsePosition() const { return m_pulsePos; }

    // A fill over three minutes from the first call: the value becomes the
    // milliseconds since then × 100 / 180000, at most 100.
    void FakeFill();

protected:
    wxSize DoGetBestSize() const override;

private:
    void OnPaint(wxPaintEvent& event);

    wxColour m_bar;
    wxColour m_background;
    int m_value = 0;
    bool m_pulsing = false;
    int m_pulsePos = 0;
    int m_pulseStep = 10;
    bool m_fillStarted = false;
    std::chrono::steady_clock::time_point m_fillStart;
};

#endif
