// What a window shows on the (virtual) screen, read from the X server
// through GDK, which the toolkit's GTK port has loaded already.
#ifndef CONTROLS_SCREENSHOT_H
#define CONTROLS_SCREENSHOT_H

#include <wx/bitmap.h>
#include <wx/window.h>

#include <dlfcn.h>

// The window's contents (its children included); an invalid bitmap when it
// cannot be read.
inline wxBitmap Screenshot(wxWindow* window)
{
    using WidgetWindowFn = void* (*)(void* widget);
    using PixbufFromWindowFn = GdkPixbuf* (*)(void* gdkWindow, int x, int y, int width, int height);
    static auto widgetWindow = reinterpret_cast<WidgetWindowFn>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto pixbufFromWindow =
        reinterpret_cast<PixbufFromWindowFn>(dlsym(RTLD_DEFAULT, "gdk_pixbuf_get_from_window"));
    if (!widgetWindow || !pixbufFromWindow)
        return wxBitmap();
    window->Update();
    void* gdkWindow = widgetWindow(window->GetHandle());
    if (!gdkWindow)
        return wxBitmap();
    wxSize size = window->GetSize();
    GdkPixbuf* pixbuf = pixbufFromWindow(gdkWindow, 0, 0, size.x, size.y);
    return pixbuf ? wxBitmap(pixbuf) : wxBitmap();
}

#endif
