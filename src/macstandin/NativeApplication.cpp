// Linux bodies of the application stand-in (NativeApplication.h) on the toolkit.
#include "macstandin/NativeApplication.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/toplevel.h>

namespace {

// The platform counts from the bottom of the main screen.
int MainScreenHeight()
{
    return wxDisplay(0u).GetGeometry().GetHeight();
}

} // namespace

NativePoint NativePointFromToolkit(const wxPoint& point)
{
    return NativePoint{double(point.x), double(MainScreenHeight() - point.y)};
}

wxPoint ToolkitPointFromNative(const NativePoint& point)
{
    return wxPoint(wxRound(point.x), MainScreenHeight() - wxRound(point.y));
}

NativeRect NativeRectFromToolkit(const wxRect& rect)
{
    return NativeRect{{double(rect.x), double(MainScreenHeight() - rect.y - rect.height)},
                      {double(rect.width), double(rect.height)}};
}

wxRect ToolkitRectFromNative(const NativeRect& rect)
{
    const int width = wxRound(rect.size.width), height = wxRound(rect.size.height);
    return wxRect(wxRound(rect.origin.x), MainScreenHeight() - wxRound(rect.origin.y) - height, width, height);
}

bool NativeApplication::load()
{
    return wxTheApp != nullptr;
}

void NativeApplication::activateIgnoringOtherApps()
{
    for (wxWindow* window : wxTopLevelWindows)
        if (window->IsShown())
            window->Raise();
}

NativeView::~NativeView()
{
    // The toolkit window goes with the window that holds it; it may be
    // handling the very click that ends this view.
    if (m_widget) {
        m_widget->forgetView();
        m_widget->Hide();
    }
}

void NativeView::setFrame(const NativeRect& frame)
{
    m_frame = frame;
    layOut();
}

void NativeView::setFrameOrigin(const NativePoint& origin)
{
    m_frame.origin = origin;
    layOut();
}

NativeRect NativeView::windowFrame() const
{
    if (!m_widget)
        return NativeRect{};
    wxWindow* window = wxGetTopLevelParent(m_widget.get());
    return window ? NativeRectFromToolkit(window->GetScreenRect()) : NativeRect{};
}

void NativeView::placeIn(wxWindow* parent)
{
    if (!m_widget)
        m_widget = createWidget(parent);
    else if (m_widget->GetParent() != parent)
        m_widget->Reparent(parent);
    m_widget->Show();
    layOut();
}

wxWindow* NativeView::toolkitWidget() const
{
    return m_widget.get();
}

void NativeView::refresh()
{
    if (m_widget)
        m_widget->Refresh();
}

void NativeView::layOut()
{
    if (!m_widget || !m_widget->GetParent())
        return;
    // The frame counts upward from the bottom of the holder's client area.
    const int holderHeight = m_widget->GetParent()->GetClientSize().y;
    const int width = wxRound(m_frame.size.width), height = wxRound(m_frame.size.height);
    m_widget->SetSize(wxRound(m_frame.origin.x), holderHeight - wxRound(m_frame.origin.y) - height, width, height);
    m_widget->Refresh();
}

NativeViewWidget::NativeViewWidget(wxWindow* parent, NativeView* view)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), m_view(view)
{
    Bind(wxEVT_LEFT_DOWN, &NativeViewWidget::OnLeftDown, this);
}

void NativeViewWidget::OnLeftDown(wxMouseEvent& event)
{
    if (!m_view)
        return;
    NativeEvent native;
    native.mouseLocation = NativePointFromToolkit(ClientToScreen(event.GetPosition()));
    // The view may end here (a click that closes its window); nothing of it
    // is touched afterwards.
    m_view->mouseDown(native);
}

OpaqueWindowPtr* NativeWindowRefOf(wxWindow* toolkitWindow)
{
    return reinterpret_cast<OpaqueWindowPtr*>(toolkitWindow);
}

NativeWindow::NativeWindow(OpaqueWindowPtr* windowRef) : m_window(reinterpret_cast<wxWindow*>(windowRef)) {}

void NativeWindow::makeKeyAndOrderFront()
{
    if (!m_window)
        return;
    m_window->Raise();
    m_window->SetFocus();
}

void NativeWindow::addSubviewToContentView(NativeView& view)
{
    if (m_window)
        view.placeIn(m_window);
}
