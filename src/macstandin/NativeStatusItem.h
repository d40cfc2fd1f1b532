// The system status bar, its status items and their images, in our stand-in
// of the macOS application frameworks (see NativeApplication.h). A status
// item shows an image in the menu bar and opens its menu when clicked. On
// Linux the item is a small borderless window at the top right corner of the
// screen; a click opens the menu there as a toolkit menu.
#ifndef NATIVESTATUSITEM_H
#define NATIVESTATUSITEM_H

#include "macstandin/NativeApplication.h"

#include <wx/image.h>

#include <memory>
#include <optional>

class NativeMenu;
class StatusItemWidget;

class NativeImage {
public:
    // Null when the file cannot be read as an image.
    static std::unique_ptr<NativeImage> imageWithContentsOfFile(const char* utf8Path);
    NativeSize size() const { return NativeSize{double(m_image.GetWidth()), double(m_image.GetHeight())}; }
    const wxImage& toolkitImage() const { return m_image; }

private:
    explicit NativeImage(const wxImage& image) : m_image(image) {}
    wxImage m_image;
};

// A status item's length that follows its contents.
constexpr double NativeVariableStatusItemLength = -1;

class NativeStatusItem {
public:
    ~NativeStatusItem(); // takes the item out of the status bar
    NativeStatusItem(const NativeStatusItem&) = delete;
    NativeStatusItem& operator=(const NativeStatusItem&) = delete;

    double length() const { return m_length; }
    bool highlightMode() const { return m_highlightMode; }
    void setHighlightMode(bool highlight) { m_highlightMode = highlight; }
    const NativeImage* image() const { return m_image.get(); }
    void setImage(std::unique_ptr<NativeImage> image);
    NativeMenu* menu() const { return m_menu; }
    void setMenu(NativeMenu* menu) { m_menu = menu; } // not owned

    // The frame of the item's own window on the screen, when it has one.
    std::optional<NativeRect> windowFrame() const;

    // What the platform does when the user clicks the item: highlights it,
    // lets the menu update itself and shows it below the item.
    void performClick();

private:
    friend class NativeStatusBar;
    explicit NativeStatusItem(double length);

    double m_length;
    bool m_highlightMode = false;
    std::unique_ptr<NativeImage> m_image;
    NativeMenu* m_menu = nullptr;
    StatusItemWidget* m_widget = nullptr; // the item's window (Linux)
};

class NativeStatusBar {
public:
    static NativeStatusBar& systemStatusBar();
    // A new item in the bar, shown until the item is deleted.
    std::unique_ptr<NativeStatusItem> statusItemWithLength(double length);
    double thickness() const { return 22; }
};

#endif
