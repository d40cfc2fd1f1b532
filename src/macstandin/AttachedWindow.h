// A borderless window that holds one view in a rounded box with an arrow
// pointing at a given screen point: the popup of the menu-bar status item,
// part of our stand-in of the macOS frameworks (see NativeApplication.h).
//
// Geometry (points): the box holds the view at the view margin plus the
// border width from each of its edges; the arrow (base width, height) stands
// on the box's side toward the point, its tip at the given distance from the
// point; the window is centred on the point as far as the screen allows. Changing a measure lays the window out anew.
// On Linux the window is a toolkit popup window shaped like the box and arrow.
#ifndef ATTACHEDWINDOW_H
#define ATTACHEDWINDOW_H

#include "macstandin/NativeApplication.h"

#include <wx/colour.h>

class AttachedWindowWidget;

// The side of the point the window stands on, numbered as the platform's
// attached-window package numbers its sides. Only "below" is used, and any
// side is laid out as below.
enum AttachedWindowSide { e_attachedBelow = 1 };

class AttachedWindow {
public:
    // `view` is not owned and must outlive the window; `parent` may be null.
    AttachedWindow(NativeView* view, const NativePoint& point, NativeWindow* parent, int side, double distance);
    ~AttachedWindow();
    AttachedWindow(const AttachedWindow&) = delete;
    AttachedWindow& operator=(const AttachedWindow&) = delete;

    NativeView* view() const { return m_view; }
    const NativePoint& point() const { return m_point; }
    int side() const { return m_side; }
    double distance() const { return m_distance; }
    double borderWidth() const { return m_borderWidth; }
    void setBorderWidth(double width);
    double viewMargin() const { return m_viewMargin; }
    void setViewMargin(double margin);
    double arrowBaseWidth() const { return m_arrowBaseWidth; }
    void setArrowBaseWidth(double width);
    double arrowHeight() const { return m_arrowHeight; }
    void setArrowHeight(double height);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    const wxColour& borderColor() const { return m_borderColor; }
    void setBorderColor(const wxColour& colour);

    // The window's frame on the screen, and where the arrow's tip stands,
    // from the window's left edge.
    NativeRect frame() const;
    double arrowTipX() const;
    void makeKeyAndOrderFront();
    // Linux: the toolkit window.
    wxWindow* toolkitWindow() const;

private:
    friend class AttachedWindowWidget;
    void layOut();

    NativeView* m_view;
    NativePoint m_point;
    int m_side;
    double m_distance;
    // Until set:
    double m_borderWidth = 2, m_viewMargin = 2, m_arrowBaseWidth = 20, m_arrowHeight = 16, m_cornerRadius = 8;
    wxColour m_borderColor = *wxWHITE;
    AttachedWindowWidget* m_widget;
};

#endif
