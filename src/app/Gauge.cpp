/*
 * Paints a progress bar from two pieces of state, a value and a pulse position, with m_pulsing
 * choosing which one is drawn. SetValue and Pulse switch that mode and request a repaint, and
 * FakeFill feeds SetValue from a clock. OnPaint only reads the state.
 */
#include "app/Gauge.h"

#include <wx/dcbuffer.h>

Gauge::Gauge(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, const wxColour& barColour,
             const wxColour& backgroundColour)
    : wxControl(parent, id, pos, size, wxBORDER_NONE), m_bar(barColour), m_background(backgroundColour)
{
    // wxAutoBufferedPaintDC needs this style: the paint handler draws the whole area, with no
    // separate background erase.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &Gauge::OnPaint, this);
}

void Gauge::SetValue(int value)
{
    if (value < 0 || value > 100)
        return;
    m_pulsing = false;
    if (value != m_value) {
        m_value = value;
        Refresh();
    }
}

void Gauge::Pulse()
{
    m_pulsing = true;
    int next = m_pulsePos + m_pulseStep;
    if (next > 100 || next < 0)
        m_pulseStep = -m_pulseStep;
    else
        m_pulsePos = next;
    Refresh();
}

void Gauge::FakeFill()
{
    auto now = std::chrono::steady_clock::now();
    // The start is taken once and never reset, so later calls carry on along the same three
    // minutes. At 45,000 ms the value is 25.
    if (!m_fillStarted) {
        m_fillStarted = true;
        m_fillStart = now;
    }
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_fillStart).count();
    long long value = ms * 100 / 180000;
    SetValue(value > 100 ? 100 : (int)value);
}

wxSize Gauge::DoGetBestSize() const { return FromDIP(wxSize(200, 8)); }

void Gauge::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    // The parent's colour fills the corners that the rounded rectangle leaves uncovered.
    dc.SetBackground(wxBrush(GetParent() ? GetParent()->GetBackgroundColour() : m_background));
    dc.Clear();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(m_background));
    dc.DrawRoundedRectangle(0, 0, size.x, size.y, 3);
    dc.SetBrush(wxBrush(m_bar));
    if (m_pulsing) {
        // A segment of a fifth of the width, its left end at the position.
        int segment = size.x / 5;
        // The travel is the width less the segment, so the segment stays inside the bar. At a
        // width of 200 it is 40 wide and starts at 80 for position 50, and at 160 for position
        // 100, ending flush right.
        int x = (size.x - segment) * m_pulsePos / 100;
        dc.DrawRoundedRectangle(x, 0, segment, size.y, 3);
    } else if (m_value > 0) {
        dc.DrawRoundedRectangle(0, 0, size.x * m_value / 100, size.y, 3);
    }
}
