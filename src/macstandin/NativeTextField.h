// A text field of the platform, in our stand-in of the macOS application
// frameworks (see NativeApplication.h): a view showing a UTF-8 text in a font
// and a colour, with or without a bezel and a background. A subclass may take
// the mouse clicks (mouseDown). On Linux the field only shows its text: it is
// never edited or selected there, whatever the flags say.
#ifndef NATIVETEXTFIELD_H
#define NATIVETEXTFIELD_H

#include "macstandin/NativeApplication.h"

#include <wx/colour.h>
#include <wx/font.h>

#include <string>

class NativeFont {
public:
    // The named font at the size in points; the platform's closest one when
    // the machine lacks it.
    static NativeFont fontWithName(const char* name, double pointSize);
    const wxString& fontName() const { return m_name; }
    double pointSize() const { return m_pointSize; }
    const wxFont& toolkitFont() const { return m_font; }

private:
    NativeFont(const wxString& name, double pointSize, const wxFont& font)
        : m_name(name), m_pointSize(pointSize), m_font(font) {}
    wxString m_name;
    double m_pointSize;
    wxFont m_font;
};

class NativeTextField : public NativeView {
public:
    explicit NativeTextField(const NativeRect& frame);

    bool isBezeled() const { return m_bezeled; }
    void setBezeled(bool bezeled);
    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws);
    bool isEditable() const { return m_editable; }
    void setEditable(bool editable) { m_editable = editable; }
    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool selectable) { m_selectable = selectable; }
    const std::string& stringValue() const { return m_value; }
    void setStringValue(const char* utf8Value);
    const NativeFont& font() const { return m_font; }
    void setFont(const NativeFont& font);
    wxColour textColor() const { return m_textColor; }
    // Resizes the frame (keeping its origin) to hold the whole text.
    void sizeToFit();

protected:
    NativeViewWidget* createWidget(wxWindow* parent) override;

private:
    bool m_bezeled = true, m_drawsBackground = true, m_editable = true, m_selectable = true;
    std::string m_value;
    NativeFont m_font;
    wxColour m_textColor;
};

#endif
