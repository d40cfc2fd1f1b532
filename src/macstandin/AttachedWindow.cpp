// The attached popup window (AttachedWindow.h): its geometry, and its Linux
// body as a toolkit popup window shaped like the box and its arrow.
#include "macstandin/AttachedWindow.h"

#include <wx/app.h>
#include <wx/dcbuffer.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/graphics.h>
#include <wx/popupwin.h>
#include <wx/settings.h>

#include <algorithm>
#include <memory>

class AttachedWindowWidget : public wxPopupWindow {
public:
    explicit AttachedWindowWidget(AttachedWindow* owner, wxWindow* parent)
        : wxPopupWindow(parent, wxBORDER_NONE | wxFRAME_SHAPED), m_owner(owner)
    {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
        Bind(wxEVT_PAINT, &AttachedWindowWidget::OnPaint, this);
    }

    void forgetOwner() { m_owner = nullptr; }

    // The box and the arrow above it, in this window's coordinates.
    wxGraphicsPath Outline(wxGraphicsRenderer* renderer) const
    {
        const wxSize size = GetSize();
        const double arrow = m_owner->arrowHeight(), base = m_owner->arrowBaseWidth();
        const double tip = m_owner->arrowTipX();
        wxGraphicsPath path = renderer->CreatePath();
        path.AddRoundedRectangle(0, arrow, size.x, size.y - arrow, m_owner->cornerRadius());
        path.MoveToPoint(tip - base / 2, arrow);
        path.AddLineToPoint(tip, 0);
        path.AddLineToPoint(tip + base / 2, arrow);
        path.CloseSubpath();
        return path;
    }

    void Reshape() { SetShape(Outline(wxGraphicsRenderer::GetDefaultRenderer())); }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        dc.SetBackground(*wxTRANSPARENT_BRUSH);
        dc.Clear();
        if (!m_owner)
            return;
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
        if (!gc)
            return;
        const wxGraphicsPath path = Outline(gc->GetRenderer());
        gc->SetBrush(wxBrush(GetBackgroundColour()));
        const double border = m_owner->borderWidth();
        gc->SetPen(border > 0 ? wxPen(m_owner->borderColor(), wxRound(border)) : *wxTRANSPARENT_PEN);
        gc->DrawPath(path);
    }

    AttachedWindow* m_owner;
};

AttachedWindow::AttachedWindow(NativeView* view, const NativePoint& point, NativeWindow* parent, int side,
                               double distance)
    : m_view(view), m_point(point), m_side(side), m_distance(distance)
{
    // The toolkit's popup needs no parent; a parent window only keeps it
    // above that window, which a borderless popup is anyway.
    (void)parent;
    m_widget = new AttachedWindowWidget(this, nullptr);
    layOut();
}

AttachedWindow::~AttachedWindow()
{
    // The window may be handling the click that ends it: it goes once the
    // toolkit is idle again.
    m_widget->forgetOwner();
    m_widget->Hide();
    if (wxTheApp)
        wxTheApp->ScheduleForDestruction(m_widget);
    else
        delete m_widget;
}

void AttachedWindow::setBorderWidth(double width)
{
    m_borderWidth = width;
    layOut();
}

void AttachedWindow::setViewMargin(double margin)
{
    m_viewMargin = margin;
    layOut();
}

void AttachedWindow::setArrowBaseWidth(double width)
{
    m_arrowBaseWidth = width;
    layOut();
}

void AttachedWindow::setArrowHeight(double height)
{
    m_arrowHeight = height;
    layOut();
}

void AttachedWindow::setCornerRadius(double radius)
{
    m_cornerRadius = radius;
    layOut();
}

void AttachedWindow::setBorderColor(const wxColour& colour)
{
    m_borderColor = colour;
    m_widget->Refresh();
}

NativeRect AttachedWindow::frame() const
{
    const double inset = m_viewMargin + m_borderWidth;
    const NativeSize view = m_view ? m_view->frame().size : NativeSize{};
    NativeRect frame;
    frame.size = NativeSize{view.width + 2 * inset, view.height + 2 * inset + m_arrowHeight};
    // Below the point: the arrow's tip at the distance under it, the window
    // centred on it as far as the screen lets it (the arrow then stands off
    // the middle, still under the point).
    const double top = m_point.y - m_distance;
    const NativeRect screen = NativeRectFromToolkit(wxDisplay(0u).GetGeometry());
    const double left = m_point.x - frame.size.width / 2;
    const double right = screen.origin.x + screen.size.width - frame.size.width;
    frame.origin = NativePoint{std::max(screen.origin.x, std::min(left, right)), top - frame.size.height};
    return frame;
}

double AttachedWindow::arrowTipX() const
{
    // Clear of the rounded corners.
    const NativeRect window = frame();
    const double least = m_cornerRadius + m_arrowBaseWidth / 2;
    return std::max(least, std::min(m_point.x - window.origin.x, window.size.width - least));
}

void AttachedWindow::makeKeyAndOrderFront()
{
    m_widget->Show();
    m_widget->Raise();
}

wxWindow* AttachedWindow::toolkitWindow() const
{
    return m_widget;
}

void AttachedWindow::layOut()
{
    m_widget->SetSize(ToolkitRectFromNative(frame()));
    if (m_view) {
        const double inset = m_viewMargin + m_borderWidth;
        m_view->placeIn(m_widget);
        m_view->setFrameOrigin(NativePoint{inset, inset});
    }
    m_widget->Reshape();
    m_widget->Refresh();
}
