// Our own small stand-in for the pieces of the macOS application frameworks
// that the menu-bar status item (MacStatusBar) uses, with bodies on the
// toolkit for Linux. This header: screen geometry, the application's loading
// and activation, the autorelease pool, views and the toolkit frame's native
// window. The status item and menu, the text field and the attached popup
// window have headers of their own (NativeStatusItem.h, NativeMenu.h,
// NativeTextField.h, AttachedWindow.h).
#ifndef NATIVEAPPLICATION_H
#define NATIVEAPPLICATION_H

#include <wx/gdicmn.h>
#include <wx/weakref.h>
#include <wx/window.h>

// Screen coordinates as the platform counts them: origin at the bottom-left
// corner of the main screen, y growing upward. A view's frame counts the same
// way from the bottom-left corner of the view or window that holds it.
struct NativePoint {
    double x = 0, y = 0;
};
struct NativeSize {
    double width = 0, height = 0;
};
struct NativeRect {
    NativePoint origin;
    NativeSize size;
};

// Between the platform's screen coordinates and the toolkit's (origin at the
// top-left corner, y growing downward).
NativePoint NativePointFromToolkit(const wxPoint& point);
wxPoint ToolkitPointFromNative(const NativePoint& point);
NativeRect NativeRectFromToolkit(const wxRect& rect);
wxRect ToolkitRectFromNative(const NativeRect& rect);

class NativeApplication {
public:
    // Readies the application framework for a program whose event loop is
    // the toolkit's. False when there is no application to show windows.
    static bool load();
    // Brings the program's windows in front of other programs' windows.
    static void activateIgnoringOtherApps();
};

// Objects released late are collected by the pool in place. The toolkit
// releases nothing late, so on Linux the pool has nothing to collect.
class NativeAutoreleasePool {
public:
    NativeAutoreleasePool() = default;
    NativeAutoreleasePool(const NativeAutoreleasePool&) = delete;
    NativeAutoreleasePool& operator=(const NativeAutoreleasePool&) = delete;
};

// A mouse event as a view receives it.
struct NativeEvent {
    NativePoint mouseLocation; // on the screen
};

class NativeView;

// Linux: the toolkit window of a view. It passes mouse clicks to the view
// while the view lives.
class NativeViewWidget : public wxWindow {
public:
    NativeViewWidget(wxWindow* parent, NativeView* view);
    NativeView* view() const { return m_view; }
    void forgetView() { m_view = nullptr; }

private:
    void OnLeftDown(wxMouseEvent& event);

    NativeView* m_view;
};

// Something shown in a window: a frame in the coordinates of what holds it.
// On Linux a view becomes a toolkit window once it is placed in one; it can
// be moved from one window to another.
class NativeView {
public:
    explicit NativeView(const NativeRect& frame) : m_frame(frame) {}
    virtual ~NativeView();
    NativeView(const NativeView&) = delete;
    NativeView& operator=(const NativeView&) = delete;

    const NativeRect& frame() const { return m_frame; }
    void setFrame(const NativeRect& frame);
    void setFrameOrigin(const NativePoint& origin);
    // The frame of the window the view is in, on the screen; a zero
    // rectangle when it is in none.
    NativeRect windowFrame() const;
    virtual void mouseDown(const NativeEvent&) {}

    // Linux: places the view in a toolkit window (moving it from the one it
    // was in), and the toolkit window that shows it (null until placed).
    void placeIn(wxWindow* parent);
    wxWindow* toolkitWidget() const;

protected:
    // Linux: the toolkit window that draws this view.
    virtual NativeViewWidget* createWidget(wxWindow* parent) = 0;
    void refresh();

private:
    void layOut();

    NativeRect m_frame;
    wxWeakRef<NativeViewWidget> m_widget;
};

// The toolkit frame's native window reference, as the toolkit hands it out.
struct OpaqueWindowPtr;
// Linux: the toolkit's top-level window is its own native reference.
OpaqueWindowPtr* NativeWindowRefOf(wxWindow* toolkitWindow);

// The platform's window object wrapping a toolkit frame's native window.
class NativeWindow {
public:
    explicit NativeWindow(OpaqueWindowPtr* windowRef);
    void makeKeyAndOrderFront();
    // Adds the view to the window's content view (moving it from the window
    // it was in).
    void addSubviewToContentView(NativeView& view);

private:
    wxWindow* m_window;
};

#endif
